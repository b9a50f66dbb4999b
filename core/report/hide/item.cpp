/*
 * Reduces call nodes of a syntax tree to callee text, argument count and string-literal texts, and
 * judges from these summaries whether a cluster's copies differ only in their strings. item_filter
 * first tries the call around each copy and, when that rule fails, the calls inside each copy.
 * Both routes build their summaries through describe_call, and the rules compare them position by
 * position with string_arguments_differ.
 */
#include "core/report/hide/item.h"

#include "core/lang/language.h"
#include "core/report/hide/per_copy_rules.h"

#include <array>

namespace kovrix::core::cluster_filters {

namespace {

constexpr std::array<std::string_view, 5> kStringLiteralKinds{
    "string", "string_literal", "concatenated_string", "verbatim_string_literal",
    "interpolated_string_expression"};

} // namespace

std::span<const std::string_view> call_kinds(std::string_view language) {
  return lang::profile_named(language).call_kinds;
}

std::optional<CallSummary> describe_call(TSNode node, std::string_view source) {
  // A Rust macro invocation has no "function" child, so macros are never described.
  const auto callee = field_child(node, "function");
  if (!callee)
    return std::nullopt;
  const auto callee_text = node_text(*callee, source);
  if (!callee_text)
    return std::nullopt;
  CallSummary summary{
      .callee = std::string(*callee_text), .string_arguments = {}, .argument_count = 0};
  const auto arguments = field_child(node, "arguments");
  if (!arguments)
    return summary;
  const auto children = named_children(*arguments);
  summary.argument_count = children.size();
  for (const TSNode child : children) {
    TSNode argument = child;
    // Some grammars wrap each argument in an "argument" node; its first named child is tested
    // instead, so a literal inside the wrapper is still seen. An empty wrapper stays as it is and
    // gives none.
    if (kind_is(child, "argument")) {
      const auto inner = named_children(child);
      if (!inner.empty())
        argument = inner.front();
    }
    std::optional<std::string> entry;
    if (kind_in(argument, kStringLiteralKinds))
      if (const auto text = node_text(argument, source))
        entry = std::string(*text);
    // Pushed even when none, so that an index means the same argument in each summary: f(x, "a")
    // gives {none, "a"} with a count of 2.
    summary.string_arguments.push_back(std::move(entry));
  }
  return summary;
}

std::optional<CallSummary> enclosing_call(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto call = innermost_around(view, call_kinds(view.language));
  if (!call)
    return std::nullopt;
  return describe_call(*call, view.source);
}

void calls_in_range(TSNode node, std::uint64_t start, std::uint64_t end,
                    std::span<const std::string_view> kinds, std::string_view source,
                    std::vector<CallSummary>& out) {
  walk_named_within(node, start, end, [&](TSNode n) {
    // Only a subtree wholly outside the range is pruned. A node that merely overlaps it is not
    // recorded but is still searched, as calls further down may fit.
    if (ts_node_end_byte(n) < start || ts_node_start_byte(n) > end)
      return Walk::Skip;
    if (lies_inside(n, start, end) && kind_in(n, kinds))
      if (auto summary = describe_call(n, source))
        out.push_back(std::move(*summary));
    return Walk::Descend;
  });
}

std::optional<std::vector<CallSummary>> calls_in_occurrence(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  std::vector<CallSummary> calls;
  calls_in_range(root_of(view.tree), view.start_byte, view.end_byte, call_kinds(view.language),
                 view.source, calls);
  return calls;
}

bool string_arguments_differ(std::span<const CallSummary> calls) {
  if (calls.size() < 2)
    return false;
  const auto& first = calls.front().string_arguments;
  bool differs = false;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (!first[i])
      continue;
    for (const auto& call : calls.subspan(1)) {
      // One missing literal settles the answer, even after an earlier position differed: {"a",
      // "b"} against {"c", none} gives false.
      if (i >= call.string_arguments.size() || !call.string_arguments[i])
        return false;
      if (*call.string_arguments[i] != *first[i])
        differs = true;
    }
  }
  return differs;
}

bool item_filter(std::span<const OccurrenceView> views) {
  return per_copy::enclosing_call_rule(views, enclosing_call) ||
         per_copy::contained_calls_rule(views, calls_in_occurrence);
}

} // namespace kovrix::core::cluster_filters
