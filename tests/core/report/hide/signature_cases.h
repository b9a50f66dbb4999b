// The signature rule's cases, judged over the copies' views by the filter tests and over their
// per-copy values by the per-copy tests.
#pragma once

#include "tests/core/report/hide/cluster_fixture.h"

#include <vector>

namespace kovrix::core::cluster_filters::testing {

// Each entry gives a name, a language, one string per file and the expected answer. True needs
// copies of one named function in more than one file whose bodies differ by more than names,
// literals, comments or layout: read(1) beside read(2) gives false, read(1) beside read(1, 2)
// gives true. An exact pair spread over two files makes the answer false even when a third copy
// has another shape, re-indented or not, whereas the same pair inside one file leaves it true.
// Statements outside a function, anonymous wrappers and languages without function kinds give
// false.
inline std::vector<FilterCase> signature_filter_cases() {
  return {
      {"go String methods in three files, bodies differ",
       "go",
       {"package a\n⟦func (a A) String() string { return \"a\" }⟧\n",
        "package b\n⟦func (b B) String() string { return fmt.Sprint(b.n) }⟧\n",
        "package c\n⟦func (c C) String() string { return c.name }⟧\n"},
       true},
      {"go String methods in one file",
       "go",
       {"package a\n⟦func (a A) String() string { return \"a\" }⟧\n"
        "⟦func (b B) String() string { return b.s }⟧\n"
        "⟦func (c C) String() string { return c.name }⟧\n"},
       false},
      {"go String copied with a comment and new layout",
       "go",
       {"package a\n⟦func (t T) String() string { return t.name }⟧\n",
        "package b\n⟦func (t T) String() string {\n\t// the name\n\n\treturn t.name\n}⟧\n"},
       false},
      {"go String methods differing only in a string's contents are one copy",
       "go",
       {"package a\n⟦func (t T) String() string { return \"a b\" }⟧\n",
        "package b\n⟦func (t T) String() string { return \"a  b\" }⟧\n"},
       false},
      {"go String methods differing in a string's escapes and an interpolated name",
       "go",
       {"package a\n⟦func (t T) String() string { return fmt.Sprintf(\"%d\", t.n) }⟧\n",
        "package b\n⟦func (u U) String() string { return fmt.Sprintf(`\\n%s\\t`, u.m) }⟧\n"},
       false},
      {"csharp renamed copies keeping the method name",
       "csharp",
       {"class A { ⟦int Count(int[] xs) { var n = 0; foreach (var x in xs) n += x * 2; "
        "return n; }⟧ }",
        "class B { ⟦int Count(int[] ys) { var total = 1; foreach (var y in ys) total += y * 3; "
        "return total; }⟧ }"},
       false},
      {"an exact pair beside a renamed third",
       "rust",
       {"⟦fn each(a: u32) -> u32 { a + 1 }⟧", "⟦fn each(a: u32) -> u32 { a + 1 }⟧",
        "⟦fn each(b: u32) -> u32 { b + 1 }⟧"},
       false},
      {"an exact pair, re-indented, beside a third of another shape",
       "rust",
       {"⟦fn each(a: u32) -> u32 { a + 1 }⟧", "⟦fn each(a: u32) -> u32 {\n    a + 1\n}⟧",
        "⟦fn each(a: u32) -> u32 { a.min(9) }⟧"},
       false},
      {"an exact pair in one file beside a third of another shape",
       "rust",
       {"⟦fn each(a: u32) -> u32 { a + 1 }⟧\n⟦fn each(a: u32) -> u32 { a + 1 }⟧",
        "⟦fn each(a: u32) -> u32 { a.min(9) }⟧"},
       true},
      {"rust new with equal bodies",
       "rust",
       {"impl A { ⟦fn new() -> Self { Self {} }⟧ }", "impl B { ⟦fn new() -> Self { Self {} }⟧ }"},
       false},
      {"different names", "rust", {"⟦fn alpha() { one(); }⟧", "⟦fn beta() { two(); }⟧"}, false},
      {"top-level statement", "python", {"⟦x = 1⟧\n", "⟦x = 2⟧\n"}, false},
      {"language without function kinds", "cobol", {"⟦a⟧", "⟦b⟧"}, false},
      {"javascript copies inside anonymous wrappers with differing bodies",
       "javascript",
       {"(() => { ⟦let a = f(1); g(a);⟧ h(); })();\n",
        "(() => { ⟦let a = f(2); g(a);⟧ k(); })();\n"},
       false},
      {"javascript copies inside one named function and an anonymous one",
       "javascript",
       {"function load() { ⟦let a = f(1); g(a);⟧ h(); }\n",
        "(() => { ⟦let a = f(2); g(a);⟧ k(); })();\n"},
       false},
      {"javascript named functions in two files differing only in a literal",
       "javascript",
       {"⟦function load() { return read(1); }⟧\n", "⟦function load() { return read(2); }⟧\n"},
       false},
      {"javascript named functions in two files, bodies differ",
       "javascript",
       {"⟦function load() { return read(1); }⟧\n", "⟦function load() { return read(1, 2); }⟧\n"},
       true},
  };
}

} // namespace kovrix::core::cluster_filters::testing
