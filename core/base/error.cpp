/*
 * Builds the library's error values and renders them as one-line text. The named factories all end
 * in make(), which sets kind, path and source; those that also carry a language, pattern or limit
 * assign it to the returned value. message() later switches on the kind and reads the fields its
 * factory filled, so a factory and its case must change together.
 */
#include "core/base/error.h"

#include "core/base/text.h"

#include <utility>

namespace kovrix::core {

// Every factory fills the kind and the fields its message names; the rest stay empty.
static CoreError make(CoreError::Kind kind, std::filesystem::path path = {},
                      std::string source = {}) {
  CoreError e;
  e.kind = kind;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

CoreError CoreError::grammar_load(std::string_view language, std::string source) {
  CoreError e = make(Kind::GrammarLoad, {}, std::move(source));
  // Only the view is stored, so the characters must outlive the error: a literal does, a temporary
  // string does not.
  e.language = language;
  return e;
}

CoreError CoreError::parse_failed(std::string_view language) {
  CoreError e = make(Kind::ParseFailed);
  e.language = language;
  return e;
}

CoreError CoreError::io(std::filesystem::path path, std::error_code ec) {
  // The code becomes text here and is not kept, so a caller that branches on it must do so before
  // this call.
  return io(std::move(path), text::io_error_text(ec));
}

CoreError CoreError::io(std::filesystem::path path, std::string source) {
  return make(Kind::Io, std::move(path), std::move(source));
}

CoreError CoreError::config_parse(std::filesystem::path path, std::string source) {
  return make(Kind::ConfigParse, std::move(path), std::move(source));
}

CoreError CoreError::config_threshold(std::filesystem::path path, std::string message) {
  return make(Kind::ConfigThreshold, std::move(path), std::move(message));
}

CoreError CoreError::config_pattern(std::filesystem::path path, std::string pattern,
                                    std::string source) {
  CoreError e = make(Kind::ConfigPattern, std::move(path), std::move(source));
  e.pattern = std::move(pattern);
  return e;
}

CoreError CoreError::report_deserialize(std::filesystem::path path, std::string source) {
  return make(Kind::ReportDeserialize, std::move(path), std::move(source));
}

CoreError CoreError::embedding(std::string message) {
  return make(Kind::Embedding, {}, std::move(message));
}

CoreError CoreError::unsupported_extension(std::filesystem::path path) {
  return make(Kind::UnsupportedExtension, std::move(path));
}

CoreError CoreError::ast_too_deep(std::string_view language, std::uint64_t limit) {
  CoreError e = make(Kind::AstTooDeep);
  e.language = language;
  e.limit = limit;
  return e;
}

std::string CoreError::message() const {
  // Converted for display only; the path field keeps its original bytes.
  const std::string p = text::lossy_utf8(path.native());
  const std::string lang(language);
  // Without a default label, compilers can warn when a new Kind has no case.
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
    // With language "rust" and limit 500 this reads "rust source nests deeper than the 500-level
    // AST depth limit".
    return lang + " source nests deeper than the " + std::to_string(limit) +
           "-level AST depth limit";
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

} // namespace kovrix::core
