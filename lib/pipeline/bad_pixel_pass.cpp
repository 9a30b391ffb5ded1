#include "pipeline/bad_pixel_pass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "analysis/bad_pixels.h"
#include "common/parallel.h"

namespace pca::detail {
namespace {

// Positions per piece of work: the piece's sums stay in the cache while every frame's part
// of it streams past.
constexpr std::size_t kVariancePiece = 4096;

// The means and squared deviations of the piece [q0, q0 + m) of the positions (m at most
// kVariancePiece), into mean[k] and squares[k] for position q0 + k.
template <class T>
void piece_variance(const PageBuffer<T>& pages, std::size_t q0, std::size_t m, double* mean,
                    double* squares) {
  const std::size_t n = pages.rows();
  std::fill(mean, mean + m, 0.0);
  std::fill(squares, squares + m, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const T* r = pages.row(j) + q0;
    for (std::size_t k = 0; k < m; ++k) mean[k] += static_cast<double>(r[k]);
  }
  for (std::size_t k = 0; k < m; ++k) mean[k] /= static_cast<double>(n);
  for (std::size_t j = 0; j < n; ++j) {
    const T* r = pages.row(j) + q0;
    for (std::size_t k = 0; k < m; ++k) {
      const double d = static_cast<double>(r[k]) - mean[k];
      squares[k] += d * d;
    }
  }
}

// 8-bit pages: the means from exact integer sums (each partial sum of the frames is an
// integer, so the double sums are exact too: the same means), the squared deviations as
// above; the loops widened to the processor's vectors, the same operations on every lane.
__attribute__((target("avx2"))) void piece_variance_u8_avx2(const PageBuffer<uint8_t>& pages,
                                                            std::size_t q0, std::size_t m,
                                                            double* mean, double* squares) {
  const std::size_t n = pages.rows();
  std::array<uint32_t, kVariancePiece> sum{};
  for (std::size_t j = 0; j < n; ++j) {
    const uint8_t* r = pages.row(j) + q0;
    for (std::size_t k = 0; k < m; ++k) sum[k] += r[k];
  }
  for (std::size_t k = 0; k < m; ++k) {
    mean[k] = static_cast<double>(sum[k]) / static_cast<double>(n);
  }
  std::fill(squares, squares + m, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const uint8_t* r = pages.row(j) + q0;
    for (std::size_t k = 0; k < m; ++k) {
      const double d = static_cast<double>(r[k]) - mean[k];
      squares[k] += d * d;
    }
  }
}

void piece_variance(const PageBuffer<uint8_t>& pages, std::size_t q0, std::size_t m, double* mean,
                    double* squares) {
  // Past 2^24 frames the integer sums could overflow: the double sums then.
  if (pages.rows() < (std::size_t{1} << 24) && __builtin_cpu_supports("avx2")) {
    piece_variance_u8_avx2(pages, q0, m, mean, squares);
    return;
  }
  piece_variance<uint8_t>(pages, q0, m, mean, squares);
}

template <class T>
PageBuffer<double> variance_of(const PageBuffer<T>& pages,
                               const std::optional<std::vector<std::size_t>>& kept,
                               unsigned threads) {
  const std::size_t P = pages.cols();
  // Pages of its own, first touched by the thread that sums them.
  PageBuffer<double> variance(1, P);
  const std::size_t pieces = (P + kVariancePiece - 1) / kVariancePiece;
  const auto n = static_cast<double>(pages.rows());
  const unsigned workers = std::max(1u, worker_threads(threads, pieces));
  // Each worker's sums of one piece.
  std::vector<std::vector<double>> sums(workers, std::vector<double>(2 * kVariancePiece));
  run_parallel(pieces, workers, [&](std::size_t i, unsigned w) {
    const std::size_t q0 = i * kVariancePiece, m = std::min(P - q0, kVariancePiece);
    double* const mean = sums[w].data();
    double* const squares = mean + kVariancePiece;
    piece_variance(pages, q0, m, mean, squares);
    double* const out = variance.row(0) + q0;
    for (std::size_t k = 0; k < m; ++k) {
      out[k] = !kept || std::binary_search(kept->begin(), kept->end(), q0 + k)
                   ? squares[k] / n
                   : std::numeric_limits<double>::quiet_NaN();
    }
  });
  return variance;
}

}  // namespace

PageBuffer<double> series_variance(const TypedPages& pages,
                                   const std::optional<std::vector<std::size_t>>& kept,
                                   unsigned threads) {
  switch (pages.type) {
    case SampleType::u16:
      return variance_of(pages.u16, kept, threads);
    case SampleType::f32:
      return variance_of(pages.f32, kept, threads);
    case SampleType::f64:
      return variance_of(pages.f64, kept, threads);
    default:
      return variance_of(pages.u8, kept, threads);
  }
}

std::vector<std::size_t> bad_pixel_positions(std::span<const double> variance, std::size_t width,
                                             std::size_t height, unsigned threads,
                                             PixelOrder order) {
  std::vector<std::size_t> bad;
  if (order == PixelOrder::stored_rows) {
    // The stored rows are the frame's rows bottom row first: the frame upside down, whose
    // pixels have the same neighbours and so the same ratios, and the same medians.
    PageBuffer<double> log_ratio(1, variance.size());
    for (const std::size_t p :
         find_bad_pixels(variance, width, height, threads, log_ratio.row_span(0))) {
      bad.push_back((p % width) * height + (height - 1 - p / width));
    }
    std::sort(bad.begin(), bad.end());
    return bad;
  }
  // The frames' positions q = x * H + y as the rows of the frame, y * W + x, and back.
  // Tiles of kTile x kTile on the threads, a band of rows each.
  constexpr std::size_t kTile = 64;
  PageBuffer<double> grid_pages(1, variance.size());
  const std::span<double> grid = grid_pages.row_span(0);
  const std::size_t bands = (height + kTile - 1) / kTile;
  run_parallel(bands, worker_threads(threads, bands), [&](std::size_t b, unsigned) {
    const std::size_t y0 = b * kTile, y1 = std::min(height, y0 + kTile);
    for (std::size_t x0 = 0; x0 < width; x0 += kTile) {
      const std::size_t x1 = std::min(width, x0 + kTile);
      for (std::size_t x = x0; x < x1; ++x) {
        for (std::size_t y = y0; y < y1; ++y) grid[y * width + x] = variance[x * height + y];
      }
    }
  });
  PageBuffer<double> log_ratio(1, variance.size());
  for (const std::size_t p : find_bad_pixels(grid, width, height, threads, log_ratio.row_span(0))) {
    bad.push_back((p % width) * height + p / width);
  }
  std::sort(bad.begin(), bad.end());
  return bad;
}

BadPixelSearch::~BadPixelSearch() { join(); }

void BadPixelSearch::join() {
  if (thread_.joinable()) thread_.join();
  summing_ = false;
}

void BadPixelSearch::hold(PageBuffer<double> variance, std::size_t width, std::size_t height,
                          unsigned threads, PixelOrder order) {
  join();
  held_ = true;
  variance_ = std::move(variance);
  width_ = width;
  height_ = height;
  threads_ = threads;
  order_ = order;
  found_.clear();
  failure_ = nullptr;
}

void BadPixelSearch::hold_frames(const TypedPages& pages,
                                 std::optional<std::vector<std::size_t>> kept, std::size_t width,
                                 std::size_t height, unsigned threads, PixelOrder order) {
  hold(PageBuffer<double>{}, width, height, threads, order);
  const auto sum = [this, &pages, kept = std::move(kept), threads] {
    try {
      variance_ = series_variance(pages, kept, threads);
    } catch (...) {
      failure_ = std::current_exception();
    }
  };
  try {
    thread_ = std::thread(sum);
    summing_ = true;
  } catch (const std::system_error&) {
    sum();
  }
}

void BadPixelSearch::frames_done() {
  if (summing_) join();
  if (failure_) {
    held_ = false;
    variance_ = PageBuffer<double>{};
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
}

void BadPixelSearch::search() {
  try {
    found_ = bad_pixel_positions(variance_.row_span(0), width_, height_, threads_, order_);
  } catch (...) {
    failure_ = std::current_exception();
  }
  variance_ = PageBuffer<double>{};
}

void BadPixelSearch::start() {
  if (summing_) join();
  if (!held_ || thread_.joinable() || failure_ || variance_.rows() == 0) return;
  try {
    thread_ = std::thread([this] { search(); });
  } catch (const std::system_error&) {
    // Searched by finish.
  }
}

std::vector<std::size_t> BadPixelSearch::finish() {
  if (!held_) return {};
  if (summing_) join();
  if (thread_.joinable()) {
    thread_.join();
  } else if (variance_.rows() != 0 && !failure_) {
    search();
  }
  held_ = false;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::exchange(found_, {});
}

}  // namespace pca::detail
