/*
 * Checks the JSON text a merge plan turns into and the order its edits are sorted into. One test
 * compares a refused and a mechanical plan with whole expected strings, so an added, renamed or
 * reordered key fails. The other sorts scrambled edits in place and checks each neighbouring pair.
 */
#include "core/refactor/plan.h"

#include "core/base/json/value.h"
#include "core/refactor/wire_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::refactor {
namespace {

TEST(PlanTest, MergePlanJson) {
  MergePlan mechanical;
  mechanical.cluster_id = "c0ffee";
  mechanical.language = "rust";
  mechanical.helper_name = "merged_c0ffee";
  mechanical.helper_body = "let x = p0;";
  // The two flags are is_thunk, then is_required, as the expected text shows: p0 is required
  // without a default, p1 is a thunk whose quoted default must come out escaped.
  mechanical.parameters = {
      {"p0", "i64", false, true, std::nullopt, {"1", "2"}},
      {"p1", "&'static str", true, false, "\"a\"", {}},
  };
  const std::vector<FileEdits> files = {{"/w/a.rs", {{"merged_c0ffee(1);", 0, 3}}, "abc"}};
  mechanical.workspace_edit = wire_workspace_edit(files, kMergeAnnotationId, kMergeAnnotationLabel);
  // The table below dereferences this optional while it is being built, so the test must stop here
  // if it is empty.
  ASSERT_TRUE(mechanical.workspace_edit.has_value());

  struct Case {
    const char* name;
    MergePlan plan;
    std::string expected;
  };
  const Case cases[] = {
      {"refused", refused_merge_plan("c0ffee", "rust", "no merge sites"),
       R"({"cluster_id":"c0ffee","helper_body":"","helper_name":"","language":"rust",)"
       R"("parameters":[],"verdict":{"kind":"ai_or_human","reason":"no merge sites"},)"
       R"("workspace_edit":null})"},
      {"mechanical", mechanical,
       R"({"cluster_id":"c0ffee","helper_body":"let x = p0;","helper_name":"merged_c0ffee",)"
       R"("language":"rust","parameters":[{"default_value":null,"is_required":true,)"
       R"("is_thunk":false,"name":"p0","per_site_arguments":["1","2"],"type_name":"i64"},)"
       R"({"default_value":"\"a\"","is_required":false,"is_thunk":true,"name":"p1",)"
       R"("per_site_arguments":[],"type_name":"&'static str"}],"verdict":{"kind":"mechanical"},)"
       R"("workspace_edit":)" +
           json::compact_text(*mechanical.workspace_edit) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::compact_text(merge_plan_to_json(c.plan)), c.expected);
  }
}

// Long lists (more than 20 edits) follow the same rule as short ones: largest start first, and
// edits with the same start in the order they were built.
TEST(PlanTest, SortPutsTheEditNearestTheEndFirstAndKeepsTiesInOrder) {
  for (const std::size_t count : {std::size_t{5}, std::size_t{25}}) {
    SCOPED_TRACE(count);
    std::vector<PlanEdit> edits;
    for (std::size_t i = 0; i < count; ++i) {
      // For count 5 the starts are 0, 30, 20, 10, 0, so the sorted edits read 1, 2, 3, 0, 4.
      const std::uint64_t start = (i * 7) % 4 * 10; // starts 0, 10, 20, 30 in a scrambled order
      edits.push_back({std::to_string(i), start, start + (i % 3)});
    }
    sort_edits_from_end(edits);
    ASSERT_EQ(edits.size(), count);
    for (std::size_t k = 1; k < edits.size(); ++k) {
      const PlanEdit& a = edits[k - 1];
      const PlanEdit& b = edits[k];
      // The text is the build index, which must rise among ties. It is compared as a number
      // because the string "10" sorts before "9".
      EXPECT_TRUE(a.start_byte > b.start_byte ||
                  (a.start_byte == b.start_byte && std::stoul(a.new_text) < std::stoul(b.new_text)))
          << "edit " << a.new_text << " before edit " << b.new_text;
    }
  }
}

} // namespace
} // namespace kovrix::core::refactor
