#include "lsp/virtual_documents.h"

#include "core/base/fs.h"
#include "core/base/line_index.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/render/text.h"

#include <algorithm>
#include <expected>

namespace kovrix::lsp {

namespace {

constexpr std::string_view kReportUri = "kovrix://report";
constexpr std::string_view kSchemaUri = "kovrix://schema";
constexpr std::string_view kClusterPrefix = "kovrix://cluster/";

/// Why an occurrence's text is not shown.
enum class Unread : std::uint8_t { Unavailable, OutsideRoot };

/// The whole file at `path` (under `root` unless absolute), refused when it resolves outside
/// the root. `root` is canonical; none when it does not resolve, and then nothing is read. The
/// resolved path is the one read, so the links it went through are not followed a second time.
std::expected<std::string, Unread>
read_under_root(const std::filesystem::path& path,
                const std::optional<std::filesystem::path>& root) {
  if (!root)
    return std::unexpected(Unread::Unavailable);
  const auto resolved = core::paths::canonicalize(path.is_absolute() ? path : *root / path);
  if (!resolved)
    return std::unexpected(Unread::Unavailable);
  // Both sides are canonical here, so ".." and links are already resolved; comparing the path as
  // written would let "../x" pass as lying below the root.
  if (!core::paths::PathKey(*resolved).starts_with(core::paths::PathKey(*root)))
    return std::unexpected(Unread::OutsideRoot);
  auto bytes = core::fs::read_regular_file(*resolved);
  if (!bytes || !core::text::is_valid_utf8(*bytes))
    return std::unexpected(Unread::Unavailable);
  return std::move(*bytes);
}

void render_occurrence(std::string& out, std::size_t number,
                       const core::report::ReportOccurrence& occurrence,
                       const std::optional<std::filesystem::path>& root) {
  const std::string shown = core::paths::display(occurrence.path);
  const std::string heading = "### " + std::to_string(number) + ". `";
  const auto text = read_under_root(occurrence.path, root);
  if (!text) {
    switch (text.error()) {
    case Unread::Unavailable:
      out += heading + shown + "` _line unavailable_\n\n";
      return;
    case Unread::OutsideRoot:
      out += heading + shown + "` _outside the workspace root, not read_\n\n";
      return;
    }
  }
  const std::size_t length = text->size();
  // The file may have become shorter since the analysis, so offsets are held to its length: in a
  // file of 40 bytes a stored span 30..60 shows 30..40, and 50..60 becomes empty.
  const std::size_t start =
      static_cast<std::size_t>(std::min<std::uint64_t>(occurrence.start_byte, length));
  const std::size_t end =
      static_cast<std::size_t>(std::min<std::uint64_t>(occurrence.end_byte, length));
  const core::LineIndex lines(*text);
  out += heading + shown + ":" + std::to_string(lines.line_of(start)) + ":" +
         std::to_string(lines.column_of(start)) + "` \xE2\x86\x92 `" +
         std::to_string(lines.line_of(end)) + ":" + std::to_string(lines.column_of(end)) + "`\n\n";
  // The test keeps `end - start` from wrapping round on a reversed span. The lossy conversion is
  // needed although the whole file is valid UTF-8, because stored offsets may cut a character in
  // two.
  std::string source =
      end > start ? core::text::lossy_utf8(std::string_view(*text).substr(start, end - start))
                  : std::string();
  // The fence below adds its own line feed, so trailing ones would show as blank lines.
  while (!source.empty() && source.back() == '\n')
    source.pop_back();
  out += "```\n" + source + "\n```\n\n";
}

} // namespace

std::optional<VirtualUri> parse_virtual_uri(std::string_view uri) {
  if (uri == kReportUri)
    return VirtualUri{VirtualUri::Kind::Report, {}};
  if (uri == kSchemaUri)
    return VirtualUri{VirtualUri::Kind::Schema, {}};
  if (!uri.starts_with(kClusterPrefix))
    return std::nullopt;
  const std::string_view id = uri.substr(kClusterPrefix.size());
  if (id.empty() || id.find('/') != std::string_view::npos)
    return std::nullopt;
  return VirtualUri{VirtualUri::Kind::Cluster, std::string(id)};
}

std::string unsupported_uri_message(std::string_view uri) {
  return "unsupported kovrix:// uri: " + std::string(uri);
}

std::string render_cluster_page(const core::report::ReportCluster& cluster,
                                const std::filesystem::path& root) {
  std::string out;
  core::render::render_cluster_heading(out, cluster);
  core::render::render_cluster_facts(out, cluster);
  out += "## Occurrences\n\n";
  // Stays none when the root does not resolve; the entries then read "line unavailable", and the
  // heading and facts are still returned.
  std::optional<std::filesystem::path> canonical_root;
  if (auto resolved = core::paths::canonicalize(root))
    canonical_root = std::move(*resolved);
  std::size_t number = 0;
  for (const auto& occurrence : cluster.occurrences)
    render_occurrence(out, ++number, occurrence, canonical_root);
  return out;
}

} // namespace kovrix::lsp
