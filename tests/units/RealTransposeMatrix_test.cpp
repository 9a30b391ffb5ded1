/*
 * Checks RealTransposeMatrix on a hand-written case, on a range of shapes against naive_transpose,
 * and on a matrix whose storage does not fit its sizes.
 */
#include <gtest/gtest.h>

#include "analysis/analysis_test_util.h"
#include "analysis/units/analysis_units.h"

namespace pca::units {
namespace {

using testing_util::naive_transpose;
using testing_util::random_matrix;

TEST(RealTransposeMatrix_test, two_by_three) {
  const RealMatrix a(2, 3, std::vector<double>{1, 2, 3, 4, 5, 6});
  const MatrixResult r = RealTransposeMatrix(a);
  EXPECT_EQ(r.error, 0);
  // Row 0 of the result is column 0 of a, the values 1 and 4.
  EXPECT_EQ(r.matrix, RealMatrix(3, 2, std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(RealTransposeMatrix_test, shapes_across_tile_edges_and_empty_sides) {
  struct Shape {
    std::size_t rows, cols;
  };
  constexpr Shape kShapes[] = {{1, 1}, {37, 70}, {64, 33}, {1, 100}, {0, 5}, {5, 0}, {0, 0}};
  for (const auto& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols);
    const RealMatrix a = random_matrix(s.rows, s.cols, 11);
    const MatrixResult r = RealTransposeMatrix(a);
    EXPECT_EQ(r.error, 0);
    // A transpose only moves values and does no arithmetic, so the match is exact.
    EXPECT_EQ(r.matrix, naive_transpose(a));
  }
}

TEST(RealTransposeMatrix_test, storage_not_matching_its_sizes_is_refused) {
  // Three values where 2 x 3 needs six.
  const RealMatrix bad(2, 3, std::vector<double>{1, 2, 3});
  const MatrixResult r = RealTransposeMatrix(bad);
  EXPECT_NE(r.error, 0);
  EXPECT_TRUE(r.matrix.empty());
}

}  // namespace
}  // namespace pca::units
