#include "analysis/raw_projection.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "analysis/exact_gram.h"
#include "analysis/lapack_backend.h"
#include "analysis/raw_projection_kernels.h"

namespace pca {
namespace {

namespace lapack = detail::lapack;

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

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
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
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
    for (std::size_t c = 0; c < len; ++c) mean[c] /= count;
    lapack::GemmShape s;
    s.m = m;
    s.n = len;
    s.k = n;
    s.lda = n;
    s.ldb = len;
    s.ldc = len;
    if (lapack::gemm(s, E.data, std::span<const double>(block, n * len),
                     std::span<double>(y, m * len), false) != lapack::Status::kOk) {
      return false;
    }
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
