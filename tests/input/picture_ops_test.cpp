/*
 * Checks the path from a decoded bitmap record to a rendered image. DrawFlattenedPixmap adds a
 * record to a Picture as a 24-bit or palette drawing with a corrected rectangle, and
 * PictureToPixmap then paints the drawings in order onto one 24-bit image. The tests build small
 * records by hand, run them through both steps and compare colours, rectangles or raw bytes. No
 * state is shared between tests; a Picture grows by being moved into DrawFlattenedPixmap and
 * assigned back from its result.
 */
#include "input/picture_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "input/read_bmp_file.h"
#include "support/bmp_builder.h"
#include "support/records.h"

namespace pca {
namespace {

using test::record;

// The rendered colour of pixel (x, y) of a 24-bit record.
Color pixel(const ImageData& d, int x, int y) {
  // x and y count from the rectangle's top-left corner, not from picture coordinates: with left =
  // -1, x = 0 is column -1. Rows hold exactly 3 * w bytes without filler, so in a 3-wide image
  // pixel (1, 1) starts at byte 12. There is no bounds check; callers assert the rectangle or pass
  // coordinates known to fit.
  const int w = rect_width(d.Rectangle);
  const auto k = static_cast<std::size_t>(3 * (y * w + x));
  return make_color(d.image[k], d.image[k + 1], d.image[k + 2]);
}

// A right or bottom edge that lies before its opposite edge is pulled up to it, each axis on its
// own: {10, 20, 5, 3} becomes {10, 20, 10, 20}, an empty area at the same corner. Left and top
// stay as they are.
TEST(FixBadRect_test, table) {
  struct Case {
    ImageRect in;
    ImageRect out;
  };
  const Case cases[] = {
      {{0, 0, 5, 3}, {0, 0, 5, 3}},       {{0, 0, -25536, 7}, {0, 0, 0, 7}},
      {{10, 20, 5, 3}, {10, 20, 10, 20}}, {{-5, -5, -7, 0}, {-5, -5, -5, 0}},
      {{3, 3, 3, 3}, {3, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.in.left << "," << c.in.top << "," << c.in.right << "," << c.in.bottom);
    EXPECT_EQ(FixBadRect(c.in), c.out);
  }
}

// The first byte of each 32-bit pixel (9 and 8) is dropped and the other three keep their order.
// Bottom -1 rises to 0, yet both pixels stay in the image: correcting the rectangle does not trim
// the data.
TEST(DrawFlattenedPixmap_test, reduces_32_to_24_and_fixes_rect) {
  const ImageData in = record(32, {0, 0, 2, -1}, {9, 1, 2, 3, 8, 4, 5, 6});
  const Picture p = DrawFlattenedPixmap(Picture{}, in);
  ASSERT_EQ(p.drawings().size(), 1u);
  const ImageData& d = p.drawings()[0];
  EXPECT_EQ(d.image_depth, 24);
  EXPECT_EQ(d.image, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(d.Rectangle, (ImageRect{0, 0, 2, 0}));
}

TEST(DrawFlattenedPixmap_test, appends_to_existing_picture) {
  Picture p = DrawFlattenedPixmap(Picture{}, record(24, {0, 0, 1, 1}, {1, 2, 3}));
  // An 8-bit row is padded to an even length, so a single pixel takes two bytes here.
  p = DrawFlattenedPixmap(std::move(p), record(8, {1, 1, 2, 2}, {0, 0}, {0x123456}));
  EXPECT_EQ(p.drawings().size(), 2u);
}

TEST(DrawFlattenedPixmap_test, depth_without_row_layout_draws_nothing) {
  // With no drawing added, the picture stays empty and renders to a default rectangle without
  // pixels.
  for (int32_t depth : {0, 2, 16, 12, 64, -1}) {
    SCOPED_TRACE(depth);
    const Picture p = DrawFlattenedPixmap(Picture{}, record(depth, {0, 0, 4, 4}, {}));
    EXPECT_TRUE(p.empty());
    const ImageData r = PictureToPixmap(p);
    EXPECT_EQ(r.Rectangle, ImageRect{});
    EXPECT_TRUE(r.image.empty());
  }
}

TEST(PictureToPixmap_test, frame_colours_per_depth) {
  // One 3x2 frame per depth, all showing the same colours.
  const std::vector<Color> want = {0xFF8040, 0x000000, 0x102030,   // top row
                                   0xFFFFFF, 0x0A0B0C, 0x808080};  // bottom row
  // Entries past the six wanted colours hold 0x00FFFF, a colour not in the frame, so a wrongly
  // read 4-bit index such as the filler nibble 0xF shows up as a mismatch.
  std::vector<Color> palette(16, 0x00FFFF);
  for (std::size_t i = 0; i < want.size(); ++i)
    palette[i] = want[i] | 0xAB000000u;  // top byte ignored

  std::vector<uint8_t> rgb;
  std::vector<uint8_t> argb;
  for (Color c : want) {
    rgb.insert(rgb.end(), {red_of(c), green_of(c), blue_of(c)});
    argb.insert(argb.end(), {0x77, red_of(c), green_of(c), blue_of(c)});
  }
  // Repeats the 16 entries and leaves the rest black. In the 8-bit case below, 3 pixels pad to 4
  // bytes and 0xEE is the filler; in the 4-bit case the high nibble is the left pixel, so 0x01,
  // 0x2F reads as 0, 1, 2 and filler.
  std::vector<Color> pal8(256, 0);
  std::copy(palette.begin(), palette.end(), pal8.begin());
  // Indices 0..5; 1-bit uses its own two-entry palette.
  const std::vector<std::pair<const char*, ImageData>> cases = {
      {"24-bit", record(24, {0, 0, 3, 2}, rgb)},
      {"32-bit", record(32, {0, 0, 3, 2}, argb)},
      {"8-bit", record(8, {0, 0, 3, 2}, {0, 1, 2, 0xEE, 3, 4, 5, 0xEE}, pal8)},
      {"4-bit", record(4, {0, 0, 3, 2}, {0x01, 0x2F, 0x34, 0x5F}, palette)},
  };
  for (const auto& [name, rec] : cases) {
    SCOPED_TRACE(name);
    const ImageData r = PictureToPixmap(DrawFlattenedPixmap(Picture{}, rec));
    EXPECT_EQ(r.image_depth, 24);
    EXPECT_EQ(r.image_type, 0);
    EXPECT_TRUE(r.colors.empty());
    EXPECT_TRUE(r.mask.empty());
    // The rectangle and size must hold before pixel() indexes the image: 3 * 2 pixels of 3 bytes
    // give 18.
    ASSERT_EQ(r.Rectangle, (ImageRect{0, 0, 3, 2}));
    ASSERT_EQ(r.image.size(), 18u);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(pixel(r, x, y), want[static_cast<std::size_t>(3 * y + x)]) << x << "," << y;
      }
    }
  }
}

TEST(PictureToPixmap_test, one_bit_rows_of_whole_words) {
  // Width 17: rows of 4 bytes; bit 7 of the first byte is the leftmost pixel.
  const ImageData rec = record(1, {0, 0, 17, 2}, {0x80, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0x7F, 0x00},
                               {0x0000FF, 0xFFFF00});
  const ImageData r = PictureToPixmap(DrawFlattenedPixmap(Picture{}, rec));
  EXPECT_EQ(pixel(r, 0, 0), 0xFFFF00u);
  EXPECT_EQ(pixel(r, 1, 0), 0x0000FFu);
  // Pixel 16 is the top bit of the row's third byte, 0x80, hence palette entry 1.
  EXPECT_EQ(pixel(r, 16, 0), 0xFFFF00u);
  EXPECT_EQ(pixel(r, 0, 1), 0x0000FFu);
  EXPECT_EQ(pixel(r, 15, 1), 0xFFFF00u);
  EXPECT_EQ(pixel(r, 16, 1), 0x0000FFu);
}

TEST(PictureToPixmap_test, index_past_palette_is_black) {
  const ImageData rec = record(8, {0, 0, 2, 1}, {1, 7}, {0x112233, 0x445566});
  const ImageData r = PictureToPixmap(DrawFlattenedPixmap(Picture{}, rec));
  EXPECT_EQ(pixel(r, 0, 0), 0x445566u);
  EXPECT_EQ(pixel(r, 1, 0), 0x000000u);
}

TEST(PictureToPixmap_test, bytes_past_image_read_as_zero) {
  // Two pixels need 6 bytes but only 4 are given, so the second pixel becomes (4, 0, 0).
  const ImageData rec = record(24, {0, 0, 2, 1}, {1, 2, 3, 4});
  const ImageData r = PictureToPixmap(DrawFlattenedPixmap(Picture{}, rec));
  EXPECT_EQ(r.image, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));
}

TEST(PictureToPixmap_test, depth_above_24_renders_at_24) {
  const Picture p = DrawFlattenedPixmap(Picture{}, record(24, {0, 0, 1, 1}, {1, 2, 3}));
  for (int32_t depth : {24, 25, 32, 1000}) {
    SCOPED_TRACE(depth);
    const ImageData r = PictureToPixmap(p, depth);
    EXPECT_EQ(r.image_depth, 24);
    EXPECT_EQ(r.image, (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST(PictureToPixmap_test, bounding_rectangle_and_background) {
  // Two drawings apart: the area spans both, the gap takes the background colour, and the
  // later drawing covers the earlier one where they overlap.
  Picture p;
  p = DrawFlattenedPixmap(std::move(p), record(24, {-1, 0, 1, 1}, {1, 1, 1, 2, 2, 2}));
  p = DrawFlattenedPixmap(std::move(p), record(24, {0, 2, 2, 3}, {3, 3, 3, 4, 4, 4}));
  p = DrawFlattenedPixmap(std::move(p), record(24, {0, 0, 1, 1}, {5, 5, 5}));
  // Without a given rectangle the area runs from the smallest left and top to the largest right
  // and bottom: columns -1 to 2, rows 0 to 3. Column 0 of the top row is painted twice, and
  // 0x050505 replaces 0x020202.
  const ImageData r = PictureToPixmap(p, 24, {}, 0x0000FF);
  ASSERT_EQ(r.Rectangle, (ImageRect{-1, 0, 2, 3}));
  const std::vector<Color> want = {0x010101, 0x050505, 0x0000FF,   // y = 0
                                   0x0000FF, 0x0000FF, 0x0000FF,   // y = 1
                                   0x0000FF, 0x030303, 0x040404};  // y = 2
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(pixel(r, x, y), want[static_cast<std::size_t>(3 * y + x)]) << x << "," << y;
    }
  }
}

TEST(PictureToPixmap_test, given_rect_clips_and_fills) {
  const Picture p = DrawFlattenedPixmap(Picture{}, record(24, {0, 0, 2, 1}, {1, 2, 3, 4, 5, 6}));
  // Column 0 falls outside the given rectangle and is cut off. Column 2 has no drawing, so it
  // takes the default background, white.
  const ImageData r = PictureToPixmap(p, 24, {1, 0, 3, 1});
  ASSERT_EQ(r.Rectangle, (ImageRect{1, 0, 3, 1}));
  EXPECT_EQ(r.image, (std::vector<uint8_t>{4, 5, 6, 0xFF, 0xFF, 0xFF}));
}

TEST(PictureToPixmap_test, empty_and_zero_area_pictures) {
  const ImageData empty = PictureToPixmap(Picture{});
  EXPECT_EQ(empty.image_depth, 24);
  EXPECT_EQ(empty.Rectangle, ImageRect{});
  EXPECT_TRUE(empty.image.empty());

  // A 40000-pixel-wide frame reads as right = -25536 and draws with no width, but keeps
  // its rows in the rendered area.
  test::BmpSpec s;
  s.width = 40000;
  s.height = 3;
  s.bit_depth = 8;
  s.palette = test::grey_palette();
  // 40000 is a multiple of 4, so the stored rows need no filler.
  s.stored_rows.assign(3 * 40000, 7);
  const ReadBMPFileResult read = ReadBMPMemory(test::build_bmp(s));
  ASSERT_FALSE(read.error_out.status);
  const Picture p = DrawFlattenedPixmap(Picture{}, read.image_data);
  // The drawing is kept despite its zero width; that is how its 3 rows still reach the rendered
  // rectangle.
  ASSERT_EQ(p.drawings().size(), 1u);
  EXPECT_EQ(p.drawings()[0].Rectangle, (ImageRect{0, 0, 0, 3}));
  const ImageData r = PictureToPixmap(p);
  EXPECT_EQ(r.Rectangle, (ImageRect{0, 0, 0, 3}));
  EXPECT_TRUE(r.image.empty());
}

TEST(PictureToPixmap_test, area_too_large_to_hold_fails_before_allocating) {
  // 32767 x 32767 pixels would need 3 GiB: no frame the reader accepts comes close.
  const Picture p = DrawFlattenedPixmap(Picture{}, record(24, {0, 0, 32767, 32767}, {1, 2, 3}));
  EXPECT_THROW(static_cast<void>(PictureToPixmap(p)), std::bad_alloc);
}

}  // namespace
}  // namespace pca
