/*
 * Checks how regions and masks become lists of pixel positions, which count down each column
 * before moving right, and how two such lists are intersected.
 */
#include "analysis/preprocess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pca {
namespace {

TEST(preprocess_test, roi_positions_follow_the_frame_order) {
  // A 4 x 3 frame: pixel (x, y) sits at x * 3 + y.
  const auto r = roi_positions(Roi{1, 1, 2, 2}, 4, 3);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(*r.value, (std::vector<std::size_t>{4, 5, 7, 8}));
  const auto whole = roi_positions(Roi{0, 0, 4, 3}, 4, 3);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value->size(), 12u);
  // The first two run past the right and bottom edges. In the third, 4294967295 + 2 wraps to 1 in
  // 32 bits, so a plain sum would let it pass.
  for (const Roi bad : {Roi{3, 0, 2, 1}, Roi{0, 2, 1, 2}, Roi{4294967295u, 0, 2, 1}}) {
    const auto e = roi_positions(bad, 4, 3);
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.error.find("4x3 frame"), std::string::npos) << e.error;
  }
}

TEST(preprocess_test, mask_positions_and_their_intersection) {
  // Any nonzero mask value keeps its pixel, not just 255.
  const std::vector<uint8_t> mask = {0, 1, 0, 255, 7, 0};
  const std::vector<std::size_t> kept = mask_positions(mask);
  EXPECT_EQ(kept, (std::vector<std::size_t>{1, 3, 4}));
  const std::vector<std::size_t> region = {0, 1, 2, 3};
  const std::vector<std::size_t> both = intersect_positions(kept, region);
  EXPECT_EQ(both, (std::vector<std::size_t>{1, 3}));
}

}  // namespace
}  // namespace pca
