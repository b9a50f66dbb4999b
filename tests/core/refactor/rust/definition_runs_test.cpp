/*
 * Checks how a marked range becomes a run of top-level functions, and how the runs of several
 * copies are lined up. The first test hands definition_run one range and inspects the optional
 * run: its names in order, then the first site's text bounds, item bounds and visibility. The
 * second builds sites by hand and gives their runs to align_definition_runs, which answers with
 * either groups of corresponding sites or a string that says why the runs don't match.
 */
#include "core/refactor/rust/definition_runs.h"

#include "tests/core/refactor/annotated_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::parse_annotated;

// Joins the names in run order, so that a single string comparison checks both how many sites
// there are and their sequence.
std::string names_of(const DefinitionRun& run) {
  std::string out;
  for (const auto& site : run)
    out += (out.empty() ? "" : " ") + site.name;
  return out;
}

TEST(DefinitionRunsTest, RunsOfOneCopy) {
  struct Case {
    std::string_view name;
    std::string_view source;                // one ⟦…⟧ range: the copy
    std::optional<std::string_view> run;    // names in order; none: no run
    // Not read for rows without a run, as the loop moves on before that. Left empty it would match
    // any text.
    std::string_view text_starts_with = ""; // of the first site
    bool visible = false;                   // of the first site
  };
  // In the first row the text starts at `/// Doubles.` although a blank line and a plain `// note`
  // lie between the attribute and the function, so neither ends the walk back. A `//!` line does
  // end it.
  const Case cases[] = {
      {"an exact public item reaches back over its attributes and doc comments",
       "use std::fmt;\n\n/// Doubles.\n#[inline]\n\n// note\n⟦pub fn helper(x: i32) -> i32 { x * 2 "
       "}⟧\n",
       "helper", "/// Doubles.\n#[inline]", true},
      {"a range that also covers the attribute is not a run",
       "⟦#[inline]\npub fn helper() -> i32 { 1 }⟧\n", std::nullopt},
      {"a range after the visibility modifier is still the item",
       "pub(crate) ⟦fn helper() -> i32 { 1 }⟧\n", "helper", "pub(crate) fn", true},
      {"the body block alone is not a run", "pub fn helper() -> i32 ⟦{ 1 }⟧\n", std::nullopt},
      {"a struct between two functions spoils the run", "⟦fn a() {}\nstruct S;\nfn b() {}⟧\n",
       std::nullopt},
      {"a comment between two functions spoils the run", "⟦fn a() {}\n// between\nfn b() {}⟧\n",
       std::nullopt},
      {"three consecutive functions are one run in source order",
       "fn before() {}\n⟦fn c() {}\nfn a() {}\nfn b() {}⟧\nfn after() {}\n", "c a b", "fn c",
       false},
      {"items that only touch the range do not count",
       "fn before() {}⟦fn a() {}\nfn b() {}⟧fn after() {}\n", "a b", "fn a", false},
      {"a method of an impl block is never a run",
       "struct S;\nimpl S {\n    ⟦pub fn m(&self) -> i32 { 1 }⟧\n}\n", std::nullopt},
      {"a body that ends past the copy gives no site", "⟦fn a() { let x = 1; ⟧x; }\n",
       std::nullopt},
      {"an inner doc comment stops the walk back",
       "//! Module docs.\n/// Outer.\n#[must_use]\n⟦pub fn helper() -> i32 { 1 }⟧\n", "helper",
       "/// Outer.", true},
      {"a function without visibility is private", "⟦fn helper() -> i32 { 1 }⟧\n", "helper",
       "fn helper", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated("rust", c.source);
    ASSERT_EQ(src.ranges.size(), 1u);
    const auto run = definition_run(src.root(), src.ranges[0].start_byte, src.ranges[0].end_byte,
                                    src.text, "src/a.rs");
    ASSERT_EQ(run.has_value(), c.run.has_value());
    // Presence was asserted equal just above, so past this point both the run and the expected
    // names hold a value and can be dereferenced.
    if (!run)
      continue;
    EXPECT_EQ(names_of(*run), *c.run);
    const DefinitionSite& first = run->front();
    EXPECT_EQ(first.path, "src/a.rs");
    EXPECT_TRUE(std::string_view(src.text).substr(first.text_start).starts_with(c.text_starts_with))
        << src.text.substr(first.text_start);
    EXPECT_EQ(first.has_visibility, c.visible);
    // The text may begin ahead of the item, since it takes in doc comments and attributes, while
    // both end together.
    EXPECT_LE(first.text_start, first.item_start);
    EXPECT_EQ(first.text_end, first.item_end);
    // The end is exclusive: the byte before it is the function's closing brace.
    EXPECT_EQ(src.text.substr(first.item_end - 1, 1), "}");
  }
}

TEST(DefinitionRunsTest, AlignmentGroupsCorrespondingSites) {
  const auto site = [](std::string_view path, std::string_view name) {
    return DefinitionSite{.path = std::string(path), .name = std::string(name)};
  };
  struct Case {
    std::string_view name;
    std::vector<DefinitionRun> runs;
    std::string_view refusal; // empty: aligned
  };
  const Case cases[] = {
      {"no runs", {}, "no definition sites"},
      {"a name differs",
       {{site("a.rs", "a"), site("a.rs", "b")}, {site("b.rs", "a"), site("b.rs", "c")}},
       "occurrences disagree on the definition run"},
      {"a run is shorter",
       {{site("a.rs", "a"), site("a.rs", "b")}, {site("b.rs", "a")}},
       "occurrences disagree on the definition run"},
      {"equal names align",
       {{site("a.rs", "a"), site("a.rs", "b")},
        {site("b.rs", "a"), site("b.rs", "b")},
        {site("c.rs", "a"), site("c.rs", "b")}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = align_definition_runs(c.runs);
    if (!c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.refusal);
      continue;
    }
    // `std::get` throws if a refusal came back, so the checks below can't run on groups that don't
    // exist.
    const auto& groups = std::get<DefinitionGroups>(got);
    ASSERT_EQ(groups.size(), 2u);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      ASSERT_EQ(groups[i].size(), c.runs.size());
      // Groups are the runs transposed. `groups[1][2]` is the second site of the third run, `b` of
      // `c.rs`.
      for (std::size_t k = 0; k < c.runs.size(); ++k)
        EXPECT_EQ(groups[i][k], c.runs[k][i]);
    }
  }
}

} // namespace
} // namespace kovrix::core::refactor
