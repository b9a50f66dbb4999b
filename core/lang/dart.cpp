#include "core/lang/languages.h"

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

std::optional<std::string_view> normalise(std::string_view kind) {
  return normalise_with(kind, kDropped, kIdents, kLiterals);
}

constexpr std::string_view kDartParserExtensions[] = {"dart"};

} // namespace

std::string_view DartParser::name() const {
  return "dart";
}
std::span<const std::string_view> DartParser::extensions() const {
  return kDartParserExtensions;
}
const TSLanguage* DartParser::grammar() const {
  return tree_sitter_dart();
}
KindNormaliser DartParser::normaliser() const {
  return &normalise;
}
KindList DartParser::comment_kinds() const {
  return kDropped;
}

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
constexpr SV kNonValueContexts[] = {"type", "type_identifier", "type_arguments"};
constexpr KindFieldPair kMemberPositions[] = {{"member_expression", "property"},
                                              {"call_expression", "function"},
                                              {"unconditional_assignable_selector", "identifier"}};
constexpr SV kTypeFields[] = {"type"};
const IdentifierTables kIdentifierTables{kIdentifierKinds, kNone, kNonValueContexts,
                                         kMemberPositions, kTypeFields};

constexpr SV kStatementContainers[] = {"block"};
constexpr SV kFunctionScopes[] = {"function_body"};
constexpr SV kTypeContainers[] = {"class_definition", "program"};
constexpr NestedScope kNestedScopes[] = {
    {"function_expression", kNone, std::nullopt, std::nullopt},
};
constexpr SV kIncDec[] = {"++", "--"};
constexpr SV kUnary[] = {"unary_expression"};
constexpr SV kPatternAssignment[] = {"pattern_assignment"};
constexpr WriteSite kWriteSites[] = {
    {"assignment_expression", kNone, kNone, "left"},
    {"postfix_expression", kIncDec, kNone, "argument"},
    {"unary_expression", kIncDec, kUnary, std::nullopt},
    {"pattern_assignment", kNone, kPatternAssignment, std::nullopt},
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

constexpr SV kLoopsAndSwitch[] = {"for_statement", "while_statement", "do_statement",
                                  "switch_statement"};
constexpr SV kLoops[] = {"for_statement", "while_statement", "do_statement"};
constexpr SV kTry[] = {"try_statement"};
constexpr ExitKind kExits[] = {
    {"return_statement", kNone},    {"yield_statement", kNone},
    {"await_expression", kNone},    {"break_statement", kLoopsAndSwitch},
    {"continue_statement", kLoops}, {"throw_expression", kTry},
};
constexpr KindFieldPair kLiteralTypes[] = {
    {"decimal_integer_literal", "int"},
    {"hex_integer_literal", "int"},
    {"decimal_floating_point_literal", "double"},
    {"string_literal", "String"},
    {"true", "bool"},
    {"false", "bool"},
};
const ExitTables kExitTables{kExits, kLiteralTypes, /*builder_flag=*/false};

} // namespace

std::span<const BindingSite> DartParser::binding_sites() const {
  return kBindingSites;
}
const IdentifierTables& DartParser::identifier_tables() const {
  return kIdentifierTables;
}
const ScopeTables* DartParser::scope_tables() const {
  return &kScopeTables;
}
const ExitTables* DartParser::exit_tables() const {
  return &kExitTables;
}

} // namespace kovrix::core::lang
