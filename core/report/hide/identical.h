// The identical-occurrence test: whether a cluster's copies are the same code once whitespace
// is disregarded, or, in C#, hold the same method declarations whatever lies between them.
#pragma once

#include "core/base/text.h"
#include "core/report/hide/snippets.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// Equal texts after `collapse_whitespace`, or (all files C#) the same non-empty list of
/// method texts in every occurrence. A missing source or tree only makes a rule fail.
[[nodiscard]] bool occurrences_equivalent(std::span<const OccurrenceSpan> occurrences,
                                          const FileTable& files, SnippetTrees& snippet_trees);

/// True for fewer than two occurrences; false when a source is missing or a range lies outside
/// it; otherwise whether all collapsed texts are equal.
[[nodiscard]] bool occurrence_texts_equal(std::span<const OccurrenceSpan> occurrences,
                                          const FileTable& files);

using text::collapse_whitespace;

/// Appends the collapsed texts of the outermost C# "method_declaration"s lying wholly inside
/// [start, end], in source order.
void collect_method_texts(TSNode node, std::uint64_t start, std::uint64_t end,
                          std::string_view source, std::vector<std::string>& out);

} // namespace kovrix::core::cluster_filters
