// Hand-built normalised trees for tests of the stages that read them.
#pragma once

#include "core/lang/shared.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kovrix::testing {

/// A node of `kind` over [start, end) in `file_id` with the given children. `kind` must outlive
/// the node (a literal does).
[[nodiscard]] core::lang::AstNode ast_node(std::string_view kind, std::uint64_t start,
                                           std::uint64_t end,
                                           std::vector<core::lang::AstNode> children = {},
                                           std::uint32_t file_id = 0);

} // namespace kovrix::testing
