#pragma once
// The projection of the frames' deviations onto the leading eigenvectors, straight from the
// frame data: with D = X - 1·meanᵀ (mean over the frames at each position),
//   E·D = E·X' - (E·1)·mean'ᵀ,   x' = x - offset, mean' = mean - offset,
// so the deviations are never formed: one product with the offset pixels and one constant per
// component and position. The offset (128 for 8-bit, 32768 for 16-bit, 0 for float frames)
// keeps the products small; it cancels in the formula.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/matrix.h"

namespace pca {

// out[k * out_stride + (q - q0)] = component k at position q, q0 <= q < q1, for E (m x n,
// one weight per frame) and the n frames rows (P pixels each). Returns false, writing
// nothing, for a bad range, a null row or output, out_stride < q1 - q0, or E.cols != n.
bool project_raw_u8(const RealMatrix& E, std::span<const uint8_t* const> rows, std::size_t P,
                    std::size_t q0, std::size_t q1, float* out, std::size_t out_stride);

// The work space of the projection: held by one thread and reused by its calls, so that a
// run of many blocks allocates it once. It grows to the largest call it served.
class ProjectionScratch {
 public:
  // Room for n frames of `positions` positions and m components, contents unspecified.
  void reserve(std::size_t n, std::size_t positions, std::size_t m);
  double* block() { return block_.get(); }
  double* mean() { return mean_.get(); }
  double* product() { return product_.get(); }

 private:
  std::unique_ptr<double[]> block_, mean_, product_;
  std::size_t block_size_ = 0, mean_size_ = 0, product_size_ = 0;
};

// project_raw_u8 in the caller's work space: the same values to the bit.
bool project_raw_u8_reusing(const RealMatrix& E, std::span<const uint8_t* const> rows,
                            std::size_t P, std::size_t q0, std::size_t q1, float* out,
                            std::size_t out_stride, ProjectionScratch& scratch);
bool project_raw_u16(const RealMatrix& E, std::span<const uint16_t* const> rows, std::size_t P,
                     std::size_t q0, std::size_t q1, float* out, std::size_t out_stride);
bool project_raw_f32(const RealMatrix& E, std::span<const float* const> rows, std::size_t P,
                     std::size_t q0, std::size_t q1, float* out, std::size_t out_stride);

}  // namespace pca
