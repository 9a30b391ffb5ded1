#pragma once

// Working buffers a thread keeps from one call of a kernel to the next.
//
// The Gram kernels pack each block of samples into buffers of their own. Called over and over
// on one thread (a Dask worker summing its blocks one after the other, say), they would take
// those buffers from the allocator on every call, and where the process hands freed memory
// straight back to the system (Dask's workers are started with a low MALLOC_TRIM_THRESHOLD_)
// every call pays again for faulting the pages in. A ThreadScratch takes the buffer its thread
// keeps for Tag, grown to the largest size asked for up to kKeptScratchBytes, and freed when
// the thread ends; a larger size, or a second ThreadScratch of the same Tag alive on the same
// thread, gets a buffer of its own. Values are not initialised.

#include <cstddef>
#include <memory>

namespace pca::detail {

inline constexpr std::size_t kKeptScratchBytes = std::size_t{4} << 20;

template <class T, class Tag>
class ThreadScratch {
 public:
  explicit ThreadScratch(std::size_t count) {
    Held& held = kept();
    if (!held.busy && count <= kKeptScratchBytes / sizeof(T)) {
      if (held.size < count) {
        held.data.reset();  // the smaller one first: never both at once
        held.size = 0;
        held.data = std::make_unique_for_overwrite<T[]>(count);
        held.size = count;
      }
      held.busy = true;
      shared_ = true;
      data_ = held.data.get();
    } else {
      own_ = std::make_unique_for_overwrite<T[]>(count);
      data_ = own_.get();
    }
  }
  ~ThreadScratch() {
    if (shared_) kept().busy = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ThreadScratch(ThreadScratch&&) = delete;
  ThreadScratch& operator=(ThreadScratch&&) = delete;

  [[nodiscard]] T* get() const { return data_; }

 private:
  struct Held {
    std::unique_ptr<T[]> data;
    std::size_t size = 0;
    bool busy = false;
  };
  static Held& kept() {
    thread_local Held held;
    return held;
  }

  std::unique_ptr<T[]> own_;
  T* data_ = nullptr;
  bool shared_ = false;
};

}  // namespace pca::detail
