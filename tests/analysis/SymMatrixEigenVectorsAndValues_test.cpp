#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "analysis/matrix_ops.h"
#include "analysis/units/analysis_units.h"
#include "analysis_test_util.h"
#include "common/error_cluster.h"

namespace pca {
namespace {

using testing_util::has_sign_convention;
using testing_util::is_eigen_decomposition;
using testing_util::random_symmetric;

TEST(SymMatrixEigenVectorsAndValues_test, random_symmetric_matrices) {
  for (std::size_t n : {1u, 2u, 7u, 64u, 300u}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    const RealMatrix a = random_symmetric(n, 1000 + n);
    const SymEigenResult r = SymMatrixEigenVectorsAndValues(a);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(is_eigen_decomposition(a, r.Eigenvalue, r.Eigenvector));
    EXPECT_TRUE(has_sign_convention(r.Eigenvector));
    EXPECT_TRUE(std::is_sorted(r.Eigenvalue.begin(), r.Eigenvalue.end()));
    double trace = 0.0;
    for (std::size_t i = 0; i < n; ++i) trace += a.at(i, i);
    const double sum = std::accumulate(r.Eigenvalue.begin(), r.Eigenvalue.end(), 0.0);
    EXPECT_NEAR(sum, trace, 1e-10 * static_cast<double>(n));
  }
}

TEST(SymMatrixEigenVectorsAndValues_test, small_matrices_of_known_structure) {
  struct Case {
    const char* name;
    RealMatrix a;
  };
  // A rotation R diag(1, 1, 5) Rᵀ: a repeated eigenvalue whose eigenvectors are only
  // determined up to a rotation within their plane.
  const double c = std::cos(0.7), s = std::sin(0.7);
  const RealMatrix rot(3, 3, std::vector<double>{c, -s, 0, s * c, c * c, -s, s * s, s * c, c});
  RealMatrix repeated(3, 3);
  const double d[3] = {1, 1, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 3; ++k) repeated.at(i, j) += rot.at(i, k) * d[k] * rot.at(j, k);
    }
  }
  const Case kCases[] = {
      // Unequal entries everywhere: a transposed eigenvector matrix fails here.
      {"3x3 unequal", RealMatrix(3, 3, std::vector<double>{4, 1, -2, 1, 2, 0.5, -2, 0.5, 3})},
      {"zero 3x3", RealMatrix(3, 3)},
      {"repeated eigenvalue", repeated},
      {"identity 4x4",
       RealMatrix(4, 4, std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
      {"1x1", RealMatrix(1, 1, std::vector<double>{-3})},
      {"large scale", RealMatrix(2, 2, std::vector<double>{1e150, 2e149, 2e149, -3e150})},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const SymEigenResult r = SymMatrixEigenVectorsAndValues(k.a);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(is_eigen_decomposition(k.a, r.Eigenvalue, r.Eigenvector));
    EXPECT_TRUE(has_sign_convention(r.Eigenvector));
  }
}

TEST(SymMatrixEigenVectorsAndValues_test, one_by_one) {
  const SymEigenResult r = SymMatrixEigenVectorsAndValues(RealMatrix(1, 1, -3.0));
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.Eigenvalue, std::vector<double>{-3.0});
  EXPECT_EQ(r.Eigenvector, RealMatrix(1, 1, 1.0));  // sign rule: +1, never -1
}

TEST(SymMatrixEigenVectorsAndValues_test, sign_rule_picks_the_largest_entry) {
  // Eigenvectors of diag(2, 5) permuted so that the solver is free to return either sign;
  // the largest entry of each must come out positive.
  const RealMatrix a(3, 3, std::vector<double>{5, 0, 0, 0, 2, 0, 0, 0, -1});
  const SymEigenResult r = SymMatrixEigenVectorsAndValues(a);
  ASSERT_EQ(r.error, 0);
  for (std::size_t k = 0; k < 3; ++k) {
    double column_sum = 0.0;
    for (std::size_t i = 0; i < 3; ++i) column_sum += r.Eigenvector.at(i, k);
    EXPECT_EQ(column_sum, 1.0) << "column " << k;  // one entry +1, the others 0
  }
  // Mirror the matrix: the eigenvectors flip in the solver's eyes but not in ours.
  const RealMatrix b(2, 2, std::vector<double>{1, 0.5, 0.5, 3});
  const RealMatrix negated_b(2, 2, std::vector<double>{-1, -0.5, -0.5, -3});
  const SymEigenResult rb = SymMatrixEigenVectorsAndValues(b);
  const SymEigenResult rn = SymMatrixEigenVectorsAndValues(negated_b);
  ASSERT_EQ(rb.error, 0);
  ASSERT_EQ(rn.error, 0);
  // -b has the same eigenvectors in reverse order; with the sign rule they are identical.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(rb.Eigenvector.at(i, 0), rn.Eigenvector.at(i, 1), 1e-14);
    EXPECT_NEAR(rb.Eigenvector.at(i, 1), rn.Eigenvector.at(i, 0), 1e-14);
  }
}

TEST(SymMatrixEigenVectorsAndValues_test, tied_magnitudes_take_the_first_entry) {
  // Two frames a, b give C = [[s, -s], [-s, s]]: eigenvectors (1, -1)/√2 and (1, 1)/√2,
  // whose entries tie in magnitude up to rounding; the first entry is the positive one.
  const RealMatrix c(2, 2, std::vector<double>{7.5, -7.5, -7.5, 7.5});
  const SymEigenResult r = SymMatrixEigenVectorsAndValues(c);
  ASSERT_EQ(r.error, 0);
  EXPECT_TRUE(is_eigen_decomposition(c, r.Eigenvalue, r.Eigenvector));
  for (std::size_t k = 0; k < 2; ++k) EXPECT_GT(r.Eigenvector.at(0, k), 0.0) << k;
  EXPECT_NEAR(r.Eigenvalue[1], 15.0, 1e-12);
  EXPECT_LT(r.Eigenvector.at(1, 1), 0.0);
}

TEST(SymMatrixEigenVectorsAndValues_test, only_the_upper_triangle_is_read) {
  const RealMatrix sym(3, 3, std::vector<double>{4, 1, -2, 1, 2, 0.5, -2, 0.5, 3});
  RealMatrix upper = sym;
  upper.at(1, 0) = 100;
  upper.at(2, 0) = -7;
  upper.at(2, 1) = 1e6;
  const SymEigenResult a = SymMatrixEigenVectorsAndValues(sym);
  const SymEigenResult b = SymMatrixEigenVectorsAndValues(upper);
  ASSERT_EQ(b.error, 0);
  EXPECT_EQ(a.Eigenvalue, b.Eigenvalue);
  EXPECT_EQ(a.Eigenvector, b.Eigenvector);
}

TEST(SymMatrixEigenVectorsAndValues_test, rank_deficient_gram_matrix_decomposes) {
  // Six frames of three pixels, frames 1 and 4 equal: D is 3 x 6 and C = DᵀD
  // (6 x 6) has rank <= 3, so at least three eigenvalues are zero up to rounding.
  const double frames[6][3] = {{10, 20, 30}, {0, 5, 1}, {7, 7, 7},
                               {3, 250, 9},  {0, 5, 1}, {100, 0, 50}};
  RealMatrix d(3, 6);
  for (std::size_t q = 0; q < 3; ++q) {
    std::vector<double> series(6);
    for (std::size_t f = 0; f < 6; ++f) series[f] = frames[f][q];
    series = units::Subtract_DC_vorel(std::move(series));
    for (std::size_t f = 0; f < 6; ++f) d.at(q, f) = series[f];
  }
  const RealMatrix c = units::RealAtA(d).matrix;
  const SymEigenResult r = SymMatrixEigenVectorsAndValues(c);
  EXPECT_EQ(r.error, 0);
  EXPECT_TRUE(is_eigen_decomposition(c, r.Eigenvalue, r.Eigenvector));
  EXPECT_TRUE(has_sign_convention(r.Eigenvector));
  const double tol = 1e-10 * testing_util::max_abs(c);
  int near_zero = 0;
  for (double v : r.Eigenvalue) {
    EXPECT_GE(v, -tol);
    if (std::abs(v) <= tol) ++near_zero;
  }
  EXPECT_GE(near_zero, 3);
}

TEST(SymMatrixEigenVectorsAndValues_test, eigenvalues_alone) {
  const RealMatrix a(2, 2, std::vector<double>{2, 0, 0, 5});
  const SymEigenResult r = SymMatrixEigenVectorsAndValues(a, 0);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.Eigenvalue, (std::vector<double>{2, 5}));
  EXPECT_TRUE(r.Eigenvector.empty());
}

TEST(SymMatrixEigenVectorsAndValues_test, unusable_input_gives_an_error_and_empty_outputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    RealMatrix a;
    int32_t option;
    int32_t error;
  };
  const Case kCases[] = {
      {"empty", RealMatrix(), 1, error_code::kArgument},
      {"non-square", RealMatrix(2, 3, 1.0), 1, error_code::kSizeMismatch},
      {"rows without columns", RealMatrix(3, 0), 1, error_code::kSizeMismatch},
      {"storage short of its sizes", RealMatrix(2, 2, std::vector<double>{1, 2, 3}), 1,
       error_code::kArgument},
      {"NaN entry", RealMatrix(2, 2, std::vector<double>{1, nan, nan, 1}), 1,
       error_code::kArgument},
      {"infinite entry", RealMatrix(2, 2, std::vector<double>{inf, 0, 0, 1}), 1,
       error_code::kArgument},
      {"unknown output option", RealMatrix(2, 2, 1.0), 7, error_code::kArgument},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SymEigenResult r = SymMatrixEigenVectorsAndValues(c.a, c.option);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.Eigenvalue.empty());
    EXPECT_EQ(r.Eigenvector.rows, 0u);
    EXPECT_EQ(r.Eigenvector.cols, 0u);
    EXPECT_TRUE(r.Eigenvector.data.empty());
  }
}

}  // namespace
}  // namespace pca
