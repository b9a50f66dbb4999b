#include "lsp/diagnostics.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "lsp/protocol.h"
#include "lsp/uri.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kovrix::lsp {

namespace {

constexpr std::string_view kDiagnosticsLogTarget = "kovrix_lsp::diagnostics";

// `path` itself when absolute, else under the workspace root; with a relative root the result
// stays relative.
std::string absolute_path(std::string_view path, const std::filesystem::path& root) {
  return path.starts_with('/') ? std::string(path) : core::paths::join(root.native(), path);
}

// The whole file as UTF-8 text. Positions count UTF-16 units of decoded characters, which bytes
// that are not UTF-8 do not have, so such a file counts as unreadable.
std::expected<std::string, std::string> read_text(const std::string& path) {
  auto bytes = core::fs::read_regular_file(path);
  if (!bytes)
    return std::unexpected(bytes.error().text());
  if (!core::text::is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// The text of another file of the cluster, read at most once per request.
const std::string& cached_text(const std::string& path, SourceTexts& texts) {
  if (const auto it = texts.find(path); it != texts.end())
    return it->second;
  auto text = read_text(path);
  if (!text)
    core::log::warn(kDiagnosticsLogTarget, "failed to read occurrence source",
                    {{"path", core::log::Shown{core::paths::display(path)}},
                     {"error", core::log::Shown{text.error()}}});
  return texts.emplace(path, text ? std::move(*text) : std::string()).first->second;
}

// "Canonical" with the location of the first copy outside the document; none when every copy
// is in it or the copy's path cannot become a file URI.
std::optional<nlohmann::json> related_information(const core::report::ReportCluster& cluster,
                                                  std::string_view document_path,
                                                  const std::filesystem::path& root,
                                                  SourceTexts& texts) {
  for (const auto& other : cluster.occurrences) {
    if (core::live::path_matches(document_path, other.path.native()))
      continue;
    const std::string path = absolute_path(other.path.native(), root);
    if (!path.starts_with('/'))
      return std::nullopt;
    const std::string& text = cached_text(path, texts);
    nlohmann::json location = {{"range", byte_range_value(text, other.start_byte, other.end_byte)},
                               {"uri", path_to_uri(path)}};
    nlohmann::json entry = nlohmann::json::object();
    entry["location"] = std::move(location);
    entry["message"] = "Canonical";
    nlohmann::json related = nlohmann::json::array();
    related.push_back(std::move(entry));
    return related;
  }
  return std::nullopt;
}

} // namespace

int diagnostic_severity(core::report::CloneBucket bucket) {
  using core::report::CloneBucket;
  switch (bucket) {
  case CloneBucket::Identical:
    return 1;
  case CloneBucket::NearlyIdentical:
  case CloneBucket::LooselySimilar:
  case CloneBucket::SameBehavior:
    return 2;
  case CloneBucket::StructuralOnly:
    return 4;
  }
  return 2; // not reached: every bucket is handled above
}

nlohmann::json document_diagnostics(const core::live::FileClusters& file,
                                    const std::filesystem::path& root) {
  const std::string path = absolute_path(file.path, root);
  const std::string text = read_text(path).value_or(std::string());
  SourceTexts texts;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& cluster : file.clusters) {
    const int severity = diagnostic_severity(cluster.clone_bucket());
    for (const auto& occurrence : cluster.occurrences)
      if (core::live::path_matches(file.path, occurrence.path.native()))
        items.push_back(
            occurrence_diagnostic(cluster, severity, occurrence, file.path, text, root, texts));
  }
  return items;
}

nlohmann::json occurrence_diagnostic(const core::report::ReportCluster& cluster, int severity,
                                     const core::report::ReportOccurrence& occurrence,
                                     std::string_view document_path, std::string_view document_text,
                                     const std::filesystem::path& root, SourceTexts& texts) {
  const auto bucket = cluster.clone_bucket();
  std::string message(core::report::bucket_label(bucket));
  message.append(" \u00d7 ")
      .append(std::to_string(core::live::occurrence_count(cluster)))
      .append(" \u2014 ")
      .append(core::report::bucket_advice(bucket));
  nlohmann::json diagnostic = {
      {"data", diagnostic_data(cluster)},
      {"message", std::move(message)},
      {"range", byte_range_value(document_text, occurrence.start_byte, occurrence.end_byte)},
      {"severity", severity},
      {"source", "kovrix"}};
  if (auto related = related_information(cluster, document_path, root, texts))
    diagnostic["relatedInformation"] = std::move(*related);
  return diagnostic;
}

nlohmann::json diagnostic_data(const core::report::ReportCluster& cluster) {
  return {{"cluster_id", cluster.id},
          {"taxonomy", core::report::bucket_taxonomy(cluster.clone_bucket())}};
}

} // namespace kovrix::lsp
