// The 16-bit pair kernel against 128-bit direct sums, in both orientations.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/exact_gram.h"

namespace pca {
namespace {

enum class Fill {
  kRandom,        // uniform over 0..65535
  kAllHigh,       // 65535 everywhere
  kAllLow,        // 0 everywhere: x' = -32768, whose pair products overflow 32 bits
  kAlternating,   // 0 and 65535 in a checkerboard over frames and positions
  kSignedSmall,   // signed samples in [-300, 300] stored 32768 up: negative high bytes
  kRowConstants,  // each frame one of 0, 255, 32767, 32768, 65535: the low byte's extremes
};

struct Frames {
  std::vector<std::vector<uint16_t>> data;
  std::vector<const uint16_t*> rows;
};

Frames make_frames(std::size_t n, std::size_t P, Fill fill, uint64_t seed) {
  constexpr uint16_t kConstants[] = {0, 255, 32767, 32768, 65535};
  std::mt19937_64 gen(seed);
  Frames f;
  f.data.assign(n, std::vector<uint16_t>(P));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t q = 0; q < P; ++q) {
      uint16_t& v = f.data[j][q];
      switch (fill) {
        case Fill::kRandom:
          v = static_cast<uint16_t>(gen());
          break;
        case Fill::kAllHigh:
          v = 65535;
          break;
        case Fill::kAllLow:
          v = 0;
          break;
        case Fill::kAlternating:
          v = (j + q) % 2 != 0 ? 65535 : 0;
          break;
        case Fill::kSignedSmall:
          v = static_cast<uint16_t>(static_cast<int>(gen() % 601) - 300 + 32768);
          break;
        case Fill::kRowConstants:
          v = kConstants[(j * 3 + seed) % 5];
          break;
      }
    }
  }
  for (const auto& row : f.data) f.rows.push_back(row.data());
  return f;
}

int64_t offset(uint16_t v) { return int64_t{v} - 32768; }

// Upper triangles of G = X'·X'ᵀ (frames) and H = X'ᵀ·X' (positions), summed in 128 bits.
std::vector<int64_t> direct_frames(const Frames& f, std::size_t P) {
  const std::size_t n = f.rows.size();
  std::vector<int64_t> g(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      Int128 s = 0;
      for (std::size_t q = 0; q < P; ++q) {
        s += static_cast<Int128>(offset(f.rows[i][q])) * offset(f.rows[j][q]);
      }
      g[i * n + j] = static_cast<int64_t>(s);
    }
  }
  return g;
}

std::vector<int64_t> direct_positions(const Frames& f, std::size_t P) {
  std::vector<int64_t> h(P * P, 0);
  for (std::size_t q = 0; q < P; ++q) {
    for (std::size_t r = q; r < P; ++r) {
      Int128 s = 0;
      for (const uint16_t* row : f.rows) s += static_cast<Int128>(offset(row[q])) * offset(row[r]);
      h[q * P + r] = static_cast<int64_t>(s);
    }
  }
  return h;
}

std::vector<GramRoute> integer_routes() {
  std::vector<GramRoute> routes = {GramRoute::kPortable, GramRoute::kAuto};
  if (gram_avx2_available()) routes.push_back(GramRoute::kAvx2);
  return routes;
}

struct Case {
  std::size_t n, P;
  Fill fill;
};

// Row counts around the groups of 8 and the tiles (2 x 24, last panels of one or two groups),
// position counts with a lone last one, runs past the 128-pair flush (256 positions) and past
// one packed block (512-4,096 positions).
constexpr Case kFrameCases[] = {
    {1, 1, Fill::kAllLow},         {1, 37, Fill::kRandom},         {2, 17, Fill::kAlternating},
    {7, 1031, Fill::kAllLow},      {8, 258, Fill::kRowConstants},  {9, 4099, Fill::kAllHigh},
    {23, 513, Fill::kSignedSmall}, {24, 257, Fill::kAllLow},       {25, 777, Fill::kRowConstants},
    {49, 1025, Fill::kRandom},     {50, 300, Fill::kAlternating},  {131, 601, Fill::kRowConstants},
    {64, 4103, Fill::kAllLow},     {17, 9000, Fill::kAlternating},
};

TEST(ExactGram16, FramesByFramesEqualsTheDirectSumOnEveryRoute) {
  uint64_t seed = 1;
  for (const Case& c : kFrameCases) {
    SCOPED_TRACE(::testing::Message()
                 << "n=" << c.n << " P=" << c.P << " fill=" << static_cast<int>(c.fill));
    const Frames f = make_frames(c.n, c.P, c.fill, seed++);
    const std::vector<int64_t> want = direct_frames(f, c.P);
    std::vector<GramRoute> routes = integer_routes();
    routes.push_back(GramRoute::kBlas);
    for (GramRoute route : routes) {
      SCOPED_TRACE(static_cast<int>(route));
      const ExactGram whole = exact_gram_u16(f.rows, c.P, 0, c.P, route);
      ASSERT_EQ(whole.error, 0);
      EXPECT_EQ(whole.upper, want);
      // Bands of rows, each over two shares of the positions taken later one first.
      ExactGram g = make_exact_gram(c.n);
      std::size_t last = 0;
      const std::size_t cut = c.P / 3 | 1;  // an odd split leaves a lone position on each side
      for (std::size_t end : gram_band_bounds(c.n, 5)) {
        if (end == 0) continue;
        ASSERT_TRUE(
            add_exact_gram_rows_u16(f.rows, c.P, std::min(cut, c.P), c.P, last, end, g, route));
        ASSERT_TRUE(
            add_exact_gram_rows_u16(f.rows, c.P, 0, std::min(cut, c.P), last, end, g, route));
        last = end;
      }
      EXPECT_EQ(g.upper, want);
    }
  }
}

// Frames outnumbering positions, and the few-positions shapes the positions' Gram is for.
constexpr Case kPositionCases[] = {
    {1, 3, Fill::kRandom},     {5000, 7, Fill::kAllLow},       {300, 64, Fill::kAlternating},
    {9, 50, Fill::kAllHigh},   {1031, 33, Fill::kSignedSmall}, {600, 25, Fill::kRowConstants},
    {2049, 40, Fill::kRandom}, {257, 24, Fill::kAllLow},
};

TEST(ExactGram16, PositionsByPositionsEqualsTheDirectSum) {
  uint64_t seed = 50;
  for (const Case& c : kPositionCases) {
    SCOPED_TRACE(::testing::Message()
                 << "n=" << c.n << " P=" << c.P << " fill=" << static_cast<int>(c.fill));
    const Frames f = make_frames(c.n, c.P, c.fill, seed++);
    const std::vector<int64_t> want = direct_positions(f, c.P);
    for (GramRoute route : integer_routes()) {
      SCOPED_TRACE(static_cast<int>(route));
      ExactGram h = make_exact_gram(c.P);
      const std::size_t cut = c.P / 3, split = c.n / 2 | 1;
      for (auto [i0, i1] : {std::pair{std::size_t{0}, cut}, std::pair{cut, c.P}}) {
        ASSERT_TRUE(
            add_position_gram_rows_u16(f.rows, c.P, std::min(split, c.n), c.n, i0, i1, h, route));
        ASSERT_TRUE(
            add_position_gram_rows_u16(f.rows, c.P, 0, std::min(split, c.n), i0, i1, h, route));
      }
      EXPECT_EQ(h.upper, want);
    }
  }
}

// Rectangles of H on row and column grids that differ, so that rectangles cross the diagonal
// anywhere, over two runs of frames: together the same H. 9001 frames take three blocks of an
// odd length; a rectangle wholly below the diagonal adds nothing.
TEST(ExactGram16, RectanglesOfThePositionsTriangleFillTheSameH) {
  uint64_t seed = 70;
  std::vector<Case> cases(std::begin(kPositionCases), std::end(kPositionCases));
  cases.push_back({9001, 20, Fill::kRandom});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "n=" << c.n << " P=" << c.P << " fill=" << static_cast<int>(c.fill));
    const Frames f = make_frames(c.n, c.P, c.fill, seed++);
    const std::vector<int64_t> want = direct_positions(f, c.P);
    auto grid = [&](std::size_t step) {
      std::vector<std::size_t> cuts;
      for (std::size_t q = 0; q < c.P; q += step) cuts.push_back(q);
      cuts.push_back(c.P);
      return cuts;
    };
    const std::vector<std::size_t> row_cuts = grid(std::max<std::size_t>(c.P / 3, 1));
    const std::vector<std::size_t> col_cuts = grid(c.P / 4 + 1);
    const std::size_t split = std::min(c.n / 2 | 1, c.n);
    std::vector<int64_t> a(c.P, 0);
    for (const uint16_t* row : f.rows) {
      for (std::size_t q = 0; q < c.P; ++q) a[q] += offset(row[q]);
    }
    ExactGram whole = make_exact_gram(c.P);
    whole.upper = want;
    const RealMatrix want_s = position_covariance_from_gram(whole, a, c.n);
    for (GramRoute route : integer_routes()) {
      SCOPED_TRACE(static_cast<int>(route));
      ExactGram h = make_exact_gram(c.P);
      // The same rectangles in blocks of their own, each divided into its part of S.
      RealMatrix S(c.P, c.P, -1.0);
      for (std::size_t u = 0; u + 1 < row_cuts.size(); ++u) {
        for (std::size_t v = 0; v + 1 < col_cuts.size(); ++v) {
          const std::size_t i0 = row_cuts[u], i1 = row_cuts[u + 1];
          const std::size_t c0 = col_cuts[v], c1 = col_cuts[v + 1];
          std::vector<int64_t> block((i1 - i0) * (c1 - c0), 0);
          for (auto [j0, j1] : {std::pair{std::size_t{0}, split}, std::pair{split, c.n}}) {
            ASSERT_TRUE(add_position_gram_tile_u16(f.rows, c.P, j0, j1, i0, i1, c0, c1, h, route));
            ASSERT_TRUE(
                add_position_gram_block_u16(f.rows, c.P, j0, j1, i0, i1, c0, c1, block, route));
          }
          for (std::size_t q = i0; q < i1; ++q) {
            for (std::size_t r = c0; r < c1; ++r) {
              ASSERT_EQ(block[(q - i0) * (c1 - c0) + r - c0], r >= q ? want[q * c.P + r] : 0);
            }
          }
          ASSERT_TRUE(position_covariance_of_block(block, a, c.n, i0, i1, c0, c1, S));
        }
      }
      EXPECT_EQ(h.upper, want);
      EXPECT_TRUE(S == want_s);
      if (c.P >= 2) {
        ExactGram below = make_exact_gram(c.P);
        ASSERT_TRUE(add_position_gram_tile_u16(f.rows, c.P, 0, c.n, c.P / 2 + 1, c.P, 0,
                                               c.P / 2 + 1, below, route));
        EXPECT_EQ(below.upper, std::vector<int64_t>(c.P * c.P, 0));
      }
    }
  }
  const Frames f = make_frames(4, 3, Fill::kRandom, 2);
  ExactGram h = make_exact_gram(3);
  EXPECT_FALSE(add_position_gram_tile_u16(f.rows, 3, 0, 5, 0, 3, 0, 3, h));  // past n
  EXPECT_FALSE(add_position_gram_tile_u16(f.rows, 3, 3, 2, 0, 3, 0, 3, h));  // reversed frames
  EXPECT_FALSE(add_position_gram_tile_u16(f.rows, 3, 0, 4, 0, 4, 0, 3, h));  // rows past P
  EXPECT_FALSE(add_position_gram_tile_u16(f.rows, 3, 0, 4, 0, 3, 2, 1, h));  // reversed columns
  EXPECT_FALSE(add_position_gram_tile_u16(f.rows, 3, 0, 4, 0, 3, 0, 3, h, GramRoute::kBlas));
  ExactGram wrong = make_exact_gram(4);
  EXPECT_FALSE(add_position_gram_tile_u16(f.rows, 3, 0, 4, 0, 3, 0, 3, wrong));
  EXPECT_EQ(h.upper, std::vector<int64_t>(9, 0));
  std::vector<int64_t> block(4, 0);
  EXPECT_FALSE(add_position_gram_block_u16(f.rows, 3, 0, 4, 0, 3, 0, 2, block));  // too small
  EXPECT_FALSE(add_position_gram_block_u16(f.rows, 3, 0, 4, 2, 4, 0, 2, block));  // past P
  EXPECT_EQ(block, std::vector<int64_t>(4, 0));
  RealMatrix S(3, 3, 7.0);
  const std::vector<int64_t> a(3, 1);
  EXPECT_FALSE(position_covariance_of_block(block, a, 4, 0, 3, 0, 2, S));  // block too small
  EXPECT_FALSE(position_covariance_of_block(block, a, 4, 1, 3, 2, 4, S));  // past S
  EXPECT_FALSE(position_covariance_of_block(block, std::vector<int64_t>(2, 1), 4, 0, 2, 0, 2, S));
  EXPECT_FALSE(position_covariance_of_block(block, a, 0, 0, 2, 0, 2, S));  // no frames
  EXPECT_TRUE(S == RealMatrix(3, 3, 7.0));
}

// G and H of the same frames are X'·X'ᵀ and X'ᵀ·X': the same trace and the same sum of squared
// entries (both are the sums of the squared singular values, and of their squares), and the
// centred forms' traces agree (n²·C against n·S), all exactly.
TEST(ExactGram16, TheTwoOrientationsAgree) {
  for (const Case& c : {Case{70, 40, Fill::kRandom}, Case{33, 90, Fill::kAlternating},
                        Case{48, 48, Fill::kSignedSmall}, Case{26, 300, Fill::kAllLow}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P);
    const Frames f = make_frames(c.n, c.P, c.fill, c.n * c.P);
    const ExactGram g = exact_gram_u16(f.rows, c.P, 0, c.P);
    ExactGram h = make_exact_gram(c.P);
    ASSERT_TRUE(add_position_gram_rows_u16(f.rows, c.P, 0, c.n, 0, c.P, h));
    ASSERT_EQ(g.error, 0);
    auto trace_and_squares = [](const ExactGram& m) {
      Int128 trace = 0, squares = 0;
      for (std::size_t i = 0; i < m.n; ++i) {
        trace += m.at(i, i);
        for (std::size_t j = i; j < m.n; ++j) {
          squares += static_cast<Int128>(m.at(i, j)) * m.at(i, j) * (j == i ? 1 : 2);
        }
      }
      return std::pair{trace, squares};
    };
    EXPECT_TRUE(trace_and_squares(g) == trace_and_squares(h));
    // n²·tr C = n²·tr G - n·s with s = 1ᵀ·G·1 = Σ a_q², and n·tr S = n·tr H - Σ a_q².
    std::vector<int64_t> a(c.P, 0);
    for (const uint16_t* row : f.rows) {
      for (std::size_t q = 0; q < c.P; ++q) a[q] += offset(row[q]);
    }
    Int128 s = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t j = 0; j < c.n; ++j) s += g.at(std::min(i, j), std::max(i, j));
    }
    Int128 a2 = 0;
    for (int64_t v : a) a2 += static_cast<Int128>(v) * v;
    EXPECT_TRUE(s == a2);
    const RealMatrix C = covariance_from_gram(g);
    const RealMatrix S = position_covariance_from_gram(h, a, c.n);
    long double trace_c = 0, trace_s = 0;
    for (std::size_t i = 0; i < c.n; ++i) trace_c += C.at(i, i);
    for (std::size_t q = 0; q < c.P; ++q) trace_s += S.at(q, q);
    EXPECT_NEAR(static_cast<double>(trace_c), static_cast<double>(trace_s),
                1e-12 * static_cast<double>(trace_s) + 1e-9);
  }
}

TEST(ExactGram16, BadPositionsInputIsRefusedAndAddsNothing) {
  const Frames f = make_frames(4, 3, Fill::kRandom, 2);
  ExactGram h = make_exact_gram(3);
  EXPECT_FALSE(add_position_gram_rows_u16(f.rows, 3, 0, 5, 0, 3, h));  // past n
  EXPECT_FALSE(add_position_gram_rows_u16(f.rows, 3, 3, 2, 0, 3, h));  // reversed frames
  EXPECT_FALSE(add_position_gram_rows_u16(f.rows, 3, 0, 4, 1, 4, h));  // past P
  EXPECT_FALSE(add_position_gram_rows_u16(f.rows, 3, 0, 4, 0, 3, h, GramRoute::kBlas));
  if (!gram_avx2_available()) {
    EXPECT_FALSE(add_position_gram_rows_u16(f.rows, 3, 0, 4, 0, 3, h, GramRoute::kAvx2));
    ExactGram g = make_exact_gram(4);
    EXPECT_FALSE(add_exact_gram_rows_u16(f.rows, 3, 0, 3, 0, 4, g, GramRoute::kAvx2));
  }
  ExactGram wrong = make_exact_gram(4);
  EXPECT_FALSE(add_position_gram_rows_u16(f.rows, 3, 0, 4, 0, 3, wrong));
  std::vector<const uint16_t*> with_null = f.rows;
  with_null[3] = nullptr;
  EXPECT_FALSE(add_position_gram_rows_u16(with_null, 3, 0, 4, 0, 3, h));
  EXPECT_EQ(h.upper, std::vector<int64_t>(9, 0));
  EXPECT_EQ(wrong.upper, std::vector<int64_t>(16, 0));
}

// Operands within 2^53 are divided as doubles; past it through the 128-bit quotient. The same
// quotient scaled past 2^53 takes the second way and must give the same double.
TEST(DivideRounded, BothWaysGiveTheSameDouble) {
  std::mt19937_64 gen(9);
  for (int k = 0; k < 20000; ++k) {
    const auto num = static_cast<int64_t>(gen() >> (11 + k % 40)) * ((k & 1) != 0 ? -1 : 1);
    const uint64_t den = (gen() >> (11 + k % 53)) + 1;
    const double want = static_cast<double>(num) / static_cast<double>(den);
    ASSERT_EQ(divide_rounded(num, den), want) << num << " / " << den;
    // The numerator past 2^53 (the quotient scaled by 2^60, exactly), then the numerator and
    // the denominator both (den·2^s in [2^63, 2^64)).
    ASSERT_EQ(divide_rounded(static_cast<Int128>(num) << 60, den), std::ldexp(want, 60))
        << num << " / " << den;
    const int s = std::countl_zero(den);
    ASSERT_EQ(divide_rounded(static_cast<Int128>(num) << s, den << s), want) << num << " / " << den;
  }
}

}  // namespace
}  // namespace pca
