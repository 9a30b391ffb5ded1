#pragma once
// Fixtures and checks shared by the analysis tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "common/matrix.h"

namespace pca::testing_util {

// Uniform in [-1, 1), the same on every standard library (no std distributions).
class Uniform {
 public:
  explicit Uniform(uint64_t seed) : gen_(seed) {}
  double operator()() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53 * 2.0 - 1.0; }

 private:
  std::mt19937_64 gen_;
};

inline RealMatrix random_matrix(std::size_t rows, std::size_t cols, uint64_t seed) {
  Uniform u(seed);
  RealMatrix m(rows, cols);
  for (double& x : m.data) x = u();
  return m;
}

inline RealMatrix random_symmetric(std::size_t n, uint64_t seed) {
  RealMatrix m = random_matrix(n, n, seed);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) m.at(i, j) = m.at(j, i);
  }
  return m;
}

// Plain triple loop: the reference for the BLAS products.
inline RealMatrix naive_product(const RealMatrix& a, const RealMatrix& b) {
  RealMatrix c(a.rows, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i) {
    for (std::size_t j = 0; j < b.cols; ++j) {
      double s = 0.0;
      for (std::size_t l = 0; l < a.cols; ++l) s += a.at(i, l) * b.at(l, j);
      c.at(i, j) = s;
    }
  }
  return c;
}

inline RealMatrix naive_transpose(const RealMatrix& a) {
  RealMatrix t(a.cols, a.rows);
  for (std::size_t i = 0; i < a.rows; ++i) {
    for (std::size_t j = 0; j < a.cols; ++j) t.at(j, i) = a.at(i, j);
  }
  return t;
}

inline double max_abs(const RealMatrix& a) {
  double m = 0.0;
  for (double x : a.data) m = std::max(m, std::abs(x));
  return m;
}

inline double max_abs_diff(const RealMatrix& a, const RealMatrix& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.data.size(); ++i) m = std::max(m, std::abs(a.data[i] - b.data[i]));
  return m;
}

// Every pair satisfies ||A v - lambda v|| <= 1e-10 * ||A|| * n (||A|| the largest magnitude,
// at least 1 so that the zero matrix is held to an absolute bound) and VᵀV = I to 1e-10.
inline ::testing::AssertionResult is_eigen_decomposition(const RealMatrix& a,
                                                         const std::vector<double>& values,
                                                         const RealMatrix& vectors) {
  const std::size_t n = a.rows;
  if (values.size() != n || vectors.rows != n || vectors.cols != n) {
    return ::testing::AssertionFailure() << "sizes: " << values.size() << " values, "
                                         << vectors.rows << "x" << vectors.cols << " vectors";
  }
  const double bound = 1e-10 * std::max(1.0, max_abs(a)) * static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double av = 0.0;
      for (std::size_t j = 0; j < n; ++j) av += a.at(i, j) * vectors.at(j, k);
      const double d = av - values[k] * vectors.at(i, k);
      residual += d * d;
    }
    if (!(std::sqrt(residual) <= bound)) {
      return ::testing::AssertionFailure() << "pair " << k << ": residual " << std::sqrt(residual);
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t l = 0; l < n; ++l) {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += vectors.at(i, k) * vectors.at(i, l);
      const double expected = k == l ? 1.0 : 0.0;
      if (!(std::abs(dot - expected) <= 1e-10)) {
        return ::testing::AssertionFailure() << "columns " << k << ", " << l << ": dot " << dot;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The sign rule: the first entry whose magnitude is within a relative 1e-9 of the column's
// largest is positive.
inline ::testing::AssertionResult has_sign_convention(const RealMatrix& vectors) {
  for (std::size_t k = 0; k < vectors.cols; ++k) {
    double largest = 0.0;
    for (std::size_t i = 0; i < vectors.rows; ++i) {
      largest = std::max(largest, std::abs(vectors.at(i, k)));
    }
    for (std::size_t i = 0; i < vectors.rows; ++i) {
      if (std::abs(vectors.at(i, k)) >= largest * (1.0 - 1e-9)) {
        if (!(vectors.at(i, k) > 0.0)) {
          return ::testing::AssertionFailure()
                 << "column " << k << ": leading entry " << i << " is " << vectors.at(i, k);
        }
        break;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pca::testing_util
