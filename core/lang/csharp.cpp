#include "core/lang/declared_type.h"
#include "core/lang/profiles.h"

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

// An interpolated string is a string literal with holes; the grammar spells its text as
// `string_content` and `escape_sequence` pieces that no literal kind covers.
constexpr std::string_view kLiteralLike[] = {"interpolated_string_expression"};

constexpr std::string_view kCSharpParserExtensions[] = {"cs"};

using SV = std::string_view;
constexpr KindList kNone{};

// A `params` array is no `parameter` node: its type and name sit in the parameter list itself.
// Patterns bind too (`o is string s`, `is var (a, b)`), as does a deconstruction
// (`var (x, y) = p;`): in an `if` condition or an expression statement the name lives on in the
// enclosing block.
constexpr BindingSite kBindingSites[] = {
    {"variable_declarator", kNone, "name"},
    {"parameter", kNone, "name"},
    {"parameter_list", kNone, "name"},
    {"bracketed_parameter_list", kNone, "name"},
    {"foreach_statement", kNone, "left"},
    {"catch_declaration", kNone, "name"},
    {"declaration_expression", kNone, "name"},
    {"declaration_pattern", kNone, "name"},
    {"var_pattern", kNone, "name"},
    {"recursive_pattern", kNone, "name"},
    {"list_pattern", kNone, "name"},
    {"parenthesized_variable_designation", kNone, std::nullopt},
    {"tuple_pattern", kNone, std::nullopt},
};

constexpr SV kIdentifierKinds[] = {"identifier"};
constexpr SV kImplicitBindingKinds[] = {"implicit_parameter"};
constexpr SV kNonValueParentKinds[] = {"generic_name",          "type_argument_list",
                                       "qualified_name",        "using_directive",
                                       "namespace_declaration", "attribute_list"};
// A callee (`f(x)`) is no exception: it may be a delegate-typed local or parameter, which the
// call reads. A method's name read this way is no variable of the function, so it stays out of
// the names a helper must be passed.
constexpr KindFieldPair kNonValuePositions[] = {{"member_access_expression", "name"},
                                                {"member_binding_expression", "name"},
                                                {"attribute", "name"}};
constexpr SV kNonValueFields[] = {"type"};
constexpr IdentifierTables kIdentifierTables{kIdentifierKinds, kImplicitBindingKinds,
                                             kNonValueParentKinds, kNonValuePositions,
                                             kNonValueFields};

constexpr SV kStatementContainers[] = {"block", "switch_section"};
constexpr SV kScopeFunctionKinds[] = {"method_declaration", "accessor_declaration",
                                      "local_function_statement"};
constexpr SV kTypeScopeKinds[] = {"class_declaration", "struct_declaration", "record_declaration"};
constexpr LambdaScope kLambdaScopes[] = {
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
constexpr WritePosition kWritePositions[] = {
    {"assignment_expression", kNone, kTupleExpression, "left"},
    {"postfix_unary_expression", kIncDec, kPostfix, std::nullopt},
    {"prefix_unary_expression", kIncDec, kPrefix, std::nullopt},
    {"argument", kRefOut, kArgument, std::nullopt},
};
// `#if` holds its own branch and, under its `alternative`, the `#elif` or `#else` that follows.
constexpr SV kConditionalRegions[] = {"preproc_if", "preproc_elif", "preproc_else"};
constexpr ScopeTables kScopeTables{
    .statement_containers = kStatementContainers,
    .function_kinds = kScopeFunctionKinds,
    .type_scope_kinds = kTypeScopeKinds,
    .lambda_scopes = kLambdaScopes,
    .write_positions = kWritePositions,
    .module_level_code = false,
    // Helpers are members of the copies' own type, so fields, properties and types are in reach
    // there as they are in the copies; only the method's locals must be passed.
    .variables_are_function_locals = true,
    .conditional_region_kinds = kConditionalRegions,
};

constexpr SV kLoopsAndSwitch[] = {"for_statement", "foreach_statement", "while_statement",
                                  "do_statement", "switch_statement"};
constexpr SV kLoops[] = {"for_statement", "foreach_statement", "while_statement", "do_statement"};
constexpr SV kTry[] = {"try_statement"};
constexpr ExitRule kExits[] = {
    {"return_statement", kNone},
    {"yield_statement", kNone},
    {"goto_statement", kNone},
    {"await_expression", kNone},
    {"break_statement", kLoopsAndSwitch},
    {"continue_statement", kLoops},
    {"throw_statement", kTry},
    {"throw_expression", kTry},
};
constexpr LiteralType kLiteralTypes[] = {
    {"integer_literal", "int"},   {"real_literal", "double"},
    {"string_literal", "string"}, {"verbatim_string_literal", "string"},
    {"boolean_literal", "bool"},  {"character_literal", "char"},
};
// The compiler takes `while (true)`, `do ... while (true)` and `for (;;)` to end only at a break:
// a method returning a value may end in one without a return.
constexpr EndlessLoop kEndlessLoops[] = {{"while_statement", "condition"},
                                         {"do_statement", "condition"},
                                         {"for_statement", "condition"}};
constexpr SV kThrowStatement[] = {"throw_statement"};
constexpr SV kBreak[] = {"break_statement"};
constexpr SV kExpressionStatement[] = {"expression_statement"};
constexpr DivergenceTables kDivergence{.leaving_kinds = kThrowStatement,
                                       .endless_loops = kEndlessLoops,
                                       .diverging_calls = {},
                                       .break_kinds = kBreak,
                                       .breakable_kinds = kLoopsAndSwitch,
                                       .statement_wrappers = kExpressionStatement};
constexpr ExitTables kExitTables{kExits, kLiteralTypes, /*default_arguments=*/true, &kDivergence};

constexpr std::string_view kImportKinds[] = {"using_directive",
                                             "file_scoped_namespace_declaration"};
constexpr std::string_view kFunctionKinds[] = {"method_declaration", "local_function_statement"};
constexpr std::string_view kCallKinds[] = {"invocation_expression"};
constexpr std::string_view kTypeKinds[] = {"class_declaration", "struct_declaration",
                                           "record_declaration"};
constexpr std::string_view kMemberListKinds[] = {"declaration_list"};
constexpr std::string_view kKeywords[] = {
    "abstract", "as",         "async",    "await",    "base",    "break",     "case",
    "catch",    "class",      "const",    "continue", "default", "delegate",  "do",
    "else",     "enum",       "event",    "explicit", "extern",  "finally",   "fixed",
    "for",      "foreach",    "get",      "goto",     "if",      "implicit",  "in",
    "init",     "interface",  "internal", "is",       "lock",    "namespace", "new",
    "operator", "out",        "override", "params",   "partial", "private",   "protected",
    "public",   "readonly",   "record",   "ref",      "return",  "sealed",    "set",
    "sizeof",   "stackalloc", "static",   "struct",   "switch",  "this",      "throw",
    "try",      "typeof",     "unsafe",   "using",    "var",     "virtual",   "void",
    "volatile", "where",      "while",    "yield"};
constexpr std::string_view kHighlightTypes[] = {"predefined_type"};
constexpr HighlightTable kHighlight{kKeywords, kHighlightTypes};

// The type written at a parameter or a typed local declaration of `name`; `var` gives nothing,
// since the type it stands for is not in the text.
std::optional<std::string> declared_type(TSNode function, std::string_view name,
                                         std::string_view source) {
  return search_declared_type(function, [&](TSNode node) {
    // A `params` array's name and type are fields of the parameter list.
    if (kind_is(node, "parameter") || kind_is(node, "parameter_list") ||
        kind_is(node, "bracketed_parameter_list")) {
      const auto parameter_name = field_child(node, "name");
      if (!parameter_name || !raw_text_is(*parameter_name, name, source))
        return DeclaredTypeStep::go_on();
      const auto type = field_child(node, "type");
      return DeclaredTypeStep::answer(type ? raw_node_text(*type, source) : std::nullopt);
    }
    if (!kind_is(node, "variable_declaration"))
      return DeclaredTypeStep::go_on();
    const auto type = field_child(node, "type");
    if (!type || kind_is(*type, "implicit_type"))
      return DeclaredTypeStep::go_on();
    for (const TSNode declarator : named_children(node)) {
      if (!kind_is(declarator, "variable_declarator"))
        continue;
      const auto declared = field_child(declarator, "name");
      if (!declared || !raw_text_is(*declared, name, source))
        continue;
      if (auto text = raw_node_text(*type, source))
        return DeclaredTypeStep::answer(std::move(text));
    }
    return DeclaredTypeStep::go_on();
  });
}

} // namespace

constinit const LanguageProfile kCSharpProfile{
    .id = LanguageId::CSharp,
    .name = "csharp",
    .display_name = "C#",
    .type_name = "CSharpParser",
    .extensions = kCSharpParserExtensions,
    .grammar = &tree_sitter_c_sharp,
    .comment_kinds = kDropped,
    .identifier_kinds = kIdents,
    .literal_kinds = kLiterals,
    .literal_like_kinds = kLiteralLike,
    .import_kinds = kImportKinds,
    .function_kinds = kFunctionKinds,
    .call_kinds = kCallKinds,
    .type_kinds = kTypeKinds,
    .member_list_kinds = kMemberListKinds,
    .import_advice = "Repeated using directives are import hygiene, not duplicate logic. Consider "
                     "moving stable common usings to GlobalUsings.cs or project-file <Using "
                     "Include=\"...\" />.",
    .highlight = &kHighlight,
    .hide = {.method_lists_equivalent = true, .token_only_route = true},
    .binding_sites = kBindingSites,
    .identifier_tables = kIdentifierTables,
    .scope_tables = &kScopeTables,
    .exit_tables = &kExitTables,
    .declared_type = &declared_type,
};

} // namespace kovrix::core::lang
