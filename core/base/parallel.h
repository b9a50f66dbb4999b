// Data-parallel loops for the analysis phases: an index range split over worker threads, with
// results kept in index order so that no output depends on how many threads ran, and a scheduler
// loop for work whose tasks wait on one another, on the same workers. Each call hands its work to
// its workers and waits for all of them before it returns. The workers are threads kept from loop
// to loop, since a run has dozens of loops and starting threads for each would cost more than many
// of them take; a loop that finds them taken by another starts threads of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kovrix::core::parallel {

/// The environment variable that sets the number of analysis threads.
inline constexpr std::string_view kThreadsEnv = "KOVRIX_THREADS";

/// The thread count a `KOVRIX_THREADS` value asks for: a decimal integer of at least 1 (capped
/// at 1024); none for an absent, empty, zero, negative or malformed value.
[[nodiscard]] std::optional<std::size_t> parse_thread_count(const char* value);

/// The analysis threads: `KOVRIX_THREADS` when it holds a valid count, else every core the
/// machine reports (at least 1). Read once per process; a bad value warns once.
[[nodiscard]] std::size_t thread_count();

/// True on a thread started by `for_each_index`: a loop nested in a worker runs inline, so
/// nested parallel phases never multiply the thread count.
[[nodiscard]] bool in_worker();

/// Calls `fn()` on the calling thread and on every thread the loops keep, to let go of what a
/// thread keeps for itself between loops (a buffer it reuses). Threads that another caller's loop
/// is using at the time are passed over.
void on_every_thread(void (*fn)());

class SchedulerLock;

/// What a worker of `run_scheduler` does after a step.
enum class Turn : std::uint8_t {
  Again, // the step did something: step again
  Wait,  // nothing to do until another worker's step wakes this one
  Done,  // nothing is left to do: the worker ends
};

namespace detail {
struct SchedulerState;
// The scheduler loop, compiled once for every kind of step: the step is called through `step`,
// once a turn, with everything inside it inlined where the caller wrote it.
void run_scheduler(std::size_t threads, Turn (*step)(SchedulerLock&, void*), void* context);
void mark_worker(bool on);
/// Runs `job(context)` on the calling thread and on `helpers` of the kept threads (started as
/// needed) at once, and returns when every call has returned; `job` must not throw. False, with
/// nothing run, while the kept threads are in use by another call.
bool run_on_kept_threads(std::size_t helpers, void (*job)(void*), void* context);
} // namespace detail

/// Calls `body(i)` once for every i in [0, n), on up to `threads` threads (the calling thread
/// included), handing out indices in chunks of `grain` from a shared counter. Returns after every
/// call has finished. `body` must be safe to call concurrently for distinct indices. When a call
/// throws, the remaining chunks are skipped and the first exception is rethrown here.
template <typename Body>
void for_each_index(std::size_t n, Body&& body, std::size_t grain = 1,
                    std::size_t threads = thread_count()) {
  if (grain == 0)
    grain = 1;
  const std::size_t chunks = (n + grain - 1) / grain;
  if (threads > chunks)
    threads = chunks;
  if (threads <= 1 || in_worker()) {
    for (std::size_t i = 0; i < n; ++i)
      body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto work = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed))
        return;
      const std::size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
      if (begin >= n)
        return;
      const std::size_t end = n - begin < grain ? n : begin + grain;
      try {
        for (std::size_t i = begin; i < end; ++i)
          body(i);
      } catch (...) {
        const std::lock_guard lock(error_mutex);
        if (!error)
          error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  auto job = [&] {
    detail::mark_worker(true);
    work();
    detail::mark_worker(false);
  };
  const auto run_job = [](void* context) { (*static_cast<decltype(job)*>(context))(); };
  if (!detail::run_on_kept_threads(threads - 1, run_job, &job)) {
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t)
      workers.emplace_back(job);
    job();
  } // joins the workers
  if (error)
    std::rethrow_exception(error);
}

/// A worker's hold on the lock of one `run_scheduler` call, which guards the state its steps
/// share. Held whenever a step runs; a step gives it up only for the work itself.
class SchedulerLock {
public:
  SchedulerLock(const SchedulerLock&) = delete;
  SchedulerLock& operator=(const SchedulerLock&) = delete;

  /// This worker's number in [0, threads): for state a worker keeps across its own steps.
  [[nodiscard]] std::size_t worker() const { return worker_; }

  /// `f()` with the lock given up, taken again before this returns or throws: for the work a
  /// step picked, which must touch only what no other step reads or writes meanwhile.
  template <typename F>
  decltype(auto) unlocked(F&& f) {
    lock_.unlock();
    struct Relock {
      std::unique_lock<std::mutex>& lock;
      ~Relock() { lock.lock(); }
    } relock{lock_};
    return std::forward<F>(f)();
  }

  /// Wakes every waiting worker: for a step that may have given another worker something to do.
  void wake_all();

private:
  friend void detail::run_scheduler(std::size_t, Turn (*)(SchedulerLock&, void*), void*);
  SchedulerLock(detail::SchedulerState& state, std::unique_lock<std::mutex>& lock,
                std::size_t worker)
      : state_(state), lock_(lock), worker_(worker) {}

  detail::SchedulerState& state_;
  std::unique_lock<std::mutex>& lock_;
  std::size_t worker_;
};

/// Runs work whose tasks depend on one another (a task that needs another's result, memory
/// that a task may only take once others let it go) on up to `threads` workers, the calling
/// thread included, as `for_each_index` runs `threads` indices, nesting rule and all. The
/// workers take turns, one at a time, calling `step(lock)` under one lock: the step looks at the
/// state the caller keeps for the work, picks a task, runs it through `lock.unlocked`, records
/// what it did and says what next (`Turn`). What runs in parallel and how far ahead it runs is
/// the step's to decide; results go where the caller keeps them by index, so that none depends
/// on which worker made it. A step may ask to `Wait` only while another worker's task is under
/// way, whose step then wakes the waiting (`wake_all`) when it may have given them something to
/// do; never when all that is left is its own to pick up, so that one worker on its own does
/// everything. A worker that finds the work `Done` wakes the others to find it too. Returns once
/// every worker is done; when a step throws, the others stop at their next turn (waiting ones
/// are woken) and the first exception is rethrown here.
template <typename Step>
void run_scheduler(Step&& step, std::size_t threads = thread_count()) {
  const auto run_step = [](SchedulerLock& lock, void* context) -> Turn {
    return (*static_cast<std::remove_reference_t<Step>*>(context))(lock);
  };
  detail::run_scheduler(threads, run_step, &step);
}

/// Calls `f()` on this thread as on a thread outside any loop: a loop inside it starts workers
/// of its own instead of running inline. For a worker of a loop with nothing left to hand out,
/// whose fellow workers are idle and whose remaining work would otherwise run on one thread.
template <typename F>
decltype(auto) outside_worker(F&& f) {
  struct Restore {
    bool was = in_worker();
    ~Restore() { detail::mark_worker(was); }
  } restore;
  detail::mark_worker(false);
  return std::forward<F>(f)();
}

/// `f(i)` for every i in [0, n), in index order, computed as `for_each_index` does.
template <typename F>
[[nodiscard]] auto map_indices(std::size_t n, F&& f, std::size_t grain = 1,
                               std::size_t threads = thread_count()) {
  using T = std::decay_t<std::invoke_result_t<F&, std::size_t>>;
  std::vector<std::optional<T>> slots(n);
  for_each_index(
      n, [&](std::size_t i) { slots[i].emplace(f(i)); }, grain, threads);
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots)
    out.push_back(std::move(*slot));
  return out;
}

} // namespace kovrix::core::parallel
