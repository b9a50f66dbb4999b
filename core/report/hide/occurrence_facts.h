// What the hide rules that judge each copy on its own read of one copy, worked out once from the
// copy's raw tree and kept as plain values: a live report build keeps them for the copies of the
// clusters it judged, so that a cluster judged again after an edit elsewhere reads its unchanged
// copies from here instead of parsing their files again.
#pragma once

#include "core/report/hide/decorator.h"
#include "core/report/hide/framework.h"
#include "core/report/hide/item.h"
#include "core/report/hide/member_list.h"
#include "core/report/hide/snippets.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// One copy's values for the signature, body, item, decorator and member-list filters.
struct OccurrenceFacts {
  std::uint32_t file_id = 0;
  std::optional<std::string> function_name;
  std::optional<TokenDigest> body_digest;
  std::optional<TokenDigest> body_shape;
  /// Grammar kind names, static for the process.
  std::optional<std::vector<std::string_view>> header_body_kinds;
  std::optional<CallSummary> enclosing_call;
  std::optional<std::vector<CallSummary>> calls;
  std::optional<DefinitionClass> definition_class;
  MemberListEntry member_list;
  FrameworkFacts framework;

  /// Roughly the heap bytes the values hold, for accounting.
  [[nodiscard]] std::size_t heap_bytes() const;
};

/// The values of one copy, read from its view (which needs its tree).
[[nodiscard]] OccurrenceFacts occurrence_facts(const OccurrenceView& view);

/// True when a cluster of this language is judged by nothing but the per-copy filters below and
/// by its copies' texts: framework rules (if any) judged by per-copy values, no collection
/// literals taken for data, no method lists compared.
[[nodiscard]] bool judged_by_copy_facts(std::string_view language);

/// `signature_filter`, `body_filter`, `item_filter`, `decorator_filter` and
/// `member_list_filter` over the values of the copies, in copy order; each gives what the filter
/// gives over the copies' views.
[[nodiscard]] bool signature_filter(std::span<const OccurrenceFacts* const> copies);
[[nodiscard]] bool body_filter(std::span<const OccurrenceFacts* const> copies);
[[nodiscard]] bool item_filter(std::span<const OccurrenceFacts* const> copies);
[[nodiscard]] bool decorator_filter(std::span<const OccurrenceFacts* const> copies);
[[nodiscard]] bool member_list_filter(std::span<const OccurrenceFacts* const> copies);
/// `framework_filter` over the values of the copies; `views` (trees not needed) give their
/// texts, files and language.
[[nodiscard]] bool framework_filter(std::string_view language,
                                    std::span<const OccurrenceView> views,
                                    std::span<const OccurrenceFacts* const> copies);

} // namespace kovrix::core::cluster_filters
