/*
 * Checks how UnflattenPixmap turns a record's flat bytes into a matrix of 0xRRGGBB values, with
 * rows and columns taken from the rectangle, including short data, odd rectangles and an indexed
 * depth.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "input/units/input_units.h"
#include "support/records.h"

namespace pca::units {
namespace {

using test::record;

TEST(UnflattenPixmap_test, values_and_sizes) {
  const ImageData rec =
      record(24, {0, 0, 3, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  const U32Matrix m = UnflattenPixmap(rec);
  ASSERT_EQ(m.rows, 2u);
  ASSERT_EQ(m.cols, 3u);
  EXPECT_EQ(m.at(0, 0), 0x010203u);
  EXPECT_EQ(m.at(0, 2), 0x070809u);
  // Rows are 9 bytes with no padding, so the last pixel is bytes 16, 17, 18, which are 10, 11, 12
  // in hexadecimal.
  EXPECT_EQ(m.at(1, 2), 0x101112u);
}

TEST(UnflattenPixmap_test, edge_records) {
  struct Case {
    const char* name;
    ImageData rec;
    U32Matrix want;
  };
  // In the wrapping case the width is 20000 + 20000 = 40000, which as a signed 16-bit value is
  // -25536, hence no columns. The 32-bit case drops the leading 9 of its four bytes.
  const std::vector<Case> cases = {
      {"bytes past image read as 0", record(24, {0, 0, 2, 1}, {1, 2, 3, 4}),
       U32Matrix(1, 2, std::vector<uint32_t>{0x010203, 0x040000})},
      {"32-bit reduced", record(32, {0, 0, 1, 1}, {9, 1, 2, 3}),
       U32Matrix(1, 1, std::vector<uint32_t>{0x010203})},
      {"offset rect", record(24, {5, 7, 6, 8}, {1, 2, 3}),
       U32Matrix(1, 1, std::vector<uint32_t>{0x010203})},
      {"negative width", record(24, {0, 0, -3, 2}, {}), U32Matrix(2, 0)},
      {"negative height", record(24, {0, 0, 3, -2}, {}), U32Matrix(0, 3)},
      {"span over 32767 wraps negative", record(24, {-20000, 0, 20000, 1}, {}), U32Matrix(1, 0)},
      {"empty", ImageData{}, U32Matrix{}},
      {"indexed has no 24-bit pixmap", record(8, {0, 0, 1, 1}, {0, 0}, {0x123456}), U32Matrix{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnflattenPixmap(c.rec), c.want);
  }
}

}  // namespace
}  // namespace pca::units
