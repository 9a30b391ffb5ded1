#include "analysis/leading_eigen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "analysis_test_util.h"
#include "common/error_cluster.h"

namespace pca {
namespace {

using testing_util::random_matrix;

// The covariance of the n frames (rows) of x over its P pixels (columns).
RealMatrix covariance_of(const RealMatrix& x) {
  const std::size_t n = x.rows, P = x.cols;
  RealMatrix d = x;
  for (std::size_t q = 0; q < P; ++q) {
    double mean = 0.0;
    for (std::size_t j = 0; j < n; ++j) mean += x.at(j, q);
    mean /= static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) d.at(j, q) -= mean;
  }
  RealMatrix c(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t q = 0; q < P; ++q) s += d.at(i, q) * d.at(j, q);
      c.at(i, j) = s;
    }
  }
  return c;
}

// The covariance of n frames of P random pixels: rank min(n - 1, P), eigenvalues spread out.
RealMatrix frame_covariance(std::size_t n, std::size_t P, uint64_t seed) {
  return covariance_of(random_matrix(n, P, seed));
}

// One strong component (a pattern whose brightness decays over the frames) over faint noise:
// every eigenvalue after the first lies within 1e-9 of the first of the next.
RealMatrix one_component_covariance(std::size_t n, std::size_t P, uint64_t seed) {
  RealMatrix x = random_matrix(n, P, seed);
  for (std::size_t j = 0; j < n; ++j) {
    const double course = std::exp(-static_cast<double>(j) / static_cast<double>(n));
    for (std::size_t q = 0; q < P; ++q) {
      const double pattern = 1.0 + std::sin(0.05 * static_cast<double>(q));
      x.at(j, q) = 1e-5 * x.at(j, q) + course * pattern;
    }
  }
  return covariance_of(x);
}

double residual(const RealMatrix& C, std::span<const double> v, double lambda) {
  double worst = 0.0;
  for (std::size_t i = 0; i < C.rows; ++i) {
    double s = -lambda * v[i];
    for (std::size_t j = 0; j < C.cols; ++j) s += C.at(i, j) * v[j];
    worst = std::max(worst, std::abs(s));
  }
  return worst;
}

void expect_same_up_to_rounding(const LeadingEigen& full, const LeadingEigen& part,
                                double vector_tolerance) {
  ASSERT_EQ(full.error, 0);
  ASSERT_EQ(part.error, 0);
  ASSERT_EQ(part.eigenvalues.size(), full.eigenvalues.size());
  double scale = 0.0;
  for (double v : full.eigenvalues) scale = std::max(scale, std::abs(v));
  for (std::size_t k = 0; k < full.eigenvalues.size(); ++k) {
    EXPECT_NEAR(part.eigenvalues[k], full.eigenvalues[k], 1e-13 * scale) << k;
  }
  ASSERT_EQ(part.vectors.rows, full.vectors.rows);
  ASSERT_EQ(part.vectors.cols, full.vectors.cols);
  for (std::size_t k = 0; k < full.vectors.data.size(); ++k) {
    EXPECT_NEAR(part.vectors.data[k], full.vectors.data[k], vector_tolerance) << k;
  }
}

struct SizeCase {
  std::size_t n, P;
  int32_t m;
};

TEST(LeadingEigen, PartialEqualsFullWhereEigenvaluesAreSeparated) {
  // Full rank, rank deficient (P < n - 1: most eigenvalues are rounding of 0), one vector,
  // and more vectors than there are eigenvalues.
  constexpr SizeCase kCases[] = {{120, 400, 5}, {90, 20, 5}, {64, 300, 1}, {10, 30, 12}};
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P << " m=" << c.m);
    const RealMatrix C = frame_covariance(c.n, c.P, c.n + c.P);
    const LeadingEigen full = leading_symmetric_eigen(C, c.m, EigenPath::kFull);
    const LeadingEigen part = leading_symmetric_eigen(C, c.m, EigenPath::kPartial);
    EXPECT_TRUE(part.partial);
    EXPECT_FALSE(full.partial);
    expect_same_up_to_rounding(full, part, 1e-10);
    EXPECT_EQ(part.vectors.rows, std::min<std::size_t>(static_cast<std::size_t>(c.m), c.n));
    for (std::size_t k = 0; k < part.vectors.rows; ++k) {
      EXPECT_LT(residual(C, std::span<const double>(part.vectors.row(k), c.n), part.eigenvalues[k]),
                1e-11 * part.eigenvalues[0]);
    }
    EXPECT_TRUE(testing_util::has_sign_convention(testing_util::naive_transpose(part.vectors)));
    for (std::size_t k = 1; k < part.eigenvalues.size(); ++k) {
      EXPECT_GE(part.eigenvalues[k - 1], part.eigenvalues[k]);
    }
  }
}

TEST(LeadingEigen, ExactTiesTakeTheFirstVectorOfTheirRun) {
  // Diagonal matrices: the eigenvalues are exact, so runs of equal ones are certain. A run
  // inside the m wanted rows, one that crosses the boundary, and all values equal.
  const std::vector<std::vector<double>> kDiagonals = {
      {1, 5, 3, 5, 2, 5, 0, 4, 1, 1, 0.5, 0.25, 6, 7, 0, 0},
      {9, 8, 7, 3, 3, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0},
      std::vector<double>(16, 2.0),
  };
  for (const auto& diagonal : kDiagonals) {
    const std::size_t n = diagonal.size();
    RealMatrix C(n, n);
    for (std::size_t i = 0; i < n; ++i) C.at(i, i) = diagonal[i];
    for (int32_t m : {2, 5}) {
      SCOPED_TRACE(::testing::Message() << "diag[0]=" << diagonal[0] << " m=" << m);
      const LeadingEigen full = leading_symmetric_eigen(C, m, EigenPath::kFull);
      const LeadingEigen part = leading_symmetric_eigen(C, m, EigenPath::kPartial);
      ASSERT_EQ(part.error, 0);
      EXPECT_EQ(part.eigenvalues, full.eigenvalues);
      for (std::size_t k = 0; k < part.vectors.rows; ++k) {
        const std::span<const double> v(part.vectors.row(k), n);
        EXPECT_LT(residual(C, v, part.eigenvalues[k]), 1e-14);
        if (k > 0 && part.eigenvalues[k] == part.eigenvalues[k - 1]) {
          // One run, one vector: every row repeats the run's first.
          EXPECT_TRUE(std::equal(v.begin(), v.end(), part.vectors.row(k - 1)));
          EXPECT_TRUE(
              std::equal(full.vectors.row(k), full.vectors.row(k) + n, full.vectors.row(k - 1)));
        }
      }
      // Which vector of a run is its first depends on the solver: ties among the wanted
      // eigenvalues (or with the next one) hand over to the full decomposition, which
      // decides as it always has; separated ones are exact unit vectors either way.
      const auto wanted = static_cast<std::size_t>(m);
      bool tie = false;
      for (std::size_t k = 1; k <= wanted && k < n; ++k) {
        tie = tie || full.eigenvalues[k] == full.eigenvalues[k - 1];
      }
      EXPECT_EQ(part.partial, !tie);
      EXPECT_EQ(part.vectors, full.vectors);
    }
  }
}

TEST(LeadingEigen, RepeatedEigenvaluesOfARotatedMatrix) {
  // Q·diag·Qᵀ with a two-fold eigenvalue on top: the solvers may pick different vectors of
  // its plane, but each is a unit eigenvector; the separated ones agree.
  const std::size_t n = 70;
  const RealMatrix a = random_matrix(n, n, 9);
  // Gram-Schmidt for an orthogonal Q.
  RealMatrix q = a;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t l = 0; l < k; ++l) {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += q.at(i, k) * q.at(i, l);
      for (std::size_t i = 0; i < n; ++i) q.at(i, k) -= dot * q.at(i, l);
    }
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) norm += q.at(i, k) * q.at(i, k);
    for (std::size_t i = 0; i < n; ++i) q.at(i, k) /= std::sqrt(norm);
  }
  std::vector<double> lambda(n);
  for (std::size_t k = 0; k < n; ++k) lambda[k] = 1.0 + static_cast<double>(k);
  lambda[n - 1] = 100.0;
  lambda[n - 2] = 90.0;
  lambda[n - 3] = lambda[n - 4] = 80.0;
  RealMatrix C(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += q.at(i, k) * lambda[k] * q.at(j, k);
      C.at(i, j) = s;
    }
  }
  // Wanting the pair, the partial path hands over: the full decomposition's own rows.
  const LeadingEigen full = leading_symmetric_eigen(C, 4, EigenPath::kFull);
  const LeadingEigen with_pair = leading_symmetric_eigen(C, 4, EigenPath::kPartial);
  ASSERT_EQ(with_pair.error, 0);
  EXPECT_FALSE(with_pair.partial);
  EXPECT_EQ(with_pair.vectors, full.vectors);
  EXPECT_EQ(with_pair.eigenvalues, full.eigenvalues);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(full.eigenvalues[k], lambda[n - 1 - k], 1e-12);
    EXPECT_LT(residual(C, std::span<const double>(full.vectors.row(k), n), full.eigenvalues[k]),
              1e-10);
  }
  // The two above it are separated: the partial path runs and agrees.
  const LeadingEigen above = leading_symmetric_eigen(C, 2, EigenPath::kPartial);
  EXPECT_TRUE(above.partial);
  for (std::size_t k = 0; k < 2 * n; ++k) {
    EXPECT_NEAR(above.vectors.data[k], full.vectors.data[k], 1e-10) << k;
  }
}

TEST(LeadingEigen, AHandoverAtNearTiesGivesTheFullDecompositionsBits) {
  // The partial path finds the near-ties after its reduction to tridiagonal form and hands
  // over to the full decomposition: its outputs must be the full path's own, bit for bit, at
  // sizes where the solvers block differently (small workspaces at n = 64, the blocked
  // reduction above 128, rank deficient), for both tie rules and for a count chosen from
  // the eigenvalues.
  constexpr SizeCase kCases[] = {{64, 100, 5}, {150, 60, 5}, {300, 340, 6}, {300, 340, 2}};
  for (const SizeCase& c : kCases) {
    const RealMatrix C = one_component_covariance(c.n, c.P, c.n * 7 + c.P);
    for (TieRule ties : {TieRule::library, TieRule::orthonormal}) {
      SCOPED_TRACE(::testing::Message() << "n=" << c.n << " P=" << c.P << " m=" << c.m
                                        << " ties=" << static_cast<int>(ties));
      const LeadingEigen full = leading_symmetric_eigen(C, c.m, EigenPath::kFull, ties);
      ASSERT_EQ(full.error, 0);
      ASSERT_LT(full.eigenvalues[1] - full.eigenvalues[static_cast<std::size_t>(c.m)],
                kLeadingGap * full.eigenvalues[0]);
      const LeadingEigen part = leading_symmetric_eigen(C, c.m, EigenPath::kPartial, ties);
      const LeadingEigen chosen = leading_symmetric_eigen(
          C, [m = c.m](std::span<const double>) { return m; }, EigenPath::kAuto, ties);
      for (const LeadingEigen* e : {&part, &chosen}) {
        ASSERT_EQ(e->error, 0);
        EXPECT_FALSE(e->partial);
        EXPECT_EQ(e->eigenvalues, full.eigenvalues);
        EXPECT_EQ(e->vectors, full.vectors);
      }
    }
  }
}

TEST(LeadingEigen, FailuresAreRecordedAsTheFullPathRecordsThem) {
  RealMatrix with_nan = frame_covariance(80, 100, 3);
  with_nan.at(3, 5) = std::numeric_limits<double>::quiet_NaN();
  RealMatrix with_inf = frame_covariance(80, 100, 4);
  with_inf.at(0, 0) = std::numeric_limits<double>::infinity();
  const RealMatrix non_square(3, 4);
  RealMatrix torn(3, 3);
  torn.data.pop_back();
  const struct {
    const char* name;
    const RealMatrix& matrix;
    int32_t error;
  } kCases[] = {{"NaN", with_nan, error_code::kArgument},
                {"infinity", with_inf, error_code::kArgument},
                {"not square", non_square, error_code::kSizeMismatch},
                {"empty", RealMatrix{}, error_code::kArgument},
                {"storage short", torn, error_code::kArgument}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (EigenPath path : {EigenPath::kFull, EigenPath::kPartial, EigenPath::kAuto}) {
      bool asked = false;
      const LeadingEigen e = leading_symmetric_eigen(
          c.matrix,
          [&](std::span<const double>) {
            asked = true;
            return 5;
          },
          path);
      EXPECT_EQ(e.error, c.error);
      EXPECT_TRUE(e.eigenvalues.empty());
      EXPECT_TRUE(e.vectors.empty());
      EXPECT_EQ(e.vectors.rows, 0u);
      EXPECT_FALSE(asked);
    }
  }
}

TEST(LeadingEigen, TheCountCanBeChosenFromTheEigenvalues) {
  const RealMatrix C = frame_covariance(100, 300, 11);
  for (EigenPath path : {EigenPath::kFull, EigenPath::kPartial}) {
    std::vector<double> seen;
    const LeadingEigen e = leading_symmetric_eigen(
        C,
        [&](std::span<const double> values) {
          seen.assign(values.begin(), values.end());
          return 3;
        },
        path);
    ASSERT_EQ(e.error, 0);
    EXPECT_EQ(seen, e.eigenvalues);
    EXPECT_EQ(e.vectors.rows, 3u);
    EXPECT_EQ(e.vectors.cols, 100u);
    EXPECT_EQ(leading_symmetric_eigen(C, 0, path).vectors.rows, 0u);
    EXPECT_EQ(leading_symmetric_eigen(C, -2, path).vectors.cols, 100u);
  }
  // Left to choose, the partial path runs for a few vectors and hands over to the full one
  // for more than it pays for.
  const LeadingEigen full = leading_symmetric_eigen(C, 40, EigenPath::kFull);
  for (int32_t m : {3, 40}) {
    SCOPED_TRACE(m);
    const LeadingEigen e = leading_symmetric_eigen(
        C, [m](std::span<const double>) { return m; }, EigenPath::kAuto);
    EXPECT_EQ(e.partial, partial_eigen_pays(100, static_cast<std::size_t>(m)));
    ASSERT_EQ(e.vectors.rows, static_cast<std::size_t>(m));
    if (!e.partial) {
      EXPECT_EQ(e.vectors, full.vectors);
    }
  }
}

}  // namespace
}  // namespace pca
