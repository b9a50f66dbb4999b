// Where a generated Rust helper goes and how the copies reach it. Copies that are methods of one
// inherent `impl` get an associated function of it (called through `Self::`, or as a method
// taking `&self` / `&mut self` when the copies read `self`); other copies get a free function in
// the innermost module or block they all reach. Items go above the doc comments and attributes
// of the item they are placed before, so those stay with what they describe, and below a
// module's inner docs and attributes.
#pragma once

#include "core/refactor/rust/scope_facts.h"
#include "core/refactor/sites.h"
#include "core/refactor/withheld.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

struct RustHelperPlacement {
  /// The start of the line the helper is inserted at, and that line's indentation.
  std::uint64_t insert_at = 0;
  std::string indent;
  /// Lines that go above the helper's `fn`, indented: the `#[cfg(...)]` that compiles it
  /// exactly where a copy is compiled; empty for a copy that always is.
  std::string attributes;
  /// What the call puts before the helper's name: "", "Self::" or "self.".
  std::string call_prefix;
  /// The receiver the helper declares first ("&self", "&mut self"); empty for none.
  std::string self_parameter;
  /// Where a module-level item (the placeholder type alias) goes, with its indentation, and the
  /// node whose named children are that module's items.
  std::uint64_t module_insert_at = 0;
  std::string module_indent;
  TSNode module_items{};
};

/// The first item above `item` that belongs to it: the outer attributes and the comments directly
/// above it (no blank line between), climbed one by one; `item` itself when there are none.
/// Inner doc comments and inner attributes belong to the enclosing module and are never climbed.
[[nodiscard]] TSNode rust_item_anchor(TSNode item, std::string_view source);

/// Where the one helper for all `sites` goes: in the innermost file, module, block or inherent
/// impl that every copy reaches. An impl serves only copies that are its own methods; for copies
/// in a trait impl (whose body takes no item the trait does not declare), a free function beside
/// it, or, when the copies use `self` or `Self`, an inherent impl of the same type and generics.
/// Withheld outside a function, when no such place exists, when the copies name an item, `use`
/// or generic parameter that the place cannot see (`rust_name_lost_at` over `facts`, one per
/// site) or invoke a crate macro not defined where the helper would stand, when they call methods
/// and leave a trait impl whose trait is named by a path (its methods resolve only inside the
/// impl), or when they read `self` and a method does not borrow it (`self` by value would move into
/// the helper) unless `owned_self_lends` says every copy's uses of an owned `self` fit `&self`.
/// The helper repeats the `#[cfg]` of the items it leaves.
[[nodiscard]] Offered<RustHelperPlacement>
rust_helper_placement(std::span<const MergeSite> sites, std::span<const RustScopeFacts> facts,
                      std::string_view source, bool owned_self_lends = false);

/// Whether a module item list already holds `type name = ...;`.
[[nodiscard]] bool declares_type_alias(TSNode module_items, std::string_view name,
                                       std::string_view source);

/// Whether the copy's last statement is the tail of its block: a value the block hands on.
/// Block-like statements without `;` (`match`, `if`, `unsafe`, a block) that are followed by
/// other statements are not.
[[nodiscard]] bool rust_run_is_tail(const MergeSite& site);

/// Whether some binding of `name` in `function` is `mut`: `let mut`, a `mut` parameter, or
/// `mut` inside a pattern (`Some(mut x)`, `S { mut x }`).
[[nodiscard]] bool rust_declared_mutable(TSNode function, std::string_view name,
                                         std::string_view source);

/// Whether a type written in `function` means the same in a helper's parameter: it leaves
/// nothing to inference (`_`), names none of the function's own type parameters (unless the
/// helper declares them too: `generics_carried`) and no lifetime but 'static or the elided '_.
[[nodiscard]] bool rust_type_is_portable(std::string_view type, TSNode function,
                                         std::string_view source, bool generics_carried = false);

} // namespace kovrix::core::refactor
