// The AVX2 kernel of the exact Gram product of 16-bit frames: vpmaddwd on pairs of values,
// one side split into high and low bytes so that 32-bit lanes never overflow, flushed to
// 64 bits every kFlushPairs pairs (the bounds are in exact_gram16_kernels.h). Every function
// here carries the target attribute, so nothing compiled for AVX2 can be picked up by code that
// runs on processors without it.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "analysis/exact_gram16_kernels.h"
#include "analysis/pair_transpose_avx2.h"

namespace pca::detail {
namespace {

constexpr std::size_t kStep = 2 * kPairGroup;  // int16 values per pair of a group
// How many pairs of frames ahead the position packing asks for its rows.
constexpr std::size_t kPrefetchPairs = 4;

__attribute__((target("avx2"))) inline __m256i broadcast_pair(const int16_t* p) {
  int32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return _mm256_set1_epi32(v);
}

// 64-bit out[0..8) += 256·h + l, lane by lane.
__attribute__((target("avx2"))) inline void flush(__m256i h, __m256i l, int64_t* out) {
  const __m256i lo =
      _mm256_add_epi64(_mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(h)), 8),
                       _mm256_cvtepi32_epi64(_mm256_castsi256_si128(l)));
  const __m256i hi =
      _mm256_add_epi64(_mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(h, 1)), 8),
                       _mm256_cvtepi32_epi64(_mm256_extracti128_si256(l, 1)));
  auto* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, _mm256_add_epi64(_mm256_loadu_si256(o), lo));
  _mm256_storeu_si256(o + 1, _mm256_add_epi64(_mm256_loadu_si256(o + 1), hi));
}

// Empty statements that take the accumulators in vector registers and give them back there:
// at the end of the pair loop they keep each accumulator in one register across the
// iterations. Without them the compiler adds into fresh registers and copies the
// accumulators back every pair, and those copies cost about a sixth of the kernel's speed.
__attribute__((target("avx2"), always_inline)) inline void keep_in_registers(__m256i& a, __m256i& b,
                                                                             __m256i& c,
                                                                             __m256i& d) {
  __asm__("" : "+x"(a), "+x"(b), "+x"(c), "+x"(d));
}
__attribute__((target("avx2"), always_inline)) inline void keep_in_registers(__m256i& a, __m256i& b,
                                                                             __m256i& c, __m256i& d,
                                                                             __m256i& e, __m256i& f,
                                                                             __m256i& g,
                                                                             __m256i& h) {
  __asm__("" : "+x"(a), "+x"(b), "+x"(c), "+x"(d), "+x"(e), "+x"(f), "+x"(g), "+x"(h));
}

// out[r][c] (kPair16TileRows x 8·G, row stride kPair16TileCols) = row r of the tile, split at
// ah / al, · column c of the G groups from b on, over `pairs` pairs. Named accumulators, so
// that all of them stay in registers.
// Always inlined: out of line (it has two callers) its accumulators leave the registers.
template <std::size_t G>
__attribute__((target("avx2"), always_inline)) inline void tile16(const int16_t* ah,
                                                                  const int16_t* al,
                                                                  const int16_t* b,
                                                                  std::size_t pairs,
                                                                  std::size_t group, int64_t* out) {
  static_assert(kPair16TileRows == 2 && (G == 1 || G == 2));
  std::fill(out, out + kPair16TileRows * kPair16TileCols, int64_t{0});
  const int16_t* b1 = b + (G == 2 ? group : 0);
  for (std::size_t c0 = 0; c0 < pairs; c0 += kFlushPairs) {
    const std::size_t c1 = std::min(pairs, c0 + kFlushPairs);
    __m256i h00 = _mm256_setzero_si256(), l00 = h00, h10 = h00, l10 = h00;
    __m256i h01 = h00, l01 = h00, h11 = h00, l11 = h00;
    for (std::size_t p = c0; p < c1; ++p) {
      const std::size_t o = p * kStep;
      const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + o));
      const __m256i xh0 = broadcast_pair(ah + o), xl0 = broadcast_pair(al + o);
      const __m256i xh1 = broadcast_pair(ah + o + 2), xl1 = broadcast_pair(al + o + 2);
      h00 = _mm256_add_epi32(h00, _mm256_madd_epi16(xh0, y0));
      l00 = _mm256_add_epi32(l00, _mm256_madd_epi16(xl0, y0));
      h10 = _mm256_add_epi32(h10, _mm256_madd_epi16(xh1, y0));
      l10 = _mm256_add_epi32(l10, _mm256_madd_epi16(xl1, y0));
      if constexpr (G == 2) {
        const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + o));
        h01 = _mm256_add_epi32(h01, _mm256_madd_epi16(xh0, y1));
        l01 = _mm256_add_epi32(l01, _mm256_madd_epi16(xl0, y1));
        h11 = _mm256_add_epi32(h11, _mm256_madd_epi16(xh1, y1));
        l11 = _mm256_add_epi32(l11, _mm256_madd_epi16(xl1, y1));
        keep_in_registers(h00, l00, h10, l10, h01, l01, h11, l11);
      } else {
        keep_in_registers(h00, l00, h10, l10);
      }
    }
    flush(h00, l00, out);
    flush(h10, l10, out + kPair16TileCols);
    if constexpr (G == 2) {
      flush(h01, l01, out + kPairGroup);
      flush(h11, l11, out + kPair16TileCols + kPairGroup);
    }
  }
}

inline int16_t offset16(uint16_t v) { return static_cast<int16_t>(int32_t{v} - 32768); }

}  // namespace

__attribute__((target("avx2"))) void pack_pairs_u16_avx2(const uint16_t* const* rows, std::size_t n,
                                                         std::size_t b0, std::size_t len,
                                                         std::size_t pairs, int16_t* out) {
  constexpr std::size_t G = kPairGroup;
  const std::size_t padded = pair_padded_rows(n);
  // x - 32768 in 16 bits is x with its top bit flipped.
  const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  for (std::size_t g0 = 0; g0 < padded; g0 += G) {
    int16_t* group = out + g0 * pairs * 2;
    std::size_t done = 0;  // positions packed sixteen at a time
    if (g0 + G <= n) {
      const uint16_t* src[G];
      for (std::size_t r = 0; r < G; ++r) src[r] = rows[g0 + r] + b0;
      for (; done + 16 <= len; done += 16) {
        __m256i v[G];
        for (std::size_t r = 0; r < G; ++r) {
          v[r] = _mm256_xor_si256(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[r] + done)), flip);
        }
        transpose_pairs_avx2(v, group + done * G);
      }
    }
    for (std::size_t r = 0; r < G; ++r) {
      const std::size_t i = g0 + r;
      int16_t* dst = group + r * 2;
      const uint16_t* src = i < n ? rows[i] + b0 : nullptr;
      for (std::size_t k = done; k < 2 * pairs; ++k) {
        const bool real = src != nullptr && k < len;
        dst[(k / 2) * kStep + k % 2] = real ? offset16(src[k]) : int16_t{0};
      }
    }
  }
}

__attribute__((target("avx2"))) void pack_position_pairs_u16_avx2(const uint16_t* const* rows,
                                                                  std::size_t j0, std::size_t len,
                                                                  std::size_t i0, std::size_t count,
                                                                  std::size_t pairs, int16_t* out) {
  constexpr std::size_t G = kPairGroup;
  const std::size_t group = pairs * kStep;
  const std::size_t full = count / 16 * 16;  // positions done sixteen at a time
  const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::size_t f = j0 + 2 * p;
    const bool second = 2 * p + 1 < len;
    const uint16_t* a = rows[f] + i0;
    const uint16_t* b = second ? rows[f + 1] + i0 : nullptr;
    int16_t* dst = out + p * kStep;
    // The frames' rows lie far apart, each read for a few cache lines only, which the
    // hardware does not fetch ahead: ask for the pair kPrefetchPairs on.
    if (p + kPrefetchPairs < pairs && 2 * (p + kPrefetchPairs) + 1 < len) {
      const uint16_t* next_a = rows[f + 2 * kPrefetchPairs] + i0;
      const uint16_t* next_b = rows[f + 2 * kPrefetchPairs + 1] + i0;
      for (std::size_t q = 0; q < count; q += 32) {
        _mm_prefetch(reinterpret_cast<const char*>(next_a + q), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next_b + q), _MM_HINT_T0);
      }
    }
    // Sixteen positions of the two frames interleaved value by value: two groups' pair p.
    for (std::size_t q = 0; q < full; q += 16) {
      const __m256i va =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + q)), flip);
      const __m256i vb =
          second
              ? _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + q)), flip)
              : _mm256_setzero_si256();
      // Positions 0-3 and 8-11, then 4-7 and 12-15, each with its two frames.
      const __m256i lo = _mm256_unpacklo_epi16(va, vb);
      const __m256i hi = _mm256_unpackhi_epi16(va, vb);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (q / G) * group),
                          _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (q / G + 1) * group),
                          _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    for (std::size_t q = full; q < pair_padded_rows(count); ++q) {
      int16_t* d = dst + (q / G) * group + (q % G) * 2;
      const bool real = q < count;
      d[0] = real ? offset16(a[q]) : int16_t{0};
      d[1] = real && second ? offset16(b[q]) : int16_t{0};
    }
  }
}

__attribute__((target("avx2"))) void gram16_tile_pairs_avx2(const int16_t* h, const int16_t* l,
                                                            std::size_t na, const int16_t* b,
                                                            std::size_t nb, std::size_t pairs,
                                                            std::ptrdiff_t shift, int64_t* G,
                                                            std::size_t ldg) {
  constexpr std::size_t R = kPair16TileRows;
  const std::size_t group = pairs * kStep;
  const std::size_t padded_b = pair_padded_rows(nb);
  const std::size_t band = pair_band_rows(2 * pairs * 2 * sizeof(int16_t));
  int64_t out[R * kPair16TileCols];
  // As gram16_rows_pairs_avx2, the rows' halves from h and l, the columns from b; only the
  // entries with c + shift >= r.
  for (std::size_t r_band = 0; r_band < na; r_band += band) {
    for (std::size_t c0 = 0; c0 < nb; c0 += kPair16TileCols) {
      const int16_t* bp = b + (c0 / kPairGroup) * group;
      const std::size_t j_groups = std::min(kPair16TileCols, padded_b - c0) / kPairGroup;
      const std::size_t c_end = std::min(nb, c0 + kPair16TileCols);
      const std::ptrdiff_t reach = static_cast<std::ptrdiff_t>(c_end) - 1 + shift;
      if (reach < 0) continue;
      const std::size_t r_end = std::min({na, r_band + band, static_cast<std::size_t>(reach) + 1});
      for (std::size_t r0 = r_band; r0 < r_end; r0 += R) {
        const std::size_t at = (r0 / kPairGroup) * group + (r0 % kPairGroup) * 2;
        if (j_groups == 1) {
          tile16<1>(h + at, l + at, bp, pairs, group, out);
        } else {
          tile16<2>(h + at, l + at, bp, pairs, group, out);
        }
        for (std::size_t r = 0; r < R; ++r) {
          const std::size_t i = r0 + r;
          if (i >= r_end) break;
          const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(i) - shift;
          const std::size_t c_first =
              first > static_cast<std::ptrdiff_t>(c0) ? static_cast<std::size_t>(first) : c0;
          int64_t* g = G + i * ldg;
          for (std::size_t c = c_first; c < c_end; ++c) g[c] += out[r * kPair16TileCols + c - c0];
        }
      }
    }
  }
}

__attribute__((target("avx2"))) void gram16_rows_pairs_avx2(const int16_t* x, const int16_t* h,
                                                            const int16_t* l, std::size_t n,
                                                            std::size_t pairs, std::size_t rows,
                                                            int64_t* G, std::size_t ldg) {
  constexpr std::size_t R = kPair16TileRows;
  const std::size_t group = pairs * kStep;
  const std::size_t last = std::min(rows, n);
  // A row of the band is its high and its low halves.
  const std::size_t band = pair_band_rows(2 * pairs * 2 * sizeof(int16_t));
  int64_t out[R * kPair16TileCols];
  // Bands of rows (both halves) stay in the core's second cache while the column panels of 16
  // rows pass them by, each panel in the first cache while the band's rows meet it; only
  // tiles that reach the upper triangle are summed.
  for (std::size_t i_band = 0; i_band < last; i_band += band) {
    const std::size_t i_end = std::min(last, i_band + band);
    for (std::size_t j0 = i_band / kPair16TileCols * kPair16TileCols; j0 < n;
         j0 += kPair16TileCols) {
      const int16_t* b = x + (j0 / kPairGroup) * group;
      const std::size_t j_groups = std::min(kPair16TileCols, pair_padded_rows(n) - j0) / kPairGroup;
      const std::size_t j_end = std::min(n, j0 + kPair16TileCols);
      for (std::size_t i0 = i_band; i0 < i_end && i0 < j_end; i0 += R) {
        const std::size_t at = (i0 / kPairGroup) * group + (i0 % kPairGroup) * 2;
        if (j_groups == 1) {
          tile16<1>(h + at, l + at, b, pairs, group, out);
        } else {
          tile16<2>(h + at, l + at, b, pairs, group, out);
        }
        for (std::size_t r = 0; r < R; ++r) {
          const std::size_t i = i0 + r;
          if (i >= i_end) break;
          int64_t* g = G + i * ldg;
          for (std::size_t j = std::max(i, j0); j < j_end; ++j)
            g[j] += out[r * kPair16TileCols + j - j0];
        }
      }
    }
  }
}

}  // namespace pca::detail
