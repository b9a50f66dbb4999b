// The per-language interface and the fixed registry of the ten analysed
// languages, with the lookups from a path to its language. Languages are
// stateless; nothing here is configured.
#pragma once

#include "core/lang/shared.h"
#include "core/lang/tables.h"
#include "core/refactor/merge.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::lang {

/// One analysed language. Implementations hold no state and may be used from
/// any thread.
class LanguageSupport {
public:
  virtual ~LanguageSupport() = default;

  /// The language name used everywhere ("csharp", "rust", ...).
  [[nodiscard]] virtual std::string_view name() const = 0;
  /// File extensions without the dot, lower case.
  [[nodiscard]] virtual std::span<const std::string_view> extensions() const = 0;
  [[nodiscard]] virtual const TSLanguage* grammar() const = 0;
  /// parse_source followed by build_ast with this language's normaliser.
  [[nodiscard]] CoreResult<AstNode> parse(std::string_view source, std::uint32_t file_id) const;
  /// The kind normaliser of this language.
  [[nodiscard]] virtual KindNormaliser normaliser() const = 0;
  /// Grammar kinds that are comments; the normaliser drops exactly these, with their subtrees.
  /// Every analysed language lists its own; empty for a language that names none.
  [[nodiscard]] virtual KindList comment_kinds() const { return {}; }
  /// The implementation's type name, e.g. "CSharpParser".
  [[nodiscard]] virtual std::string_view type_name() const = 0;

  [[nodiscard]] virtual std::span<const BindingSite> binding_sites() const { return {}; }
  [[nodiscard]] virtual const IdentifierTables& identifier_tables() const;
  [[nodiscard]] virtual const ScopeTables* scope_tables() const { return nullptr; }
  [[nodiscard]] virtual std::optional<refactor::RenderedHelper>
  render_extract(const refactor::ExtractRequest& /*request*/) const {
    return std::nullopt;
  }
  [[nodiscard]] virtual const ExitTables* exit_tables() const { return nullptr; }
  [[nodiscard]] virtual std::optional<std::string>
  declared_type(TSNode /*scope*/, std::string_view /*name*/, std::string_view /*source*/) const {
    return std::nullopt;
  }
  [[nodiscard]] virtual std::optional<refactor::RenderedHelper>
  render_merge(const refactor::MergeRequest& /*request*/) const {
    return std::nullopt;
  }
};

/// The ten implementations in registry order (C#, Rust, Python, Dart,
/// JavaScript, TypeScript, TSX, PHP, F#, Go). The objects are static; the list
/// is made fresh per call.
[[nodiscard]] std::vector<const LanguageSupport*> language_registry();

/// The language of a path by its extension (ASCII case folding), or "unknown".
[[nodiscard]] std::string_view language_for_path(const std::filesystem::path& path);

/// The implementation for a path, or null for "unknown".
[[nodiscard]] const LanguageSupport* language_support_for_path(const std::filesystem::path& path);

/// The implementation with this name, or null.
[[nodiscard]] const LanguageSupport* language_support_by_name(std::string_view name);

/// All extensions of all languages, registry order (fourteen entries).
[[nodiscard]] std::vector<std::string_view> supported_extensions();

} // namespace kovrix::core::lang
