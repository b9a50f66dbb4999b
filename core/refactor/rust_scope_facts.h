// What one Rust copy sees and does, read once from the raw tree and shared by every refactoring
// that moves Rust code into a helper: the extract's gate, the helper's placement and the merge.
// A question such as "does the copy call a method" then has one answer, whoever asks it.
#pragma once

#include "core/refactor/sites.h"

#include <tree_sitter/api.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kovrix::core::refactor {

struct RustScopeFacts {
  /// The names the copy mentions where a variable, an item or a type could be meant:
  /// identifiers, type names (`Self` among them), macro names and lifetimes, also inside macro
  /// arguments; not the member of a path (`a::f`) nor a field or method (`x.f`).
  std::unordered_set<std::string> names;
  /// The macros the copy invokes, by their name as written (`println`, `std::vec`, `ok`).
  std::vector<std::string> macros;
  /// The first macro invocation that may leave the copy: one whose definition is not known to
  /// be free of `return`, `break`, `continue` and `?` (the standard library's formatting,
  /// assertion and collection macros are; a `macro_rules!` of the file is read), or whose
  /// arguments hold one of those. None when every invocation is known to stay.
  std::optional<std::string> macro_may_leave;
  /// Whether the copy calls a method (`x.m(..)`, also among a macro's arguments, and the
  /// `write!` family, which calls `write_fmt`): a trait's method resolves only where the trait
  /// is in scope.
  bool calls_method = false;
  /// Whether the copy reads `self` outside nested functions.
  bool reads_self = false;
};

/// The facts of one copy; `source` is the file the site's nodes were parsed from.
[[nodiscard]] RustScopeFacts rust_scope_facts(const MergeSite& site, std::string_view source);

/// The facts of every copy, in site order.
[[nodiscard]] std::vector<RustScopeFacts> rust_scope_facts(std::span<const MergeSite> sites,
                                                           std::string_view source);

} // namespace kovrix::core::refactor
