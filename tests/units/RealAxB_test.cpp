/*
 * Checks the products RealAxB and RealAtA against hand-worked values and against the naive_product
 * and naive_transpose helpers over square, oblong and zero-sized shapes. Failures are covered too:
 * operands that do not fit together must come back with an error code rather than a partial
 * product.
 */
#include <gtest/gtest.h>

#include "analysis/analysis_test_util.h"
#include "analysis/units/analysis_units.h"
#include "common/error_cluster.h"

namespace pca::units {
namespace {

using testing_util::max_abs_diff;
using testing_util::naive_product;
using testing_util::naive_transpose;
using testing_util::random_matrix;

TEST(RealAxB_test, covariance_of_a_small_deviation_matrix) {
  const RealMatrix d(2, 2, std::vector<double>{1, 2, 3, 4});
  const MatrixResult c = RealAxB(RealTransposeMatrix(d).matrix, d);
  EXPECT_EQ(c.error, 0);
  // Columns of d are (1, 3) and (2, 4): 1*1 + 3*3 = 10, 1*2 + 3*4 = 14, 2*2 + 4*4 = 20.
  EXPECT_EQ(c.matrix, RealMatrix(2, 2, std::vector<double>{10, 14, 14, 20}));
}

TEST(RealAxB_test, matches_the_plain_product) {
  struct Shape {
    std::size_t m, k, p;
  };
  // Zero sizes: no BLAS call, and a zero inner size gives zeros of the outer sizes.
  constexpr Shape kShapes[] = {{1, 1, 1}, {2, 3, 4}, {17, 5, 9}, {64, 70, 3},
                               {0, 3, 2}, {3, 0, 2}, {3, 2, 0},  {0, 0, 0}};
  for (const auto& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.k << " times " << s.k << "x" << s.p);
    const RealMatrix a = random_matrix(s.m, s.k, 1), b = random_matrix(s.k, s.p, 2);
    const MatrixResult r = RealAxB(a, b);
    EXPECT_EQ(r.error, 0);
    // Sizes are asserted first, so a wrong shape ends the test before the element comparison.
    ASSERT_EQ(r.matrix.rows, s.m);
    ASSERT_EQ(r.matrix.cols, s.p);
    EXPECT_LE(max_abs_diff(r.matrix, naive_product(a, b)), 1e-13);
  }
}

TEST(RealAxB_test, inner_sizes_that_differ_give_an_empty_result) {
  const MatrixResult r = RealAxB(RealMatrix(2, 3), RealMatrix(2, 3));
  EXPECT_EQ(r.error, error_code::kSizeMismatch);
  EXPECT_EQ(r.matrix.rows, 0u);
  EXPECT_EQ(r.matrix.cols, 0u);

  // Three values for a 2 x 2 shape: the sizes agree with the other operand, but the storage does
  // not fill them.
  const RealMatrix bad(2, 2, std::vector<double>{1, 2, 3});
  EXPECT_NE(RealAxB(bad, RealMatrix(2, 2)).error, 0);
}

TEST(RealAtA_test, matches_the_transposed_product_and_is_exactly_symmetric) {
  struct Shape {
    std::size_t r, c;
  };
  constexpr Shape kShapes[] = {{2, 2}, {50, 7}, {3, 9}, {1, 1}, {0, 4}, {4, 0}};
  for (const auto& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.r << "x" << s.c);
    const RealMatrix a = random_matrix(s.r, s.c, 3);
    const MatrixResult g = RealAtA(a);
    EXPECT_EQ(g.error, 0);
    ASSERT_EQ(g.matrix.rows, s.c);
    ASSERT_EQ(g.matrix.cols, s.c);
    EXPECT_LE(max_abs_diff(g.matrix, naive_product(naive_transpose(a), a)), 1e-13);
    // Exact equality on purpose: the tolerance above would let the two triangles differ in their
    // last bits.
    EXPECT_EQ(g.matrix, naive_transpose(g.matrix));
  }
  const RealMatrix d(2, 2, std::vector<double>{1, 2, 3, 4});
  EXPECT_EQ(RealAtA(d).matrix, RealMatrix(2, 2, std::vector<double>{10, 14, 14, 20}));
}

}  // namespace
}  // namespace pca::units
