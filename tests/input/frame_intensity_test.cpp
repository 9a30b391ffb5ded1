/*
 * Checks the direct routes from a BMP record or file to an intensity frame against slower routes
 * that must give the same pixels. A generated set of records, many of them malformed, first ties
 * frame_intensity to the rendered picture; that matrix then serves as the reference for writing
 * into frames of other sizes and in stored-row order. Reading a file straight into a frame is
 * compared between the two pixel orders, along with its errors and its use of the buffer. The data
 * is pseudo-random but fixed by seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/picture_ops.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "support/bmp_builder.h"
#include "support/records.h"

namespace pca {
namespace {

using test::record;

std::vector<uint8_t> noise(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& b : v) {
    // Unsigned arithmetic wraps, which is the generator's modulus. The top byte is taken because
    // the low bits of such a generator repeat after short periods.
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  return v;
}

std::vector<Color> noise_palette(std::size_t n, uint32_t seed) {
  const std::vector<uint8_t> b = noise(4 * n, seed);
  std::vector<Color> p(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Packs four bytes with the first one highest: 12, 34, 56, 78 in hex become 0x12345678. The
    // top byte is noise as well, not zero.
    p[i] = (Color{b[4 * i]} << 24) | (Color{b[4 * i + 1]} << 16) | (Color{b[4 * i + 2]} << 8) |
           b[4 * i + 3];
  }
  return p;
}

// The reference route: draw the record into an empty picture, then convert that picture to
// intensities.
U8Matrix slow_path(const ImageData& rec) {
  return units::picture_to_intensity_graph_gray_scale(DrawFlattenedPixmap(Picture{}, rec));
}

// Records of every kind, including ones the reader never makes.
std::vector<std::pair<std::string, ImageData>> assorted_records() {
  std::vector<std::pair<std::string, ImageData>> out;
  uint32_t seed = 1;
  auto add = [&](std::string name, int32_t depth, ImageRect rect, std::size_t image_bytes,
                 std::size_t colors) {
    // Each record takes its own seed, and the palette's is shifted by 1000 so that it does not
    // repeat the bytes of an image in this set.
    out.emplace_back(std::move(name), record(depth, rect, noise(image_bytes, seed),
                                             noise_palette(colors, seed + 1000)));
    ++seed;
  };
  // Sizes on and just beside 64 and 128, in both directions, so work done in blocks of such sizes
  // would meet whole blocks, remainders and single lines.
  const struct {
    int16_t w, h;
  } sizes[] = {{1, 1}, {3, 2}, {67, 131}, {130, 65}, {64, 64}, {129, 1}, {1, 129}};
  for (int32_t depth : {1, 4, 8, 24, 32}) {
    for (const auto& s : sizes) {
      const auto w = static_cast<std::size_t>(s.w);
      const auto h = static_cast<std::size_t>(s.h);
      // Up to 8 bits a row is rounded up to whole 16-bit words: 67 pixels at 1 bit need 5 words,
      // 10 bytes, and at 4 bits 17 words, 34 bytes. Deeper rows are not padded.
      const std::size_t row = depth <= 8 ? 2 * ((w * static_cast<std::size_t>(depth) + 15) / 16)
                                         : w * static_cast<std::size_t>(depth / 8);
      const std::size_t colors = depth <= 8 ? std::size_t{1} << depth : 0;
      const std::string tag =
          std::to_string(depth) + "-bit " + std::to_string(w) + "x" + std::to_string(h);
      add(tag, depth, {0, 0, s.w, s.h}, row * h, colors);
      // Ends the pixels about halfway: 3x2 at 8 bits has 8 bytes and keeps 5, stopping inside the
      // second row. A 1x1 image of 8 bits or less keeps both its bytes.
      add(tag + " short image", depth, {0, 0, s.w, s.h}, row * h / 2 + 1, colors);
      // Moves the rectangle without changing its size: 3x2 becomes left 7, top -3, right 10,
      // bottom -1.
      add(tag + " offset", depth,
          {7, -3, static_cast<int16_t>(7 + s.w), static_cast<int16_t>(s.h - 3)}, row * h, colors);
    }
    const std::size_t colors = depth <= 8 ? std::size_t{1} << depth : 0;
    add(std::to_string(depth) + "-bit no image", depth, {0, 0, 5, 4}, 0, colors);
    // The right edge lies left of the left edge; -25536 is what 40000 becomes in 16 bits.
    add(std::to_string(depth) + "-bit zero width", depth, {0, 0, -25536, 4}, 16, colors);
    add(std::to_string(depth) + "-bit zero height", depth, {0, 0, 4, -2}, 16, colors);
    // Each edge fits 16 bits but their distance, 40000, does not fit a signed 16-bit value.
    add(std::to_string(depth) + "-bit span over 32767", depth, {-20000, 0, 20000, 2}, 64, colors);
    add(std::to_string(depth) + "-bit tall span over 32767", depth, {0, -20000, 1, 20000}, 64,
        colors);
  }
  // Here and in the next two records, pixel values can point past the end of the palette.
  add("8-bit palette of 3", 8, {0, 0, 9, 5}, 50, 3);
  add("4-bit no palette", 4, {0, 0, 9, 5}, 50, 0);
  add("1-bit palette of 1", 1, {0, 0, 17, 3}, 12, 1);
  for (int32_t depth : {0, 2, 16, 12, 64, -8}) {
    // Depths outside the five above, a negative one among them; both routes must still agree on
    // sizes and pixels.
    add("depth " + std::to_string(depth), depth, {0, 0, 6, 6}, 100, 4);
  }
  add("default record", 0, {}, 0, 0);
  return out;
}

TEST(frame_intensity_test, equals_rendered_path) {
  for (const auto& [name, rec] : assorted_records()) {
    SCOPED_TRACE(name);
    const U8Matrix want = slow_path(rec);
    const U8Matrix got = frame_intensity(rec);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.cols, want.cols);
    EXPECT_TRUE(got.data == want.data);
    const FrameExtent e = frame_extent(rec);
    EXPECT_EQ(e.width, want.rows);
    EXPECT_EQ(e.height, want.cols);
  }
}

// The frame a matrix [w][h] gives when copied top-left aligned into a zero-filled [W][H]
// frame and cut to it.
std::vector<uint8_t> placed(const U8Matrix& m, std::size_t W, std::size_t H) {
  std::vector<uint8_t> frame(W * H, 0);
  for (std::size_t x = 0; x < std::min(m.rows, W); ++x) {
    // Columns lie one after another, H bytes each, so the index steps by the frame's height and
    // not the matrix's.
    for (std::size_t y = 0; y < std::min(m.cols, H); ++y) frame[x * H + y] = m.at(x, y);
  }
  return frame;
}

TEST(frame_intensity_into_test, equals_the_matrix_placed_in_a_zeroed_frame) {
  for (const auto& [name, rec] : assorted_records()) {
    const U8Matrix want = frame_intensity(rec);
    const struct {
      std::size_t W, H;
    } frames[] = {{want.rows, want.cols},
                  {want.rows + 3, want.cols + 5},
                  {want.rows / 2, want.cols + 1},
                  {want.rows + 1, want.cols / 2},
                  {2, 3}};
    for (const auto& f : frames) {
      SCOPED_TRACE(name + " into " + std::to_string(f.W) + "x" + std::to_string(f.H));
      // Whatever the frame held before is overwritten, pad areas included.
      std::vector<uint8_t> frame(f.W * f.H + 7, 0xAB);
      const FrameExtent e = frame_intensity_into(rec, frame, f.W, f.H);
      // The extent returned is the record's, whatever the frame's size.
      EXPECT_EQ(e.width, want.rows);
      EXPECT_EQ(e.height, want.cols);
      const std::vector<uint8_t> head(frame.begin(),
                                      frame.begin() + static_cast<std::ptrdiff_t>(f.W * f.H));
      EXPECT_EQ(head, placed(want, f.W, f.H));
      // The seven bytes beyond W * H must keep their fill, which catches a write past the frame.
      // Halving a size of 1 gives a frame of no pixels, and then these seven are all there is.
      for (std::size_t k = f.W * f.H; k < frame.size(); ++k) EXPECT_EQ(frame[k], 0xAB) << k;
    }
  }
}

// A frame in column order laid out again in stored row order.
std::vector<uint8_t> by_stored_rows(const std::vector<uint8_t>& columns, std::size_t W,
                                    std::size_t H) {
  std::vector<uint8_t> rows(columns.size());
  for (std::size_t x = 0; x < W; ++x) {
    for (std::size_t y = 0; y < H; ++y) {
      // The target index comes from position_of, so the expected frame follows the order defined
      // there. Only W and H of the frame count, pad areas included.
      rows[position_of(PixelOrder::stored_rows, x, y, W, H)] = columns[x * H + y];
    }
  }
  return rows;
}

TEST(frame_intensity_into_test, stored_row_order_holds_the_same_pixels) {
  for (const auto& [name, rec] : assorted_records()) {
    const U8Matrix m = frame_intensity(rec);
    const struct {
      std::size_t W, H;
    } frames[] = {{m.rows, m.cols}, {m.rows + 3, m.cols + 2}, {m.rows / 2, m.cols + 1}, {2, 3}};
    for (const auto& f : frames) {
      SCOPED_TRACE(name + " into " + std::to_string(f.W) + "x" + std::to_string(f.H));
      std::vector<uint8_t> frame(f.W * f.H, 0xAB);
      const FrameExtent e = frame_intensity_into(rec, frame, f.W, f.H, PixelOrder::stored_rows);
      EXPECT_EQ(e.width, m.rows);
      EXPECT_EQ(e.height, m.cols);
      EXPECT_EQ(frame, by_stored_rows(placed(m, f.W, f.H), f.W, f.H));
    }
  }
}

// 8-bit files of the frame's own size are read straight into the frame and looked up there:
// the same frame, report and extent as through a buffer, and the buffer is never grown.
TEST(ReadBMPFrame_test, rows_of_the_frames_size_are_read_into_the_frame) {
  test::TempDir dir;
  // A width of 8 is a multiple of 4, so the 8-bit rows need no padding in the file and match the
  // frame's rows byte for byte.
  const std::size_t W = 8, H = 5;
  test::BmpSpec grey;
  grey.width = W;
  grey.height = H;
  grey.bit_depth = 8;
  grey.palette = test::grey_palette();
  grey.stored_rows = noise(W * H, 3);
  test::BmpSpec coloured = grey;
  coloured.palette = noise_palette(256, 4);
  test::BmpSpec short_table = grey;
  short_table.palette = noise_palette(7, 5);  // indices 7 and above read the pixel bytes
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    bool buffer_unused;  // the rows went into the frame, or were not read
  };
  std::vector<Case> cases = {{"grey palette", test::build_bmp(grey), true},
                             {"other palette", test::build_bmp(coloured), true},
                             {"short palette", test::build_bmp(short_table), true}};
  // Takes 1, 11 and 40 bytes off the end: part of a row, more than a full row, and as many bytes
  // as all the pixels hold.
  for (const std::size_t cut : {std::size_t{1}, W + 3, W * H}) {
    Case c{"other palette cut " + std::to_string(cut) + " short", test::build_bmp(coloured), true};
    c.file.resize(c.file.size() - cut);
    cases.push_back(std::move(c));
  }
  test::BmpSpec wide = grey;  // rows of 9 pixels stored in 12 bytes: through the buffer
  // The frame stays 8 wide, so the ninth column is cut off as well.
  wide.width = 9;
  wide.stored_rows = noise(12 * H, 6);
  cases.push_back({"padded rows", test::build_bmp(wide), false});
  test::BmpSpec compressed = coloured;
  compressed.compression = 1;
  cases.push_back({"header rejected", test::build_bmp(compressed), true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "f.bmp";
    test::write_file(path, c.file);
    detail::PageBuffer<uint8_t> buffer;
    // The two frames start with different fills, so a byte that neither read writes shows up as a
    // difference.
    std::vector<uint8_t> columns(W * H, 0x11);
    const ReadBMPFrameResult want = ReadBMPFrame(path, buffer, columns, W, H);
    detail::PageBuffer<uint8_t> unused;
    std::vector<uint8_t> rows(W * H, 0x22);
    const ReadBMPFrameResult got = ReadBMPFrame(path, unused, rows, W, H, PixelOrder::stored_rows);
    EXPECT_EQ(rows, by_stored_rows(columns, W, H));
    // A fresh buffer has no columns until it is grown. The comparison works both ways: padded rows
    // must go through the buffer, the other cases must not.
    EXPECT_EQ(unused.cols() == 0, c.buffer_unused);
    EXPECT_EQ(got.extent.width, want.extent.width);
    EXPECT_EQ(got.extent.height, want.extent.height);
    EXPECT_EQ(got.read.error_out.status, want.read.error_out.status);
    EXPECT_EQ(got.read.error_out.code, want.read.error_out.code);
    EXPECT_EQ(got.read.error_out.source, want.read.error_out.source);
    EXPECT_EQ(got.read.image_data, want.read.image_data);
  }
}

TEST(frame_intensity_into_test, a_frame_smaller_than_its_sizes_is_refused) {
  // Three by four needs 12 bytes, so this frame is one short.
  std::vector<uint8_t> frame(11);
  EXPECT_THROW(frame_intensity_into(ImageData{}, frame, 3, 4), std::invalid_argument);
}

TEST(frame_extent_test, header_only_record_has_full_sizes) {
  test::TempDir dir;
  const auto path = dir.path() / "f.bmp";
  test::write_file(path, test::grey8_bmp({{1, 2, 3}, {4, 5, 6}}));
  const ReadBMPFileResult header = ReadBMPFileHeader(path);
  // With no pixels in the record, the sizes below can only come from its header fields.
  ASSERT_TRUE(header.image_data.image.empty());
  const FrameExtent e = frame_extent(header.image_data);
  EXPECT_EQ(e.width, 3u);
  EXPECT_EQ(e.height, 2u);
}

}  // namespace
}  // namespace pca
