#include "core/lang/languages.h"

extern "C" {
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace kovrix::core::lang {

namespace {

constexpr std::string_view kDropped[] = {"comment", "hash_bang_line", "html_comment"};
constexpr std::string_view kIdents[] = {"identifier",
                                        "private_property_identifier",
                                        "property_identifier",
                                        "shorthand_property_identifier",
                                        "shorthand_property_identifier_pattern",
                                        "statement_identifier",
                                        "type_identifier"};
constexpr std::string_view kLiterals[] = {"escape_sequence",
                                          "false",
                                          "html_character_reference",
                                          "jsx_text",
                                          "null",
                                          "number",
                                          "regex",
                                          "regex_flags",
                                          "regex_pattern",
                                          "string",
                                          "string_fragment",
                                          "template_string",
                                          "true",
                                          "undefined"};

std::optional<std::string_view> normalise(std::string_view kind) {
  return normalise_with(kind, kDropped, kIdents, kLiterals);
}

constexpr std::string_view kJavaScriptParserExtensions[] = {"js", "mjs", "cjs", "jsx"};
constexpr std::string_view kTypeScriptParserExtensions[] = {"ts"};
constexpr std::string_view kTsxParserExtensions[] = {"tsx"};

} // namespace

std::string_view JavaScriptParser::name() const {
  return "javascript";
}
std::span<const std::string_view> JavaScriptParser::extensions() const {
  return kJavaScriptParserExtensions;
}
const TSLanguage* JavaScriptParser::grammar() const {
  return tree_sitter_javascript();
}
KindNormaliser JavaScriptParser::normaliser() const {
  return &normalise;
}
KindList JavaScriptParser::comment_kinds() const {
  return kDropped;
}

std::string_view TypeScriptParser::name() const {
  return "typescript";
}
std::span<const std::string_view> TypeScriptParser::extensions() const {
  return kTypeScriptParserExtensions;
}
const TSLanguage* TypeScriptParser::grammar() const {
  return tree_sitter_typescript();
}
KindNormaliser TypeScriptParser::normaliser() const {
  return &normalise;
}
KindList TypeScriptParser::comment_kinds() const {
  return kDropped;
}

std::string_view TsxParser::name() const {
  return "tsx";
}
std::span<const std::string_view> TsxParser::extensions() const {
  return kTsxParserExtensions;
}
const TSLanguage* TsxParser::grammar() const {
  return tree_sitter_tsx();
}
KindNormaliser TsxParser::normaliser() const {
  return &normalise;
}
KindList TsxParser::comment_kinds() const {
  return kDropped;
}

} // namespace kovrix::core::lang
