/*
 * Checks the index loops and the scheduler by making threads meet, count and throw, then looking
 * at the totals. for_each_index and map_indices share threads that are kept from one loop to the
 * next, except where a loop has to run inline or on threads of its own. run_scheduler instead
 * calls one step function with a lock held, and the Turn it returns says whether to go on, wait or
 * finish. The spinning waits here stop at a deadline, so a loop that never gets its threads shows
 * up as a failed count and not as a hang.
 */
#include "core/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::core::parallel {
namespace {

TEST(ParallelTest, ThreadCountValues) {
  struct Case {
    const char* value;
    std::optional<std::size_t> expected;
  };
  // Only bare decimal digits with a value of at least 1 are accepted, without sign or space. Large
  // values are capped, not refused: 5000 gives 1024, and so does a number too long for 64 bits.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"4x", std::nullopt},
      {" 4", std::nullopt},
      {"+4", std::nullopt},
      {"1", 1},
      {"8", 8},
      {"5000", 1024},
      {"99999999999999999999999", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(parse_thread_count(c.value), c.expected);
  }
}

TEST(ParallelTest, EveryIndexRunsOnceWhateverTheGrain) {
  for (const std::size_t grain :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE(grain);
    // A grain of 7 leaves 3 of the 997 indices over, and 1000 is larger than the whole range. The
    // counters are atomic so that an index run twice by two threads is counted as 2 and not lost.
    std::vector<std::atomic<int>> hits(997);
    for_each_index(
        hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); }, grain,
        /*threads=*/4);
    for (const auto& h : hits)
      ASSERT_EQ(h.load(), 1);
  }
}

TEST(ParallelTest, MapKeepsIndexOrderAndMatchesOneThread) {
  auto f = [](std::size_t i) { return std::to_string(i * i); };
  const auto one = map_indices(500, f, /*grain=*/3, /*threads=*/1);
  const auto many = map_indices(500, f, /*grain=*/3, /*threads=*/8);
  ASSERT_EQ(one.size(), 500u);
  EXPECT_EQ(one, many);
  // Comparing the two runs would miss a mistake common to both, so one slot is tied to its index:
  // 21 * 21 = 441.
  EXPECT_EQ(many[21], "441");
}

TEST(ParallelTest, NestedLoopsRunInlineInAWorker) {
  std::atomic<int> nested_in_worker{0};
  std::atomic<int> total{0};
  for_each_index(
      8,
      [&](std::size_t) {
        // The mark has to hold for each of the 8 outer bodies, whichever thread runs it, and be
        // gone from the caller once the loop has returned.
        if (in_worker())
          nested_in_worker.fetch_add(1);
        for_each_index(
            10, [&](std::size_t) { total.fetch_add(1); }, 1, 8);
      },
      1, 4);
  EXPECT_EQ(nested_in_worker.load(), 8);
  EXPECT_EQ(total.load(), 80);
  EXPECT_FALSE(in_worker());
}

TEST(ParallelTest, ALoopOutsideTheWorkerStartsThreadsOfItsOwn) {
  // Inside `outside_worker`, a worker's nested loop runs on threads of its own; both bodies
  // wait until two threads are in, which an inline loop would never reach.
  std::atomic<int> inside{0};
  std::atomic<int> met{0};
  // A plain bool is enough: only the body of index 0 writes it, and it is read after the loop has
  // ended.
  bool worker_after = false;
  for_each_index(
      2,
      [&](std::size_t i) {
        if (i != 0)
          return;
        outside_worker([&] {
          for_each_index(
              2,
              [&](std::size_t) {
                inside.fetch_add(1);
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // Run inline, the first body would spin alone until the deadline and the second
                // would then see both, leaving met at 1 instead of 2.
                while (inside.load() < 2 && std::chrono::steady_clock::now() < give_up)
                  std::this_thread::yield();
                if (inside.load() >= 2)
                  met.fetch_add(1);
              },
              1, 2);
        });
        // Leaving outside_worker has to bring the worker mark back for the rest of this body.
        worker_after = in_worker();
      },
      1, 2);
  EXPECT_EQ(met.load(), 2);
  EXPECT_TRUE(worker_after);
  EXPECT_FALSE(in_worker());
}

// Runs a loop of `threads` indices in which every index waits (up to ten seconds) until all
// have started, so that each runs on a thread of its own, calling `body` on each.
template <typename Body>
void run_on_distinct_threads(std::size_t threads, Body body) {
  std::atomic<std::size_t> entered{0};
  for_each_index(
      threads,
      [&](std::size_t) {
        entered.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A waiting index keeps its thread busy, so the remaining indices can only start on other
        // threads.
        while (entered.load() < threads && std::chrono::steady_clock::now() < give_up)
          std::this_thread::yield();
        // The body runs after a meeting and after a missed deadline alike, so callers check their
        // own counts.
        body();
      },
      1, threads);
  ASSERT_EQ(entered.load(), threads);
}

TEST(ParallelTest, LoopsRunOnTheThreadsOfEarlierLoops) {
  // What a thread keeps for itself outlives a loop: the next loop finds it on every thread.
  // More threads than any other loop here takes, so that both loops take every kept thread.
  constexpr std::size_t kThreads = 24;
  // A thread_local is not captured: each lambda uses the copy of the thread it runs on, which is
  // how the second loop recognises a thread from the first.
  thread_local int loops_here = 0;
  std::atomic<std::size_t> met_before{0};
  run_on_distinct_threads(kThreads, [] { ++loops_here; });
  run_on_distinct_threads(kThreads, [&] {
    // A thread that served the first loop reaches 2 here; a new one reaches 1 and is not counted.
    if (++loops_here == 2)
      met_before.fetch_add(1);
  });
  EXPECT_EQ(met_before.load(), kThreads);
}

TEST(ParallelTest, EveryKeptThreadLetsGoOfWhatItKeeps) {
  thread_local bool holding = false;
  run_on_distinct_threads(4, [] { holding = true; });
  // Being static, it can be used by the lambdas without a capture. It is set to 0 by hand because
  // its value would outlast a single run of the test.
  static std::atomic<int> released{0};
  released = 0;
  on_every_thread([] {
    if (holding)
      released.fetch_add(1);
    holding = false;
  });
  EXPECT_GE(released.load(), 4);
  released = 0;
  // This pass adds 0 only where the first pass cleared the thread's own copy of holding.
  on_every_thread([] { released.fetch_add(holding ? 1 : 0); });
  EXPECT_EQ(released.load(), 0);
}

TEST(ParallelTest, ALoopStartedWhileTheThreadsAreTakenRunsOnThreadsOfItsOwn) {
  // One loop holds the kept threads until a loop started on another thread has finished.
  std::atomic<bool> other_done{false};
  std::atomic<int> other_total{0};
  std::atomic<bool> waited_out{false};
  // Declared after the atomics, so it is destroyed, and thereby joined, before the variables its
  // thread writes to.
  std::jthread other;
  run_on_distinct_threads(3, [&] {
    static std::once_flag start;
    // The first body to arrive starts the other thread; the remaining bodies block here until
    // `other` has been assigned.
    std::call_once(start, [&] {
      // A loop started straight from this body would count as nested. A new thread is no worker,
      // so its loop competes for the kept threads while the outer loop holds them.
      other = std::jthread([&] {
        run_on_distinct_threads(3, [&] { other_total.fetch_add(1); });
        other_done = true;
      });
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If the other loop waited for the kept threads, neither loop could move on before the
    // deadline, and waited_out would be set.
    while (!other_done.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    if (!other_done.load())
      waited_out = true;
  });
  other.join();
  EXPECT_FALSE(waited_out.load());
  EXPECT_EQ(other_total.load(), 3);
}

TEST(ParallelTest, AForkedChildRunsItsLoopsOnThreadsOfItsOwn) {
  // The child has none of the parent's kept threads: a loop waiting on them would never end.
  run_on_distinct_threads(4, [] {});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner, or it would go on with the parent's tests. It
  // leaves through _exit, which skips exit handlers, and reports only by its status: 0 when all 64
  // indices ran.
  if (child == 0) {
    std::atomic<int> total{0};
    for_each_index(
        64, [&](std::size_t) { total.fetch_add(1); }, 1, 4);
    ::_exit(total.load() == 64 ? 0 : 1);
  }
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t waited = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs, so the parent can give up on a child
  // that hangs.
  while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The child is killed and then reaped, so neither a stuck process nor a zombie outlives the
  // test.
  if (waited == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child's loop never ended";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ParallelTest, AThrowingBodyRethrowsOnTheCaller) {
  EXPECT_THROW(for_each_index(
                   100,
                   [](std::size_t i) {
                     // An exception that leaves a thread's own function ends the program, so the
                     // loop has to catch it on the thread and pass it to the caller.
                     if (i == 37)
                       throw std::runtime_error("boom");
                   },
                   1, 4),
               std::runtime_error);
  EXPECT_FALSE(in_worker());
}

// Each item is made, then used; using item i reads what making i and i - 1 wrote, so a use run
// before both makes reads the sentinel and the sum comes out wrong.
TEST(ParallelTest, SchedulerRunsEachTaskOnlyAfterThoseItWaitsFor) {
  constexpr std::size_t kItems = 300;
  for (const std::size_t threads :
       {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    std::vector<long> made(kItems, -1);
    std::vector<long> used(kItems, -1);
    // vector<bool> packs several flags into one word, so it is touched only with the lock held.
    // Elements of made and used are separate objects and may be written by different workers
    // without it.
    std::vector<bool> done_making(kItems, false);
    std::deque<std::size_t> usable;
    std::size_t next_to_make = 0;
    std::size_t used_count = 0;
    std::set<std::size_t> workers;
    run_scheduler(
        [&](SchedulerLock& lock) {
          workers.insert(lock.worker());
          if (used_count == kItems)
            return Turn::Done;
          if (!usable.empty()) {
            const std::size_t i = usable.front();
            // The item is taken off the queue before the lock is let go, so no other worker can
            // use it a second time.
            usable.pop_front();
            lock.unlocked([&] { used[i] = made[i] + (i == 0 ? 0 : made[i - 1]); });
            ++used_count;
            return Turn::Again;
          }
          if (next_to_make < kItems) {
            const std::size_t i = next_to_make++;
            lock.unlocked([&] {
              // Slowing down each seventh make lets later items finish before earlier ones.
              if (i % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
              made[i] = static_cast<long>(i * i);
            });
            done_making[i] = true;
            // Item i is usable once i and i - 1 are made, and whichever make ends second queues
            // it, so it is queued once. If 3 and 5 are done and 4 ends last, this queues 4 and the
            // next check queues 5.
            if (i == 0 || done_making[i - 1])
              usable.push_back(i);
            if (i + 1 < kItems && done_making[i + 1])
              usable.push_back(i + 1);
            // Workers that returned Turn::Wait would otherwise not learn of the items just queued.
            lock.wake_all();
            return Turn::Again;
          }
          // Everything has been claimed but not all of it used. The step wakes nobody after the
          // last use, so a Turn::Done from one worker has to end the waiting ones too.
          return Turn::Wait;
        },
        threads);
    // For i = 5 the sum is 25 + 16 = 41; had item 4 not been made yet, the sentinel would give 25
    // - 1 = 24.
    for (std::size_t i = 0; i < kItems; ++i)
      ASSERT_EQ(used[i], static_cast<long>(i * i + (i == 0 ? 0 : (i - 1) * (i - 1)))) << i;
    EXPECT_LE(workers.size(), threads);
    // Worker numbers lie in 0 to threads - 1, and the last element of the ordered set is the
    // largest seen.
    EXPECT_LT(*workers.rbegin(), threads);
  }
}

// The other workers wait for a change only the failing one could bring: the call returns only if
// the failure wakes and stops them.
TEST(ParallelTest, SchedulerRethrowsAThrowingStepAndStopsTheWaitingWorkers) {
  int failing_steps = 0;
  EXPECT_THROW(run_scheduler(
                   [&](SchedulerLock& lock) {
                     if (lock.worker() != 0)
                       return Turn::Wait;
                     ++failing_steps;
                     // The pause gives the other workers time to start waiting before the
                     // exception is thrown, here with the lock released.
                     lock.unlocked([] {
                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       throw std::runtime_error("boom");
                     });
                     return Turn::Again;
                   },
                   4),
               std::runtime_error);
  EXPECT_EQ(failing_steps, 1);
  EXPECT_FALSE(in_worker());
}

TEST(ParallelTest, SchedulerWithOneThreadOrInsideAWorkerRunsOnOneThreadInStepOrder) {
  struct Case {
    const char* name;
    bool nested;
    std::size_t threads;
  };
  const Case cases[] = {{"one thread", false, 1}, {"inside a worker", true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> order;
    std::set<std::thread::id> threads_seen;
    std::thread::id caller;
    const auto schedule = [&] {
      caller = std::this_thread::get_id();
      std::size_t next = 0;
      run_scheduler(
          [&](SchedulerLock& lock) {
            if (next == 10)
              return Turn::Done;
            const std::size_t task = next++;
            EXPECT_EQ(lock.worker(), 0u);
            lock.unlocked([&] {
              // Both containers are changed without the lock, which works only because a single
              // thread takes all the steps.
              order.push_back(task);
              threads_seen.insert(std::this_thread::get_id());
            });
            return Turn::Again;
          },
          c.threads);
    };
    // In the nested case only index 0 schedules, from inside a worker, where the 4 threads asked
    // for must not be used.
    if (c.nested)
      for_each_index(
          2,
          [&](std::size_t i) {
            if (i == 0)
              schedule();
          },
          1, 2);
    else
      schedule();
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(threads_seen.size(), 1u);
    EXPECT_EQ(*threads_seen.begin(), caller);
  }
}

TEST(ParallelTest, EmptyRangeCallsNothing) {
  bool called = false;
  for_each_index(
      0, [&](std::size_t) { called = true; }, 1, 4);
  EXPECT_FALSE(called);
  EXPECT_TRUE(map_indices(0, [](std::size_t i) { return i; }).empty());
}

} // namespace
} // namespace kovrix::core::parallel
