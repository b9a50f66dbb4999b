// The live analysis of the one workspace the language server serves: the open pipeline, the
// current report snapshot with its generation, and the modification times of the files the
// snapshot names, so that a read can first re-analyse what changed on disk. It decides nothing
// about when to analyse (the scheduler and the server do) and answers no queries.
#pragma once

#include "core/base/config.h"
#include "core/base/error.h"
#include "core/base/paths.h"
#include "core/embedding/provider.h"
#include "core/live/declaration_cache.h"
#include "core/live/embedding/progress.h"
#include "core/live/error.h"
#include "core/live/shared_state.h"
#include "core/pipeline/session.h"
#include "core/pipeline/session/delta.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kovrix::core::live {

/// A file's modification time as its metadata gives it.
struct FileState {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0; // below 1,000,000,000

  friend bool operator==(const FileState&, const FileState&) = default;
};

/// Keyed by the resolved path, compared component by component.
using FileStates = std::map<paths::PathKey, FileState>;

/// A file a report's occurrences name, resolved under the root, with its key.
struct ReportFile {
  std::filesystem::path resolved;
  paths::PathKey key;
};

/// What `LiveSession`'s constructor is built from.
struct LiveSessionParts {
  std::filesystem::path workspace_root;
  report::Report report;
  std::optional<pipeline::PipelineSession> pipeline;
  std::optional<std::filesystem::path> exclusion_config_path;
  std::shared_ptr<const embedding::EmbeddingProvider> provider;
  /// The digests of the bytes `report` was made from, when no pipeline analysed it here (a
  /// cached report stored with them).
  std::optional<SourceDigests> report_digests = std::nullopt;
  std::uint32_t min_nodes = 30;
  bool incremental = true;
  bool background_embeddings = false;
  config::LoadOptions config_options = {};
};

/// Not thread-safe: the server keeps it behind one lock and every operation after construction
/// runs with that lock held. What leaves the lock is `shared_report()` and `shared_config()`,
/// which other threads read without it. Analyses run on the calling thread.
class LiveSession {
public:
  /// Records the file states of `parts.report` and makes it generation 1. Without a pipeline
  /// the shared configuration is the default one rooted at the workspace root.
  explicit LiveSession(LiveSessionParts parts);
  LiveSession(LiveSession&&) = default;
  LiveSession& operator=(LiveSession&&) = default;
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  /// A session serving the cached report at once, with no pipeline (changed paths are queued
  /// until `install_pipeline`); none when there is no usable cached report.
  [[nodiscard]] static std::optional<LiveSession>
  seed_from_cache(std::filesystem::path workspace_root, std::uint32_t min_nodes, bool incremental,
                  std::optional<std::filesystem::path> exclusion_config_path,
                  std::shared_ptr<const embedding::EmbeddingProvider> provider,
                  bool background_embeddings, config::LoadOptions config_options = {});

  /// Analyses the whole workspace, builds the session on it and writes the cached report (a
  /// failed write is only logged). Fails with the analysis's error; nothing is written then.
  /// `config_options` apply to every configuration the session loads.
  [[nodiscard]] static CoreResult<LiveSession>
  open(std::filesystem::path workspace_root, std::uint32_t min_nodes, bool incremental,
       std::optional<std::filesystem::path> exclusion_config_path,
       std::shared_ptr<const embedding::EmbeddingProvider> provider, bool background_embeddings,
       config::LoadOptions config_options = {});

  /// Re-analyses the changed paths (relative to the root or absolute). Without a pipeline they
  /// are queued as given and the delta is empty at the current generation. A new report gets
  /// the next generation and is published with the configuration that produced it; an
  /// unchanged one publishes nothing. On failure the session is as before.
  [[nodiscard]] LiveResult<pipeline::ReportDelta>
  apply_changes(std::span<const std::filesystem::path> paths);

  /// True when applying `changed` would change nothing analysed, so no analysis need run and
  /// nothing need be announced: every path names an analysed file whose bytes on disk are the
  /// ones analysed, or a path that is gone with no analysed file at or below it. Any other path
  /// (a new file, a configuration or ignore file, a directory, an analysed file or folder
  /// replaced by a link) answers false, as does a session without a pipeline, whose paths must
  /// be queued. Reads the named files.
  [[nodiscard]] bool changes_nothing(std::span<const std::filesystem::path> changed) const;

  /// Replaces the pipeline, publishes its configuration and `report` as the next generation,
  /// then replays the queued paths against it. Returns the snapshot that was current before.
  /// A failed replay is returned, but the install stays and the queued paths are dropped.
  [[nodiscard]] LiveResult<std::shared_ptr<const report::Report>>
  install_pipeline(pipeline::PipelineSession pipeline, report::Report report);

  /// A full analysis with the current settings, installed with `install_pipeline`. The delta
  /// runs from the snapshot before to the one after, replayed paths included. A failed
  /// analysis leaves the session as it was.
  [[nodiscard]] LiveResult<pipeline::ReportDelta> rebuild();

  /// The freshness step before a read: applies the files named by the snapshot whose
  /// modification time differs from the recorded one (or that cannot be examined). A failure
  /// is logged and the current snapshot stays.
  void refresh_if_stale();

  /// Makes `report` the current snapshot, for this session and for `shared_report()` readers.
  void publish_report(std::shared_ptr<const report::Report> report);

  /// Installs `report` as the next generation (every new report goes through here, also one
  /// analysed elsewhere: a finished background embedding refresh); the pipeline stays. Returns
  /// the snapshot it replaced.
  std::shared_ptr<const report::Report> commit_report(report::Report report);

  [[nodiscard]] const std::filesystem::path& workspace_root() const { return workspace_root_; }
  /// Where the workspace root led when the session was built, its links resolved.
  [[nodiscard]] const std::filesystem::path& real_root() const { return real_root_; }
  /// Where the root leads now when that is somewhere else than `real_root()`: it was replaced
  /// by a link (or a folder above it was). Such a place is not this workspace: nothing is
  /// analysed or written there. None while the root leads home, or does not exist.
  [[nodiscard]] std::optional<std::filesystem::path> root_led_away() const;
  [[nodiscard]] const std::shared_ptr<const report::Report>& report() const { return report_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  /// Null during the seed window.
  [[nodiscard]] pipeline::PipelineSession* pipeline() { return pipeline_ ? &*pipeline_ : nullptr; }
  [[nodiscard]] const pipeline::PipelineSession* pipeline() const {
    return pipeline_ ? &*pipeline_ : nullptr;
  }
  [[nodiscard]] const std::vector<std::filesystem::path>& pending_paths() const {
    return pending_paths_;
  }
  [[nodiscard]] const std::optional<std::filesystem::path>& exclusion_config_path() const {
    return exclusion_config_path_;
  }
  [[nodiscard]] const config::LoadOptions& config_options() const { return config_options_; }
  [[nodiscard]] const SharedReport& shared_report() const { return shared_report_; }
  /// The current snapshot with the digests of the bytes it was analysed from.
  [[nodiscard]] const SharedSources& shared_sources() const { return shared_sources_; }
  [[nodiscard]] const SharedConfig& shared_config() const { return shared_config_; }
  /// What the workspace declares, as of the current snapshot's analysis; null without a
  /// pipeline.
  [[nodiscard]] std::shared_ptr<const refactor::WorkspaceDeclarations> declarations() const {
    return pipeline_ ? declarations_.current() : nullptr;
  }
  [[nodiscard]] std::uint32_t min_nodes() const { return min_nodes_; }

  [[nodiscard]] bool incremental() const { return incremental_; }
  void set_incremental(bool incremental) { incremental_ = incremental; }

  // The embedding settings, changed by the embedding model switch.
  [[nodiscard]] const std::shared_ptr<const embedding::EmbeddingProvider>& provider() const {
    return provider_;
  }
  void set_provider(std::shared_ptr<const embedding::EmbeddingProvider> provider) {
    provider_ = std::move(provider);
  }
  [[nodiscard]] bool background_embeddings() const { return background_embeddings_; }
  void set_background_embeddings(bool on) { background_embeddings_ = on; }
  [[nodiscard]] std::uint64_t embedding_epoch() const { return embedding_epoch_; }
  /// Adds one (saturating): a refresh started under an older epoch is not committed.
  void advance_embedding_epoch();
  [[nodiscard]] const EmbeddingProgressSink& embedding_progress() const {
    return embedding_progress_;
  }
  /// Set by the server right after construction, before the session is shared.
  void set_embedding_progress(EmbeddingProgressSink sink) { embedding_progress_ = std::move(sink); }
  /// Called at the start of every `rebuild`, under the session's lock: the file watch checks
  /// its watches there, so that a directory it missed is heard from the full analysis on.
  void set_before_rebuild(std::function<void()> hook) { before_rebuild_ = std::move(hook); }
  /// Called under the session's lock each time a new snapshot has been published, so it must
  /// only take note (the language server wakes its own thread to ask the editor to pull again).
  void set_after_publish(std::function<void()> hook) { after_publish_ = std::move(hook); }

private:
  /// The options of every analysis: the provider, and the embedding pass only in background
  /// mode. `pause` only for incremental updates.
  [[nodiscard]] pipeline::RunOptions run_options(bool with_pause) const;
  void advance_generation();
  /// Publishes the current snapshot with the digests of its files' analysed bytes; a file is
  /// hashed again only when its bytes changed since it was last.
  void publish_sources();
  /// Re-reads the declarations of the files whose bytes changed without changing the report,
  /// and publishes them with the current snapshot.
  void refresh_declarations();

  std::filesystem::path workspace_root_;
  /// Paths accepted while there is no pipeline, as given, duplicates kept.
  std::vector<std::filesystem::path> pending_paths_;
  std::optional<pipeline::PipelineSession> pipeline_;
  std::optional<std::filesystem::path> exclusion_config_path_;
  config::LoadOptions config_options_;
  std::shared_ptr<const report::Report> report_;
  SharedReport shared_report_;
  SharedSources shared_sources_;
  /// The last digest made of each file id's bytes, with the table's version of those bytes.
  std::map<std::uint32_t, std::pair<std::uint64_t, SourceDigest>> digests_;
  /// Each file's declarations, read again only when its bytes change.
  DeclarationCache declarations_;
  std::shared_ptr<const embedding::EmbeddingProvider> provider_;
  SharedConfig shared_config_;
  FileStates file_states_;
  /// The files of the snapshot `listed_report_` names, listed once: the freshness step before
  /// every read examines them without walking every occurrence of the report again.
  std::weak_ptr<const report::Report> listed_report_;
  std::vector<ReportFile> listed_files_;
  std::uint64_t generation_ = 1;
  std::uint64_t embedding_epoch_ = 0;
  std::uint32_t min_nodes_ = 30;
  bool incremental_ = true;
  bool background_embeddings_ = false;
  EmbeddingProgressSink embedding_progress_;
  std::function<void()> before_rebuild_;
  std::function<void()> after_publish_;
  std::filesystem::path real_root_;
  /// What `publish_sources` knows of the bytes while there is no pipeline.
  std::optional<SourceDigests> report_digests_;
};

/// The path a report occurrence names: an absolute one as it stands, any other under `root`.
[[nodiscard]] std::filesystem::path resolve_occurrence_path(const std::filesystem::path& root,
                                                            const std::filesystem::path& path);

/// Records the modification time of `path` (resolved against `root`), following links; a file
/// that cannot be examined loses its entry.
void file_state(FileStates& states, const std::filesystem::path& root,
                const std::filesystem::path& path);

/// `file_state` for each distinct occurrence path of `report`, hidden ones included. Entries of
/// other files stay.
void record_file_states(FileStates& states, const std::filesystem::path& root,
                        const report::Report& report);

/// The resolved occurrence paths of `report` whose file has no entry, cannot be examined, or
/// has a modification time other than the recorded one; distinct, sorted component by
/// component.
[[nodiscard]] std::vector<std::filesystem::path> stale_files(const FileStates& states,
                                                             const std::filesystem::path& root,
                                                             const report::Report& report);

/// Each distinct file the occurrences of `report` name (hidden ones included), resolved against
/// `root`, sorted by key: what `stale_files` examines.
[[nodiscard]] std::vector<ReportFile> report_files(const std::filesystem::path& root,
                                                   const report::Report& report);

/// `stale_files` over the files `report_files` listed (distinct, in key order).
[[nodiscard]] std::vector<std::filesystem::path> stale_files(const FileStates& states,
                                                             std::span<const ReportFile> files);

/// `persist_live_report` of the session's current snapshot and generation.
void persist_live_report(const LiveSession& session);

} // namespace kovrix::core::live
