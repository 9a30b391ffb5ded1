#include "input/read_bmp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "input/picture_ops.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/units/input_units.h"
#include "support/bmp_builder.h"

namespace pca {
namespace {

using test::BmpSpec;
using test::build_bmp;

std::vector<uint8_t> bytes_0_to(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
  return v;
}

std::string numbered_name(const char* prefix, std::size_t i) {
  std::string name(prefix);
  name += std::to_string(i);
  name += ".bmp";
  return name;
}

struct PadCase {
  uint32_t width;
  uint32_t depth;
  uint64_t padded;
};
constexpr PadCase kPadCases[] = {{0, 24, 0}, {1, 24, 4},   {3, 24, 12},
                                 {5, 8, 8},  {1, 1, 4},    {32, 1, 4},
                                 {33, 1, 8}, {7, 4, 4},    {9, 4, 8},
                                 {1, 32, 4}, {127, 1, 16}, {0xFFFFFFFFu, 32, 0x3FFFFFFFCull}};

TEST(CalcLongWordPaddedWidth_test, table) {
  for (const auto& c : kPadCases) {
    SCOPED_TRACE(testing::Message() << c.width << " px at " << c.depth << " bpp");
    EXPECT_EQ(CalcLongWordPaddedWidth(c.width, c.depth), c.padded);
  }
}

// Files whose record is known byte for byte.
struct LayoutCase {
  const char* name;
  BmpSpec bmp;
  std::vector<uint8_t> image;  // expected record bytes, top row first
  std::size_t colors;
};

std::vector<LayoutCase> layout_cases() {
  std::vector<LayoutCase> cases;
  {
    // 8 bits, width 5: stored rows of 8 bytes, record rows of 6 (the sixth is filler,
    // copied from the file as it stands).
    BmpSpec s;
    s.width = 5;
    s.height = 2;
    s.bit_depth = 8;
    s.palette = test::grey_palette();
    s.stored_rows = {10, 11, 12, 13, 14, 99, 98, 97,   // bottom row
                     20, 21, 22, 23, 24, 77, 76, 75};  // top row
    cases.push_back({"8-bit width 5", s, {20, 21, 22, 23, 24, 77, 10, 11, 12, 13, 14, 99}, 256});
  }
  {
    // 24 bits, width 1: stored rows of 4 bytes (B, G, R, filler), record rows of 3 (R, G, B).
    BmpSpec s;
    s.width = 1;
    s.height = 2;
    s.bit_depth = 24;
    s.stored_rows = {3, 2, 1, 0xEE, 30, 20, 10, 0xEE};
    cases.push_back({"24-bit width 1, bottom row first", s, {10, 20, 30, 1, 2, 3}, 0});
  }
  {
    // 32 bits: stored B, G, R, fourth; record fourth, R, G, B.
    BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bit_depth = 32;
    s.stored_rows = {1, 2, 3, 4, 5, 6, 7, 8};
    cases.push_back({"32-bit byte order", s, {4, 3, 2, 1, 8, 7, 6, 5}, 0});
  }
  {
    BmpSpec s;
    s.width = 16;
    s.height = 1;
    s.bit_depth = 1;
    s.palette = {0x000000, 0xFFFFFF};
    s.stored_rows = {0xA5, 0x5A, 0xFF, 0xFF};
    cases.push_back({"1-bit width 16: 2-byte rows", s, {0xA5, 0x5A}, 2});
  }
  {
    BmpSpec s;
    s.width = 17;
    s.height = 2;
    s.bit_depth = 1;
    s.palette = {0x000000, 0xFFFFFF};
    s.stored_rows = {1, 2, 3, 4, 5, 6, 7, 8};
    cases.push_back({"1-bit width 17: 4-byte rows", s, {5, 6, 7, 8, 1, 2, 3, 4}, 2});
  }
  {
    BmpSpec s;
    s.width = 3;
    s.height = 3;
    s.bit_depth = 4;
    s.palette = std::vector<uint32_t>(16, 0x123456);
    s.stored_rows = {0x01, 0x20, 0xAB, 0xCD, 0x34, 0x50, 0xAB, 0xCD, 0x67, 0x80, 0xAB, 0xCD};
    cases.push_back({"4-bit width 3", s, {0x67, 0x80, 0x34, 0x50, 0x01, 0x20}, 16});
  }
  {
    BmpSpec s;
    s.width = 0;
    s.height = 4;
    s.bit_depth = 24;
    cases.push_back({"24-bit width 0", s, {}, 0});
  }
  return cases;
}

TEST(ReadBMPFile_test, row_layout_per_depth) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = build_bmp(c.bmp);
    const ReadBMPFileResult r = ReadBMPMemory(file);
    EXPECT_FALSE(r.error_out.status) << r.error_out.code;
    EXPECT_EQ(r.image_data.image_type, 0);
    EXPECT_EQ(r.image_data.image_depth, c.bmp.bit_depth);
    EXPECT_EQ(r.image_data.image, c.image);
    EXPECT_TRUE(r.image_data.mask.empty());
    EXPECT_EQ(r.image_data.colors.size(), c.colors);
    const ImageRect want{0, 0, static_cast<int16_t>(c.bmp.width),
                         static_cast<int16_t>(c.bmp.height)};
    EXPECT_EQ(r.image_data.Rectangle, want);
  }
}

TEST(ReadBMPFile_test, palette_entries_keep_reserved_byte) {
  BmpSpec s;
  s.width = 1;
  s.height = 1;
  s.bit_depth = 8;
  s.palette = test::grey_palette();
  s.palette[7] = 0xAB123456;
  s.stored_rows = {7, 0, 0, 0};
  const ReadBMPFileResult r = ReadBMPMemory(build_bmp(s));
  ASSERT_EQ(r.image_data.colors.size(), 256u);
  EXPECT_EQ(r.image_data.colors[7], 0xAB123456u);
  EXPECT_EQ(r.image_data.colors[200], 200u * 0x010101u);
}

TEST(ReadBMPFile_test, short_colour_table_takes_following_bytes) {
  // A 4-bit file listing 2 colours: entries 2..15 come from the pixel rows after them.
  BmpSpec s;
  s.width = 8;
  s.height = 16;
  s.bit_depth = 4;
  s.palette = {0x00112233, 0x00445566};
  s.stored_rows = bytes_0_to(4 * 16);
  const std::vector<uint8_t> file = build_bmp(s);
  const ReadBMPFileResult r = ReadBMPMemory(file);
  EXPECT_FALSE(r.error_out.status);
  ASSERT_EQ(r.image_data.colors.size(), 16u);
  EXPECT_EQ(r.image_data.colors[0], 0x00112233u);
  EXPECT_EQ(r.image_data.colors[1], 0x00445566u);
  for (std::size_t i = 2; i < 16; ++i) {
    const std::size_t at = 54 + 4 * i;
    const uint32_t want = (uint32_t{file[at + 3]} << 24) | (uint32_t{file[at + 2]} << 16) |
                          (uint32_t{file[at + 1]} << 8) | file[at];
    EXPECT_EQ(r.image_data.colors[i], want) << "entry " << i;
  }
}

TEST(ReadBMPFile_test, rows_start_at_offset_to_data) {
  BmpSpec s;
  s.width = 1;
  s.height = 1;
  s.bit_depth = 24;
  s.stored_rows = {0x33, 0x22, 0x11, 0};
  s.data_offset = 200;
  const ReadBMPFileResult r = ReadBMPMemory(build_bmp(s));
  EXPECT_FALSE(r.error_out.status);
  EXPECT_EQ(r.image_data.image, (std::vector<uint8_t>{0x11, 0x22, 0x33}));
}

TEST(ReadBMPFile_test, width_40000_keeps_low_16_bits) {
  BmpSpec s;
  s.width = 40000;
  s.height = 2;
  s.bit_depth = 1;
  s.palette = {0, 0xFFFFFF};
  s.stored_rows.assign(2 * 5000, 0x55);
  const ReadBMPFileResult r = ReadBMPMemory(build_bmp(s));
  EXPECT_FALSE(r.error_out.status);
  EXPECT_EQ(r.image_data.Rectangle.right, -25536);
  EXPECT_EQ(r.image_data.Rectangle.bottom, 2);
  EXPECT_EQ(r.image_data.image.size(), 2u * 5000u);
}

// Header checks: every failure is code 16 from "Read BMP Header Info"; the record keeps the
// header's sizes and depth and the colour table as read, with all pixel bytes 0 (none at all
// for a depth without a row layout).
struct HeaderCase {
  const char* name;
  BmpSpec bmp;
  std::size_t colors;
  std::size_t image_bytes;
};

std::vector<HeaderCase> header_cases() {
  BmpSpec base;
  base.width = 5;
  base.height = 3;
  base.bit_depth = 8;
  base.palette = test::grey_palette();
  base.stored_rows = bytes_0_to(8 * 3);
  std::vector<HeaderCase> cases;
  auto with = [&](const char* name, auto change, std::size_t colors, std::size_t image) {
    BmpSpec s = base;
    change(s);
    cases.push_back({name, s, colors, image});
  };
  with(
      "type BA", [](BmpSpec& s) { s.type1 = 'A'; }, 256, 18);
  with(
      "type lower case", [](BmpSpec& s) { s.type0 = 'b'; }, 256, 18);
  with(
      "info header 108", [](BmpSpec& s) { s.header_size = 108; }, 256, 18);
  with(
      "info header 124", [](BmpSpec& s) { s.header_size = 124; }, 256, 18);
  with(
      "info header 12", [](BmpSpec& s) { s.header_size = 12; }, 256, 18);
  with(
      "compression 1", [](BmpSpec& s) { s.compression = 1; }, 256, 18);
  with(
      "compression 3 at 32 bits",
      [](BmpSpec& s) {
        s.compression = 3;
        s.bit_depth = 32;
        s.palette.clear();
      },
      0, 5 * 4 * 3);
  with(
      "depth 16",
      [](BmpSpec& s) {
        s.bit_depth = 16;
        s.palette.clear();
      },
      0, 0);
  with(
      "depth 2", [](BmpSpec& s) { s.bit_depth = 2; }, 4, 0);
  with(
      "depth 0", [](BmpSpec& s) { s.bit_depth = 0; }, 1, 0);
  with(
      "depth 64", [](BmpSpec& s) { s.bit_depth = 64; }, 0, 0);
  with(
      "depth 30000", [](BmpSpec& s) { s.bit_depth = 30000; }, 0, 0);
  with(
      "all four wrong",
      [](BmpSpec& s) {
        s.type0 = 'X';
        s.header_size = 64;
        s.compression = 2;
        s.bit_depth = 12;
      },
      0, 0);
  return cases;
}

TEST(ReadBMPFile_test, header_checks_give_code_16) {
  for (const HeaderCase& c : header_cases()) {
    SCOPED_TRACE(c.name);
    const ReadBMPFileResult r = ReadBMPMemory(build_bmp(c.bmp));
    EXPECT_TRUE(r.error_out.status);
    EXPECT_EQ(r.error_out.code, error_code::kHeaderRejected);
    EXPECT_EQ(r.error_out.source, "Read BMP Header Info");
    EXPECT_EQ(r.image_data.image_depth, c.bmp.bit_depth);
    EXPECT_EQ(r.image_data.Rectangle, (ImageRect{0, 0, 5, 3}));
    EXPECT_EQ(r.image_data.colors.size(), c.colors);
    EXPECT_EQ(r.image_data.image, std::vector<uint8_t>(c.image_bytes, 0));
  }
}

TEST(ReadBMPFile_test, rejected_header_reads_colour_table_after_its_info_header) {
  BmpSpec s;
  s.width = 2;
  s.height = 1;
  s.bit_depth = 1;
  s.header_size = 108;
  s.palette = {0x00ABCDEF, 0x00FEDCBA};
  s.stored_rows = {0, 0, 0, 0};
  const ReadBMPFileResult r = ReadBMPMemory(build_bmp(s));
  EXPECT_EQ(r.error_out.code, error_code::kHeaderRejected);
  EXPECT_EQ(r.image_data.colors, (std::vector<Color>{0x00ABCDEF, 0x00FEDCBA}));
}

// Sizes that cannot be held: nothing allocated, an empty record, code 2 (16 when a header
// check failed as well).
struct SizeCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint16_t depth;
  uint32_t compression;
  int32_t code;
};
constexpr SizeCase kSizeCases[] = {
    {"negative height", 127, 0xFFFFFFC0u, 8, 0, error_code::kMemoryFull},
    {"negative width", 0xFFFFFF81u, 64, 1, 0, error_code::kMemoryFull},
    {"pixel data 2^31", 1u << 15, 1u << 14, 32, 0, error_code::kMemoryFull},
    // 1 bit: 89 MB of rows, but the drawn rectangle renders to 2^31 + 98301 bytes.
    {"drawn rendering over 2^31", 32767, 21847, 1, 0, error_code::kMemoryFull},
    {"huge and compressed", 3000000, 2000000, 24, 1, error_code::kHeaderRejected},
    {"huge at depth 16", 0xFFFFFFFFu, 0xFFFFFFFFu, 16, 0, error_code::kHeaderRejected},
    {"product wraps 64 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, 32, 0, error_code::kMemoryFull},
};

TEST(ReadBMPFile_test, sizes_that_cannot_be_held_give_empty_record) {
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.name);
    BmpSpec s;
    s.width = c.width;
    s.height = c.height;
    s.bit_depth = c.depth;
    s.compression = c.compression;
    if (c.depth <= 8) s.palette = std::vector<uint32_t>(std::size_t{1} << c.depth, 0x010203);
    s.stored_rows = bytes_0_to(64);
    const ReadBMPFileResult r = ReadBMPMemory(build_bmp(s));
    EXPECT_TRUE(r.error_out.status);
    EXPECT_EQ(r.error_out.code, c.code);
    EXPECT_EQ(r.image_data, ImageData{});
  }
}

TEST(ReadBMPFile_test, largest_rendering_below_limit_is_accepted) {
  // 3 * W * H just under 2^31 with 1-bit rows: the record holds 2^31 / 48 bytes only,
  // and every row beyond the file reads as 0.
  BmpSpec s;
  s.width = (1u << 15) - 1;
  s.height = (1u << 16) / 3;  // 3 * W * H = 2^31 - 3 * 21845
  s.bit_depth = 1;
  s.palette = {0, 0xFFFFFF};
  s.stored_rows = std::vector<uint8_t>(4096, 0xFF);
  const ReadBMPFileResult r = ReadBMPMemory(build_bmp(s));
  EXPECT_EQ(r.error_out.code, error_code::kEndOfFile);
  EXPECT_EQ(r.image_data.image.size(), std::size_t{s.height} * 4096);
  // The last stored row read is the first 4096 bytes: image row H-1.
  EXPECT_EQ(r.image_data.image.back(), 0xFF);
  EXPECT_EQ(r.image_data.image.front(), 0);
}

// What a record really holds decides: its stored rows and the 24-bit rendering of the
// rectangle it draws (each side's low 16 bits, nothing for a side of 2^15 or more), each
// refused at 2^31 bytes. Header-only files (no rows), read without laying out the record, so
// nothing large is allocated on either side of a boundary.
struct HoldCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint16_t depth;
  bool refused;
};
constexpr HoldCase kHoldCases[] = {
    // 32 bits, one column: stored rows of 4 bytes; the height's low 16 bits draw no row.
    {"stored rows 2^31 - 4", 1, (1u << 29) - 1, 32, false},
    {"stored rows 2^31", 1, 1u << 29, 32, true},
    // 8 bits, 65537 columns (one drawn): stored rows of 65540 bytes.
    {"stored rows 2^31 - 8, one column drawn", 65537, 32766, 8, false},
    {"stored rows 2^31 + 65532, one column drawn", 65537, 32767, 8, true},
    // 1 bit: the rendering binds long before the stored rows (4096 bytes a row).
    {"drawn rendering 2^31 - 2", 32767, 21846, 1, false},
    {"drawn rendering 2^31 + 98301", 32767, 21847, 1, true},
    {"drawn rendering from the width's low 16 bits, under", 65536 + 32767, 21846, 1, false},
    {"drawn rendering from the width's low 16 bits, over", 65536 + 32767, 21847, 1, true},
    // Sides whose low 16 bits read negative draw nothing, however large the rendering at the
    // header's sizes would be.
    {"width 40000 draws no column", 40000, 17896, 1, false},
    {"width 2^16 draws no column", 1u << 16, 1u << 14, 1, false},
    {"width 2^15 draws no column", 1u << 15, 1u << 15, 1, false},
    {"height 40000 draws no row", 17896, 40000, 1, false},
};

TEST(ReadBMPFile_test, hold_limit_applies_to_stored_rows_and_drawn_rendering) {
  test::TempDir dir;
  detail::PageBuffer<uint8_t> scratch;
  for (const HoldCase& c : kHoldCases) {
    SCOPED_TRACE(c.name);
    BmpSpec s;
    s.width = c.width;
    s.height = c.height;
    s.bit_depth = c.depth;
    if (c.depth <= 8) s.palette = test::grey_palette(std::size_t{1} << c.depth);
    const std::vector<uint8_t> file = build_bmp(s);
    const auto path = dir.path() / "h.bmp";
    test::write_file(path, file);

    const BMPContents contents = ReadBMPContents(file);
    EXPECT_EQ(contents.header.holdable, !c.refused);
    EXPECT_TRUE(contents.stored_rows.empty());
    const ReadBMPFileResult h = ReadBMPFileHeader(path);
    std::vector<uint8_t> frame(4, 0x77);
    const ReadBMPFrameResult f = ReadBMPFrame(path, scratch, frame, 2, 2);
    EXPECT_TRUE(f.read.image_data.image.empty());
    for (const ErrorCluster& e : {contents.error_out, h.error_out, f.read.error_out}) {
      EXPECT_EQ(e.code, c.refused ? error_code::kMemoryFull : error_code::kEndOfFile);
    }
    if (c.refused) {
      EXPECT_EQ(contents.record, ImageData{});
      EXPECT_EQ(h.image_data, ImageData{});
      EXPECT_EQ(frame, std::vector<uint8_t>(4, 0));
      continue;
    }
    // Accepted, rows missing: the header's sizes and the whole table, index 0 everywhere.
    const ImageRect rect{0, 0, detail::low16(c.width), detail::low16(c.height)};
    EXPECT_EQ(h.image_data.Rectangle, rect);
    EXPECT_EQ(h.image_data.image_depth, c.depth);
    EXPECT_EQ(h.image_data.colors.size(), c.depth <= 8 ? std::size_t{1} << c.depth : 0);
    EXPECT_EQ(contents.record, h.image_data);
    const FrameExtent e = frame_extent(h.image_data);
    EXPECT_EQ(f.extent.width, e.width);
    EXPECT_EQ(f.extent.height, e.height);
    for (std::size_t x = 0; x < 2; ++x) {
      for (std::size_t y = 0; y < 2; ++y) {
        EXPECT_EQ(frame[x * 2 + y], 0) << x << "," << y;  // palette entry 0 is black
      }
    }
  }
}

TEST(ReadBMPFile_test, short_data_reads_as_zero) {
  BmpSpec s;
  s.width = 2;
  s.height = 3;
  s.bit_depth = 24;
  s.stored_rows = bytes_0_to(8 * 3);  // rows of 6 pixel bytes + 2 filler
  const std::vector<uint8_t> full = build_bmp(s);
  const std::size_t data_at = 54;

  struct Cut {
    const char* name;
    std::size_t keep;  // bytes of the file kept
    std::vector<uint8_t> image;
  };
  const std::vector<Cut> cuts = {
      // The stored bottom row (1..8) is complete, the middle one stops after 3 bytes.
      {"inside the pixel rows",
       data_at + 11,
       {0, 0, 0, 0, 0, 0, 11, 10, 9, 0, 0, 0, 3, 2, 1, 6, 5, 4}},
      {"inside a pixel", data_at + 10, {0, 0, 0, 0, 0, 0, 0, 10, 9, 0, 0, 0, 3, 2, 1, 6, 5, 4}},
      {"no pixel rows", data_at, std::vector<uint8_t>(18, 0)},
      // The header is complete up to the compression field; the rest reads as 0, so the
      // checks still pass and the pixel read is skipped.
      {"inside the info header", 40, std::vector<uint8_t>(18, 0)},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file(full.begin(),
                                    full.begin() + static_cast<std::ptrdiff_t>(c.keep));
    const ReadBMPFileResult r = ReadBMPMemory(file);
    EXPECT_TRUE(r.error_out.status);
    EXPECT_EQ(r.error_out.code, error_code::kEndOfFile);
    EXPECT_EQ(r.image_data.image_depth, 24);
    EXPECT_EQ(r.image_data.Rectangle, (ImageRect{0, 0, 2, 3}));
    EXPECT_EQ(r.image_data.image, c.image);
  }
}

TEST(ReadBMPFile_test, short_colour_table_skips_pixel_read) {
  // The colour table runs past the end of the file: that read fails first, so the pixel
  // rows are not read at all.
  BmpSpec s;
  s.width = 4;
  s.height = 1;
  s.bit_depth = 8;
  s.palette = {0x00FF0000, 0x0000FF00};
  s.stored_rows = {1, 1, 1, 1};
  const ReadBMPFileResult r = ReadBMPMemory(build_bmp(s));
  EXPECT_EQ(r.error_out.code, error_code::kEndOfFile);
  ASSERT_EQ(r.image_data.colors.size(), 256u);
  EXPECT_EQ(r.image_data.colors[1], 0x0000FF00u);
  EXPECT_EQ(r.image_data.colors[3], 0u);
  EXPECT_EQ(r.image_data.image, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(ReadBMPFile_test, header_check_replaces_file_error) {
  const std::vector<uint8_t> tiny = {'B', 'M', 0, 0};
  const ReadBMPFileResult r = ReadBMPMemory(tiny);
  EXPECT_EQ(r.error_out.code, error_code::kHeaderRejected);
  EXPECT_EQ(r.error_out.source, "Read BMP Header Info");
  EXPECT_EQ(r.image_data.image_depth, 0);
  EXPECT_EQ(r.image_data.colors, std::vector<Color>(1, 0));  // 2^0 entries, none read
  EXPECT_TRUE(r.image_data.image.empty());

  const ReadBMPFileResult none = ReadBMPMemory({});
  EXPECT_EQ(none.error_out.code, error_code::kHeaderRejected);
}

TEST(ReadBMPFile_test, incoming_error_is_passed_on) {
  const ErrorCluster in = make_error(42, "upstream");
  const std::vector<uint8_t> file = test::grey8_bmp({{1, 2}, {3, 4}});
  const ReadBMPFileResult m = ReadBMPMemory(file, in);
  EXPECT_EQ(m.error_out.code, 42);
  EXPECT_EQ(m.error_out.source, "upstream");
  EXPECT_EQ(m.image_data, ImageData{});

  test::TempDir dir;
  const auto path = dir.path() / "f.bmp";
  test::write_file(path, file);
  const ReadBMPFileResult f = units::ReadBMPFile(path, in);
  EXPECT_EQ(f.error_out.code, 42);
  EXPECT_EQ(f.image_data, ImageData{});
}

TEST(ReadBMPFile_test, file_and_memory_agree) {
  test::TempDir dir;
  std::vector<std::vector<uint8_t>> files;
  for (const LayoutCase& c : layout_cases()) files.push_back(build_bmp(c.bmp));
  for (const HeaderCase& c : header_cases()) files.push_back(build_bmp(c.bmp));
  std::vector<uint8_t> cut = test::grey8_bmp({{1, 2, 3}, {4, 5, 6}});
  cut.resize(cut.size() - 5);
  files.push_back(cut);
  // Widths of 2^16 and more whose low 16 bits draw a few columns: the drawing reads the
  // record's rows at the drawn length, so a drawn row takes bytes from several stored rows.
  for (const auto& [width, depth] : {std::pair<uint32_t, uint16_t>{65536 + 3, 8},
                                     {65536 + 2, 24},
                                     {65536 + 5, 32},
                                     {65536 + 17, 1},
                                     {2 * 65536 + 9, 4}}) {
    BmpSpec s;
    s.width = width;
    s.height = 3;
    s.bit_depth = depth;
    if (depth <= 8) s.palette = test::grey_palette(std::size_t{1} << depth);
    s.stored_rows = bytes_0_to(3 * test::padded_row_bytes(width, depth) - 7);  // cut short
    files.push_back(build_bmp(s));
  }
  // One file buffer for every file: grown and reused with stale bytes.
  detail::PageBuffer<uint8_t> scratch;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const auto path = dir.path() / numbered_name("f", i);
    test::write_file(path, files[i]);
    const ReadBMPFileResult m = ReadBMPMemory(files[i]);
    const ReadBMPFileResult f = units::ReadBMPFile(path);
    EXPECT_EQ(f.image_data, m.image_data);
    EXPECT_EQ(f.error_out.status, m.error_out.status);
    EXPECT_EQ(f.error_out.code, m.error_out.code);
    EXPECT_EQ(f.error_out.source, m.error_out.source);
    EXPECT_EQ(f.path, path);
    const ReadBMPFileResult b = units::ReadBMPFile(path, scratch);
    EXPECT_EQ(b.image_data, m.image_data);
    EXPECT_EQ(b.error_out.code, m.error_out.code);
    EXPECT_EQ(b.error_out.source, m.error_out.source);
    EXPECT_EQ(b.path, path);
    // Straight into frames of the file's size and of other sizes.
    const FrameExtent e = frame_extent(m.image_data);
    const U8Matrix rendered =
        units::picture_to_intensity_graph_gray_scale(DrawFlattenedPixmap(Picture{}, m.image_data));
    EXPECT_EQ(frame_intensity(m.image_data).data, rendered.data);
    for (const auto& [W, H] : {std::pair<std::size_t, std::size_t>{e.width, e.height},
                               {e.width + 3, e.height + 2},
                               {e.width / 2 + 1, e.height / 2}}) {
      std::vector<uint8_t> want(W * H, 0x11), got(W * H, 0x22), rows(W * H, 0x33);
      frame_intensity_into(m.image_data, want, W, H);
      const ReadBMPFrameResult r = ReadBMPFrame(path, scratch, got, W, H);
      EXPECT_EQ(got, want) << W << "x" << H;
      // In stored row order, the same pixels at their places there, and the same report.
      const ReadBMPFrameResult by_rows =
          ReadBMPFrame(path, scratch, rows, W, H, PixelOrder::stored_rows);
      for (std::size_t x = 0; x < W; ++x) {
        for (std::size_t y = 0; y < H; ++y) {
          ASSERT_EQ(rows[position_of(PixelOrder::stored_rows, x, y, W, H)], want[x * H + y])
              << W << "x" << H << " at " << x << ", " << y;
        }
      }
      EXPECT_EQ(by_rows.read.error_out.code, m.error_out.code);
      EXPECT_EQ(by_rows.read.image_data.colors, m.image_data.colors);
      EXPECT_EQ(r.extent.width, e.width);
      EXPECT_EQ(r.extent.height, e.height);
      EXPECT_EQ(r.read.error_out.code, m.error_out.code);
      EXPECT_EQ(r.read.error_out.source, m.error_out.source);
      EXPECT_EQ(r.read.image_data.colors, m.image_data.colors);
      EXPECT_EQ(r.read.image_data.Rectangle, m.image_data.Rectangle);
    }
  }
  // Paths that cannot be read report as without the buffer.
  for (const auto& path : {dir.path() / "missing.bmp", dir.path()}) {
    EXPECT_EQ(units::ReadBMPFile(path, scratch).error_out.code,
              units::ReadBMPFile(path).error_out.code);
  }
}

TEST(ReadBMPFile_test, unopenable_paths_give_empty_record) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"missing file", dir.path() / "missing.bmp", error_code::kFileNotFound},
      {"missing folder", dir.path() / "nope" / "f.bmp", error_code::kFileNotFound},
      {"empty path", "", error_code::kFileNotFound},
      {"a folder", dir.path(), error_code::kFileIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadBMPFileResult r = units::ReadBMPFile(c.path);
    EXPECT_TRUE(r.error_out.status);
    EXPECT_EQ(r.error_out.code, c.code);
    EXPECT_EQ(r.image_data, ImageData{});
    const ReadBMPFileResult h = ReadBMPFileHeader(c.path);
    EXPECT_EQ(h.error_out.code, c.code);
    EXPECT_EQ(h.image_data, ImageData{});
  }
}

TEST(ReadBMPFile_test, unreadable_file_is_permission_denied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  test::TempDir dir;
  const auto path = dir.path() / "locked.bmp";
  test::write_file(path, test::grey8_bmp({{1}}));
  std::filesystem::permissions(path, std::filesystem::perms::none);
  const ReadBMPFileResult r = units::ReadBMPFile(path);
  EXPECT_EQ(r.error_out.code, error_code::kPermissionDenied);
  EXPECT_EQ(r.image_data, ImageData{});
}

TEST(ReadBMPFile_test, pipe_is_refused_without_blocking) {
  test::TempDir dir;
  const auto path = dir.path() / "pipe.bmp";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const ReadBMPFileResult r = units::ReadBMPFile(path);
  EXPECT_EQ(r.error_out.code, error_code::kFileIO);
  EXPECT_EQ(r.image_data, ImageData{});
}

TEST(ReadBMPFile_test, very_large_file_is_read_in_pieces) {
  // A file far larger than its pixel data (a sparse tail): only the needed bytes are read,
  // with the same result as the prefix held in memory.
  BmpSpec s;
  s.width = 3;
  s.height = 2;
  s.bit_depth = 24;
  s.stored_rows = bytes_0_to(24);
  const std::vector<uint8_t> file = build_bmp(s);
  test::TempDir dir;
  const auto path = dir.path() / "big.bmp";
  test::write_file(path, file);
  std::filesystem::resize_file(path, std::uintmax_t{300} << 20);
  const ReadBMPFileResult want = ReadBMPMemory(file);
  const ReadBMPFileResult r = units::ReadBMPFile(path);
  EXPECT_FALSE(r.error_out.status);
  EXPECT_EQ(r.image_data, want.image_data);
  detail::PageBuffer<uint8_t> scratch;
  EXPECT_EQ(units::ReadBMPFile(path, scratch).image_data, want.image_data);
}

TEST(ReadBMPFileHeader_test, agrees_with_full_read_but_for_pixels) {
  test::TempDir dir;
  std::vector<std::vector<uint8_t>> files;
  for (const LayoutCase& c : layout_cases()) files.push_back(build_bmp(c.bmp));
  for (const HeaderCase& c : header_cases()) files.push_back(build_bmp(c.bmp));
  const std::vector<uint8_t> good = test::grey8_bmp({{1, 2, 3}, {4, 5, 6}});
  for (std::size_t keep : {good.size() - 1, std::size_t{54} + 1024, std::size_t{300},
                           std::size_t{40}, std::size_t{10}}) {
    files.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const auto path = dir.path() / numbered_name("h", i);
    test::write_file(path, files[i]);
    const ReadBMPFileResult f = units::ReadBMPFile(path);
    const ReadBMPFileResult h = ReadBMPFileHeader(path);
    ImageData want = f.image_data;
    want.image.clear();
    EXPECT_EQ(h.image_data, want);
    EXPECT_EQ(h.error_out.status, f.error_out.status);
    EXPECT_EQ(h.error_out.code, f.error_out.code);
    EXPECT_EQ(h.error_out.source, f.error_out.source);
    EXPECT_EQ(h.path, path);
  }
}

}  // namespace
}  // namespace pca

namespace pca {
namespace {

// The largest frames held at each depth: a header of 60 bytes declaring the size is held
// (its pixel data then ends early, code 4) or refused (code 2) before anything is allocated.
TEST(ReadBMPContents_test, largest_frames_held_at_each_depth) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint16_t depth;
    int32_t code;
  };
  const Case kCases[] = {
      {26754, 26754, 1, error_code::kEndOfFile},   {26754, 26754, 8, error_code::kEndOfFile},
      {26755, 26755, 8, error_code::kMemoryFull},  {26754, 26754, 24, error_code::kEndOfFile},
      {26755, 26754, 24, error_code::kMemoryFull}, {32767, 21846, 8, error_code::kEndOfFile},
      {32767, 21847, 8, error_code::kMemoryFull},  {23170, 23170, 32, error_code::kEndOfFile},
      {23171, 23171, 32, error_code::kMemoryFull}, {26754, 26754, 32, error_code::kMemoryFull},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " at " << c.depth);
    BmpSpec s;
    s.width = c.width;
    s.height = c.height;
    s.bit_depth = c.depth;
    if (c.depth <= 8) s.palette.assign(std::size_t{1} << c.depth, 0);
    std::vector<uint8_t> bytes = build_bmp(s);
    bytes.resize(60);
    // The contents alone: a record of the held sizes would be hundreds of megabytes.
    const BMPContents r = ReadBMPContents(bytes);
    EXPECT_EQ(r.error_out.code, c.code);
    EXPECT_EQ(r.header.holdable, c.code == error_code::kEndOfFile);
    if (c.code == error_code::kEndOfFile) {
      EXPECT_EQ(rect_width(r.record.Rectangle), static_cast<int32_t>(c.width));
      EXPECT_EQ(rect_height(r.record.Rectangle), static_cast<int32_t>(c.height));
    }
  }
}

}  // namespace
}  // namespace pca
