// The AVX2 kernel of the exact Gram product: vpmaddwd on 16 int16 lanes, 32-bit sums per
// block (at most 2^15 per step and lane, blocks of at most 2^15 positions), 64-bit totals.
// Every function here carries the target attribute, so nothing compiled for AVX2 can be
// picked up by code that runs on processors without it.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "analysis/exact_gram_kernels.h"
#include "analysis/pair_transpose_avx2.h"

namespace pca::detail {
namespace {

__attribute__((target("avx2"))) inline int32_t lane_sum(__m256i v) {
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1)));
}

// out[r][c] = a_r · b_c over `steps` groups of 16 values.
__attribute__((target("avx2"))) void tile_3x4(const int16_t* const* a, const int16_t* const* b,
                                              std::size_t steps, int32_t* out) {
  __m256i c00 = _mm256_setzero_si256(), c01 = c00, c02 = c00, c03 = c00;
  __m256i c10 = c00, c11 = c00, c12 = c00, c13 = c00;
  __m256i c20 = c00, c21 = c00, c22 = c00, c23 = c00;
  const int16_t *a0 = a[0], *a1 = a[1], *a2 = a[2];
  const int16_t *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  for (std::size_t s = 0; s < steps; ++s) {
    const std::size_t o = s * 16;
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + o));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + o));
    const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a2 + o));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + o));
    c00 = _mm256_add_epi32(c00, _mm256_madd_epi16(x0, y));
    c10 = _mm256_add_epi32(c10, _mm256_madd_epi16(x1, y));
    c20 = _mm256_add_epi32(c20, _mm256_madd_epi16(x2, y));
    y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + o));
    c01 = _mm256_add_epi32(c01, _mm256_madd_epi16(x0, y));
    c11 = _mm256_add_epi32(c11, _mm256_madd_epi16(x1, y));
    c21 = _mm256_add_epi32(c21, _mm256_madd_epi16(x2, y));
    y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b2 + o));
    c02 = _mm256_add_epi32(c02, _mm256_madd_epi16(x0, y));
    c12 = _mm256_add_epi32(c12, _mm256_madd_epi16(x1, y));
    c22 = _mm256_add_epi32(c22, _mm256_madd_epi16(x2, y));
    y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b3 + o));
    c03 = _mm256_add_epi32(c03, _mm256_madd_epi16(x0, y));
    c13 = _mm256_add_epi32(c13, _mm256_madd_epi16(x1, y));
    c23 = _mm256_add_epi32(c23, _mm256_madd_epi16(x2, y));
  }
  const __m256i all[12] = {c00, c01, c02, c03, c10, c11, c12, c13, c20, c21, c22, c23};
  for (int k = 0; k < 12; ++k) out[k] = lane_sum(all[k]);
}

// The two int16 values of one pair, as the 32-bit lane vpmaddwd multiplies.
__attribute__((target("avx2"))) inline __m256i broadcast_pair(const int16_t* p) {
  int32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return _mm256_set1_epi32(v);
}

// out[r][c] (4 x 8·G) = row r of the group at `a` (rows r of one group) · column c of the G
// groups from `b` on, over `pairs` pairs: each step broadcasts one pair of a row against the
// same pair of eight rows, so every lane is one entry of G and no lanes need adding up.
// Always inlined: as a call of its own it ran a third slower (its accumulators and the
// stores of `out` no longer kept apart from the caller's loop).
template <std::size_t G>
__attribute__((target("avx2"), always_inline)) inline void tile_4xg(
    const int16_t* a, const int16_t* b, std::size_t pairs, std::size_t group, int32_t* out) {
  __m256i c[kPairTileRows][G];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < kPairTileRows; ++r) {
#pragma GCC unroll 3
    for (std::size_t g = 0; g < G; ++g) c[r][g] = _mm256_setzero_si256();
  }
  constexpr std::size_t step = 2 * kPairGroup;
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::size_t o = p * step;
    __m256i y[G];
#pragma GCC unroll 3
    for (std::size_t g = 0; g < G; ++g) {
      y[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + g * group + o));
    }
#pragma GCC unroll 4
    for (std::size_t r = 0; r < kPairTileRows; ++r) {
      const __m256i x = broadcast_pair(a + o + 2 * r);
#pragma GCC unroll 3
      for (std::size_t g = 0; g < G; ++g) {
        c[r][g] = _mm256_add_epi32(c[r][g], _mm256_madd_epi16(x, y[g]));
      }
    }
  }
  for (std::size_t r = 0; r < kPairTileRows; ++r) {
    for (std::size_t g = 0; g < G; ++g) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * kPairTileCols + g * kPairGroup),
                          c[r][g]);
    }
  }
}

// Positions [c, c + 16) of eight rows as x - 128, one vector of eight pairs a row, turned
// into one vector of eight rows a pair and stored at out (pair k at out + 16·k).
__attribute__((target("avx2"))) void pack_16_positions(const uint8_t* const* src, std::size_t c,
                                                       int16_t* out) {
  const __m256i offset = _mm256_set1_epi16(128);
  __m256i v[kPairGroup];
  for (std::size_t r = 0; r < kPairGroup; ++r) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[r] + c));
    v[r] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(bytes), offset);
  }
  transpose_pairs_avx2(v, out);
}

}  // namespace

__attribute__((target("avx2"))) void pack_pairs_u8_avx2(const uint8_t* const* rows, std::size_t n,
                                                        std::size_t b0, std::size_t len,
                                                        std::size_t pairs, int16_t* out) {
  constexpr std::size_t G = kPairGroup;
  const std::size_t padded = pair_padded_rows(n);
  for (std::size_t g0 = 0; g0 < padded; g0 += G) {
    int16_t* group = out + g0 * pairs * 2;
    std::size_t done = 0;  // positions packed sixteen at a time
    if (g0 + G <= n) {
      const uint8_t* src[G];
      for (std::size_t r = 0; r < G; ++r) src[r] = rows[g0 + r] + b0;
      for (; done + 16 <= len; done += 16) pack_16_positions(src, done, group + done * G);
    }
    for (std::size_t r = 0; r < G; ++r) {
      const std::size_t i = g0 + r;
      int16_t* dst = group + r * 2;
      const uint8_t* src = i < n ? rows[i] + b0 : nullptr;
      for (std::size_t k = done; k < 2 * pairs; ++k) {
        const bool real = src != nullptr && k < len;
        dst[(k / 2) * 2 * G + k % 2] = real ? static_cast<int16_t>(src[k] - 128) : int16_t{0};
      }
    }
  }
}

__attribute__((target("avx2"))) void pack_position_pairs_u8_avx2(const uint8_t* const* rows,
                                                                 std::size_t j0, std::size_t len,
                                                                 std::size_t i0, std::size_t count,
                                                                 std::size_t pairs, int16_t* out) {
  constexpr std::size_t G = kPairGroup;
  const std::size_t group = pairs * 2 * G;
  const std::size_t full = count / 16 * 16;  // positions done sixteen at a time
  const __m256i offset = _mm256_set1_epi16(128);
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::size_t f = j0 + 2 * p;
    const bool second = 2 * p + 1 < len;
    const uint8_t* a = rows[f] + i0;
    const uint8_t* b = second ? rows[f + 1] + i0 : nullptr;
    int16_t* dst = out + p * 2 * G;
    // Sixteen positions of the two frames, interleaved a byte at a time: two groups' pair p.
    for (std::size_t q = 0; q < full; q += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + q));
      const __m128i vb = second ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + q))
                                : _mm_set1_epi8(static_cast<char>(128));
      const __m256i lo = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(va, vb)), offset);
      const __m256i hi = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(va, vb)), offset);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (q / G) * group), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (q / G + 1) * group), hi);
    }
    for (std::size_t q = full; q < pair_padded_rows(count); ++q) {
      int16_t* d = dst + (q / G) * group + (q % G) * 2;
      const bool real = q < count;
      d[0] = real ? static_cast<int16_t>(a[q] - 128) : int16_t{0};
      d[1] = real && second ? static_cast<int16_t>(b[q] - 128) : int16_t{0};
    }
  }
}

__attribute__((target("avx2"))) void gram_rows_pairs_avx2(const int16_t* x, std::size_t n,
                                                          std::size_t pairs, std::size_t rows,
                                                          int64_t* G, std::size_t ldg) {
  const std::size_t group = pairs * 2 * kPairGroup;
  const std::size_t last = std::min(rows, n);
  const std::size_t band = pair_band_rows(pairs * 2 * sizeof(int16_t));
  int32_t out[kPairTileRows * kPairTileCols];
  // Bands of rows stay in the core's second cache while the column panels of 24 rows pass
  // them by, each panel in the first cache while the band's rows meet it; only tiles that
  // reach the upper triangle are summed.
  for (std::size_t i_band = 0; i_band < last; i_band += band) {
    const std::size_t i_end = std::min(last, i_band + band);
    for (std::size_t j0 = i_band / kPairTileCols * kPairTileCols; j0 < n; j0 += kPairTileCols) {
      const int16_t* b = x + (j0 / kPairGroup) * group;
      // The last panel may hold one or two groups.
      const std::size_t j_groups = std::min(kPairTileCols, pair_padded_rows(n) - j0) / kPairGroup;
      for (std::size_t i0 = i_band; i0 < i_end && i0 < j0 + kPairTileCols; i0 += kPairTileRows) {
        const int16_t* a = x + (i0 / kPairGroup) * group + (i0 % kPairGroup) * 2;
        switch (j_groups) {
          case 1:
            tile_4xg<1>(a, b, pairs, group, out);
            break;
          case 2:
            tile_4xg<2>(a, b, pairs, group, out);
            break;
          default:
            tile_4xg<3>(a, b, pairs, group, out);
            break;
        }
        for (std::size_t r = 0; r < kPairTileRows; ++r) {
          const std::size_t i = i0 + r;
          if (i >= i_end) break;
          int64_t* g = G + i * ldg;
          const std::size_t j_end = std::min(n, j0 + kPairTileCols);
          for (std::size_t j = std::max(i, j0); j < j_end; ++j)
            g[j] += out[r * kPairTileCols + j - j0];
        }
      }
    }
  }
}

__attribute__((target("avx2"))) void gram_tile_pairs_avx2(const int16_t* a, std::size_t na,
                                                          const int16_t* b, std::size_t nb,
                                                          std::size_t pairs, std::ptrdiff_t shift,
                                                          int64_t* G, std::size_t ldg) {
  const std::size_t group = pairs * 2 * kPairGroup;
  const std::size_t padded_b = pair_padded_rows(nb);
  const std::size_t band = pair_band_rows(pairs * 2 * sizeof(int16_t));
  int32_t out[kPairTileRows * kPairTileCols];
  // Bands of rows of a stay in the core's second cache while the column panels of 24 rows of
  // b pass them by; only tiles that reach the part on or above the diagonal (c + shift >= r)
  // are summed.
  for (std::size_t r_band = 0; r_band < na; r_band += band) {
    for (std::size_t c0 = 0; c0 < nb; c0 += kPairTileCols) {
      const int16_t* bp = b + (c0 / kPairGroup) * group;
      const std::size_t j_groups = std::min(kPairTileCols, padded_b - c0) / kPairGroup;
      const std::size_t c_end = std::min(nb, c0 + kPairTileCols);
      const std::ptrdiff_t reach = static_cast<std::ptrdiff_t>(c_end) - 1 + shift;
      if (reach < 0) continue;
      const std::size_t r_end = std::min({na, r_band + band, static_cast<std::size_t>(reach) + 1});
      for (std::size_t r0 = r_band; r0 < r_end; r0 += kPairTileRows) {
        const int16_t* ap = a + (r0 / kPairGroup) * group + (r0 % kPairGroup) * 2;
        switch (j_groups) {
          case 1:
            tile_4xg<1>(ap, bp, pairs, group, out);
            break;
          case 2:
            tile_4xg<2>(ap, bp, pairs, group, out);
            break;
          default:
            tile_4xg<3>(ap, bp, pairs, group, out);
            break;
        }
        for (std::size_t r = 0; r < kPairTileRows; ++r) {
          const std::size_t i = r0 + r;
          if (i >= r_end) break;
          const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(i) - shift;
          const std::size_t c_first =
              first > static_cast<std::ptrdiff_t>(c0) ? static_cast<std::size_t>(first) : c0;
          int64_t* g = G + i * ldg;
          for (std::size_t c = c_first; c < c_end; ++c) g[c] += out[r * kPairTileCols + c - c0];
        }
      }
    }
  }
}

__attribute__((target("avx2"))) void gram_rows_avx2(const int16_t* x, std::size_t n, std::size_t ld,
                                                    const int16_t* zero, std::size_t rows,
                                                    int64_t* G, std::size_t ldg) {
  const std::size_t steps = ld / 16;
  const std::size_t last = std::min(rows, n);
  auto row = [&](std::size_t i) { return i < n ? x + i * ld : zero; };
  for (std::size_t p0 = 0; p0 < last; p0 += kGramPanelRows) {
    const std::size_t p1 = std::min(last, p0 + kGramPanelRows);
    for (std::size_t j0 = p0; j0 < n; j0 += kGramTileCols) {
      const int16_t* b[4] = {row(j0), row(j0 + 1), row(j0 + 2), row(j0 + 3)};
      for (std::size_t i0 = p0; i0 < p1 && i0 < j0 + kGramTileCols; i0 += kGramTileRows) {
        const int16_t* a[3] = {row(i0), row(i0 + 1), row(i0 + 2)};
        int32_t out[12];
        tile_3x4(a, b, steps, out);
        for (std::size_t r = 0; r < 3; ++r) {
          const std::size_t i = i0 + r;
          if (i >= p1) break;
          for (std::size_t c = 0; c < 4; ++c) {
            const std::size_t j = j0 + c;
            if (j >= i && j < n) G[i * ldg + j] += out[r * 4 + c];
          }
        }
      }
    }
  }
}

__attribute__((target("avx2"))) void gram_block_avx2(const int16_t* x, std::size_t n,
                                                     std::size_t ld, const int16_t* zero,
                                                     int64_t* G) {
  gram_rows_avx2(x, n, ld, zero, n, G, n);
}

}  // namespace pca::detail
