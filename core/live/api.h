// The one query facade over the live analysis of a workspace: the language server's requests
// and the side channel read through it. Each read takes the session's lock, first re-analyses
// the files that changed on disk, answers from the current snapshot and lets go. Beside the
// reads it keeps the snapshots that changes replaced, so a client can ask what changed since a
// generation it saw.
#pragma once

#include "core/base/memory.h"
#include "core/embedding/ollama.h"
#include "core/live/cluster_lookup.h"
#include "core/live/embedding/model_switch.h"
#include "core/live/embedding/models.h"
#include "core/live/error.h"
#include "core/live/query/find_similar.h"
#include "core/live/query/plan_cache.h"
#include "core/live/query/plan_routing.h"
#include "core/live/session.h"
#include "core/live/session_config.h"
#include "core/live/snapshot_history.h"
#include "core/pipeline/session/delta.h"
#include "core/refactor/plan.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::live {

/// The live session behind the lock that every writer and reader of it takes: the scheduler's
/// flushes, the cache seed, the editor's changes and the reads of `LiveApi`. It is held for
/// whole re-analyses.
struct LockedSession {
  explicit LockedSession(LiveSession live) : session(std::move(live)) {}

  std::mutex mutex;
  LiveSession session; // Guarded by mutex.
};

using SessionHandle = std::shared_ptr<LockedSession>;

/// A plan and what its edits were computed for.
struct PlanWithSources {
  refactor::MergePlan plan;
  std::shared_ptr<const AnalysedSources> sources;
};

/// Thread-safe. Copies share the session and the snapshot history. The history's lock is never
/// taken while the session's is held.
class LiveApi {
public:
  /// An empty history; the models are listed from the local Ollama server's default endpoint.
  LiveApi(SessionHandle session, MergePlanners planners);

  /// The current snapshot.
  [[nodiscard]] std::shared_ptr<const report::Report> report() const;

  /// What changed from `since_generation` to the current snapshot; none when it is current. A
  /// generation with no recorded snapshot (never recorded, pruned, or still to come) gives a
  /// delta from generation 0 in which every current cluster is added.
  [[nodiscard]] std::optional<pipeline::ReportDelta>
  report_delta(std::uint64_t since_generation) const;

  /// A copy of the cluster `id` names (`cluster_by_id_prefix`).
  [[nodiscard]] LiveResult<report::ReportCluster> cluster_by_id(std::string_view id) const;

  /// The plan for the cluster `id` names (`plan_for_cluster`). A plan is made once per id and
  /// generation: asked again before the next analysis, the one made then is answered. Failures
  /// are not kept.
  [[nodiscard]] LiveResult<refactor::MergePlan> merge_plan(std::string_view id) const;
  /// `merge_plan`, with the snapshot and digests of the analysis the plan was made from.
  [[nodiscard]] LiveResult<PlanWithSources> merge_plan_with_sources(std::string_view id) const;

  /// `find_similar_in_text` on the current snapshot; a snippet is parsed after the lock is let
  /// go.
  [[nodiscard]] LiveResult<FindSimilarResult> find_similar(const FindSimilarRequest& request) const;

  /// `clusters_for_file` on the current snapshot.
  [[nodiscard]] FileClusters report_for_file(std::string_view path) const;

  /// `clusters_at_range` on the current snapshot.
  [[nodiscard]] std::vector<report::ReportCluster>
  report_for_range(std::string_view path, std::uint64_t start_byte, std::uint64_t end_byte) const;

  /// The session's settings, without re-analysing anything.
  [[nodiscard]] SessionConfig session_config() const;

  /// The models of the Ollama server at `endpoint()`; takes no lock, blocks on HTTP.
  [[nodiscard]] std::vector<EmbeddingModelInfo> list_embedding_models() const;

  /// Switches the semantic pass. `provider_id` "off" (exactly) turns it off and re-analyses the
  /// workspace at once under the session's lock; a failed re-analysis is returned and leaves the
  /// pass off. Any other id is built through the provider registry with `model_id` and
  /// `endpoint` (the facade's default when absent) before any lock is taken, and then handed to
  /// `start_embedding_refresh`. Fails with `UnsupportedProvider` or `ProviderUnreachable` and
  /// leaves the session as it was. A success carries no provenance: the new one shows in the
  /// report once the refresh commits.
  [[nodiscard]] LiveResult<std::optional<report::EmbeddingProvenance>>
  set_embedding_model(std::string_view provider_id, const std::string& model_id,
                      const std::optional<std::string>& endpoint) const;

  /// Installs an already built provider, queues a refresh with it and returns at once. The
  /// refresh analyses the workspace on a worker thread without the session's lock, and installs
  /// its report as the next generation only if no later switch and no newer report came first.
  void start_embedding_refresh(embedding::SharedProvider provider) const;

  /// Waits for every refresh started so far to finish. For tests.
  void block_until_refreshes_done() const;

  /// Who finishes a change's tidying: the change itself before it returns (handing the memory
  /// its analysis freed back to the system, making the replaced snapshot's baseline for the
  /// history), or its caller, who can first announce what the change found (handing back a
  /// large analysis's pages takes far longer than the baseline and freeing the replaced snapshot)
  /// and then calls `settle_history` and hands the memory back itself.
  enum class FreedMemory : std::uint8_t { HandedBack, LeftToCaller };

  /// `LiveSession::apply_changes` under the session's lock; on success the snapshot it replaced
  /// (also an unchanged one) is kept in the history once the lock is let go.
  [[nodiscard]] LiveResult<pipeline::ReportDelta>
  apply_changes(std::span<const std::filesystem::path> paths,
                FreedMemory freed = FreedMemory::HandedBack) const;

  /// `LiveSession::rebuild` (a full fresh analysis) under the session's lock; on success the
  /// snapshot it replaced is kept in the history once the lock is let go.
  [[nodiscard]] LiveResult<pipeline::ReportDelta> rebuild() const;

  /// Keeps `report` as the snapshot of `generation` (the one a change replaced), replacing an
  /// entry of the same generation. Call it after letting go of the session's lock.
  void record_snapshot(std::uint64_t generation,
                       std::shared_ptr<const report::Report> report) const;

  /// Makes the history's baseline of a snapshot a `FreedMemory::LeftToCaller` change replaced, and
  /// frees that snapshot. A read of the history does so first anyway.
  void settle_history() const { history_->settle(); }

  [[nodiscard]] const SessionHandle& session() const { return session_; }
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

private:
  /// Runs `change` on the session under its lock and, when it succeeds, records the snapshot
  /// that was current before it, after the lock is let go.
  template <typename Change>
  LiveResult<pipeline::ReportDelta>
  change_and_record(Change&& change, FreedMemory freed = FreedMemory::HandedBack) const {
    std::uint64_t generation = 0;
    std::shared_ptr<const report::Report> replaced;
    std::optional<LiveResult<pipeline::ReportDelta>> delta;
    {
      std::lock_guard lock(session_->mutex);
      generation = session_->session.generation();
      replaced = session_->session.report();
      delta.emplace(std::forward<Change>(change)(session_->session));
    }
    if (*delta) {
      if (freed == FreedMemory::LeftToCaller) {
        history_->record_later(generation, std::move(replaced));
      } else {
        record_snapshot(generation, std::move(replaced));
        // After the lock, so that no reader waits on the walk over the free lists.
        memory::release_free_memory();
      }
    }
    return std::move(*delta);
  }

  /// Runs `read` on the session under its lock, after the freshness step.
  template <typename Read>
  auto fresh_read(Read&& read) const {
    std::lock_guard lock(session_->mutex);
    session_->session.refresh_if_stale();
    return std::forward<Read>(read)(session_->session);
  }

  std::string endpoint_;
  SessionHandle session_;
  std::shared_ptr<SnapshotHistory> history_;
  MergePlanners planners_;
  /// Shared by the copies, which share the planners too.
  std::shared_ptr<PlanCache> plans_;
  /// Shared by the copies; the last one to go waits for the refreshes still running. A refresh
  /// holds the session and the history, never a `LiveApi`.
  std::shared_ptr<RefreshWorkers> refreshes_;
};

} // namespace kovrix::core::live
