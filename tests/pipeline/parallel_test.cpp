// The fork-join helper: every item once, worker indices that per-worker buffers can rely
// on, progress on the calling thread, and the first failure passed on.

#include "common/parallel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pca::detail {
namespace {

TEST(run_parallel_test, every_item_once_on_distinct_worker_indices) {
  for (const auto& [count, threads] :
       {std::pair<std::size_t, unsigned>{0, 4}, {1, 4}, {7, 1}, {100, 3}, {1000, 8}, {5, 0}}) {
    SCOPED_TRACE(testing::Message() << count << " items on " << threads << " threads");
    std::vector<std::atomic<int>> runs(count);
    // Each worker index is held by one item at a time: a second holder would see it taken.
    std::vector<std::atomic<bool>> busy(std::max(threads, 1u));
    std::atomic<int> clashes{0};
    std::atomic<unsigned> highest{0};
    std::vector<std::size_t> progress;
    const std::thread::id caller = std::this_thread::get_id();
    bool reported_elsewhere = false;
    run_parallel(
        count, threads,
        [&](std::size_t i, unsigned worker) {
          unsigned seen = highest.load();
          while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
          }
          if (worker < busy.size()) {
            if (busy[worker].exchange(true)) ++clashes;
            std::this_thread::yield();
            busy[worker].store(false);
          }
          ++runs[i];
        },
        [&](std::size_t done) {
          reported_elsewhere |= std::this_thread::get_id() != caller;
          progress.push_back(done);
        });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(clashes.load(), 0);
    if (count != 0) {
      EXPECT_LT(highest.load(), std::max(threads, 1u));
    }
    EXPECT_FALSE(reported_elsewhere);
    ASSERT_EQ(progress.size(), count);
    for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(progress[k], k + 1);
  }
}

TEST(run_parallel_test, the_first_failure_stops_the_others_and_reaches_the_caller) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(run_parallel(10000, threads,
                              [&](std::size_t i, unsigned) {
                                ++ran;
                                if (i == 10) throw std::runtime_error("item 10");
                                // Later items take a while, so that without the stop the
                                // others could not finish them all, however the threads run.
                                if (i > 10)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 1000u);
  }
}

TEST(run_parallel_test, worker_threads) {
  EXPECT_EQ(worker_threads(3, 10), 3u);
  EXPECT_EQ(worker_threads(3, 2), 2u);
  EXPECT_EQ(worker_threads(5, 0), 0u);
  EXPECT_GE(worker_threads(0, 100), 1u);
  // All the processors the process may run on (its affinity mask), no cap.
  EXPECT_EQ(worker_threads(0, 100000), std::min(usable_processors(), 100000u));
}

TEST(run_parallel_test, a_thread_budget_bounds_all_threads_and_nests_as_one) {
  {
    const ThreadBudget budget(2);
    EXPECT_EQ(worker_threads(0, 100), 2u);
    EXPECT_EQ(worker_threads(5, 100), 5u);  // an explicit count stands
    {
      const ThreadBudget inner(3);
      EXPECT_EQ(worker_threads(0, 100), 3u);
    }
    EXPECT_EQ(worker_threads(0, 100), 2u);
  }
  EXPECT_EQ(worker_threads(0, 100000), usable_processors());
  // Work nested in a parallel loop takes one thread: the loop has shared the processors out.
  std::vector<unsigned> nested(16, 0);
  run_parallel(nested.size(), 4,
               [&](std::size_t i, unsigned) { nested[i] = worker_threads(0, 1000); });
  for (unsigned t : nested) EXPECT_EQ(t, 1u);
  // The caller's own thread keeps no budget of the workers'.
  EXPECT_EQ(worker_threads(0, 100000), usable_processors());
}

// The threads of this process now.
std::size_t process_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST(run_parallel_test, loops_borrow_kept_threads_and_nest_without_waiting_for_them) {
  const auto loop_of_six = [](std::set<pid_t>& seen, std::mutex& mutex) {
    run_parallel(64, 6, [&](std::size_t, unsigned) {
      std::this_thread::yield();
      const std::lock_guard<std::mutex> lock(mutex);
      seen.insert(::gettid());
    });
  };
  std::set<pid_t> seen;
  std::mutex mutex;
  loop_of_six(seen, mutex);
  const std::size_t before = process_threads();
  seen.clear();
  for (int round = 0; round < 30; ++round) loop_of_six(seen, mutex);
  // Threads started for each loop and ended after it would outnumber the live ones; loops
  // that start one after the other find the threads of the last one idle and start no more.
  EXPECT_LE(seen.size(), process_threads());
  EXPECT_EQ(process_threads(), before);

  // Loops in the items of a loop that holds every kept thread still finish, each item once.
  constexpr std::size_t kOuter = 8, kInner = 40;
  std::vector<std::atomic<int>> runs(kOuter * kInner);
  run_parallel(kOuter, kOuter, [&](std::size_t outer, unsigned) {
    run_parallel(kInner, 4, [&](std::size_t inner, unsigned) { ++runs[outer * kInner + inner]; });
  });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(run_parallel_test, a_forked_child_runs_loops_and_exits_without_the_parents_threads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator is not safe across a fork of a process "
                  "with other threads: the child's threads can wait for one of its locks";
#endif
  // Kept threads that are all past their start (each has done an item) when the fork comes:
  // a thread still starting may hold a lock of the memory allocator, which the child then
  // cannot take.
  std::vector<std::atomic<bool>> came(4);
  run_parallel(16, 4, [&](std::size_t, unsigned worker) {
    came[worker].store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until &&
           !std::all_of(came.begin(), came.end(),
                        [](const std::atomic<bool>& c) { return c.load(); })) {
      std::this_thread::yield();
    }
  });
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::vector<std::atomic<int>> runs(100);
    run_parallel(runs.size(), 4, [&](std::size_t i, unsigned) { ++runs[i]; });
    const bool each_once =
        std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r == 1; });
    // exit, not _exit: the kept threads' owner is torn down as at any exit of the child.
    std::exit(each_once ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pca::detail
