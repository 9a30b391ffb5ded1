#pragma once
// The inner kernels of raw_projection.cpp.

#include <cstddef>
#include <cstdint>

namespace pca::detail {

// Positions [b0, b0 + len) of rows[0..n) as x - 128 in double, row j at block + j·len, and
// sum[c] = sum over the rows of x - 128 at position b0 + c (exact: integers below 2^53).
// Only to be called where gram_avx2_available() holds.
void widen_block_u8_avx2(const uint8_t* const* rows, std::size_t n, std::size_t b0, std::size_t len,
                         double* block, double* sum);

// The same for 16-bit frames as x - 32768 (sums below 2^53 for fewer than 2^37 frames).
void widen_block_u16_avx2(const uint16_t* const* rows, std::size_t n, std::size_t b0,
                          std::size_t len, double* block, double* sum);

}  // namespace pca::detail
