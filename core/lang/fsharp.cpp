#include "core/lang/languages.h"

extern "C" {
const TSLanguage* tree_sitter_fsharp(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"block_comment", "line_comment", "xml_doc"};
constexpr std::string_view kIdents[] = {"identifier", "op_identifier"};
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

std::optional<std::string_view> normalise(std::string_view kind) {
  return normalise_with(kind, kDropped, kIdents, kLiterals);
}

constexpr std::string_view kFSharpParserExtensions[] = {"fs", "fsx"};

} // namespace

std::string_view FSharpParser::name() const {
  return "fsharp";
}
std::span<const std::string_view> FSharpParser::extensions() const {
  return kFSharpParserExtensions;
}
const TSLanguage* FSharpParser::grammar() const {
  return tree_sitter_fsharp();
}
KindNormaliser FSharpParser::normaliser() const {
  return &normalise;
}
KindList FSharpParser::comment_kinds() const {
  return kDropped;
}

} // namespace kovrix::core::lang
