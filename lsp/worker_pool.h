// Work that must not hold up the serving thread (an analysis under the session lock, a wait for
// that lock, an HTTP probe) runs on a small pool of worker threads; the handler that hands it
// over waits for it without blocking the other messages in progress.
#pragma once

#include "lsp/awaitable.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace kovrix::lsp {

/// The worker threads of the server. Thread-safe. Jobs cannot be interrupted: `shut_down` waits
/// for those running.
class WorkerPool {
public:
  /// `threads` 0 means one per CPU.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Not to be called after `shut_down`.
  [[nodiscard]] asio::thread_pool::executor_type executor() { return pool_->get_executor(); }
  [[nodiscard]] bool busy() const { return running_.load() > 0; }

  /// Waits for the jobs that are running, drops those not started yet (which ends the
  /// coroutines waiting for them, through their own executors, which must still exist) and
  /// ends the threads. Nothing runs on the pool afterwards. Idempotent.
  void shut_down() { pool_.reset(); }

  /// Counts a job as running for as long as it lives.
  class Job {
  public:
    explicit Job(std::atomic<std::size_t>& running) : running_(&running) { ++*running_; }
    ~Job() {
      if (running_ != nullptr)
        --*running_;
    }
    Job(Job&& other) noexcept : running_(std::exchange(other.running_, nullptr)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    Job& operator=(Job&&) = delete;

  private:
    std::atomic<std::size_t>* running_;
  };
  [[nodiscard]] Job job() { return Job(running_); }

private:
  std::atomic<std::size_t> running_ = 0;
  std::optional<asio::thread_pool> pool_;
};

/// Runs `work` on the pool and resumes the calling coroutine on its own executor with the
/// result; an exception thrown by `work` is rethrown here. The caller's frame stays alive until
/// the work has finished, even when the request is cancelled meanwhile, so `work` may refer to
/// the caller's locals. The job is counted inside the task body: GCC 12 destroys a capture of
/// a temporary lambda in a `co_await` expression twice, so the lambda captures references
/// only.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(WorkerPool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Result>) {
    co_await asio::co_spawn(
        pool.executor(),
        [&work, &pool]() -> asio::awaitable<void> {
          const WorkerPool::Job job = pool.job();
          work();
          co_return;
        },
        asio::use_awaitable);
  } else {
    std::optional<Result> result;
    co_await asio::co_spawn(
        pool.executor(),
        [&work, &result, &pool]() -> asio::awaitable<void> {
          const WorkerPool::Job job = pool.job();
          result.emplace(work());
          co_return;
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

static_assert(std::is_same_v<Awaitable<void>, asio::awaitable<void>>,
              "Awaitable must name asio's own default awaitable");

} // namespace kovrix::lsp
