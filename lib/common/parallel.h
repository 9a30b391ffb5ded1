#pragma once
// The one fork-join helper of the tree: the stages that work on several threads and the
// tools that write many files share it.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/worker_pool.h"

namespace pca::detail {

// The threads a caller's work may use when it asks for "all of them" (0): set for the calling
// thread by a ThreadBudget, 0 when none is set. The workers of run_parallel have a budget of
// one each: work nested in a parallel loop runs on the worker that took it.
inline unsigned& thread_budget_slot() {
  thread_local unsigned budget = 0;
  return budget;
}

// While it lives, work started from this thread with a thread count of 0 uses `threads`
// threads (0: the processors the process may run on). A Dask task or a caller that shares the
// machine out itself sets it; the previous budget comes back when it ends.
class ThreadBudget {
 public:
  explicit ThreadBudget(unsigned threads) : saved_(thread_budget_slot()) {
    thread_budget_slot() = threads;
  }
  ~ThreadBudget() { thread_budget_slot() = saved_; }
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

 private:
  unsigned saved_;
};

// The processors this process may run on (its affinity mask: a container, taskset or a
// cluster's worker pins it), at least 1.
inline unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

// run_parallel on threads started for this loop alone (see below): the way in a child forked
// from a process whose kept threads are not there.
template <class Work, class Done>
void run_parallel_on_own_threads(std::size_t count, unsigned threads, Work work, Done done) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;
  std::size_t running = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;

  auto worker = [&](unsigned index) {
    const ThreadBudget one(1);
    for (;;) {
      if (stop.load()) break;
      const std::size_t i = next.fetch_add(1);
      if (i >= count) break;
      try {
        work(i, index);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
        stop.store(true);
      }
      std::lock_guard<std::mutex> lock(mutex);
      ++finished;
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    changed.notify_all();
  };

  std::vector<std::thread> pool;
  // Whatever happens on this thread (an observer that throws), the workers are stopped and
  // joined before the shared state goes away.
  struct Joiner {
    std::vector<std::thread>& pool;
    std::atomic<bool>& stop;
    ~Joiner() {
      stop.store(true);
      for (auto& t : pool)
        if (t.joinable()) t.join();
    }
  } joiner{pool, stop};

  if (threads > 1 && count > 1) {
    try {
      pool.reserve(threads);
      for (unsigned t = 0; t < threads; ++t) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++running;
        }
        try {
          pool.emplace_back(worker, t);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          --running;
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      // The pool could not grow; the threads started so far and this thread carry on.
    }
  }

  if (pool.empty()) {
    // One thread asked for, one item, or no thread could be started: the work is done here.
    for (std::size_t i = 0; i < count; ++i) {
      work(i, 0u);
      done(i + 1);
    }
    return;
  }

  std::size_t reported = 0;
  for (;;) {
    std::size_t now = 0;
    bool all_stopped = false;
    bool failed = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return finished != reported || running == 0; });
      now = finished;
      all_stopped = running == 0;
      failed = failure != nullptr;
    }
    if (!failed) {
      for (; reported < now; ++reported) done(reported + 1);
    } else {
      reported = now;
    }
    if (all_stopped) break;
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Runs work(i, worker) for i in [0, count) on up to `threads` threads, the calling thread
// one of them, and reports each finished item through done(finished_so_far) on the calling
// thread, in order (between its own items, and as the others finish once no item is left).
// `worker` is the index of the thread doing the item, below `threads` (0 for the calling
// thread), and no two items run at once with the same worker index: per-worker buffers need
// no lock. Items are taken one at a time by whichever thread is free; the other threads are
// the process's kept ones (worker_pool.h), asleep between loops. The first exception of an
// item stops the others from taking new items and is rethrown here once all have stopped.
template <class Work, class Done>
void run_parallel(std::size_t count, unsigned threads, Work work, Done done) {
  if (threads <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      work(i, 0u);
      done(i + 1);
    }
    return;
  }
  WorkerPool& pool = WorkerPool::shared();
  if (!pool.usable()) {
    run_parallel_on_own_threads(count, threads, work, done);
    return;
  }

  struct Loop {
    Loop(std::size_t items, Work& w) : count(items), work(w) {}
    std::size_t count;
    Work& work;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> waiting{false};  // the calling thread waits for the helpers' items
    std::mutex mutex;
    std::condition_variable changed;
    unsigned left = 0;  // helpers that have left
    std::exception_ptr failure;

    // Takes and runs one item; false when none is left or one failed.
    bool take_item(unsigned worker) {
      if (stop.load()) return false;
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return false;
      try {
        work(i, worker);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
        stop.store(true);
      }
      finished.fetch_add(1);
      if (waiting.load()) {
        const std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
      }
      return true;
    }

    // Takes items until none is left or one failed.
    void take_items(unsigned worker) {
      const ThreadBudget one(1);
      while (take_item(worker)) {
      }
    }
  } loop(count, work);

  WorkerPool::Offer offer;
  offer.join = [](void* context, unsigned place) {
    static_cast<Loop*>(context)->take_items(place);
  };
  offer.leave = [](void* context) {
    Loop& l = *static_cast<Loop*>(context);
    const std::lock_guard<std::mutex> lock(l.mutex);
    ++l.left;
    l.changed.notify_all();
  };
  offer.context = &loop;
  offer.places = threads - 1;
  // However this thread leaves (an observer that throws), no helper is still in the loop
  // when its state goes away.
  struct Ending {
    Ending(WorkerPool& p, WorkerPool::Offer& o, Loop& l) : pool(p), offer(o), loop(l) {}
    WorkerPool& pool;
    WorkerPool::Offer& offer;
    Loop& loop;
    bool withdrawn = false;
    unsigned helpers = 0;
    unsigned end() {
      if (!withdrawn) helpers = pool.withdraw(offer);
      withdrawn = true;
      return helpers;
    }
    ~Ending() {
      loop.stop.store(true);
      end();
      std::unique_lock<std::mutex> lock(loop.mutex);
      loop.waiting.store(true);
      loop.changed.wait(lock, [&] { return loop.left == helpers; });
    }
  } ending(pool, offer, loop);
  pool.post(offer);

  std::size_t reported = 0;
  const auto report = [&] {
    const std::size_t now = loop.finished.load();
    // Only a failure stops the loop while this thread is in it.
    if (loop.stop.load()) {
      reported = now;
      return;
    }
    for (; reported < now; ++reported) done(reported + 1);
  };
  {
    const ThreadBudget one(1);
    while (loop.take_item(0u)) report();
  }
  // No item is left to take: the helpers that came finish theirs.
  const unsigned helpers = ending.end();
  for (;;) {
    bool all_left = false;
    {
      std::unique_lock<std::mutex> lock(loop.mutex);
      loop.waiting.store(true);
      loop.changed.wait(lock,
                        [&] { return loop.finished.load() != reported || loop.left == helpers; });
      all_left = loop.left == helpers;
    }
    report();
    if (all_left && loop.finished.load() == reported) break;
  }
  if (loop.failure) std::rethrow_exception(loop.failure);
}

// run_parallel without progress.
template <class Work>
void run_parallel(std::size_t count, unsigned threads, Work work) {
  run_parallel(count, threads, work, [](std::size_t) {});
}

// The threads that work asking for `requested` threads gets: `requested`, or with 0 the
// calling thread's budget, or without one the processors the process may run on.
inline unsigned thread_count(unsigned requested) {
  if (requested != 0) return requested;
  if (thread_budget_slot() != 0) return thread_budget_slot();
  return usable_processors();
}

// The number of threads for `items` independent pieces of work: thread_count(requested),
// never more than there are items. Items are taken one at a time by whichever thread is free
// (run_parallel), so a thread the system holds back delays only the item it has.
inline unsigned worker_threads(unsigned requested, std::size_t items) {
  return static_cast<unsigned>(std::min<std::size_t>(thread_count(requested), items));
}

}  // namespace pca::detail
