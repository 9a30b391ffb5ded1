/*
 * Tests both paths of RealEigenValuesAndVectors. The symmetric one is compared entry for entry
 * with SymMatrixEigenVectorsAndValues, whose real results it must widen to complex unchanged. The
 * general one has no reference solver here, so is_general_decomposition checks the defining
 * equation A v = lambda v, and conjugate pairs are checked for their placement. Unusable input on
 * either path must give an error and empty outputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "analysis/matrix_ops.h"
#include "analysis_test_util.h"
#include "common/error_cluster.h"

namespace pca {
namespace {

using cd = std::complex<double>;
using testing_util::random_matrix;
using testing_util::random_symmetric;

TEST(RealEigenValuesAndVectors_test, symmetric_path_widens_without_reordering) {
  for (std::size_t n : {1u, 5u, 40u}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    const RealMatrix a = random_symmetric(n, 77 + n);
    const SymEigenResult s = SymMatrixEigenVectorsAndValues(a);
    const EigenResult e = RealEigenValuesAndVectors(a, MatrixType::Symmetric, 1);
    EXPECT_EQ(e.error, 0);
    ASSERT_EQ(e.Eigenvalues.size(), n);
    ASSERT_EQ(e.Eigenvectors.rows, n);
    ASSERT_EQ(e.Eigenvectors.cols, n);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(e.Eigenvalues[k].real(), s.Eigenvalue[k]);
      EXPECT_EQ(e.Eigenvalues[k].imag(), 0.0);
      // -0.0 == 0.0 holds, so the sign bit is tested on its own: the imaginary part must be +0.0.
      EXPECT_FALSE(std::signbit(e.Eigenvalues[k].imag()));
    }
    for (std::size_t i = 0; i < n * n; ++i) {
      EXPECT_EQ(e.Eigenvectors.data[i].real(), s.Eigenvector.data[i]);
      EXPECT_EQ(e.Eigenvectors.data[i].imag(), 0.0);
    }
  }
}

TEST(RealEigenValuesAndVectors_test, diagonal_two_by_two) {
  const RealMatrix a(2, 2, std::vector<double>{2, 0, 0, 5});
  const EigenResult e = RealEigenValuesAndVectors(a, MatrixType::Symmetric);
  ASSERT_EQ(e.error, 0);
  ASSERT_EQ(e.Eigenvalues.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const double value = e.Eigenvalues[k].real();
    ASSERT_TRUE(value == 2.0 || value == 5.0) << value;
    const std::size_t axis = value == 2.0 ? 0 : 1;  // 2 belongs to the first axis, 5 to the second
    // The magnitude is compared because an eigenvector's sign is free; the test needs only the
    // axis it lies on.
    EXPECT_EQ(std::abs(e.Eigenvectors.at(axis, k).real()), 1.0);
    EXPECT_EQ(e.Eigenvectors.at(1 - axis, k).real(), 0.0);
    EXPECT_EQ(e.Eigenvectors.at(0, k).imag(), 0.0);
    EXPECT_EQ(e.Eigenvectors.at(1, k).imag(), 0.0);
  }
  // The loop accepts 2 or 5 for either pair, so without this a result holding 2 twice would pass.
  EXPECT_NE(e.Eigenvalues[0].real(), e.Eigenvalues[1].real());
}

// ||A v - lambda v|| small for every column, and no eigenvector zero.
::testing::AssertionResult is_general_decomposition(const RealMatrix& a, const EigenResult& e) {
  const std::size_t n = a.rows;
  if (e.Eigenvalues.size() != n || e.Eigenvectors.rows != n || e.Eigenvectors.cols != n) {
    return ::testing::AssertionFailure() << "sizes";
  }
  for (std::size_t k = 0; k < n; ++k) {
    double residual = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      cd av = 0.0;
      for (std::size_t j = 0; j < n; ++j) av += a.at(i, j) * e.Eigenvectors.at(j, k);
      // std::norm is the squared magnitude, so residual and norm are sums of squares and the roots
      // are taken only in the comparison below.
      residual += std::norm(av - e.Eigenvalues[k] * e.Eigenvectors.at(i, k));
      norm += std::norm(e.Eigenvectors.at(i, k));
    }
    // Written as negated comparisons so that a NaN residual or norm fails. The bound scales with
    // the vector's length, and norm > 0.5 keeps a near-zero vector, which satisfies the equation
    // trivially, from passing.
    if (!(std::sqrt(residual) <= 1e-10 * static_cast<double>(n) * std::sqrt(norm)) ||
        !(norm > 0.5)) {
      return ::testing::AssertionFailure() << "pair " << k << ": residual " << residual;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(RealEigenValuesAndVectors_test, general_path) {
  struct Case {
    const char* name;
    RealMatrix a;
    // A negative count skips the check, as for the random matrix, whose spectrum is not known
    // beforehand.
    int complex_values;  // how many eigenvalues have a non-zero imaginary part
  };
  // The rotation has the eigenvalues i and -i. In the mixed case the block [[1, -2], [3, 1]] gives
  // (1 - x)² = -6, so 1 ± i√6, beside the real 2.
  const Case kCases[] = {
      {"rotation", RealMatrix(2, 2, std::vector<double>{0, -1, 1, 0}), 2},
      {"upper triangular", RealMatrix(3, 3, std::vector<double>{1, 2, 3, 0, 4, 5, 0, 0, 6}), 0},
      {"mixed", RealMatrix(3, 3, std::vector<double>{1, -2, 0, 3, 1, 0, 0, 0, 2}), 2},
      {"random 9x9", random_matrix(9, 9, 5), -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const EigenResult e = RealEigenValuesAndVectors(c.a, MatrixType::General);
    EXPECT_EQ(e.error, 0);
    EXPECT_TRUE(is_general_decomposition(c.a, e));
    int complex_values = 0;
    for (std::size_t k = 0; k < e.Eigenvalues.size(); ++k) {
      if (e.Eigenvalues[k].imag() == 0.0) continue;
      ++complex_values;
      // Pairs sit side by side, conjugate values and conjugate vectors.
      if (e.Eigenvalues[k].imag() > 0.0) {
        // Only a value with a positive imaginary part gets here, so it has to come first in its
        // pair; a pair stored the other way round fails at this point.
        ASSERT_LT(k + 1, e.Eigenvalues.size());
        EXPECT_EQ(e.Eigenvalues[k + 1], std::conj(e.Eigenvalues[k]));
        for (std::size_t i = 0; i < c.a.rows; ++i) {
          EXPECT_EQ(e.Eigenvectors.at(i, k + 1), std::conj(e.Eigenvectors.at(i, k)));
        }
      }
    }
    if (c.complex_values >= 0) {
      EXPECT_EQ(complex_values, c.complex_values);
    }
  }
}

TEST(RealEigenValuesAndVectors_test, failures_give_an_error_and_empty_outputs) {
  struct Case {
    const char* name;
    RealMatrix a;
    MatrixType type;
  };
  const Case kCases[] = {
      {"symmetric, empty", RealMatrix(), MatrixType::Symmetric},
      {"symmetric, non-square", RealMatrix(3, 2, 1.0), MatrixType::Symmetric},
      {"general, empty", RealMatrix(), MatrixType::General},
      {"general, non-square", RealMatrix(1, 2, 1.0), MatrixType::General},
      {"unknown matrix type", RealMatrix(2, 2, 1.0), static_cast<MatrixType>(7)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const EigenResult e = RealEigenValuesAndVectors(c.a, c.type);
    EXPECT_NE(e.error, 0);
    EXPECT_TRUE(e.Eigenvalues.empty());
    EXPECT_EQ(e.Eigenvectors.rows, 0u);
    EXPECT_EQ(e.Eigenvectors.cols, 0u);
    EXPECT_TRUE(e.Eigenvectors.data.empty());
  }
}

}  // namespace
}  // namespace pca
