/*
 * Checks that a colour matrix turns into a 24-bit record of red, green and blue bytes, first
 * directly and then by way of a picture that is drawn and rendered. The flattening tests pin the
 * bytes and the rectangle; the drawing test converts the rendered record back to a matrix and
 * compares it with its input.
 */
#include "output/picture_draw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "input/picture_ops.h"
#include "input/units/input_units.h"

namespace pca {
namespace {

// Distinct red, green and blue in every element, and a non-zero top byte in one.
const U32Matrix kColors(2, 3, {0x010203, 0x111213, 0x212223, 0x313233, 0xFF414243, 0x515253});

TEST(EmptyPicture_test, renders_to_nothing) {
  const Picture p = EmptyPicture();
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(PictureToPixmap(p).image.empty());
}

TEST(FlattenPixmap_test, rows_top_first_bytes_red_green_blue) {
  const ImageData r = FlattenPixmap(kColors);
  EXPECT_EQ(r.image_type, 0);
  EXPECT_EQ(r.image_depth, 24);
  EXPECT_EQ(r.image, (std::vector<uint8_t>{1, 2, 3, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32,
                                           0x33, 0x41, 0x42, 0x43, 0x51, 0x52, 0x53}));
  EXPECT_TRUE(r.mask.empty());
  EXPECT_TRUE(r.colors.empty());
  EXPECT_EQ(r.Rectangle, (ImageRect{0, 0, 3, 2}));
}

TEST(FlattenPixmap_test, rectangle_from_the_point_and_mask_carried) {
  const ImageData r = FlattenPixmap(kColors, {-2, 5}, {1, 2, 3});
  // The far corner is the point plus the matrix size: -2 + 3 columns = 1 and 5 + 2 rows = 7.
  EXPECT_EQ(r.Rectangle, (ImageRect{-2, 5, 1, 7}));
  EXPECT_EQ(r.mask, (std::vector<uint8_t>{1, 2, 3}));
  // The far corner keeps its low 16 bits only.
  const ImageData wide = FlattenPixmap(U32Matrix(1, 40000), {});
  // 40000 does not fit in a signed 16-bit edge and reads as 40000 - 65536 = -25536, while the
  // image still holds all 40000 * 3 bytes.
  EXPECT_EQ(wide.Rectangle, (ImageRect{0, 0, -25536, 1}));
  EXPECT_EQ(wide.image.size(), 120000u);
  const ImageData none = FlattenPixmap(U32Matrix(4, 0), {3, 3});
  EXPECT_TRUE(none.image.empty());
  // Without columns the right edge equals the left, but the 4 rows still count: 3 + 4 = 7.
  EXPECT_EQ(none.Rectangle, (ImageRect{3, 3, 3, 7}));
}

TEST(DrawTrueColorPixmap_test, renders_the_colours_without_their_top_byte) {
  const ImageData r = PictureToPixmap(DrawTrueColorPixmap(EmptyPicture(), kColors));
  EXPECT_EQ(r.image_depth, 24);
  EXPECT_EQ(r.Rectangle, (ImageRect{0, 0, 3, 2}));
  U32Matrix expected = kColors;
  // One element of kColors has 0xFF on top; three bytes a pixel cannot carry it, so it must come
  // back as 0.
  for (auto& c : expected.data) c &= 0xFFFFFFu;
  EXPECT_EQ(units::UnflattenPixmap(r), expected);
}

TEST(DrawTrueColorPixmap_test, empty_pixmap_renders_to_nothing) {
  EXPECT_TRUE(PictureToPixmap(DrawTrueColorPixmap(EmptyPicture(), U32Matrix())).image.empty());
  EXPECT_TRUE(
      PictureToPixmap(DrawTrueColorPixmap(EmptyPicture(), U32Matrix(1, 40000))).image.empty());
}

}  // namespace
}  // namespace pca
