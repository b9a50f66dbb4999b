#include "core/lang/languages.h"

extern "C" {
const TSLanguage* tree_sitter_rust(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"block_comment", "line_comment"};
constexpr std::string_view kIdents[] = {"field_identifier",
                                        "identifier",
                                        "metavariable",
                                        "primitive_type",
                                        "scoped_identifier",
                                        "scoped_type_identifier",
                                        "shorthand_field_identifier",
                                        "type_identifier"};
constexpr std::string_view kLiterals[] = {"boolean_literal",    "char_literal",
                                          "float_literal",      "integer_literal",
                                          "raw_string_literal", "string_literal"};

std::optional<std::string_view> normalise(std::string_view kind) {
  return normalise_with(kind, kDropped, kIdents, kLiterals);
}

constexpr std::string_view kRustParserExtensions[] = {"rs"};

} // namespace

std::string_view RustParser::name() const {
  return "rust";
}
std::span<const std::string_view> RustParser::extensions() const {
  return kRustParserExtensions;
}
const TSLanguage* RustParser::grammar() const {
  return tree_sitter_rust();
}
KindNormaliser RustParser::normaliser() const {
  return &normalise;
}
KindList RustParser::comment_kinds() const {
  return kDropped;
}

namespace {

using SV = std::string_view;
constexpr KindList kNone{};
constexpr SV kValueField[] = {"value"};

constexpr BindingSite kBindingSites[] = {
    {"let_declaration", kNone, "pattern"}, {"parameter", kNone, "pattern"},
    {"for_expression", kNone, "pattern"},  {"let_condition", kNone, "pattern"},
    {"match_arm", kValueField, "pattern"}, {"const_item", kNone, "name"},
};

constexpr SV kIdentifierKinds[] = {"identifier"};
constexpr SV kNonValueContexts[] = {"scoped_identifier", "use_declaration", "scoped_use_list",
                                    "use_list", "use_as_clause"};
constexpr KindFieldPair kMemberPositions[] = {{"call_expression", "function"},
                                              {"generic_function", "function"},
                                              {"macro_invocation", "macro"}};
constexpr SV kTypeFields[] = {"type", "return_type"};
const IdentifierTables kIdentifierTables{kIdentifierKinds, kNone, kNonValueContexts,
                                         kMemberPositions, kTypeFields};

constexpr SV kStatementContainers[] = {"block"};
constexpr SV kFunctionScopes[] = {"function_item"};
constexpr SV kTypeContainers[] = {"impl_item", "mod_item", "source_file"};
constexpr NestedScope kNestedScopes[] = {
    {"closure_expression", kNone, "parameters", std::nullopt},
    {"function_item", kNone, std::nullopt, "name"},
};
constexpr WriteSite kWriteSites[] = {
    {"assignment_expression", kNone, kNone, "left"},
    {"compound_assignment_expr", kNone, kNone, "left"},
};
const ScopeTables kScopeTables{kStatementContainers,
                               kFunctionScopes,
                               kTypeContainers,
                               kNestedScopes,
                               kNone,
                               kNone,
                               kNone,
                               kWriteSites,
                               kNone,
                               /*top_level_statements=*/false};

constexpr SV kLoops[] = {"for_expression", "while_expression", "loop_expression"};
constexpr ExitKind kExits[] = {
    {"return_expression", kNone}, {"try_expression", kNone},    {"await_expression", kNone},
    {"yield_expression", kNone},  {"break_expression", kLoops}, {"continue_expression", kLoops},
};
constexpr KindFieldPair kLiteralTypes[] = {
    {"integer_literal", "i64"},  {"float_literal", "f64"}, {"string_literal", "&'static str"},
    {"boolean_literal", "bool"}, {"char_literal", "char"},
};
const ExitTables kExitTables{kExits, kLiteralTypes, /*builder_flag=*/false};

} // namespace

std::span<const BindingSite> RustParser::binding_sites() const {
  return kBindingSites;
}
const IdentifierTables& RustParser::identifier_tables() const {
  return kIdentifierTables;
}
const ScopeTables* RustParser::scope_tables() const {
  return &kScopeTables;
}
const ExitTables* RustParser::exit_tables() const {
  return &kExitTables;
}

} // namespace kovrix::core::lang
