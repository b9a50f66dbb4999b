// The one error type of the core library: every fallible core operation returns
// it by value. It carries the data of its fixed one-line message; nothing in
// core throws.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kovrix::core {

struct CoreError {
  enum class Kind : std::uint8_t {
    GrammarLoad,
    ParseFailed,
    Io,
    ConfigParse,
    ConfigThreshold,
    ConfigPattern,
    ReportDeserialize,
    Embedding,
    UnsupportedExtension,
    AstTooDeep,
  };

  Kind kind = Kind::Io;
  /// Static language name (GrammarLoad, ParseFailed, AstTooDeep); empty
  /// otherwise.
  std::string_view language;
  /// The path the error is about (Io, Config*, ReportDeserialize,
  /// UnsupportedExtension).
  std::filesystem::path path;
  /// The wrapped facility's own text (tree-sitter, the OS, TOML, glob, JSON),
  /// or the message of ConfigThreshold and Embedding.
  std::string source;
  /// The offending pattern (ConfigPattern).
  std::string pattern;
  /// The depth limit (AstTooDeep).
  std::uint64_t limit = 0;

  static CoreError grammar_load(std::string_view language, std::string source);
  static CoreError parse_failed(std::string_view language);
  static CoreError io(std::filesystem::path path, std::error_code ec);
  /// Io with an already formatted source text (errors with their own message).
  static CoreError io(std::filesystem::path path, std::string source);
  static CoreError config_parse(std::filesystem::path path, std::string source);
  static CoreError config_threshold(std::filesystem::path path, std::string message);
  static CoreError config_pattern(std::filesystem::path path, std::string pattern,
                                  std::string source);
  static CoreError report_deserialize(std::filesystem::path path, std::string source);
  static CoreError embedding(std::string message);
  static CoreError unsupported_extension(std::filesystem::path path);
  static CoreError ast_too_deep(std::string_view language, std::uint64_t limit);

  /// The display text, e.g. "failed to read src/a.py: Permission denied (os
  /// error 13)". Paths are shown lossily (invalid UTF-8 as U+FFFD).
  [[nodiscard]] std::string message() const;
};

template <typename T>
using CoreResult = std::expected<T, CoreError>;

} // namespace kovrix::core
