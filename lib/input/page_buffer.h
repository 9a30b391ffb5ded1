#pragma once
// Large arrays of plain values whose pages are taken from the system untouched: memory
// counts only where a value is first written, so several threads can fill their own parts
// without a zero fill before, and parts no longer needed can be handed back early.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace pca::detail {

template <class T>
class PageBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PageBuffer() = default;
  // rows x cols elements, each unspecified until written (pages read as 0 until then).
  PageBuffer(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols) {
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(T) / cols) {
      throw std::bad_alloc();
    }
    bytes_ = rows * cols * sizeof(T);
    if (bytes_ == 0) return;
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<T*>(p);
    // Large pages where the system offers them on request: fewer faults when first written.
    ::madvise(p, bytes_, MADV_HUGEPAGE);
  }
  ~PageBuffer() { unmap(); }
  PageBuffer(PageBuffer&& other) noexcept { swap(other); }
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      unmap();
      swap(other);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  T* row(std::size_t i) { return base_ + i * cols_; }
  const T* row(std::size_t i) const { return base_ + i * cols_; }
  std::span<T> row_span(std::size_t i) { return {row(i), cols_}; }
  std::span<const T> row_span(std::size_t i) const { return {row(i), cols_}; }

  // Hands back the whole pages inside columns [c0, c1) of every row; the values there are
  // lost (they read as 0 afterwards).
  void release_columns(std::size_t c0, std::size_t c1) {
    if (base_ == nullptr || c0 >= c1) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t i = 0; i < rows_; ++i) {
      auto first = reinterpret_cast<std::uintptr_t>(row(i) + c0);
      auto last = reinterpret_cast<std::uintptr_t>(row(i) + c1);
      first = (first + page - 1) / page * page;
      last = last / page * page;
      if (first < last) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
      }
    }
  }

 private:
  void unmap() {
    if (base_ != nullptr) ::munmap(base_, bytes_);
    base_ = nullptr;
    bytes_ = rows_ = cols_ = 0;
  }
  void swap(PageBuffer& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(bytes_, other.bytes_);
    std::swap(rows_, other.rows_);
    std::swap(cols_, other.cols_);
  }

  T* base_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

}  // namespace pca::detail
