#include "core/lang/languages.h"

extern "C" {
const TSLanguage* tree_sitter_python(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"comment"};
constexpr std::string_view kIdents[] = {"identifier", "type"};
constexpr std::string_view kLiterals[] = {
    "concatenated_string", "ellipsis", "false", "float", "integer", "none", "string", "true"};

std::optional<std::string_view> normalise(std::string_view kind) {
  return normalise_with(kind, kDropped, kIdents, kLiterals);
}

constexpr std::string_view kPythonParserExtensions[] = {"py"};

} // namespace

std::string_view PythonParser::name() const {
  return "python";
}
std::span<const std::string_view> PythonParser::extensions() const {
  return kPythonParserExtensions;
}
const TSLanguage* PythonParser::grammar() const {
  return tree_sitter_python();
}
KindNormaliser PythonParser::normaliser() const {
  return &normalise;
}
KindList PythonParser::comment_kinds() const {
  return kDropped;
}

namespace {

using SV = std::string_view;
constexpr KindList kNone{};

constexpr BindingSite kBindingSites[] = {
    {"assignment", kNone, "left"},
    {"for_statement", kNone, "left"},
    {"for_in_clause", kNone, "left"},
    {"named_expression", kNone, "name"},
    {"as_pattern", kNone, "alias"},
    {"global_statement", kNone, std::nullopt},
    {"nonlocal_statement", kNone, std::nullopt},
    {"import_statement", kNone, std::nullopt},
    {"import_from_statement", kNone, std::nullopt},
    {"parameters", kNone, std::nullopt},
    {"lambda_parameters", kNone, std::nullopt},
};

constexpr SV kIdentifierKinds[] = {"identifier"};
constexpr SV kNonValueContexts[] = {"dotted_name"};
constexpr KindFieldPair kMemberPositions[] = {{"attribute", "attribute"},
                                              {"keyword_argument", "name"}};
constexpr SV kTypeFields[] = {"type"};
const IdentifierTables kIdentifierTables{kIdentifierKinds, kNone, kNonValueContexts,
                                         kMemberPositions, kTypeFields};

constexpr SV kStatementContainers[] = {"block", "module"};
constexpr SV kFunctionScopes[] = {"function_definition"};
constexpr SV kTypeContainers[] = {"class_definition", "module"};
constexpr SV kForInClause[] = {"for_in_clause"};
constexpr NestedScope kNestedScopes[] = {
    {"function_definition", kNone, std::nullopt, "name"},
    {"lambda", kNone, "parameters", std::nullopt},
    {"class_definition", kNone, std::nullopt, "name"},
    {"list_comprehension", kForInClause, std::nullopt, std::nullopt},
    {"set_comprehension", kForInClause, std::nullopt, std::nullopt},
    {"dictionary_comprehension", kForInClause, std::nullopt, std::nullopt},
    {"generator_expression", kForInClause, std::nullopt, std::nullopt},
};
constexpr SV kExpressionBindingKinds[] = {"named_expression"};
constexpr SV kExpressionBindingScopes[] = {"function_definition", "lambda"};
constexpr SV kScopeDeclarationKinds[] = {"global_statement", "nonlocal_statement"};
constexpr WriteSite kWriteSites[] = {{"augmented_assignment", kNone, kNone, "left"}};
constexpr SV kNonRelocatable[] = {"nonlocal_statement"};
const ScopeTables kScopeTables{kStatementContainers,    kFunctionScopes,
                               kTypeContainers,         kNestedScopes,
                               kExpressionBindingKinds, kExpressionBindingScopes,
                               kScopeDeclarationKinds,  kWriteSites,
                               kNonRelocatable,         /*top_level_statements=*/true};

} // namespace

std::span<const BindingSite> PythonParser::binding_sites() const {
  return kBindingSites;
}
const IdentifierTables& PythonParser::identifier_tables() const {
  return kIdentifierTables;
}
const ScopeTables* PythonParser::scope_tables() const {
  return &kScopeTables;
}

} // namespace kovrix::core::lang
