#pragma once
// The frame-by-frame covariance of integer frames from exact integer arithmetic. With X the
// n x P frame matrix (one row per frame) and x' = x - offset (128 for 8-bit frames, 32768 for
// 16-bit ones), G = X'·X'ᵀ is summed exactly; with g = G·1 and s = 1ᵀ·G·1 the covariance of
// the deviations from each position's mean over the frames is
//   n²·C = n²·G - n·(g·1ᵀ + 1·gᵀ) + s·1·1ᵀ,
// an exact integer, and C is that integer divided by n², rounded once.
//
// Because every sum is exact, the result does not depend on how the positions are split:
// exact_gram_* over any ranges, added with combine() in any order, gives the same bits. All
// routes give the same bits too.
//
// Bounds: |x'| <= 128 (2^15 for 16-bit frames), so |G_ij| <= P·2^14 (P·2^30) fits int64 for
// P < 2^49 (2^33) positions; the numerator above is formed in 128 bits (|num| <= 4·n²·P·2^30).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/matrix.h"

namespace pca {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// How G is summed. kAuto picks the fastest route the processor has: the integer kernels, in
// AVX2 where the processor has it. kBlas sums through the library's float (8-bit) or double
// (16-bit) products, exact as well. Forcing kAvx2 on a processor without AVX2 is an argument
// error.
enum class GramRoute { kAuto, kBlas, kAvx2, kPortable };

// Whether this processor runs the AVX2 kernel; what kAuto stands for with 8-bit frames.
bool gram_avx2_available();
GramRoute gram_auto_route_u8();

struct ExactGram {
  std::size_t n = 0;
  // n x n row-major: entry (i, j >= i) is sum_q x'_iq·x'_jq over the positions summed; the
  // entries below the diagonal are zero.
  std::vector<int64_t> upper;
  int32_t error = 0;  // error_code: kArgument for a bad range, row or route

  int64_t at(std::size_t i, std::size_t j) const { return upper[i * n + j]; }
};

// G over positions [q0, q1) of frames rows[0..n), each row holding P pixels. A range past P,
// q0 > q1 or a null row is an error (n set, upper empty). Positions may be split in any way.
ExactGram exact_gram_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t q0,
                        std::size_t q1, GramRoute route = GramRoute::kAuto);
ExactGram exact_gram_u16(std::span<const uint16_t* const> rows, std::size_t P, std::size_t q0,
                         std::size_t q1, GramRoute route = GramRoute::kAuto);

// Rows [i0, i1) of G over positions [q0, q1) of 8-bit frames, added into g (n x n, as
// exact_gram_u8 returns it; make_exact_gram gives a zero one): entries (i, j) with
// i0 <= i < i1 and j >= i. Calls for disjoint row ranges touch disjoint entries, so threads may
// fill one G together. kAuto takes the AVX2 kernel where the processor has it and the portable
// one elsewhere; kBlas has no row-range form. Returns false, leaving g as it was, for a bad
// range, a null row, a g of another size or an unavailable route.
bool add_exact_gram_rows_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t q0,
                            std::size_t q1, std::size_t i0, std::size_t i1, ExactGram& g,
                            GramRoute route = GramRoute::kAuto);

// One rectangle of G over positions [q0, q1) of 8-bit frames, added into g: entries (i, j)
// with i0 <= i < i1, j0 <= j < j1 and j >= i. Only those rows and columns of the frames are
// read, so tiles of G that cover its triangle share out its sum with little repeated work;
// calls for rectangles that do not overlap touch disjoint entries. kAuto takes the AVX2 pair
// kernel where the processor has it and a plain loop elsewhere; kBlas has no tile form.
// Returns false, leaving g as it was, for a bad range, a null row, a g of another size or an
// unavailable route.
bool add_exact_gram_tile_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t q0,
                            std::size_t q1, std::size_t i0, std::size_t i1, std::size_t j0,
                            std::size_t j1, ExactGram& g, GramRoute route = GramRoute::kAuto);

// The same rectangle for 16-bit frames (x' = x - 32768), through the 16-bit pair kernel.
bool add_exact_gram_tile_u16(std::span<const uint16_t* const> rows, std::size_t P, std::size_t q0,
                             std::size_t q1, std::size_t i0, std::size_t i1, std::size_t j0,
                             std::size_t j1, ExactGram& g, GramRoute route = GramRoute::kAuto);

// The same for 16-bit frames (x' = x - 32768): rows [i0, i1) of G over positions [q0, q1)
// added into g, disjoint row ranges touching disjoint entries. kAuto takes the integer pair
// kernel (AVX2 where the processor has it, portable elsewhere); kBlas sums through the
// library's double products, integers below 2^53 and so exact in any order. Every route gives
// the same integers. Returns false, leaving g as it was, for a bad range, a null row, a g of
// another size or an unavailable route; false with g partly added if the library fails.
bool add_exact_gram_rows_u16(std::span<const uint16_t* const> rows, std::size_t P, std::size_t q0,
                             std::size_t q1, std::size_t i0, std::size_t i1, ExactGram& g,
                             GramRoute route = GramRoute::kAuto);

// The positions the 8-bit kernels pack and sum at a time for n rows: ranges of whole
// multiples of it leave no short block behind.
std::size_t exact_gram_block_positions(std::size_t n);

// Boundaries 0 = b_0 < b_1 < ... = n of up to `bands` bands of rows of an n x n upper
// triangle with about the same number of entries each (row i holds n - i).
std::vector<std::size_t> gram_band_bounds(std::size_t n, std::size_t bands);

// The other orientation, for frames that outnumber their positions: rows [i0, i1) of
// H = X'ᵀ·X' (P x P, summed over frames [j0, j1)) added into h (P x P, from
// make_exact_gram(P)): entries (q, r) with i0 <= q < i1 and r >= q. Frames may be split in any
// way and rows shared out as above. Returns false, leaving h as it was, for a bad range, a
// null row, an h of another size or an unavailable route.
bool add_position_gram_rows_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t j0,
                               std::size_t j1, std::size_t i0, std::size_t i1, ExactGram& h,
                               GramRoute route = GramRoute::kAuto);
// One rectangle of that H added into a block of its own: entries (q, r) with i0 <= q < i1,
// c0 <= r < c1 and r >= q, summed over frames [j0, j1), entry (q, r) at
// out[(q - i0)·(c1 - c0) + r - c0], entries below the diagonal left as they are. Only the
// positions of its rows and its columns are packed, so rectangles of the triangle share H out
// without holding it whole. kBlas has no such form. False, out left as it was, for the cases
// above or an out of fewer than (i1 - i0)·(c1 - c0) entries.
bool add_position_gram_block_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t j0,
                                std::size_t j1, std::size_t i0, std::size_t i1, std::size_t c0,
                                std::size_t c1, std::span<int64_t> out,
                                GramRoute route = GramRoute::kAuto);
// The same for 16-bit frames (x' = x - 32768), through the 16-bit pair kernel.
bool add_position_gram_rows_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                std::size_t j0, std::size_t j1, std::size_t i0, std::size_t i1,
                                ExactGram& h, GramRoute route = GramRoute::kAuto);
// One rectangle of that H for 16-bit frames: entries (q, r) with i0 <= q < i1, c0 <= r < c1
// and r >= q, summed over frames [j0, j1). It packs only the positions of its rows and its
// columns, so rectangles of the triangle share H out without packing a position more than
// twice per rectangle. Returns false, leaving h as it was, for the cases above.
bool add_position_gram_tile_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                std::size_t j0, std::size_t j1, std::size_t i0, std::size_t i1,
                                std::size_t c0, std::size_t c1, ExactGram& h,
                                GramRoute route = GramRoute::kAuto);
// The same rectangle added into a block of its own: entry (q, r) at
// out[(q - i0)·(c1 - c0) + r - c0], entries below the diagonal left as they are. False, out
// left as it was, for the cases above or an out of fewer than (i1 - i0)·(c1 - c0) entries.
bool add_position_gram_block_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                 std::size_t j0, std::size_t j1, std::size_t i0, std::size_t i1,
                                 std::size_t c0, std::size_t c1, std::span<int64_t> out,
                                 GramRoute route = GramRoute::kAuto);

// S = D·Dᵀ (P x P), D the deviations of n frames from each position's mean, from the whole
// H and the sums a_q = sum_j x'_jq: n·S = n·H - a·aᵀ is an exact integer, S that integer
// divided by n, rounded once. S has the non-zero eigenvalues of the frame-by-frame
// covariance. An errored H, or a of another size, gives an empty matrix. The entries are
// shared out over up to `threads` threads (0: all), which changes no bit.
RealMatrix position_covariance_from_gram(const ExactGram& h, std::span<const int64_t> a,
                                         std::size_t n, unsigned threads = 1);
// The same entries for one rectangle of H held in a block as add_position_gram_block_u16
// fills it: S(q, r) and S(r, q) for i0 <= q < i1, c0 <= r < c1, r >= q, into a P x P S.
// False, S left as it was, for ranges past S, a block too small or a of another size.
bool position_covariance_of_block(std::span<const int64_t> block, std::span<const int64_t> a,
                                  std::size_t n, std::size_t i0, std::size_t i1, std::size_t c0,
                                  std::size_t c1, RealMatrix& S);

// A zero G for n frames.
ExactGram make_exact_gram(std::size_t n);

// total += part. A part of another size, or an errored one, makes total an error (its first
// error stands). A default (n == 0, no error) total takes the part as it is.
void combine(ExactGram& total, const ExactGram& part);

// The covariance (full, symmetric n x n) from the whole G. An errored G gives an empty matrix.
// Made on up to `threads` threads (0: the machine's): every entry is the same exact integer
// divided once, whatever the threads.
RealMatrix covariance_from_gram(const ExactGram& gram, unsigned threads = 1);

// num / den correctly rounded to double (ties to even): the one rounding of the covariance.
double divide_rounded(Int128 num, uint64_t den);

// Frames of floats (or any type) in double: the upper triangle of the covariance's part from
// positions [q0, q1), deviations formed from each position's mean over the frames. These
// parts are rounded sums: add them over a fixed partition in a fixed order, then mirror.
// Bad ranges or null rows give an empty matrix.
RealMatrix covariance_part_f32(std::span<const float* const> rows, std::size_t P, std::size_t q0,
                               std::size_t q1);
// The same part added into C (n x n, upper triangle), so that a range can be summed in
// pieces: pieces that start at multiples of covariance_f32_block_positions(n) from the range's
// start give the same bits as the whole range. Returns false for bad ranges or rows.
bool add_covariance_part_f32(std::span<const float* const> rows, std::size_t P, std::size_t q0,
                             std::size_t q1, RealMatrix& C);
// The positions the covariance part sums at a time for n frames.
std::size_t covariance_f32_block_positions(std::size_t n);

}  // namespace pca
