#include "core/lang/declared_type.h"
#include "core/lang/profiles.h"

// Dart: the grammar in use spells documentation comments
// "documentation_comment"; it is dropped with the other comment kinds.

extern "C" {
const TSLanguage* tree_sitter_dart(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"block_comment", "comment", "documentation_block_comment",
                                         "documentation_comment"};
constexpr std::string_view kIdents[] = {"identifier", "identifier_dollar_escaped",
                                        "type_identifier"};
constexpr std::string_view kLiterals[] = {"decimal_floating_point_literal",
                                          "decimal_integer_literal",
                                          "false",
                                          "hex_integer_literal",
                                          "null_literal",
                                          "raw_string_literal_double_quotes",
                                          "raw_string_literal_double_quotes_multiple",
                                          "raw_string_literal_single_quotes",
                                          "raw_string_literal_single_quotes_multiple",
                                          "string_literal",
                                          "string_literal_double_quotes",
                                          "string_literal_double_quotes_multiple",
                                          "string_literal_single_quotes",
                                          "string_literal_single_quotes_multiple",
                                          "symbol_literal",
                                          "template_chars_double",
                                          "template_chars_double_single",
                                          "template_chars_raw_slash",
                                          "template_chars_single",
                                          "template_chars_single_single",
                                          "true"};

constexpr std::string_view kDartParserExtensions[] = {"dart"};

} // namespace

// The Dart grammar in use has no node that spans a whole function: a function
// or method is a `function_signature`/`method_signature` followed by a sibling
// `function_body`. The body is the innermost node around a statement run, so it
// stands for the enclosing function; the file root is `program` and a class is
// `class_definition`.
namespace {

using SV = std::string_view;
constexpr KindList kNone{};

constexpr BindingSite kBindingSites[] = {
    {"initialized_variable_definition", kNone, "name"},
    {"initialized_identifier", kNone, std::nullopt},
    {"formal_parameter", kNone, "name"},
    {"for_statement", kNone, "name"},
};

constexpr SV kIdentifierKinds[] = {"identifier", "identifier_dollar_escaped"};
constexpr SV kNonValueParentKinds[] = {"type", "type_identifier", "type_arguments"};
constexpr KindFieldPair kNonValuePositions[] = {
    {"member_expression", "property"},
    {"call_expression", "function"},
    {"unconditional_assignable_selector", "identifier"}};
constexpr SV kNonValueFields[] = {"type"};
constexpr IdentifierTables kIdentifierTables{kIdentifierKinds, kNone, kNonValueParentKinds,
                                             kNonValuePositions, kNonValueFields};

constexpr SV kStatementContainers[] = {"block"};
constexpr SV kScopeFunctionKinds[] = {"function_body"};
constexpr SV kTypeScopeKinds[] = {"class_definition", "program"};
constexpr LambdaScope kLambdaScopes[] = {
    {"function_expression", kNone, std::nullopt, std::nullopt},
};
constexpr SV kIncDec[] = {"++", "--"};
constexpr SV kUnary[] = {"unary_expression"};
constexpr SV kPatternAssignment[] = {"pattern_assignment"};
constexpr WritePosition kWritePositions[] = {
    {"assignment_expression", kNone, kNone, "left"},
    {"postfix_expression", kIncDec, kNone, "argument"},
    {"unary_expression", kIncDec, kUnary, std::nullopt},
    {"pattern_assignment", kNone, kPatternAssignment, std::nullopt},
};
constexpr ScopeTables kScopeTables{
    .statement_containers = kStatementContainers,
    .function_kinds = kScopeFunctionKinds,
    .type_scope_kinds = kTypeScopeKinds,
    .lambda_scopes = kLambdaScopes,
    .write_positions = kWritePositions,
    .module_level_code = false,
};

constexpr SV kLoopsAndSwitch[] = {"for_statement", "while_statement", "do_statement",
                                  "switch_statement"};
constexpr SV kLoops[] = {"for_statement", "while_statement", "do_statement"};
constexpr SV kTry[] = {"try_statement"};
// `break outer;` names its statement by the identifier it holds.
constexpr SV kLabel[] = {"identifier"};
constexpr ExitRule kExits[] = {
    {"return_statement", kNone},
    {"yield_statement", kNone},
    {"await_expression", kNone},
    {"break_statement", kLoopsAndSwitch, kLabel},
    {"continue_statement", kLoops, kLabel},
    {"throw_expression", kTry},
};
constexpr LiteralType kLiteralTypes[] = {
    {"decimal_integer_literal", "int"},
    {"hex_integer_literal", "int"},
    {"decimal_floating_point_literal", "double"},
    {"string_literal", "String"},
    {"true", "bool"},
    {"false", "bool"},
};
constexpr ExitTables kExitTables{kExits, kLiteralTypes, /*default_arguments=*/false};

constexpr std::string_view kImportKinds[] = {"import_or_export"};
constexpr std::string_view kFunctionKinds[] = {"function_declaration", "method_declaration"};
constexpr std::string_view kCallKinds[] = {"call_expression"};
constexpr std::string_view kTypeKinds[] = {"class_declaration", "mixin_declaration",
                                           "enum_declaration", "extension_declaration"};
constexpr std::string_view kMemberListKinds[] = {"class_body", "extension_body", "mixin_body",
                                                 "enum_body"};

// The grammar spells a parameter's type as the nodes before its name (`List<int>` is a type
// identifier and its type arguments, `int?` a type identifier and a nullable mark), after any
// annotation and `final` / `const`. None for an untyped, `var`, `this.` or function-typed one.
std::optional<std::string> formal_parameter_type(TSNode parameter, TSNode name,
                                                 std::string_view source) {
  constexpr std::string_view kTypeParts[] = {"type_identifier", "type_arguments", "nullable_type",
                                             "function_type",   "record_type",    "void_type"};
  constexpr std::string_view kModifiers[] = {"annotation", "const_builtin", "final_builtin"};
  std::optional<std::uint32_t> start;
  std::uint32_t end = 0;
  for (const TSNode child : named_children(parameter)) {
    if (ts_node_start_byte(child) >= ts_node_start_byte(name))
      break;
    if (kind_in(child, kModifiers))
      continue;
    if (!kind_in(child, kTypeParts))
      return std::nullopt;
    if (!start)
      start = ts_node_start_byte(child);
    end = ts_node_end_byte(child);
  }
  if (!start || end > source.size())
    return std::nullopt;
  return std::string(source.substr(*start, end - *start));
}

// The type of a formal parameter named `name`. Local variables are not looked at: their types
// are often inferred, and a parameter type is the one a caller already spells.
std::optional<std::string> declared_type(TSNode function, std::string_view name,
                                         std::string_view source) {
  const auto search = [&](TSNode root) {
    return search_declared_type(root, [&](TSNode node) {
      if (!kind_is(node, "formal_parameter"))
        return DeclaredTypeStep::go_on();
      const auto parameter_name = field_child(node, "name");
      if (!parameter_name || !raw_text_is(*parameter_name, name, source))
        return DeclaredTypeStep::go_on();
      return DeclaredTypeStep::answer(formal_parameter_type(node, *parameter_name, source));
    });
  };
  if (auto found = search(function))
    return found;
  // A function's body and its signature (which holds the parameters) are siblings.
  const TSNode signature = ts_node_prev_named_sibling(function);
  if (ts_node_is_null(signature) || !kind_is(function, "function_body"))
    return std::nullopt;
  return search(signature);
}

} // namespace

constinit const LanguageProfile kDartProfile{
    .id = LanguageId::Dart,
    .name = "dart",
    .display_name = "Dart",
    .type_name = "DartParser",
    .extensions = kDartParserExtensions,
    .grammar = &tree_sitter_dart,
    .comment_kinds = kDropped,
    .identifier_kinds = kIdents,
    .literal_kinds = kLiterals,
    .import_kinds = kImportKinds,
    .function_kinds = kFunctionKinds,
    .call_kinds = kCallKinds,
    .type_kinds = kTypeKinds,
    .member_list_kinds = kMemberListKinds,
    .hide = {.framework = FrameworkRules::DartWidgets,
             .collection_literals_are_data = true,
             .delegating_single_members = true},
    .binding_sites = kBindingSites,
    .identifier_tables = kIdentifierTables,
    .scope_tables = &kScopeTables,
    .exit_tables = &kExitTables,
    .declared_type = &declared_type,
};

} // namespace kovrix::core::lang
