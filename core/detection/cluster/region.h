// Regions of copied code: where a fragment sits in its file's tree as a run of whole siblings, so
// that overlapping or adjacent fragments of one parent can be reported as the one region they
// cover. Every region is still a run of whole statements or members.
#pragma once

#include "core/lang/shared.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kovrix::core::cluster {

/// Children `first` to `last` (inclusive) of one parent node. The parent belongs to the tree the
/// run was found in, so runs of the same parent have equal `parent` handles.
struct SiblingRun {
  lang::AstNode parent;
  std::size_t first = 0;
  std::size_t last = 0;

  [[nodiscard]] std::uint64_t start_byte() const { return parent.children()[first].start_byte(); }
  [[nodiscard]] std::uint64_t end_byte() const { return parent.children()[last].end_byte(); }
};

/// The outermost node or run of consecutive siblings spanning exactly [start, end), as the
/// parent and child positions; none when nothing spans the range or only the root does (it has
/// no parent). A node that spans the same bytes as its only child is found before the child.
[[nodiscard]] std::optional<SiblingRun> sibling_run(const lang::AstNode& root, std::uint64_t start,
                                                    std::uint64_t end);

/// True when [start, end) begins at the start of one child of the run and ends at the end of
/// one, so it is itself a run of whole children of the same parent inside it.
[[nodiscard]] bool aligned_within(const SiblingRun& run, std::uint64_t start, std::uint64_t end);

/// True when [start, end) of `text` reads as whole lines of code: no operand of the same
/// expression or list continues on its last line after it (a prefix of an `a || b || c` chain, a
/// slice of a one-line dict), and none precedes it on its first line joined by a separator or a
/// binary operator (a later element of a one-line list). Closing brackets, `;`, comments, an
/// opening bracket ending the line and a keyword such as `else` may share its lines.
[[nodiscard]] bool on_whole_lines(std::string_view text, std::uint64_t start, std::uint64_t end);

/// The normalised nodes of the run: the sum of its children's subtree counts, saturating.
[[nodiscard]] std::uint64_t run_node_count(const SiblingRun& run);

} // namespace kovrix::core::cluster
