/*
 * Runs the extract planner on marked sources and checks what comes back: a helper with one call
 * per copy, or no plan where the action is withheld. The planner tests share one path: parse a
 * source whose copies are marked, build a cluster from the marked ranges, call plan_extract, then
 * look at the plan or at the text its edits give. A plan has two layers, an error outside and an
 * optional inside, so a failed parse and a withheld action can be told apart. The last two tests
 * go past the planner and call the renderer and the edit assembly directly.
 */
#include "core/refactor/extract.h"

#include "core/base/log.h"
#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/extract_fixture.h"
#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::cluster_of_sites;
using testing::copies_in;
using testing::has_error_node;
using testing::parse_annotated;
using testing::sites_of;
using testing::with_edits_applied;

// Only the first six characters, 0123ab, show up in the helper names the tests pin, such as
// extracted_from_cluster_0123ab. A change to them must be repeated in each expected text below.
constexpr std::string_view kExtractClusterId = "0123ab89cdef4567";

// The second C# copy breaks its middle statement over two lines and still counts as identical; the
// helper takes the layout of the first copy. The Rust row passes a variable whose type the source
// does not write, so its expected text also holds the placeholder alias KovrixTodo.
struct Golden {
  std::string_view language;
  // The brackets ⟦ and ⟧ mark the copies. Parsing strips them, so ranges and edits count bytes of
  // the text without them.
  std::string_view annotated;
  std::string_view expected;
  // Free names in the order the copy first reads them. In Python that takes in modules and
  // builtins: `text = json.dumps(record)` followed by `open(path, "w")` gives json, record, open,
  // path, while `text` is left out because the copy assigns it.
  std::vector<std::string> parameters;
};

// Byte-identical copies (up to white space) in one file become one helper and a call per copy;
// the whole file after the edits is pinned per language.
const Golden kGoldens[] = {
    {"csharp",
     R"(using System;

namespace Shop
{
    public class Billing
    {
        public void Charge(int price, int count)
        {
            Audit("charge");
            ⟦var total = price * count;
            var taxed = total + total / 5;
            Record(taxed);⟧
        }

        public void Refund(int price, int count)
        {
            ⟦var total = price * count;
            var taxed = total
                + total / 5;
            Record(taxed);⟧
            Audit("refund");
        }

        private static void Record(int amount) { }

        private static void Audit(string what) { }
    }
}
)",
     R"(using System;

namespace Shop
{
    public class Billing
    {
        private static void ExtractedFromCluster_0123ab(int price, int count)
        {
            var total = price * count;
            var taxed = total + total / 5;
            Record(taxed);
        }

        public void Charge(int price, int count)
        {
            Audit("charge");
            ExtractedFromCluster_0123ab(price, count);
        }

        public void Refund(int price, int count)
        {
            ExtractedFromCluster_0123ab(price, count);
            Audit("refund");
        }

        private static void Record(int amount) { }

        private static void Audit(string what) { }
    }
}
)",
     {"price", "count"}},
    {"rust",
     R"(fn show(pair: ((), ())) -> usize {
    let _ = pair;
    2
}

#[inline]
fn first() -> usize {
    let unit = ();
    ⟦let pair = (unit, unit);
    let size = show(pair);
    println!("{}", size);⟧
    1
}

fn second() -> usize {
    let unit = ();
    ⟦let pair = (unit, unit);
    let size = show(pair);
    println!("{}", size);⟧
    2
}
)",
     R"(fn show(pair: ((), ())) -> usize {
    let _ = pair;
    2
}

// TODO: kovrix — replace `KovrixTodo` with real types.
type KovrixTodo = ();

fn extracted_from_cluster_0123ab(unit: KovrixTodo) {
    let pair = (unit, unit);
    let size = show(pair);
    println!("{}", size);
}

#[inline]
fn first() -> usize {
    let unit = ();
    extracted_from_cluster_0123ab(unit);
    1
}

fn second() -> usize {
    let unit = ();
    extracted_from_cluster_0123ab(unit);
    2
}
)",
     {"unit"}},
    {"python",
     R"(import json


def save(record, path):
    ⟦text = json.dumps(record)
    with open(path, "w") as handle:
        handle.write(text)⟧
    return path


def backup(record, path):
    ⟦text = json.dumps(record)
    with open(path, "w") as handle:
        handle.write(text)⟧
)",
     R"(import json


def __extracted_from_cluster_0123ab(json, record, open, path):
    text = json.dumps(record)
    with open(path, "w") as handle:
        handle.write(text)


def save(record, path):
    __extracted_from_cluster_0123ab(json, record, open, path)
    return path


def backup(record, path):
    __extracted_from_cluster_0123ab(json, record, open, path)
)",
     {"json", "record", "open", "path"}},
};

// A failed ASSERT leaves the whole test, so the languages after it are not checked in that run.
TEST(ExtractTest, IdenticalCopiesBecomeOneHelperAndCalls) {
  for (const auto& golden : kGoldens) {
    SCOPED_TRACE(golden.language);
    const auto source = parse_annotated(golden.language, golden.annotated);
    const auto plan = plan_extract(cluster_of_sites(kExtractClusterId, "a", source.ranges),
                                   source.text, *source.language);
    ASSERT_TRUE(plan.has_value());
    // The check above rules out an error, this one a withheld action; the double dereference below
    // is valid only after both.
    ASSERT_TRUE(plan->has_value());
    const ExtractPlan& extract = **plan;
    EXPECT_EQ(extract.parameters, golden.parameters);
    // One call edit per copy and one insertion for the helper: two marked ranges give three edits.
    EXPECT_EQ(extract.edits.size(), source.ranges.size() + 1);
    // Equal starts are allowed, because the helper's insertion may sit exactly where the first
    // copy starts. A rising start would shift the offsets of an edit still to come.
    for (std::size_t i = 1; i < extract.edits.size(); ++i)
      EXPECT_GE(extract.edits[i - 1].start_byte, extract.edits[i].start_byte) << "edit " << i;
    EXPECT_EQ(with_edits_applied(source.text, extract.edits), golden.expected);

    // Parses the golden text rather than the edited one; the two are equal once the comparison
    // above holds. This catches a golden pinned with a syntax error in it.
    const auto reparsed =
        lang::parse_source(source.language->name, source.language->grammar(), golden.expected);
    ASSERT_TRUE(reparsed.has_value());
    // The parser returns a tree even for broken source, with error nodes in it, so a successful
    // parse alone proves nothing about the syntax.
    EXPECT_FALSE(has_error_node(ts_tree_root_node(reparsed->get())));
  }
}

// Walks PATH from left to right and stops at the first directory that holds a regular file of that
// name, without looking at the execute permission. With PATH unset the answer is false.
bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    return false;
  std::string_view rest(path);
  // Each turn cuts one directory off the front. For `/usr/bin:/bin` the first turn tries /usr/bin
  // and leaves `/bin`; the second finds no colon, tries /bin and leaves an empty rest, which ends
  // the loop.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // The overload with an error code reports a directory it cannot read as not found instead of
    // throwing.
    std::error_code ec;
    // An empty entry, as in `/bin::/usr/bin`, is skipped; joined with the program name it would
    // give a relative path and search the working directory.
    if (!dir.empty() &&
        std::filesystem::is_regular_file(std::filesystem::path(dir) / std::string(program), ec))
      return true;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return false;
}

// Builds the pinned Rust text for real, since a parse says nothing about types. It works on the
// golden, not on a fresh plan; the golden test above ties the two together.
TEST(ExtractTest, RustResultCompiles) {
  if (!on_path("rustc"))
    GTEST_SKIP() << "rustc is not on PATH: the extracted Rust is only checked for parse errors";
  const auto& golden = kGoldens[1];
  ASSERT_EQ(golden.language, "rust");
  const kovrix::testing::FixtureTree tree;
  const auto file = tree.write("extracted.rs", golden.expected);
  const auto log = tree / "rustc.log";
  // The crate is a library because the source has no main function. The quotes keep paths with
  // spaces whole, and `2>&1` must follow the redirection to the log, or the error text would miss
  // the file.
  const std::string command = "rustc --edition 2021 --crate-type lib --out-dir '" +
                              tree.root().string() + "' '" + file.string() + "' > '" +
                              log.string() + "' 2>&1";
  // Judged by the exit status alone, so warnings pass. The log is read only when the check fails.
  EXPECT_EQ(std::system(command.c_str()), 0) << kovrix::testing::read_bytes(log);
}

TEST(ExtractTest, AFailedParseIsTheOnlyError) {
  // The ABI version is the first field of a grammar; a version outside the runtime's window makes
  // the parse fail before anything else is read.
  struct FakeGrammar {
    std::uint32_t abi_version;
  };
  // Static, so that the lambda below can use it without a capture and the pointer it returns stays
  // valid.
  static const FakeGrammar fake{12};
  lang::LanguageProfile broken = *lang::language_support_by_name("python");
  broken.grammar = [] { return reinterpret_cast<const TSLanguage*>(&fake); };
  // Parsed with the working profile, because the marked ranges must be valid; only the planner
  // gets the broken one.
  const auto source = parse_annotated("python", "⟦x = 1⟧\n⟦x = 1⟧\n");
  const auto plan =
      plan_extract(cluster_of_sites(kExtractClusterId, "a", source.ranges), source.text, broken);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind, CoreError::Kind::GrammarLoad);
}

// Every way the planner withholds the action without a word. Each row fails exactly one gate.
TEST(ExtractTest, WithholdsWhatItCannotExtract) {
  struct Case {
    std::string_view name;
    std::string_view language;
    std::string annotated;
    std::string_view bucket = "identical";
    bool split_files = false; // the second copy reported in another file
  };
  // Some refusals guard meaning rather than syntax. In the C# row with `var y = a + 1;`, y would
  // become local to the helper and `Log(y)` after the call would not find it. In the Rust row with
  // `total += a`, a helper that took total by value would add to its own copy and the caller's
  // total would stay 0.
  const Case cases[] = {
      {"a language without scope tables", "javascript",
       "function f(a) {\n  ⟦log(a);⟧\n}\nfunction g(a) {\n  ⟦log(a);⟧\n}\n"},
      {"a cluster that does not qualify (bucket)", "python", copies_in("python", "print(a)"),
       "loosely_similar"},
      {"copies in two files", "python", copies_in("python", "print(a)"), "identical", true},
      {"a copy that starts inside a statement", "python",
       "def f(a):\n    x = ⟦a + 1⟧\n\n\ndef g(a):\n    x = ⟦a + 1⟧\n"},
      {"copies in two types", "csharp",
       "class A\n{\n    void F(int a)\n    {\n        ⟦Log(a);⟧\n    }\n}\n\nclass B\n{\n"
       "    void F(int a)\n    {\n        ⟦Log(a);⟧\n    }\n}\n"},
      {"copies that differ in a comment", "rust",
       "fn f(a: i32) {\n    ⟦show(a); /* once */⟧\n}\n\nfn g(a: i32) {\n    ⟦show(a);⟧\n}\n"},
      {"copies that differ in a name", "python",
       "def f(a, b):\n    ⟦print(a)⟧\n\n\ndef g(a, b):\n    ⟦print(b)⟧\n"},
      {"a local declared in the copy is read after it", "csharp",
       "class A\n{\n    void F(int a)\n    {\n        ⟦var y = a + 1;⟧\n        Log(y);\n    }\n\n"
       "    void G(int a)\n    {\n        ⟦var y = a + 1;⟧\n    }\n}\n"},
      {"a free name is written", "rust",
       "fn f(a: i32) {\n    let mut total = 0;\n    ⟦total += a;⟧\n}\n\n"
       "fn g(a: i32) {\n    let mut total = 0;\n    ⟦total += a;⟧\n}\n"},
      {"a language without a renderer", "dart",
       "class A {\n  void f(int a) {\n    ⟦log(a);⟧\n  }\n\n  void g(int a) {\n    ⟦log(a);⟧\n"
       "  }\n}\n"},
      {"a copy that leaves the run", "python", copies_in("python", "return a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated(c.language, c.annotated);
    ASSERT_EQ(source.ranges.size(), 2u);
    auto cluster = cluster_of_sites(kExtractClusterId, "a", source.ranges, c.bucket);
    if (c.split_files)
      cluster.occurrences[1].path = "b";
    const auto plan = plan_extract(cluster, source.text, *source.language);
    // Withheld means success with an empty plan, so an error fails here and is not taken for a
    // refusal.
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_FALSE(plan->has_value());
  }
}

// A copy must not carry control out of itself where the renderer cannot carry it on: once moved
// into a helper, a return, a break to an outer loop or a Rust `?` would leave only the helper,
// unless the helper says so to its call.
// Exits that stay inside the copy, inside a nested function, and exceptions are fine. Nor may a
// copy end where the code after it cannot be reached (a throw, an endless loop, a panic): a call of
// the helper can always complete, which would leave a method's end or an unassigned variable
// reachable. Python needs neither.
TEST(ExtractTest, WithholdsCopiesWhoseExitsLeaveThem) {
  struct Case {
    std::string_view language;
    std::string_view body; // both copies' text, or the whole marked source when it holds markers
    std::optional<std::string_view> withheld_for; // the kind logged; none: extracted
    std::string_view reason = "control_exit";
  };
  // Pairs of rows draw the line. A C# `break` in a `foreach` that belongs to the copy ends that
  // loop and is extracted, while a bare `break` belongs to something around the copy and is
  // withheld. C#'s `while (true)` never completes unless a break of its own ends it. Rust's `while
  // true` counts as able to end, unlike `loop`, so that row is extracted.
  const Case cases[] = {
      // The fixture's methods are async: C# carries a return out of a helper elsewhere.
      {"csharp", "Log(a);\nif (a > 1) return;",
       "return_statement: the copy returns from an async method"},
      {"csharp", "Log(a);\nyield break;", "yield_statement"},
      {"csharp", "Log(a);\ngoto done;", "goto_statement"},
      {"csharp", "Log(a);\nawait Task.Delay(a);", "await_expression"},
      {"csharp", "Log(a);\nbreak;", "break_statement"},
      {"csharp", "Log(a);\nif (a > 1) continue;", "continue_statement"},
      {"csharp", "foreach (var x in xs) { if (x > a) break; Log(x); }", std::nullopt},
      {"csharp", "switch (a) { case 1: Log(a); break; default: continue; }", "continue_statement"},
      {"csharp", "switch (a) { case 1: Log(a); break; }", std::nullopt},
      {"csharp", "Run(() => { return a; });", std::nullopt},
      {"csharp", "int Local() { return a; }\nLog(Local());", std::nullopt},
      {"csharp", "if (a < 0) throw new Error(a);", std::nullopt},
      // A Rust helper tells its call whether the copy returned.
      {"rust", "show(a);\nif a > 1 { return; }", std::nullopt},
      {"rust", "let v = parse(a)?;\nif v > 1 { return; }\nshow(v);",
       "return_expression: the copy also passes errors on with `?`"},
      {"rust", "let v = parse(a)?;\nshow(v);",
       "try_expression: the function returns no Result or Option"},
      // A trailing break stays in the caller, after the call; one on every path of an `if` would
      // leave the call's end reachable where the copy's was not.
      {"rust", "show(a);\nbreak;", std::nullopt},
      {"rust", "show(a);\nif a > 1 { break; } else { continue; }",
       "break_expression: the copy never completes, where the call could"},
      // `try!` where `try` is a keyword does not parse: what it hides cannot be read.
      {"rust", "show(a);\nlet b = try!(parse(a));", "a copy holds code the parser could not read",
       "parse_error"},
      {"rust", "show(a);\ncontinue;", std::nullopt},
      {"rust", "for x in xs { if x > a { break; } show(x); }", std::nullopt},
      {"rust", "let c = |x: i32| { if x > a { return 1; } 0 };\nshow(c(a));", std::nullopt},
      {"rust", "let c = || -> Option<i32> { Some(parse(a)?) };\nshow(c());", std::nullopt},
      {"python", "print(a)\nif a:\n    return", "return_statement"},
      {"python", "print(a)\nyield a", "yield"},
      {"python", "print(a)\nawait a", "await"},
      {"python", "print(a)\nif a:\n    break", "break_statement"},
      {"python", "print(a)\nif a:\n    continue", "continue_statement"},
      {"python", "for x in xs:\n    if x > a:\n        break\n    print(x)", std::nullopt},
      {"python", "def inner():\n    return a\nprint(inner())", std::nullopt},
      {"python", "if a < 0:\n    raise ValueError(a)", std::nullopt},
      // The loop is around the copy, not inside it: the helper would have no loop to leave.
      {"csharp",
       "class A\n{\n    void F(int[] xs)\n    {\n        foreach (var x in xs)\n        {\n"
       "            ⟦Log(x);\n            break;⟧\n        }\n    }\n\n    void G(int[] xs)\n"
       "    {\n        foreach (var x in xs)\n        {\n            ⟦Log(x);\n            "
       "break;⟧\n"
       "        }\n    }\n}\n",
       "break_statement"},
      {"rust",
       "fn f(xs: &[i32]) {\n    for x in xs {\n        ⟦show(x);\n        if *x > 1 { continue; } "
       "else "
       "{ break; }⟧\n    }\n}\n\n"
       "fn g(xs: &[i32]) {\n    for x in xs {\n        ⟦show(x);\n        if *x > 1 { continue; } "
       "else "
       "{ break; }⟧\n    }\n}\n",
       "continue_expression: the copy never completes, where the call could"},
      {"python",
       "def f(xs):\n    for x in xs:\n        ⟦print(x)\n        break⟧\n\n\n"
       "def g(xs):\n    for x in xs:\n        ⟦print(x)\n        break⟧\n",
       "break_statement"},
      {"csharp", "Log(a);\nthrow new Error(a);", "throw_statement", "never_completes"},
      {"csharp", "Log(a);\nwhile (true) { Log(a); }", "while_statement", "never_completes"},
      {"csharp", "Log(a);\nfor (;;) { Log(a); }", "for_statement", "never_completes"},
      {"csharp", "do { Log(a); } while ((true));", "do_statement", "never_completes"},
      // These breaks end the inner loop and the switch, not the endless loop.
      {"csharp",
       "while (true) { foreach (var x in xs) { if (x > a) break; }\n"
       "switch (a) { case 1: Log(a); break; } }",
       "while_statement", "never_completes"},
      {"csharp", "while (true) { Log(a); if (a > 1) break; }", std::nullopt},
      {"csharp", "for (; a > 0;) { Log(a); }", std::nullopt},
      {"rust", "show(a);\nloop { show(a); }", "loop_expression", "never_completes"},
      {"rust", "loop { for x in xs { if *x > a { break; } } }", "loop_expression",
       "never_completes"},
      {"rust", "show(a);\npanic!(\"no {}\", a);", "macro_invocation", "never_completes"},
      {"rust", "show(a);\nstd::unreachable!()", "macro_invocation", "never_completes"},
      {"rust", "loop { show(a); if a > 1 { break; } }", std::nullopt},
      {"rust", "show(a);\nwhile true { show(a); }", std::nullopt},
      {"python", "print(a)\nwhile True:\n    print(a)", std::nullopt},
      {"python", "print(a)\nraise ValueError(a)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + std::string(c.body));
    // Rows with markers of their own are complete files, used where the copy has to sit inside a
    // loop; the others are wrapped by copies_in into two functions.
    const bool whole_source = c.body.find(testing::kOpen) != std::string_view::npos;
    const auto source = parse_annotated(c.language, whole_source ? std::string(c.body)
                                                                 : copies_in(c.language, c.body));
    ASSERT_EQ(source.ranges.size(), 2u);
    // Opened before the plan is made and at Debug level, because the reason for a refusal is found
    // only in the log; the empty plan carries none.
    const log::ScopedCapture capture(log::Level::Debug);
    const auto plan = plan_extract(cluster_of_sites(kExtractClusterId, "a", source.ranges),
                                   source.text, *source.language);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    std::vector<std::string> reasons;
    for (const auto& event : capture.events()) {
      if (event.message != "refactoring withheld")
        continue;
      EXPECT_EQ(event.level, log::Level::Debug);
      EXPECT_EQ(event.target, "kovrix_core::refactor::extract");
      const auto* reason = event.field("reason");
      const auto* detail = event.field("detail");
      ASSERT_NE(reason, nullptr);
      ASSERT_NE(detail, nullptr);
      // Rendering puts string values in quotes, so a yield gives `"control_exit"
      // "yield_statement"`, quotes included; the expected text below is built the same way.
      reasons.push_back(reason->value.render() + " " + detail->value.render());
    }
    if (c.withheld_for) {
      EXPECT_FALSE(plan->has_value());
      // Comparing whole lists demands exactly one event: a second reason, or the same one logged
      // twice, fails.
      EXPECT_EQ(reasons, std::vector<std::string>{"\"" + std::string(c.reason) + "\" \"" +
                                                  std::string(*c.withheld_for) + "\""});
    } else {
      EXPECT_TRUE(plan->has_value());
      EXPECT_TRUE(reasons.empty());
    }
  }
}

TEST(ExtractTest, AnUnreadableBodyRendersEmptyButStillPlans) {
  // The copies are equal bytes, but not UTF-8: the helper gets an empty body line.
  const auto source = parse_annotated(
      "python", "def f(a):\n    ⟦print(\"\xFF\")⟧\n\n\ndef g(a):\n    ⟦print(\"\xFF\")⟧\n");
  const auto plan = plan_extract(cluster_of_sites(kExtractClusterId, "a", source.ranges),
                                 source.text, *source.language);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->has_value());
  const auto& edits = (*plan)->edits;
  // Two calls and the helper. The list runs from the end of the file, so back() is the helper
  // before f and front() is the call in g.
  ASSERT_EQ(edits.size(), 3u);
  // After the signature comes a line holding only the indentation, then two blank lines before the
  // next function. `print` is a parameter because it is a free name of the copy.
  EXPECT_EQ(edits.back().new_text, "def __extracted_from_cluster_0123ab(print):\n    \n\n\n");
  EXPECT_EQ(edits.front().new_text, "__extracted_from_cluster_0123ab(print)");
}

// The same context is used for each language, and C# renders it, so an empty result for the others
// comes from the language alone.
TEST(ExtractTest, LanguagesWithoutARendererRenderNothing) {
  const auto source = parse_annotated("csharp", copies_in("csharp", "Log(a);"));
  const auto sites = sites_of(source);
  ASSERT_FALSE(sites.empty());
  const std::vector<std::string> parameters{"a"};
  const ExtractRenderContext context{source.text, kExtractClusterId, parameters, sites};
  EXPECT_TRUE(render_extract(lang::LanguageId::CSharp, context).has_value());
  for (const auto id :
       {lang::LanguageId::Dart, lang::LanguageId::JavaScript, lang::LanguageId::TypeScript,
        lang::LanguageId::Tsx, lang::LanguageId::Php, lang::LanguageId::FSharp,
        lang::LanguageId::Go, lang::LanguageId::Unknown}) {
    SCOPED_TRACE(static_cast<int>(id));
    EXPECT_FALSE(render_extract(id, context).has_value());
  }
}

// Calls the assembly step with made-up texts. Without their markers the three copies of `a = 1`
// lie at bytes 0 to 5, 6 to 11 and 12 to 17.
TEST(ExtractTest, AssemblyReplacesEverySiteAndSortsFromTheEnd) {
  const auto source = parse_annotated("python", "⟦a = 1⟧\n⟦a = 1⟧\n⟦a = 1⟧\n");
  const auto sites = sites_of(source);
  ASSERT_EQ(sites.size(), 3u);
  const std::vector<std::string> parameters{"p", "q"};
  // An insertion at the start of the first site keeps its place after that site's call edit.
  const RenderedExtract rendered{"h", "HELPER", "CALL", 0, {}, 0};
  const ExtractPlan plan = assemble_extract_edit(rendered, sites, parameters);
  EXPECT_EQ(plan.helper_name, "h");
  EXPECT_EQ(plan.parameters, parameters);
  // The order at offset 0 decides the result. With the call first, the text begins with `CALL` and
  // the insertion then gives `HELPERCALL`. The other way round, the replacement of bytes 0 to 5
  // would hit the inserted text and leave `CALLRa = 1`.
  const std::vector<PlanEdit> expected{
      {"CALL", 12, 17}, {"CALL", 6, 11}, {"CALL", 0, 5}, {"HELPER", 0, 0}};
  EXPECT_EQ(plan.edits, expected);
}

} // namespace
} // namespace kovrix::core::refactor
