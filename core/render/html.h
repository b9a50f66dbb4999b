// The self-contained HTML report: one page with inlined stylesheets, no script and no outside
// resource, that shows the run's metrics and every visible cluster as a card in collapsible
// bucket groups, with a checkbox filter made of generated CSS rules.
#pragma once

#include "core/report/records.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::render {

/// One switch of the page's filter.
struct Facet {
  std::string id;         // element id and class of the checkbox, e.g. "facet-identical"
  std::string selector;   // what the switch hides while unchecked
  std::string_view label; // chip text (static)
};

/// Clusters whose first occurrence lies in one language, in report order.
struct LanguageGroup {
  std::string_view language; // a language key from the registry, or "unknown"
  std::vector<const report::ReportCluster*> clusters;
};

/// The whole page, ending with "</html>" and no final newline. Cards read source files under
/// `root` (each at most once per call); without a root every snippet shows as unavailable.
/// `split_by_language` adds one section per language of the clusters. Never fails.
[[nodiscard]] std::string render_html(const report::Report& report,
                                      const std::optional<std::filesystem::path>& root,
                                      bool split_by_language);

/// One switch per present bucket when two or more buckets are present (bucket order), then
/// "Code clones" and "data table" when both categories are present.
[[nodiscard]] std::vector<Facet> report_facets(std::span<const report::ReportCluster> clusters);

/// Groups by the language of each cluster's first occurrence ("unknown" without one), in the
/// order the languages first appear; the groups point into `clusters`.
[[nodiscard]] std::vector<LanguageGroup>
clusters_by_language(std::span<const report::ReportCluster> clusters);

/// Heading text of a language key: the profile's display name, or "Other" for a key whose
/// profile has none (and for any key outside the registry).
[[nodiscard]] std::string_view language_display_name(std::string_view language);

} // namespace kovrix::core::render
