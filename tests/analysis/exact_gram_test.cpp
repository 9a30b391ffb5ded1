#include "analysis/exact_gram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "common/error_cluster.h"

namespace pca {
namespace {

// Frames of n rows of P values, each row in its own allocation as the pipeline's pages are.
template <class T>
struct Frames {
  std::vector<std::vector<T>> data;
  // Points into data, so it is valid only while data lives and its rows are not resized. Moving a
  // Frames keeps the pointers good, because the vectors' buffers move along; a copy would still
  // point at the original's rows.
  std::vector<const T*> rows;
  std::size_t P = 0;
};

// The constant fills keep products from cancelling: 8-bit samples centre to 0 - 128 = -128 or 255
// - 128 = 127, so each product is positive and the sums grow largest. kExtremes mixes the two
// ends, giving large products of both signs.
enum class Fill { kRandom, kExtremes, kAllLow, kAllHigh };

template <class T>
Frames<T> make_frames(std::size_t n, std::size_t P, Fill fill, uint64_t seed) {
  // The engine's sequence is fixed by the standard, while that of the std distributions is not, so
  // raw output is reduced by hand and a seed gives the same frames on each library.
  std::mt19937_64 gen(seed);
  constexpr uint64_t kMax = sizeof(T) == 1 ? 255 : 65535;
  Frames<T> f;
  f.P = P;
  f.data.assign(n, std::vector<T>(P));
  for (auto& row : f.data) {
    for (T& v : row) {
      switch (fill) {
        case Fill::kRandom:
          // kMax + 1 is 256 or 65536, which divides 2^64, so the remainder favours no value.
          v = static_cast<T>(gen() % (kMax + 1));
          break;
        case Fill::kExtremes:
          v = static_cast<T>((gen() & 1) != 0 ? kMax : 0);
          break;
        case Fill::kAllLow:
          v = 0;
          break;
        case Fill::kAllHigh:
          v = static_cast<T>(kMax);
          break;
      }
    }
  }
  for (const auto& row : f.data) f.rows.push_back(row.data());
  return f;
}

// sum_q x'_iq x'_jq directly, in 64 bits.
template <class T>
std::vector<int64_t> direct_gram(const Frames<T>& f, int64_t offset, std::size_t q0,
                                 std::size_t q1) {
  const std::size_t n = f.rows.size();
  // Only j >= i is summed and the lower triangle stays 0. The tests compare this whole vector with
  // ExactGram::upper, so zeros are expected there too.
  std::vector<int64_t> g(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      int64_t s = 0;
      for (std::size_t q = q0; q < q1; ++q) {
        // Widened before the subtraction. The largest 16-bit product is 32768² = 2^30, so even
        // 5000 positions sum to about 5.4e12, far inside 64 bits.
        s += (int64_t{f.rows[i][q]} - offset) * (int64_t{f.rows[j][q]} - offset);
      }
      g[i * n + j] = s;
    }
  }
  return g;
}

// The covariance through deviations in long double: the reference for the centring formula.
template <class T>
std::vector<long double> direct_covariance(const Frames<T>& f) {
  const std::size_t n = f.rows.size();
  std::vector<long double> c(n * n, 0.0L);
  for (std::size_t q = 0; q < f.P; ++q) {
    long double mean = 0.0L;
    for (std::size_t j = 0; j < n; ++j) mean += f.rows[j][q];
    mean /= static_cast<long double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        // Adds plain products with no divisor: the covariance here is a sum over the positions,
        // not an average, and covariance_from_gram is held to the same scale.
        c[i * n + j] += (f.rows[i][q] - mean) * (f.rows[j][q] - mean);
      }
    }
  }
  return c;
}

std::vector<GramRoute> u8_routes() {
  std::vector<GramRoute> routes = {GramRoute::kBlas, GramRoute::kPortable};
  // Listed only where gram_avx2_available() allows it; elsewhere BadInputIsAnErrorNotARead expects
  // this route to be refused.
  if (gram_avx2_available()) routes.push_back(GramRoute::kAvx2);
  return routes;
}

struct GramCase {
  std::size_t n, P;
  Fill fill;
};

// Sizes around the kernels' tiles (3 x 4 frames, panels of 48; from 24 frames on, 4 x 24
// frames in groups of 8, last panels of 8 or 16) and blocks (16 positions, 1,024 for the
// float route, 512-4,096 for the packed ones, pairs of positions with an odd one left).
constexpr GramCase kCases[] = {
    {1, 1, Fill::kRandom},       {1, 37, Fill::kExtremes},   {2, 17, Fill::kRandom},
    {3, 1025, Fill::kRandom},    {5, 4099, Fill::kExtremes}, {7, 3, Fill::kAllLow},
    {13, 2049, Fill::kAllHigh},  {50, 1031, Fill::kRandom},  {50, 777, Fill::kExtremes},
    {53, 5000, Fill::kAllLow},   {61, 97, Fill::kAllHigh},   {24, 33, Fill::kRandom},
    {30, 4099, Fill::kExtremes}, {131, 301, Fill::kRandom},
};

TEST(ExactGramU8, EveryRouteEqualsTheDirectSum) {
  uint64_t seed = 1;
  for (const GramCase& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "n=" << c.n << " P=" << c.P << " fill=" << static_cast<int>(c.fill));
    const auto f = make_frames<uint8_t>(c.n, c.P, c.fill, seed++);
    // 128 is what the 8-bit routes take off each sample; direct sums of the raw samples would not
    // match them.
    const std::vector<int64_t> want = direct_gram(f, 128, 0, c.P);
    for (GramRoute route : u8_routes()) {
      SCOPED_TRACE(static_cast<int>(route));
      const ExactGram g = exact_gram_u8(f.rows, c.P, 0, c.P, route);
      ASSERT_EQ(g.error, 0);
      ASSERT_EQ(g.n, c.n);
      EXPECT_EQ(g.upper, want);
    }
  }
}

TEST(ExactGramU8, AnySplitOfThePositionsGivesTheSameBits) {
  const auto f = make_frames<uint8_t>(11, 10'001, Fill::kRandom, 7);
  const ExactGram whole = exact_gram_u8(f.rows, f.P, 0, f.P, GramRoute::kPortable);
  const RealMatrix c_whole = covariance_from_gram(whole);
  for (GramRoute route : u8_routes()) {
    for (std::size_t parts : {2u, 3u, 7u}) {
      SCOPED_TRACE(::testing::Message() << "route " << static_cast<int>(route) << ", " << parts);
      ExactGram total;
      // Added in reverse order, to show that the order does not matter either.
      for (std::size_t p = parts; p-- > 0;) {
        // Neighbouring parts share a bound, so each position is counted once even when the split
        // is uneven: with 7 parts of 10,001 positions the first is 0 to 1428 and the next 1428 to
        // 2857.
        combine(total, exact_gram_u8(f.rows, f.P, f.P * p / parts, f.P * (p + 1) / parts, route));
      }
      ASSERT_EQ(total.error, 0);
      EXPECT_EQ(total.upper, whole.upper);
      // Equal integers go through the same rounding, so the doubles are compared exactly as well.
      EXPECT_EQ(covariance_from_gram(total), c_whole);
    }
  }
}

// Bands of rows filled one by one (as threads fill them) give the whole G: bands that start
// and end inside the kernels' tiles and panels, one row, all rows, on both kernels.
TEST(ExactGramU8, BandsOfRowsFillTheSameG) {
  std::vector<GramRoute> routes = {GramRoute::kPortable, GramRoute::kAuto};
  if (gram_avx2_available()) routes.push_back(GramRoute::kAvx2);
  for (const GramCase& c :
       {GramCase{1, 40, Fill::kRandom}, GramCase{50, 1031, Fill::kRandom},
        GramCase{101, 4099, Fill::kExtremes}, GramCase{130, 600, Fill::kAllHigh}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P);
    const auto f = make_frames<uint8_t>(c.n, c.P, c.fill, c.n);
    const std::vector<int64_t> want = direct_gram(f, 128, 0, c.P);
    // For n = 50 the bands are 0-1, 1-5, 5-47 and 47-49, cuts past n are skipped, and the call
    // after the loop adds 49-50. For n = 1 that last band is 1-1, so an empty band must succeed
    // and add nothing.
    const std::vector<std::size_t> cuts = {0, 1, 5, 47, 49, 96, 100, 129};
    for (GramRoute route : routes) {
      SCOPED_TRACE(static_cast<int>(route));
      ExactGram g = make_exact_gram(c.n);
      std::size_t last = 0;
      for (std::size_t cut : cuts) {
        if (cut <= last || cut > c.n) continue;
        // Each band over two shares of the positions, the later one first.
        ASSERT_TRUE(add_exact_gram_rows_u8(f.rows, c.P, c.P / 3, c.P, last, cut, g, route));
        ASSERT_TRUE(add_exact_gram_rows_u8(f.rows, c.P, 0, c.P / 3, last, cut, g, route));
        last = cut;
      }
      ASSERT_TRUE(add_exact_gram_rows_u8(f.rows, c.P, 0, c.P, last, c.n, g, route));
      EXPECT_EQ(g.upper, want);
    }
  }
  // Calls that must be refused before anything is written; the zero checks at the end would show a
  // partly added sum.
  const auto f = make_frames<uint8_t>(3, 10, Fill::kRandom, 5);
  ExactGram g = make_exact_gram(3);
  EXPECT_FALSE(add_exact_gram_rows_u8(f.rows, f.P, 0, 11, 0, 3, g));  // past P
  EXPECT_FALSE(add_exact_gram_rows_u8(f.rows, f.P, 0, 10, 2, 4, g));  // past n
  EXPECT_FALSE(add_exact_gram_rows_u8(f.rows, f.P, 0, 10, 2, 1, g));  // reversed rows
  EXPECT_FALSE(add_exact_gram_rows_u8(f.rows, f.P, 0, 10, 0, 3, g, GramRoute::kBlas));
  ExactGram other = make_exact_gram(4);
  EXPECT_FALSE(add_exact_gram_rows_u8(f.rows, f.P, 0, 10, 0, 3, other));  // another size
  std::vector<const uint8_t*> with_null = f.rows;
  with_null[2] = nullptr;
  // Only row 0 of G is asked for, but its entry (0, 2) needs frame 2, so a null outside the band
  // must be refused too.
  EXPECT_FALSE(add_exact_gram_rows_u8(with_null, f.P, 0, 10, 0, 1, g));
  EXPECT_EQ(g.upper, std::vector<int64_t>(9, 0));  // nothing was added
  EXPECT_EQ(other.upper, std::vector<int64_t>(16, 0));
}

// Rectangles of G from one grid of row cuts and another of column cuts, so that they cross
// the diagonal anywhere, inside the kernels' groups, tiles, bands and panels, each over two
// shares of the positions: they fill the whole G, and a rectangle below the diagonal adds
// nothing. `add` is the tile sum of frames of type T, `offset` what it takes from each value.
template <class T>
using TileSum = bool (*)(std::span<const T* const>, std::size_t, std::size_t, std::size_t,
                         std::size_t, std::size_t, std::size_t, std::size_t, ExactGram&, GramRoute);

template <class T>
void check_tiles(int64_t offset, TileSum<T> add) {
  std::vector<GramRoute> routes = {GramRoute::kPortable, GramRoute::kAuto};
  if (gram_avx2_available()) routes.push_back(GramRoute::kAvx2);
  for (const GramCase& c : {GramCase{1, 40, Fill::kRandom}, GramCase{30, 1031, Fill::kExtremes},
                            GramCase{101, 4099, Fill::kRandom}, GramCase{130, 600, Fill::kAllHigh},
                            GramCase{170, 300, Fill::kRandom}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P);
    const auto f = make_frames<T>(c.n, c.P, c.fill, c.n + 3);
    const std::vector<int64_t> want = direct_gram(f, offset, 0, c.P);
    auto cuts = [&](const std::vector<std::size_t>& at) {
      std::vector<std::size_t> out{0};
      for (std::size_t v : at)
        if (v > out.back() && v < c.n) out.push_back(v);
      out.push_back(c.n);
      return out;
    };
    const std::vector<std::size_t> rows = cuts({5, 29, 64, 100, 165});
    const std::vector<std::size_t> cols = cuts({3, 31, 40, 96, 129});
    for (GramRoute route : routes) {
      SCOPED_TRACE(static_cast<int>(route));
      ExactGram g = make_exact_gram(c.n);
      for (std::size_t a = 0; a + 1 < rows.size(); ++a) {
        for (std::size_t b = 0; b + 1 < cols.size(); ++b) {
          for (auto [q0, q1] : {std::pair{c.P / 3, c.P}, std::pair{std::size_t{0}, c.P / 3}}) {
            ASSERT_TRUE(
                add(f.rows, c.P, q0, q1, rows[a], rows[a + 1], cols[b], cols[b + 1], g, route));
          }
        }
      }
      EXPECT_EQ(g.upper, want);
      if (c.n > 1) {
        const std::vector<int64_t> before = g.upper;
        ASSERT_TRUE(add(f.rows, c.P, 0, c.P, c.n / 2 + 1, c.n, 0, c.n / 2 + 1, g, route));
        EXPECT_EQ(g.upper, before);
      }
    }
  }
  const auto f = make_frames<T>(3, 10, Fill::kRandom, 5);
  ExactGram g = make_exact_gram(3);
  const GramRoute automatic = GramRoute::kAuto;
  EXPECT_FALSE(add(f.rows, f.P, 0, 11, 0, 3, 0, 3, g, automatic));  // past P
  EXPECT_FALSE(add(f.rows, f.P, 0, 10, 0, 3, 1, 4, g, automatic));  // columns past n
  EXPECT_FALSE(add(f.rows, f.P, 0, 10, 2, 1, 0, 3, g, automatic));  // reversed rows
  EXPECT_FALSE(add(f.rows, f.P, 0, 10, 0, 3, 0, 3, g, GramRoute::kBlas));
  ExactGram other = make_exact_gram(4);
  EXPECT_FALSE(add(f.rows, f.P, 0, 10, 0, 3, 0, 3, other, automatic));  // another size
  std::vector<const T*> with_null = f.rows;
  with_null[1] = nullptr;
  EXPECT_FALSE(add(with_null, f.P, 0, 10, 0, 1, 0, 3, g, automatic));
  EXPECT_EQ(g.upper, std::vector<int64_t>(9, 0));  // nothing was added
}

TEST(ExactGramU8, TilesOfTheTriangleFillTheSameG) {
  check_tiles<uint8_t>(128, &add_exact_gram_tile_u8);
}

TEST(ExactGramU16, TilesOfTheTriangleFillTheSameG) {
  check_tiles<uint16_t>(32768, &add_exact_gram_tile_u16);
}

// The positions' orientation: H = X'ᵀ·X' by bands of rows and shares of the frames, and
// S = D·Dᵀ from it, against the direct sums.
TEST(ExactGramU8, ThePositionsOrientation) {
  std::vector<GramRoute> routes = {GramRoute::kPortable, GramRoute::kAuto};
  if (gram_avx2_available()) routes.push_back(GramRoute::kAvx2);
  // Few positions (the dot-product kernel), frames in more than one block with whole and odd
  // pairs, position counts off the sixteen-wide step, a lone frame.
  for (const GramCase& c : {GramCase{5000, 7, Fill::kRandom}, GramCase{130, 64, Fill::kExtremes},
                            GramCase{9, 50, Fill::kAllHigh}, GramCase{1, 3, Fill::kRandom},
                            GramCase{8201, 40, Fill::kExtremes}, GramCase{1, 37, Fill::kRandom}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P);
    const auto f = make_frames<uint8_t>(c.n, c.P, c.fill, c.n + c.P);
    std::vector<int64_t> want(c.P * c.P, 0);
    std::vector<int64_t> a(c.P, 0);
    for (std::size_t j = 0; j < c.n; ++j) {
      for (std::size_t q = 0; q < c.P; ++q) {
        // The centred sum of position q over the frames. The covariance needs it beside H, because
        // n·S = n·H - a·aᵀ.
        a[q] += f.rows[j][q] - 128;
        for (std::size_t r = q; r < c.P; ++r) {
          want[q * c.P + r] += (f.rows[j][q] - 128) * (f.rows[j][r] - 128);
        }
      }
    }
    for (GramRoute route : routes) {
      SCOPED_TRACE(static_cast<int>(route));
      ExactGram h = make_exact_gram(c.P);
      // For P = 7 the rows are filled as 0-2 and 2-7, each from the later half of the frames
      // first. A lone frame gives split = 0, so the second call covers no frames and must still
      // succeed.
      const std::size_t cut = c.P / 3, split = c.n / 2;
      for (auto [i0, i1] : {std::pair{std::size_t{0}, cut}, std::pair{cut, c.P}}) {
        ASSERT_TRUE(add_position_gram_rows_u8(f.rows, c.P, split, c.n, i0, i1, h, route));
        ASSERT_TRUE(add_position_gram_rows_u8(f.rows, c.P, 0, split, i0, i1, h, route));
      }
      EXPECT_EQ(h.upper, want);
      const RealMatrix S = position_covariance_from_gram(h, a, c.n);
      ASSERT_EQ(S.rows, c.P);
      for (std::size_t q = 0; q < c.P; ++q) {
        for (std::size_t r = q; r < c.P; ++r) {
          // n·S exactly, then one division.
          const long double num = static_cast<long double>(c.n) * want[q * c.P + r] -
                                  static_cast<long double>(a[q]) * a[r];
          // The terms of the numerator reach at most about 8201 · 8201 · 16384, or 1.1e12. That is
          // below 2^53, so they are exact in floating point and the cast to Int128 loses nothing.
          EXPECT_EQ(S.at(q, r), divide_rounded(static_cast<Int128>(num), c.n));
          EXPECT_EQ(S.at(r, q), S.at(q, r));
        }
      }
    }
  }
  const auto f = make_frames<uint8_t>(4, 3, Fill::kRandom, 2);
  ExactGram h = make_exact_gram(3);
  EXPECT_FALSE(add_position_gram_rows_u8(f.rows, 3, 0, 5, 0, 3, h));  // past n
  EXPECT_FALSE(add_position_gram_rows_u8(f.rows, 3, 0, 4, 1, 4, h));  // past P
  EXPECT_FALSE(add_position_gram_rows_u8(f.rows, 3, 0, 4, 0, 3, h, GramRoute::kBlas));
  ExactGram wrong = make_exact_gram(4);
  EXPECT_FALSE(add_position_gram_rows_u8(f.rows, 3, 0, 4, 0, 3, wrong));
  EXPECT_EQ(h.upper, std::vector<int64_t>(9, 0));
  // H has 3 positions, so two sums are one too few; on the next line zero frames would mean a
  // division by zero. Both give an empty matrix.
  EXPECT_TRUE(position_covariance_from_gram(h, std::vector<int64_t>(2, 0), 4).empty());
  EXPECT_TRUE(position_covariance_from_gram(h, std::vector<int64_t>(3, 0), 0).empty());
}

// Rectangles of H in blocks of their own, on a grid whose cuts fall on and off the pair
// groups, the frames in two runs: each block holds its entries of H on and above the
// diagonal (zeros below), and S divided from the blocks is S from the whole H, bit for bit.
TEST(ExactGramU8, ThePositionsGramInRectangles) {
  std::vector<GramRoute> routes = {GramRoute::kPortable, GramRoute::kAuto};
  if (gram_avx2_available()) routes.push_back(GramRoute::kAvx2);
  for (const GramCase& c :
       {GramCase{5000, 7, Fill::kRandom}, GramCase{130, 64, Fill::kExtremes},
        GramCase{9, 50, Fill::kAllHigh}, GramCase{1, 3, Fill::kRandom},
        GramCase{8201, 40, Fill::kExtremes}, GramCase{300, 97, Fill::kAllLow}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P);
    const auto f = make_frames<uint8_t>(c.n, c.P, c.fill, c.n * 3 + c.P);
    ExactGram whole = make_exact_gram(c.P);
    std::vector<int64_t> a(c.P, 0);
    for (std::size_t j = 0; j < c.n; ++j) {
      for (std::size_t q = 0; q < c.P; ++q) {
        a[q] += f.rows[j][q] - 128;
        for (std::size_t r = q; r < c.P; ++r) {
          whole.upper[q * c.P + r] += (f.rows[j][q] - 128) * (f.rows[j][r] - 128);
        }
      }
    }
    const RealMatrix want_s = position_covariance_from_gram(whole, a, c.n);
    const auto grid = [&](std::size_t step) {
      std::vector<std::size_t> cuts;
      for (std::size_t q = 0; q < c.P; q += step) cuts.push_back(q);
      cuts.push_back(c.P);
      return cuts;
    };
    const std::vector<std::size_t> row_cuts = grid(std::max<std::size_t>(c.P / 3, 1));
    const std::vector<std::size_t> col_cuts = grid(c.P / 4 + 1);
    const std::size_t split = std::min(c.n / 2 | 1, c.n);
    for (GramRoute route : routes) {
      SCOPED_TRACE(static_cast<int>(route));
      RealMatrix S(c.P, c.P, -1.0);
      for (std::size_t u = 0; u + 1 < row_cuts.size(); ++u) {
        for (std::size_t v = 0; v + 1 < col_cuts.size(); ++v) {
          const std::size_t i0 = row_cuts[u], i1 = row_cuts[u + 1];
          const std::size_t c0 = col_cuts[v], c1 = col_cuts[v + 1];
          std::vector<int64_t> block((i1 - i0) * (c1 - c0), 0);
          for (auto [j0, j1] : {std::pair{std::size_t{0}, split}, std::pair{split, c.n}}) {
            ASSERT_TRUE(
                add_position_gram_block_u8(f.rows, c.P, j0, j1, i0, i1, c0, c1, block, route));
          }
          for (std::size_t q = i0; q < i1; ++q) {
            for (std::size_t r = c0; r < c1; ++r) {
              ASSERT_EQ(block[(q - i0) * (c1 - c0) + r - c0], r >= q ? whole.at(q, r) : 0)
                  << q << "," << r;
            }
          }
          ASSERT_TRUE(position_covariance_of_block(block, a, c.n, i0, i1, c0, c1, S));
        }
      }
      EXPECT_TRUE(S == want_s);
    }
  }
  const auto f = make_frames<uint8_t>(4, 3, Fill::kRandom, 2);
  std::vector<int64_t> block(9, 0);
  EXPECT_FALSE(add_position_gram_block_u8(f.rows, 3, 0, 5, 0, 3, 0, 3, block));  // past n
  EXPECT_FALSE(add_position_gram_block_u8(f.rows, 3, 3, 2, 0, 3, 0, 3, block));  // reversed
  EXPECT_FALSE(add_position_gram_block_u8(f.rows, 3, 0, 4, 0, 4, 0, 3, block));  // past P
  EXPECT_FALSE(add_position_gram_block_u8(f.rows, 3, 0, 4, 0, 3, 2, 1, block));  // reversed
  EXPECT_FALSE(add_position_gram_block_u8(f.rows, 3, 0, 4, 0, 3, 0, 3,
                                          std::span<int64_t>(block).first(8)));  // too small
  EXPECT_FALSE(add_position_gram_block_u8(f.rows, 3, 0, 4, 0, 3, 0, 3, block, GramRoute::kBlas));
  std::vector<const uint8_t*> holed = f.rows;
  holed[2] = nullptr;
  EXPECT_FALSE(add_position_gram_block_u8(holed, 3, 0, 4, 0, 3, 0, 3, block));  // a null row
  EXPECT_EQ(block, std::vector<int64_t>(9, 0));
}

// S from H on any thread count: every entry is n·h - a·aᵀ divided once, and its mirror the
// same double, for sizes off and on the squares the division works in, with sums whose
// products need all 128 bits.
TEST(ExactGram, PositionCovarianceIsTheRoundedQuotientOnAnyThreads) {
  for (const std::size_t P :
       {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{200}}) {
    SCOPED_TRACE(P);
    std::mt19937_64 gen(P);
    ExactGram h = make_exact_gram(P);
    for (int64_t& v : h.upper) v = static_cast<int64_t>(gen() >> 12) - (int64_t{1} << 51);
    std::vector<int64_t> a(P);
    for (int64_t& v : a) v = static_cast<int64_t>(gen() >> 30) - (int64_t{1} << 33);
    const std::size_t n = 4999;
    const RealMatrix one = position_covariance_from_gram(h, a, n, 1);
    ASSERT_EQ(one.rows, P);
    for (std::size_t q = 0; q < P; ++q) {
      for (std::size_t r = q; r < P; ++r) {
        const Int128 num =
            static_cast<Int128>(n) * h.upper[q * P + r] - static_cast<Int128>(a[q]) * a[r];
        ASSERT_EQ(one.at(q, r), divide_rounded(num, n)) << q << " " << r;
        ASSERT_EQ(one.at(r, q), one.at(q, r)) << q << " " << r;
      }
    }
    for (const unsigned threads : {2u, 5u, 0u}) {
      EXPECT_TRUE(position_covariance_from_gram(h, a, n, threads) == one) << threads;
    }
  }
}

TEST(ExactGramU8, BadInputIsAnErrorNotARead) {
  const auto f = make_frames<uint8_t>(3, 10, Fill::kRandom, 3);
  EXPECT_EQ(exact_gram_u8(f.rows, f.P, 0, 11).error, error_code::kArgument);
  EXPECT_EQ(exact_gram_u8(f.rows, f.P, 6, 5).error, error_code::kArgument);
  std::vector<const uint8_t*> with_null = f.rows;
  with_null[1] = nullptr;
  EXPECT_EQ(exact_gram_u8(with_null, f.P, 0, 10).error, error_code::kArgument);
  if (!gram_avx2_available()) {
    EXPECT_EQ(exact_gram_u8(f.rows, f.P, 0, 10, GramRoute::kAvx2).error, error_code::kArgument);
    EXPECT_EQ(exact_gram_u16({}, 0, 0, 0, GramRoute::kAvx2).error, error_code::kArgument);
  }
  EXPECT_TRUE(covariance_from_gram(exact_gram_u8(f.rows, f.P, 0, 11)).empty());
  // A range of no positions is an exact zero.
  const ExactGram empty = exact_gram_u8(f.rows, f.P, 4, 4);
  EXPECT_EQ(empty.error, 0);
  EXPECT_EQ(empty.upper, std::vector<int64_t>(9, 0));

  ExactGram total = exact_gram_u8(f.rows, f.P, 0, 5);
  const auto other = make_frames<uint8_t>(4, 10, Fill::kRandom, 4);
  combine(total, exact_gram_u8(other.rows, other.P, 0, 5));
  EXPECT_EQ(total.error, error_code::kSizeMismatch);
  EXPECT_TRUE(total.upper.empty());
}

TEST(ExactGramU16, BothRoutesEqualTheDirectSum) {
  uint64_t seed = 100;
  for (const GramCase& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "n=" << c.n << " P=" << c.P << " fill=" << static_cast<int>(c.fill));
    const auto f = make_frames<uint16_t>(c.n, c.P, c.fill, seed++);
    // 32768 is the 16-bit counterpart of 128, mapping 0..65535 to -32768..32767.
    const std::vector<int64_t> want = direct_gram(f, 32768, 0, c.P);
    for (GramRoute route : {GramRoute::kBlas, GramRoute::kPortable}) {
      const ExactGram g = exact_gram_u16(f.rows, c.P, 0, c.P, route);
      ASSERT_EQ(g.error, 0);
      EXPECT_EQ(g.upper, want);
    }
  }
}

TEST(ExactGramU16, BandsOfRowsFillTheSameG) {
  for (const GramCase& c :
       {GramCase{1, 40, Fill::kRandom}, GramCase{50, 1031, Fill::kExtremes},
        GramCase{101, 4099, Fill::kAllLow}, GramCase{130, 600, Fill::kAllHigh}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P);
    const auto f = make_frames<uint16_t>(c.n, c.P, c.fill, c.n + 7);
    const std::vector<int64_t> want = direct_gram(f, 32768, 0, c.P);
    ExactGram g = make_exact_gram(c.n);
    std::size_t last = 0;
    for (std::size_t cut : gram_band_bounds(c.n, 7)) {
      if (cut == 0) continue;
      // Each band over two shares of the positions, the later one first.
      ASSERT_TRUE(add_exact_gram_rows_u16(f.rows, c.P, c.P / 3, c.P, last, cut, g));
      ASSERT_TRUE(add_exact_gram_rows_u16(f.rows, c.P, 0, c.P / 3, last, cut, g));
      last = cut;
    }
    EXPECT_EQ(last, c.n);
    EXPECT_EQ(g.upper, want);
  }
  const auto f = make_frames<uint16_t>(3, 10, Fill::kRandom, 5);
  ExactGram g = make_exact_gram(3);
  EXPECT_FALSE(add_exact_gram_rows_u16(f.rows, f.P, 0, 11, 0, 3, g));  // past P
  EXPECT_FALSE(add_exact_gram_rows_u16(f.rows, f.P, 0, 10, 2, 4, g));  // past n
  EXPECT_FALSE(add_exact_gram_rows_u16(f.rows, f.P, 0, 10, 2, 1, g));  // reversed rows
  ExactGram other = make_exact_gram(4);
  EXPECT_FALSE(add_exact_gram_rows_u16(f.rows, f.P, 0, 10, 0, 3, other));  // another size
  std::vector<const uint16_t*> with_null = f.rows;
  with_null[2] = nullptr;
  EXPECT_FALSE(add_exact_gram_rows_u16(with_null, f.P, 0, 10, 0, 1, g));
  EXPECT_EQ(g.upper, std::vector<int64_t>(9, 0));  // nothing was added
}

TEST(ExactGramU16, BandBoundsCoverTheRowsInOrder) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{600}}) {
    for (std::size_t bands : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      const std::vector<std::size_t> b = gram_band_bounds(n, bands);
      ASSERT_FALSE(b.empty());
      EXPECT_EQ(b.front(), 0u);
      EXPECT_EQ(b.back(), n);
      EXPECT_LE(b.size(), bands + 1);
      for (std::size_t k = 1; k < b.size(); ++k) EXPECT_LT(b[k - 1], b[k]);
    }
  }
}

template <class T>
void expect_covariance_close(const Frames<T>& f, const RealMatrix& C, long double tolerance) {
  const std::vector<long double> want = direct_covariance(f);
  long double scale = 0.0L;
  for (long double v : want) scale = std::max(scale, std::fabs(v));
  const std::size_t n = f.rows.size();
  ASSERT_EQ(C.rows, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // The tolerance is relative to the largest entry, not to each one, since small entries come
      // from cancelling large sums. Constant frames have zero covariance, so the floor of 1 turns
      // the bound into an absolute one for them.
      EXPECT_LE(std::fabs(C.at(i, j) - want[i * n + j]), tolerance * std::max(scale, 1.0L))
          << i << "," << j;
      EXPECT_EQ(C.at(i, j), C.at(j, i));
    }
  }
}

TEST(ExactCovariance, MatchesTheDeviationsWithinRounding) {
  for (const GramCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P);
    const auto f8 = make_frames<uint8_t>(c.n, c.P, c.fill, 17);
    expect_covariance_close(f8, covariance_from_gram(exact_gram_u8(f8.rows, c.P, 0, c.P)), 1e-15L);
    const auto f16 = make_frames<uint16_t>(c.n, c.P, c.fill, 18);
    expect_covariance_close(f16, covariance_from_gram(exact_gram_u16(f16.rows, c.P, 0, c.P)),
                            1e-15L);
  }
}

// The covariance made on several threads has the bits of the one made on one, for sizes
// around its blocks of rows (one row short of a block, one past it, a few blocks).
TEST(ExactCovariance, ThreadsChangeNoBit) {
  for (const GramCase& c : {GramCase{31, 700, Fill::kRandom}, GramCase{33, 301, Fill::kExtremes},
                            GramCase{131, 301, Fill::kRandom}, GramCase{64, 97, Fill::kAllHigh}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P);
    const auto f = make_frames<uint8_t>(c.n, c.P, c.fill, 23);
    const ExactGram g = exact_gram_u8(f.rows, c.P, 0, c.P);
    const RealMatrix one = covariance_from_gram(g, 1);
    expect_covariance_close(f, one, 1e-15L);
    for (const unsigned threads : {2u, 5u, 0u}) EXPECT_EQ(covariance_from_gram(g, threads), one);
  }
}

TEST(ExactCovariance, TheDoublePathOfFloatFramesAgreesWithinRounding) {
  const auto f8 = make_frames<uint8_t>(20, 3001, Fill::kRandom, 21);
  std::vector<std::vector<float>> data;
  std::vector<const float*> rows;
  // 8-bit values are exact as floats, so both paths see the same samples and the integer result
  // can serve as the reference.
  for (const auto& r : f8.data) data.emplace_back(r.begin(), r.end());
  for (const auto& r : data) rows.push_back(r.data());
  // Two parts added in a fixed order, then mirrored.
  RealMatrix C = covariance_part_f32(rows, f8.P, 0, 1500);
  const RealMatrix second = covariance_part_f32(rows, f8.P, 1500, f8.P);
  ASSERT_EQ(C.rows, 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    // Groups from the right: (i, j) takes the sum first and (j, i) then copies it, so each upper
    // entry is added to just once, the diagonal included.
    for (std::size_t j = i; j < 20; ++j) C.at(j, i) = C.at(i, j) += second.at(i, j);
  }
  const RealMatrix exact = covariance_from_gram(exact_gram_u8(f8.rows, f8.P, 0, f8.P));
  double scale = 0.0;
  for (double v : exact.data) scale = std::max(scale, std::abs(v));
  for (std::size_t k = 0; k < C.data.size(); ++k) {
    EXPECT_LE(std::abs(C.data[k] - exact.data[k]), 1e-12 * scale) << k;
  }
  EXPECT_TRUE(covariance_part_f32(rows, f8.P, 2, 1).empty());
}

TEST(DivideRounded, RoundsOnceToNearestEven) {
  // Below 2^53 both operands are exact doubles and IEEE division rounds once: the reference.
  std::mt19937_64 gen(5);
  for (int k = 0; k < 20000; ++k) {
    // The shift leaves 53 bits, so the numerator is an exact double; odd k makes it negative.
    const auto num = static_cast<int64_t>(gen() >> 11) * ((k & 1) != 0 ? -1 : 1);
    // The shift runs from 11 to 60, so denominators range from up to 2^53 down to at most 16, and
    // the + 1 rules out zero.
    const uint64_t den = (gen() >> (11 + k % 50)) + 1;
    ASSERT_EQ(divide_rounded(num, den), static_cast<double>(num) / static_cast<double>(den))
        << num << " / " << den;
  }
  // Halfway cases above 2^53, where a conversion to double first would round twice.
  const Int128 two53 = Int128{1} << 53;
  // Doubles are 2 apart from 2^53 on, so a quotient of 2^53 + 1 is a tie. Adding 1 to the product,
  // which is near 2^75, lifts the quotient by only 1 / 4,000,000; a double numerator would lose
  // that and take the tie instead.
  const uint64_t d = 2000ULL * 2000ULL;
  EXPECT_EQ(divide_rounded((two53 + 1) * d, d), 0x1p53);                  // tie: to even
  EXPECT_EQ(divide_rounded((two53 + 1) * d + 1, d), 0x1p53 + 2.0);        // just above
  // 2^53 + 3 lies midway between 2^53 + 2 and 2^53 + 4; the latter has the even last bit, so here
  // the tie goes up.
  EXPECT_EQ(divide_rounded((two53 + 3) * d, d), 0x1p53 + 4.0);            // tie: to even
  // One unit less in magnitude breaks the same tie towards zero, and the negative sign must not
  // change the rounding.
  EXPECT_EQ(divide_rounded(-((two53 + 3) * d - 1), d), -(0x1p53 + 2.0));  // just below
  EXPECT_EQ(divide_rounded(Int128{1} << 100, 1), 0x1p100);
  EXPECT_EQ(divide_rounded(1, 3), 1.0 / 3.0);
  EXPECT_EQ(divide_rounded(0, 9), 0.0);
}

}  // namespace
}  // namespace pca
