"""Generated copies: many more clones than real code holds, made from the benchmark's own code.

The natural trees give a few dozen offered actions; a shape that the benchmark meets once is met
daily by users. This module makes clones on purpose: each function of a unit (a Rust crate of the
benchmark's tree, a C# example file's methods, a networkx module's functions and methods) gets a
copy under a new name placed right after it, in which one run of its body's statements is kept
and a small statement is added before and after the run. The copy and the original then share the
run (and what surrounds it) but are not one function twice, so the server sees a clone whose
shared statements an extract can lift, and merges where the whole bodies line up.

Every choice follows a fixed rule, written before any run and never tuned on results:
  - units: Rust crates are those of the natural tree, in its own order (the SHA-1 of the package
    name), and split in the tuning and the check half by the same parity rule; with
    --generated-units N only the first N crates of each half are used. C# takes every example
    file, Python every networkx module (the standard library is analysed, not copied).
  - functions: every function the scanner can copy (see below); with --generated-per-unit K only
    the first K of a unit in the order of the SHA-1 of "<unit>\\0<file>\\0<name>\\0<ordinal>",
    the ordinal telling apart functions of one name in one file.
  - the run: the body's top-level statements are s_0 .. s_{n-1} (a final block that may be the
    body's value is left out; n >= 2 needed). A run of at least two statements is liftable when
    a hand extracting it into a function would need nothing more than parameters: it leaves the
    function by no exit (a return, a `?`, a yield or await, a goto, a break or continue that is
    not inside a loop of the run itself, a macro of another crate that may hold one), declares
    no item and no name that the code after it reads, and assigns no name that the function had
    bound before it (a parameter or an earlier top-level declaration). Read from the source
    text (Python: from its syntax tree), these facts over-approximate: a word that may be such a
    name counts as one. With h the integer of that same SHA-1, the run is the longest liftable
    one, the (h mod k)-th of the k that long in the order of their start. Where no run is
    liftable the copy still keeps one, so that the engine's withholding is measured too: its
    length is L = m + (h // 7) % (n - m + 1), m = max(2, ceil(n / 2)), and it starts at
    h % (n - L + 1).
  - the marks: before the run `let _ = 1u8;` / `System.GC.KeepAlive(1);` / `_kovrix_before = 0`,
    after it the same with 2 / `_kovrix_after`.
  - the copies: each function gets COPIES_PER_FUNCTION of its language, each keeping another
    liftable run in the order above, first the runs apart from those taken before, then runs
    that overlap them; a function with fewer liftable runs gets fewer copies.
  - the name: the original's name with COPY_SUFFIX, then the copy's number from the second on.

Which functions are copied: Rust `fn` items with a body at the top of a file or module, in an
inherent impl or in a trait (not in a trait impl, where a new name is no member; not under a
`#[cfg]` that is off, `#[test]`, `#[no_mangle]` or `#[export_name]`, not inside a macro); C#
methods of classes and structs with a return type (no constructor, operator, extern, partial
or explicit interface member; `override`, `virtual`, `sealed` and `new` are dropped from the
copy's modifiers); Python functions at module level and in classes at module level, their
decorators left off. The copies are then compiled before any edit, and each copy the compiler
rejects is dropped: a copy an error points into goes; where an error points at no copy, the
later half of the file's copies goes, and after eight rounds every copy of the unit.
Rust is checked the crate's own way (tests' code and features as its natural check), C# as the
unit the natural harness builds (the file, else its directory), Python by compiling each file.
Rust copies in files the library check does not compile are dropped too.

The generated tree is made once per rule (its .manifest) and reused, so two servers are measured
on the same copies; then every offered edit is applied and built by the harness's own builders
and counted by its own rules.
"""

from __future__ import annotations

import ast
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path

from . import common
from .cargo import RustChecker, default_features, manifest_of
from .common import PYTHON, note
from .csharp_builder import CSharpBuilder
from .measure import bench_language
from .rust_builder import eval_cfg, rust_cfg_regions, skip_rust_literal
from .trees import TREE_RULES, build_csharp, build_python, build_rust, build_tree

# Bump when a rule above changes: the generated trees are then made again.
GENERATOR = "3"
COPY_SUFFIX = "_kovrix_copy"
# How many copies each function gets, each keeping another run. The C# corpora hold some six
# hundred methods, two orders of magnitude fewer functions than the Rust tree.
COPIES_PER_FUNCTION = {"rust": 1, "csharp": 4, "python": 1}
MAX_ROUNDS = 8


@dataclass
class Copy:
    rel: str            # the file, relative to the unit's root
    name: str
    at: int             # offset of the original text where the copy goes
    text: str           # the copy, with what separates it from the original before it
    lines: tuple[int, int] = (0, 0)  # its first and last line (1-based) in the generated file


@dataclass
class UnitResult:
    unit: str
    group: str
    made: int = 0
    kept: int = 0
    dropped: dict[str, int] = field(default_factory=dict)

    def drop(self, why: str, n: int = 1) -> None:
        if n:
            self.dropped[why] = self.dropped.get(why, 0) + n


def rank(*parts: str) -> int:
    return int(hashlib.sha1("\0".join(parts).encode()).hexdigest(), 16)


def choose_run(h: int, n: int) -> tuple[int, int]:
    """The run [start, end) of n statements the copy keeps between its marks, where no run is
    liftable."""
    m = max(2, (n + 1) // 2)
    length = m + (h // 7) % (n - m + 1)
    start = h % (n - length + 1)
    return start, start + length


@dataclass
class StatementFacts:
    """What one top-level statement of a body does, as far as lifting a run of them goes."""
    declares: set[str] = field(default_factory=set)  # names it binds for the code after it
    assigns: set[str] = field(default_factory=set)   # names it assigns that it does not bind
    leaves: bool = False  # an exit out of the function, or an item declared in the body


def choose_runs(h: int, facts: list[StatementFacts], read_after: list[set[str]],
                bound_before: set[str], count: int) -> list[tuple[int, int]]:
    """The runs the copies of one function keep, at most `count`: the liftable ones (see the
    module's rules), longest first, those of one length from the (h mod k)-th on, first those
    apart from every run taken before, then the others; where none is liftable, the one run
    choose_run gives. read_after[b] holds the words read after statement b - 1."""
    n = len(facts)
    liftable: dict[int, list[int]] = {}
    for a in range(n):
        declared: set[str] = set()
        outer = bound_before | {w for f in facts[:a] for w in f.declares}
        for b in range(a + 1, n + 1):
            f = facts[b - 1]
            if f.leaves or (f.assigns - declared) & outer:
                break
            declared |= f.declares
            if b - a >= 2 and not declared & read_after[b]:
                liftable.setdefault(b - a, []).append(a)
    if not liftable:
        return [choose_run(h, n)]
    ordered = []
    for length in sorted(liftable, reverse=True):
        starts = liftable[length]
        k = h % len(starts)
        ordered += [(start, start + length) for start in starts[k:] + starts[:k]]
    runs: list[tuple[int, int]] = []
    for run in ordered:
        if len(runs) < count and all(run[1] <= a or b <= run[0] for a, b in runs):
            runs.append(run)
    for run in ordered:
        if len(runs) < count and run not in runs:
            runs.append(run)
    return runs


WORD = re.compile(r"[A-Za-z_]\w*")


def words_after(m: str, stmts: list[tuple[int, int]], close: int) -> list[set[str]]:
    """For each b, the words of m from the end of statement b - 1 to `close` (b = 0: all)."""
    out = [set() for _ in range(len(stmts) + 1)]
    seen = set(WORD.findall(m[stmts[-1][1]:close])) if stmts else set()
    out[len(stmts)] = set(seen)
    for b in range(len(stmts) - 1, 0, -1):
        seen |= set(WORD.findall(m[stmts[b][0]:stmts[b][1]]))
        seen |= set(WORD.findall(m[stmts[b - 1][1]:stmts[b][0]]))
        out[b] = set(seen)
    return out


def copy_suffix(k: int) -> str:
    return COPY_SUFFIX if k == 0 else f"{COPY_SUFFIX}{k + 1}"


def copy_rank(h: int, k: int) -> int:
    return h if k == 0 else rank(str(h), str(k))


def assemble(text: str, copies: list[Copy]) -> str:
    """`text` with each copy inserted at its offset; sets each copy's line range."""
    out, pos, line = [], 0, 1
    for c in sorted(copies, key=lambda c: c.at):
        piece = text[pos:c.at]
        out.append(piece)
        line += piece.count("\n")
        lead = len(c.text) - len(c.text.lstrip("\n"))
        c.lines = (line + lead, line + c.text.count("\n"))
        out.append(c.text)
        line += c.text.count("\n")
        pos = c.at
    out.append(text[pos:])
    return "".join(out)


def masked(text: str, skip, starts: str) -> str:
    """`text` with comments and literals blanked (newlines kept), offsets unchanged."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        if text[i] in starts:
            j = skip(text, i)
            if j != i:
                for k in range(i, min(j, n)):
                    if out[k] != "\n":
                        out[k] = " "
                i = j
                continue
        i += 1
    return "".join(out)


def next_code(m: str, i: int) -> int:
    while i < len(m) and m[i].isspace():
        i += 1
    return i


def statements(m: str, lo: int, hi: int, blocky: re.Pattern, goes_on: re.Pattern,
               braceless_else: bool) -> tuple[list[tuple[int, int]], bool]:
    """The top-level statements of the block m[lo:hi] as (start, end) offsets, and whether text
    remains after the last one (a tail expression)."""
    out = []
    i = next_code(m, lo)
    while i < hi:
        start, depth, j, end = i, 0, i, None
        is_blocky = blocky.match(m, start) is not None
        while j < hi:
            c = m[j]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    return out, True
                if depth == 0 and c == "}" and is_blocky:
                    k = next_code(m, j + 1)
                    if m.startswith(";", k):
                        end = k + 1
                        break
                    if goes_on.match(m, k):
                        j += 1
                        continue
                    end = j + 1
                    break
            elif c == ";" and depth == 0:
                k = next_code(m, j + 1)
                if braceless_else and re.match(r"else\b", m[k:k + 5]):
                    j += 1
                    continue
                end = j + 1
                break
            j += 1
        if end is None:
            return out, True
        out.append((start, end))
        i = next_code(m, end)
    return out, False


def line_indent(text: str, at: int) -> str | None:
    """The whitespace before `at` on its line, None when code comes before it."""
    start = text.rfind("\n", 0, at) + 1
    lead = text[start:at]
    return lead if lead.strip() == "" else None


def with_marks(text: str, run: tuple[int, int], before: str, after: str) -> str | None:
    """The text of the copy's body span, marks added around text[run]."""
    indent = line_indent(text, run[0])
    if indent is None:
        return None
    return before + "\n" + indent + text[run[0]:run[1]] + "\n" + indent + after


# ---------------------------------------------------------------------------------------------
# Rust

RUST_BLOCKY = re.compile(r"(?:'\w+\s*:\s*)?(?:if|match|for|while|loop|unsafe|fn|struct|enum|union|"
                         r"impl|trait|mod|macro_rules)\b|\{|[\w:]+!\s*\{")
RUST_GOES_ON = re.compile(r"else\b|\.|\?|as\b")
RUST_SKIP_ATTR = re.compile(r"#\[\s*(?:cfg\b|test\b|no_mangle\b|export_name\b|proc_macro|bench\b|"
                            r"rstest\b|tokio::test\b|async_std::test\b)")


def rust_item_start(m: str, seg: int, end: int) -> int:
    """Where the item after its attributes starts."""
    i = next_code(m, seg)
    while i < end and m.startswith("#", i):
        j = m.find("[", i)
        if j < 0:
            break
        depth = 0
        while j < end:
            depth += {"[": 1, "]": -1}.get(m[j], 0)
            j += 1
            if depth == 0:
                break
        i = next_code(m, j)
    return i


def rust_classify(header: str) -> tuple[str, str]:
    if "$" in header or re.search(r"!\s*(?:\w+\s*)?$", header) or "macro_rules!" in header:
        return "macro", ""
    f = re.search(r"\bfn\s+(?:r#)?([A-Za-z_]\w*)", header)
    if f:
        return "fn", f.group(1)
    if re.search(r"\bimpl\b", header):
        return ("impl-for" if re.search(r"\bfor\s+(?!<)", header) else "impl"), ""
    if re.search(r"\btrait\b", header):
        return "trait", ""
    if re.search(r"\bmod\s+\w+\s*$", header):
        return "mod", ""
    return "other", ""


RUST_KEYWORDS = {"let", "mut", "ref", "box", "if", "else", "match", "for", "in", "while", "loop",
                 "as", "self", "Self", "true", "false", "move", "return", "break", "continue",
                 "fn", "struct", "enum", "impl", "trait", "use", "const", "static", "mod", "type",
                 "where", "unsafe", "async", "await", "dyn", "crate", "super", "_"}
RUST_ITEM = re.compile(r"(?:pub(?:\([^)]*\))?\s+)?(?:unsafe\s+|async\s+|extern\s+(?:\w+\s+)?)*"
                       r"(?:fn|struct|enum|union|impl|trait|use|const|static|mod|type|"
                       r"macro_rules!|extern)\b|#")
RUST_LOOP = re.compile(r"(?:'\w+\s*:\s*)?(?:for|while|loop)\b")
RUST_EXIT = re.compile(r"\breturn\b|\?|\.await\b|\byield\b|\bbreak\s+'|\bcontinue\s+'")
RUST_LOOP_EXIT = re.compile(r"\b(?:break|continue)\b")
RUST_MACRO = re.compile(r"\b([A-Za-z_]\w*)\s*!\s*[(\[{]")
# Macros of the standard library that expand to no exit of their own.
RUST_STAYING_MACROS = {
    "assert", "assert_eq", "assert_ne", "debug_assert", "debug_assert_eq", "debug_assert_ne",
    "cfg", "column", "concat", "dbg", "eprint", "eprintln", "file", "format", "format_args",
    "include_bytes", "include_str", "line", "matches", "module_path", "panic", "print",
    "println", "stringify", "todo", "unimplemented", "unreachable", "vec", "write", "writeln",
    "env", "option_env"}
RUST_ASSIGN = re.compile(r"(?<![\w.:&*'])([A-Za-z_]\w*)(?:\s*(?:\.\s*\w+|\[[^\]]*\]))*"
                         r"\s*(?:[-+*/%^|&]|<<|>>)?=(?![=>])")


def rust_pattern_names(pattern: str) -> set[str]:
    """The names a `let` pattern may bind (a field name or a path counts too: more is safe)."""
    names = set()
    for g in re.finditer(r"(::\s*)?\b([A-Za-z_]\w*)\b(\s*::)?", pattern):
        word = g.group(2)
        if not g.group(1) and not g.group(3) and word not in RUST_KEYWORDS:
            names.add(word)
    return names


def rust_statement_facts(s: str) -> StatementFacts:
    """The facts of one top-level statement, `s` masked of comments and literals."""
    f = StatementFacts()
    if RUST_ITEM.match(s) or RUST_EXIT.search(s):
        f.leaves = True
        return f
    if RUST_LOOP_EXIT.search(s) and not RUST_LOOP.match(s):
        f.leaves = True
    if any(g.group(1) not in RUST_STAYING_MACROS for g in RUST_MACRO.finditer(s)):
        f.leaves = True
    own = set()
    if re.match(r"let\b", s):
        depth, end = 0, len(s)
        for i, c in enumerate(s[3:], 3):
            if c in "([{<":
                depth += 1
            elif c in ")]}>":
                depth -= 1
            elif depth == 0 and (c == ";" or (c == "=" and s[i + 1:i + 2] not in ("=", ">"))
                                 or (c == ":" and s[i + 1:i + 2] != ":"
                                     and s[i - 1:i] != ":")):
                end = i
                break
        own = rust_pattern_names(s[3:end])
        f.declares = own
    f.assigns = {g.group(1) for g in RUST_ASSIGN.finditer(s)} - own - RUST_KEYWORDS
    return f


def rust_parameters(header: str) -> set[str]:
    """The words of a function's parameter list (over-approximating its parameters' names)."""
    g = re.search(r"\bfn\b[^(]*\((.*)\)", header, re.S)
    return set(WORD.findall(g.group(1))) - RUST_KEYWORDS if g else set()


def rust_copies(text: str, unit: str, rel: str, cfg_on) -> list[tuple[int, Copy]]:
    """(rank, copy) for each function of a Rust file that can be copied."""
    m = masked(text, skip_rust_literal, "/\"'brR")
    regions = [(s, e) for s, e, p in rust_cfg_regions(text) if not cfg_on(p)]
    stack: list[tuple[str, str, int, int]] = []  # kind, name, open, header start
    seg, paren = 0, 0
    found = []
    ordinals: dict[str, int] = {}
    for i, c in enumerate(m):
        if c in "([":
            paren += 1
        elif c in ")]":
            paren = max(0, paren - 1)
        elif c == ";":
            if paren == 0:
                seg = i + 1
        elif c == "{":
            parent = stack[-1][0] if stack else "mod"
            if parent in ("mod", "impl", "trait"):
                kind, name = rust_classify(m[seg:i])
            else:
                kind, name = ("macro" if parent == "macro" else "body"), ""
            stack.append((kind, name, i, seg))
            seg, paren = i + 1, 0
        elif c == "}":
            if stack:
                kind, name, open_, head = stack.pop()
                parent = stack[-1][0] if stack else "mod"
                if kind == "fn" and parent in ("mod", "impl", "trait"):
                    found.append((name, head, open_, i))
            seg, paren = i + 1, 0
    out = []
    for name, head, open_, close in found:
        ordinal = ordinals.get(name, 0)
        ordinals[name] = ordinal + 1
        if RUST_SKIP_ATTR.search(text[head:open_]) or any(s <= open_ < e for s, e in regions):
            continue
        start = rust_item_start(m, head, open_)
        stmts, tail = statements(m, open_ + 1, close, RUST_BLOCKY, RUST_GOES_ON, False)
        if stmts and not tail and m[stmts[-1][1] - 1] == "}":
            stmts = stmts[:-1]  # a final block may be the body's value
        if len(stmts) < 2:
            continue
        h = rank(unit, rel, name, str(ordinal))
        facts = [rust_statement_facts(m[s:e]) for s, e in stmts]
        runs = choose_runs(h, facts, words_after(m, stmts, close),
                           rust_parameters(m[start:open_]), COPIES_PER_FUNCTION["rust"])
        indent = line_indent(text, start)
        for k, (a, b) in enumerate(runs):
            run = (stmts[a][0], stmts[b - 1][1])
            body = with_marks(text, run, "let _ = 1u8;", "let _ = 2u8;")
            if body is None or indent is None:
                break
            suffix = copy_suffix(k)
            header = re.sub(rf"\bfn(\s+)(?:r#)?{re.escape(name)}\b",
                            lambda g: f"fn{g.group(1)}{name}{suffix}", text[start:open_], count=1)
            copy = header + text[open_:run[0]] + body + text[run[1]:close + 1]
            out.append((copy_rank(h, k), Copy(rel, name, close + 1, "\n\n" + indent + copy)))
    return out


def rust_error_places(errors: list[dict]) -> list[tuple[str, int]]:
    out = []
    for e in errors:
        for s in e.get("spans", []):
            if s.get("is_primary"):
                out.append((s.get("file_name", ""), s.get("line_start", 0)))
    return out


# ---------------------------------------------------------------------------------------------
# C#

CS_BLOCKY = re.compile(r"(?:if|for|foreach|while|do|switch|try|using|lock|unsafe|fixed|checked|"
                       r"unchecked)\b|\{")
CS_GOES_ON = re.compile(r"(?:else|catch|finally|while)\b")
CS_MODIFIERS = r"(?:public|private|protected|internal|static|virtual|override|sealed|unsafe|new|" \
               r"async|extern|abstract|partial)"
CS_METHOD = re.compile(
    rf"((?:{CS_MODIFIERS}\s+)*)(?!{CS_MODIFIERS}\b|return\b|else\b|operator\b|implicit\b|explicit\b)"
    r"([\w.]+(?:\s*<[^(){};=]*>)?(?:\s*\[[\s,]*\])*\??)\s+(@?[A-Za-z_]\w*)\s*(<[^(){};=]*>)?"
    r"\s*\([^{};]*\)\s*(?:where\b[^{;]*)?", re.S)


def skip_csharp_literal(text: str, i: int) -> int:
    if text.startswith("//", i):
        j = text.find("\n", i)
        return len(text) if j < 0 else j
    if text.startswith("/*", i):
        j = text.find("*/", i + 2)
        return len(text) if j < 0 else j + 2
    m = re.compile(r'\$?@"|@\$"').match(text, i)
    if m:
        j = m.end()
        while j < len(text):
            if text[j] == '"':
                if text.startswith('""', j):
                    j += 2
                    continue
                return j + 1
            j += 1
        return j
    if text[i] == '"' or text.startswith('$"', i):
        j = i + (2 if text[i] == "$" else 1)
        while j < len(text) and text[j] not in '"\n':
            j += 2 if text[j] == "\\" else 1
        return j + 1
    m = re.compile(r"'(?:\\[^']*|[^\\'])'").match(text, i)
    return m.end() if m else i


def csharp_strip_attributes(m: str, seg: int, end: int) -> int:
    i = next_code(m, seg)
    while i < end and m.startswith("[", i):
        depth = 0
        while i < end:
            depth += {"[": 1, "]": -1}.get(m[i], 0)
            i += 1
            if depth == 0:
                break
        i = next_code(m, i)
    return i


CS_KEYWORDS = {"var", "new", "this", "base", "return", "throw", "await", "yield", "using", "out",
               "ref", "in", "is", "as", "if", "else", "for", "foreach", "while", "do", "switch",
               "case", "default", "try", "catch", "finally", "lock", "const", "true", "false",
               "null", "typeof", "sizeof", "checked", "unchecked", "fixed", "unsafe", "goto",
               "break", "continue", "params", "static", "readonly", "value", "get", "set"}
CS_DECLARATION = re.compile(
    r"(?:using\s+|const\s+|ref\s+(?:readonly\s+)?)?(?!(?:return|throw|await|yield|new|goto|"
    r"else|case)\b)(?:var|[A-Za-z_][\w.]*(?:\s*<[^;=(){}]*>)?(?:\s*\[[\s,]*\])*\??)\s+"
    r"(@?[A-Za-z_]\w*)\s*(?:=(?!=)|;|,)")
CS_INLINE_DECLARATION = re.compile(r"\b(?:out\s+(?:var|[\w.<>\[\]]+)|is\s+[\w.<>]+)\s+"
                                   r"(@?[A-Za-z_]\w*)\b")
CS_LOOP = re.compile(r"(?:for|foreach|while|do|switch)\b")
CS_EXIT = re.compile(r"\b(?:return|yield|goto|await)\b")
CS_LOOP_EXIT = re.compile(r"\b(?:break|continue)\b")
CS_ASSIGN = re.compile(r"(?<![\w.])(@?[A-Za-z_]\w*)(?:\s*(?:\.\s*\w+|\[[^\]]*\]))*\s*"
                       r"(?:(?:[-+*/%^|&]|<<|>>|\?\?)?=(?![=>])|\+\+|--)|(?:\+\+|--)\s*(@?[A-Za-z_]\w*)")


def csharp_statement_facts(s: str) -> StatementFacts:
    """The facts of one top-level statement of a C# body, `s` masked of comments and literals."""
    f = StatementFacts()
    if CS_EXIT.search(s) or (CS_LOOP_EXIT.search(s) and not CS_LOOP.match(s)):
        f.leaves = True
        return f
    own = {g.group(1) for g in CS_INLINE_DECLARATION.finditer(s)}
    g = CS_DECLARATION.match(s)
    if g:
        own.add(g.group(1))
        # The further declarators of `int a = 1, b;`, at the statement's top level.
        depth = 0
        for i, c in enumerate(s):
            if c in "([{<":
                depth += 1
            elif c in ")]}>":
                depth -= 1
            elif c == "," and depth == 0:
                more = re.match(r"\s*(@?[A-Za-z_]\w*)\s*(?:=|,|;)", s[i + 1:])
                if more:
                    own.add(more.group(1))
    # A local function declared in the body is an item of it.
    if re.match(r"(?:static\s+|async\s+)*[\w.<>\[\]?]+\s+\w+\s*(?:<[^>]*>)?\s*\([^;]*\)\s*"
                r"(?:\{|=>)", s) and not CS_LOOP.match(s) and not re.match(r"(?:if|using|lock|"
                                                                       r"return|new)\b", s):
        f.leaves = True
    f.declares = own
    f.assigns = {g.group(1) or g.group(2) for g in CS_ASSIGN.finditer(s)} - own - CS_KEYWORDS
    return f


def csharp_parameters(header: str) -> set[str]:
    g = re.search(r"\((.*)\)", header, re.S)
    return set(WORD.findall(g.group(1))) - CS_KEYWORDS if g else set()


def csharp_copies(text: str, unit: str, rel: str) -> list[tuple[int, Copy]]:
    m = masked(text, skip_csharp_literal, "/\"'$@")
    # Preprocessor lines are not code.
    m = re.sub(r"(?m)^[ \t]*#.*$", lambda g: " " * len(g.group(0)), m)
    stack: list[tuple[str, str, int, int, tuple]] = []
    seg, paren = 0, 0
    found = []
    ordinals: dict[str, int] = {}
    for i, c in enumerate(m):
        if c in "([":
            paren += 1
        elif c in ")]":
            paren = max(0, paren - 1)
        elif c == ";":
            if paren == 0:
                seg = i + 1
        elif c == "{":
            parent = stack[-1][0] if stack else "namespace"
            kind, name, spans = "body", "", ()
            if parent in ("namespace", "type"):
                start = csharp_strip_attributes(m, seg, i)
                header = m[start:i]
                before_paren = header.split("(", 1)[0]
                if re.search(r"\b(?:class|struct|record)\b", before_paren):
                    kind = "type"
                elif re.search(r"\bnamespace\b", before_paren):
                    kind = "namespace"
                elif re.search(r"\b(?:interface|enum)\b", before_paren):
                    kind = "other"
                elif parent == "type" and "=" not in before_paren and "=>" not in header:
                    g = CS_METHOD.fullmatch(header.rstrip())
                    if g and not re.search(r"\b(?:extern|abstract|partial)\b", g.group(1)) \
                            and "." not in g.group(3):
                        kind, name = "method", g.group(3)
                        spans = (start, start + g.start(3), start + g.end(3),
                                 start + len(g.group(1)))
                    else:
                        kind = "other"
                else:
                    kind = "other"
            stack.append((kind, name, i, seg, spans))
            seg, paren = i + 1, 0
        elif c == "}":
            if stack:
                kind, name, open_, head, spans = stack.pop()
                if kind == "method":
                    found.append((name, spans, open_, i))
            seg, paren = i + 1, 0
    out = []
    for name, (start, n0, n1, mods_end), open_, close in found:
        ordinal = ordinals.get(name, 0)
        ordinals[name] = ordinal + 1
        stmts, tail = statements(m, open_ + 1, close, CS_BLOCKY, CS_GOES_ON, True)
        if tail or len(stmts) < 2:
            continue
        h = rank(unit, rel, name, str(ordinal))
        facts = [csharp_statement_facts(m[s:e]) for s, e in stmts]
        runs = choose_runs(h, facts, words_after(m, stmts, close),
                           csharp_parameters(m[n1:open_]), COPIES_PER_FUNCTION["csharp"])
        indent = line_indent(text, start)
        mods = re.sub(r"\b(?:override|virtual|sealed|new)\s+", "", text[start:mods_end])
        bare = name.lstrip("@")
        for k, (a, b) in enumerate(runs):
            run = (stmts[a][0], stmts[b - 1][1])
            body = with_marks(text, run, "System.GC.KeepAlive(1);", "System.GC.KeepAlive(2);")
            if body is None or indent is None:
                break
            header = mods + text[mods_end:n0] + bare + copy_suffix(k) + text[n1:open_]
            copy = header + text[open_:run[0]] + body + text[run[1]:close + 1]
            out.append((copy_rank(h, k), Copy(rel, name, close + 1, "\n\n" + indent + copy)))
    return out


CS_ERROR = re.compile(r"^(.+?)\((\d+),\d+\): error (CS\d+)", re.M)


# ---------------------------------------------------------------------------------------------
# Python

def python_own_nodes(node: ast.AST):
    """The nodes of `node` that run in its own scope: nested functions, lambdas, classes and
    comprehensions are left out (their names are their own), their defaults and bases kept."""
    yield node
    for child in ast.iter_child_nodes(node):
        if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda,
                              ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
            continue
        yield from python_own_nodes(child)


def python_statement_facts(s: ast.stmt) -> StatementFacts:
    f = StatementFacts()
    loops = (ast.For, ast.AsyncFor, ast.While)
    for node in python_own_nodes(s):
        if isinstance(node, (ast.Return, ast.Yield, ast.YieldFrom, ast.Await, ast.Global,
                             ast.Nonlocal)):
            f.leaves = True
        elif isinstance(node, (ast.Break, ast.Continue)) and not isinstance(s, loops):
            f.leaves = True
        elif isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            f.declares.add(node.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            f.declares |= {(a.asname or a.name).split(".")[0] for a in node.names}
        elif isinstance(node, ast.ExceptHandler) and node.name:
            f.declares.add(node.name)
    if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        f.declares.add(s.name)
    # A name bound here that was bound before is an assignment to it: both sets hold it.
    f.assigns = set(f.declares)
    return f


def python_copies(text: str, unit: str, rel: str) -> list[tuple[int, Copy]]:
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError):
        return []
    lines = text.splitlines(keepends=True)
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    offsets = [0]
    for line in lines:
        offsets.append(offsets[-1] + len(line))
    functions = []
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            functions.append(node)
        elif isinstance(node, ast.ClassDef):
            functions += [n for n in node.body
                          if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    ordinals: dict[str, int] = {}
    out = []

    def first_line(s: ast.stmt) -> int:
        decorators = getattr(s, "decorator_list", [])
        return min([s.lineno] + [d.lineno for d in decorators])

    for fn in sorted(functions, key=lambda f: f.lineno):
        ordinal = ordinals.get(fn.name, 0)
        ordinals[fn.name] = ordinal + 1
        body = list(fn.body)
        if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
                and isinstance(body[0].value.value, str):
            body = body[1:]
        if len(body) < 2 or first_line(body[0]) <= fn.lineno:
            continue
        if any(first_line(b) <= a.end_lineno for a, b in zip(body, body[1:])):
            continue  # two statements on one line
        h = rank(unit, rel, fn.name, str(ordinal))
        facts = [python_statement_facts(s) for s in body]
        read_after = [set() for _ in range(len(body) + 1)]
        for i in range(len(body) - 1, 0, -1):
            read_after[i] = read_after[i + 1] | {
                n.id for n in ast.walk(body[i]) if isinstance(n, ast.Name)}
        params = {a.arg for a in fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs}
        params |= {a.arg for a in (fn.args.vararg, fn.args.kwarg) if a}
        runs = choose_runs(h, facts, read_after, params, COPIES_PER_FUNCTION["python"])
        for k, (a, b) in enumerate(runs):
            run_first, run_last = first_line(body[a]), body[b - 1].end_lineno
            indent = re.match(r"[ \t]*", lines[run_first - 1]).group(0)
            head = lines[fn.lineno - 1:run_first - 1]
            suffix = copy_suffix(k)
            renamed = re.sub(rf"\bdef(\s+){re.escape(fn.name)}\b",
                             lambda g: f"def{g.group(1)}{fn.name}{suffix}", head[0], count=1)
            if renamed == head[0]:
                break
            copy = [renamed] + head[1:] + [indent + "_kovrix_before = 0\n"] + \
                lines[run_first - 1:run_last] + [indent + "_kovrix_after = 0\n"] + \
                lines[run_last:fn.end_lineno]
            out.append((copy_rank(h, k),
                        Copy(rel, fn.name, offsets[fn.end_lineno], "".join(copy))))
    return out


# ---------------------------------------------------------------------------------------------
# Making a generated tree

def pick(copies: list[tuple[int, Copy]], per_unit: int) -> list[Copy]:
    ranked = sorted(copies, key=lambda x: x[0])
    if per_unit:
        ranked = ranked[:per_unit]
    return [c for _, c in ranked]


def write_unit(root: Path, originals: dict[str, str], copies: list[Copy]) -> None:
    by_file: dict[str, list[Copy]] = {}
    for c in copies:
        by_file.setdefault(c.rel, []).append(c)
    for rel, text in originals.items():
        path = root / rel
        path.unlink(missing_ok=True)  # the tree may be a hard-linked copy
        path.write_text(assemble(text, by_file.get(rel, [])), encoding="utf-8",
                        errors="surrogateescape")


def prune(copies: list[Copy], places: list[tuple[str, int]], result: UnitResult,
          why: str) -> list[Copy]:
    """The copies left once those an error points into are dropped; where no error points into
    a copy, the later half of each erring file's copies (of every copy, when no file is
    named)."""
    hit = {id(c) for c in copies for f, line in places
           if f == c.rel and c.lines[0] <= line <= c.lines[1]}
    if not hit:
        files = {f for f, _ in places} & {c.rel for c in copies}
        pool = [c for c in copies if c.rel in files] or copies
        hit = {id(c) for c in pool[len(pool) // 2:]}
    result.drop(why, len(hit))
    return [c for c in copies if id(c) not in hit]


def read(path: Path) -> str:
    return path.read_text(encoding="utf-8", errors="surrogateescape")


def make_rust(trees: Path, tmp: Path, options) -> list[str]:
    natural = build_tree(trees, "rust", build_rust, TREE_RULES["rust"]) / "tree"
    crates = json.loads((natural / ".crates.json").read_text())
    order = sorted(crates, key=lambda d: hashlib.sha1(crates[d]["package"].encode()).hexdigest())
    chosen = []
    for half in ("tuning", "check"):
        mine = [d for d in order if crates[d]["half"] == half]
        chosen += mine[:options.generated_units] if options.generated_units else mine
    tree = tmp / "tree"
    (tree / "crates").mkdir(parents=True)
    (tree / ".registry").symlink_to((natural / ".registry").resolve())
    (tree / ".crates.json").write_text(json.dumps({d: crates[d] for d in chosen}, indent=1,
                                                  sort_keys=True) + "\n")
    # The builder's work folder later reuses the dependencies compiled here.
    checker = RustChecker(trees / "rust-generated-work", natural / ".registry", 1, common.RUST_JOBS)

    def one(crate: str) -> UnitResult:
        mode = crates[crate]
        result = UnitResult(crate, mode["half"])
        dest = tree / "crates" / crate
        shutil.copytree(natural / "crates" / crate, dest, symlinks=True)
        manifest = manifest_of(dest)
        env = {"test": mode["profile"] == "test", "all_features": mode["features"] == "all",
               "features": default_features(manifest)}
        originals, copies = {}, []
        for path in sorted(dest.rglob("*.rs")):
            rel = str(path.relative_to(dest))
            if rel.split("/")[0] in ("tests", "benches", "examples", "target") or rel == "build.rs":
                continue
            originals[rel] = read(path)
            copies += rust_copies(originals[rel], crate, rel,
                                  lambda p: eval_cfg(p, env) is True)
        copies = pick(copies, options.generated_per_unit)
        result.made = len(copies)
        with checker.slot() as slot:
            for round_ in range(MAX_ROUNDS + 1):
                write_unit(dest, originals, copies)
                if not copies:
                    break
                ok, why, errors = checker.check(dest, slot, mode)
                if ok:
                    compiled = checker.compiled_files(dest, slot)
                    if compiled:
                        away = [c for c in copies if c.rel not in compiled]
                        result.drop("in a file the check does not compile", len(away))
                        copies = [c for c in copies if c.rel in compiled]
                        write_unit(dest, originals, copies)
                    break
                if round_ == MAX_ROUNDS:
                    result.drop("rejected: still failing after the last round", len(copies))
                    copies = []
                    continue
                code = why.split(":", 1)[0]
                copies = prune(copies, rust_error_places(errors), result, f"rejected: {code}")
        result.kept = len(copies)
        note(f"rust copies {crate}: {result.kept} of {result.made} kept")
        return result

    with concurrent.futures.ThreadPoolExecutor(max_workers=common.RUST_JOBS) as pool:
        results = list(pool.map(one, chosen))
    save_results(tmp, results)
    return [f"from {natural}", *[f"crate {r.unit} {r.group} {r.kept}/{r.made}" for r in results]]


def make_csharp(trees: Path, tmp: Path, options) -> list[str]:
    natural = build_tree(trees, "csharp", build_csharp, TREE_RULES["csharp"]) / "tree"
    tree = tmp / "tree"
    subprocess.run(["cp", "-al", str(natural), str(tree)], check=True)
    plain = CSharpBuilder(trees, natural)
    generated = CSharpBuilder(trees, tree)
    files = sorted(p.relative_to(natural) for p in natural.rglob("*.cs")
                   if not any(part.startswith(".") for part in p.relative_to(natural).parts))
    # One unit per set of sources built together: a file, or a directory of them.
    units: dict[tuple, list[Path]] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=common.RUST_JOBS) as pool:
        for rel, sources in zip(files, pool.map(plain.unit, files)):
            if sources is not None:
                units.setdefault(tuple(map(str, sources)), []).append(rel)
    lock = threading.Lock()

    def one(item) -> UnitResult:
        sources, rels = item
        rel0 = Path(sources[0])
        result = UnitResult(str(rel0), rel0.parts[0])
        originals = {str(r): read(natural / r) for r in rels}
        copies = []
        for r in rels:
            copies += csharp_copies(originals[str(r)], str(r), str(r))
        copies = pick(copies, options.generated_per_unit)
        result.made = len(copies)
        for round_ in range(MAX_ROUNDS + 1):
            write_unit(tree, originals, copies)
            if not copies:
                break
            ok, why, output = generated.compile_output(tree, [Path(s) for s in sources], rel0)
            if ok:
                break
            if round_ == MAX_ROUNDS:
                result.drop("rejected: still failing after the last round", len(copies))
                copies = []
                continue
            places = []
            for g in CS_ERROR.finditer(output):
                f = g.group(1)
                f = str(Path(f).relative_to(tree)) if f.startswith(str(tree)) else f
                places.append((f, int(g.group(2))))
            code = (CS_ERROR.search(output) or [None, None, None, "no code"])[3]
            copies = prune(copies, places, result, f"rejected: {code}")
        result.kept = len(copies)
        with lock:
            note(f"csharp copies {rel0}: {result.kept} of {result.made} kept")
        return result

    with concurrent.futures.ThreadPoolExecutor(max_workers=common.RUST_JOBS) as pool:
        results = list(pool.map(one, sorted(units.items())))
    save_results(tmp, results)
    return [f"from {natural}", *[f"unit {r.unit} {r.kept}/{r.made}" for r in results]]


PY_CHECK = ("import sys\nfor f in sys.argv[1:]:\n    try:\n"
            "        compile(open(f, encoding='utf-8').read(), f, 'exec')\n"
            "    except Exception as e:\n        print(f)\n")


def make_python(trees: Path, tmp: Path, options) -> list[str]:
    natural = build_tree(trees, "python", build_python, TREE_RULES["python"]) / "tree"
    tree = tmp / "tree"
    subprocess.run(["cp", "-al", str(natural), str(tree)], check=True)
    results = []
    for path in sorted((natural / "networkx").rglob("*.py")):
        rel = str(path.relative_to(natural))
        result = UnitResult(rel, "networkx")
        text = read(path)
        copies = pick(python_copies(text, rel, rel), options.generated_per_unit)
        result.made = len(copies)
        if copies:
            write_unit(tree, {rel: text}, copies)
        results.append((result, text, copies))
    written = [str(tree / r.unit) for r, _, c in results if c]
    bad = set()
    for i in range(0, len(written), 200):
        out = common.run([PYTHON, "-c", PY_CHECK, *written[i:i + 200]]).stdout
        bad |= set(out.split())
    for result, text, copies in results:
        if str(tree / result.unit) in bad:
            result.drop("rejected: does not compile", len(copies))
            copies = []
            write_unit(tree, {result.unit: text}, [])
        result.kept = len(copies)
    note(f"python copies: {sum(r.kept for r, _, _ in results)} kept")
    save_results(tmp, [r for r, _, _ in results])
    return [f"from {natural}", f"{sum(r.kept for r, _, _ in results)} copies kept"]


def save_results(tmp: Path, results: list[UnitResult]) -> None:
    (tmp / "copies.json").write_text(json.dumps(
        [{"unit": r.unit, "group": r.group, "made": r.made, "kept": r.kept,
          "dropped": r.dropped} for r in results], indent=1) + "\n")


def copies_table(results: list[dict], order: list[str]) -> tuple[str, dict]:
    groups: dict[str, dict] = {}
    for r in results:
        for g in (r["group"], "all"):
            s = groups.setdefault(g, {"units": 0, "made": 0, "kept": 0, "dropped": {}})
            s["units"] += 1
            s["made"] += r["made"]
            s["kept"] += r["kept"]
            for why, n in r["dropped"].items():
                s["dropped"][why] = s["dropped"].get(why, 0) + n
    columns = [g for g in order if g in groups] + \
        sorted(g for g in groups if g not in order and g != "all") + ["all"]
    lines = ["Generated copies (before any edit):", "",
             "| | " + " | ".join(columns) + " |", "|---|" + "---:|" * len(columns)]
    for label, key in (("units", "units"), ("copies made", "made"),
                       ("copies the compiler accepts", "kept")):
        lines.append(f"| {label} | " + " | ".join(str(groups[c][key]) for c in columns) + " |")
    reasons = sorted({w for c in columns for w in groups[c]["dropped"]},
                     key=lambda w: -groups["all"]["dropped"].get(w, 0))
    for w in reasons:
        lines.append(f"| – dropped, {w} | " + " | ".join(
            str(groups[c]["dropped"].get(w, 0)) for c in columns) + " |")
    return "\n".join(lines) + "\n", groups


MAKERS = {"rust": make_rust, "csharp": make_csharp, "python": make_python}
ORDER = {"rust": ["tuning", "check"], "csharp": ["gtk-sharp2", "gtk-sharp3", "libsbml"],
         "python": ["networkx"]}


def generated_tree(trees: Path, language: str, options) -> Path:
    """The generated tree of `language`, made again when its rule or its natural tree changed."""
    natural = trees / f"{language}.manifest"
    stamp = natural.read_text().split("\n", 1)[0] if natural.is_file() else "none"
    rule = (f"generated copies v{GENERATOR}, units {options.generated_units or 'all'}, "
            f"per unit {options.generated_per_unit or 'all'}, natural {stamp}")
    if language != "rust":
        rule = rule.replace(f"units {options.generated_units or 'all'}, ", "")
    return build_tree(trees, f"{language}-generated",
                      lambda t, tmp: MAKERS[language](t, tmp, options), rule)


def run(args, trees: Path, language: str) -> tuple[str, dict]:
    """Makes (or reuses) the generated tree of `language` and measures the server on it with the
    harness's own collection, builders and counts."""
    # The natural tree first: its manifest names the rule the generated one is made from.
    names = {"rust": (build_rust, "rust"), "csharp": (build_csharp, "csharp"),
             "python": (build_python, "python")}
    build, name = names[language]
    build_tree(trees, name, build, TREE_RULES[name])
    root = generated_tree(trees, language, args)
    table, groups = copies_table(json.loads((root / "copies.json").read_text()), ORDER[language])
    text, extra = bench_language(args, trees, language, root=root)
    extra["copies"] = groups
    heading, rest = text.split("\n", 1)
    return f"{heading}\n\n{table}{rest}", extra
