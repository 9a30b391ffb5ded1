#include "analysis/krylov_eigen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "analysis/leading_eigen.h"

namespace pca {
namespace {

// Q·diag(values)·Qᵀ with Q a product of a few random reflectors: a dense symmetric matrix
// whose eigenvalues are known exactly.
RealMatrix with_spectrum(const std::vector<double>& values, uint64_t seed) {
  const std::size_t n = values.size();
  RealMatrix a(n, n);
  for (std::size_t i = 0; i < n; ++i) a.at(i, i) = values[i];
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  for (int r = 0; r < 3; ++r) {
    std::vector<double> v(n);
    double norm = 0.0;
    for (double& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    for (double& x : v) x /= std::sqrt(norm);
    // H·A·H with H = I - 2·v·vᵀ.
    std::vector<double> av(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) av[i] += a.at(i, j) * v[j];
    }
    double vav = 0.0;
    for (std::size_t i = 0; i < n; ++i) vav += v[i] * av[i];
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        a.at(i, j) += -2.0 * v[i] * av[j] - 2.0 * av[i] * v[j] + 4.0 * vav * v[i] * v[j];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) a.at(i, j) = a.at(j, i);  // exactly symmetric
  }
  return a;
}

// ‖C·v − λ·v‖, summed in long double.
double residual(const RealMatrix& C, const double* v, double lambda) {
  long double total = 0.0L;
  for (std::size_t i = 0; i < C.rows; ++i) {
    long double s = -static_cast<long double>(lambda) * v[i];
    for (std::size_t j = 0; j < C.cols; ++j) s += static_cast<long double>(C.at(i, j)) * v[j];
    total += s * s;
  }
  return static_cast<double>(std::sqrt(total));
}

// A few leading eigenvalues standing apart over a bulk of small ones, as a stack of a few
// patterns with decaying time courses plus noise gives.
std::vector<double> decaying(std::size_t n, std::size_t lead) {
  std::vector<double> v(n);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> bulk(0.0, 1e-3);
  for (double& x : v) x = bulk(rng);
  for (std::size_t k = 0; k < lead; ++k) v[k * 7 % n] = 100.0 / std::pow(2.0, k);
  return v;
}

struct Case {
  std::string name;
  std::vector<double> values;
  std::size_t m;
  bool converges;
};

std::vector<Case> cases() {
  const std::size_t n = 1100;
  std::vector<Case> out;
  out.push_back({"decaying", decaying(n, 6), 5, true});
  out.push_back({"decaying, one wanted", decaying(n, 6), 1, true});
  // Rows and columns left over after the kernels' groups of four and pieces of columns.
  out.push_back({"decaying, an odd size", decaying(1031, 6), 5, true});
  // A spread spectrum with relative gaps of 1/n at the top (as white noise has): the basis
  // reaches its budget first.
  {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = 1.0 - 0.9 * static_cast<double>(k) / n;
    out.push_back({"tiny gaps", v, 3, false});
  }
  {
    std::vector<double> v = decaying(n, 6);
    v[7] = v[0];  // the first two equal
    out.push_back({"exact tie", v, 5, false});
  }
  {
    std::vector<double> v = decaying(n, 6);
    v[35] = v[28] * (1.0 - 1e-10);  // the fifth and the sixth closer than kLeadingGap
    out.push_back({"near tie after the last wanted", v, 5, false});
  }
  {
    std::vector<double> v(n, 0.0);
    v[3] = 4.0;
    v[500] = 2.0;
    v[900] = 1.0;
    out.push_back({"rank below the count", v, 5, false});
  }
  return out;
}

TEST(KrylovEigen, MatchesTheDenseSolverOrHandsOver) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const RealMatrix C = with_spectrum(c.values, 3);
    const KrylovEigen k = krylov_leading_eigen(C, c.m, 0);
    ASSERT_EQ(k.converged, c.converges) << "residual " << k.residual << " basis " << k.basis;
    double trace = 0.0;
    for (double v : c.values) trace += v;
    EXPECT_NEAR(k.trace, trace, 1e-12 * std::abs(trace));
    if (!c.converges) continue;
    const LeadingEigen dense = leading_symmetric_eigen(C, static_cast<int32_t>(c.m),
                                                       EigenPath::kFull, TieRule::orthonormal);
    ASSERT_EQ(dense.error, 0);
    ASSERT_EQ(k.values.size(), c.m);
    ASSERT_EQ(k.vectors.rows, c.m);
    ASSERT_EQ(k.vectors.cols, C.rows);
    const double scale = dense.eigenvalues.front();
    for (std::size_t r = 0; r < c.m; ++r) {
      EXPECT_NEAR(k.values[r], dense.eigenvalues[r], 1e-14 * scale) << r;
      // At the dense solver's rounding level.
      const double mine = residual(C, k.vectors.row(r), k.values[r]);
      const double theirs = residual(C, dense.vectors.row(r), dense.eigenvalues[r]);
      EXPECT_LE(mine, kKrylovResidual * scale) << r;
      EXPECT_LE(mine, 16.0 * theirs + 1e-15 * scale) << r;
      // The same vector, with the same sign: each solver's own error is about
      // eps·scale / gap, the gaps here at least a fiftieth of the scale.
      for (std::size_t i = 0; i < C.rows; ++i) {
        ASSERT_NEAR(k.vectors.at(r, i), dense.vectors.at(r, i), 1e-12) << r << " " << i;
      }
    }
  }
}

TEST(KrylovEigen, SameBitsForAnyThreadCount) {
  const RealMatrix C = with_spectrum(decaying(1100, 6), 5);
  const KrylovEigen one = krylov_leading_eigen(C, 5, 1);
  ASSERT_TRUE(one.converged);
  for (const unsigned threads : {1U, 3U, 0U}) {
    const KrylovEigen again = krylov_leading_eigen(C, 5, threads);
    ASSERT_TRUE(again.converged) << threads;
    EXPECT_EQ(again.values, one.values) << threads;
    EXPECT_EQ(again.vectors.data, one.vectors.data) << threads;
    EXPECT_EQ(again.basis, one.basis) << threads;
  }
}

TEST(KrylovEigen, RefusesWhatItCannotSolve) {
  const RealMatrix C = with_spectrum(decaying(40, 3), 1);
  // No vector asked for, as many as the matrix has, a matrix that is not square: nothing.
  EXPECT_FALSE(krylov_leading_eigen(C, 0, 0).converged);
  EXPECT_FALSE(krylov_leading_eigen(C, 39, 0).converged);
  EXPECT_FALSE(krylov_leading_eigen(RealMatrix(3, 4), 1, 0).converged);
  EXPECT_TRUE(krylov_leading_eigen(C, 3, 0).vectors.data.empty());
  // Where it pays: many rows, few vectors.
  EXPECT_TRUE(krylov_eigen_pays(4096, 5));
  EXPECT_FALSE(krylov_eigen_pays(512, 5));
  EXPECT_FALSE(krylov_eigen_pays(4096, 400));
}

}  // namespace
}  // namespace pca
