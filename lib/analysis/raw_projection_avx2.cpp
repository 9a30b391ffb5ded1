// The AVX2 widening of 8- and 16-bit frame blocks for the projection.
//
// Every function here carries the target attribute, so nothing compiled for AVX2 can be
// reached on a processor without it. No FMA is enabled: nothing here may be contracted.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "analysis/raw_projection_kernels.h"

namespace pca::detail {

namespace {

// Rows widened a panel at a time: sixteen positions down kPanelRows rows with their sums in
// registers, then the next sixteen. The panel's rows are written in order (a few streams the
// processor follows) and the sums are read and written once a panel, not once a row.
constexpr std::size_t kPanelRows = 8;

// widen(j, c, d) puts positions c .. c + 15 of row j, offset, as double in d[0..3].
template <class Widen, class Scalar>
__attribute__((target("avx2"))) inline void widen_panels(std::size_t n, std::size_t len,
                                                         double* block, double* sum, Widen widen,
                                                         Scalar scalar) {
  const std::size_t full = len / 16 * 16;
  for (std::size_t j0 = 0; j0 < n; j0 += kPanelRows) {
    const std::size_t j1 = std::min(n, j0 + kPanelRows);
    for (std::size_t c = 0; c < full; c += 16) {
      __m256d s[4];
      for (std::size_t k = 0; k < 4; ++k) {
        s[k] = j0 == 0 ? _mm256_setzero_pd() : _mm256_loadu_pd(sum + c + 4 * k);
      }
      for (std::size_t j = j0; j < j1; ++j) {
        __m256d d[4];
        widen(j, c, d);
        double* dst = block + j * len + c;
        for (std::size_t k = 0; k < 4; ++k) {
          _mm256_storeu_pd(dst + 4 * k, d[k]);
          s[k] = _mm256_add_pd(s[k], d[k]);
        }
      }
      for (std::size_t k = 0; k < 4; ++k) _mm256_storeu_pd(sum + c + 4 * k, s[k]);
    }
    for (std::size_t c = full; c < len; ++c) {
      double t = j0 == 0 ? 0.0 : sum[c];
      for (std::size_t j = j0; j < j1; ++j) {
        block[j * len + c] = scalar(j, c);
        t += block[j * len + c];
      }
      sum[c] = t;
    }
  }
}

}  // namespace

__attribute__((target("avx2"))) void widen_block_u8_avx2(const uint8_t* const* rows, std::size_t n,
                                                         std::size_t b0, std::size_t len,
                                                         double* block, double* sum) {
  const __m128i offset = _mm_set1_epi32(128);
  widen_panels(
      n, len, block, sum,
      [&](std::size_t j, std::size_t c, __m256d * d) __attribute__((target("avx2"))) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j] + b0 + c));
        d[0] = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_cvtepu8_epi32(x), offset));
        d[1] = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(x, 4)), offset));
        d[2] = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(x, 8)), offset));
        d[3] = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(x, 12)), offset));
      },
      [&](std::size_t j, std::size_t c) {
        return static_cast<double>(static_cast<int>(rows[j][b0 + c]) - 128);
      });
}

__attribute__((target("avx2"))) void widen_block_u16_avx2(const uint16_t* const* rows,
                                                          std::size_t n, std::size_t b0,
                                                          std::size_t len, double* block,
                                                          double* sum) {
  const __m256i offset = _mm256_set1_epi32(32768);
  widen_panels(
      n, len, block, sum,
      [&](std::size_t j, std::size_t c, __m256d * d) __attribute__((target("avx2"))) {
        const uint16_t* src = rows[j] + b0 + c;
        const __m256i lo = _mm256_sub_epi32(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))), offset);
        const __m256i hi = _mm256_sub_epi32(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8))),
            offset);
        d[0] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(lo));
        d[1] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(lo, 1));
        d[2] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(hi));
        d[3] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(hi, 1));
      },
      [&](std::size_t j, std::size_t c) {
        return static_cast<double>(static_cast<int32_t>(rows[j][b0 + c]) - 32768);
      });
}

}  // namespace pca::detail
