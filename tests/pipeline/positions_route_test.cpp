// Frames that outnumber their positions, at every depth, with preprocessing and in the stack
// engine: the decomposition through the positions' covariance against the frame-by-frame one
// (eigenvalues, vectors with their sign rule, weights, components), on fixtures where both run.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/engine.h"
#include "pipeline/memory_ceiling.h"
#include "pipeline/stack_pca.h"
#include "pipeline_fixtures.h"
#include "support/address_space.h"

#if defined(__SANITIZE_ADDRESS__)
#define POSITIONS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POSITIONS_UNDER_ASAN 1
#endif
#endif

namespace pca::detail {
namespace {

// Frames of P samples: `rank` random patterns mixed with random weights over a random
// offset (rank 0: every sample random), so that the covariance has at most `rank` non-zero
// eigenvalues; 16-bit samples span most of their range, float ones hold fractions.
TypedPages typed_frames(SampleType type, std::size_t n, std::size_t P, std::size_t rank,
                        uint32_t seed) {
  test::Lcg g(seed);
  const auto uniform = [&g] { return static_cast<double>(g.next() % 100000) / 100000.0; };
  std::vector<double> patterns(rank * P), base(P);
  for (double& v : patterns) v = uniform() - 0.5;
  for (double& v : base) v = uniform();
  TypedPages pages(type, n, P);
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<double> w(rank);
    for (double& v : w) v = uniform() - 0.5;
    for (std::size_t q = 0; q < P; ++q) {
      double x = rank == 0 ? uniform() : base[q];
      for (std::size_t k = 0; k < rank; ++k) x += w[k] * patterns[k * P + q];
      x = std::clamp(x, 0.0, 1.0);
      if (type == SampleType::u16) {
        pages.u16.row(j)[q] = static_cast<uint16_t>(std::lround(x * 65535.0));
      } else if (type == SampleType::f32) {
        pages.f32.row(j)[q] = static_cast<float>(x * 1000.0 - 300.0);
      } else {
        pages.u8.row(j)[q] = static_cast<uint8_t>(std::lround(x * 255.0));
      }
    }
  }
  return pages;
}

// The vectors of a decomposition through the positions against the frame-by-frame ones: the
// same eigenvalues (to 1e-9 of the largest; n - P of them exactly 0), the same number of
// vectors and, where the eigenvalues are apart, the same vectors, sign included.
// Every vector is a unit eigenvector of the frames' covariance C with its eigenvalue.
void expect_same_decomposition(const EigenStage& by_positions, const EigenStage& by_frames,
                               const RealMatrix& C, std::size_t P) {
  ASSERT_EQ(by_positions.error, 0);
  ASSERT_EQ(by_frames.error, 0);
  const std::size_t n = by_frames.eigenvalues.size();
  ASSERT_EQ(by_positions.eigenvalues.size(), n);
  const double top = std::abs(by_frames.eigenvalues[0]);
  ASSERT_GT(top, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(by_positions.eigenvalues[k], by_frames.eigenvalues[k], 1e-9 * top) << k;
  }
  // S has P eigenvalues (some maybe rounding about 0); the other n - P are exactly 0.
  EXPECT_GE(std::count(by_positions.eigenvalues.begin(), by_positions.eigenvalues.end(), 0.0),
            static_cast<std::ptrdiff_t>(n - P));
  const RealMatrix& F = by_positions.sorted_eigenvectors;
  const RealMatrix& E = by_frames.sorted_eigenvectors;
  ASSERT_EQ(F.rows, E.rows);
  ASSERT_EQ(F.cols, n);
  ASSERT_GT(F.rows, 0u);
  for (std::size_t k = 0; k < F.rows; ++k) {
    const double value = by_frames.eigenvalues[k];
    double norm = 0.0, residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      norm += F.at(k, i) * F.at(k, i);
      double ce = 0.0;
      for (std::size_t j = 0; j < n; ++j) ce += C.at(i, j) * F.at(k, j);
      residual = std::max(residual, std::abs(ce - value * F.at(k, i)));
    }
    EXPECT_NEAR(norm, 1.0, 1e-12) << k;
    EXPECT_LT(residual, 1e-9 * top) << k;
    const double gap_before = k == 0 ? top : by_frames.eigenvalues[k - 1] - value;
    const double gap_after = k + 1 < n ? value - by_frames.eigenvalues[k + 1] : top;
    if (std::min(gap_before, gap_after) < 1e-6 * top) continue;  // repeated: any basis
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(F.at(k, j), E.at(k, j), 1e-8) << k << "," << j;
  }
}

struct Route {
  const char* what;
  SampleType type;
  std::size_t n, P, rank;
  int32_t requested;
  std::optional<double> target;
  int32_t at_least;
};

const Route kRoutes[] = {
    {"16-bit, random", SampleType::u16, 120, 9, 0, 3, std::nullopt, 0},
    {"16-bit, a share of the variance", SampleType::u16, 70, 12, 0, 0, 0.8, 0},
    {"16-bit, more vectors for the rebuilt frames", SampleType::u16, 60, 7, 0, 2, std::nullopt, 5},
    {"16-bit, rank 2 of 10 positions", SampleType::u16, 80, 10, 2, 2, std::nullopt, 0},
    {"float, random", SampleType::f32, 90, 11, 0, 4, std::nullopt, 0},
    {"float, a share of the variance", SampleType::f32, 50, 6, 0, 1, 0.95, 3},
    {"float, rank 3 of 8 positions", SampleType::f32, 64, 8, 3, 3, std::nullopt, 0},
    {"8-bit through the typed stage", SampleType::u8, 70, 9, 0, 3, std::nullopt, 0},
};

TEST(positions_route_test, typed_frames_give_the_frame_by_frame_decomposition) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(decompose_by_positions(r.n, r.P, std::max(r.requested, r.at_least), r.target));
    const TypedPages pages = typed_frames(r.type, r.n, r.P, r.rank, static_cast<uint32_t>(r.n));
    const RealMatrix C = typed_covariance(pages, 2);
    const EigenStage by_frames = decompose_leading(C, r.requested, r.target, r.at_least);
    for (const unsigned threads : {1u, 5u}) {
      SCOPED_TRACE(threads);
      const EigenStage by_positions =
          typed_decompose(pages, threads, r.requested, r.target, r.at_least);
      expect_same_decomposition(by_positions, by_frames, C, r.P);
      EXPECT_EQ(choose_components(by_positions, r.requested, r.target),
                choose_components(by_frames, r.requested, r.target));
    }
    // The components made from either set of vectors agree to the floats' rounding.
    TypedPages a = typed_frames(r.type, r.n, r.P, r.rank, static_cast<uint32_t>(r.n));
    TypedPages b = typed_frames(r.type, r.n, r.P, r.rank, static_cast<uint32_t>(r.n));
    const PageBuffer<float> want = typed_project_releasing(a, by_frames.sorted_eigenvectors, 1);
    const PageBuffer<float> got = typed_project_releasing(
        b, typed_decompose(pages, 1, r.requested, r.target, r.at_least).sorted_eigenvectors, 1);
    ASSERT_EQ(got.rows(), want.rows());
    for (std::size_t k = 0; k < want.rows(); ++k) {
      double scale = 0.0;
      for (const float v : want.row_span(k)) scale = std::max(scale, std::abs(double{v}));
      for (std::size_t q = 0; q < r.P; ++q) {
        EXPECT_NEAR(got.row(k)[q], want.row(k)[q], 1e-5 * scale) << k << "," << q;
      }
    }
  }
}

TEST(positions_route_test, a_repeated_eigenvalue_follows_the_tie_rule) {
  // Frames +a, -a, +b, -b over and over, a and b orthogonal with the same norm: the
  // covariance has one eigenvalue twice and no other.
  const std::size_t n = 64, P = 4;
  const double a[P] = {1.0, 1.0, 0.0, 0.0}, b[P] = {0.0, 0.0, 1.0, -1.0};
  for (const SampleType type : {SampleType::u16, SampleType::f32}) {
    SCOPED_TRACE(type == SampleType::u16 ? "16-bit" : "float");
    TypedPages pages(type, n, P);
    for (std::size_t j = 0; j < n; ++j) {
      const double* d = j % 4 < 2 ? a : b;
      const double s = j % 2 == 0 ? 1.0 : -1.0;
      for (std::size_t q = 0; q < P; ++q) {
        const double x = 30000.0 + 1000.0 * s * d[q];
        if (type == SampleType::u16) {
          pages.u16.row(j)[q] = static_cast<uint16_t>(x);
        } else {
          pages.f32.row(j)[q] = static_cast<float>(x);
        }
      }
    }
    const RealMatrix C = typed_covariance(pages, 1);
    const EigenStage by_frames = decompose_leading(C, 2, std::nullopt);
    const EigenStage by_positions = typed_decompose(pages, 1, 2, std::nullopt);
    expect_same_decomposition(by_positions, by_frames, C, P);
    EXPECT_NEAR(by_positions.eigenvalues[0], by_positions.eigenvalues[1],
                1e-12 * by_positions.eigenvalues[0]);
    EXPECT_NEAR(by_positions.eigenvalues[2], 0.0, 1e-9 * by_positions.eigenvalues[0]);
    const RealMatrix& F = by_positions.sorted_eigenvectors;
    double dot = 0.0;
    for (std::size_t j = 0; j < n; ++j) dot += F.at(0, j) * F.at(1, j);
    // The tie is exact in S: as the frame-by-frame ordering does for exactly equal
    // eigenvalues, both rows are the eigenvector of the first of them.
    ASSERT_EQ(by_positions.eigenvalues[0], by_positions.eigenvalues[1]);
    EXPECT_NEAR(dot, 1.0, 1e-12);
  }
}

// The stack of TypedPages as the stack engine sees it: [n][W][H], position x * H + y.
StackView stack_of(const TypedPages& pages, std::size_t W, std::size_t H) {
  const std::size_t n = pages.rows();
  switch (pages.type) {
    case SampleType::u16:
      return contiguous_stack(pages.u16.row(0), StackSample::u16, n, W, H);
    case SampleType::f32:
      return contiguous_stack(pages.f32.row(0), StackSample::f32, n, W, H);
    case SampleType::u8:
      break;
    default:  // the frame readers make no other sample type
      break;
  }
  return contiguous_stack(pages.u8.row(0), StackSample::u8, n, W, H);
}

// The pages' own W x H frames as a [n][H][W] stack: pixel (x, y) at page column x * H + y.
StackView frames_of(const TypedPages& pages, std::size_t W, std::size_t H) {
  StackView v = stack_of(pages, W, H);
  std::swap(v.height, v.width);
  std::swap(v.row_stride, v.column_stride);
  return v;
}

TEST(positions_route_test, preprocessed_frames_give_the_frame_by_frame_decomposition) {
  struct Case {
    const char* what;
    SampleType type;
    Normalise normalise;
    std::vector<std::size_t> kept;  // of 6 x 5 = 30 positions
    int32_t requested;
    std::optional<double> target;
    int32_t at_least;
  };
  const std::vector<std::size_t> region = {6, 7, 8, 11, 12, 13, 16, 17, 18};
  const std::vector<std::size_t> masked = {0, 2, 3, 9, 14, 20, 21, 27, 29};
  std::vector<std::size_t> all(30);
  for (std::size_t q = 0; q < all.size(); ++q) all[q] = q;
  const Case cases[] = {
      {"16-bit region", SampleType::u16, Normalise::none, region, 3, std::nullopt, 0},
      {"16-bit mask, frame normalisation", SampleType::u16, Normalise::frame, masked, 2,
       std::nullopt, 4},
      {"16-bit, pixel normalisation", SampleType::u16, Normalise::pixel, all, 4, std::nullopt, 0},
      {"float region, pixel normalisation", SampleType::f32, Normalise::pixel, region, 0, 0.9, 0},
      {"float mask", SampleType::f32, Normalise::none, masked, 3, std::nullopt, 0},
      {"8-bit mask, frame normalisation", SampleType::u8, Normalise::frame, masked, 3, std::nullopt,
       0},
      {"8-bit region", SampleType::u8, Normalise::none, region, 2, std::nullopt, 0},
  };
  const std::size_t n = 48, W = 6, H = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(
        decompose_by_positions(n, c.kept.size(), std::max(c.requested, c.at_least), c.target));
    const TypedPages source = typed_frames(c.type, n, W * H, 0, 29);
    const RealMatrix C = stack_covariance_at(stack_of(source, W, H), c.kept, c.normalise, 1);
    const EigenStage by_frames = decompose_leading(C, c.requested, c.target, c.at_least);
    TypedPages pages = typed_frames(c.type, n, W * H, 0, 29);
    const PreprocessedStage got =
        preprocessed_stage(pages, W, H, c.normalise, c.kept, c.requested, c.target, c.at_least, 3);
    expect_same_decomposition(got.eigen, by_frames, C, c.kept.size());
    ASSERT_EQ(got.components.rows(), by_frames.sorted_eigenvectors.rows);
    std::vector<float> want(by_frames.sorted_eigenvectors.rows * W * H, 0.0f);
    stack_project_at(stack_of(source, W, H), c.kept, by_frames.sorted_eigenvectors, c.normalise, 1,
                     want.data(), W * H, nullptr);
    for (std::size_t k = 0; k < got.components.rows(); ++k) {
      double scale = 0.0;
      for (const std::size_t q : c.kept)
        scale = std::max(scale, std::abs(double{want[k * W * H + q]}));
      for (const std::size_t q : c.kept) {
        EXPECT_NEAR(got.components.row(k)[q], want[k * W * H + q], 1e-5 * scale) << k << "," << q;
      }
    }
  }
}

TEST(positions_route_test, stack_engine_gives_the_frame_by_frame_result) {
  struct Case {
    const char* what;
    SampleType type;
    Normalise normalise;
    std::optional<Region> roi;
    bool mask;
  };
  const Case cases[] = {
      {"16-bit", SampleType::u16, Normalise::none, std::nullopt, false},
      {"8-bit, a region", SampleType::u8, Normalise::none, Region{1, 1, 3, 2}, false},
      {"float, frame normalisation", SampleType::f32, Normalise::frame, std::nullopt, false},
      {"16-bit mask, pixel normalisation", SampleType::u16, Normalise::pixel, std::nullopt, true},
  };
  const std::size_t n = 40, h = 3, w = 5;  // 15 pixels
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TypedPages source = typed_frames(c.type, n, h * w, 0, 41);
    const StackView stack = stack_of(source, h, w);  // [n][h][w]
    StackOptions options;
    options.components = 3;
    options.normalise = c.normalise;
    options.roi = c.roi;
    options.threads = 2;
    if (c.mask) {
      options.mask.assign(h * w, 1);
      options.mask[2] = options.mask[7] = options.mask[13] = 0;
    }
    std::vector<std::size_t> used;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const bool inside = !c.roi || (x >= c.roi->x && x < c.roi->x + c.roi->width &&
                                       y >= c.roi->y && y < c.roi->y + c.roi->height);
        if (inside && (options.mask.empty() || options.mask[y * w + x] != 0)) {
          used.push_back(y * w + x);
        }
      }
    }
    ASSERT_TRUE(decompose_by_positions(n, used.size(), 3, std::nullopt));
    const StackResult got = stack_pca(stack, options);
    const RealMatrix C = stack_covariance_at(stack, used, c.normalise);
    const StackEigen want = stack_decompose(C, 3);
    EigenStage by_frames{want.eigenvalues, want.leading, want.error, {}};
    ASSERT_EQ(got.components, 3u);
    EigenStage by_positions;
    by_positions.eigenvalues = got.eigenvalues;
    by_positions.sorted_eigenvectors = RealMatrix(3, n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < 3; ++k) {
        by_positions.sorted_eigenvectors.at(k, j) = got.weights[j * 3 + k];
      }
    }
    expect_same_decomposition(by_positions, by_frames, C, used.size());
    std::vector<float> components(3 * h * w, 0.0f);
    std::vector<double> mean(h * w, 0.0);
    stack_project_at(stack, used, want.leading, c.normalise, 1, components.data(), h * w,
                     mean.data());
    for (std::size_t k = 0; k < 3; ++k) {
      double scale = 0.0;
      for (const std::size_t q : used)
        scale = std::max(scale, std::abs(double{components[k * h * w + q]}));
      for (const std::size_t q : used) {
        EXPECT_NEAR(got.component_data[k * h * w + q], components[k * h * w + q], 1e-5 * scale);
      }
    }
    for (const std::size_t q : used) EXPECT_DOUBLE_EQ(got.mean[q], mean[q]);
  }
}

// The solver asked for reaches the positions' decomposition on every route of the engine:
// pages of each depth, double pages, and the kept positions with and without a normalisation.
// A route that dropped the choice would give all n eigenvalues of the dense solver.
TEST(positions_route_test, every_route_takes_the_solver_it_is_asked_for) {
  struct Case {
    const char* what;
    SampleType type;  // f64: the float frames as double pages
    Normalise normalise;
    bool region;  // the middle 14 x 14 positions, or all 16 x 16
  };
  const Case cases[] = {
      {"8-bit", SampleType::u8, Normalise::none, false},
      {"16-bit", SampleType::u16, Normalise::none, false},
      {"float", SampleType::f32, Normalise::none, false},
      {"double", SampleType::f64, Normalise::none, false},
      {"16-bit region", SampleType::u16, Normalise::none, true},
      {"float, pixel normalisation", SampleType::f32, Normalise::pixel, false},
      {"8-bit region, frame normalisation", SampleType::u8, Normalise::frame, true},
  };
  const std::size_t n = 600, W = 16, H = 16, P = W * H, m = 3;
  std::vector<std::size_t> region;
  for (std::size_t x = 1; x + 1 < W; ++x) {
    for (std::size_t y = 1; y + 1 < H; ++y) region.push_back(x * H + y);
  }
  const auto frames = [&](SampleType type) {
    TypedPages pages = typed_frames(type == SampleType::f64 ? SampleType::f32 : type, n, P, 5, 41);
    if (type != SampleType::f64) return pages;
    TypedPages wide(SampleType::f64, n, P);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t q = 0; q < P; ++q) wide.f64.row(j)[q] = double{pages.f32.row(j)[q]};
    }
    return wide;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineResult results[2];
    for (const EigenSolver solver : {EigenSolver::dense, EigenSolver::krylov}) {
      TypedPages pages = frames(c.type);
      EngineRequest r;
      r.width = W;
      r.height = H;
      r.normalise = c.normalise;
      if (c.region) r.kept = region;
      r.requested = static_cast<int32_t>(m);
      r.threads = 2;
      r.eigen.solver = solver;
      results[solver == EigenSolver::krylov ? 1 : 0] = run_engine(pages, r);
    }
    const EngineResult& dense = results[0];
    const EngineResult& krylov = results[1];
    ASSERT_EQ(dense.plan.problem, EngineProblem::positions);
    ASSERT_EQ(dense.eigen.error, 0);
    EXPECT_EQ(dense.eigen.eigenvalues.size(), n);
    EXPECT_FALSE(dense.eigen.eigenvalue_sum.has_value());
    ASSERT_EQ(krylov.eigen.eigenvalues.size(), m);
    ASSERT_TRUE(krylov.eigen.eigenvalue_sum.has_value());
    double total = 0.0;
    for (const double v : dense.eigen.eigenvalues) total += v;
    EXPECT_NEAR(*krylov.eigen.eigenvalue_sum, total, 1e-12 * total);
    const double largest = dense.eigen.eigenvalues[0];
    for (std::size_t k = 0; k < m; ++k) {
      EXPECT_NEAR(krylov.eigen.eigenvalues[k], dense.eigen.eigenvalues[k], 1e-12 * largest) << k;
    }
    ASSERT_EQ(krylov.components.rows(), m);
    ASSERT_EQ(dense.components.rows(), m);
    for (std::size_t k = 0; k < m; ++k) {
      double scale = 0.0;
      for (std::size_t q = 0; q < P; ++q) {
        if (!std::isnan(dense.components.row(k)[q])) {
          scale = std::max(scale, std::abs(double{dense.components.row(k)[q]}));
        }
      }
      for (std::size_t q = 0; q < P; ++q) {
        const float want = dense.components.row(k)[q], got = krylov.components.row(k)[q];
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << k << "," << q;
        } else {
          EXPECT_NEAR(got, want, 1e-6 * scale) << k << "," << q;
        }
      }
    }
  }
}

TEST(positions_route_test, a_stop_ends_the_positions_route) {
  const TypedPages source = typed_frames(SampleType::f32, 200, 12, 0, 5);
  StackOptions options;
  options.components = 2;
  int asked = 0;
  options.should_stop = [&asked] { return ++asked > 1; };
  EXPECT_THROW((void)stack_pca(stack_of(source, 3, 4), options), StackCancelled);
}

// Every kind of stack on the positions route, with enough frames for several blocks and
// partial sums: the stop request is asked on the calling thread alone, one call at a time,
// between rounds of the covariance and of the weights; once it says stop, the run ends
// with StackCancelled and it is not asked again.
TEST(positions_route_test, the_stop_request_is_asked_on_the_calling_thread_between_rounds) {
  struct Case {
    const char* what;
    SampleType type;
    Normalise normalise;
  };
  const Case cases[] = {
      {"float", SampleType::f32, Normalise::none},
      {"16-bit, pixel normalisation", SampleType::u16, Normalise::pixel},
      {"8-bit, frame normalisation", SampleType::u8, Normalise::frame},
      {"8-bit, exact sums", SampleType::u8, Normalise::none},
      {"16-bit, exact sums", SampleType::u16, Normalise::none},
  };
  const std::size_t n = 16384, W = 8, H = 8;  // 8 blocks of deviations, 4 partial sums
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TypedPages source = typed_frames(c.type, n, W * H, 0, 13);
    const StackView stack = stack_of(source, W, H);
    ASSERT_TRUE(decompose_by_positions(n, W * H, 2, std::nullopt));
    StackOptions options;
    options.components = 2;
    options.normalise = c.normalise;
    options.threads = 4;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> inside{0};
    int asked = 0, elsewhere = 0, together = 0;
    int stop_at = 0;  // 0: never
    options.should_stop = [&] {
      if (inside.fetch_add(1) != 0) ++together;
      if (std::this_thread::get_id() != caller) ++elsewhere;
      const bool stop = ++asked == stop_at;
      inside.fetch_sub(1);
      return stop;
    };
    (void)stack_pca(stack, options);
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(together, 0);
    const int whole_run = asked;
    // Asked between rounds, not only before and after the covariance.
    EXPECT_GT(whole_run, 8);
    for (const int at : {1, 2, whole_run / 2, whole_run - 1}) {
      SCOPED_TRACE(at);
      asked = 0;
      stop_at = at;
      EXPECT_THROW((void)stack_pca(stack, options), StackCancelled);
      EXPECT_EQ(asked, at);
    }
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(together, 0);
  }
}

// The engine, the frame routes and the pieces on the same 8- and 16-bit stacks without
// normalisation. Where the frames do not outnumber the positions all three sum the frames'
// exact Gram: the same bits. Where they do, the engine and the frame routes sum the
// positions' exact Gram: the same bits again, and the pieces' frame-by-frame decomposition
// agrees with them to rounding.
TEST(positions_route_test, engine_frame_routes_and_pieces_agree_on_integer_stacks) {
  struct Case {
    const char* what;
    SampleType type;
    std::size_t n, W, H;
  };
  const Case cases[] = {
      {"8-bit, frames outnumber positions", SampleType::u8, 600, 8, 8},
      {"8-bit, positions outnumber frames", SampleType::u8, 30, 8, 8},
      {"16-bit, frames outnumber positions", SampleType::u16, 600, 8, 8},
      {"16-bit, positions outnumber frames", SampleType::u16, 30, 8, 8},
  };
  const int32_t m = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t P = c.W * c.H;
    const TypedPages pages = typed_frames(c.type, c.n, P, 0, 17);
    const StackView stack = frames_of(pages, c.W, c.H);
    StackOptions options;
    options.components = m;
    options.threads = 3;
    const StackResult engine = stack_pca(stack, options);
    const EigenStage typed = typed_decompose(pages, 2, m, std::nullopt);
    const StackEigen pieces =
        stack_decompose(stack_covariance_from_gram(stack_partial_gram(stack)), m);
    ASSERT_EQ(engine.components, static_cast<std::size_t>(m));
    ASSERT_EQ(typed.sorted_eigenvectors.rows, static_cast<std::size_t>(m));
    ASSERT_EQ(pieces.leading.rows, static_cast<std::size_t>(m));
    EXPECT_EQ(engine.eigenvalues, typed.eigenvalues);
    for (std::size_t j = 0; j < c.n; ++j) {
      for (std::size_t k = 0; k < static_cast<std::size_t>(m); ++k) {
        EXPECT_EQ(engine.weights[j * m + k], typed.sorted_eigenvectors.at(k, j)) << j << "," << k;
      }
    }
    if (c.n <= P) {
      EXPECT_EQ(engine.eigenvalues, pieces.eigenvalues);
      EXPECT_EQ(typed.sorted_eigenvectors, pieces.leading);
    } else {
      ASSERT_EQ(pieces.eigenvalues.size(), engine.eigenvalues.size());
      const double top = pieces.eigenvalues[0];
      for (std::size_t k = 0; k < c.n; ++k) {
        EXPECT_NEAR(engine.eigenvalues[k], pieces.eigenvalues[k], 1e-10 * top) << k;
      }
      for (std::size_t k = 0; k < static_cast<std::size_t>(m); ++k) {
        for (std::size_t j = 0; j < c.n; ++j) {
          EXPECT_NEAR(engine.weights[j * m + k], pieces.leading.at(k, j), 1e-8) << k << "," << j;
        }
      }
    }
  }
}

TEST(positions_route_test, the_memory_counted_is_that_of_the_covariance_decomposed) {
  struct Case {
    const char* what;
    std::size_t n, width, height, m;
    RunShape shape;
    uint64_t frames, covariance;
  };
  const Case cases[] = {
      {"16-bit, more frames than positions: the positions'",
       5000,
       4,
       4,
       3,
       {2, 0, false},
       5000 * 16 * 2,
       16 * 16 * 8},
      {"float, fewer frames than positions: the frames'",
       10,
       4,
       4,
       3,
       {4, 0, false},
       10 * 16 * 4,
       10 * 10 * 8},
      {"more components than positions: the frames'",
       40,
       2,
       3,
       7,
       {1, 0, false},
       40 * 6,
       40 * 40 * 8},
      {"a share of the variance: the positions'", 40, 2, 3, 7, {1, 0, true}, 40 * 6, 6 * 6 * 8},
      {"a region of 9 positions out of 400",
       100,
       20,
       20,
       2,
       {2, 9, false},
       100 * 400 * 2,
       9 * 9 * 8},
      {"a region larger than the frames are many",
       100,
       20,
       20,
       2,
       {1, 150, false},
       100 * 400,
       100 * 100 * 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunPeaks p = run_peaks(c.n, c.width, c.height, c.m, false, c.shape);
    EXPECT_EQ(p.frames, c.frames);
    EXPECT_EQ(p.covariance, c.covariance);
    // The renderings: m float components of the frame and one file of 3 bytes a pixel.
    const uint64_t row = (c.width * 3 + 3) / 4 * 4;
    EXPECT_EQ(p.renderings, c.m * c.width * c.height * 4 + 54 + row * c.height);
  }
}

TEST(positions_route_test, the_memory_counted_for_the_positions_route_is_all_it_holds_at_once) {
  struct Case {
    const char* what;
    std::size_t n, width, height, m;
    RunShape shape;
    uint64_t copies;  // of P x P doubles beside the frames; 0: the frames' covariance
  };
  const Case cases[] = {
      {"16-bit: H beside S, then S and the tridiagonal form", 4200, 64, 64, 5, {2, 0, false}, 2},
      {"8-bit: H in rectangles beside S, then the full solver for 16 positions",
       40000,
       4,
       4,
       1,
       {1, 0, false},
       5},
      {"float: two partial sums", 9000, 32, 32, 3, {4, 0, false}, 2},
      {"float: nine partial sums", 40000, 4, 4, 1, {4, 0, false}, 9},
      {"a region: the full solver for 9 vectors of 64 positions",
       200,
       20,
       20,
       9,
       {2, 64, false},
       5},
      {"a share of the variance", 5000, 8, 8, 1, {1, 0, true}, 2},
      {"fewer frames than positions", 10, 4, 4, 3, {2, 0, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunPeaks p = run_peaks(c.n, c.width, c.height, c.m, false, c.shape);
    const uint64_t P = c.shape.analysed != 0 ? c.shape.analysed : c.width * c.height;
    EXPECT_EQ(p.positions_route, c.copies == 0 ? 0 : p.frames + c.copies * P * P * 8);
    if (c.copies != 0) {
      EXPECT_TRUE(exceeds(p, p.positions_route - 1));
      EXPECT_FALSE(exceeds(p, p.positions_route));
    }
  }
}

#ifndef POSITIONS_UNDER_ASAN
TEST(positions_route_test, many_small_16_bit_frames_decompose_under_a_small_address_space) {
  // 5,000 frames of 4 x 4: their n x n covariance alone would take 200 MB.
  const std::size_t n = 5000, P = 16;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The numerical library's worker threads take their work buffers as they start, in
    // their own time: one that is still starting when the limit comes would wait for memory
    // for ever. With one thread the library starts none.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    ::mallopt(M_ARENA_MAX, 1);
    const TypedPages pages = typed_frames(SampleType::u16, n, P, 0, 3);
    // The numerical library sets itself up on first use, before the limit.
    (void)typed_decompose(typed_frames(SampleType::u16, 40, 4, 0, 1), 1, 2, std::nullopt);
    const rlim_t mapped = test::address_space_bytes();
    // Room for the numerical library's own work buffer (128 MB, taken on first use by each
    // thread that calls it) and the route's little, not for the frames' covariance.
    const rlim_t limit = mapped + (rlim_t{176} << 20);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(10);
    if (exceeds(run_peaks(n, 4, 4, 3, true, RunShape{2, 0, false}), memory_ceiling())) ::_exit(11);
    // More components than positions would take the frames' covariance: refused.
    if (!exceeds(run_peaks(n, 4, 4, 17, true, RunShape{2, 0, false}), memory_ceiling())) {
      ::_exit(14);
    }
    try {
      const EigenStage e = typed_decompose(pages, 1, 3, std::nullopt);
      if (e.error != 0 || e.eigenvalues.size() != n) ::_exit(12);
      if (e.sorted_eigenvectors.rows != 3 || e.sorted_eigenvectors.cols != n) ::_exit(12);
    } catch (...) {
      ::_exit(13);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 limit not set, 11 refused by the memory check, "
         "12 wrong decomposition, 13 ran out of memory, 14 the frames' "
         "covariance not refused";
}
#endif

#ifndef POSITIONS_UNDER_ASAN
// The child of the test below: exits 0 when the memory count refuses the positions' route of
// 1,100 16-bit frames of 32 x 32 exactly when the route runs out of memory under a limit of
// `room` MiB beyond what the child holds.
[[noreturn]] void refusal_child(rlim_t room) {
  const std::size_t n = 1100, P = 1024;
  // As above: the numerical library on one thread, set up before the limit.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::mallopt(M_ARENA_MAX, 1);
  const TypedPages pages = typed_frames(SampleType::u16, n, P, 0, 7);
  (void)typed_decompose(typed_frames(SampleType::u16, 300, 256, 0, 1), 1, 2, std::nullopt);
  const rlim_t limit = test::address_space_bytes() + (room << 20);
  const rlimit rl{limit, limit};
  if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(10);
  const RunPeaks peaks = run_peaks(n, 32, 32, 3, false, RunShape{2, 0, false});
  const uint64_t ceiling = memory_ceiling();
  // One covariance alone would fit either limit.
  if (peaks.covariance > ceiling || peaks.frames > ceiling) ::_exit(11);
  const bool refused = exceeds(peaks, ceiling);
  bool ran = false;
  try {
    const EigenStage e = typed_decompose(pages, 1, 3, std::nullopt);
    ran = e.error == 0 && e.sorted_eigenvectors.rows == 3;
  } catch (const std::bad_alloc&) {
  }
  ::_exit(refused == ran ? 12 : 0);
}

TEST(positions_route_test, a_positions_route_that_does_not_fit_is_refused_up_front) {
  // The covariance of the positions takes 8 MiB, H beside it 8 more. Under a limit of 13 MiB
  // beyond what the child holds the route runs out of memory, and the count refuses it; under
  // 24 MiB it fits, and the count lets it run.
  //
  // The limit is on the address space, which counts the heap's free blocks as taken: a child
  // forked from this process after the earlier tests would inherit hundreds of MB of them,
  // find room for the route inside them and run what the count (rightly, for the space
  // mapped) refuses. So the child is a new start of this program (the death tests'
  // "threadsafe" style), whose heap holds only what it makes itself.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const rlim_t room : {rlim_t{13}, rlim_t{24}}) {
    SCOPED_TRACE(room);
    EXPECT_EXIT(refusal_child(room), ::testing::ExitedWithCode(0), "")
        << "10 limit not set, 11 one covariance does not fit, 12 refused a route that runs "
           "or let run one that runs out of memory";
  }
  GTEST_FLAG_SET(death_test_style, style);
}
#endif

// The one plan of a run: every choice for a table of shapes and options.
TEST(positions_route_test, the_plan_makes_each_choice_in_one_place) {
  struct Case {
    const char* what;
    SampleType type;
    std::size_t n, P, kept;
    Normalise normalise;
    int32_t requested;
    std::optional<double> target;
    int32_t at_least;
    EngineSums sums;
    EngineProblem problem;
    bool through_kept;
  };
  using S = EngineSums;
  using Q = EngineProblem;
  const Case cases[] = {
      {"8-bit, more pixels than frames", SampleType::u8, 20, 400, 0, Normalise::none, 5,
       std::nullopt, 0, S::exact_integer, Q::frames, false},
      {"16-bit, more frames than pixels", SampleType::u16, 500, 64, 0, Normalise::none, 5,
       std::nullopt, 0, S::exact_integer, Q::positions, false},
      {"float samples", SampleType::f32, 500, 64, 0, Normalise::none, 5, std::nullopt, 0,
       S::floating, Q::positions, false},
      {"a normalisation", SampleType::u8, 20, 400, 0, Normalise::pixel, 5, std::nullopt, 0,
       S::floating, Q::frames, true},
      {"a region with fewer pixels than frames", SampleType::u16, 50, 400, 30, Normalise::none, 5,
       std::nullopt, 0, S::exact_integer, Q::positions, true},
      {"every pixel kept", SampleType::u8, 20, 400, 400, Normalise::none, 5, std::nullopt, 0,
       S::exact_integer, Q::frames, false},
      {"more vectors wanted than pixels", SampleType::u8, 500, 64, 0, Normalise::none, 65,
       std::nullopt, 0, S::exact_integer, Q::frames, false},
      {"rebuilt frames need more than pixels", SampleType::u8, 500, 64, 0, Normalise::none, 2,
       std::nullopt, 70, S::exact_integer, Q::frames, false},
      {"a share of the variance", SampleType::u8, 500, 64, 0, Normalise::none, 0, 0.9, 0,
       S::exact_integer, Q::positions, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EnginePlan plan =
        plan_engine(c.type, c.n, c.P, c.kept, c.normalise, c.requested, c.target, c.at_least);
    EXPECT_EQ(plan.sums, c.sums);
    EXPECT_EQ(plan.problem, c.problem);
    EXPECT_EQ(plan.through_kept, c.through_kept);
    EXPECT_EQ(plan.analysed, c.kept != 0 ? c.kept : c.P);
    // The same decision as the one the decomposition and the memory check take.
    EXPECT_EQ(
        plan.problem == EngineProblem::positions,
        decompose_by_positions(c.n, plan.analysed, std::max(c.requested, c.at_least), c.target));
  }
}

}  // namespace
}  // namespace pca::detail
