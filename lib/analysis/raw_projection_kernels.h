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

// y[k * len + c] = sum over the rows j of E[k * n + j] * (x_j - offset) at position b0 + c,
// for the m rows of E (m x n, row-major), summed in one fixed order: per row, the frames in
// runs of at most 256, one chain of multiply-adds per run (for the last row of an odd count,
// at positions in whole fours, four interleaved chains), the runs' sums added in order. The
// numerical library's own product on this processor may sum in this order too: the caller
// checks that it does before taking these values for the product's. sum[c] as in the
// widening above. `work` holds work_size >= 4 n values. Only to be called where
// ordered_product_available() holds.
void ordered_product_u8_avx2(const double* E, std::size_t m, const uint8_t* const* rows,
                             std::size_t n, std::size_t b0, std::size_t len, double* y, double* sum,
                             double* work, std::size_t work_size);
void ordered_product_u16_avx2(const double* E, std::size_t m, const uint16_t* const* rows,
                              std::size_t n, std::size_t b0, std::size_t len, double* y,
                              double* sum, double* work, std::size_t work_size);
bool ordered_product_available();

}  // namespace pca::detail
