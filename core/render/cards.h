// Cluster cards of the HTML report: the card of one cluster with its example snippet and its
// other locations, and the page-wide cache of source texts that the cards read. The report
// carries no source text, so snippets exist only while the analysed tree is still on disk.
#pragma once

#include "core/base/paths.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::render {

/// Source texts of one page rendering, read at most once per path. Not thread-safe: one
/// rendering owns it on one thread.
///
/// A report may be read back from a file, and the tree may hold links, so neither is trusted:
/// only a relative path whose lexically normalised form stays inside the root is read, only
/// when its resolved form (every symbolic link followed) still lies inside the resolved root,
/// only when that names a regular file, and only as far as the occurrences of `clusters` reach
/// (plus the few bytes that complete the last character). An absolute path, one that climbs out
/// with
/// "..", a path no cluster names, a missing or unreadable file and one whose read part is not
/// valid UTF-8 are all unavailable; errors are dropped, nothing is logged.
class SourceCache {
public:
  /// Without a root nothing is ever read.
  SourceCache(std::optional<std::filesystem::path> root,
              std::span<const report::ReportCluster> clusters);

  /// The text of `path` (a report path), or none when unavailable. The view stays valid while
  /// the cache lives. When the file is longer than the occurrences need, the text is a prefix
  /// that ends on a character boundary and covers every needed offset.
  [[nodiscard]] std::optional<std::string_view> text(const std::filesystem::path& path);

private:
  std::optional<std::filesystem::path> root_;
  paths::PathKey real_root_;                                // the root with every link resolved
  std::map<std::string, std::uint64_t> needed_bytes_;       // by report path
  std::map<std::string, std::optional<std::string>> texts_; // by report path; failures kept
};

/// "{path}:{line}:{column}" of `start_byte` (clamped to the text; the column counts bytes), or
/// "{path}:line unavailable". The path is shown lossily decoded, not escaped.
[[nodiscard]] std::string location_label(SourceCache& cache, const std::filesystem::path& path,
                                         std::uint64_t start_byte);

/// Appends the `article` card of one cluster: head, advice, the first occurrence as a
/// highlighted, line-numbered snippet (folded after 40 lines; a token the fold cuts is closed in
/// the first block and reopened in the second) and the other locations (folded after five).
/// Never fails.
void render_cluster_card(std::string& out, const report::ReportCluster& cluster,
                         SourceCache& cache);

/// Appends one `<pre class="snippet">` block: each line of already escaped HTML after its
/// number (from `first_line`), right-aligned in `width` characters.
void render_snippet(std::string& out, std::span<const std::string_view> lines,
                    std::uint64_t first_line, std::size_t width);

/// Appends the list item of one other location, marked when the occurrence is hidden.
void render_also_item(std::string& out, const report::ReportOccurrence& occurrence,
                      SourceCache& cache);

} // namespace kovrix::core::render
