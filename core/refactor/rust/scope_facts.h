// What one Rust copy sees and does, read once from the raw tree and shared by every refactoring
// that moves Rust code into a helper: the extract's gate, the helper's placement and the merge.
// A question such as "does the copy call a method" then has one answer, whoever asks it.
#pragma once

#include "core/refactor/sites.h"
#include "core/refactor/workspace_declarations.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kovrix::core::refactor {

/// A macro of the crate that the copy invokes and only part of its file sees: the bytes where a
/// helper that holds the invocation must stand.
struct RustMacroReach {
  std::string name;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

/// A name in scope at the copy that a helper elsewhere may not see: declared by `scope`, a block
/// or an item around the copy (never the copy itself).
struct RustScopedName {
  enum class Kind : std::uint8_t {
    Item,         // an item or a closure bound in a block: lost where it is mentioned
    Import,       // a name a `use` in a block brings in: lost where it is mentioned
    Traits,       // a `use` in a block that may bring a trait in: lost where a method is called
    Generic,      // a generic parameter of the copy's function: lost where it is mentioned
    OuterGeneric, // one of an item further out: lost where the copy's function mentions it
  };
  std::string name;
  TSNode scope{};
  Kind kind = Kind::Item;
};

struct RustScopeFacts {
  /// The names the copy mentions where a variable, an item or a type could be meant:
  /// identifiers, type names (`Self` among them), macro names and lifetimes, also inside macro
  /// arguments; not the member of a path (`a::f`) nor a field or method (`x.f`).
  std::unordered_set<std::string> names;
  /// The macros the copy invokes, by their name as written (`println`, `std::vec`, `ok`).
  std::vector<std::string> macros;
  /// The first macro invocation that may leave the copy: one whose definition is not known to
  /// be free of `return`, `break`, `continue` and `?` (the standard library's formatting,
  /// assertion and collection macros are; a `macro_rules!` of the file is read, and one of the
  /// crate that the workspace's declarations resolve the invocation to), or whose arguments hold
  /// one of those. None when every invocation is known to stay.
  std::optional<std::string> macro_may_leave;
  /// The crate's macros, of those that stay, that only part of the file sees.
  std::vector<RustMacroReach> macros_seen_in_part;
  /// Whether the copy calls a method (`x.m(..)`, also among a macro's arguments, and the
  /// `write!` family, which calls `write_fmt`): a trait's method resolves only where the trait
  /// is in scope.
  bool calls_method = false;
  /// Whether the copy begins or ends amid the attributes of an item: an attribute left outside
  /// would apply to the call, one taken inside would lose its item.
  bool splits_attributes = false;
  /// Whether the copy reads `self` outside nested functions.
  bool reads_self = false;
  /// The names declared around the copy, innermost first, that a helper placed further out
  /// would not see.
  std::vector<RustScopedName> around;
  /// An item the copy defines that the rest of its function uses: the item would move into
  /// the helper. None when there is none.
  std::optional<std::string> own_item_used_outside;
};

/// The facts of every copy, in site order; `source` is the file the sites' nodes were parsed
/// from. Items inside any of the copies are the copies' own. `declarations`, borrowed for the
/// call, resolves the macros the copies invoke to the crate's own `macro_rules!` seen from
/// `path`, the copies' file; without it only the copies' file is read.
[[nodiscard]] std::vector<RustScopeFacts>
rust_scope_facts(std::span<const MergeSite> sites, std::string_view source,
                 const WorkspaceDeclarations* declarations = nullptr, std::string_view path = {});

/// The first name the copy uses that a helper placed in `place` (a file, module, impl body or
/// block around the copy) would not see: one declared in a block or item strictly inside
/// `place`. "*" stands for a glob import. None when the helper sees everything the copy uses.
[[nodiscard]] std::optional<std::string> rust_name_lost_at(const RustScopeFacts& facts,
                                                           TSNode place);

/// The `let` declarations and parameters in `function` whose whole pattern is `name`, nested
/// ones included, in pre-order (source order).
[[nodiscard]] std::vector<TSNode> rust_bindings_of(TSNode function, std::string_view name,
                                                   std::string_view source);

} // namespace kovrix::core::refactor
