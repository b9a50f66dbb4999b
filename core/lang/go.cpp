/*
 * Describes Go as constant data that the registry hands to the shared parser and to lookups by
 * name or extension. The comment, identifier and literal lists go into a kind table built once, on
 * the first Go parse, while the import and function lists are read from the profile.
 */
#include "core/lang/profiles.h"

extern "C" {
const TSLanguage* tree_sitter_go(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"comment"};
// The blank `_` gets the same placeholder as a named variable, so `_ = f()` and `x = f()` do not
// differ by that name.
constexpr std::string_view kIdents[] = {"blank_identifier",   "field_identifier",
                                        "identifier",         "label_name",
                                        "package_identifier", "type_identifier"};
// The predeclared nil, true, false and iota count as literals rather than identifiers, so `x ==
// nil` and `x == 0` normalise alike.
constexpr std::string_view kLiterals[] = {"escape_sequence",
                                          "false",
                                          "float_literal",
                                          "imaginary_literal",
                                          "int_literal",
                                          "interpreted_string_literal",
                                          "interpreted_string_literal_content",
                                          "iota",
                                          "nil",
                                          "raw_string_literal",
                                          "raw_string_literal_content",
                                          "rune_literal",
                                          "true"};

constexpr std::string_view kGoParserExtensions[] = {"go"};

// The package clause is grouped with the imports, so a file's whole head counts as import code.
constexpr std::string_view kImportKinds[] = {"import_declaration", "package_clause"};
// Function literals count too, so a closure inside a function is a function of its own.
constexpr std::string_view kFunctionKinds[] = {"function_declaration", "method_declaration",
                                               "func_literal"};

} // namespace

constinit const LanguageProfile kGoProfile{
    .id = LanguageId::Go,
    .name = "go",
    .display_name = "Go",
    .type_name = "GoParser",
    .extensions = kGoParserExtensions,
    .grammar = &tree_sitter_go,
    .comment_kinds = kDropped,
    .identifier_kinds = kIdents,
    .literal_kinds = kLiterals,
    .import_kinds = kImportKinds,
    .function_kinds = kFunctionKinds,
};

} // namespace kovrix::core::lang
