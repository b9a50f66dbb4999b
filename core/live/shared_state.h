// The two values that leave the live session's lock: the installed report snapshot, read by
// diagnostics and code lenses, and the configuration, read by the file watcher's filter. Readers
// copy a pointer under a short read lock and never wait for an analysis.
#pragma once

#include "core/base/config.h"
#include "core/live/analysed_sources.h"
#include "core/report/records.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kovrix::core::live {

/// One immutable value behind a read-write lock that is held only to copy or swap the pointer.
/// Thread-safe.
template <typename T>
class SharedSlot {
public:
  explicit SharedSlot(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  /// The current value; the caller keeps it alive as long as it needs it.
  [[nodiscard]] std::shared_ptr<const T> load() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  /// Replaces the value. The previous one is released after the lock, so a reader never waits
  /// for a large report to be freed.
  void store(std::shared_ptr<const T> value) {
    {
      std::unique_lock lock(mutex_);
      value_.swap(value);
    }
  }

private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const T> value_; // Guarded by mutex_.
};

/// Written only by `LiveSession::publish_report`, under the session's lock.
using SharedReport = std::shared_ptr<SharedSlot<report::Report>>;
/// Written only by `LiveSession::publish_report`, right after the snapshot and with it.
using SharedSources = std::shared_ptr<SharedSlot<AnalysedSources>>;
/// Written only through `publish_config`, under the session's lock.
using SharedConfig = std::shared_ptr<SharedSlot<config::Config>>;

/// Hands `config` to every holder of `shared` (the watcher's filter reads it from now on).
inline void publish_config(const SharedConfig& shared,
                           std::shared_ptr<const config::Config> config) {
  shared->store(std::move(config));
}

} // namespace kovrix::core::live
