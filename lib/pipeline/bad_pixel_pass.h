#pragma once
// The search for hot and noisy pixels over the decoded frames (find_bad_pixels' rule), on the
// run's threads: every value is computed as one thread would, in the same order, so the
// pixels found are the same however many threads share the work.

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/pixel_order.h"
#include "pipeline/engine.h"

namespace pca::detail {

// Each position's variance over the frames of `pages` (the mean first, then the mean of the
// squared deviations, each summed over the frames in frame order), NaN where the position
// is not kept: one row of P.
PageBuffer<double> series_variance(const TypedPages& pages,
                                   const std::optional<std::vector<std::size_t>>& kept,
                                   unsigned threads);

// The bad pixels among the positions of `variance` (NaN: not analysed), in `order`, as
// positions q = x * height + y, ascending, whatever the order.
std::vector<std::size_t> bad_pixel_positions(std::span<const double> variance, std::size_t width,
                                             std::size_t height, unsigned threads,
                                             PixelOrder order = PixelOrder::columns);

// bad_pixel_positions on a thread of its own, so that a run whose search only reports what
// it finds goes on meanwhile (the findings change no byte it writes): the same positions.
// The variances too can be summed on a thread of their own while the frames are only read
// (hold_frames, frames_done).
class BadPixelSearch {
 public:
  BadPixelSearch() = default;
  BadPixelSearch(const BadPixelSearch&) = delete;
  BadPixelSearch& operator=(const BadPixelSearch&) = delete;
  ~BadPixelSearch();

  // Holds a search over `variance` until start or finish.
  void hold(PageBuffer<double> variance, std::size_t width, std::size_t height, unsigned threads,
            PixelOrder order);
  // Holds a search over series_variance(pages, kept, threads), whose sums start at once on
  // a thread of their own (here, when no thread is to be had). The pages must stay as they
  // are until frames_done.
  void hold_frames(const TypedPages& pages, std::optional<std::vector<std::size_t>> kept,
                   std::size_t width, std::size_t height, unsigned threads, PixelOrder order);
  // Waits for the sums of hold_frames: the pages are no longer read afterwards. Throws what
  // the sums threw (once; the search then finds nothing).
  void frames_done();
  // Whether a search is held or running.
  bool held() const { return held_; }
  // Starts the held search on its thread (nothing when none is held, or no thread is to be
  // had: finish then searches).
  void start();
  // The positions found by the held search (nothing when none is held), searched here when
  // it was not started; throws what the search threw.
  std::vector<std::size_t> finish();

 private:
  void search();
  void join();

  bool held_ = false;
  std::size_t width_ = 0, height_ = 0;
  unsigned threads_ = 0;
  PixelOrder order_ = PixelOrder::columns;
  std::thread thread_;
  bool summing_ = false;  // thread_ sums the variances (hold_frames) rather than searches
  PageBuffer<double> variance_;
  std::vector<std::size_t> found_;
  std::exception_ptr failure_;
};

}  // namespace pca::detail
