#include "core/lang/languages.h"

extern "C" {
const TSLanguage* tree_sitter_php(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"comment", "doc_comment"};
constexpr std::string_view kIdents[] = {"name"};
constexpr std::string_view kLiterals[] = {"boolean", "encapsed_string", "float", "heredoc",
                                          "integer", "nowdoc",          "null",  "string"};

std::optional<std::string_view> normalise(std::string_view kind) {
  return normalise_with(kind, kDropped, kIdents, kLiterals);
}

constexpr std::string_view kPhpParserExtensions[] = {"php"};

} // namespace

std::string_view PhpParser::name() const {
  return "php";
}
std::span<const std::string_view> PhpParser::extensions() const {
  return kPhpParserExtensions;
}
const TSLanguage* PhpParser::grammar() const {
  return tree_sitter_php();
}
KindNormaliser PhpParser::normaliser() const {
  return &normalise;
}
KindList PhpParser::comment_kinds() const {
  return kDropped;
}

} // namespace kovrix::core::lang
