#include "core/lang/languages.h"

extern "C" {
const TSLanguage* tree_sitter_go(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"comment"};
constexpr std::string_view kIdents[] = {"blank_identifier",   "field_identifier",
                                        "identifier",         "label_name",
                                        "package_identifier", "type_identifier"};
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

std::optional<std::string_view> normalise(std::string_view kind) {
  return normalise_with(kind, kDropped, kIdents, kLiterals);
}

constexpr std::string_view kGoParserExtensions[] = {"go"};

} // namespace

std::string_view GoParser::name() const {
  return "go";
}
std::span<const std::string_view> GoParser::extensions() const {
  return kGoParserExtensions;
}
const TSLanguage* GoParser::grammar() const {
  return tree_sitter_go();
}
KindNormaliser GoParser::normaliser() const {
  return &normalise;
}
KindList GoParser::comment_kinds() const {
  return kDropped;
}

} // namespace kovrix::core::lang
