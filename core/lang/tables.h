// Static per-language facts that the refactoring engine reads: where names are
// bound, which leaves are identifiers, where statements live, what writes a
// variable and what leaves a block. Constants of the program; never built at
// run time.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace kovrix::core::lang {

using KindList = std::span<const std::string_view>;
using KindFieldPair = std::pair<std::string_view, std::string_view>;

struct BindingSite {
  std::string_view kind;
  KindList scope_fields;
  std::optional<std::string_view> name_field;
};

struct IdentifierTables {
  KindList identifier_kinds;
  KindList implicit_names;
  KindList non_value_contexts;
  std::span<const KindFieldPair> member_positions;
  KindList type_fields;
};

struct NestedScope {
  std::string_view kind;
  KindList clause_kinds;
  std::optional<std::string_view> parameters_field;
  std::optional<std::string_view> name_field;
};

struct WriteSite {
  std::string_view kind;
  KindList operators;
  KindList target_kinds;
  std::optional<std::string_view> target_field;
};

struct ScopeTables {
  KindList statement_containers;
  KindList function_scope_kinds;
  KindList type_containers;
  std::span<const NestedScope> nested_scopes;
  KindList expression_binding_kinds;
  KindList expression_binding_scopes;
  KindList scope_declaration_kinds;
  std::span<const WriteSite> write_sites;
  KindList non_relocatable_kinds;
  bool top_level_statements = false;
};

struct ExitKind {
  std::string_view kind;
  KindList targets;
};

struct ExitTables {
  std::span<const ExitKind> exits;
  std::span<const KindFieldPair> literal_types;
  bool builder_flag = false;
};

} // namespace kovrix::core::lang
