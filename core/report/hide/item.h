// The item filter: hides clusters whose copies are the same call, or the same run of calls,
// differing only in string-literal arguments (registrations, log lines, routes, table-like
// tests). Only C#, Rust, Python and Dart have call kinds here.
#pragma once

#include "core/report/hide/snippets.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// What the filter keeps of one call node.
struct CallSummary {
  /// Text of the call's "function" child.
  std::string callee;
  /// One entry per named child of "arguments": the text of a string literal, else none.
  std::vector<std::optional<std::string>> string_arguments;
  std::size_t argument_count = 0;
  friend bool operator==(const CallSummary&, const CallSummary&) = default;
};

/// Call node kinds of a language; empty for any other name.
[[nodiscard]] std::span<const std::string_view> call_kinds(std::string_view language);

/// Hide: one call per copy (or the same run of calls) with equal callees and argument counts
/// whose string-literal arguments differ.
[[nodiscard]] bool item_filter(std::span<const OccurrenceView> views);

/// None when the node has no "function" child or its text lies outside the source.
[[nodiscard]] std::optional<CallSummary> describe_call(TSNode node, std::string_view source);

/// The innermost call around the view's range, described.
[[nodiscard]] std::optional<CallSummary> enclosing_call(const OccurrenceView& view);

/// Appends, in pre-order, the summaries of the calls of `kinds` lying wholly inside
/// [start, end]; calls nested in arguments are included.
void calls_in_range(TSNode node, std::uint64_t start, std::uint64_t end,
                    std::span<const std::string_view> kinds, std::string_view source,
                    std::vector<CallSummary>& out);

/// The calls inside the view's range; none only without a tree.
[[nodiscard]] std::optional<std::vector<CallSummary>>
calls_in_occurrence(const OccurrenceView& view);

/// At least two calls, every string-literal position of the first is a string literal in all
/// others, and some text differs.
[[nodiscard]] bool string_arguments_differ(std::span<const CallSummary> calls);

} // namespace kovrix::core::cluster_filters
