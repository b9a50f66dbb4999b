// One constant profile per analysed language, and the fixed registry of the ten, with the lookups
// from a path or a name to a profile. Everything another module needs to know about a language
// is a field here; no other module compares language names. Profiles are constants: nothing is
// configured and they may be read from any thread.
#pragma once

#include "core/lang/language_id.h"
#include "core/lang/shared.h"
#include "core/lang/tables.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovrix::core::lang {

/// The family of language-specific framework rules the framework hide test applies.
enum class FrameworkRules : std::uint8_t {
  None,
  PythonShapes,       // generated heads, test shapes, data shapes, __all__, monkeypatch strings
  PropertySignatures, // interface and type-literal property lists
  DartWidgets,        // field lists and widget files
  RustItems,          // trait impls, module declarations, projections, match tables, fields
};

/// The idioms the hide tests and the signatures treat specially for a language. All false for a
/// language without them.
struct HideTraits {
  FrameworkRules framework = FrameworkRules::None;
  /// Occurrences that are each a collection literal, with differing texts, are data.
  bool collection_literals_are_data = false;
  /// A member list of one member per occurrence still counts when each member delegates with a
  /// different body.
  bool delegating_single_members = false;
  /// Occurrences whose method texts agree one for one are equivalent although their texts
  /// differ elsewhere.
  bool method_lists_equivalent = false;
  /// Large clusters that agree only by tokens keep the token-only route.
  bool token_only_route = false;
  /// Signatures always leave imports out, not only where the fragment holds some.
  bool signatures_always_skip_imports = false;
  /// A module prologue (docstring, guarded imports) counts as import boilerplate.
  bool prologue_is_import_boilerplate = false;
  /// A re-export (`export * from`, `export {a} from`) counts as import boilerplate.
  bool reexports_are_import_boilerplate = false;
};

/// How the HTML snippets colour a language: its keyword kinds and the kinds shown as types.
struct HighlightTable {
  KindList keywords;
  KindList type_kinds;
};

/// The declared type of `name` as seen from `scope`, where a language can tell.
using DeclaredTypeHook = std::optional<std::string> (*)(TSNode scope, std::string_view name,
                                                        std::string_view source);

/// Everything about one language that other modules ask.
struct LanguageProfile {
  LanguageId id = LanguageId::Unknown;
  /// The wire name used in reports, cache directories and logs ("csharp", "rust", ...).
  std::string_view name{};
  /// Heading text in the HTML report; empty where the language has none of its own.
  std::string_view display_name{};
  /// The implementation's type name, e.g. "CSharpParser".
  std::string_view type_name{};
  /// File extensions without the dot, lower case.
  KindList extensions{};
  const TSLanguage* (*grammar)() = nullptr;

  // The normaliser: comment kinds are dropped with their subtrees, identifier and literal kinds
  // become the two placeholder kinds, every other kind stays as the grammar names it.
  KindList comment_kinds{};
  KindList identifier_kinds{};
  KindList literal_kinds{};
  /// Kinds kept under their own name that are literal text all the same (C#'s interpolated
  /// strings): the analysis tree keeps them as leaves, as it keeps literals.
  KindList literal_like_kinds{};
  /// Kinds dropped with their subtree when no named child of theirs is kept (a JSX expression
  /// container holding only a comment).
  KindList comment_container_kinds{};

  /// Import and package declaration kinds.
  KindList import_kinds{};
  /// Function and method definition kinds.
  KindList function_kinds{};
  /// Call expression kinds.
  KindList call_kinds{};
  /// Type definition kinds (classes, structs, traits, ...).
  KindList type_kinds{};
  /// Bodies whose children are the members of a type.
  KindList member_list_kinds{};
  /// The kind wrapping a decorated definition; empty where there is none.
  std::string_view decorated_kind{};
  /// The recommendation of an imports boilerplate hint; empty for the general one.
  std::string_view import_advice{};
  /// Snippet colouring; null where snippets stay plain.
  const HighlightTable* highlight = nullptr;
  HideTraits hide{};

  // Data for the refactoring engine.
  std::span<const BindingSite> binding_sites{};
  IdentifierTables identifier_tables{};
  const ScopeTables* scope_tables = nullptr;
  const ExitTables* exit_tables = nullptr;
  DeclaredTypeHook declared_type = nullptr;
  /// Whether copied top-level functions in sibling modules can move into one shared module that
  /// the copies then use; the consolidation refuses every language without it.
  bool consolidates_sibling_modules = false;

  /// The normalised kind of a grammar kind; none drops the node with its subtree.
  [[nodiscard]] std::optional<std::string_view> normalise(std::string_view kind) const;
  /// parse_source followed by build_ast with this language's kind table: the full tree.
  [[nodiscard]] CoreResult<AstTree> parse(std::string_view source, std::uint32_t file_id) const;
  /// `parse` building the analysis tree (`TreeForm::Analysis`), the one clone detection sees.
  [[nodiscard]] CoreResult<AstTree> parse_for_analysis(std::string_view source,
                                                       std::uint32_t file_id) const;
  /// The analysis tree of one node of a raw tree of this language (`build_ast_of_node`).
  [[nodiscard]] std::optional<AstTree> analysis_tree_of(TSNode node) const;
  /// False when a tree holds what this language's analysis tree never does: a literal or a
  /// literal-like node with children, another node standing for inner nodes, or a comment
  /// container without children (a tree built by another form or an older normalisation).
  [[nodiscard]] bool is_analysis_tree(const AstNode& root) const;
};

/// The ten profiles in registry order (C#, Rust, Python, Dart, JavaScript, TypeScript, TSX,
/// PHP, F#, Go); the i-th has id i.
[[nodiscard]] std::span<const LanguageProfile* const> language_registry();

/// The profile of an id; the Unknown profile (name "unknown", every list empty) for Unknown.
[[nodiscard]] const LanguageProfile& profile(LanguageId id);

/// The profile with this wire name; the Unknown profile for any other text.
[[nodiscard]] const LanguageProfile& profile_named(std::string_view name);

/// The id with this wire name, or Unknown.
[[nodiscard]] LanguageId language_id(std::string_view name);

/// Lower-case extension (no dot) to language name. The shape is the one discovery walks with.
using ExtensionLanguages = std::unordered_map<std::string, std::string_view>;

/// Every extension of `languages`, lower-cased, mapped to its language's name; a later language
/// takes an extension that an earlier one also declares.
[[nodiscard]] ExtensionLanguages
build_extension_languages(std::span<const LanguageProfile* const> languages);

/// `build_extension_languages` of the registry, built once for the process.
[[nodiscard]] const ExtensionLanguages& extension_languages();

/// The language of an extension (no dot) by the registry's map, ASCII case folding; Unknown for
/// any other text, also one that is not UTF-8.
[[nodiscard]] LanguageId language_id_for_extension(std::string_view extension);

/// The language of a path by its extension (ASCII case folding), or Unknown.
[[nodiscard]] LanguageId language_id_for_path(const std::filesystem::path& path);

/// The wire name of the language of a path, or "unknown".
[[nodiscard]] std::string_view language_for_path(const std::filesystem::path& path);

/// The profile for a path, or null for "unknown".
[[nodiscard]] const LanguageProfile* language_support_for_path(const std::filesystem::path& path);

/// The profile with this name, or null.
[[nodiscard]] const LanguageProfile* language_support_by_name(std::string_view name);

/// All extensions of all languages, registry order (fourteen entries).
[[nodiscard]] std::vector<std::string_view> supported_extensions();

} // namespace kovrix::core::lang
