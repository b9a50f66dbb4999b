/*
 * Describes PHP as constant data: short lists of syntax node kinds and the grammar's entry point
 * are gathered into one profile object, reached through its extern declaration.
 */
#include "core/lang/profiles.h"

extern "C" {
const TSLanguage* tree_sitter_php(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"comment", "doc_comment"};
constexpr std::string_view kIdents[] = {"name"};
constexpr std::string_view kLiterals[] = {"boolean", "encapsed_string", "float", "heredoc",
                                          "integer", "nowdoc",          "null",  "string"};

constexpr std::string_view kPhpParserExtensions[] = {"php"};

constexpr std::string_view kFunctionKinds[] = {"function_definition", "method_declaration"};

} // namespace

// constinit rules out run-time initialisation, so static initialisers in other files can read it.
// Fields not named here keep their LanguageProfile defaults.
constinit const LanguageProfile kPhpProfile{
    .id = LanguageId::Php,
    .name = "php",
    .type_name = "PhpParser",
    .extensions = kPhpParserExtensions,
    .grammar = &tree_sitter_php,
    .comment_kinds = kDropped,
    .identifier_kinds = kIdents,
    .literal_kinds = kLiterals,
    .function_kinds = kFunctionKinds,
};

} // namespace kovrix::core::lang
