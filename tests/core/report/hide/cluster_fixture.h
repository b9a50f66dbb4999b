// Builds occurrence views from annotated snippets: each ⟦…⟧ pair in a file's text marks one
// occurrence (the markers are removed). Header-only, shared by the cluster-filter tests.
#pragma once

#include "core/report/hide/snippets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters::testing {

inline constexpr std::string_view kOpen = "\xE2\x9F\xA6";  // ⟦
inline constexpr std::string_view kClose = "\xE2\x9F\xA7"; // ⟧

/// A cluster under test: files added in order get ids 1, 2, ...; every marked range becomes an
/// occurrence in the order it appears. The views borrow the fixture's table: keep it in place.
class ClusterFixture {
public:
  explicit ClusterFixture(std::string language) : language_(std::move(language)) {
    files.add("unused"); // ids start at 1, as they may in a run
  }
  ClusterFixture(const ClusterFixture&) = delete;
  ClusterFixture& operator=(const ClusterFixture&) = delete;

  /// Adds a file; returns its id.
  std::uint32_t file(std::string_view annotated) {
    const std::uint32_t id = files.add("f" + std::to_string(files.size()));
    std::string text;
    std::uint64_t open_at = 0;
    for (std::size_t i = 0; i < annotated.size();) {
      if (annotated.substr(i).starts_with(kOpen)) {
        open_at = text.size();
        i += kOpen.size();
      } else if (annotated.substr(i).starts_with(kClose)) {
        spans.push_back(OccurrenceSpan{open_at, text.size(), id});
        i += kClose.size();
      } else {
        text.push_back(annotated[i++]);
      }
    }
    files.analyse(id, lang::language_id(language_));
    files.install(id, {.bytes = std::move(text), .root = {}, .fingerprints = {}});
    return id;
  }

  /// Adds an occurrence with explicit offsets in an existing file.
  void occurrence(std::uint32_t file_id, std::uint64_t start, std::uint64_t end) {
    spans.push_back(OccurrenceSpan{start, end, file_id});
  }

  /// One view per marked occurrence. A fixture that yields fewer (a bad range, a failed view
  /// build) fails the test rather than handing the filter a shorter list: several rules hold
  /// vacuously for no occurrences, so a broken fixture would pass as "hidden".
  std::vector<OccurrenceView> views() {
    auto v = occurrence_views(spans, language_, trees);
    if (!v) {
      ADD_FAILURE() << "fixture yields no views";
      return {};
    }
    EXPECT_EQ(v->size(), spans.size()) << "fixture lost occurrences";
    return std::move(*v);
  }

  std::string_view source(std::uint32_t id) const { return *files.bytes(id); }

  FileTable files;
  std::vector<OccurrenceSpan> spans;
  SnippetTrees trees{files};

private:
  std::string language_;
};

/// One table row: a cluster of annotated files in one language and whether the filter (or rule)
/// under test answers true for it.
struct FilterCase {
  const char* name;
  const char* language;
  std::vector<std::string> files;
  bool expected;
};

/// The same row for a table whose clusters all share one language.
struct RuleCase {
  const char* name;
  std::vector<std::string> files;
  bool expected;
};

/// Checks `filter(views)` against each row, one fixture per row.
template <typename Filter>
void expect_filter_cases(Filter&& filter, const std::vector<FilterCase>& cases) {
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClusterFixture c(t.language);
    for (const auto& f : t.files)
      c.file(f);
    EXPECT_EQ(filter(std::span<const OccurrenceView>(c.views())), t.expected);
  }
}

/// `expect_filter_cases` for rows whose files are all in `language`.
template <typename Rule>
void expect_rule_cases(std::string_view language, Rule&& rule, const std::vector<RuleCase>& cases) {
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClusterFixture c{std::string(language)};
    for (const auto& f : t.files)
      c.file(f);
    EXPECT_EQ(rule(std::span<const OccurrenceView>(c.views())), t.expected);
  }
}

} // namespace kovrix::core::cluster_filters::testing
