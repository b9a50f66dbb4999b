// Pull diagnostics: one diagnostic per copy of a duplicated cluster in a document, graded by
// the cluster's clone bucket, with the copy count and advice, a related location in another
// file, and the cluster id for the follow-up actions. Built from a report snapshot and the
// files as they are on disk; nothing here waits for an analysis.
#pragma once

#include "core/live/analysed_sources.h"
#include "core/live/cluster_lookup.h"
#include "core/report/bucket.h"
#include "core/report/records.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace kovrix::lsp {

/// Texts of the files one request has read, by absolute path; an unreadable file is held as
/// the empty text so that it is tried (and its failure logged) once per request.
using SourceTexts = std::unordered_map<std::string, std::string>;

/// The editor severity of a bucket: 1 (error) for identical code, 4 (hint) for a shape-only
/// match, 2 (warning) for the others.
[[nodiscard]] int diagnostic_severity(core::report::CloneBucket bucket);

/// The `items` of a full document report for `file` (its path relative to `root` or
/// absolute), grouped by cluster in `file` order, occurrence order within a cluster; two copies
/// in the document give two items. The document is read from disk once; when it cannot be read
/// or is not UTF-8 every range collapses to the top of the document (nothing is logged).
[[nodiscard]] nlohmann::json document_diagnostics(const core::live::FileClusters& file,
                                                  const std::filesystem::path& root);

/// `document_diagnostics` for a document whose bytes on disk are the ones `analysed` (the
/// snapshot `file` comes from) was made from; an empty list for any other. The snapshot's byte
/// offsets mean nothing in other bytes (lines added at the top would move every range into the
/// middle of some token), so a document changed since, or whose analysed bytes are not known,
/// gets nothing until the analysis catches up and the editor pulls again.
[[nodiscard]] nlohmann::json
current_document_diagnostics(const core::live::FileClusters& file,
                             const std::filesystem::path& root,
                             const core::live::AnalysedSources& analysed);

/// The diagnostic of one `occurrence` of `cluster` in the document at `document_path` whose
/// text is `document_text`. The related location is the first occurrence in another file; it
/// is left out when every occurrence is in this document or when no absolute path (hence no
/// URI) can be formed for it. That file's text comes from `texts`, read once and stored
/// there when missing; a failed read logs one WARN and gives the empty range at its top.
[[nodiscard]] nlohmann::json
occurrence_diagnostic(const core::report::ReportCluster& cluster, int severity,
                      const core::report::ReportOccurrence& occurrence,
                      std::string_view document_path, std::string_view document_text,
                      const std::filesystem::path& root, SourceTexts& texts);

/// {"cluster_id": …, "taxonomy": …}.
[[nodiscard]] nlohmann::json diagnostic_data(const core::report::ReportCluster& cluster);

class Client;

/// Asks the editor to pull diagnostics again (the request `workspace/diagnostic/refresh`) after a
/// new report snapshot is installed, when the editor said it can be asked: the server never
/// publishes diagnostics, so without it a document keeps the answer it pulled from the snapshot
/// before. Thread-safe. `installed` only takes note and wakes the thread that sends the request,
/// outside every lock; installs in quick succession ask once. The answer is not waited for.
class DiagnosticRefresh {
public:
  explicit DiagnosticRefresh(std::shared_ptr<const Client> client);
  /// Stops and joins the sending thread; a request not sent yet is dropped.
  ~DiagnosticRefresh();
  DiagnosticRefresh(const DiagnosticRefresh&) = delete;
  DiagnosticRefresh& operator=(const DiagnosticRefresh&) = delete;

  /// The editor advertised `workspace.diagnostics.refreshSupport`.
  void enable() { enabled_.store(true); }
  /// A new snapshot is installed. Cheap; any thread, any lock held.
  void installed();

private:
  void run(std::stop_token stop);

  std::shared_ptr<const Client> client_;
  std::atomic<bool> enabled_ = false;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool due_ = false;       // Guarded by mutex_.
  std::uint64_t sent_ = 0; // Only the sending thread.
  std::jthread thread_;    // last: it uses the members above
};

} // namespace kovrix::lsp
