#pragma once
// The projection of the frames' deviations onto the leading eigenvectors, straight from the
// frame data: with D = X - 1·meanᵀ (mean over the frames at each position),
//   E·D = E·X' - (E·1)·mean'ᵀ,   x' = x - offset, mean' = mean - offset,
// so the deviations are never formed: one product with the offset pixels and one constant per
// component and position. The offset (128 for 8-bit, 32768 for 16-bit, 0 for float frames)
// keeps the products small; it cancels in the formula.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/matrix.h"

namespace pca {

// out[k * out_stride + (q - q0)] = component k at position q, q0 <= q < q1, for E (m x n,
// one weight per frame) and the n frames rows (P pixels each). Returns false, writing
// nothing, for a bad range, a null row or output, out_stride < q1 - q0, or E.cols != n.
bool project_raw_u8(const RealMatrix& E, std::span<const uint8_t* const> rows, std::size_t P,
                    std::size_t q0, std::size_t q1, float* out, std::size_t out_stride);
bool project_raw_u16(const RealMatrix& E, std::span<const uint16_t* const> rows, std::size_t P,
                     std::size_t q0, std::size_t q1, float* out, std::size_t out_stride);
bool project_raw_f32(const RealMatrix& E, std::span<const float* const> rows, std::size_t P,
                     std::size_t q0, std::size_t q1, float* out, std::size_t out_stride);

}  // namespace pca
