// The session side of switching the embedding model: queuing a background refresh with a new
// provider, and deciding under the session's lock whether a finished refresh may install its
// report. Plus the worker threads the refresh analyses run on, away from every lock. Building
// the provider and the order of locks belong to `LiveApi::set_embedding_model`.
#pragma once

#include "core/embedding/provider.h"
#include "core/live/embedding/refresh.h"
#include "core/live/session.h"
#include "core/report/records.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kovrix::core::live {

/// The message of the "queued" report.
inline constexpr std::string_view kQueuedEmbeddingMessage =
    "Queued as low-priority background embedding work.";

/// Call with the session's lock held. Installs `provider` as the session's, turns background
/// embeddings on, advances the embedding epoch, builds the refresh job (its total is the number
/// of fingerprints of the open analysis, 0 without one) and reports "queued" through the
/// session's progress sink, still under the lock.
[[nodiscard]] EmbeddingRefreshJob queue_embedding_refresh(LiveSession& session,
                                                          embedding::SharedProvider provider);

/// What a committed refresh replaced, and the provenance it installed.
struct RefreshCommit {
  std::optional<report::EmbeddingProvenance> provenance;
  std::uint64_t previous_generation = 0;
  std::shared_ptr<const report::Report> previous;
};

/// Why a finished refresh installed nothing.
struct RefreshDiscard {
  enum class Reason : std::uint8_t {
    Superseded, // a later switch (or "off") changed the embedding epoch
    Outdated,   // a newer generation was installed since the refresh was queued
  };
  Reason reason;
  std::uint64_t base_generation = 0;
  std::uint64_t current_generation = 0;
};

/// Call with the session's lock held. Installs `report` as the next generation only when the
/// job is still the latest switch and no other report was installed since it was queued, so a
/// refresh never replaces a newer view of the files with its older one. The pipeline stays.
[[nodiscard]] std::expected<RefreshCommit, RefreshDiscard>
commit_embeddings(LiveSession& session, const EmbeddingRefreshJob& job, report::Report report);

/// Thread-safe. Runs each task on a thread of its own, so that several refreshes may analyse at
/// once without holding up the caller. The threads belong to this object: finished ones are
/// joined when the next task starts, the rest when it is destroyed (which waits for them). A
/// task must therefore never hold the last reference to whatever owns this object.
class RefreshWorkers {
public:
  RefreshWorkers() = default;
  ~RefreshWorkers();
  RefreshWorkers(const RefreshWorkers&) = delete;
  RefreshWorkers& operator=(const RefreshWorkers&) = delete;

  /// Starts `task` on a new thread and returns at once.
  void spawn(std::function<void()> task);

  /// Waits until every task started so far has returned. For tests.
  void block_until_idle();

  /// Tasks started and not yet returned.
  [[nodiscard]] std::size_t running() const;

private:
  struct Worker {
    std::jthread thread;
    bool done = false; // Guarded by RefreshWorkers::mutex_.
  };

  /// Joins and forgets the workers that have finished. Call with `mutex_` held.
  void reap_finished();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<Worker> workers_; // Guarded by mutex_.
  std::size_t running_ = 0;   // Guarded by mutex_.
};

} // namespace kovrix::core::live
