#include "analysis/raw_projection.h"

#include <algorithm>
#include <vector>

#include "analysis/lapack_backend.h"

namespace pca {
namespace {

namespace lapack = detail::lapack;

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

template <class T>
bool project_raw(const RealMatrix& E, std::span<const T* const> rows, std::size_t P, std::size_t q0,
                 std::size_t q1, float* out, std::size_t out_stride, double offset) {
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
  std::vector<double> block(n * B), mean(B), y(m * B);
  const auto count = static_cast<double>(n);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    std::fill_n(mean.begin(), len, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      const T* src = rows[j] + b0;
      double* dst = block.data() + j * len;
      for (std::size_t c = 0; c < len; ++c) {
        dst[c] = static_cast<double>(src[c]) - offset;
        mean[c] += dst[c];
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
    if (lapack::gemm(s, E.data, std::span<const double>(block.data(), n * len),
                     std::span<double>(y.data(), m * len), false) != lapack::Status::kOk) {
      return false;
    }
    for (std::size_t k = 0; k < m; ++k) {
      float* dst = out + k * out_stride + (b0 - q0);
      const double* src = y.data() + k * len;
      const double w = weight_sum[k];
      for (std::size_t c = 0; c < len; ++c) dst[c] = static_cast<float>(src[c] - w * mean[c]);
    }
  }
  return true;
}

}  // namespace

bool project_raw_u8(const RealMatrix& E, std::span<const uint8_t* const> rows, std::size_t P,
                    std::size_t q0, std::size_t q1, float* out, std::size_t out_stride) {
  return project_raw(E, rows, P, q0, q1, out, out_stride, 128.0);
}

bool project_raw_u16(const RealMatrix& E, std::span<const uint16_t* const> rows, std::size_t P,
                     std::size_t q0, std::size_t q1, float* out, std::size_t out_stride) {
  return project_raw(E, rows, P, q0, q1, out, out_stride, 32768.0);
}

bool project_raw_f32(const RealMatrix& E, std::span<const float* const> rows, std::size_t P,
                     std::size_t q0, std::size_t q1, float* out, std::size_t out_stride) {
  return project_raw(E, rows, P, q0, q1, out, out_stride, 0.0);
}

}  // namespace pca
