// The whole top-level Rust function definitions that one copy of a cluster consists of, and the
// lining up of those runs across copies. Reads raw tree-sitter nodes of a fresh parse of the
// whole file; decides nothing about whether the definitions may move.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovrix::core::refactor {

/// One top-level function definition inside one copy.
struct DefinitionSite {
  /// The copy's path as the report holds it.
  std::filesystem::path path;
  /// The text of the function's "name" field.
  std::string name;
  /// Start of the definition's text: its leading outer attributes and comments included.
  std::uint64_t text_start = 0;
  /// End of the definition's text: the item's end.
  std::uint64_t text_end = 0;
  /// The `function_item` node itself, without what leads it.
  std::uint64_t item_start = 0;
  std::uint64_t item_end = 0;
  /// The item carries `pub`, `pub(crate)`, `pub(super)` or `pub(in path)`.
  bool has_visibility = false;

  bool operator==(const DefinitionSite&) const = default;
};

/// Definition sites of one copy, in source order.
using DefinitionRun = std::vector<DefinitionSite>;
/// Group i holds the i-th site of every run, in run order; every group is as long as the list
/// of runs.
using DefinitionGroups = std::vector<std::vector<DefinitionSite>>;

/// The run of the copy [start, end): either the one top-level item that is the smallest named
/// node spanning the range, or two or more consecutive top-level items that the range overlaps
/// (touching a boundary does not count), every one a function definition whose body lies inside
/// the range. None otherwise. `root` is the root of the file's tree.
[[nodiscard]] std::optional<DefinitionRun> definition_run(TSNode root, std::uint64_t start,
                                                          std::uint64_t end,
                                                          std::string_view source,
                                                          const std::filesystem::path& path);

/// The site of a `function_item` whose body lies inside [start, end) and whose name is readable
/// UTF-8; none for anything else. The signature may lie outside the range.
[[nodiscard]] std::optional<DefinitionSite> definition_site(TSNode node, std::uint64_t start,
                                                            std::uint64_t end,
                                                            std::string_view source,
                                                            const std::filesystem::path& path);

/// Whether a comment's text is an inner doc comment (`//!` or `/*!`), which documents the
/// enclosing module rather than the item after it.
[[nodiscard]] bool is_inner_doc_comment(std::string_view text);

/// The start of the outer attributes and comments directly before `node` (blank lines between
/// them do not matter), or `node`'s own start. An inner doc comment or an unreadable comment
/// stops the walk back.
[[nodiscard]] std::uint64_t leading_trivia_start(TSNode node, std::string_view source);

/// Whether any node of the list is a visibility modifier.
[[nodiscard]] bool has_visibility_modifier(std::span<const TSNode> nodes);

/// The groups of corresponding sites, or a refusal text: "no definition sites" without runs,
/// "occurrences disagree on the definition run" when two runs differ in length or in a name.
[[nodiscard]] std::variant<DefinitionGroups, std::string>
align_definition_runs(std::span<const DefinitionRun> runs);

} // namespace kovrix::core::refactor
