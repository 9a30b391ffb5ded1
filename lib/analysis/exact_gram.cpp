#include "analysis/exact_gram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "analysis/exact_gram_kernels.h"
#include "analysis/lapack_backend.h"
#include "analysis/thread_scratch.h"
#include "common/error_cluster.h"
#include "common/parallel.h"

namespace pca {

namespace detail {

// Adds the products of the first `rows` rows with every row at or after them, two rows by two
// columns at a time. With odd n the last pair has no second row, so `zero`, which must hold ld
// zeros, takes its place: for n = 3 the pair at j0 = 2 is row 2 and `zero`.
void gram_rows_portable(const int16_t* x, std::size_t n, std::size_t ld, const int16_t* zero,
                        std::size_t rows, int64_t* G, std::size_t ldg) {
  const std::size_t last = std::min(rows, n);
  auto row = [&](std::size_t i) { return i < n ? x + i * ld : zero; };
  for (std::size_t p0 = 0; p0 < last; p0 += kGramPanelRows) {
    const std::size_t p1 = std::min(last, p0 + kGramPanelRows);
    for (std::size_t j0 = p0; j0 < n; j0 += 2) {
      const int16_t* b0 = row(j0);
      const int16_t* b1 = row(j0 + 1);
      // i0 and j0 both step by 2 from p0, so this stops at the pair on the diagonal. There s10
      // lies below the diagonal and is dropped by the j >= i test.
      for (std::size_t i0 = p0; i0 < p1 && i0 <= j0 + 1; i0 += 2) {
        const int16_t* a0 = row(i0);
        const int16_t* a1 = row(i0 + 1);
        // |a·b| <= 2^14 and a block holds at most 2^15 positions: 32 bits suffice.
        int32_t s00 = 0, s01 = 0, s10 = 0, s11 = 0;
        for (std::size_t k = 0; k < ld; ++k) {
          s00 += a0[k] * b0[k];
          s01 += a0[k] * b1[k];
          s10 += a1[k] * b0[k];
          s11 += a1[k] * b1[k];
        }
        const int32_t s[4] = {s00, s01, s10, s11};
        for (std::size_t r = 0; r < 2; ++r) {
          const std::size_t i = i0 + r;
          // An odd row count ends in the middle of a pair. The second row's sums are computed but
          // not stored, so G changes only in the rows asked for.
          if (i >= p1) break;
          for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t j = j0 + c;
            if (j >= i && j < n) G[i * ldg + j] += s[r * 2 + c];
          }
        }
      }
    }
  }
}

void gram_block_portable(const int16_t* x, std::size_t n, std::size_t ld, const int16_t* zero,
                         int64_t* G) {
  gram_rows_portable(x, n, ld, zero, n, G, n);
}

}  // namespace detail

namespace {

namespace lapack = detail::lapack;

// Positions per packed block: a block of all frames stays within a core's cache for small n,
// and never holds more than 2^15 positions (the bound of the 32-bit partial sums).
std::size_t int16_block(std::size_t n) {
  // For n = 200 the fit is 2,621, cut to 2,608; n = 50 is capped at 4,096 and n = 1,000 gets 512.
  // The result is a multiple of 16 in each case, so a length rounded up to 16 never outgrows a
  // buffer sized by it.
  const std::size_t fit = (std::size_t{1} << 20) / (2 * std::max<std::size_t>(n, 1));
  return std::clamp<std::size_t>(fit / 16 * 16, 512, 4096);
}

// The BLAS route: float blocks short enough that every partial sum is an integer of at most
// 2^24 in magnitude (1,024 · 128 · 128), which float holds exactly whatever the order.
constexpr std::size_t kFloatBlock = 1024;
// 16-bit frames through dsyrk: |x'| <= 2^15, products <= 2^30; a block of 2^23 positions
// keeps every partial sum within 2^53. Blocks are far shorter: each worker holds one block
// of doubles, 2 MiB, so that even 15 workers add little to the frames' own memory.
constexpr std::size_t kDoubleBlockBytes = std::size_t{2} << 20;

// An empty range and an empty list of frames both pass; callers deal with them after this check. A
// single null row refuses the whole call.
bool valid(std::span<const void* const> rows, std::size_t P, std::size_t q0, std::size_t q1) {
  if (q0 > q1 || q1 > P) return false;
  return std::none_of(rows.begin(), rows.end(), [](const void* r) { return r == nullptr; });
}

// The pointers are only compared with null through this view, never read through, so one check
// serves all pixel types.
template <class T>
std::span<const void* const> as_void(std::span<const T* const> rows) {
  return {reinterpret_cast<const void* const*>(rows.data()), rows.size()};
}

// Keeps n for the caller but fills in no sums, so error must be looked at before upper is read.
ExactGram failed(std::size_t n, int32_t error) {
  ExactGram g;
  g.n = n;
  g.error = error;
  return g;
}

// Room for the whole n x n square is made, though the sums go into the upper triangle only.
ExactGram zero_gram(std::size_t n) {
  ExactGram g;
  g.n = n;
  g.upper.assign(n * n, 0);
  return g;
}

// Packs positions [b0, b0 + len) of every frame as x - 128 in int16 rows of ld values.
void pack_u8(std::span<const uint8_t* const> rows, std::size_t b0, std::size_t len, std::size_t ld,
             int16_t* out) {
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const uint8_t* src = rows[j] + b0;
    int16_t* dst = out + j * ld;
    for (std::size_t k = 0; k < len; ++k) dst[k] = static_cast<int16_t>(src[k] - 128);
    std::fill(dst + len, dst + ld, int16_t{0});
  }
}

// Rows [0, rows) of the upper triangle of G (row stride ldg) over positions [q0, q1) of
// `frames`, through the AVX2 pair kernel, in blocks of B positions.
void gram_rows_pairs_u8(std::span<const uint8_t* const> frames, std::size_t q0, std::size_t q1,
                        std::size_t rows, std::size_t B, int64_t* G, std::size_t ldg) {
  const std::size_t n = frames.size();
  // Every value of a block is written by the packing; the thread keeps it between calls.
  struct PairRows;
  const detail::ThreadScratch<int16_t, PairRows> block(detail::pair_padded_rows(n) * B);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    const std::size_t pairs = (len + 1) / 2;
    detail::pack_pairs_u8_avx2(frames.data(), n, b0, len, pairs, block.get());
    detail::gram_rows_pairs_avx2(block.get(), n, pairs, rows, G, ldg);
  }
}

// Takes the pair kernel when there are enough frames for it, otherwise packs plain rows for the
// AVX2 or portable block kernel. All of them add into g.upper, which must already be n x n.
void gram_u8_int16(std::span<const uint8_t* const> rows, std::size_t q0, std::size_t q1, bool avx2,
                   ExactGram& g) {
  const std::size_t n = rows.size();
  const std::size_t B = int16_block(n);
  if (avx2 && n >= detail::kPairMinRows) {
    gram_rows_pairs_u8(rows, q0, q1, n, B, g.upper.data(), n);
    return;
  }
  std::vector<int16_t> block(n * B);
  const std::vector<int16_t> zero(B, 0);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    // Rows are padded to a multiple of 16 values, for example 100 positions to 112. The padding is
    // zero and so adds nothing to a product.
    const std::size_t ld = (len + 15) / 16 * 16;
    pack_u8(rows, b0, len, ld, block.data());
    if (avx2) {
      detail::gram_block_avx2(block.data(), n, ld, zero.data(), g.upper.data());
    } else {
      detail::gram_block_portable(block.data(), n, ld, zero.data(), g.upper.data());
    }
  }
}

// B must be small enough for the range that `pack` produces that float sums stay exact; only then
// is the cast to int64_t lossless. On false, g may already hold some blocks and must be thrown
// away, as exact_gram_u8 does.
template <class T, class Pack>
bool gram_blas_float(std::span<const T* const> rows, std::size_t q0, std::size_t q1, std::size_t B,
                     const Pack& pack, ExactGram& g) {
  const std::size_t n = rows.size();
  std::vector<float> block(n * B);
  std::vector<float> c(n * n);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    for (std::size_t j = 0; j < n; ++j) pack(rows[j] + b0, len, block.data() + j * len);
    if (lapack::syrk_upper_aat_f32(n, len, block, len, c, n, false) != lapack::Status::kOk) {
      return false;
    }
    // c is not cleared between blocks, so this addition relies on the call above leaving only the
    // current block's sums in it. Otherwise earlier blocks would be counted again.
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) g.upper[i * n + j] += static_cast<int64_t>(c[i * n + j]);
    }
  }
  return true;
}

bool gram_u16_blas(std::span<const uint16_t* const> rows, std::size_t q0, std::size_t q1,
                   ExactGram& g) {
  const std::size_t n = rows.size();
  // n = 200 gives 1,310 positions. For n = 2,000 the quotient 131 is raised to 256, so the block
  // then takes about 4 MB instead of 2 MiB. n must not be 0, which the caller has ruled out.
  const std::size_t B =
      std::clamp<std::size_t>(kDoubleBlockBytes / sizeof(double) / n, 256, std::size_t{1} << 23);
  std::vector<double> block(n * B);
  std::vector<double> c(n * n);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    for (std::size_t j = 0; j < n; ++j) {
      const uint16_t* src = rows[j] + b0;
      double* dst = block.data() + j * len;
      for (std::size_t k = 0; k < len; ++k) dst[k] = static_cast<double>(src[k]) - 32768.0;
    }
    // This product adds to what c holds, so c is cleared to keep each block's sums apart and
    // within the exact range of double.
    std::fill(c.begin(), c.end(), 0.0);
    if (lapack::syrk_upper_aat(n, len, block, len, c, n) != lapack::Status::kOk) return false;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) g.upper[i * n + j] += static_cast<int64_t>(c[i * n + j]);
    }
  }
  return true;
}

}  // namespace

bool gram_avx2_available() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

GramRoute gram_auto_route_u8() {
  return gram_avx2_available() ? GramRoute::kAvx2 : GramRoute::kBlas;
}

// An invalid range, a null row or an explicit AVX2 request on a processor without it comes back as
// an argument error; there is no silent change of route. No frames or an empty range is a success
// with zero sums.
ExactGram exact_gram_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t q0,
                        std::size_t q1, GramRoute route) {
  const std::size_t n = rows.size();
  if (!valid(as_void(rows), P, q0, q1)) return failed(n, error_code::kArgument);
  if (route == GramRoute::kAuto) route = gram_auto_route_u8();
  if (route == GramRoute::kAvx2 && !gram_avx2_available()) {
    return failed(n, error_code::kArgument);
  }
  ExactGram g = zero_gram(n);
  if (n == 0 || q0 == q1) return g;
  switch (route) {
    case GramRoute::kAvx2:
    case GramRoute::kPortable:
      gram_u8_int16(rows, q0, q1, route == GramRoute::kAvx2, g);
      return g;
    case GramRoute::kBlas:
    // kAuto was replaced above and cannot arrive here; it is listed to complete the switch.
    case GramRoute::kAuto:
      break;
  }
  const auto pack = [](const uint8_t* src, std::size_t len, float* dst) {
    for (std::size_t k = 0; k < len; ++k) dst[k] = static_cast<float>(src[k] - 128);
  };
  if (!gram_blas_float(rows, q0, q1, kFloatBlock, pack, g)) {
    return failed(n, error_code::kLapackFailure);
  }
  return g;
}

ExactGram exact_gram_u16(std::span<const uint16_t* const> rows, std::size_t P, std::size_t q0,
                         std::size_t q1, GramRoute route) {
  const std::size_t n = rows.size();
  if (!valid(as_void(rows), P, q0, q1) || (route == GramRoute::kAvx2 && !gram_avx2_available())) {
    return failed(n, error_code::kArgument);
  }
  ExactGram g = zero_gram(n);
  if (n == 0 || q0 == q1) return g;
  if (route != GramRoute::kBlas) {
    add_exact_gram_rows_u16(rows, P, q0, q1, 0, n, g, route);
  } else if (!gram_u16_blas(rows, q0, q1, g)) {
    return failed(n, error_code::kLapackFailure);
  }
  return g;
}

namespace detail {

bool add_gram_rows_u16_blas(std::span<const uint16_t* const> rows, std::size_t q0, std::size_t q1,
                            std::size_t i0, std::size_t i1, ExactGram& g) {
  const std::size_t n = rows.size();
  // Rows i0 .. n of each block of positions, offset to x' = x - 32768: the band's own
  // triangle by one symmetric product, the rest of its rows by a general one. Every product
  // and sum is an integer below 2^53 (blocks of at most 2^23 positions), exact in doubles in
  // any order.
  const std::size_t count = n - i0, band = i1 - i0, rest = count - band;
  const std::size_t B = std::clamp<std::size_t>(kDoubleBlockBytes / sizeof(double) / count, 256,
                                                std::size_t{1} << 23);
  std::vector<double> block(count * B);
  std::vector<double> c(band * count);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    for (std::size_t j = 0; j < count; ++j) {
      const uint16_t* src = rows[i0 + j] + b0;
      double* dst = block.data() + j * len;
      for (std::size_t k = 0; k < len; ++k) dst[k] = static_cast<double>(src[k]) - 32768.0;
    }
    std::fill(c.begin(), c.end(), 0.0);
    if (lapack::syrk_upper_aat(band, len, block, len, c, count) != lapack::Status::kOk) {
      return false;
    }
    if (rest > 0) {
      lapack::GemmShape s;
      s.m = band;
      s.n = rest;
      s.k = len;
      s.trans_b = true;
      s.lda = len;
      s.ldb = len;
      s.ldc = count;
      const std::span<const double> tail(block.data() + band * len, rest * len);
      if (lapack::gemm(s, block, tail, std::span<double>(c).subspan(band), false) !=
          lapack::Status::kOk) {
        return false;
      }
    }
    for (std::size_t r = 0; r < band; ++r) {
      int64_t* dst = g.upper.data() + (i0 + r) * n + i0;
      const double* src = c.data() + r * count;
      for (std::size_t k = r; k < count; ++k) dst[k] += static_cast<int64_t>(src[k]);
    }
  }
  return true;
}

}  // namespace detail

std::size_t exact_gram_block_positions(std::size_t n) { return int16_block(n); }

std::vector<std::size_t> gram_band_bounds(std::size_t n, std::size_t bands) {
  std::vector<std::size_t> bounds{0};
  const std::size_t total = n * (n + 1) / 2;
  std::size_t area = 0;
  for (std::size_t i = 0; i < n && bounds.size() < bands; ++i) {
    area += n - i;
    if (area * bands >= total * bounds.size()) bounds.push_back(i + 1);
  }
  if (bounds.back() != n) bounds.push_back(n);
  return bounds;
}

ExactGram make_exact_gram(std::size_t n) { return zero_gram(n); }

namespace {

// The route of the row-range sums, which have no library route: kAuto taken as the
// processor allows; kBlas, or kAvx2 where the processor lacks it, as kBlas (refused).
GramRoute rows_route(GramRoute route) {
  if (route == GramRoute::kAuto) {
    return gram_avx2_available() ? GramRoute::kAvx2 : GramRoute::kPortable;
  }
  if (route == GramRoute::kAvx2 && !gram_avx2_available()) return GramRoute::kBlas;
  return route;
}

}  // namespace

// Adds rows i0 .. i1 - 1 of the triangle to what g already holds, so each combination of rows and
// positions must be added exactly once. False comes back before g is touched; an empty row or
// position range is a success that changes nothing.
bool add_exact_gram_rows_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t q0,
                            std::size_t q1, std::size_t i0, std::size_t i1, ExactGram& g,
                            GramRoute route) {
  const std::size_t n = rows.size();
  if (!valid(as_void(rows), P, q0, q1) || i0 > i1 || i1 > n) return false;
  if (g.error != 0 || g.n != n || g.upper.size() != n * n) return false;
  route = rows_route(route);
  if (route == GramRoute::kBlas) return false;
  if (i0 == i1 || q0 == q1) return true;
  // Rows i0 .. n of each block: row i of G needs the rows from i on.
  const std::span<const uint8_t* const> tail = rows.subspan(i0);
  const std::size_t count = n - i0;
  const std::size_t B = int16_block(count);
  // Points at the diagonal element (i0, i0) while keeping the stride n, so the kernels can count
  // from 0. With n = 10 and i0 = 4 the offset is 44, and local (1, 2) lands on 44 + 12 = 56, which
  // is (5, 6).
  int64_t* G = g.upper.data() + i0 * n + i0;
  if (route == GramRoute::kAvx2 && count >= detail::kPairMinRows) {
    gram_rows_pairs_u8(tail, q0, q1, i1 - i0, B, G, n);
    return true;
  }
  std::vector<int16_t> block(count * B);
  const std::vector<int16_t> zero(B, 0);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    const std::size_t ld = (len + 15) / 16 * 16;
    pack_u8(tail, b0, len, ld, block.data());
    if (route == GramRoute::kAvx2) {
      detail::gram_rows_avx2(block.data(), count, ld, zero.data(), i1 - i0, G, n);
    } else {
      detail::gram_rows_portable(block.data(), count, ld, zero.data(), i1 - i0, G, n);
    }
  }
  return true;
}

bool add_exact_gram_tile_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t q0,
                            std::size_t q1, std::size_t i0, std::size_t i1, std::size_t j0,
                            std::size_t j1, ExactGram& g, GramRoute route) {
  const std::size_t n = rows.size();
  if (!valid(as_void(rows), P, q0, q1) || i0 > i1 || i1 > n || j0 > j1 || j1 > n) return false;
  if (g.error != 0 || g.n != n || g.upper.size() != n * n) return false;
  route = rows_route(route);
  if (route == GramRoute::kBlas) return false;
  // Rows past the last column hold no entry on or above the diagonal.
  i1 = std::min(i1, j1);
  if (i0 >= i1 || j0 == j1 || q0 == q1) return true;
  const std::size_t na = i1 - i0, nb = j1 - j0;
  if (route != GramRoute::kAvx2) {
    for (std::size_t i = i0; i < i1; ++i) {
      for (std::size_t j = std::max(i, j0); j < j1; ++j) {
        int64_t sum = 0;
        for (std::size_t q = q0; q < q1; ++q) {
          sum += int64_t{int32_t{rows[i][q]} - 128} * (int32_t{rows[j][q]} - 128);
        }
        g.upper[i * n + j] += sum;
      }
    }
    return true;
  }
  // The rows and the columns packed side by side (once when they are the same rows), a
  // block of positions at a time.
  const bool same = i0 == j0 && i1 == j1;
  const std::size_t pa = detail::pair_padded_rows(na);
  const std::size_t pb = same ? 0 : detail::pair_padded_rows(nb);
  const std::size_t B = int16_block(pa + pb);
  struct TileRows;
  const detail::ThreadScratch<int16_t, TileRows> scratch((pa + pb) * B);
  int16_t* block = scratch.get();
  const auto shift = static_cast<std::ptrdiff_t>(j0) - static_cast<std::ptrdiff_t>(i0);
  int64_t* G = g.upper.data() + i0 * n + j0;
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    const std::size_t pairs = (len + 1) / 2;
    int16_t* a = block;
    int16_t* b = same ? block : block + pa * pairs * 2;
    detail::pack_pairs_u8_avx2(rows.data() + i0, na, b0, len, pairs, a);
    if (!same) detail::pack_pairs_u8_avx2(rows.data() + j0, nb, b0, len, pairs, b);
    detail::gram_tile_pairs_avx2(a, na, b, nb, pairs, shift, G, n);
  }
  return true;
}

bool add_position_gram_rows_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t j0,
                               std::size_t j1, std::size_t i0, std::size_t i1, ExactGram& h,
                               GramRoute route) {
  if (!valid(as_void(rows), P, 0, P) || j0 > j1 || j1 > rows.size() || i0 > i1 || i1 > P) {
    return false;
  }
  if (h.error != 0 || h.n != P || h.upper.size() != P * P) return false;
  route = rows_route(route);
  if (route == GramRoute::kBlas) return false;
  if (i0 == i1 || j0 == j1) return true;
  // Positions i0 .. P as rows of frame values, a block of frames at a time.
  const std::size_t count = P - i0;
  const std::size_t B = int16_block(count);
  std::vector<int16_t> block(count * B);
  const std::vector<int16_t> zero(B, 0);
  int64_t* H = h.upper.data() + i0 * P + i0;
  if (route == GramRoute::kAvx2 && count >= detail::kPairMinRows) {
    // Every value of a block is written by the packing: no zero fill. Calls on one thread
    // reuse the block up to a bound, so that short calls do not pay for fresh pages each time.
    const std::size_t pairs_max = (std::min(B, j1 - j0) + 1) / 2;
    const std::size_t size = detail::pair_padded_rows(count) * pairs_max * 2;
    struct PositionPairs;
    const detail::ThreadScratch<int16_t, PositionPairs> scratch(size);
    int16_t* pairs_block = scratch.get();
    for (std::size_t b0 = j0; b0 < j1; b0 += B) {
      const std::size_t len = std::min(B, j1 - b0);
      const std::size_t pairs = (len + 1) / 2;
      detail::pack_position_pairs_u8_avx2(rows.data(), b0, len, i0, count, pairs, pairs_block);
      detail::gram_rows_pairs_avx2(pairs_block, count, pairs, i1 - i0, H, P);
    }
    return true;
  }
  for (std::size_t b0 = j0; b0 < j1; b0 += B) {
    const std::size_t len = std::min(B, j1 - b0);
    const std::size_t ld = (len + 15) / 16 * 16;
    std::fill(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count * ld), int16_t{0});
    for (std::size_t j = 0; j < len; ++j) {
      const uint8_t* src = rows[b0 + j] + i0;
      for (std::size_t q = 0; q < count; ++q) {
        block[q * ld + j] = static_cast<int16_t>(src[q] - 128);
      }
    }
    if (route == GramRoute::kAvx2) {
      detail::gram_rows_avx2(block.data(), count, ld, zero.data(), i1 - i0, H, P);
    } else {
      detail::gram_rows_portable(block.data(), count, ld, zero.data(), i1 - i0, H, P);
    }
  }
  return true;
}

bool add_position_gram_block_u8(std::span<const uint8_t* const> rows, std::size_t P, std::size_t j0,
                                std::size_t j1, std::size_t i0, std::size_t i1, std::size_t c0,
                                std::size_t c1, std::span<int64_t> out, GramRoute route) {
  if (!valid(as_void(rows), P, 0, P) || j0 > j1 || j1 > rows.size() || i0 > i1 || i1 > P ||
      c0 > c1 || c1 > P) {
    return false;
  }
  const std::size_t ld = c1 - c0;
  if (out.size() < (i1 - i0) * ld) return false;
  route = rows_route(route);
  if (route == GramRoute::kBlas) return false;
  // Rows past the last column hold no entry on or above the diagonal.
  i1 = std::min(i1, c1);
  if (i0 >= i1 || c0 == c1 || j0 == j1) return true;
  const std::size_t na = i1 - i0, nb = ld;
  if (route != GramRoute::kAvx2) {
    for (std::size_t q = i0; q < i1; ++q) {
      for (std::size_t r = std::max(q, c0); r < c1; ++r) {
        int64_t sum = 0;
        for (std::size_t j = j0; j < j1; ++j) {
          sum += int64_t{int32_t{rows[j][q]} - 128} * (int32_t{rows[j][r]} - 128);
        }
        out[(q - i0) * ld + r - c0] += sum;
      }
    }
    return true;
  }
  // The rows' and the columns' positions packed side by side (once when they are the same),
  // a block of frames at a time.
  const bool same = i0 == c0 && i1 == c1;
  const std::size_t pa = detail::pair_padded_rows(na);
  const std::size_t pb = same ? 0 : detail::pair_padded_rows(nb);
  const std::size_t B = int16_block(pa + pb);
  struct PositionTile;
  const detail::ThreadScratch<int16_t, PositionTile> scratch((pa + pb) * B);
  int16_t* block = scratch.get();
  const auto shift = static_cast<std::ptrdiff_t>(c0) - static_cast<std::ptrdiff_t>(i0);
  for (std::size_t b0 = j0; b0 < j1; b0 += B) {
    const std::size_t len = std::min(B, j1 - b0);
    const std::size_t pairs = (len + 1) / 2;
    int16_t* a = block;
    int16_t* b = same ? block : block + pa * pairs * 2;
    detail::pack_position_pairs_u8_avx2(rows.data(), b0, len, i0, na, pairs, a);
    if (!same) detail::pack_position_pairs_u8_avx2(rows.data(), b0, len, c0, nb, pairs, b);
    detail::gram_tile_pairs_avx2(a, na, b, nb, pairs, shift, out.data(), ld);
  }
  return true;
}

namespace {

// S(q, r) = S(r, q) = (n·H(q, r) - a_q·a_r) / n rounded once, for q in [i0, i1), r in [c0, c1),
// r >= q; H(q, r) at H[(q - i0)·ldh + r - c0].
void divide_into(const int64_t* H, std::size_t ldh, std::span<const int64_t> a, std::size_t n,
                 std::size_t i0, std::size_t i1, std::size_t c0, std::size_t c1, RealMatrix& S) {
  const auto nn = static_cast<Int128>(n);
  for (std::size_t q = i0; q < i1; ++q) {
    const int64_t* hq = H + (q - i0) * ldh;
    for (std::size_t r = std::max(q, c0); r < c1; ++r) {
      const Int128 num = nn * hq[r - c0] - static_cast<Int128>(a[q]) * a[r];
      S.at(q, r) = S.at(r, q) = divide_rounded(num, static_cast<uint64_t>(n));
    }
  }
}

}  // namespace

RealMatrix position_covariance_from_gram(const ExactGram& h, std::span<const int64_t> a,
                                         std::size_t n, unsigned threads) {
  const std::size_t P = h.n;
  if (h.error != 0 || h.upper.size() != P * P || a.size() != P || n == 0) return RealMatrix{};
  RealMatrix S(P, P);
  // Squares of kSquare x kSquare entries, each with its mirror image below the diagonal, so
  // the column-wise mirror writes stay within a few cached pages; a thread takes a row of
  // squares at a time, the longest first.
  constexpr std::size_t kSquare = 64;
  const std::size_t strips = (P + kSquare - 1) / kSquare;
  detail::run_parallel(strips, detail::worker_threads(threads, strips),
                       [&](std::size_t s, unsigned) {
                         const std::size_t q0 = s * kSquare, q1 = std::min(P, q0 + kSquare);
                         for (std::size_t r0 = q0; r0 < P; r0 += kSquare) {
                           const std::size_t r1 = std::min(P, r0 + kSquare);
                           divide_into(h.upper.data() + q0 * P + r0, P, a, n, q0, q1, r0, r1, S);
                         }
                       });
  return S;
}

bool position_covariance_of_block(std::span<const int64_t> block, std::span<const int64_t> a,
                                  std::size_t n, std::size_t i0, std::size_t i1, std::size_t c0,
                                  std::size_t c1, RealMatrix& S) {
  const std::size_t P = S.rows;
  if (S.cols != P || S.data.size() != P * P || a.size() != P || n == 0 || i0 > i1 || i1 > P ||
      c0 > c1 || c1 > P || block.size() < (i1 - i0) * (c1 - c0)) {
    return false;
  }
  divide_into(block.data(), c1 - c0, a, n, i0, i1, c0, c1, S);
  return true;
}

// The first error stays in total and later parts are ignored. A default ExactGram serves as the
// start value, since it takes over the first part whole.
void combine(ExactGram& total, const ExactGram& part) {
  if (total.error != 0) return;
  if (part.error != 0) {
    total = failed(total.n, part.error);
    return;
  }
  if (total.n == 0 && total.upper.empty()) {
    total = part;
    return;
  }
  if (part.n != total.n || part.upper.size() != total.upper.size()) {
    total = failed(total.n, error_code::kSizeMismatch);
    return;
  }
  for (std::size_t k = 0; k < total.upper.size(); ++k) total.upper[k] += part.upper[k];
}

namespace {

// Gives 0 for 0, and 3 for 5.
int bit_length(UInt128 v) {
  const auto hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 128 - std::countl_zero(hi);
  return 64 - std::countl_zero(static_cast<uint64_t>(v));
}

}  // namespace

double divide_rounded(Int128 num, uint64_t den) {
  if (den == 0) return std::nan("");
  if (num == 0) return 0.0;
  // Both exact in doubles: their quotient is rounded once, to nearest even, by the division
  // itself, the same double as below.
  constexpr Int128 kExact = Int128{1} << 53;
  if (num <= kExact && num >= -kExact && den <= (uint64_t{1} << 53)) {
    return static_cast<double>(static_cast<int64_t>(num)) / static_cast<double>(den);
  }
  const bool negative = num < 0;
  const UInt128 a = negative ? UInt128(0) - static_cast<UInt128>(num) : static_cast<UInt128>(num);
  // Scale a up so that the quotient has at least 54 bits, then round it to 53 with the
  // remainder as the sticky bit. The shift keeps a·2^k below 2^(56 + 64) < 2^128.
  const int k = std::max(0, 55 + bit_length(den) - bit_length(a));
  const UInt128 scaled = a << k;
  const UInt128 q = scaled / den;
  const bool sticky = scaled % den != 0;
  const int drop = bit_length(q) - 53;  // >= 1
  UInt128 mantissa = q >> drop;
  const UInt128 rest = q & ((UInt128(1) << drop) - 1);
  const UInt128 half = UInt128(1) << (drop - 1);
  if (rest > half || (rest == half && (sticky || (mantissa & 1) != 0))) ++mantissa;
  const double r = std::ldexp(static_cast<double>(static_cast<uint64_t>(mantissa)), drop - k);
  return negative ? -r : r;
}

RealMatrix covariance_from_gram(const ExactGram& gram, unsigned threads) {
  const std::size_t n = gram.n;
  if (gram.error != 0 || gram.upper.size() != n * n) return RealMatrix{};
  // Row sums of the full symmetric G: |g_i| <= n·P·2^30 stays within int64 for the sizes
  // whose G fits int64 with n below 2^14; past that they are summed in 128 bits. Blocks of
  // rows on the threads: each adds its rows' entries to their row's sum and, above the
  // diagonal, to a column sum of its own; integer sums, so the blocks meet in any order.
  constexpr std::size_t kRows = 32;
  const std::size_t blocks = (n + kRows - 1) / kRows;
  const unsigned workers = detail::worker_threads(threads, blocks);
  std::vector<Int128> g(n, 0);
  std::vector<std::vector<Int128>> columns(blocks);
  detail::run_parallel(blocks, workers, [&](std::size_t b, unsigned) {
    std::vector<Int128>& column = columns[b];
    column.assign(n, 0);
    for (std::size_t i = b * kRows; i < std::min(n, (b + 1) * kRows); ++i) {
      const int64_t* row = gram.upper.data() + i * n;
      Int128 sum = 0;
      for (std::size_t j = i; j < n; ++j) sum += row[j];
      g[i] = sum;
      for (std::size_t j = i + 1; j < n; ++j) column[j] += row[j];
    }
  });
  for (const std::vector<Int128>& column : columns) {
    for (std::size_t j = 0; j < n; ++j) g[j] += column[j];
  }
  columns.clear();
  Int128 s = 0;
  for (const Int128 v : g) s += v;
  const auto nn = static_cast<Int128>(n);
  const auto den = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
  RealMatrix C(n, n);
  // Each entry on or above the diagonal divided once, rows taken by whichever thread is
  // free; then the rows below the diagonal copied from the columns above it.
  detail::run_parallel(blocks, workers, [&](std::size_t b, unsigned) {
    for (std::size_t i = b * kRows; i < std::min(n, (b + 1) * kRows); ++i) {
      for (std::size_t j = i; j < n; ++j) {
        const Int128 num = nn * nn * gram.upper[i * n + j] - nn * (g[i] + g[j]) + s;
        C.at(i, j) = divide_rounded(num, den);
      }
    }
  });
  detail::run_parallel(blocks, workers, [&](std::size_t b, unsigned) {
    for (std::size_t i = b * kRows; i < std::min(n, (b + 1) * kRows); ++i) {
      for (std::size_t j = 0; j < i; ++j) C.at(i, j) = C.at(j, i);
    }
  });
  return C;
}

std::size_t covariance_f32_block_positions(std::size_t n) {
  return std::clamp<std::size_t>(kDoubleBlockBytes / sizeof(double) / std::max<std::size_t>(n, 1),
                                 64, 4096);
}

bool add_covariance_part_f32(std::span<const float* const> rows, std::size_t P, std::size_t q0,
                             std::size_t q1, RealMatrix& C) {
  const std::size_t n = rows.size();
  if (!valid(as_void(rows), P, q0, q1) || C.rows != n || C.cols != n) return false;
  if (n == 0 || q0 == q1) return true;
  const std::size_t B = covariance_f32_block_positions(n);
  std::vector<double> block(n * std::min(B, q1 - q0)), mean(B);
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0);
    std::fill_n(mean.begin(), len, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < len; ++k) mean[k] += static_cast<double>(rows[j][b0 + k]);
    }
    for (std::size_t k = 0; k < len; ++k) mean[k] /= static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) {
      double* dst = block.data() + j * len;
      for (std::size_t k = 0; k < len; ++k) dst[k] = static_cast<double>(rows[j][b0 + k]) - mean[k];
    }
    if (lapack::syrk_upper_aat(n, len, block, len, C.data, n) != lapack::Status::kOk) {
      return false;
    }
  }
  return true;
}

RealMatrix covariance_part_f32(std::span<const float* const> rows, std::size_t P, std::size_t q0,
                               std::size_t q1) {
  RealMatrix C(rows.size(), rows.size());
  if (!add_covariance_part_f32(rows, P, q0, q1, C)) return RealMatrix{};
  return C;
}

}  // namespace pca
