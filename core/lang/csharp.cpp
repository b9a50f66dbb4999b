#include "core/lang/languages.h"

extern "C" {
const TSLanguage* tree_sitter_c_sharp(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"comment"};
constexpr std::string_view kIdents[] = {"identifier", "predefined_type", "type_parameter"};
constexpr std::string_view kLiterals[] = {
    "boolean_literal", "character_literal", "integer_literal", "interpolated_string_text",
    "null_literal",    "real_literal",      "string_literal",  "verbatim_string_literal"};

std::optional<std::string_view> normalise(std::string_view kind) {
  return normalise_with(kind, kDropped, kIdents, kLiterals);
}

constexpr std::string_view kCSharpParserExtensions[] = {"cs"};

} // namespace

std::string_view CSharpParser::name() const {
  return "csharp";
}
std::span<const std::string_view> CSharpParser::extensions() const {
  return kCSharpParserExtensions;
}
const TSLanguage* CSharpParser::grammar() const {
  return tree_sitter_c_sharp();
}
KindNormaliser CSharpParser::normaliser() const {
  return &normalise;
}
KindList CSharpParser::comment_kinds() const {
  return kDropped;
}

namespace {

using SV = std::string_view;
constexpr KindList kNone{};

constexpr BindingSite kBindingSites[] = {
    {"variable_declarator", kNone, "name"},    {"parameter", kNone, "name"},
    {"foreach_statement", kNone, "left"},      {"catch_declaration", kNone, "name"},
    {"declaration_expression", kNone, "name"},
};

constexpr SV kIdentifierKinds[] = {"identifier"};
constexpr SV kImplicitNames[] = {"implicit_parameter"};
constexpr SV kNonValueContexts[] = {"generic_name",    "type_argument_list",    "qualified_name",
                                    "using_directive", "namespace_declaration", "attribute_list"};
constexpr KindFieldPair kMemberPositions[] = {{"member_access_expression", "name"},
                                              {"member_binding_expression", "name"},
                                              {"invocation_expression", "function"},
                                              {"attribute", "name"}};
constexpr SV kTypeFields[] = {"type"};
const IdentifierTables kIdentifierTables{kIdentifierKinds, kImplicitNames, kNonValueContexts,
                                         kMemberPositions, kTypeFields};

constexpr SV kStatementContainers[] = {"block", "switch_section"};
constexpr SV kFunctionScopes[] = {"method_declaration", "accessor_declaration",
                                  "local_function_statement"};
constexpr SV kTypeContainers[] = {"class_declaration", "struct_declaration", "record_declaration"};
constexpr NestedScope kNestedScopes[] = {
    {"lambda_expression", kNone, "parameters", std::nullopt},
    {"anonymous_method_expression", kNone, std::nullopt, std::nullopt},
    {"local_function_statement", kNone, std::nullopt, "name"},
};
constexpr SV kIncDec[] = {"++", "--"};
constexpr SV kRefOut[] = {"ref", "out"};
constexpr SV kTupleExpression[] = {"tuple_expression"};
constexpr SV kPostfix[] = {"postfix_unary_expression"};
constexpr SV kPrefix[] = {"prefix_unary_expression"};
constexpr SV kArgument[] = {"argument"};
constexpr WriteSite kWriteSites[] = {
    {"assignment_expression", kNone, kTupleExpression, "left"},
    {"postfix_unary_expression", kIncDec, kPostfix, std::nullopt},
    {"prefix_unary_expression", kIncDec, kPrefix, std::nullopt},
    {"argument", kRefOut, kArgument, std::nullopt},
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

constexpr SV kLoopsAndSwitch[] = {"for_statement", "foreach_statement", "while_statement",
                                  "do_statement", "switch_statement"};
constexpr SV kLoops[] = {"for_statement", "foreach_statement", "while_statement", "do_statement"};
constexpr SV kTry[] = {"try_statement"};
constexpr ExitKind kExits[] = {
    {"return_statement", kNone},
    {"yield_statement", kNone},
    {"goto_statement", kNone},
    {"await_expression", kNone},
    {"break_statement", kLoopsAndSwitch},
    {"continue_statement", kLoops},
    {"throw_statement", kTry},
    {"throw_expression", kTry},
};
constexpr KindFieldPair kLiteralTypes[] = {
    {"integer_literal", "int"},   {"real_literal", "double"},
    {"string_literal", "string"}, {"verbatim_string_literal", "string"},
    {"boolean_literal", "bool"},  {"character_literal", "char"},
};
const ExitTables kExitTables{kExits, kLiteralTypes, /*builder_flag=*/true};

} // namespace

std::span<const BindingSite> CSharpParser::binding_sites() const {
  return kBindingSites;
}
const IdentifierTables& CSharpParser::identifier_tables() const {
  return kIdentifierTables;
}
const ScopeTables* CSharpParser::scope_tables() const {
  return &kScopeTables;
}
const ExitTables* CSharpParser::exit_tables() const {
  return &kExitTables;
}

} // namespace kovrix::core::lang
