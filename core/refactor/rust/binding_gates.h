// Whether every name that consolidated Rust definitions use binds alike in the canonical module
// and in every duplicate module, judged by fixed syntactic rules over fresh trees of the files
// that hold a definition site. Nothing goes through the compiler: a name passes only when a rule
// shows that every file binds it the same way.
#pragma once

#include "core/lang/shared.h"
#include "core/lang/tables.h"
#include "core/refactor/rust/definition_runs.h"

#include <tree_sitter/api.h>

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kovrix::core::refactor {

/// One file that holds a definition site: the site that names it (borrowed from the groups),
/// its fresh tree and its source bytes (borrowed).
struct ParsedSiteFile {
  const DefinitionSite* site = nullptr;
  lang::TreePtr tree;
  std::string_view source;

  [[nodiscard]] TSNode root() const { return ts_tree_root_node(tree.get()); }
};

using NameSet = std::set<std::string, std::less<>>;

/// Names that count as bound everywhere when no site file defines or imports them: the prelude's
/// types, traits and variants and the standard macros. Compared byte for byte. The primitive
/// type names, which a path such as `u32::from` spells as an identifier, count as well.
[[nodiscard]] std::span<const std::string_view> prelude_names();

/// The names a definition uses without binding them itself, and the member names it uses.
struct FreeNames {
  /// Identifiers read and not bound inside the definition (the first segment of a path, the
  /// definition's own name included), plus every type name that is not one of the definition's
  /// type parameters or a trait in their bounds.
  NameSet free;
  /// Field names and the last segments of paths.
  NameSet members;
};

/// The free and member names of the smallest named node spanning [start, end) of `file`; the
/// refusal text "definition node unavailable" when there is none. `binding_sites` says which
/// nodes bind the identifiers of which field.
[[nodiscard]] std::variant<FreeNames, std::string>
definition_free_names(const ParsedSiteFile& file, std::uint64_t start, std::uint64_t end,
                      std::span<const lang::BindingSite> binding_sites);

/// The readable texts of the nodes of `kind` in `node`'s subtree, `node` included.
[[nodiscard]] NameSet texts_of_kind(TSNode node, std::string_view source, std::string_view kind);

/// The texts of the file's top-level `use` declarations in which any leaf spells `name` (a path
/// segment, an imported name or an alias).
[[nodiscard]] NameSet use_declarations_naming(const ParsedSiteFile& file, std::string_view name);

/// None when every name the canonical definitions use binds alike in all `files` (the canonical
/// file first); otherwise the refusal text of the first name that may not, judged smallest
/// first, with the free names of a top-level helper accepted on the way judged right after it.
/// `moved_names` are the canonical definitions' own names, never judged.
[[nodiscard]] std::optional<std::string>
check_binding_stability(const DefinitionGroups& groups, std::span<const ParsedSiteFile> files,
                        std::span<const lang::BindingSite> binding_sites,
                        const NameSet& moved_names);

} // namespace kovrix::core::refactor
