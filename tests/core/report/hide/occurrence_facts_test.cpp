// Built outside the unity batches: with these declarations in reach, the filters' names no longer
// pass unqualified as arguments in the other filter tests.
#include "core/report/hide/occurrence_facts.h"

#include "core/report/hide/enclosing.h"
#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;
using testing::FilterCase;

TEST(OccurrenceFactsTest, TheSignatureRuleJudgesPerCopyValuesAsItJudgesTheViews) {
  const std::vector<FilterCase> cases = {
      {"go String methods in three files, bodies differ",
       "go",
       {"package a\n⟦func (a A) String() string { return \"a\" }⟧\n",
        "package b\n⟦func (b B) String() string { return fmt.Sprint(b.n) }⟧\n",
        "package c\n⟦func (c C) String() string { return c.name }⟧\n"},
       true},
      {"go String copied with a comment and new layout",
       "go",
       {"package a\n⟦func (t T) String() string { return t.name }⟧\n",
        "package b\n⟦func (t T) String() string {\n\t// the name\n\n\treturn t.name\n}⟧\n"},
       false},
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
      {"javascript named functions in two files, bodies differ",
       "javascript",
       {"⟦function load() { return read(1); }⟧\n", "⟦function load() { return read(2); }⟧\n"},
       true},
  };
  for (const auto& t : cases) {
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
