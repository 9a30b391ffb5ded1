// The blocked covariance, decomposition and projection against the unblocked formulas, and
// the release of the frames' pages while projecting.

#include "pipeline/decomposition_stage.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <vector>

#include "analysis/exact_gram.h"
#include "analysis/matrix_ops.h"
#include "analysis/units/analysis_units.h"
#include "pipeline/engine.h"
#include "pipeline_fixtures.h"

namespace pca::detail {
namespace {

// The positions' route of 8-bit pages, as the engine takes it.
EigenStage decompose_leading_by_positions(const FramePages& frames, unsigned threads,
                                          int32_t requested, std::optional<double> variance_target,
                                          int32_t at_least = 0) {
  std::vector<const uint8_t*> rows(frames.rows());
  for (std::size_t j = 0; j < rows.size(); ++j) rows[j] = frames.row(j);
  return decompose_rows_by_positions_u8(rows, frames.cols(), threads, requested, variance_target,
                                        at_least);
}

// Every eigenvector of C: the run's one decomposition asked for all of them.
EigenStage decompose_covariance(const RealMatrix& C) {
  return decompose_leading(C, static_cast<int32_t>(C.rows), std::nullopt);
}

U8Matrix random_frames(std::size_t n, std::size_t P, uint32_t seed) {
  test::Lcg g(seed);
  U8Matrix f(n, P);
  for (auto& v : f.data) v = g.byte();
  return f;
}

// D [P][n], straight from the definition.
RealMatrix deviation_matrix(const U8Matrix& frames) {
  RealMatrix D(frames.cols, frames.rows);
  for (std::size_t q = 0; q < frames.cols; ++q) {
    std::vector<double> series(frames.rows);
    for (std::size_t j = 0; j < frames.rows; ++j) series[j] = frames.at(j, q);
    series = units::Subtract_DC_vorel(std::move(series));
    for (std::size_t j = 0; j < frames.rows; ++j) D.at(q, j) = series[j];
  }
  return D;
}

// The frames in pages, as the frame stage leaves them.
FramePages pages_of(const U8Matrix& frames) {
  FramePages pages(frames.rows, frames.cols);
  for (std::size_t j = 0; j < frames.rows; ++j)
    std::copy_n(frames.row(j), frames.cols, pages.row(j));
  return pages;
}

// `split` partial sums over the positions (0: as a run splits them), bands of rows as many.
RealMatrix covariance_of(const U8Matrix& frames, std::size_t split, unsigned threads = 1) {
  const FramePages pages = pages_of(frames);
  return covariance_exact(pages, threads, GramSplit{split, split});
}

Matrix<float> projection_of(const U8Matrix& frames, const RealMatrix& E, std::size_t block,
                            unsigned threads = 1,
                            std::size_t release_bytes = schedule::kReleaseBytes) {
  FramePages pages = pages_of(frames);
  const PageBuffer<float> got = project_releasing(pages, E, block, threads, release_bytes);
  EXPECT_EQ(pages.rows(), 0u);  // the frames are handed back
  Matrix<float> out(got.rows(), got.cols());
  for (std::size_t k = 0; k < got.rows(); ++k) std::copy_n(got.row(k), got.cols(), out.row(k));
  return out;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

TEST(decomposition_stage_test, blocked_equals_the_direct_products) {
  const std::size_t n = 5, P = 53;
  const U8Matrix frames = random_frames(n, P, 7);
  const RealMatrix D = deviation_matrix(frames);
  const RealMatrix Dt = units::RealTransposeMatrix(D).matrix;
  const RealMatrix C_direct = units::RealAxB(Dt, D).matrix;
  ASSERT_EQ(C_direct.rows, n);
  const double scale = max_abs(C_direct.data);

  const EigenStage direct = decompose_covariance(C_direct);
  ASSERT_EQ(direct.error, 0);
  const RealMatrix E_direct = leading_eigenvectors(direct, 3);
  const RealMatrix comp_direct = units::RealAxB(E_direct, Dt).matrix;
  ASSERT_EQ(comp_direct.rows, 3u);
  ASSERT_EQ(comp_direct.cols, P);

  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{52}, P, std::size_t{0}}) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    const RealMatrix C = covariance_of(frames, block);
    ASSERT_EQ(C.rows, n);
    ASSERT_EQ(C.cols, n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(C.at(i, j), C_direct.at(i, j), 1e-12 * scale);
        EXPECT_EQ(C.at(i, j), C.at(j, i));  // mirrored exactly
      }
    }
    const EigenStage eigen = decompose_covariance(C);
    ASSERT_EQ(eigen.eigenvalues.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(eigen.eigenvalues[k], direct.eigenvalues[k], 1e-10 * scale);
      if (k > 0) {
        EXPECT_GE(eigen.eigenvalues[k - 1], eigen.eigenvalues[k]);
      }
    }
    const RealMatrix E = leading_eigenvectors(eigen, 3);
    const Matrix<float> comp = projection_of(frames, E, block);
    ASSERT_EQ(comp.rows, 3u);
    ASSERT_EQ(comp.cols, P);
    for (std::size_t k = 0; k < 3; ++k) {
      std::vector<double> row(comp_direct.row(k), comp_direct.row(k) + P);
      const double s = max_abs(row);
      for (std::size_t q = 0; q < P; ++q) {
        // Single-precision rounding dominates.
        EXPECT_NEAR(comp.at(k, q), comp_direct.at(k, q), 1e-6 * s);
      }
    }
  }
}

TEST(decomposition_stage_test, components_are_rounded_to_single_precision) {
  const U8Matrix frames = random_frames(3, 20, 9);
  const EigenStage eigen = decompose_covariance(covariance_of(frames, 4));
  const RealMatrix E = leading_eigenvectors(eigen, 2);
  const RealMatrix comp =
      units::RealAxB(E, units::RealTransposeMatrix(deviation_matrix(frames)).matrix).matrix;
  const Matrix<float> blocked = projection_of(frames, E, 4);
  std::size_t same = 0;
  for (std::size_t i = 0; i < comp.data.size(); ++i) {
    same += blocked.data[i] == static_cast<float>(comp.data[i]);
  }
  // The same products in another order may differ in the last bit of a few values.
  EXPECT_GE(same, comp.data.size() * 9 / 10);
}

TEST(decomposition_stage_test, two_frames_leave_a_vanishing_second_component) {
  U8Matrix frames(2, 30);
  test::Lcg g(3);
  for (auto& v : frames.data) v = g.byte();
  const EigenStage eigen = decompose_covariance(covariance_of(frames, 8));
  const Matrix<float> comp = projection_of(frames, leading_eigenvectors(eigen, 2), 8);
  ASSERT_EQ(comp.rows, 2u);
  double first = 0.0, second = 0.0;
  for (std::size_t q = 0; q < 30; ++q) {
    const double expect = (frames.at(0, q) - frames.at(1, q)) / std::sqrt(2.0);
    EXPECT_NEAR(std::abs(comp.at(0, q)), std::abs(expect), 1e-4);
    first = std::max(first, std::abs(static_cast<double>(comp.at(0, q))));
    second = std::max(second, std::abs(static_cast<double>(comp.at(1, q))));
  }
  EXPECT_GT(first, 1.0);
  EXPECT_LT(second, 1e-10 * first);
}

// The means made once, each sample less its position's mean, give bit for bit what the
// per-series unit gives, including series whose mean is not a short binary fraction
// (n = 3, 7), positions across the edges of the chunks of means and any thread count.
TEST(decomposition_stage_test, position_means_give_subtract_dc_vorels_deviations_exactly) {
  for (std::size_t n : {1u, 3u, 7u, 200u}) {
    SCOPED_TRACE(testing::Message() << n << " frames");
    const std::size_t P = 4096 + 67;  // more than one chunk of means
    const U8Matrix frames = random_frames(n, P, static_cast<uint32_t>(n));
    const RealMatrix D = deviation_matrix(frames);
    const FramePages pages = pages_of(frames);
    for (unsigned threads : {1u, 3u}) {
      const std::vector<double> means = position_means(pages, threads);
      ASSERT_EQ(means.size(), P);
      for (std::size_t j = 0; j < n; ++j) {
        const uint8_t* row = pages.row(j);
        for (std::size_t q = 0; q < P; ++q) {
          ASSERT_EQ(static_cast<double>(row[q]) - means[q], D.at(q, j))
              << "frame " << j << " position " << q;
        }
      }
    }
  }
  EXPECT_TRUE(position_means(FramePages(0, 100), 1).empty());
}

// The sums are exact and the projection's blocks fixed by the sizes, so neither the
// covariance nor the components change with the thread count.
TEST(decomposition_stage_test, results_do_not_depend_on_the_thread_count) {
  const std::size_t n = 9, P = 5000;
  const U8Matrix frames = random_frames(n, P, 11);
  const RealMatrix C1 = covariance_of(frames, 64, 1);
  const EigenStage eigen = decompose_covariance(C1);
  const RealMatrix E = leading_eigenvectors(eigen, 4);
  const Matrix<float> comp1 = projection_of(frames, E, 64, 1);
  for (unsigned threads : {2u, 3u, 8u, 0u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    EXPECT_EQ(covariance_of(frames, 64, threads), C1);
    EXPECT_EQ(projection_of(frames, E, 64, threads), comp1);
  }
  EXPECT_EQ(covariance_of(frames, 64), C1);
}

// Frames handed back while projecting give the components of the frames held to the end,
// whatever the step of the release and the thread count; pages handed back early would
// read as 0 and show.
TEST(decomposition_stage_test, projection_that_releases_the_frames_changes_no_value) {
  const std::size_t n = 7, P = 3 * 4096 + 123;
  const U8Matrix frames = random_frames(n, P, 21);
  const RealMatrix E = leading_eigenvectors(decompose_covariance(covariance_of(frames, 0)), 3);
  // A release step beyond the frames: nothing goes back before the end.
  const Matrix<float> want = projection_of(frames, E, 0, 1, std::size_t{1} << 40);
  struct Case {
    std::size_t block, release_bytes;
    unsigned threads;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{64, 1, 8}, Case{100, 4096 * n, 3},
                        Case{0, schedule::kReleaseBytes, 0}, Case{P, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << c.block << " " << c.release_bytes << " " << c.threads);
    EXPECT_EQ(covariance_of(frames, c.block, c.threads), covariance_of(frames, c.block, 1));
    EXPECT_EQ(projection_of(frames, E, c.block, c.threads, c.release_bytes), want);
  }
  FramePages none(3, 10);
  EXPECT_EQ(project_releasing(none, RealMatrix(2, 4), 5, 1).rows(), 0u);
  EXPECT_EQ(none.rows(), 0u);
}

// Pages of the frames that the projection is done with are no longer resident: every page
// of a row lying wholly below the last column released, also where one release step covers
// only part of a page (rows that do not start on a page, steps shorter than a page), while
// every page holding a column still to be read stays.
TEST(decomposition_stage_test, released_columns_leave_no_page_resident) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::size_t n, P, release_bytes, advance;
  };
  const Case cases[] = {
      {4, 3 * page + 100, 4 * 1000, 64},   // steps of 1000 columns
      {3, 5 * page + 7, 3 * page, 100},    // steps of a page, not on page bounds
      {2, 2 * page + 1, 1, 64},            // a release at every step
      {5, 4 * page, 5 * (page + 5), 96},   // rows on page bounds, steps a little longer
      {1, 6 * page + 300, 2 * page, 512},  // one frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.P << ", release " << c.release_bytes
                                    << ", advance " << c.advance);
    FramePages frames(c.n, c.P);
    for (std::size_t j = 0; j < c.n; ++j) std::memset(frames.row(j), 1, c.P);
    const std::size_t bytes = c.n * c.P;
    const std::size_t pages = (bytes + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    auto base = reinterpret_cast<std::uintptr_t>(frames.row(0));
    ASSERT_EQ(base % page, 0u);
    ColumnRelease release(frames, c.release_bytes);
    const std::size_t step = std::max<std::size_t>(c.release_bytes / c.n, 1);
    std::size_t released = 0;  // where the release stands, by its steps
    std::size_t kept = 0;      // pages done with but still resident, over all steps
    std::size_t lost = 0;      // pages still needed but handed back
    for (std::size_t q = c.advance; q < c.P; q += c.advance) {
      release.finished_below(q);
      if (q - released >= step) released = q;
      ASSERT_EQ(::mincore(frames.row(0), bytes, resident.data()), 0);
      for (std::size_t p = 0; p < pages; ++p) {
        const std::size_t first = p * page, last = std::min(bytes, first + page);  // [first, last)
        const std::size_t row = first / c.P;
        const bool done = last <= row * c.P + released && (last - 1) / c.P == row;
        // A column still to be read: some byte of the page at a column >= q.
        bool needed = false;
        for (std::size_t r = row; r * c.P < last && !needed; ++r) {
          const std::size_t lo = std::max(first, r * c.P), hi = std::min(last, (r + 1) * c.P);
          needed = lo < hi && hi - r * c.P > q;
        }
        kept += done && (resident[p] & 1) != 0;
        lost += needed && (resident[p] & 1) == 0;
      }
    }
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(lost, 0u);
    for (std::size_t j = 0; j < c.n; ++j) {
      // Whatever was released reads as 0, the rest as written.
      for (std::size_t q = released; q < c.P; ++q) ASSERT_EQ(frames.row(j)[q], 1);
    }
  }
}

// Many frames: the rows of the exact sums are shared out in bands; any split of the
// positions and the rows, on any number of threads, gives the same bits, within rounding of
// the direct product.
TEST(decomposition_stage_test, any_split_of_the_exact_sums_gives_the_same_bits) {
  const std::size_t n = 777, P = 300;
  const U8Matrix frames = random_frames(n, P, 13);
  const RealMatrix D = deviation_matrix(frames);
  const RealMatrix C_direct = units::RealAxB(units::RealTransposeMatrix(D).matrix, D).matrix;
  const double scale = max_abs(C_direct.data);
  const RealMatrix C = covariance_of(frames, 1, 1);
  ASSERT_EQ(C.rows, n);
  double worst = 0.0;
  for (std::size_t i = 0; i < C.data.size(); ++i)
    worst = std::max(worst, std::abs(C.data[i] - C_direct.data[i]));
  EXPECT_LE(worst, 1e-12 * scale);
  EXPECT_EQ(C, units::RealTransposeMatrix(C).matrix);
  struct Case {
    std::size_t partials, bands;
    unsigned threads;
  };
  // With no split asked for: one partial sum a thread, or tiles of the triangle (as many as
  // the thread count makes pay).
  for (const Case& c :
       {Case{7, 1, 5}, Case{1, 16, 3}, Case{3, 5, 8}, Case{300, 2, 4}, Case{0, 0, 0}, Case{0, 0, 1},
        Case{0, 0, 2}, Case{0, 0, 7}, Case{0, 0, 16}}) {
    SCOPED_TRACE(testing::Message() << c.partials << " partials, " << c.bands << " bands, "
                                    << c.threads << " threads");
    const FramePages pages = pages_of(frames);
    EXPECT_EQ(covariance_exact(pages, c.threads, GramSplit{c.partials, c.bands}), C);
  }
}

// 16-bit samples in place: the engine's G the same integers on one thread, on threads that
// outnumber the partial sums (tiles of the triangle, as many as the count makes pay) and
// with partial sums and bands asked for.
TEST(decomposition_stage_test, sixteen_bit_gram_is_the_same_on_every_split) {
  const std::size_t n = 97, P = 1500;
  std::mt19937_64 gen(5);
  std::vector<std::vector<uint16_t>> data(n, std::vector<uint16_t>(P));
  for (auto& row : data) {
    for (uint16_t& v : row) v = static_cast<uint16_t>(gen());
  }
  FrameSamples s;
  s.type = s.stored = SampleType::u16;
  s.n = n;
  s.P = P;
  std::vector<const uint16_t*> rows;
  for (const auto& row : data) {
    s.rows.push_back(row.data());
    rows.push_back(row.data());
  }
  const ExactGram want = exact_gram_u16(rows, P, 0, P, GramRoute::kPortable);
  ASSERT_EQ(want.error, 0);
  for (unsigned threads : {1u, 2u, 7u, 16u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(exact_gram(s, threads).upper, want.upper);
  }
  EXPECT_EQ(exact_gram(s, 3, {}, GramSplit{2, 5}).upper, want.upper);
}

// The positions' covariance by rectangles, with and without a matrix made ahead, on one and
// on several threads: the same bits as the whole H divided at once. The sizes cut the
// triangles on the diagonal in halves (P = 300, 520), leave a last narrow band (520, 47) and
// keep rectangles of a single group (47).
template <class T>
void expect_rectangles_give_the_whole_covariance() {
  struct Case {
    std::size_t n, P;
  };
  std::mt19937_64 gen(11);
  for (const Case& c : {Case{9, 47}, Case{40, 300}, Case{23, 520}}) {
    std::vector<std::vector<T>> data(c.n, std::vector<T>(c.P));
    for (auto& row : data) {
      for (T& v : row) v = static_cast<T>(gen());
    }
    // Every frame's last position at the top of the range and the first at the bottom: the
    // largest sums there are.
    for (auto& row : data) {
      row.back() = std::numeric_limits<T>::max();
      row.front() = 0;
    }
    std::vector<const T*> rows;
    rows.reserve(c.n);
    for (const auto& row : data) rows.push_back(row.data());
    ExactGram h = make_exact_gram(c.P);
    constexpr int64_t offset = sizeof(T) == 1 ? 128 : 32768;
    std::vector<int64_t> want_a(c.P, 0);
    for (const T* row : rows) {
      for (std::size_t q = 0; q < c.P; ++q) want_a[q] += int64_t{row[q]} - offset;
    }
    if constexpr (sizeof(T) == 1) {
      ASSERT_TRUE(add_position_gram_rows_u8(rows, c.P, 0, c.n, 0, c.P, h, GramRoute::kPortable));
    } else {
      ASSERT_TRUE(add_position_gram_rows_u16(rows, c.P, 0, c.n, 0, c.P, h, GramRoute::kPortable));
    }
    const RealMatrix want = position_covariance_from_gram(h, want_a, c.n);
    ASSERT_EQ(want.rows, c.P);
    for (unsigned threads : {1u, 4u, 16u}) {
      for (bool ahead : {false, true}) {
        SCOPED_TRACE(testing::Message() << "P=" << c.P << " threads=" << threads
                                        << (ahead ? " matrix made ahead" : ""));
        std::vector<int64_t> a;
        const RealMatrix S = position_covariance_by_rectangles(
            std::span<const T* const>(rows), c.P, a, threads, {},
            ahead ? blank_positions_matrix(c.P, threads) : std::future<RealMatrix>{});
        EXPECT_EQ(a, want_a);
        EXPECT_EQ(S, want);
      }
    }
  }
}

TEST(decomposition_stage_test, rectangles_of_the_positions_give_the_whole_covariance) {
  expect_rectangles_give_the_whole_covariance<uint8_t>();
  expect_rectangles_give_the_whole_covariance<uint16_t>();
}

TEST(decomposition_stage_test, partials_bands_and_blocks) {
  using namespace schedule;
  EXPECT_EQ(gram_partials(50, 1 << 22), kGramPartials);
  EXPECT_EQ(gram_partials(200, 1 << 20), 2 + kGramSpareBytes / (200 * 200 * 8));
  EXPECT_EQ(gram_partials(200, 3 * kGramShare + 1), 3u);
  EXPECT_EQ(gram_partials(1, 0), 1u);
  // Partial sums of a large frame count stay within twice the covariance and the spare.
  for (std::size_t n : {200u, 1000u, 2000u, 5000u}) {
    EXPECT_LE(gram_partials(n, 1 << 24) * n * n * 8, 2 * n * n * 8 + kGramSpareBytes) << n;
  }
  EXPECT_EQ(gram_partials(100000, 1 << 24), 2u);
  EXPECT_EQ(gram_bands(2000, 3), 22u);
  EXPECT_EQ(gram_bands(50, 1), 1u);  // fewer rows than a band
  EXPECT_EQ(gram_bands(200, 64), 1u);
  EXPECT_EQ(projection_block_positions(200, 17), 17u);
  EXPECT_EQ(projection_block_positions(200, 0) % 64, 0u);
  EXPECT_EQ(projection_block_positions(100000, 0), 64u);
}

// The per-pixel mean absorbs an image added to every frame.
TEST(decomposition_stage_test, an_image_common_to_all_frames_changes_nothing) {
  const std::size_t n = 4, P = 25;
  U8Matrix frames = random_frames(n, P, 5);
  for (auto& v : frames.data) v = static_cast<uint8_t>(v / 2);
  U8Matrix shifted = frames;
  for (std::size_t q = 0; q < P; ++q) {
    for (std::size_t j = 0; j < n; ++j)
      shifted.at(j, q) = static_cast<uint8_t>(frames.at(j, q) + q * 5);
  }
  const EigenStage a = decompose_covariance(covariance_of(frames, 6));
  const EigenStage b = decompose_covariance(covariance_of(shifted, 6));
  const Matrix<float> ca = projection_of(frames, leading_eigenvectors(a, 2), 6);
  const Matrix<float> cb = projection_of(shifted, leading_eigenvectors(b, 2), 6);
  ASSERT_EQ(ca.data.size(), cb.data.size());
  for (std::size_t i = 0; i < ca.data.size(); ++i) EXPECT_NEAR(ca.data[i], cb.data[i], 1e-3);
}

TEST(decomposition_stage_test, empty_and_degenerate_shapes) {
  {
    SCOPED_TRACE("no frames");
    const RealMatrix C = covariance_of(U8Matrix(0, 12), 5);
    EXPECT_EQ(C.rows, 0u);
    const EigenStage e = decompose_covariance(C);
    EXPECT_EQ(choose_components(e, 5, std::nullopt), 0);
  }
  {
    SCOPED_TRACE("no pixels: no component rows");
    const U8Matrix frames(3, 0);
    const EigenStage e = decompose_covariance(covariance_of(frames, 5));
    const int32_t m = choose_components(e, 2, std::nullopt);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(projection_of(frames, leading_eigenvectors(e, m), 5).rows, 0u);
  }
  {
    SCOPED_TRACE("weights that do not fit the frames");
    const U8Matrix frames = random_frames(3, 10, 1);
    EXPECT_EQ(projection_of(frames, RealMatrix(2, 0), 5).rows, 0u);
    EXPECT_EQ(projection_of(frames, RealMatrix(2, 4), 5).rows, 0u);
  }
  {
    SCOPED_TRACE("identical frames: all components equal and zero");
    U8Matrix frames(3, 10);
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t q = 0; q < 10; ++q) frames.at(j, q) = static_cast<uint8_t>(q * 20);
    const EigenStage e = decompose_covariance(covariance_of(frames, 4));
    const Matrix<float> c = projection_of(frames, leading_eigenvectors(e, 3), 4);
    ASSERT_EQ(c.rows, 3u);
    for (float v : c.data) EXPECT_EQ(v, 0.0f);
  }
}

// A failed decomposition is carried on with whatever it returned; nothing breaks.
TEST(decomposition_stage_test, a_failed_decomposition_flows_through) {
  RealMatrix C(2, 2);
  C.at(0, 0) = std::numeric_limits<double>::quiet_NaN();
  C.at(1, 1) = 1.0;
  const EigenStage e = decompose_covariance(C);
  EXPECT_NE(e.error, 0);
  const int32_t m = choose_components(e, 2, std::nullopt);
  EXPECT_LE(static_cast<std::size_t>(m), e.sorted_eigenvectors.rows);
  const RealMatrix E = leading_eigenvectors(e, m);
  const Matrix<float> comp = projection_of(random_frames(2, 10, 4), E, 3);
  EXPECT_TRUE(comp.rows == 0 || (comp.rows == E.rows && E.cols == 2));
  EXPECT_EQ(comp.data.size(), comp.rows * comp.cols);
}

// Frames that outnumber their positions: the P x P covariance of the positions gives the
// eigenvalues (the others zero), the frame weights (the same sign rule) and the components
// of the n x n one up to rounding.
TEST(decomposition_stage_test, both_orientations_give_the_same_components) {
  struct Case {
    std::size_t n, P;
    int32_t m;
    std::optional<double> target;
  };
  for (const Case& c : {Case{40, 12, 3, std::nullopt}, Case{300, 64, 5, std::nullopt},
                        Case{90, 70, 4, std::nullopt}, Case{200, 30, 0, 0.5}}) {
    SCOPED_TRACE(testing::Message() << c.n << " frames of " << c.P << ", m " << c.m);
    ASSERT_TRUE(decompose_by_positions(c.n, c.P, c.m, c.target));
    const U8Matrix frames = random_frames(c.n, c.P, static_cast<uint32_t>(c.n + c.P));
    const FramePages pages = pages_of(frames);
    const EigenStage by_frames = decompose_leading(covariance_exact(pages, 2), c.m, c.target);
    const EigenStage by_positions = decompose_leading_by_positions(pages, 3, c.m, c.target);
    ASSERT_EQ(by_frames.error, 0);
    ASSERT_EQ(by_positions.error, 0);
    ASSERT_EQ(by_positions.eigenvalues.size(), c.n);
    const double scale = by_frames.eigenvalues[0];
    for (std::size_t k = 0; k < c.n; ++k) {
      EXPECT_NEAR(by_positions.eigenvalues[k], by_frames.eigenvalues[k], 1e-11 * scale) << k;
    }
    for (std::size_t k = c.P; k < c.n; ++k) EXPECT_EQ(by_positions.eigenvalues[k], 0.0);
    const RealMatrix& E = by_frames.sorted_eigenvectors;
    const RealMatrix& F = by_positions.sorted_eigenvectors;
    ASSERT_EQ(F.rows, E.rows);
    ASSERT_EQ(F.cols, c.n);
    ASSERT_GT(E.rows, 0u);
    for (std::size_t i = 0; i < E.data.size(); ++i) EXPECT_NEAR(F.data[i], E.data[i], 1e-9) << i;
    const Matrix<float> want = projection_of(frames, E, 0);
    const Matrix<float> got = projection_of(frames, F, 0);
    ASSERT_EQ(got.data.size(), want.data.size());
    double top = 0.0;
    for (float v : want.data) top = std::max(top, std::abs(static_cast<double>(v)));
    for (std::size_t i = 0; i < want.data.size(); ++i) {
      EXPECT_NEAR(got.data[i], want.data[i], 1e-6 * top) << i;
    }
  }
  {
    SCOPED_TRACE("more vectors than components, for the rebuilt frames");
    const U8Matrix frames = random_frames(50, 9, 3);
    const FramePages pages = pages_of(frames);
    const EigenStage a = decompose_leading(covariance_exact(pages, 1), 2, std::nullopt, 4);
    const EigenStage b = decompose_leading_by_positions(pages, 1, 2, std::nullopt, 4);
    EXPECT_EQ(a.sorted_eigenvectors.rows, 4u);
    EXPECT_EQ(b.sorted_eigenvectors.rows, 4u);
    EXPECT_EQ(choose_components(a, 2, std::nullopt), 2);
    EXPECT_EQ(choose_components(b, 2, std::nullopt), 2);
    EXPECT_EQ(decompose_leading(covariance_exact(pages, 1), 3, 0.5, 4).sorted_eigenvectors.rows,
              4u);
    EXPECT_FALSE(decompose_by_positions(50, 9, 2, std::nullopt, 10));
  }
  // More components than positions, fewer frames than positions, no positions: by frames.
  EXPECT_FALSE(decompose_by_positions(40, 12, 13, std::nullopt));
  EXPECT_FALSE(decompose_by_positions(12, 40, 3, std::nullopt));
  EXPECT_FALSE(decompose_by_positions(12, 12, 3, std::nullopt));
  EXPECT_FALSE(decompose_by_positions(5, 0, 3, std::nullopt));
}

TEST(decomposition_stage_test, choose_components) {
  EigenStage e;
  e.eigenvalues = {6.0, 3.0, 1.0, -1e-15};
  e.sorted_eigenvectors = RealMatrix(4, 4);
  struct Case {
    int32_t requested;
    std::optional<double> target;
    int32_t m;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {-3, std::nullopt, 0}, {0, std::nullopt, 0}, {2, std::nullopt, 2}, {9, std::nullopt, 4},
      {9, 0.5, 1},           {0, 0.6, 1},          {0, 0.61, 2},         {0, 0.9, 2},
      {0, 0.95, 3},          {0, 1.0, 3},          {0, 1.5, 4},          {0, 0.0, 0},
      {0, -1.0, 0},          {0, nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested << " / " << c.target.value_or(-99));
    EXPECT_EQ(choose_components(e, c.requested, c.target), c.m);
  }
  EigenStage flat;
  flat.eigenvalues = {0.0, 0.0};
  flat.sorted_eigenvectors = RealMatrix(2, 2);
  EXPECT_EQ(choose_components(flat, 0, 0.9), 1);  // nothing to share: one component
}

}  // namespace
}  // namespace pca::detail
