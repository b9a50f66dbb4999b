// Where a generated Rust helper goes and how the copies reach it. A copy inside an `impl` gets an
// associated function of that impl (called through `Self::`, or as a method taking the caller's
// own `&self` / `&mut self` when the copy reads `self`); any other copy gets a free function
// beside its enclosing function. Items go above the doc comments and attributes of the item they
// are placed before, so those stay with what they describe.
#pragma once

#include "core/refactor/sites.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

struct RustHelperPlacement {
  /// The start of the line the helper is inserted at, and that line's indentation.
  std::uint64_t insert_at = 0;
  std::string indent;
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

/// The first item above `item` that belongs to it: the attributes and the comments directly
/// above it (no blank line between), climbed one by one; `item` itself when there are none.
[[nodiscard]] TSNode rust_item_anchor(TSNode item);

/// Where the helper for `site` goes; none outside a function, inside a trait (a helper there
/// would become part of the trait), or when the copy reads `self` and the enclosing method does
/// not borrow it (`self` by value would move into the helper).
[[nodiscard]] std::optional<RustHelperPlacement> rust_helper_placement(const MergeSite& site,
                                                                       std::string_view source);

/// Whether a module item list already holds `type name = ...;`.
[[nodiscard]] bool declares_type_alias(TSNode module_items, std::string_view name,
                                       std::string_view source);

/// Whether the copy's last statement is the tail of its block: a value the block hands on.
/// Block-like statements without `;` (`match`, `if`, `unsafe`, a block) that are followed by
/// other statements are not.
[[nodiscard]] bool rust_run_is_tail(const MergeSite& site);

/// Whether `function` binds `name` with `let mut` or as a `mut` parameter.
[[nodiscard]] bool rust_declared_mutable(TSNode function, std::string_view name,
                                         std::string_view source);

/// Whether a type written in `function` means the same in a helper's signature: it names none
/// of the function's own type parameters and no lifetime but 'static.
[[nodiscard]] bool rust_type_is_portable(std::string_view type, TSNode function,
                                         std::string_view source);

} // namespace kovrix::core::refactor
