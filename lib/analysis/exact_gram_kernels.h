#pragma once
// The inner kernels of exact_gram.cpp: the upper triangle of G += X'·X'ᵀ for one block of
// positions packed as int16, n rows of `ld` values (ld a multiple of 16, the padding zero).
// `zero` is a row of ld zeros that stands for the rows past n.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pca::detail {

void gram_block_portable(const int16_t* x, std::size_t n, std::size_t ld, const int16_t* zero,
                         int64_t* G);
// Only to be called where __builtin_cpu_supports("avx2") holds.
void gram_block_avx2(const int16_t* x, std::size_t n, std::size_t ld, const int16_t* zero,
                     int64_t* G);

// The first `rows` rows of that triangle only, into G of row stride ldg: entries (i, j) with
// i < rows and i <= j < n. The rows of one G split this way are summed by independent calls.
void gram_rows_portable(const int16_t* x, std::size_t n, std::size_t ld, const int16_t* zero,
                        std::size_t rows, int64_t* G, std::size_t ldg);
void gram_rows_avx2(const int16_t* x, std::size_t n, std::size_t ld, const int16_t* zero,
                    std::size_t rows, int64_t* G, std::size_t ldg);

// The AVX2 kernel on frames packed in pairs of positions, which needs no horizontal sums: rows
// in groups of kPairGroup, group g at x + g·pairs·2·kPairGroup; within a group, pair p of row
// 8g + r is the two int16 values of positions 2p and 2p + 1 at (p·kPairGroup + r)·2. The rows
// are padded with zero rows to a multiple of kPairGroup (pair_padded_rows); n is the count of
// real rows. Fills entries (i, j) with i < rows and i <= j < n of G (row stride ldg).
inline constexpr std::size_t kPairGroup = 8;
inline constexpr std::size_t kPairTileRows = 4, kPairTileCols = 24;
// Below this many rows the tiles would mostly multiply padding.
inline constexpr std::size_t kPairMinRows = 24;
inline std::size_t pair_padded_rows(std::size_t n) {
  return (n + kPairGroup - 1) / kPairGroup * kPairGroup;
}
// Rows the pair kernels sum as one band against every column panel: as many whole groups as
// keep kPairBandBytes of their packed values (row_bytes each) in the core's second cache, at
// least one group. Every entry still takes one tile's sum per block, so the bands change no bit.
inline constexpr std::size_t kPairBandBytes = std::size_t{128} << 10;
inline std::size_t pair_band_rows(std::size_t row_bytes) {
  const std::size_t groups = kPairBandBytes / (std::max<std::size_t>(row_bytes, 1) * kPairGroup);
  return std::max<std::size_t>(groups, 1) * kPairGroup;
}
// Packs positions [b0, b0 + len) of rows[0..n) as x - 128 in that layout, `pairs` pairs a row
// (len <= 2·pairs, the rest zero), the padding rows zero.
void pack_pairs_u8_avx2(const uint8_t* const* rows, std::size_t n, std::size_t b0, std::size_t len,
                        std::size_t pairs, int16_t* out);
// The other orientation in the same layout: the rows are positions [i0, i0 + count), the pairs
// run over frames [j0, j0 + len) (pair p = frames j0 + 2p and j0 + 2p + 1 at each position),
// `pairs` pairs a row (len <= 2·pairs, the rest zero), the padding rows zero.
void pack_position_pairs_u8_avx2(const uint8_t* const* rows, std::size_t j0, std::size_t len,
                                 std::size_t i0, std::size_t count, std::size_t pairs,
                                 int16_t* out);
void gram_rows_pairs_avx2(const int16_t* x, std::size_t n, std::size_t pairs, std::size_t rows,
                          int64_t* G, std::size_t ldg);
// One rectangle of G in that layout: a holds na rows, b nb rows, both packed with `pairs`
// pairs a row; entry (r, c) = a_r · b_c is added to G[r·ldg + c] where c + shift >= r (shift =
// the first column's index minus the first row's in the whole G: the entries on or above its
// diagonal).
void gram_tile_pairs_avx2(const int16_t* a, std::size_t na, const int16_t* b, std::size_t nb,
                          std::size_t pairs, std::ptrdiff_t shift, int64_t* G, std::size_t ldg);

}  // namespace pca::detail

namespace pca {
struct ExactGram;
}

namespace pca::detail {

// Rows [i0, i1) of the 16-bit G over positions [q0, q1) through the library's double
// products (exact_gram.cpp); the arguments already checked.
bool add_gram_rows_u16_blas(std::span<const uint16_t* const> rows, std::size_t q0, std::size_t q1,
                            std::size_t i0, std::size_t i1, ExactGram& g);

// Rows per panel: a panel of frames stays in the core's cache while the rest stream by.
inline constexpr std::size_t kGramPanelRows = 48;
inline constexpr std::size_t kGramTileRows = 3, kGramTileCols = 4;

}  // namespace pca::detail
