/*
 * Builds each kind of CoreError through its own factory and turns a finished error into the
 * sentence shown to the user. A factory starts from a default CoreError, sets the kind and fills
 * the fields that kind needs. The message method later switches on the kind and reads those same
 * fields back, so a factory and its case there have to be changed together.
 */
#include "core/error.h"

#include "core/text.h"

#include <utility>

namespace kovrix::core {

CoreError CoreError::grammar_load(std::string_view language,
                                  std::string source) {
  CoreError e;
  e.kind = Kind::GrammarLoad;
  e.language = language;
  e.source = std::move(source);
  return e;
}

CoreError CoreError::parse_failed(std::string_view language) {
  CoreError e;
  e.kind = Kind::ParseFailed;
  e.language = language;
  return e;
}

// Renders the error code to text right away and hands over to the string overload, so an Io error
// has one form wherever it came from.
CoreError CoreError::io(std::filesystem::path path, std::error_code ec) {
  return io(std::move(path), text::io_error_text(ec));
}

CoreError CoreError::io(std::filesystem::path path, std::string source) {
  CoreError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

CoreError CoreError::config_parse(std::filesystem::path path,
                                  std::string source) {
  CoreError e;
  e.kind = Kind::ConfigParse;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

// The explanation of what is wrong goes into `source`, the field from which the message takes its
// detail.
CoreError CoreError::config_threshold(std::filesystem::path path,
                                      std::string message) {
  CoreError e;
  e.kind = Kind::ConfigThreshold;
  e.path = std::move(path);
  e.source = std::move(message);
  return e;
}

// The one factory here that fills `pattern`; the message names the pattern first, then the file,
// then the reason.
CoreError CoreError::config_pattern(std::filesystem::path path,
                                    std::string pattern, std::string source) {
  CoreError e;
  e.kind = Kind::ConfigPattern;
  e.path = std::move(path);
  e.source = std::move(source);
  e.pattern = std::move(pattern);
  return e;
}

CoreError CoreError::report_deserialize(std::filesystem::path path,
                                        std::string source) {
  CoreError e;
  e.kind = Kind::ReportDeserialize;
  e.path = std::move(path);
  e.source = std::move(source);
  return e;
}

CoreError CoreError::embedding(std::string message) {
  CoreError e;
  e.kind = Kind::Embedding;
  e.source = std::move(message);
  return e;
}

CoreError CoreError::unsupported_extension(std::filesystem::path path) {
  CoreError e;
  e.kind = Kind::UnsupportedExtension;
  e.path = std::move(path);
  return e;
}

// With language "C#" and limit 500 the message reads "C# source nests deeper than the 500-level
// AST depth limit".
CoreError CoreError::ast_too_deep(std::string_view language,
                                  std::uint64_t limit) {
  CoreError e;
  e.kind = Kind::AstTooDeep;
  e.language = language;
  e.limit = limit;
  return e;
}

// Path and language are converted before the switch, whether or not the kind uses them.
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
  // Reached only if `kind` holds a value outside the cases above; the text is then empty.
  return {};
}

} // namespace kovrix::core
