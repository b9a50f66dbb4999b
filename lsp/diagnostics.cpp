#include "lsp/diagnostics.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "lsp/client.h"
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

// The items of `file` laid over `text`, the document's text.
static nlohmann::json items_over(const core::live::FileClusters& file,
                                 const std::filesystem::path& root, std::string_view text) {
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

nlohmann::json document_diagnostics(const core::live::FileClusters& file,
                                    const std::filesystem::path& root) {
  const std::string text = read_text(absolute_path(file.path, root)).value_or(std::string());
  return items_over(file, root, text);
}

nlohmann::json current_document_diagnostics(const core::live::FileClusters& file,
                                            const std::filesystem::path& root,
                                            const core::live::AnalysedSources& analysed) {
  if (file.clusters.empty())
    return nlohmann::json::array();
  const std::string path = absolute_path(file.path, root);
  // Read once: the bytes checked are the bytes the ranges are counted on.
  auto bytes = core::fs::read_regular_file(path);
  const auto made_from = analysed.digest_of(path);
  if (!bytes || !made_from || *made_from != core::live::source_digest(*bytes)) {
    core::log::debug(kDiagnosticsLogTarget,
                     "document differs from the analysed bytes; no "
                     "diagnostics until the analysis catches up",
                     {{"path", core::log::Shown{core::paths::display(path)}}});
    return nlohmann::json::array();
  }
  if (!core::text::is_valid_utf8(*bytes))
    bytes->clear();
  return items_over(file, root, *bytes);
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

DiagnosticRefresh::DiagnosticRefresh(std::shared_ptr<const Client> client)
    : client_(std::move(client)), thread_([this](std::stop_token stop) { run(stop); }) {}

DiagnosticRefresh::~DiagnosticRefresh() {
  thread_.request_stop();
  if (thread_.joinable())
    thread_.join();
}

void DiagnosticRefresh::installed() {
  if (!enabled_.load())
    return;
  {
    std::lock_guard lock(mutex_);
    due_ = true;
  }
  wake_.notify_one();
}

void DiagnosticRefresh::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return due_; }))
        return;
      due_ = false;
    }
    // Only an initialised client may be sent requests; before that nothing was pulled yet.
    if (client_->lifecycle() != Lifecycle::Initialized)
      continue;
    // An id of our own kind: the client's answer is let go, as nobody waits for it.
    nlohmann::json request = nlohmann::json::object();
    request["id"] = "kovrix-diagnostic-refresh-" + std::to_string(sent_++);
    request["jsonrpc"] = "2.0";
    request["method"] = "workspace/diagnostic/refresh";
    client_->send(request);
  }
}

} // namespace kovrix::lsp
