// The member-list filter: hides same-shape clusters inside one class whose copies are runs of
// class members (fields, one-line accessors) that look alike only because members do, or, in
// Dart, single members that merely delegate to a field or parameter.
#pragma once

#include "core/report/hide/snippets.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// Hide: every copy spans at least two members of its innermost class-like body, or (Dart) is
/// one delegating member whose body text no other copy repeats. No copies: hide.
[[nodiscard]] bool member_list_filter(std::span<const OccurrenceView> views);

/// What the member-list filter makes of one copy: none when the copy fails it; an empty entry
/// when the copy spans at least two members; the token digest of the delegating body of a copy
/// that is one delegating member.
using MemberListEntry = std::optional<std::optional<TokenDigest>>;
[[nodiscard]] MemberListEntry member_list_entry(const OccurrenceView& view);

/// `member_list_filter` over the copies' entries, in copy order: every entry present and no
/// delegating body repeated.
[[nodiscard]] bool member_list_rule(std::span<const MemberListEntry* const> entries);

/// The first node of the kind in pre-order, the node itself included.
[[nodiscard]] std::optional<TSNode> first_node_of_kind(TSNode node, std::string_view kind);

/// Named children whose kind is not exactly "comment".
[[nodiscard]] std::vector<TSNode> non_comment_named_children(TSNode node);

/// The node's kind and every named descendant's kind are in the Dart delegation vocabulary.
[[nodiscard]] bool is_simple_dart_subtree(TSNode node);

/// The node or a named descendant is an "identifier" with this text.
[[nodiscard]] bool mentions_identifier(TSNode node, std::string_view source, std::string_view name);

/// The declaration's first identifier is mentioned in the return statement.
[[nodiscard]] bool returns_declared_variable(TSNode declaration, TSNode return_statement,
                                             std::string_view source);

/// Every node of the kinds in pre-order, the node itself and nested ones included.
[[nodiscard]] std::vector<TSNode> collect_nodes_of_kinds(TSNode node,
                                                         std::span<const std::string_view> kinds);

/// A method call x.m(...), x?.m(...) or x.m<T>(...) on a receiver named in `names`.
[[nodiscard]] bool is_delegated_call(TSNode node, std::string_view source,
                                     std::span<const std::string_view> names);

[[nodiscard]] bool contains_delegated_call(TSNode node, std::string_view source,
                                           std::span<const std::string_view> names);

/// Every call of the body delegates to a field or parameter of the class, or only passes on
/// such delegations and locals, and at least one call delegates directly.
[[nodiscard]] bool is_delegating_body(TSNode function_body, TSNode class_body, TSNode member,
                                      std::string_view source);

} // namespace kovrix::core::cluster_filters
