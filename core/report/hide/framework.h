// The framework filter: the last per-language hide test. It hides copies that a language or
// framework makes people write again and again (TypeScript property lists, Dart field lists and
// widget files, five Rust shapes) and hands Python clusters to the Python shape filter.
#pragma once

#include "core/report/hide/snippets.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// What the Rust trait-implementation rule keeps of one "impl_item".
struct ImplItemInfo {
  std::string trait_name;
  std::string text;
  std::set<std::string> method_names;
};

/// The methods an implementation of the "LanguageParser" trait consists of.
inline const std::set<std::string> kLanguageParserMethods{"file_extensions", "grammar", "id",
                                                          "parse_and_normalize"};

/// Hide (true) or keep the cluster. Never fails: any missing tree, node or field keeps it.
[[nodiscard]] bool framework_filter(std::string_view language,
                                    std::span<const OccurrenceView> views);

/// What the TypeScript and Rust framework rules read of one copy's tree, worked out once and
/// kept as plain values; for the other languages every field keeps its default.
struct FrameworkFacts {
  bool property_signatures = false; // a run of property signatures in an object type
  /// The text of the copy's first "LanguageParser" implementation, when it has exactly the
  /// trait's methods.
  std::optional<std::string> language_parser_impl;
  std::optional<std::string> module_name; // `module_declaration_name`
  bool projection_chain = false;          // `has_projection_chain` over the trimmed range
  std::optional<std::vector<std::string>> match_arms; // `match_arm_patterns`
  bool struct_fields = false;                         // the copy is a run of struct fields

  /// Roughly the heap bytes the values hold, for accounting.
  [[nodiscard]] std::size_t heap_bytes() const;
};

/// The framework values of one copy, read from its view (which needs its tree).
[[nodiscard]] FrameworkFacts framework_facts(const OccurrenceView& view);

/// True when this family's rules read nothing of a copy's tree beyond its `FrameworkFacts`.
[[nodiscard]] bool judged_by_framework_facts(lang::FrameworkRules rules);

/// `framework_filter` over the copies' values, in copy order, for a language whose rules are
/// judged by them; `views` give only the copies' texts, files and language (no tree is read).
[[nodiscard]] bool framework_filter(std::string_view language,
                                    std::span<const OccurrenceView> views,
                                    std::span<const FrameworkFacts* const> copies);

/// "object_type" and "interface_body" are bodies; export, interface and type-alias
/// declarations give their first child's body; other kinds have none.
[[nodiscard]] std::optional<TSNode> object_member_body(TSNode node);

/// Trait name (the header text between "impl " and " for "), whole text and function names.
[[nodiscard]] std::optional<ImplItemInfo> impl_item_info(TSNode node, std::string_view source);

/// The infos of the "impl_item"s lying inside [start, end), in pre-order.
[[nodiscard]] std::vector<ImplItemInfo>
collect_impl_items(TSNode root, std::uint64_t start, std::uint64_t end, std::string_view source);

/// The name of a body-less "mod_item", or the argument of a "use_declaration", spanning exactly
/// the occurrence's strictly trimmed range.
[[nodiscard]] std::optional<std::string_view> module_declaration_name(const OccurrenceView& view);

/// Somewhere overlapping [start, end): recv.iter().map(|p| p.field.method(..)).collect().
[[nodiscard]] bool has_projection_chain(TSNode node, std::uint64_t start, std::uint64_t end,
                                        std::string_view source);

/// The receiver of `recv.name` (a "generic_function" is looked through), or none.
[[nodiscard]] std::optional<TSNode> method_access_receiver(TSNode callee, std::string_view source,
                                                           std::string_view name);

/// Pattern texts of the match arms of one "match_block" overlapping the trimmed range.
[[nodiscard]] std::optional<std::vector<std::string_view>>
match_arm_patterns(const OccurrenceView& view);

/// The first named child of kind "field_declaration_list".
[[nodiscard]] std::optional<TSNode> first_field_declaration_list(TSNode node);

/// Overlapping children are fields, attributes or comments, with at least one field.
[[nodiscard]] bool is_field_run(TSNode list, std::uint64_t start, std::uint64_t end);

} // namespace kovrix::core::cluster_filters
