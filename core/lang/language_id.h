// Which of the analysed languages a file is written in. The lowest layer that knows about
// languages: everything from fingerprints to the report refers to a language by this id and asks
// its profile (core/lang/language.h) for the rest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrix::core::lang {

/// The analysed languages in registry order, then Unknown for every other file.
enum class LanguageId : std::uint8_t {
  CSharp,
  Rust,
  Python,
  Dart,
  JavaScript,
  TypeScript,
  Tsx,
  Php,
  FSharp,
  Go,
  Unknown,
};

/// Number of analysed languages (Unknown not counted).
inline constexpr std::size_t kLanguageCount = static_cast<std::size_t>(LanguageId::Unknown);

} // namespace kovrix::core::lang
