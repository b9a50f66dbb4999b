#include "core/error.h"

#include "core/text.h"

#include <utility>

namespace kovrix::core {

CoreError CoreError::grammar_load(std::string_view language, std::string source) {
  return {.kind = Kind::GrammarLoad, .language = language, .source = std::move(source)};
}

CoreError CoreError::parse_failed(std::string_view language) {
  return {.kind = Kind::ParseFailed, .language = language};
}

CoreError CoreError::io(std::filesystem::path path, std::error_code ec) {
  return io(std::move(path), text::io_error_text(ec));
}

CoreError CoreError::io(std::filesystem::path path, std::string source) {
  return {.kind = Kind::Io, .path = std::move(path), .source = std::move(source)};
}

CoreError CoreError::config_parse(std::filesystem::path path, std::string source) {
  return {.kind = Kind::ConfigParse, .path = std::move(path), .source = std::move(source)};
}

CoreError CoreError::config_threshold(std::filesystem::path path, std::string message) {
  return {.kind = Kind::ConfigThreshold, .path = std::move(path), .source = std::move(message)};
}

CoreError CoreError::config_pattern(std::filesystem::path path, std::string pattern,
                                    std::string source) {
  return {.kind = Kind::ConfigPattern,
          .path = std::move(path),
          .source = std::move(source),
          .pattern = std::move(pattern)};
}

CoreError CoreError::report_deserialize(std::filesystem::path path, std::string source) {
  return {.kind = Kind::ReportDeserialize, .path = std::move(path), .source = std::move(source)};
}

CoreError CoreError::embedding(std::string message) {
  return {.kind = Kind::Embedding, .source = std::move(message)};
}

CoreError CoreError::unsupported_extension(std::filesystem::path path) {
  return {.kind = Kind::UnsupportedExtension, .path = std::move(path)};
}

CoreError CoreError::ast_too_deep(std::string_view language, std::uint64_t limit) {
  return {.kind = Kind::AstTooDeep, .language = language, .limit = limit};
}

std::string CoreError::message() const {
  const std::string p = text::lossy_utf8(path.native());
  const std::string lang(language);
  switch (kind) {
  case Kind::GrammarLoad:
    return "failed to load tree-sitter grammar for " + lang + ": " + source;
  case Kind::ParseFailed:
    return "tree-sitter failed to produce a parse tree for " + lang;
  case Kind::Io:
    return "failed to read " + p + ": " + source;
  case Kind::ConfigParse:
    return "failed to parse exclusion config " + p + ": " + source;
  case Kind::ConfigThreshold:
    return "invalid threshold in " + p + ": " + source;
  case Kind::ConfigPattern:
    return "invalid glob pattern " + pattern + " in " + p + ": " + source;
  case Kind::ReportDeserialize:
    return "failed to deserialise report " + p + ": " + source;
  case Kind::Embedding:
    return "embedding pass failed: " + source;
  case Kind::UnsupportedExtension:
    return "no language parser matches extension for " + p;
  case Kind::AstTooDeep:
    return lang + " source nests deeper than the " + std::to_string(limit) +
           "-level AST depth limit";
  }
  return {};
}

} // namespace kovrix::core
