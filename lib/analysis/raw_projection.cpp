#include "analysis/raw_projection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <type_traits>
#include <vector>

#include "analysis/exact_gram.h"
#include "analysis/lapack_backend.h"
#include "analysis/raw_projection_kernels.h"

namespace pca {
namespace {

namespace lapack = detail::lapack;

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// The ordered product is taken for up to this many frames (one run of its sums); for more,
// the library's own product measured faster.
constexpr std::size_t kOrderedMostFrames = 256;

void grow(std::unique_ptr<double[]>& p, std::size_t& size, std::size_t want) {
  if (want <= size) return;
  p = std::make_unique_for_overwrite<double[]>(want);
  size = want;
}

// The block's values x - offset as double, row j at block + j * len, and their sums over the
// frames at each position into mean. Through the AVX2 kernels for 8- and 16-bit frames where
// the processor has them; returns false where none ran.
template <class T>
bool widen_block_fast(std::span<const T* const> rows, std::size_t b0, std::size_t len,
                      double* block, double* mean) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (!gram_avx2_available()) return false;
    detail::widen_block_u8_avx2(rows.data(), rows.size(), b0, len, block, mean);
    return true;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    if (!gram_avx2_available()) return false;
    detail::widen_block_u16_avx2(rows.data(), rows.size(), b0, len, block, mean);
    return true;
  } else {
    (void)rows, (void)b0, (void)len, (void)block, (void)mean;
    return false;
  }
}

// The product y = E·X' of one block through the numerical library (X' the block widened, its
// sums over the frames into mean). False where the library failed.
template <class T>
bool library_product(const RealMatrix& E, std::span<const T* const> rows, std::size_t b0,
                     std::size_t len, double offset, double* block, double* mean, double* y) {
  const std::size_t n = rows.size(), m = E.rows;
  // For 8- and 16-bit frames the values and their sums are integers, exact in double in
  // any order: the fast widening gives the same block and sums as this loop.
  if (!widen_block_fast(rows, b0, len, block, mean)) {
    std::fill_n(mean, len, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      const T* src = rows[j] + b0;
      double* dst = block + j * len;
      for (std::size_t c = 0; c < len; ++c) {
        dst[c] = static_cast<double>(src[c]) - offset;
        mean[c] += dst[c];
      }
    }
  }
  lapack::GemmShape s;
  s.m = m;
  s.n = len;
  s.k = n;
  s.lda = n;
  s.ldb = len;
  s.ldc = len;
  return lapack::gemm(s, E.data, std::span<const double>(block, n * len),
                      std::span<double>(y, m * len), false) == lapack::Status::kOk;
}

// The same product in the fixed order of ordered_product_*, the block widened straight into
// the layout its sums read (the library's own copy of it is not made). False for other kinds
// of frames.
template <class T>
bool ordered_block_product(const RealMatrix& E, std::span<const T* const> rows, std::size_t b0,
                           std::size_t len, double* block, double* mean, double* y) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    detail::ordered_product_u8_avx2(E.data.data(), E.rows, rows.data(), rows.size(), b0, len, y,
                                    mean, block, rows.size() * len);
    return true;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    detail::ordered_product_u16_avx2(E.data.data(), E.rows, rows.data(), rows.size(), b0, len, y,
                                     mean, block, rows.size() * len);
    return true;
  } else {
    (void)E, (void)rows, (void)b0, (void)len, (void)block, (void)mean, (void)y;
    return false;
  }
}

// Whether the ordered product gives the library's product to the bit for blocks of `len`
// positions of n frames of T and m components. The library picks its kernels by processor
// and shape and each has its own order of sums; where it sums as the ordered product does,
// the two agree on every input (the order alone decides the rounding), and where it does
// not, random values show it in most of the values at once. So each shape is tried once per
// process, on made-up frames and weights, at least 512 values compared.
template <class T>
bool ordered_product_agrees(std::size_t m, std::size_t n, std::size_t len, double offset) {
  if (!std::is_integral_v<T> || n > kOrderedMostFrames || !detail::ordered_product_available()) {
    return false;
  }
  struct Tried {
    std::size_t size, m, n, len;
    bool agrees;
  };
  static std::mutex mutex;
  static std::vector<Tried> tried;
  // Held while a shape is tried: the threads of one projection ask for the same shapes at
  // once, and one trial serves them all.
  const std::lock_guard<std::mutex> lock(mutex);
  for (const Tried& t : tried) {
    if (t.size == sizeof(T) && t.m == m && t.n == n && t.len == len) return t.agrees;
  }
  std::mt19937_64 gen(0x5eed ^ (m << 40) ^ (n << 20) ^ len);
  std::uniform_real_distribution<double> weight(-1.0, 1.0);
  // The largest sample of 8- or 16-bit frames (the call is not reached for others).
  const uint32_t top = sizeof(T) == 1 ? 255 : 65535;
  std::uniform_int_distribution<uint32_t> sample(0, top);
  RealMatrix E(m, n);
  std::vector<std::vector<T>> frames(n, std::vector<T>(len));
  std::vector<const T*> rows(n);
  for (std::size_t j = 0; j < n; ++j) rows[j] = frames[j].data();
  std::vector<double> block(n * len), mean(len), y(m * len), ordered_mean(len), ordered_y(m * len);
  bool agrees = true;
  for (std::size_t compared = 0; agrees && compared < 512; compared += m * len) {
    for (double& e : E.data) e = weight(gen);
    for (auto& f : frames) {
      for (T& v : f) v = static_cast<T>(sample(gen));
    }
    const std::span<const T* const> r(rows);
    agrees =
        library_product(E, r, 0, len, offset, block.data(), mean.data(), y.data()) &&
        ordered_block_product(E, r, 0, len, block.data(), ordered_mean.data(), ordered_y.data()) &&
        std::memcmp(y.data(), ordered_y.data(), y.size() * sizeof(double)) == 0 &&
        std::memcmp(mean.data(), ordered_mean.data(), mean.size() * sizeof(double)) == 0;
  }
  tried.push_back({sizeof(T), m, n, len, agrees});
  return agrees;
}

template <class T>
bool project_raw(const RealMatrix& E, std::span<const T* const> rows, std::size_t P, std::size_t q0,
                 std::size_t q1, float* out, std::size_t out_stride, double offset,
                 ProjectionScratch& scratch) {
  const std::size_t n = rows.size(), m = E.rows;
  if (E.cols != n || E.data.size() != m * n || q0 > q1 || q1 > P) return false;
  if (std::any_of(rows.begin(), rows.end(), [](const T* r) { return r == nullptr; })) return false;
  if (m == 0 || q0 == q1) return true;
  if (out == nullptr || out_stride < q1 - q0 || n == 0) return false;
  // E·1, summed in frame order.
  std::vector<double> weight_sum(m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t j = 0; j < n; ++j) weight_sum[k] += E.at(k, j);
  }
  const std::size_t B = std::clamp<std::size_t>(kBlockBytes / sizeof(double) / n, 64, 4096);
  // The block is written in full before it is read: it needs no zero fill.
  scratch.reserve(n, std::min(B, q1 - q0), m);
  double* const block = scratch.block();
  double* const mean = scratch.mean();
  double* const y = scratch.product();
  const auto count = static_cast<double>(n);
  // Whole blocks share one shape, the last may be shorter.
  const std::size_t whole_len = std::min(B, q1 - q0);
  const std::size_t last_len = (q1 - q0) % B == 0 ? whole_len : (q1 - q0) % B;
  const bool whole_ordered = ordered_product_agrees<T>(m, n, whole_len, offset);
  const bool last_ordered =
      last_len == whole_len ? whole_ordered : ordered_product_agrees<T>(m, n, last_len, offset);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    const bool ordered = len == whole_len ? whole_ordered : last_ordered;
    if (!(ordered && ordered_block_product(E, rows, b0, len, block, mean, y)) &&
        !library_product(E, rows, b0, len, offset, block, mean, y)) {
      return false;
    }
    for (std::size_t c = 0; c < len; ++c) mean[c] /= count;
    for (std::size_t k = 0; k < m; ++k) {
      float* dst = out + k * out_stride + (b0 - q0);
      const double* src = y + k * len;
      const double w = weight_sum[k];
      for (std::size_t c = 0; c < len; ++c) dst[c] = static_cast<float>(src[c] - w * mean[c]);
    }
  }
  return true;
}

}  // namespace

void ProjectionScratch::reserve(std::size_t n, std::size_t positions, std::size_t m) {
  grow(block_, block_size_, n * positions);
  grow(mean_, mean_size_, positions);
  grow(product_, product_size_, m * positions);
}

bool project_raw_u8_reusing(const RealMatrix& E, std::span<const uint8_t* const> rows,
                            std::size_t P, std::size_t q0, std::size_t q1, float* out,
                            std::size_t out_stride, ProjectionScratch& scratch) {
  return project_raw(E, rows, P, q0, q1, out, out_stride, 128.0, scratch);
}

bool project_raw_u8(const RealMatrix& E, std::span<const uint8_t* const> rows, std::size_t P,
                    std::size_t q0, std::size_t q1, float* out, std::size_t out_stride) {
  ProjectionScratch scratch;
  return project_raw(E, rows, P, q0, q1, out, out_stride, 128.0, scratch);
}

bool project_raw_u16(const RealMatrix& E, std::span<const uint16_t* const> rows, std::size_t P,
                     std::size_t q0, std::size_t q1, float* out, std::size_t out_stride) {
  ProjectionScratch scratch;
  return project_raw(E, rows, P, q0, q1, out, out_stride, 32768.0, scratch);
}

bool project_raw_f32(const RealMatrix& E, std::span<const float* const> rows, std::size_t P,
                     std::size_t q0, std::size_t q1, float* out, std::size_t out_stride) {
  ProjectionScratch scratch;
  return project_raw(E, rows, P, q0, q1, out, out_stride, 0.0, scratch);
}

}  // namespace pca
