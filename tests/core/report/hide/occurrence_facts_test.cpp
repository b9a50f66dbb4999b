// Built outside the unity batches: with these declarations in reach, the filters' names no longer
// pass unqualified as arguments in the other filter tests.
#include "core/report/hide/occurrence_facts.h"

#include "core/report/hide/enclosing.h"
#include "tests/core/report/hide/cluster_fixture.h"
#include "tests/core/report/hide/signature_cases.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;
using testing::signature_filter_cases;

TEST(OccurrenceFactsTest, TheSignatureRuleJudgesPerCopyValuesAsItJudgesTheViews) {
  for (const auto& t : signature_filter_cases()) {
    SCOPED_TRACE(t.name);
    ClusterFixture c(t.language);
    for (const auto& f : t.files)
      c.file(f);
    const std::vector<OccurrenceView> views = c.views();
    std::vector<OccurrenceFacts> facts;
    for (const OccurrenceView& view : views)
      facts.push_back(occurrence_facts(view));
    std::vector<const OccurrenceFacts*> copies;
    for (const OccurrenceFacts& f : facts)
      copies.push_back(&f);
    EXPECT_EQ(signature_filter(std::span<const OccurrenceView>(views)), t.expected);
    EXPECT_EQ(signature_filter(std::span<const OccurrenceFacts* const>(copies)), t.expected);
  }
}

} // namespace
} // namespace kovrix::core::cluster_filters
