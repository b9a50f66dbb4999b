/*
 * Describes Python as constant tables keyed by the node kinds and field names of its tree-sitter
 * grammar. Small arrays are grouped into identifier, scope and highlight tables, and the profile
 * at the end joins them with the grammar's entry point. Nothing is parsed or matched here. Kind
 * names are plain strings to the compiler, so a misspelt one still builds.
 */
#include "core/lang/profiles.h"

extern "C" {
const TSLanguage* tree_sitter_python(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"comment"};
// The grammar wraps an annotation in a type node: in x: int, the name int sits inside one.
constexpr std::string_view kIdents[] = {"identifier", "type"};
// Adjacent strings such as "a" "b" form one concatenated_string node around two string nodes, so
// both kinds are listed.
constexpr std::string_view kLiterals[] = {
    "concatenated_string", "ellipsis", "false", "float", "integer", "none", "string", "true"};

constexpr std::string_view kPythonParserExtensions[] = {"py"};

using SV = std::string_view;
constexpr KindList kNone{};

// A field name points at the part that holds the bound names: in for i in xs, left covers i and
// leaves out xs. Rows with nullopt name no field, as for global a, b, whose names are direct
// children of the statement.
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
constexpr SV kNonValueParentKinds[] = {"dotted_name"};
// Identifiers here are labels, not variables: size in obj.size, or key in f(key=1). The obj part
// and the value 1 lie under other fields and are unaffected.
constexpr KindFieldPair kNonValuePositions[] = {{"attribute", "attribute"},
                                                {"keyword_argument", "name"}};
constexpr SV kNonValueFields[] = {"type"};
constexpr IdentifierTables kIdentifierTables{kIdentifierKinds, kNone, kNonValueParentKinds,
                                             kNonValuePositions, kNonValueFields};

constexpr SV kStatementContainers[] = {"block", "module"};
constexpr SV kScopeFunctionKinds[] = {"function_definition"};
constexpr SV kTypeScopeKinds[] = {"class_definition", "module"};
constexpr SV kForInClause[] = {"for_in_clause"};
// Python binds the name of a def or class in the surrounding scope, so those rows carry "name" in
// the last column, while an anonymous lambda has none. Comprehension variables are introduced by
// for_in_clause: in [i for i in xs], i is local to the brackets.
constexpr LambdaScope kLambdaScopes[] = {
    {"function_definition", kNone, std::nullopt, "name"},
    {"lambda", kNone, "parameters", std::nullopt},
    {"class_definition", kNone, std::nullopt, "name"},
    {"list_comprehension", kForInClause, std::nullopt, std::nullopt},
    {"set_comprehension", kForInClause, std::nullopt, std::nullopt},
    {"dictionary_comprehension", kForInClause, std::nullopt, std::nullopt},
    {"generator_expression", kForInClause, std::nullopt, std::nullopt},
};
// An assignment expression inside a comprehension binds in the scope around the comprehension.
constexpr SV kComprehensions[] = {"list_comprehension", "set_comprehension",
                                  "dictionary_comprehension", "generator_expression"};
// In [last := x for x in xs], last is bound outside the brackets while x stays inside.
constexpr ScopeSkippingBinder kScopeSkippingBinders[] = {{"named_expression", kComprehensions}};
constexpr SV kNestedScopeKinds[] = {"function_definition", "lambda"};
constexpr SV kScopeDeclarationKinds[] = {"global_statement", "nonlocal_statement"};
// x += 1 updates a name that must already exist, so it is listed as a write and is absent from the
// binding sites, where plain assignment stands.
constexpr WritePosition kWritePositions[] = {{"augmented_assignment", kNone, kNone, "left"}};
// Leaves out global_statement, since global refers to a module variable while nonlocal reaches one
// of an enclosing function.
constexpr SV kNonlocalDeclarationKinds[] = {"nonlocal_statement"};
constexpr SV kBranchBlocks[] = {"block"};
constexpr SV kLoops[] = {"for_statement", "while_statement"};
constexpr ScopeTables kScopeTables{
    .statement_containers = kStatementContainers,
    .function_kinds = kScopeFunctionKinds,
    .type_scope_kinds = kTypeScopeKinds,
    .lambda_scopes = kLambdaScopes,
    .scope_skipping_binders = kScopeSkippingBinders,
    .nested_scope_kinds = kNestedScopeKinds,
    .scope_declaration_kinds = kScopeDeclarationKinds,
    .write_positions = kWritePositions,
    .nonlocal_declaration_kinds = kNonlocalDeclarationKinds,
    .module_level_code = true,
    .branch_block_kinds = kBranchBlocks,
    .loop_kinds = kLoops,
};

// The grammar gives from __future__ lines a kind of their own, which import_from_statement would
// not match. A decorator is no import, but listing it here puts it under whatever rule applies to
// import_kinds.
constexpr std::string_view kImportKinds[] = {"import_statement", "import_from_statement",
                                             "future_import_statement", "decorator"};
constexpr std::string_view kFunctionKinds[] = {"function_definition"};
constexpr std::string_view kCallKinds[] = {"call"};
constexpr std::string_view kTypeKinds[] = {"class_definition"};
constexpr std::string_view kMemberListKinds[] = {"block"};
// True, False and None are left out; their node kinds are among the literals above. So are match
// and case, which Python also accepts as ordinary names.
constexpr std::string_view kKeywords[] = {
    "and",    "as",   "assert", "async",  "await",  "break",   "class",    "continue",
    "def",    "del",  "elif",   "else",   "except", "finally", "for",      "from",
    "global", "if",   "import", "in",     "is",     "lambda",  "nonlocal", "not",
    "or",     "pass", "raise",  "return", "try",    "while",   "with",     "yield"};
constexpr HighlightTable kHighlight{kKeywords, {}};

} // namespace

// highlight and scope_tables store addresses, which stay valid because the tables are
// namespace-scope constants. decorated_kind names the wrapper node: @cache above def f gives one
// decorated_definition with the function_definition inside it.
constinit const LanguageProfile kPythonProfile{
    .id = LanguageId::Python,
    .name = "python",
    .display_name = "Python",
    .type_name = "PythonParser",
    .extensions = kPythonParserExtensions,
    .grammar = &tree_sitter_python,
    .comment_kinds = kDropped,
    .identifier_kinds = kIdents,
    .literal_kinds = kLiterals,
    .import_kinds = kImportKinds,
    .function_kinds = kFunctionKinds,
    .call_kinds = kCallKinds,
    .type_kinds = kTypeKinds,
    .member_list_kinds = kMemberListKinds,
    .decorated_kind = "decorated_definition",
    .import_advice = "Repeated imports are import hygiene, not duplicate logic. Keep them local "
                     "unless a shared module makes the dependency story clearer.",
    .highlight = &kHighlight,
    .hide = {.framework = FrameworkRules::PythonShapes,
             .signatures_always_skip_imports = true,
             .prologue_is_import_boilerplate = true},
    .binding_sites = kBindingSites,
    .identifier_tables = kIdentifierTables,
    .scope_tables = &kScopeTables,
};

} // namespace kovrix::core::lang
