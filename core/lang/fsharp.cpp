/*
 * Supplies the constant data that describes F#: a grammar and the node kinds the normaliser drops
 * or replaces by placeholders. It runs no code of its own; the shared parse code in language.cpp
 * reads the lists through the registry.
 */
#include "core/lang/profiles.h"

extern "C" {
const TSLanguage* tree_sitter_fsharp(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"block_comment", "line_comment", "xml_doc"};
constexpr std::string_view kIdents[] = {"identifier", "op_identifier"};
// Kinds such as bool and int are constants in the source, not type names; with unit here, `()`
// gets the same placeholder as `1`.
constexpr std::string_view kLiterals[] = {"bool",
                                          "char",
                                          "float",
                                          "format_string",
                                          "format_triple_quoted_string",
                                          "int",
                                          "string",
                                          "triple_quoted_string",
                                          "unit",
                                          "verbatim_string",
                                          "xint"};

constexpr std::string_view kFSharpParserExtensions[] = {"fs", "fsx"};

// The first kind also covers plain values, so `let x = 1` counts as a function definition just as
// `let f x = x` does.
constexpr std::string_view kFunctionKinds[] = {"function_or_value_defn", "method_or_prop_defn"};

} // namespace

constinit const LanguageProfile kFSharpProfile{
    .id = LanguageId::FSharp,
    .name = "fsharp",
    .display_name = "F#",
    .type_name = "FSharpParser",
    .extensions = kFSharpParserExtensions,
    .grammar = &tree_sitter_fsharp,
    .comment_kinds = kDropped,
    .identifier_kinds = kIdents,
    .literal_kinds = kLiterals,
    .function_kinds = kFunctionKinds,
};

} // namespace kovrix::core::lang
