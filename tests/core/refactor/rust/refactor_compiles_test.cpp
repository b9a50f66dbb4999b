// Rust refactorings judged by rustc: each fixture is a shape that used to give an edit that no
// longer compiled, and the edited file must build (or the refactoring must be refused).
#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "core/refactor/extract.h"
#include "core/refactor/merge.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/compiler_check.h"
#include "tests/core/refactor/extract_fixture.h"
#include "tests/support/text_count.h"
#include "tests/support/text_edits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::cluster_of_sites;
using testing::parse_annotated;
using testing::with_edits_applied;

// Generated names carry the first six characters of this id. Extracts are therefore looked up as
// `extracted_from_cluster_0123ab` and merges as `merged_from_cluster_0123ab`, and changing those
// characters means changing the expected texts too.
constexpr std::string_view kRustCompileClusterId = "0123ab89cdef4567";

// One source with marked copies and what the extract must make of it. The name goes into the
// failure trace, the source is planned and edited, and the parameters and the text are compared
// with the result.
struct ExtractCase {
  std::string_view name;
  // The brackets mark the copies. parse_annotated turns them into ranges, and the text that is
  // edited and built is without them.
  std::string_view annotated;
  // Compared in order as well as by name. The order is that of first use in the copy, not of
  // declaration: `fill` declares `seed` before `out`, yet its copy starts with `out.push(seed)`,
  // so the list is `out`, `seed`.
  std::vector<std::string> parameters;
  std::string_view call; // a text the edited file must hold
};

// Two later tests take entry 0 by index: one looks for its `/// Adds twice.` comment, the other
// rewrites its line ends. Keep that entry first when adding cases. In the lending case, `out` is a
// `Vec<u8>` that the function returns after the copy, so it goes as `&mut out`, while `seed` is a
// `u8` and is simply copied. In the `Range` case nothing follows the copy, so `idx` can be moved.
const ExtractCase kExtractCases[] = {
    {"copies in an impl become an associated function called through Self, typed from the "
     "declarations, below the doc comment",
     R"(pub struct Meter {
    total: u64,
}

impl Meter {
    /// Adds twice.
    pub fn add(&mut self, step: u64) -> u64 {
        let before = self.total;
        ⟦let doubled = step * 2;
        let label = format!("{doubled}");
        println!("{}", label);⟧
        before
    }

    pub fn sub(&mut self, step: u64) -> u64 {
        ⟦let doubled = step * 2;
        let label = format!("{doubled}");
        println!("{}", label);⟧
        self.total
    }
}
)",
     {"step"},
     "Self::extracted_from_cluster_0123ab(step);"},
    {"copies that read self become a method taking the caller's receiver",
     R"(pub struct Counter {
    hits: Vec<u32>,
}

impl Counter {
    pub fn first(&self, at: usize) -> u32 {
        ⟦let seen = self.hits.len();
        println!("{} {}", seen, at);⟧
        self.hits[at]
    }

    pub fn last(&self, at: usize) -> u32 {
        ⟦let seen = self.hits.len();
        println!("{} {}", seen, at);⟧
        self.hits[at] + 1
    }
}
)",
     {"at"},
     "self.extracted_from_cluster_0123ab(at);"},
    {"a block-like last statement that is not its block's tail gets a semicolon after the call",
     R"(pub fn pick(flag: bool, v: &[i32]) -> usize {
    ⟦if flag {
        println!("on");
    }⟧
    (v.len(), 1).0
}

pub fn pick_again(flag: bool, v: &[i32]) -> usize {
    ⟦if flag {
        println!("on");
    }⟧
    (v.len(), 2).0
}
)",
     {"flag"},
     "extracted_from_cluster_0123ab(flag);\n    (v.len(), 1).0"},
    {"names in macro paths and methods, attributes and statics are no parameters",
     R"(use std::collections::HashMap;

pub static UTF_8: &str = "utf-8";

pub fn check(m2: &HashMap<i32, i32>) {
    ⟦#[cfg(feature = "never")]
    println!("{}", UTF_8);
    assert_eq!(*m2.get(&1).unwrap(), 2);
    assert!(m2.len() > 0, "{}", UTF_8);⟧
}

pub fn check_again(m2: &HashMap<i32, i32>) {
    ⟦#[cfg(feature = "never")]
    println!("{}", UTF_8);
    assert_eq!(*m2.get(&1).unwrap(), 2);
    assert!(m2.len() > 0, "{}", UTF_8);⟧
}
)",
     {"m2"},
     "extracted_from_cluster_0123ab(m2);"},
    {"a name read only inside a format string is a parameter",
     R"(pub fn greet(name: &str, times: u32) {
    ⟦println!("hello {name}, {{not}} {0}", times);
    println!("{name:>8}");⟧
}

pub fn greet_again(name: &str, times: u32) {
    ⟦println!("hello {name}, {{not}} {0}", times);
    println!("{name:>8}");⟧
}
)",
     {"name", "times"},
     "extracted_from_cluster_0123ab(name, times);"},
    {"a value that is not copied is lent, so the caller keeps it and sees its changes",
     R"(pub fn fill(seed: u8) -> Vec<u8> {
    let mut out: Vec<u8> = Vec::new();
    ⟦out.push(seed);
    out.push(seed + 1);⟧
    out
}

pub fn fill_twice(seed: u8) -> Vec<u8> {
    let mut out: Vec<u8> = Vec::new();
    ⟦out.push(seed);
    out.push(seed + 1);⟧
    out.extend(fill(seed));
    out
}
)",
     {"out", "seed"},
     "extracted_from_cluster_0123ab(&mut out, seed);"},
    {"a value that is not copied is moved where the copy ends its function, so it can index",
     R"(use std::ops::Range;

pub struct Bytes {
    slice: Vec<u8>,
}

impl Bytes {
    pub fn part(&self, idx: Range<usize>) -> usize {
        ⟦self.slice[idx].len()⟧
    }

    pub fn part_again(&self, idx: Range<usize>) -> usize {
        println!("again");
        ⟦self.slice[idx].len()⟧
    }
}
)",
     {"idx"},
     "self.extracted_from_cluster_0123ab(idx)"},
    {"a tail expression that ends the function body returns the function's type",
     R"(pub fn area(w: u32, h: u32) -> u32 {
    println!("area");
    ⟦w * h⟧
}

pub fn area_again(w: u32, h: u32) -> u32 {
    ⟦w * h⟧
}
)",
     {"w", "h"},
     "-> u32 {"},
    {"a name bound again takes the type of the binding in scope at the copy, not the one it "
     "shadows",
     R"(pub fn drain(len: usize, out: &mut Vec<isize>) {
    let batch = len / 2;
    let batch = batch as isize;
    ⟦for i in 0..batch {
        out.push(batch - 1 - i);
    }⟧
}

pub fn drain_again(len: usize, out: &mut Vec<isize>) {
    let batch = len / 3;
    let batch = batch as isize;
    ⟦for i in 0..batch {
        out.push(batch - 1 - i);
    }⟧
}
)",
     {"batch", "out"},
     "batch: isize"},
    {"a value whose method of the file takes `self` is moved into the helper, not lent",
     R"(pub struct Tally {
    total: u64,
}

impl Tally {
    pub fn new() -> Tally {
        Tally { total: 0 }
    }

    pub fn add(mut self, n: u64) -> Tally {
        self.total += n;
        self
    }

    pub fn finish(self) -> u64 {
        self.total
    }
}

pub fn sum_two() -> u64 {
    let tally = Tally::new().add(2);
    ⟦let total = tally.finish();
    println!("{}", total);⟧
    2
}

pub fn sum_three() -> u64 {
    let tally = Tally::new().add(3);
    ⟦let total = tally.finish();
    println!("{}", total);⟧
    3
}
)",
     {"tally"},
     "tally: Tally)"},
    {"a value of the file's type with a lifetime, built through its methods, is taken with the "
     "lifetime left to the caller",
     R"(#[derive(Default)]
pub struct Spark<'a> {
    data: &'a [u64],
    max: u64,
}

impl<'a> Spark<'a> {
    pub fn data(mut self, data: &'a [u64]) -> Spark<'a> {
        self.data = data;
        self
    }

    pub fn max(mut self, max: u64) -> Self {
        self.max = max;
        self
    }

    pub fn render(self) -> u64 {
        self.data.iter().sum::<u64>() + self.max
    }
}

pub fn one() -> u64 {
    let widget = Spark::default().data(&[0, 0, 0]);
    ⟦let total = widget.render();
    println!("{}", total);⟧
    0
}

pub fn two() -> u64 {
    let widget = Spark::default().data(&[0, 1, 2]).max(0);
    ⟦let total = widget.render();
    println!("{}", total);⟧
    1
}
)",
     {"widget"},
     "widget: Spark<'_>"},
};

// Each case is planned, its edits are applied to the text, and the result is searched for the
// expected fragment before rustc sees it. A text check alone would miss an edit that reads well
// and does not build, and a build alone would miss a helper of the wrong shape.
TEST(RustRefactorCompilesTest, ExtractedCopiesStillBuild) {
  // Looked up once for the whole table. Without a compiler the plan and text checks still run for
  // each case.
  const auto rustc = testing::program_on_path("rustc");
  for (const auto& c : kExtractCases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("rust", c.annotated);
    // The ranges are byte positions in the same text that is passed next to them, so both have to
    // come from one parse_annotated result.
    const auto plan = plan_extract(cluster_of_sites(kRustCompileClusterId, "a.rs", source.ranges),
                                   source.text, *source.language);
    ASSERT_TRUE(plan.has_value());
    // The plan has two layers. The outer one is empty when planning itself failed, the inner one
    // when planning worked but no extract is offered. Both are asserted, because the lines below
    // dereference both.
    ASSERT_TRUE(plan->has_value()) << "the extract was withheld";
    EXPECT_EQ((*plan)->parameters, c.parameters);
    const std::string edited = with_edits_applied(source.text, (*plan)->edits);
    // The fragment may be a call or a part of the helper's signature. For `area` it is `-> u32 {`,
    // which the two original functions hold as well, so there the build is what shows that the
    // helper's return type fits.
    EXPECT_NE(edited.find(c.call), std::string::npos) << edited;
    // The placeholder only stands where a type cannot be read, and never inside an impl.
    EXPECT_EQ(edited.find("KovrixTodo"), std::string::npos) << edited;
    // An empty string means rustc reported no errors. Comparing with it, instead of testing a
    // flag, puts the compiler's messages into the failure output.
    if (rustc) {
      EXPECT_EQ(testing::rustc_errors(*rustc, edited), "") << edited;
    }
  }
  // GTEST_SKIP returns from the test, so it has to come after the loop. Placed earlier it would
  // also drop the checks that need no compiler.
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the edits were checked, not built";
}

// Reuses the first extract case, whose first method has a doc comment. The helper has to go above
// that comment, since a doc comment describes the item that follows it.
TEST(RustRefactorCompilesTest, DocCommentsAndAttributesStayWithTheirFunction) {
  const auto source = parse_annotated("rust", kExtractCases[0].annotated);
  const auto plan = plan_extract(cluster_of_sites(kRustCompileClusterId, "a.rs", source.ranges),
                                 source.text, *source.language);
  // The `&&` stops at an empty outer layer, so the inner one is looked at only when it exists.
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  const std::string edited = with_edits_applied(source.text, (*plan)->edits);
  // One string covers the helper's closing brace, the blank line after it, and the doc comment
  // still directly above `add`. Searching for the comment alone would pass even if the helper had
  // come between it and its function.
  EXPECT_NE(edited.find("    }\n\n    /// Adds twice.\n    pub fn add("), std::string::npos)
      << edited;
}

// In a file with CRLF line ends, the inserted helper and calls use them too.
TEST(RustRefactorCompilesTest, InsertedLinesFollowTheFilesLineEnds) {
  // Builds the CRLF form of the first extract case by putting a carriage return before each line
  // feed. This is done before parsing, so the ranges are measured in the longer text.
  std::string annotated;
  for (const char c : kExtractCases[0].annotated) {
    if (c == '\n')
      annotated += '\r';
    annotated += c;
  }
  const auto source = parse_annotated("rust", annotated);
  const auto plan = plan_extract(cluster_of_sites(kRustCompileClusterId, "a.rs", source.ranges),
                                 source.text, *source.language);
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  const std::string edited = with_edits_applied(source.text, (*plan)->edits);
  // Guards the loop below against passing for nothing. The input already has CRLF throughout, so a
  // plan that changed no text would satisfy the line-end check as well.
  ASSERT_NE(edited, source.text);
  // Visits each line feed in the edited text, the old ones and the inserted ones. The search
  // resumes at `at + 1`, since starting again at `at` would find the same byte forever.
  for (std::size_t at = edited.find('\n'); at != std::string::npos;
       at = edited.find('\n', at + 1)) {
    // `at > 0` is tested first, because a line feed at byte 0 has no byte before it and `at - 1`
    // would wrap around.
    ASSERT_TRUE(at > 0 && edited[at - 1] == '\r') << "a bare line feed at byte " << at;
  }
  // There is no skip here when rustc is missing: the line ends, which are the point of this test,
  // have been checked by now.
  if (const auto rustc = testing::program_on_path("rustc")) {
    EXPECT_EQ(testing::rustc_errors(*rustc, edited), "") << edited;
  }
}

// Copies whose types cannot be read: the placeholder alias goes at module level, outside the
// impl, and a second extract in the same module does not declare it again.
TEST(RustRefactorCompilesTest, ThePlaceholderAliasIsAModuleItemDeclaredOnce) {
  // `w` has no type that can be read, so the helpers take `KovrixTodo`; each copy is the last
  // to read it in its method.
  const std::string copy_a = "println!(\"{}\", w + 1);\n        println!(\"{}\", w);";
  // Differs from the first text, so a search for one does not find the other. The eight spaces
  // after the line break match the indentation of the method bodies built below, and must keep
  // doing so, because the copies are found by exact text.
  const std::string copy_b = "println!(\"{}\", w * 2);\n        println!(\"{}\", w * 3);";
  std::string text = "pub struct Meter {\n    total: u64,\n}\n\nimpl Meter {\n";
  // Adds four methods, two for each text. The method's number is the length of the source before
  // the method is appended, which gives distinct names without a counter: the opening lines take
  // 51 bytes, so the first method is `show51`.
  for (const auto* copy : {&copy_a, &copy_a, &copy_b, &copy_b})
    text += "    pub fn show" + std::to_string(text.size()) +
            "(&self) {\n        let w = std::convert::identity(self.total);\n        " + *copy +
            "\n    }\n";
  text += "}\n";
  const auto* rust = lang::language_support_by_name("rust");
  // Asserted here because the lambda below dereferences the pointer.
  ASSERT_NE(rust, nullptr);
  // Extracts the copies of one text and returns the edited source. It takes the source as an
  // argument, so that the second call can work on the result of the first.
  const auto extract = [&](const std::string& source, std::string_view copy, std::string_view id) {
    std::vector<SiteRange> ranges;
    // The ranges are searched for anew in each call. The first extract inserts and removes text,
    // so positions found before it would no longer fit.
    for (std::size_t at = source.find(copy); at != std::string::npos;
         at = source.find(copy, at + 1))
      ranges.push_back(SiteRange{at, at + copy.size()});
    const auto plan = plan_extract(cluster_of_sites(id, "a.rs", ranges), source, *rust);
    EXPECT_TRUE(plan.has_value() && plan->has_value()) << source;
    // The lambda returns a string, and the ASSERT macros need a function returning void. A missing
    // plan is therefore recorded by the EXPECT above, and the source comes back unchanged instead
    // of an empty plan being dereferenced.
    return plan && *plan ? with_edits_applied(source, (*plan)->edits) : source;
  };
  // The two ids differ in their first six characters, so the helpers get different names. With a
  // shared prefix, two associated functions of the same name would land in one impl.
  const std::string once = extract(text, copy_a, "aaaaaa0000000000");
  // Runs on the output of the first extract, which already has the alias in it. Starting from the
  // original text would not show whether a second declaration is avoided.
  const std::string twice = extract(once, copy_b, "bbbbbb0000000000");
  EXPECT_EQ(kovrix::testing::count_of(twice, "type KovrixTodo = ();"), 1u) << twice;
  // An alias placed inside the impl would come after the `impl Meter` text, so the order of the
  // two positions shows that it stands outside. If the alias were missing, `find` would give the
  // largest value and the comparison would fail.
  EXPECT_LT(twice.find("type KovrixTodo"), twice.find("impl Meter")) << twice;
  // The copies read `w` but not `self`, so the helper is an associated function called through
  // `Self`. This also shows that the second extract really took place.
  EXPECT_NE(twice.find("Self::extracted_from_cluster_bbbbbb(w);"), std::string::npos) << twice;
  // The alias is a unit stand-in: with `w` a u64 the file cannot build until the user writes
  // the type, which is what the TODO asks.
}

// The helper serves every copy: a name each copy's function declares with another type has no
// type the helper can write, and neither has a value their functions return as different types.
TEST(RustRefactorCompilesTest, TypesTheCopiesDisagreeOnWithholdTheExtract) {
  // The marked runs are the same text, so the conflict lies in the functions around them: `v` is
  // `Vec<u8>` in one and `&[u8]` in the other, and the tail `v.len() + n` is returned as `usize`
  // and as `u64`.
  const auto source = parse_annotated("rust", R"(pub fn owned(v: Vec<u8>, n: usize) -> usize {
    ⟦println!("{:?} {}", v, n);
    v.len() + n⟧
}

pub fn lent(v: &[u8], n: usize) -> u64 {
    ⟦println!("{:?} {}", v, n);
    v.len() + n⟧
}
)");
  const auto plan = plan_extract(cluster_of_sites(kRustCompileClusterId, "a.rs", source.ranges),
                                 source.text, *source.language);
  ASSERT_TRUE(plan.has_value());
  // Withholding is an ordinary outcome: the outer layer is set and the inner one is empty. The
  // streamed message runs only when the expectation fails, that is, when there is an inner plan
  // whose edits can be shown.
  EXPECT_FALSE(plan->has_value()) << with_edits_applied(source.text, plan->value().edits);
}

// A value typed with an elided lifetime may not leave the helper: its lifetime is the helper's
// own, and the caller's code needs the one it had.
TEST(RustRefactorCompilesTest, ElidedLifetimesThatCouldLeaveTheHelperWithholdTheExtract) {
  // In each source the two marked runs are identical, so a refusal cannot come from a difference
  // between the copies. Values such as `units: 0` and `units: 1` stand before the marks and belong
  // to no copy.
  const std::string_view sources[] = {
      // handed on as `Self`, which names the impl's lifetime
      R"(pub struct Face<'a> {
    data: &'a [u8],
    units: u16,
}

impl<'a> Face<'a> {
    pub fn parse(data: &'a [u8]) -> Result<Self, String> {
        let mut face = Face { data, units: 0 };
        ⟦face.units = 16;
        Ok(face)⟧
    }

    pub fn parse_again(data: &'a [u8]) -> Result<Self, String> {
        let mut face = Face { data, units: 1 };
        ⟦face.units = 16;
        Ok(face)⟧
    }
}
)",
      // put into a collection whose element names a lifetime of its own
      R"(pub struct Spark<'a> {
    data: &'a [u64],
}

pub fn one(all: &mut Vec<Spark<'static>>) {
    let widget = Spark { data: &[1, 2] };
    ⟦println!("{}", widget.data.len());
    all.push(widget);⟧
}

pub fn two(all: &mut Vec<Spark<'static>>) {
    let widget = Spark { data: &[3] };
    ⟦println!("{}", widget.data.len());
    all.push(widget);⟧
}
)",
      // a boxed trait object borrowing a local: a signature would bound it by 'static
      R"(pub trait Compose {
    fn next_line(&mut self) -> Option<u16>;
}

pub struct Countdown<'a> {
    left: &'a mut u16,
}

impl<'a> Compose for Countdown<'a> {
    fn next_line(&mut self) -> Option<u16> {
        if *self.left == 0 {
            return None;
        }
        *self.left -= 1;
        Some(*self.left)
    }
}

pub fn one(mut n: u16) -> u16 {
    let mut composer: Box<dyn Compose> = Box::new(Countdown { left: &mut n });
    ⟦let mut total = 0;
    while let Some(v) = composer.next_line() {
        total += v;
    }
    println!("{}", total);⟧
    1
}

pub fn two(mut n: u16) -> u16 {
    let mut composer: Box<dyn Compose> = Box::new(Countdown { left: &mut n });
    ⟦let mut total = 0;
    while let Some(v) = composer.next_line() {
        total += v;
    }
    println!("{}", total);⟧
    2
}
)",
  };
  for (const std::string_view annotated : sources) {
    const auto source = parse_annotated("rust", annotated);
    const auto plan = plan_extract(cluster_of_sites(kRustCompileClusterId, "a.rs", source.ranges),
                                   source.text, *source.language);
    ASSERT_TRUE(plan.has_value());
    // If an extract is offered after all, the edited source is printed, which shows the signature
    // that was written for the borrowed value.
    EXPECT_FALSE(plan->has_value()) << with_edits_applied(source.text, plan->value().edits);
  }
}

// Six statements that print from `row`, the first with `first` in place of the differing text.
std::string printing_copy(std::string_view first) {
  // `first` has to bind `a`, because the five lines after it print from it. It may hold more than
  // one statement, as in the case that calls `bump` before the `let`. The markers enclose it, so
  // the differing text is part of the copy.
  return "⟦" + std::string(first) +
         "\n        println!(\"{}\", a);\n        println!(\"{}\", a + 1);\n"
         "        println!(\"{}\", a + 2);\n        println!(\"{}\", a + 3);\n"
         "        println!(\"{}\", a + 4);⟧";
}

// Puts two printing copies into methods `left` and `right` of one impl, with the same parameters
// and generics. The generics follow the method name, so `<T: std::fmt::Display + Copy>` with `x:
// T, y: T` gives `left<T: std::fmt::Display + Copy>(&self, x: T, y: T)`. The copies then differ
// just where `first` and `second` do.
std::string two_methods(std::string_view parameters, std::string_view first,
                        std::string_view second, std::string_view generics = "") {
  return "pub struct Table {\n    cells: Vec<i64>,\n}\n\nimpl Table {\n    pub fn left" +
         std::string(generics) + "(&self, " + std::string(parameters) + ") {\n        " +
         printing_copy(first) + "\n    }\n\n    pub fn right" + std::string(generics) + "(&self, " +
         std::string(parameters) + ") {\n        " + printing_copy(second) + "\n    }\n}\n";
}

// One source and the outcome its merge must have. The flag picks which text is searched for the
// expected fragment: the edited file when the merge is offered, the reason when it is refused.
struct MergeCase {
  std::string_view name;
  // Owned, unlike the other texts, because most sources are put together at run time by the
  // functions above and a view of such a temporary would dangle.
  std::string source;
  std::string_view expected; // a text of the edited file, or of the refusal
  bool mechanical;
};

TEST(RustRefactorCompilesTest, MergesBuildOrAreRefused) {
  // The expected call `(row, 1)` comes from a different method in different cases. With `row[0] +
  // 1` and `row[1] + 1` the index varies, so `right` passes 1. With `twice!(row[0]) + 1` and `+ 2`
  // the added number varies, so `left` passes 1.
  const MergeCase cases[] = {
      {"a literal used as an index is a usize, and the helper is called through Self",
       two_methods("row: &[i64]", "let a: i64 = row[0] + 1;", "let a: i64 = row[1] + 1;"),
       "Self::merged_from_cluster_0123ab(row, 1);", true},
      {"a literal in a typed let takes the let's type",
       two_methods("row: &[i64]", "let a: u8 = 3;", "let a: u8 = 4;"), "arg0: u8", true},
      {"a literal whose type only inference knows is refused",
       two_methods("row: &[i64]", "let a = row.len() + 1;", "let a = row.len() + 2;"),
       "takes its type from its use", false},
      {"a free variable whose value would move is refused",
       two_methods("row: Vec<i64>", "let a: i64 = row[0] + 1;", "let a: i64 = row[1] + 1;"),
       "`row` of type `Vec<i64>` would move into the helper", false},
      {"copies that invoke a macro of the file that returns early are refused",
       "macro_rules! first_or_return {\n    ($v:expr) => {\n        match $v.first() {\n"
       "            Some(x) => *x,\n            None => return,\n        }\n    };\n}\n\n" +
           two_methods("row: &[i64]", "let a: i64 = first_or_return!(row) + 1;",
                       "let a: i64 = first_or_return!(row) + 2;"),
       "invoke `first_or_return!`, which may leave them", false},
      {"copies that invoke a macro of the file that only computes are merged",
       "macro_rules! twice {\n    ($v:expr) => {\n        $v * 2\n    };\n}\n\n" +
           two_methods("row: &[i64]", "let a: i64 = twice!(row[0]) + 1;",
                       "let a: i64 = twice!(row[0]) + 2;"),
       "Self::merged_from_cluster_0123ab(row, 1);", true},
      {"a free variable the copies change and their method reads afterwards is refused",
       "fn bump(x: &mut i64) {\n    *x += 1;\n}\n\npub struct Table {\n    cells: Vec<i64>,\n}"
       "\n\nimpl Table {\n    pub fn left(&self, mut n: i64) -> i64 {\n        " +
           printing_copy("bump(&mut n);\n        let a: i64 = n + 1;") +
           "\n        n\n    }\n\n    pub fn right(&self, mut n: i64) -> i64 {\n        " +
           printing_copy("bump(&mut n);\n        let a: i64 = n + 2;") + "\n        n\n    }\n}\n",
       "`n` cannot be passed as a copy: n is changed by the copies and read again", false},
      {"a hole of a generic type is refused",
       two_methods("x: T, y: T", "let a = x;", "let a = y;", "<T: std::fmt::Display + Copy>"),
       "names a generic parameter", false},
  };
  const auto rustc = testing::program_on_path("rustc");
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated("rust", c.source);
    // Merging needs the syntax tree as well as the text, unlike the extract calls above. The tree
    // has to be parsed from this same text, or its nodes would not line up with the ranges.
    const auto tree = src.language->parse(src.text, 0);
    ASSERT_TRUE(tree.has_value());
    // The cluster is labelled as nearly identical because its copies differ in places, and those
    // places are what becomes a parameter.
    auto cluster = cluster_of_sites(kRustCompileClusterId, "a.rs", src.ranges, "nearly_identical");
    const auto plan = plan_merge(cluster, src.text, tree->root(), "/w/a.rs", *src.language);
    ASSERT_TRUE(plan.has_value());
    if (!c.mechanical) {
      // Must hold before the reason is dereferenced on the next line. If the merge were offered,
      // there might be no reason to read.
      ASSERT_FALSE(plan->verdict.is_mechanical());
      EXPECT_NE(plan->verdict.reason->find(c.expected), std::string::npos) << *plan->verdict.reason;
      // A refused merge is finished here, since the checks below need an edit.
      continue;
    }
    ASSERT_TRUE(plan->verdict.is_mechanical()) << *plan->verdict.reason;
    ASSERT_TRUE(plan->workspace_edit.has_value());
    // The edit is in the form of a workspace edit with a list of changed documents. The cluster
    // lies in one file, so its first entry is the one applied to the source.
    const std::string edited = kovrix::testing::apply_text_edits(
        src.text, (*plan->workspace_edit)["documentChanges"][0]["edits"]);
    EXPECT_NE(edited.find(c.expected), std::string::npos) << edited;
    if (rustc) {
      EXPECT_EQ(testing::rustc_errors(*rustc, edited), "") << edited;
    }
  }
  // Comes after the loop for the same reason as in the extract test: the skip ends the test, and
  // the verdicts and texts need no compiler.
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the merges were checked, not built";
}

// The functions the literal copies below pass their literals to, each fixing the literal's type.
constexpr std::string_view kLiteralTakers = R"(use std::ffi::CStr;

fn bytes(b: &[u8]) -> usize {
    b.len()
}

fn three(b: &[u8; 3]) -> usize {
    b.len()
}

fn byte(b: u8) -> u8 {
    b
}

fn ratio(x: f32) -> f32 {
    x
}

fn name(c: &CStr) -> usize {
    c.to_bytes().len()
}

fn show<T: std::fmt::Debug>(t: T) {
    println!("{:?}", t);
}

)";

// Two functions whose marked runs differ only in their first statements.
std::string literal_copies(std::string_view first, std::string_view second) {
  // Wraps one statement and five prints of `n` in markers. The prints are the same in both copies,
  // which leaves the statement's literal as the difference to be turned into a parameter.
  const auto copy = [](std::string_view line) {
    return "⟦" + std::string(line) +
           "\n    println!(\"{}\", n);\n    println!(\"{}\", n + 1);\n"
           "    println!(\"{}\", n + 2);\n    println!(\"{}\", n + 3);\n"
           "    println!(\"{}\", n + 4);⟧";
  };
  // The functions that take the literals go in front of each source, so a statement such as
  // `ratio(1.5);` refers to a real function and can be built.
  return std::string(kLiteralTakers) + "pub fn left(n: u32) {\n    " + copy(first) +
         "\n}\n\npub fn right(n: u32) {\n    " + copy(second) + "\n}\n";
}

// A literal parameter has the literal's own type, or the merge is withheld: a wrong type does
// not build, and a literal that is a pattern or a macro's token would change what the code does.
TEST(RustRefactorCompilesTest, LiteralParametersTakeTheLiteralsOwnType) {
  // Two first statements and the verdict on merging them. `expected` is read in two ways, as the
  // added parameter when the merge is offered and as a part of the reason when it is withheld.
  struct LiteralCase {
    std::string_view name;
    std::string_view first;
    std::string_view second;
    bool offered;
    std::string_view expected; // the helper's parameter, or a text of the refusal
  };
  // Lengths count bytes after escapes: `b"a\tb"` and `b"c\x41d"` both have 3, and so do the raw
  // `br"a\b"` and `br#"c"d"#`, where the backslash and the quote stand for themselves. `b"ab"` and
  // `b"abc"` have 2 and 3, so they can share only a slice. `bytes` accepts one, while the generic
  // `show` takes whatever type it is given, so there the merge is withheld.
  const LiteralCase cases[] = {
      {"byte strings of one length", "bytes(b\"abc\");", "bytes(b\"xyz\");", true,
       "arg0: &'static [u8; 3]"},
      {"byte strings of one length where an array is needed", "three(b\"a\\tb\");",
       "three(b\"c\\x41d\");", true, "arg0: &'static [u8; 3]"},
      {"byte strings of two lengths passed as a slice", "bytes(b\"ab\");", "bytes(b\"abc\");", true,
       "arg0: &'static [u8]"},
      {"byte strings of two lengths whose use may need the array", "show(b\"ab\");",
       "show(b\"abc\");", false,
       "byte strings of different lengths differ in type (`&'static [u8; 2]`, `&'static [u8; "
       "3]`)"},
      {"raw byte strings", "bytes(br\"a\\b\");", "bytes(br#\"c\"d\"#);", true,
       "arg0: &'static [u8; 3]"},
      {"byte literals", "byte(b'a');", "byte(b'\\n');", true, "arg0: u8"},
      {"chars", "show('a');", "show('\\u{e9}');", true, "arg0: char"},
      {"raw strings", "show(r\"a\");", "show(r#\"b\"#);", true, "arg0: &'static str"},
      {"C strings", "name(c\"ab\");", "name(c\"abc\");", true, "arg0: &'static ::core::ffi::CStr"},
      {"suffixed floats", "show(1.5f32);", "show(2.5f32);", true, "arg0: f32"},
      {"unsuffixed floats whose place fixes the type", "ratio(1.5);", "ratio(2.5);", true,
       "arg0: f32"},
      {"unsuffixed floats only inference can type", "show(1.5);", "show(2.5);", false,
       "floating-point literal `1.5` takes its type from its use"},
      {"suffixed integers", "show(5u16);", "show(0x6u16);", true, "arg0: u16"},
      {"negative numbers", "show(-1i32);", "show(-2i32);", true, "arg0: i32"},
      {"array lengths", "let v = [0u8; 4usize];", "let v = [0u8; 5usize];", false,
       "stands where a constant is needed"},
      {"char patterns", "let hit = match 'a' { 'a' => 1, _ => 2 };",
       "let hit = match 'a' { 'b' => 1, _ => 2 };", false, "is part of a pattern"},
      {"format strings", "println!(\"a {}\", n);", "println!(\"b {}\", n);", false,
       "is a token of `println!`"},
      {"macros that need the literal itself", "let s = concat!(\"a\", 1);",
       "let s = concat!(\"b\", 1);", false, "is a token of `concat!`"},
      {"an assertion's condition", "assert!(n != 7u32, \"{}\", n);",
       "assert!(n != 8u32, \"{}\", n);", true, "arg0: u32"},
      {"format arguments", "println!(\"{} {}\", n, \"a\");", "println!(\"{} {}\", n, \"b\");", true,
       "arg0: &'static str"},
  };
  const auto rustc = testing::program_on_path("rustc");
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated("rust", literal_copies(c.first, c.second));
    const auto tree = src.language->parse(src.text, 0);
    ASSERT_TRUE(tree.has_value());
    const auto plan =
        plan_merge(cluster_of_sites(kRustCompileClusterId, "a.rs", src.ranges, "nearly_identical"),
                   src.text, tree->root(), "/w/a.rs", *src.language);
    ASSERT_TRUE(plan.has_value());
    // A wrong verdict is recorded without ending the test, so the remaining cases still run. The
    // message needs the branch: a withheld merge is explained by its reason and an offered one by
    // its edited source, and each is read only where the verdict provides it.
    if (plan->verdict.is_mechanical() != c.offered) {
      ADD_FAILURE() << (c.offered
                            ? "withheld: " + *plan->verdict.reason
                            : "offered: " +
                                  kovrix::testing::apply_text_edits(
                                      src.text,
                                      (*plan->workspace_edit)["documentChanges"][0]["edits"]));
      continue;
    }
    if (!c.offered) {
      // Only a part of the reason is compared, so the wording around it may change without
      // breaking the case.
      EXPECT_NE(plan->verdict.reason->find(c.expected), std::string::npos) << *plan->verdict.reason;
      continue;
    }
    const std::string edited = kovrix::testing::apply_text_edits(
        src.text, (*plan->workspace_edit)["documentChanges"][0]["edits"]);
    // The search text runs from the opening to the closing parenthesis. It fixes the order, with
    // the free variable `n` before the literal's parameter, and leaves no room for a third
    // parameter.
    EXPECT_NE(edited.find("(n: u32, " + std::string(c.expected) + ")"), std::string::npos)
        << edited;
    if (rustc) {
      EXPECT_EQ(testing::rustc_errors(*rustc, edited), "") << edited;
    }
  }
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the merges were checked, not built";
}

// A free variable is passed under one type: each copy's function must declare it so, or the call
// from the other copy does not build.
TEST(RustRefactorCompilesTest, FreeVariablesTheCopiesDeclareDifferentlyWithholdTheMerge) {
  // Builds two functions that differ in the declared type of `x` and in the literal given to `a`.
  // The literals 1 and 2 make the copies nearly identical, and the type of `x` stands outside the
  // marks, so it has to be read from each function's signature.
  const auto copies = [](std::string_view left, std::string_view right) {
    const auto copy = [](std::string_view literal) {
      return "⟦let a: i64 = " + std::string(literal) +
             ";\n    println!(\"{:?}\", x);\n    println!(\"{:?} {}\", x, a);\n"
             "    println!(\"{:?} {}\", x, a + 1);\n    println!(\"{:?} {}\", x, a + 2);\n"
             "    println!(\"{:?} {}\", x, a + 3);⟧";
    };
    return "pub fn left(x: " + std::string(left) + ") {\n    " + copy("1") +
           "\n}\n\npub fn right(x: " + std::string(right) + ") {\n    " + copy("2") + "\n}\n";
  };
  // The two declared types of `x`, and the full reason for refusing when they do not agree.
  struct FreeCase {
    std::string_view left;
    std::string_view right;
    std::optional<std::string_view> reason; // none when the merge is offered
  };
  // The last pair differs by one extra space inside the type. Spacing does not change a Rust type,
  // so the two must count as the same, while `&[u8]` and `&Vec<u8>` stay apart even though one can
  // be coerced to the other.
  const FreeCase cases[] = {
      {"i64", "i32", "free variable `x` is declared `i64` in one copy and `i32` in another"},
      {"&[u8]", "&Vec<u8>",
       "free variable `x` is declared `&[u8]` in one copy and `&Vec<u8>` in another"},
      {"&'static  str", "&'static str", std::nullopt},
  };
  const auto rustc = testing::program_on_path("rustc");
  for (const FreeCase& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + std::string(c.right));
    const auto src = parse_annotated("rust", copies(c.left, c.right));
    const auto tree = src.language->parse(src.text, 0);
    ASSERT_TRUE(tree.has_value());
    const auto plan =
        plan_merge(cluster_of_sites(kRustCompileClusterId, "a.rs", src.ranges, "nearly_identical"),
                   src.text, tree->root(), "/w/a.rs", *src.language);
    ASSERT_TRUE(plan.has_value());
    if (c.reason) {
      // Compares the whole reason, not a part of it. Both sides are optional, so a merge offered
      // by mistake fails the comparison instead of dereferencing a missing reason.
      EXPECT_EQ(plan->verdict.reason, std::optional<std::string>(*c.reason));
      continue;
    }
    ASSERT_TRUE(plan->verdict.is_mechanical()) << *plan->verdict.reason;
    const std::string edited = kovrix::testing::apply_text_edits(
        src.text, (*plan->workspace_edit)["documentChanges"][0]["edits"]);
    // The offered pair is also built when rustc is there. Without it the test still counts as
    // passed, since the verdicts are its main result.
    if (rustc) {
      EXPECT_EQ(testing::rustc_errors(*rustc, edited), "") << edited;
    }
  }
}

} // namespace
} // namespace kovrix::core::refactor
