// The read-only `kovrix://` documents an editor opens in a tab: the plain-text report
// (`kovrix://report`), the report's schema document (`kovrix://schema`) and a Markdown page per
// cluster (`kovrix://cluster/<id>`) with every occurrence and its source text. This module
// names the documents and composes the cluster page; the request that answers them reads the
// live analysis.
#pragma once

#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::lsp {

struct VirtualUri {
  enum class Kind : std::uint8_t { Report, Schema, Cluster };
  Kind kind = Kind::Report;
  std::string cluster_id; // Cluster only: a whole id or a prefix, as written

  friend bool operator==(const VirtualUri&, const VirtualUri&) = default;
};

/// Exact bytes, no decoding: "kovrix://report", "kovrix://schema", or "kovrix://cluster/"
/// followed by a non-empty id without "/". Anything else (a trailing "/", a query, another case)
/// is none.
[[nodiscard]] std::optional<VirtualUri> parse_virtual_uri(std::string_view uri);

/// The refusal of a URI `parse_virtual_uri` rejects: "unsupported kovrix:// uri: <uri>".
[[nodiscard]] std::string unsupported_uri_message(std::string_view uri);

/// The Markdown page of a complete cluster: its heading and facts, then each occurrence in
/// stored order with its line:column span and its source text in a fence. Occurrence paths are
/// read under `root` (an absolute one as it stands). A path that resolves outside the root,
/// through ".." or a symbolic link, is not read: its entry says so. A file that cannot be read
/// as UTF-8 shows "_line unavailable_". Reads each file whole, once per occurrence.
[[nodiscard]] std::string render_cluster_page(const core::report::ReportCluster& cluster,
                                              const std::filesystem::path& root);

} // namespace kovrix::lsp
