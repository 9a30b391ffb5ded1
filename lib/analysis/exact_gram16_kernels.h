#pragma once
// The inner kernels of the exact Gram product of 16-bit frames (exact_gram16.cpp).
//
// With x' = x - 32768 in [-32768, 32767], a pair product x'_a·x'_b + x'_c·x'_d reaches 2^31
// (all four at -32768) and no longer fits a 32-bit lane. So the rows of one side are split as
// x' = 256·h + l, h = x' >> 8 in [-128, 127] and l = x' & 255 in [0, 255], and the two halves
// are multiplied by the other side's whole values and summed apart:
//   |h·y'| <= 128·32768 = 2^22, so a pair is at most 2^23 and kFlushPairs = 128 pairs at most
//   2^30; l·y' lies in [-255·32768, 255·32767], a pair within 255·2^16 and 128 pairs within
//   128·255·2^16 = 2,139,095,040 < 2^31.
// After at most kFlushPairs pairs both 32-bit sums go to 64 bits as 256·Σh·y' + Σl·y', which is
// Σx'·y' exactly. The entries of G are int64: |G_ij| <= P·2^30 for P < 2^33 positions.
//
// Layout (the 8-bit pair kernel's): rows in groups of kPairGroup (exact_gram_kernels.h), group g
// at x + g·pairs·2·kPairGroup; within a group, pair p of row 8g + r is the two values of
// positions 2p and 2p + 1 at (p·kPairGroup + r)·2; rows padded with zero rows to a multiple of
// kPairGroup, a lone last position paired with a zero.

#include <cstddef>
#include <cstdint>

#include "analysis/exact_gram_kernels.h"

namespace pca::detail {

inline constexpr std::size_t kFlushPairs = 128;
// Rows and columns (two groups) of G a tile sums at once: its sixteen accumulators and the
// values they take fill the sixteen vector registers.
inline constexpr std::size_t kPair16TileRows = 2, kPair16TileCols = 16;

// Positions [b0, b0 + len) of frames rows[0..n) as x - 32768 in the pair layout, `pairs` pairs
// a row (len <= 2·pairs), the padding zero.
void pack_pairs_u16_portable(const uint16_t* const* rows, std::size_t n, std::size_t b0,
                             std::size_t len, std::size_t pairs, int16_t* out);
void pack_pairs_u16_avx2(const uint16_t* const* rows, std::size_t n, std::size_t b0,
                         std::size_t len, std::size_t pairs, int16_t* out);
// The other orientation: rows are positions [i0, i0 + count), pairs run over frames
// [j0, j0 + len).
void pack_position_pairs_u16_portable(const uint16_t* const* rows, std::size_t j0, std::size_t len,
                                      std::size_t i0, std::size_t count, std::size_t pairs,
                                      int16_t* out);
void pack_position_pairs_u16_avx2(const uint16_t* const* rows, std::size_t j0, std::size_t len,
                                  std::size_t i0, std::size_t count, std::size_t pairs,
                                  int16_t* out);

// h = x' >> 8 and l = x' & 255 of `values` packed values (a prefix of whole groups).
void split_high_low(const int16_t* x, std::size_t values, int16_t* h, int16_t* l);

// Entries (i, j) with i < rows and i <= j < n of G (row stride ldg) += the sums over `pairs`
// pairs of the packed block: x holds all n rows, h and l the split of the first groups that
// cover `rows` rows.
void gram16_rows_pairs_portable(const int16_t* x, const int16_t* h, const int16_t* l, std::size_t n,
                                std::size_t pairs, std::size_t rows, int64_t* G, std::size_t ldg);
// One rectangle of G: rows of a (their halves h and l, na rows) against the nb rows of b,
// entry (r, c) added to G[r·ldg + c] where c + shift >= r (as gram_tile_pairs_avx2). Only to
// be called where __builtin_cpu_supports("avx2") holds.
void gram16_tile_pairs_avx2(const int16_t* h, const int16_t* l, std::size_t na, const int16_t* b,
                            std::size_t nb, std::size_t pairs, std::ptrdiff_t shift, int64_t* G,
                            std::size_t ldg);
// Only to be called where __builtin_cpu_supports("avx2") holds.
void gram16_rows_pairs_avx2(const int16_t* x, const int16_t* h, const int16_t* l, std::size_t n,
                            std::size_t pairs, std::size_t rows, int64_t* G, std::size_t ldg);

}  // namespace pca::detail
