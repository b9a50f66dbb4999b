// Where an extracted or merged helper lands, judged by the language's compiler: inside trait
// impls, across nested functions, around doc comments, attributes and inner attributes, and for
// C# methods whose parameters carry `params`, `ref`, `in` or `out`. Each fixture is written like
// the crate or project code it stands for; the edited file must build, or the action must be
// withheld.
#include "core/refactor/extract.h"
#include "core/refactor/merge.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/compiler_check.h"
#include "tests/core/refactor/extract_fixture.h"
#include "tests/support/text_edits.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::cluster_of_sites;
using testing::parse_annotated;
using testing::with_edits_applied;

// Its first six characters, 0123ab, end the helper names looked for in the cases, both after
// `extracted_from_cluster_` and after `merged_from_cluster_`.
constexpr std::string_view kPlacementClusterId = "0123ab89cdef4567";

// What an extract or merge of the marked copies must give: texts the edited file holds, in this
// order, or nothing at all (`withheld`).
struct PlacementCase {
  std::string_view name;
  std::string_view annotated;
  // Each text is searched after the end of the one before, so other code may lie between them but
  // they may not overlap. A text listed twice needs two separate occurrences, as with the two
  // calls `extracted_from_cluster_0123ab::<T>(n);`.
  std::vector<std::string_view> in_order;
  // When true, `in_order` is not read and nothing is built: the case passes if the refactoring
  // gives no text.
  bool withheld = false;
};

// Returns the whole file after the extraction, or nothing when the action is withheld. An error
// also returns nothing, but the expectation has failed by then, so it cannot pass as a withheld
// case.
std::optional<std::string> placed_by_extract(const testing::AnnotatedSource& source) {
  // C# and Python cases go through here under the name a.rs as well; the language is given by the
  // profile passed along.
  const auto plan = plan_extract(cluster_of_sites(kPlacementClusterId, "a.rs", source.ranges),
                                 source.text, *source.language);
  EXPECT_TRUE(plan.has_value());
  if (!plan || !*plan)
    return std::nullopt;
  return with_edits_applied(source.text, (*plan)->edits);
}

// The merge counterpart of placed_by_extract, with the same contract, so that check_case can take
// either one.
std::optional<std::string> placed_by_merge(const testing::AnnotatedSource& source) {
  // The merge planner takes a parsed tree, where the extract planner parses for itself. The tree
  // has to stay alive until the plan is made, because the root node points into it.
  const auto tree = source.language->parse(source.text, 0);
  EXPECT_TRUE(tree.has_value());
  // The copies of the merge cases differ in a number, so the cluster is put in the bucket for near
  // copies and not in the default one for identical ones.
  const auto cluster =
      cluster_of_sites(kPlacementClusterId, "a.rs", source.ranges, "nearly_identical");
  const auto plan = plan_merge(cluster, source.text, tree->root(), "/w/a.rs", *source.language);
  EXPECT_TRUE(plan.has_value());
  // Text is produced only from a plan that is mechanical and carries an edit; a plan short of
  // either counts as withheld here.
  if (!plan || !plan->verdict.is_mechanical() || !plan->workspace_edit) {
    // The caller sees only that nothing came back, so the reason is printed here to explain a
    // failing case in the test output.
    if (plan && plan->verdict.reason)
      std::cout << "merge refused: " << *plan->verdict.reason << "\n";
    return std::nullopt;
  }
  // A merge plan gives its edits as JSON, grouped by document. The copies lie in one file, so the
  // first group is the only one read.
  return kovrix::testing::apply_text_edits(source.text,
                                           (*plan->workspace_edit)["documentChanges"][0]["edits"]);
}

// Runs one case through `refactor`, checks the texts' order and has `errors` build the result.
template <typename Refactor, typename Errors>
void check_case(std::string_view language, const PlacementCase& c, Refactor refactor,
                Errors errors) {
  // Names the case in each failure below, as all cases of a table run in one test.
  SCOPED_TRACE(c.name);
  const auto source = parse_annotated(language, c.annotated);
  const auto edited = refactor(source);
  if (c.withheld) {
    // The text is dereferenced only when the check fails, which is just when there is one to
    // print.
    EXPECT_FALSE(edited.has_value()) << *edited;
    return;
  }
  // A failed assertion returns from this function alone, so the cases after it still run.
  ASSERT_TRUE(edited.has_value()) << "the refactoring was withheld";
  // `at` moves past each match, which turns plain searches into a check of order. With `impl
  // Tokens {` followed by `pub fn new(`, the second search starts behind the brace and cannot be
  // met by earlier text.
  std::size_t at = 0;
  for (const std::string_view text : c.in_order) {
    const std::size_t found = edited->find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\n" << *edited;
    at = found + text.size();
  }
  // `errors` returns the compiler's messages, and an empty text means that the file builds.
  // Without a compiler the callers' lambdas return an empty text too, so the case then rests on
  // the order check.
  EXPECT_EQ(errors(*edited), "") << *edited;
}

// Runs a whole table with one refactoring and one compiler. `refactor` and `errors` are copied for
// each case; the lambdas passed in hold only a reference to the compiler found by the calling
// test, which outlives the call.
template <typename Refactor, typename Errors>
void check_cases(std::string_view language, std::span<const PlacementCase> cases, Refactor refactor,
                 Errors errors) {
  for (const PlacementCase& c : cases)
    check_case(language, c, refactor, errors);
}

// Placement follows what each copy can reach. A trait impl may hold only the trait's items, so
// copies that read self need an inherent impl of the same type, while copies that do not can share
// a free function above the impl. Equal text can also mean different things: `STEP` is 3 in one
// function and 4 in the other, so `n + STEP` for n = 1 is 4 or 5, and no shared helper fits both.
// Call texts that start with spaces rule out a `Self::` or `self.` prefix.
const PlacementCase kRustExtractCases[] = {
    {"copies in an Iterator impl that read self go into the inherent impl of the same type",
     R"(pub struct Tokens {
    items: Vec<u32>,
    at: usize,
}

impl Tokens {
    pub fn new(items: Vec<u32>) -> Self {
        Tokens { items, at: 0 }
    }
}

impl Iterator for Tokens {
    type Item = u32;

    fn next(&mut self) -> Option<u32> {
        ⟦let left = self.items.len() - self.at;
        println!("{} left", left);⟧
        let item = self.items.get(self.at).copied();
        self.at += 1;
        item
    }

    fn size_hint(&self) -> (usize, Option<usize>) {
        ⟦let left = self.items.len() - self.at;
        println!("{} left", left);⟧
        (self.items.len(), None)
    }
}
)",
     {"impl Tokens {\n    fn extracted_from_cluster_0123ab(&self) {", "pub fn new(",
      "impl Iterator for Tokens {", "self.extracted_from_cluster_0123ab();"}},
    {"copies in a trait impl that do not use self become a free function before the impl",
     R"(pub trait Visitor {
    fn visit_str(&self, v: &str) -> usize;
    fn visit_borrowed_str(&self, v: &str) -> usize;
}

pub struct Lengths;

impl Visitor for Lengths {
    fn visit_str(&self, v: &str) -> usize {
        ⟦let trimmed = v.trim();
        println!("visiting {}", trimmed);⟧
        v.len()
    }

    fn visit_borrowed_str(&self, v: &str) -> usize {
        ⟦let trimmed = v.trim();
        println!("visiting {}", trimmed);⟧
        v.len() + 1
    }
}
)",
     {"fn extracted_from_cluster_0123ab(v: &str) {", "impl Visitor for Lengths {",
      "    extracted_from_cluster_0123ab(v);"}},
    {"a trait impl generic only over the trait's lifetime still gets a free function",
     R"(pub trait Visitor<'de> {
    fn visit_u64(self, v: u64) -> u64;
    fn visit_i64(self, v: u64) -> u64;
}

pub struct Wide;

impl<'de> Visitor<'de> for Wide {
    fn visit_u64(self, v: u64) -> u64 {
        ⟦let doubled = v * 2;
        println!("{}", doubled);⟧
        v
    }

    fn visit_i64(self, v: u64) -> u64 {
        ⟦let doubled = v * 2;
        println!("{}", doubled);⟧
        v + 1
    }
}
)",
     {"fn extracted_from_cluster_0123ab(v: u64) {", "impl<'de> Visitor<'de> for Wide {",
      "extracted_from_cluster_0123ab(v);"}},
    // An attribute the compiler does not read itself is a macro that rewrites its whole item.
    {"copies in an impl under an attribute macro leave no place inside it",
     R"(pub struct Counter {
    n: u32,
}

#[pymethods]
impl Counter {
    fn one(&self) {
        ⟦let v = self.n;
        println!("{}", v);⟧
    }

    fn two(&self) {
        ⟦let v = self.n;
        println!("{}", v);⟧
    }
}
)",
     {},
     true},
    {"an attribute macro applied through cfg_attr counts too",
     R"(pub struct Counter {
    n: u32,
}

#[cfg_attr(feature = "python", pyo3::pymethods)]
impl Counter {
    fn one(&self) {
        ⟦let v = self.n;
        println!("{}", v);⟧
    }

    fn two(&self) {
        ⟦let v = self.n;
        println!("{}", v);⟧
    }
}
)",
     {},
     true},
    {"the compiler's own attributes on an impl keep the helper inside it",
     R"(pub struct Counter {
    n: u32,
}

#[allow(clippy::all)]
#[cfg_attr(test, allow(dead_code))]
impl Counter {
    fn one(&self) {
        ⟦let v = self.n;
        println!("{}", v);⟧
    }

    pub fn two(&self) {
        ⟦let v = self.n;
        println!("{}", v);⟧
        self.one();
    }
}
)",
     {"impl Counter {", "fn extracted_from_cluster_0123ab(&self) {",
      "self.extracted_from_cluster_0123ab();"}},
    {"copies in a trait impl that read self, with no inherent impl to take them, are withheld",
     R"(pub struct Countdown {
    left: u32,
}

impl Iterator for Countdown {
    type Item = u32;

    fn next(&mut self) -> Option<u32> {
        ⟦let now = self.left;
        println!("{}", now);⟧
        self.left = self.left.saturating_sub(1);
        Some(self.left)
    }

    fn size_hint(&self) -> (usize, Option<usize>) {
        ⟦let now = self.left;
        println!("{}", now);⟧
        (0, None)
    }
}
)",
     {},
     true},
    {"copies that call the trait's own methods leave no trait impl named by a path",
     R"(pub mod ser {
    pub trait Serializer {
        fn emit(&self, v: u8) -> u8;
        fn emit_pair(&self, a: u8, b: u8) -> u8;
        fn emit_triple(&self, a: u8, b: u8, c: u8) -> u8;
    }
}

pub struct Plain;

impl Plain {
    pub fn new() -> Self {
        Plain
    }
}

impl ser::Serializer for Plain {
    fn emit(&self, v: u8) -> u8 {
        v
    }

    fn emit_pair(&self, a: u8, b: u8) -> u8 {
        ⟦let first = self.emit(a);
        println!("{}", first);⟧
        b
    }

    fn emit_triple(&self, a: u8, b: u8, c: u8) -> u8 {
        ⟦let first = self.emit(a);
        println!("{}", first);⟧
        b + c
    }
}
)",
     {},
     true},
    {"copies that may call the trait's methods on another value leave no trait impl named by "
     "a path",
     R"(pub mod ser {
    pub trait Serializer {
        fn emit(&self, v: u8) -> u8;
        fn emit_pair(&self, a: u8, b: u8) -> u8;
        fn emit_triple(&self, a: u8, b: u8, c: u8) -> u8;
    }
}

pub struct Plain;

impl ser::Serializer for Plain {
    fn emit(&self, v: u8) -> u8 {
        v
    }

    fn emit_pair(&self, a: u8, b: u8) -> u8 {
        ⟦let first = Plain.emit(a);
        println!("{}", first);⟧
        b
    }

    fn emit_triple(&self, a: u8, b: u8, c: u8) -> u8 {
        ⟦let first = Plain.emit(a);
        println!("{}", first);⟧
        b + c
    }
}
)",
     {},
     true},
    {"copies in a trait impl named by a path that call no method become a free function",
     R"(pub mod ser {
    pub trait Error {
        fn custom(msg: &str) -> Self;
    }

    pub trait Serializer {
        fn emit(&self, v: u8) -> u8;
        fn emit_pair(&self, a: u8, b: u8) -> u8;
        fn emit_triple(&self, a: u8, b: u8, c: u8) -> u8;
    }
}

pub struct Failure;

impl ser::Error for Failure {
    fn custom(_msg: &str) -> Self {
        Failure
    }
}

pub struct Plain;

impl ser::Serializer for Plain {
    fn emit(&self, v: u8) -> u8 {
        v
    }

    fn emit_pair(&self, a: u8, b: u8) -> u8 {
        ⟦let _failure: Failure = ser::Error::custom("pair");
        println!("{}", a);⟧
        b
    }

    fn emit_triple(&self, a: u8, b: u8, c: u8) -> u8 {
        ⟦let _failure: Failure = ser::Error::custom("pair");
        println!("{}", a);⟧
        b + c
    }
}
)",
     {"fn extracted_from_cluster_0123ab(a: u8) {", "impl ser::Serializer for Plain {",
      "extracted_from_cluster_0123ab(a);"}},
    {"copies in a generic trait impl whose methods name the impl's parameter are withheld",
     R"(pub trait Sink {
    fn put(&self, x: u32);
    fn put_twice(&self, x: u32);
}

pub struct Wrap<T>(pub T);

impl<T: std::fmt::Debug> Sink for Wrap<T> {
    fn put(&self, x: u32) {
        ⟦let shown: Option<T> = None;
        println!("{} {:?}", x, shown);⟧
    }

    fn put_twice(&self, x: u32) {
        ⟦let shown: Option<T> = None;
        println!("{} {:?}", x, shown);⟧
        println!("again");
    }
}
)",
     {},
     true},
    {"a copy in a nested function and one in another function share a module-level helper",
     R"(pub fn outer(n: u32) -> u32 {
    fn inner(n: u32) -> u32 {
        ⟦let twice = n * 2;
        println!("{}", twice);⟧
        n + 1
    }
    inner(n)
}

pub fn other(n: u32) -> u32 {
    ⟦let twice = n * 2;
    println!("{}", twice);⟧
    n
}
)",
     {"fn extracted_from_cluster_0123ab(n: u32) {", "pub fn outer(n: u32) -> u32 {", "fn inner(",
      "extracted_from_cluster_0123ab(n);", "pub fn other("}},
    {"a copy in a function nested in a method cannot call through Self: the helper leaves the "
     "impl",
     R"(pub struct Meter {
    total: u32,
}

impl Meter {
    pub fn add(&self, n: u32) -> u32 {
        fn log(n: u32) {
            ⟦let twice = n * 2;
            println!("{}", twice);⟧
        }
        log(n);
        self.total + n
    }

    pub fn sub(&self, n: u32) -> u32 {
        ⟦let twice = n * 2;
        println!("{}", twice);⟧
        self.total - n
    }
}
)",
     {"fn extracted_from_cluster_0123ab(n: u32) {", "impl Meter {",
      "    extracted_from_cluster_0123ab(n);"}},
    {"a copy that uses an item of the outer function's body cannot leave that body",
     R"(pub fn outer(n: u32) -> u32 {
    const STEP: u32 = 3;
    fn inner(n: u32) -> u32 {
        ⟦let next = n + STEP;
        println!("{}", next);⟧
        n
    }
    inner(n)
}

pub fn other(n: u32) -> u32 {
    const STEP: u32 = 4;
    ⟦let next = n + STEP;
    println!("{}", next);⟧
    n
}
)",
     {},
     true},
    {"copies that name their function's own type parameter get a helper declaring it",
     R"(pub fn show<T: std::fmt::Debug + Default>(n: u32) {
    ⟦let blank = T::default();
    println!("{:?} {}", blank, n);⟧
}

pub fn show_again<T: std::fmt::Debug + Default>(n: u32) {
    ⟦let blank = T::default();
    println!("{:?} {}", blank, n);⟧
}
)",
     {"fn extracted_from_cluster_0123ab<T: std::fmt::Debug + Default>(n: u32) {",
      "extracted_from_cluster_0123ab::<T>(n);", "extracted_from_cluster_0123ab::<T>(n);"}},
    {"copies that call a function local to each test are withheld",
     R"(pub fn from_small() {
    fn check(n: u8) {
        assert!(n < 200);
    }
    ⟦check(1);
    check(2);⟧
}

pub fn from_wide() {
    fn check(n: u8) {
        assert!(n > 0);
    }
    ⟦check(1);
    check(2);⟧
}
)",
     {},
     true},
    {"a function the copy declares itself moves with it",
     R"(pub fn from_small(n: u32) {
    ⟦fn twice(n: u32) -> u32 {
        n * 2
    }
    println!("{}", twice(n));⟧
}

pub fn from_wide(n: u32) {
    ⟦fn twice(n: u32) -> u32 {
        n * 2
    }
    println!("{}", twice(n));⟧
}
)",
     {"fn extracted_from_cluster_0123ab(n: u32) {", "extracted_from_cluster_0123ab(n);"}},
    {"copies in two functions of one module get a helper in that module",
     R"(pub mod parse {
    pub fn header(n: u32) -> u32 {
        ⟦let twice = n * 2;
        println!("{}", twice);⟧
        n
    }

    pub fn footer(n: u32) -> u32 {
        ⟦let twice = n * 2;
        println!("{}", twice);⟧
        n + 1
    }
}
)",
     {"pub mod parse {\n    fn extracted_from_cluster_0123ab(n: u32) {", "pub fn header("}},
    {"a helper for copies in functions compiled only under a cfg is compiled under it too",
     R"(#[cfg(test)]
const LIMIT: u32 = 3;

#[cfg(test)]
fn check(n: u32) -> u32 {
    ⟦let capped = n.min(LIMIT);
    println!("{}", capped);⟧
    n
}

#[cfg(test)]
fn check_again(n: u32) -> u32 {
    ⟦let capped = n.min(LIMIT);
    println!("{}", capped);⟧
    n + 1
}
)",
     {"#[cfg(test)]\nfn extracted_from_cluster_0123ab(n: u32) {", "#[cfg(test)]\nfn check("}},
    {"a placeholder alias beside a helper compiled under a cfg is no unused item elsewhere",
     R"(#![deny(dead_code)]

#[cfg(test)]
fn check(n: u32) -> u32 {
    let w = std::convert::identity(n);
    ⟦println!("{}", w);
    println!("{}", w * 2);⟧
    n
}

#[cfg(test)]
fn check_again(n: u32) -> u32 {
    let w = std::convert::identity(n);
    ⟦println!("{}", w);
    println!("{}", w * 2);⟧
    n + 1
}
)",
     {"#[allow(dead_code)]\ntype KovrixTodo = ();",
      "#[cfg(test)]\nfn extracted_from_cluster_0123ab(w: KovrixTodo) {"}},
    {"copies compiled under different cfgs share a helper compiled under either",
     R"(#[cfg(any(test, debug_assertions))]
const LIMIT: u32 = 3;

#[cfg(test)]
fn check(n: u32) -> u32 {
    ⟦let capped = n.min(LIMIT);
    println!("{}", capped);⟧
    n
}

#[cfg(debug_assertions)]
#[inline]
fn check_again(n: u32) -> u32 {
    ⟦let capped = n.min(LIMIT);
    println!("{}", capped);⟧
    n + 1
}
)",
     {"#[cfg(any(test, debug_assertions))]\nfn extracted_from_cluster_0123ab(n: u32) {",
      "#[cfg(test)]\nfn check("}},
    {"the helper goes above every doc comment line and attribute of the function",
     R"(/// Sums the values.
///
/// Each value counts once.
#[inline]
#[must_use]
pub fn sum(n: u32) -> u32 {
    ⟦let twice = n * 2;
    println!("{}", twice);⟧
    n
}

pub fn sum_again(n: u32) -> u32 {
    ⟦let twice = n * 2;
    println!("{}", twice);⟧
    n + 1
}
)",
     {"fn extracted_from_cluster_0123ab(n: u32) {", "}\n\n/// Sums the values.\n///\n/// Each",
      "#[inline]\n#[must_use]\npub fn sum("}},
    {"a helper for the first item of a file never goes above its inner docs and attributes",
     R"(#![allow(dead_code)]
//! Billing totals.
//! Amounts are in cents.
pub fn total(n: u32) -> u32 {
    ⟦let twice = n * 2;
    println!("{}", twice);⟧
    n
}

pub fn total_again(n: u32) -> u32 {
    ⟦let twice = n * 2;
    println!("{}", twice);⟧
    n + 1
}
)",
     {"#![allow(dead_code)]\n//! Billing totals.\n//! Amounts are in cents.\n",
      "fn extracted_from_cluster_0123ab(n: u32) {", "pub fn total("}},
    {"a block doc comment stays with its function, and an inner block doc above the file",
     R"(/*! Billing. */
/** Sums. */
pub fn total(n: u32) -> u32 {
    ⟦let twice = n * 2;
    println!("{}", twice);⟧
    n
}

pub fn total_again(n: u32) -> u32 {
    ⟦let twice = n * 2;
    println!("{}", twice);⟧
    n + 1
}
)",
     {"/*! Billing. */\n", "fn extracted_from_cluster_0123ab(n: u32) {", "/** Sums. */\npub fn"}},
};

// The cfg cases check that the helper exists in the builds that need it. Copies under `cfg(test)`
// and `cfg(debug_assertions)` share a helper under `any(...)`, because either condition alone
// would leave one caller without it. With `deny(dead_code)`, a build without `test` drops both
// functions and the helper and leaves the placeholder alias unused; its `allow(dead_code)` keeps
// that from being an error. Inner docs and `#![...]` attributes must come before the first item,
// so a helper above them would not compile.
TEST(HelperPlacementCompilesTest, RustExtractHelpersLandWhereEveryCopyReachesThem) {
  // Looked up once for all cases. Where it is missing, the placement checks still run and only the
  // build step is left out.
  const auto rustc = testing::program_on_path("rustc");
  check_cases("rust", kRustExtractCases, placed_by_extract, [&](const std::string& edited) {
    return rustc ? testing::rustc_errors(*rustc, edited) : std::string();
  });
  // Skipped last, after the table has run. A case that has already failed keeps the test failed,
  // because googletest lets a failure outweigh a skip.
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the placements were checked, not built";
}

// The two copies in each case differ in one number, as in `len() - 1` and `len() - 2`. The helper
// takes that number as a parameter and the calls pass it: `self.merged_from_cluster_0123ab(1)` and
// the same with 2. The first case has an inner attribute between two inner doc lines, so the
// helper has to go below all three.
const PlacementCase kRustMergeCases[] = {
    {"a merge helper for the first item of a file stays below the inner docs and attributes",
     R"(//! Billing totals.
#![allow(dead_code)]
//! Amounts are in cents.
pub fn total(a: u32) -> u32 {
    ⟦let shown: u32 = a + 1;
    println!("{}", shown);
    println!("{}", shown + 1);
    println!("{}", shown + 2);
    println!("{}", shown + 3);
    println!("{}", shown + 4);⟧
    a
}

pub fn total_again(a: u32) -> u32 {
    ⟦let shown: u32 = a + 2;
    println!("{}", shown);
    println!("{}", shown + 1);
    println!("{}", shown + 2);
    println!("{}", shown + 3);
    println!("{}", shown + 4);⟧
    a + 1
}
)",
     {"//! Amounts are in cents.\n", "fn merged_from_cluster_0123ab(", "pub fn total("}},
    {"merged copies in an Iterator impl that read self go into the inherent impl",
     R"(pub struct Tokens {
    items: Vec<u32>,
    at: usize,
}

impl Tokens {
    pub fn new(items: Vec<u32>) -> Self {
        Tokens { items, at: 0 }
    }
}

impl Iterator for Tokens {
    type Item = u32;

    fn next(&mut self) -> Option<u32> {
        ⟦let left: usize = self.items.len() - 1;
        println!("{}", left);
        println!("{}", left + 1);
        println!("{}", left + 2);
        println!("{}", left + 3);
        println!("{}", left + 4);⟧
        self.at += 1;
        self.items.get(self.at).copied()
    }

    fn size_hint(&self) -> (usize, Option<usize>) {
        ⟦let left: usize = self.items.len() - 2;
        println!("{}", left);
        println!("{}", left + 1);
        println!("{}", left + 2);
        println!("{}", left + 3);
        println!("{}", left + 4);⟧
        (self.items.len(), None)
    }
}
)",
     {"impl Tokens {\n    fn merged_from_cluster_0123ab(&self, ", "impl Iterator for Tokens {",
      "self.merged_from_cluster_0123ab(1);", "self.merged_from_cluster_0123ab(2);"}},
};

// Same two stages as for the extracts: the order of the texts first, then a build. The build also
// checks the parameter types that the merge wrote, which the expected texts leave open after
// `&self, `.
TEST(HelperPlacementCompilesTest, RustMergeHelpersLandWhereEveryCopyReachesThem) {
  const auto rustc = testing::program_on_path("rustc");
  check_cases("rust", kRustMergeCases, placed_by_merge, [&](const std::string& edited) {
    return rustc ? testing::rustc_errors(*rustc, edited) : std::string();
  });
  if (!rustc)
    GTEST_SKIP() << "rustc is not on PATH: the placements were checked, not built";
}

// Modifiers belong to the method, not to the helper. Inside the method a `params` array is an
// ordinary `int[]`, so the helper takes it as that and the call hands over the array itself. `ref`
// and `out` can go by value because the copies only read them; `note` is assigned before the copy
// starts, so it may be read there. Parameters follow first use: `value` comes before `label`,
// although the method declares them the other way round. The helper also stays above the summary
// and the attribute, which would otherwise attach to it.
const PlacementCase kCSharpExtractCases[] = {
    {"a params array of the method is passed to the helper with its array type",
     R"(using System;

public class Totals
{
    /// <summary>Sums the values.</summary>
    [Obsolete("use Sum")]
    public static int Add(string label, params int[] value)
    {
        ⟦int sum = 0;
        foreach (int v in value)
            sum += v;
        Console.WriteLine(label + sum);⟧
        return value.Length;
    }

    public static int AddAll(string label, params int[] value)
    {
        ⟦int sum = 0;
        foreach (int v in value)
            sum += v;
        Console.WriteLine(label + sum);⟧
        return 0;
    }
}
)",
     {"ExtractedFromCluster_0123ab(int[] value, string label)", "/// <summary>Sums",
      "[Obsolete(\"use Sum\")]\n    public static int Add(",
      "ExtractedFromCluster_0123ab(value, label);"}},
    {"ref and out parameters that the copy only reads are passed by value",
     R"(using System;

public class Scale
{
    public void Apply(ref int factor, double offset, out string note)
    {
        note = "applied";
        ⟦Console.WriteLine(factor);
        Console.WriteLine(offset + note);⟧
    }

    public void Undo(ref int factor, double offset, out string note)
    {
        note = "undone";
        ⟦Console.WriteLine(factor);
        Console.WriteLine(offset + note);⟧
    }
}
)",
     {"ExtractedFromCluster_0123ab(int factor, double offset, string note)",
      "ExtractedFromCluster_0123ab(factor, offset, note);"}},
};

// A build is needed here because a wrong modifier still parses: a helper that took `ref int` from
// a call without `ref` would pass a syntax check and fail in the compiler.
TEST(HelperPlacementCompilesTest, CSharpExtractsPassEveryKindOfMethodParameter) {
  const auto mcs = testing::program_on_path("mcs");
  check_cases("csharp", kCSharpExtractCases, placed_by_extract, [&](const std::string& edited) {
    return mcs ? testing::mcs_errors(*mcs, edited) : std::string();
  });
  if (!mcs)
    GTEST_SKIP() << "mcs is not on PATH (mono-mcs): the extracts were checked, not built";
}

// The helper must land between the import and the two comment lines. Below the comments it would
// cut them off from `total`; between the decorator and `def` it would take over the `lru_cache`
// itself. The shebang and the encoding line work only at the top of a file, so nothing may go
// above them. The expected signature is left open after `n`, because `print` is a free name of the
// copy and becomes a parameter too.
const PlacementCase kPythonExtractCases[] = {
    {"the helper goes above the comments and decorators of the function that holds the copy",
     R"(#!/usr/bin/env python3
# -*- coding: utf-8 -*-
import functools


# Totals, in cents.
# Kept apart from the display code.
@functools.lru_cache(maxsize=None)
def total(n):
    ⟦twice = n * 2
    print(twice)⟧
    return n


def total_again(n):
    ⟦twice = n * 2
    print(twice)⟧
    return n + 1


print(total(2), total_again(3))
)",
     {"# -*- coding: utf-8 -*-\nimport functools\n", "def __extracted_from_cluster_0123ab(n",
      "# Totals, in cents.\n# Kept apart from the display code.\n@functools.lru_cache("}},
};

// The fixture is run, not only parsed, because Python looks names up at run time: a helper that is
// missing or gets the wrong argument shows only when the call is made.
TEST(HelperPlacementCompilesTest, PythonExtractHelpersStayOffTheCommentsOfTheNextFunction) {
  const auto python = testing::program_on_path("python3");
  check_cases("python", kPythonExtractCases, placed_by_extract, [&](const std::string& edited) {
    // Receives what the program printed; it stays empty when there is no python3 to run.
    std::string output;
    const std::string errors = python ? testing::python_errors(*python, edited, output) : "";
    // A run without errors still has to print the right lines: total(2) prints 4 and returns 2,
    // total_again(3) prints 6 and returns 4, and the last line prints `2 4`. The test of `python`
    // comes before the comparison, as without an interpreter the output is empty and would be
    // reported as wrong. Errors, where there are some, are returned as they are.
    return errors.empty() && python && output != "4\n6\n2 4\n" ? "printed: " + output : errors;
  });
  if (!python)
    GTEST_SKIP() << "python3 is not on PATH: the extracts were checked, not run";
}

} // namespace
} // namespace kovrix::core::refactor
