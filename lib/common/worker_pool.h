#pragma once
// The threads that the parallel loops borrow: started the first time a loop wants them, then
// kept for later loops, each asleep on a condition variable while no loop wants it (never
// polling). A loop then pays no thread start, and on a machine whose cores are all taken it
// waits for no new thread to be given a core: a thread that wakes up is given one sooner, the
// more so as the kept threads ask for short turns (ask_short_turns).
//
// A loop posts an offer of a few places; idle threads take places until the loop withdraws
// its offer. The loop's own thread works too, so a loop never depends on a helper coming: one
// nested in another loop's item, or posted while every kept thread is busy, still finishes.

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pca::detail {

// Asks the scheduler for turns of at most kShortTurnNs for the calling thread when the cores
// are shared: a kept thread that another process's thread took the core from, or that wakes
// up for a loop, then gets a core back within about that time, not after the default turn of
// a few milliseconds, while the cores are shared out as before (the thread's weight, its nice
// value, is kept). A thread of another policy, or a system that has no such setting, is left
// as it is. Changes no result: only when the threads run.
inline void ask_short_turns() {
  constexpr std::uint64_t kShortTurnNs = 300'000;
  // The kernel's struct sched_attr, first version.
  struct Attributes {
    std::uint32_t size = 0;
    std::uint32_t sched_policy = 0;
    std::uint64_t sched_flags = 0;
    std::int32_t sched_nice = 0;
    std::uint32_t sched_priority = 0;
    std::uint64_t sched_runtime = 0;
    std::uint64_t sched_deadline = 0;
    std::uint64_t sched_period = 0;
  } attributes;
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof(attributes), 0) != 0) return;
  if (attributes.sched_policy != SCHED_OTHER) return;
  attributes.size = sizeof(attributes);
  attributes.sched_flags = 0;
  attributes.sched_runtime = std::min(attributes.sched_runtime, kShortTurnNs);
  static_cast<void>(::syscall(SYS_sched_setattr, 0, &attributes, 0));
#endif
}

class WorkerPool {
 public:
  // Places for helpers in one loop: up to `places` threads call join(context, place) with
  // place = 1, 2, ... in the order they come, then leave(context), the last they do with the
  // loop: by then the pool counts them idle again, so a loop that starts once its helpers
  // have left finds them there.
  struct Offer {
    void (*join)(void* context, unsigned place) = nullptr;
    void (*leave)(void* context) = nullptr;
    void* context = nullptr;
    unsigned places = 0;
    unsigned taken = 0;  // guarded by the pool's mutex
  };

  // The process's pool (one per shared object that includes this header).
  static WorkerPool& shared() {
    static WorkerPool pool;
    return pool;
  }

  // False in a child forked from the process that started the threads: they are not there.
  bool usable() const { return owner_ == ::getpid(); }

  // Helpers may take the offer's places from now on until withdraw(offer).
  void post(Offer& offer) {
    State& s = *state_;
    {
      const std::lock_guard<std::mutex> lock(s.mutex);
      s.offers.push_back(&offer);
      std::size_t open = 0;
      for (const Offer* o : s.offers) open += o->places - o->taken;
      while (s.idle < open && s.threads.size() < kMostThreads) {
        try {
          s.threads.emplace_back([&s] { serve(s); });
        } catch (const std::system_error&) {
          break;  // no more threads to be had now: the places go to the ones there are
        }
        ++s.idle;
      }
    }
    if (offer.places > 1) {
      s.wake.notify_all();
    } else {
      s.wake.notify_one();
    }
  }

  // No helper takes a place of the offer from now on: returns how many took one. Each of them
  // leaves the loop by itself (the loop counts them out).
  unsigned withdraw(Offer& offer) {
    State& s = *state_;
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.offers.erase(std::remove(s.offers.begin(), s.offers.end(), &offer), s.offers.end());
    return offer.taken;
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads end, all their code run, before the pool does (a shared object that holds
  // the pool may be unloaded next). A forked child has none of them, and its copy of the
  // state (a condition variable the parent's threads waited on, their handles) cannot be torn
  // down: it is left as it is, as it is when a kept thread itself ends the process.
  ~WorkerPool() {
    if (!usable() || kept_thread_slot()) {
      static_cast<void>(state_.release());
      return;
    }
    State& s = *state_;
    {
      const std::lock_guard<std::mutex> lock(s.mutex);
      s.quit = true;
    }
    s.wake.notify_all();
    for (std::thread& t : s.threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // Far more than any machine's cores: a bound for loops nested on purpose.
  static constexpr std::size_t kMostThreads = 1024;

  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Offer*> offers;
    std::vector<std::thread> threads;
    std::size_t idle = 0;  // threads waiting for an offer, or started and not yet waiting
    bool quit = false;
  };

  WorkerPool() : state_(std::make_unique<State>()), owner_(::getpid()) {}

  // Whether the calling thread is one of the kept threads.
  static bool& kept_thread_slot() {
    thread_local bool kept = false;
    return kept;
  }

  static void serve(State& s) {
    kept_thread_slot() = true;
    ask_short_turns();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
      s.wake.wait(lock, [&s] { return s.quit || !s.offers.empty(); });
      if (s.quit) return;
      Offer* offer = s.offers.front();
      const unsigned place = ++offer->taken;
      if (offer->taken == offer->places) s.offers.erase(s.offers.begin());
      --s.idle;
      lock.unlock();
      // The offer stays valid until this helper has left its loop; not touched after.
      void (*const leave)(void*) = offer->leave;
      void* const context = offer->context;
      offer->join(context, place);
      lock.lock();
      ++s.idle;
      lock.unlock();
      leave(context);
      lock.lock();
    }
  }

  std::unique_ptr<State> state_;
  pid_t owner_;
};

}  // namespace pca::detail
