// The ten language implementations. Each is an empty, stateless type; the
// registry in language.cpp holds one static instance of each.
#pragma once

#include "core/lang/language.h"

namespace kovrix::core::lang {

/// Normalises with three fixed lists; every other kind passes through interned.
[[nodiscard]] std::optional<std::string_view>
normalise_with(std::string_view kind, KindList dropped, KindList idents, KindList literals);

// Only type_name gets a body here; the other five overrides are declarations that each class must
// define elsewhere. #Type turns the macro argument into text, so
// KOVRIX_LANGUAGE_COMMON(RustParser) makes type_name return "RustParser". Nothing checks that the
// argument matches the enclosing class, so a rename has to change both, and it also changes the
// string callers receive. The expansion ends in a function body, so its uses take no semicolon.
#define KOVRIX_LANGUAGE_COMMON(Type)                                                               \
  std::string_view name() const override;                                                          \
  std::span<const std::string_view> extensions() const override;                                   \
  const TSLanguage* grammar() const override;                                                      \
  KindNormaliser normaliser() const override;                                                      \
  KindList comment_kinds() const override;                                                         \
  std::string_view type_name() const override {                                                    \
    return #Type;                                                                                  \
  }

// Adds all four analysis tables to the common set. identifier_tables returns a reference, so its
// definition must refer to an object that outlives the call, such as a static table.
class CSharpParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(CSharpParser)
  std::span<const BindingSite> binding_sites() const override;
  const IdentifierTables& identifier_tables() const override;
  const ScopeTables* scope_tables() const override;
  const ExitTables* exit_tables() const override;
};

class RustParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(RustParser)
  std::span<const BindingSite> binding_sites() const override;
  const IdentifierTables& identifier_tables() const override;
  const ScopeTables* scope_tables() const override;
  const ExitTables* exit_tables() const override;
};

// Has no exit_tables override, unlike the C#, Rust and Dart classes, so a call for it resolves to
// the LanguageSupport version.
class PythonParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(PythonParser)
  std::span<const BindingSite> binding_sites() const override;
  const IdentifierTables& identifier_tables() const override;
  const ScopeTables* scope_tables() const override;
};

class DartParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(DartParser)
  std::span<const BindingSite> binding_sites() const override;
  const IdentifierTables& identifier_tables() const override;
  const ScopeTables* scope_tables() const override;
  const ExitTables* exit_tables() const override;
};

// Overrides the common set alone, as do the five classes after it; binding sites and the
// identifier, scope and exit tables resolve to what LanguageSupport defines.
class JavaScriptParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(JavaScriptParser)
};

class TypeScriptParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(TypeScriptParser)
};

class TsxParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(TsxParser)
};

class PhpParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(PhpParser)
};

class FSharpParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(FSharpParser)
};

class GoParser final : public LanguageSupport {
public:
  KOVRIX_LANGUAGE_COMMON(GoParser)
};

#undef KOVRIX_LANGUAGE_COMMON

} // namespace kovrix::core::lang
