// The exact Gram products of 16-bit frames through the 16-bit pair kernel: frames by frames
// (G, n x n over positions) and positions by positions (H, P x P over frames). The bounds that
// keep every sum exact are in exact_gram16_kernels.h.

#include <algorithm>
#include <memory>

#include "analysis/exact_gram.h"
#include "analysis/exact_gram16_kernels.h"
#include "analysis/thread_scratch.h"

namespace pca {

namespace detail {

namespace {

inline int16_t offset16(uint16_t v) { return static_cast<int16_t>(int32_t{v} - 32768); }

}  // namespace

void pack_pairs_u16_portable(const uint16_t* const* rows, std::size_t n, std::size_t b0,
                             std::size_t len, std::size_t pairs, int16_t* out) {
  constexpr std::size_t G = kPairGroup;
  for (std::size_t g0 = 0; g0 < pair_padded_rows(n); g0 += G) {
    int16_t* group = out + g0 * pairs * 2;
    for (std::size_t r = 0; r < G; ++r) {
      const std::size_t i = g0 + r;
      const uint16_t* src = i < n ? rows[i] + b0 : nullptr;
      for (std::size_t k = 0; k < 2 * pairs; ++k) {
        const bool real = src != nullptr && k < len;
        group[(k / 2) * 2 * G + r * 2 + k % 2] = real ? offset16(src[k]) : int16_t{0};
      }
    }
  }
}

void pack_position_pairs_u16_portable(const uint16_t* const* rows, std::size_t j0, std::size_t len,
                                      std::size_t i0, std::size_t count, std::size_t pairs,
                                      int16_t* out) {
  constexpr std::size_t G = kPairGroup;
  const std::size_t group = pairs * 2 * G;
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::size_t f = j0 + 2 * p;
    const bool second = 2 * p + 1 < len;
    for (std::size_t q = 0; q < pair_padded_rows(count); ++q) {
      int16_t* d = out + p * 2 * G + (q / G) * group + (q % G) * 2;
      const bool real = q < count;
      d[0] = real ? offset16(rows[f][i0 + q]) : int16_t{0};
      d[1] = real && second ? offset16(rows[f + 1][i0 + q]) : int16_t{0};
    }
  }
}

void split_high_low(const int16_t* x, std::size_t values, int16_t* h, int16_t* l) {
  for (std::size_t k = 0; k < values; ++k) {
    // The arithmetic shift floors: x = 256·h + l with l in [0, 255].
    h[k] = static_cast<int16_t>(x[k] >> 8);
    l[k] = static_cast<int16_t>(x[k] & 0xff);
  }
}

void gram16_rows_pairs_portable(const int16_t* x, const int16_t* h, const int16_t* l, std::size_t n,
                                std::size_t pairs, std::size_t rows, int64_t* G, std::size_t ldg) {
  constexpr std::size_t Gp = kPairGroup;
  const std::size_t group = pairs * 2 * Gp;
  const std::size_t last = std::min(rows, n);
  auto at = [&](std::size_t i) { return (i / Gp) * group + (i % Gp) * 2; };
  for (std::size_t i = 0; i < last; ++i) {
    const int16_t* ah = h + at(i);
    const int16_t* al = l + at(i);
    for (std::size_t j = i; j < n; ++j) {
      const int16_t* b = x + at(j);
      // The same split as the vector kernel, each half summed in 32 bits over at most
      // kFlushPairs pairs.
      int64_t s = 0;
      for (std::size_t c0 = 0; c0 < pairs; c0 += kFlushPairs) {
        int32_t sh = 0, sl = 0;
        for (std::size_t p = c0; p < std::min(pairs, c0 + kFlushPairs); ++p) {
          const std::size_t o = p * 2 * Gp;
          sh += ah[o] * b[o] + ah[o + 1] * b[o + 1];
          sl += al[o] * b[o] + al[o + 1] * b[o + 1];
        }
        s += int64_t{sh} * 256 + sl;
      }
      G[i * ldg + j] += s;
    }
  }
}

}  // namespace detail

namespace {

bool valid(std::span<const uint16_t* const> rows, std::size_t P, std::size_t q0, std::size_t q1) {
  if (q0 > q1 || q1 > P) return false;
  return std::none_of(rows.begin(), rows.end(), [](const uint16_t* r) { return r == nullptr; });
}

// Positions (frames, for H) per packed block: all rows of a block stay within a core's second
// cache for small counts.
std::size_t block_values(std::size_t count) {
  const std::size_t fit = (std::size_t{1} << 20) / (2 * std::max<std::size_t>(count, 1));
  return std::clamp<std::size_t>(fit / 16 * 16, 512, 4096);
}

// A packed block: x for `count` rows, h and l for the groups that hold the first `rows`, in
// buffers the thread keeps between calls (thread_scratch.h).
struct PairBlock {
  struct X;
  struct H;
  struct L;
  std::size_t split_values = 0;
  detail::ThreadScratch<int16_t, X> x;
  detail::ThreadScratch<int16_t, H> h;
  detail::ThreadScratch<int16_t, L> l;

  PairBlock(std::size_t count, std::size_t rows, std::size_t pairs)
      : split_values(detail::pair_padded_rows(rows) * pairs * 2),
        x(detail::pair_padded_rows(count) * pairs * 2),
        h(split_values),
        l(split_values) {}
};

// Sums the block into rows [0, rows) of G (row stride ldg), `count` rows in all.
void sum_block(PairBlock& block, std::size_t count, std::size_t rows, std::size_t pairs, bool avx2,
               int64_t* G, std::size_t ldg) {
  // A block of fewer pairs than it was made for splits only what it holds.
  const std::size_t values = detail::pair_padded_rows(rows) * pairs * 2;
  detail::split_high_low(block.x.get(), values, block.h.get(), block.l.get());
  if (avx2) {
    detail::gram16_rows_pairs_avx2(block.x.get(), block.h.get(), block.l.get(), count, pairs, rows,
                                   G, ldg);
  } else {
    detail::gram16_rows_pairs_portable(block.x.get(), block.h.get(), block.l.get(), count, pairs,
                                       rows, G, ldg);
  }
}

// The plain form of detail::gram16_tile_pairs_avx2: rows of a (halves h and l, na rows) against
// the nb rows of b, entry (r, c) added to G[r·ldg + c] where c + shift >= r, each half summed
// in 32 bits over at most kFlushPairs pairs.
void tile_pairs_portable(const int16_t* h, const int16_t* l, std::size_t na, const int16_t* b,
                         std::size_t nb, std::size_t pairs, std::ptrdiff_t shift, int64_t* G,
                         std::size_t ldg) {
  constexpr std::size_t Gp = detail::kPairGroup;
  const std::size_t group = pairs * 2 * Gp;
  auto at = [&](std::size_t i) { return (i / Gp) * group + (i % Gp) * 2; };
  for (std::size_t r = 0; r < na; ++r) {
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(r) - shift;
    for (std::size_t c = first > 0 ? static_cast<std::size_t>(first) : 0; c < nb; ++c) {
      const int16_t* ah = h + at(r);
      const int16_t* al = l + at(r);
      const int16_t* y = b + at(c);
      int64_t s = 0;
      for (std::size_t p0 = 0; p0 < pairs; p0 += detail::kFlushPairs) {
        int32_t sh = 0, sl = 0;
        for (std::size_t p = p0; p < std::min(pairs, p0 + detail::kFlushPairs); ++p) {
          const std::size_t o = p * 2 * Gp;
          sh += ah[o] * y[o] + ah[o + 1] * y[o + 1];
          sl += al[o] * y[o] + al[o + 1] * y[o + 1];
        }
        s += int64_t{sh} * 256 + sl;
      }
      G[r * ldg + c] += s;
    }
  }
}

// kAuto as the processor allows; false for kBlas, and for kAvx2 where the processor lacks it.
bool integer_route(GramRoute route, bool& avx2) {
  if (route == GramRoute::kAuto) {
    route = gram_avx2_available() ? GramRoute::kAvx2 : GramRoute::kPortable;
  }
  if (route == GramRoute::kBlas) return false;
  if (route == GramRoute::kAvx2 && !gram_avx2_available()) return false;
  avx2 = route == GramRoute::kAvx2;
  return true;
}

}  // namespace

bool add_exact_gram_rows_u16(std::span<const uint16_t* const> rows, std::size_t P, std::size_t q0,
                             std::size_t q1, std::size_t i0, std::size_t i1, ExactGram& g,
                             GramRoute route) {
  const std::size_t n = rows.size();
  if (!valid(rows, P, q0, q1) || i0 > i1 || i1 > n) return false;
  if (g.error != 0 || g.n != n || g.upper.size() != n * n) return false;
  bool avx2 = false;
  if (route != GramRoute::kBlas && !integer_route(route, avx2)) return false;
  if (i0 == i1 || q0 == q1) return true;
  if (route == GramRoute::kBlas) return detail::add_gram_rows_u16_blas(rows, q0, q1, i0, i1, g);
  // Rows i0 .. n of each block: row i of G needs the rows from i on.
  const std::span<const uint16_t* const> tail = rows.subspan(i0);
  const std::size_t count = n - i0, band = i1 - i0;
  const std::size_t B = std::min(block_values(count), q1 - q0);
  PairBlock block(count, band, (B + 1) / 2);
  int64_t* G = g.upper.data() + i0 * n + i0;
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0), pairs = (len + 1) / 2;
    if (avx2) {
      detail::pack_pairs_u16_avx2(tail.data(), count, b0, len, pairs, block.x.get());
    } else {
      detail::pack_pairs_u16_portable(tail.data(), count, b0, len, pairs, block.x.get());
    }
    sum_block(block, count, band, pairs, avx2, G, n);
  }
  return true;
}

bool add_exact_gram_tile_u16(std::span<const uint16_t* const> rows, std::size_t P, std::size_t q0,
                             std::size_t q1, std::size_t i0, std::size_t i1, std::size_t j0,
                             std::size_t j1, ExactGram& g, GramRoute route) {
  const std::size_t n = rows.size();
  if (!valid(rows, P, q0, q1) || i0 > i1 || i1 > n || j0 > j1 || j1 > n) return false;
  if (g.error != 0 || g.n != n || g.upper.size() != n * n) return false;
  bool avx2 = false;
  if (!integer_route(route, avx2)) return false;
  // Rows past the last column hold no entry on or above the diagonal.
  i1 = std::min(i1, j1);
  if (i0 >= i1 || j0 == j1 || q0 == q1) return true;
  const std::size_t na = i1 - i0, nb = j1 - j0;
  if (!avx2) {
    for (std::size_t i = i0; i < i1; ++i) {
      for (std::size_t j = std::max(i, j0); j < j1; ++j) {
        int64_t sum = 0;
        for (std::size_t q = q0; q < q1; ++q) {
          sum += int64_t{detail::offset16(rows[i][q])} * detail::offset16(rows[j][q]);
        }
        g.upper[i * n + j] += sum;
      }
    }
    return true;
  }
  // The rows packed and split, the columns packed beside them (the rows' own values when
  // they are the same rows), a block of positions at a time.
  const bool same = i0 == j0 && i1 == j1;
  const std::size_t pa = detail::pair_padded_rows(na);
  const std::size_t pb = same ? 0 : detail::pair_padded_rows(nb);
  const std::size_t B = std::min(block_values(pa + pb), q1 - q0);
  const std::size_t pairs_max = (B + 1) / 2;
  PairBlock rows_block(na, na, pairs_max);
  std::unique_ptr<int16_t[]> cols_block;
  if (!same) cols_block = std::make_unique_for_overwrite<int16_t[]>(pb * pairs_max * 2);
  const auto shift = static_cast<std::ptrdiff_t>(j0) - static_cast<std::ptrdiff_t>(i0);
  int64_t* G = g.upper.data() + i0 * n + j0;
  for (std::size_t b0 = q0; b0 < q1; b0 += B) {
    const std::size_t len = std::min(B, q1 - b0), pairs = (len + 1) / 2;
    detail::pack_pairs_u16_avx2(rows.data() + i0, na, b0, len, pairs, rows_block.x.get());
    detail::split_high_low(rows_block.x.get(), pa * pairs * 2, rows_block.h.get(),
                           rows_block.l.get());
    const int16_t* b = rows_block.x.get();
    if (!same) {
      detail::pack_pairs_u16_avx2(rows.data() + j0, nb, b0, len, pairs, cols_block.get());
      b = cols_block.get();
    }
    detail::gram16_tile_pairs_avx2(rows_block.h.get(), rows_block.l.get(), na, b, nb, pairs, shift,
                                   G, n);
  }
  return true;
}

bool add_position_gram_rows_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                std::size_t j0, std::size_t j1, std::size_t i0, std::size_t i1,
                                ExactGram& h, GramRoute route) {
  if (!valid(rows, P, 0, P) || j0 > j1 || j1 > rows.size() || i0 > i1 || i1 > P) return false;
  if (h.error != 0 || h.n != P || h.upper.size() != P * P) return false;
  bool avx2 = false;
  if (!integer_route(route, avx2)) return false;
  if (i0 == i1 || j0 == j1) return true;
  // Positions i0 .. P as rows of frame values, a block of frames at a time.
  const std::size_t count = P - i0, band = i1 - i0;
  const std::size_t B = std::min(block_values(count), j1 - j0);
  PairBlock block(count, band, (B + 1) / 2);
  int64_t* H = h.upper.data() + i0 * P + i0;
  for (std::size_t b0 = j0; b0 < j1; b0 += B) {
    const std::size_t len = std::min(B, j1 - b0), pairs = (len + 1) / 2;
    if (avx2) {
      detail::pack_position_pairs_u16_avx2(rows.data(), b0, len, i0, count, pairs, block.x.get());
    } else {
      detail::pack_position_pairs_u16_portable(rows.data(), b0, len, i0, count, pairs,
                                               block.x.get());
    }
    sum_block(block, count, band, pairs, avx2, H, P);
  }
  return true;
}

namespace {

// The rectangle (rows [i0, i1), columns [c0, c1), entries r >= q) of H over frames [j0, j1)
// added into out, which holds entry (q, r) at out[(q - i0)·ld + r - c0]; ranges checked.
void add_position_tile(std::span<const uint16_t* const> rows, std::size_t j0, std::size_t j1,
                       std::size_t i0, std::size_t i1, std::size_t c0, std::size_t c1, int64_t* out,
                       std::size_t ld, bool avx2) {
  // Rows past the last column hold no entry on or above the diagonal.
  i1 = std::min(i1, c1);
  if (i0 >= i1 || c0 == c1 || j0 == j1) return;
  const std::size_t na = i1 - i0, nb = c1 - c0;
  // Blocks of frames of equal length: a short last block would cost a whole pass over the
  // rectangle for a few frames.
  const bool same = i0 == c0 && i1 == c1;
  const std::size_t pa = detail::pair_padded_rows(na);
  const std::size_t pb = same ? 0 : detail::pair_padded_rows(nb);
  const std::size_t frames = j1 - j0;
  const std::size_t most = std::min(block_values(pa + pb), frames);
  const std::size_t blocks = (frames + most - 1) / most;
  const std::size_t B = (frames + blocks - 1) / blocks;
  const std::size_t pairs_max = (B + 1) / 2;
  PairBlock rows_block(na, na, pairs_max);
  struct Columns;
  const detail::ThreadScratch<int16_t, Columns> cols_block(same ? 0 : pb * pairs_max * 2);
  const auto shift = static_cast<std::ptrdiff_t>(c0) - static_cast<std::ptrdiff_t>(i0);
  const auto pack =
      avx2 ? detail::pack_position_pairs_u16_avx2 : detail::pack_position_pairs_u16_portable;
  for (std::size_t b0 = j0; b0 < j1; b0 += B) {
    const std::size_t len = std::min(B, j1 - b0), pairs = (len + 1) / 2;
    pack(rows.data(), b0, len, i0, na, pairs, rows_block.x.get());
    detail::split_high_low(rows_block.x.get(), pa * pairs * 2, rows_block.h.get(),
                           rows_block.l.get());
    const int16_t* b = rows_block.x.get();
    if (!same) {
      pack(rows.data(), b0, len, c0, nb, pairs, cols_block.get());
      b = cols_block.get();
    }
    if (avx2) {
      detail::gram16_tile_pairs_avx2(rows_block.h.get(), rows_block.l.get(), na, b, nb, pairs,
                                     shift, out, ld);
    } else {
      tile_pairs_portable(rows_block.h.get(), rows_block.l.get(), na, b, nb, pairs, shift, out, ld);
    }
  }
}

bool position_tile_ranges(std::span<const uint16_t* const> rows, std::size_t P, std::size_t j0,
                          std::size_t j1, std::size_t i0, std::size_t i1, std::size_t c0,
                          std::size_t c1) {
  return valid(rows, P, 0, P) && j0 <= j1 && j1 <= rows.size() && i0 <= i1 && i1 <= P && c0 <= c1 &&
         c1 <= P;
}

}  // namespace

bool add_position_gram_tile_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                std::size_t j0, std::size_t j1, std::size_t i0, std::size_t i1,
                                std::size_t c0, std::size_t c1, ExactGram& h, GramRoute route) {
  if (!position_tile_ranges(rows, P, j0, j1, i0, i1, c0, c1)) return false;
  if (h.error != 0 || h.n != P || h.upper.size() != P * P) return false;
  bool avx2 = false;
  if (!integer_route(route, avx2)) return false;
  add_position_tile(rows, j0, j1, i0, i1, c0, c1, h.upper.data() + i0 * P + c0, P, avx2);
  return true;
}

bool add_position_gram_block_u16(std::span<const uint16_t* const> rows, std::size_t P,
                                 std::size_t j0, std::size_t j1, std::size_t i0, std::size_t i1,
                                 std::size_t c0, std::size_t c1, std::span<int64_t> out,
                                 GramRoute route) {
  if (!position_tile_ranges(rows, P, j0, j1, i0, i1, c0, c1)) return false;
  if (out.size() < (i1 - i0) * (c1 - c0)) return false;
  bool avx2 = false;
  if (!integer_route(route, avx2)) return false;
  add_position_tile(rows, j0, j1, i0, i1, c0, c1, out.data(), c1 - c0, avx2);
  return true;
}

}  // namespace pca
