/*
 * Turns a byte range of a parsed Rust file into the functions it covers, then matches such runs
 * across several occurrences. A range yields a run only if it takes in the whole body of each
 * function it selects, and anything else it touches at the top level rejects it. Each site keeps
 * two extents, one with the comments and attributes above the function and one without. Aligning
 * regroups the sites from one run per occurrence to one group per function.
 */
#include "core/refactor/rust/definition_runs.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/tree_helpers.h"

namespace kovrix::core::refactor {

bool is_inner_doc_comment(std::string_view text) {
  return text.starts_with("//!") || text.starts_with("/*!");
}

std::uint64_t leading_trivia_start(TSNode node, std::string_view source) {
  std::uint64_t start = ts_node_start_byte(node);
  // Walks backwards over siblings, so the start moves up past each comment or attribute until some
  // other item, or an inner doc comment, ends the walk. Blank lines do not end it.
  for (TSNode prev = ts_node_prev_named_sibling(node); !ts_node_is_null(prev);
       prev = ts_node_prev_named_sibling(prev)) {
    if (lang::kind_is(prev, "line_comment") || lang::kind_is(prev, "block_comment")) {
      const auto text = node_text(prev, source);
      if (!text)
        break;
      // An inner doc comment belongs to the enclosing module, not to the function below it.
      if (is_inner_doc_comment(*text))
        break;
    } else if (!lang::kind_is(prev, "attribute_item")) {
      break;
    }
    start = ts_node_start_byte(prev);
  }
  return start;
}

bool has_visibility_modifier(std::span<const TSNode> nodes) {
  for (const TSNode node : nodes)
    if (lang::kind_is(node, "visibility_modifier"))
      return true;
  return false;
}

std::optional<DefinitionSite> definition_site(TSNode node, std::uint64_t start, std::uint64_t end,
                                              std::string_view source,
                                              const std::filesystem::path& path) {
  if (!lang::kind_is(node, "function_item"))
    return std::nullopt;
  // Only the body has to lie inside the range; the signature may begin before it. With a body at
  // 130 to 200, a range of 120 to 200 passes and 140 to 200 does not.
  const auto body = lang::field_child(node, "body");
  if (!body || ts_node_start_byte(*body) < start || ts_node_end_byte(*body) > end)
    return std::nullopt;
  const auto name_node = lang::field_child(node, "name");
  if (!name_node)
    return std::nullopt;
  const auto name = node_text(*name_node, source);
  if (!name)
    return std::nullopt;
  const auto children = lang::named_children(node);
  return DefinitionSite{
      .path = path,
      .name = std::string(*name),
      .text_start = leading_trivia_start(node, source),
      .text_end = ts_node_end_byte(node),
      .item_start = ts_node_start_byte(node),
      .item_end = ts_node_end_byte(node),
      .has_visibility = has_visibility_modifier(children),
  };
}

std::optional<DefinitionRun> definition_run(TSNode root, std::uint64_t start, std::uint64_t end,
                                            std::string_view source,
                                            const std::filesystem::path& path) {
  const TSNode smallest = ts_node_named_descendant_for_byte_range(
      root, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
  if (!ts_node_is_null(smallest)) {
    const TSNode parent = ts_node_parent(smallest);
    if (lang::kind_is(parent, "source_file"))
      if (auto site = definition_site(smallest, start, end, source, path))
        return DefinitionRun{std::move(*site)};
  }
  DefinitionRun run;
  for (const TSNode child : lang::named_children(root)) {
    // The range is half-open: for 100 to 200, a child ending at 100 or starting at 200 is skipped.
    // A comment between two functions is a named child too, so it ends the run with no result.
    if (ts_node_end_byte(child) <= start || ts_node_start_byte(child) >= end)
      continue;
    auto site = definition_site(child, start, end, source, path);
    if (!site)
      return std::nullopt;
    run.push_back(std::move(*site));
  }
  // A single function is accepted only by the branch above, when it is itself the smallest node
  // around the range.
  if (run.size() < 2)
    return std::nullopt;
  return run;
}

std::variant<DefinitionGroups, std::string>
align_definition_runs(std::span<const DefinitionRun> runs) {
  if (runs.empty())
    return std::string("no definition sites");
  const auto& first = runs.front();
  for (const auto& run : runs) {
    if (run.size() != first.size())
      return std::string("occurrences disagree on the definition run");
    for (std::size_t i = 0; i < run.size(); ++i)
      if (run[i].name != first[i].name)
        return std::string("occurrences disagree on the definition run");
  }
  // Runs {a, b} and {a, b} become groups {a, a} and {b, b}, each in the order of the runs. The
  // same names in another order were rejected above.
  DefinitionGroups groups(first.size());
  for (std::size_t i = 0; i < first.size(); ++i)
    for (const auto& run : runs)
      groups[i].push_back(run[i]);
  return groups;
}

} // namespace kovrix::core::refactor
