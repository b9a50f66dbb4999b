#include "core/base/parallel.h"

#include "core/base/log.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>

namespace kovrix::core::parallel {

namespace {

constexpr std::string_view kParallelLogTarget = "kovrix_core::parallel";
constexpr std::size_t kMaxThreads = 1024;

thread_local bool t_worker = false;

// The threads loops run on, kept between loops. One call uses them at a time; each call names
// how many take part, and each of those runs its job once.
class KeptThreads {
public:
  bool run(std::size_t helpers, void (*job)(void*), void* context) {
    // A flag, not a mutex: the caller's own share of a loop may start another loop (outside
    // its worker), which must find the threads taken rather than lock them again.
    if (in_use_.exchange(true, std::memory_order_acquire))
      return false;
    struct Release {
      std::atomic<bool>& in_use;
      ~Release() { in_use.store(false, std::memory_order_release); }
    } release{in_use_};
    std::unique_lock lock(mutex_);
    while (threads_ < helpers) {
      std::thread(&KeptThreads::serve, this).detach();
      ++threads_;
    }
    job_ = job;
    context_ = context;
    seats_ = helpers;
    running_ = helpers;
    ++generation_;
    lock.unlock();
    posted_.notify_all();
    job(context);
    lock.lock();
    finished_.wait(lock, [this] { return running_ == 0; });
    return true;
  }

  std::size_t size() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

private:
  // The threads are never joined: they wait for work until the process ends, so that no loop
  // run while statics are destroyed waits on a thread that is gone.
  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      posted_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (seats_ == 0)
        continue;
      --seats_;
      void (*job)(void*) = job_;
      void* context = context_;
      lock.unlock();
      job(context);
      lock.lock();
      if (--running_ == 0)
        finished_.notify_one();
    }
  }

  std::atomic<bool> in_use_{false};
  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable finished_;
  std::size_t threads_ = 0;
  std::uint64_t generation_ = 0;
  std::size_t seats_ = 0;
  std::size_t running_ = 0;
  void (*job_)(void*) = nullptr;
  void* context_ = nullptr;
};

// Never destroyed, like the threads. A child process forked from this one has none of the
// threads and may hold the old set's locks as they were: it starts a set of its own.
std::atomic<KeptThreads*> g_kept_threads{nullptr};

KeptThreads& kept_threads() {
  static const bool made = [] {
    g_kept_threads.store(new KeptThreads(), std::memory_order_release);
    ::pthread_atfork(nullptr, nullptr,
                     [] { g_kept_threads.store(new KeptThreads(), std::memory_order_release); });
    return true;
  }();
  (void)made;
  return *g_kept_threads.load(std::memory_order_acquire);
}

} // namespace

std::optional<std::size_t> parse_thread_count(const char* value) {
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  const std::size_t length = std::strlen(value);
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(value, value + length, count);
  if (ec == std::errc::result_out_of_range && end == value + length)
    return kMaxThreads;
  if (ec != std::errc() || end != value + length || count == 0)
    return std::nullopt;
  return count > kMaxThreads ? kMaxThreads : count;
}

std::size_t thread_count() {
  static const std::size_t count = [] {
    const char* value = std::getenv(std::string(kThreadsEnv).c_str());
    if (auto parsed = parse_thread_count(value))
      return *parsed;
    const std::size_t cores = std::thread::hardware_concurrency();
    const std::size_t fallback = cores == 0 ? 1 : cores;
    if (value != nullptr)
      log::warn(kParallelLogTarget,
                "ignoring KOVRIX_THREADS: not a positive integer; using every core",
                {{"value", std::string(value)}, {"threads", static_cast<std::uint64_t>(fallback)}});
    return fallback;
  }();
  return count;
}

bool in_worker() {
  return t_worker;
}

void on_every_thread(void (*fn)()) {
  KeptThreads& threads = kept_threads();
  const auto job = [](void* context) { (*static_cast<void (**)()>(context))(); };
  if (!threads.run(threads.size(), job, &fn))
    fn();
}

namespace detail {
void mark_worker(bool on) {
  t_worker = on;
}

bool run_on_kept_threads(std::size_t helpers, void (*job)(void*), void* context) {
  return kept_threads().run(helpers, job, context);
}

struct SchedulerState {
  std::mutex mutex;
  std::condition_variable changed;
  bool failed = false; // Guarded by mutex.
};

void run_scheduler(std::size_t threads, Turn (*step)(SchedulerLock&, void*), void* context) {
  threads = std::max<std::size_t>(1, threads);
  SchedulerState state;
  for_each_index(
      threads,
      [&](std::size_t worker) {
        std::unique_lock lock(state.mutex);
        SchedulerLock held(state, lock, worker);
        try {
          for (;;) {
            if (state.failed)
              return;
            switch (step(held, context)) {
            case Turn::Again:
              break;
            case Turn::Wait:
              state.changed.wait(lock);
              break;
            case Turn::Done:
              // The step that finished the work need not have woken anyone: the waiting
              // workers find it done as this one did.
              state.changed.notify_all();
              return;
            }
          }
        } catch (...) {
          if (!lock.owns_lock())
            lock.lock();
          state.failed = true;
          state.changed.notify_all();
          throw;
        }
      },
      1, threads);
}
} // namespace detail

void SchedulerLock::wake_all() {
  state_.changed.notify_all();
}

} // namespace kovrix::core::parallel
