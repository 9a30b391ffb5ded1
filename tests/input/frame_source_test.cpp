// The tool's frame readers: PNG, TIFF (single and multi-page) and the BMP variants, read back
// to the exact samples from files written in the test; damaged files; the source's rules.

#include "input/frame_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "input/bmp_variants.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_png_frame.h"
#include "input/read_tiff_frame.h"
#include "support/bmp_builder.h"
#include "support/bmpsuite.h"
#include "support/frame_writers.h"

namespace pca {
namespace {

using test::PngSpec;
using test::TiffPage;

// expect_frame asks for the same frame once per entry here, so a colour file is checked component
// by component and as a weighted sum, while a grey file must give identical samples for all four.
constexpr Channel kChannels[] = {Channel::red, Channel::green, Channel::blue, Channel::luminance};

// Names the channel in failure traces. The switch has no default, so a compiler that checks enum
// switches can point out an enumerator added later; a value outside the enum falls through to "?".
const char* channel_name(Channel c) {
  switch (c) {
    case Channel::red:
      return "red";
    case Channel::green:
      return "green";
    case Channel::blue:
      return "blue";
    case Channel::luminance:
      return "luminance";
  }
  return "?";
}

// Stored sample of colour component c (0 red, 1 green, 2 blue, 3 alpha) at (x, y): distinct
// per component, row and column, spread over the whole range of `bits`.
uint32_t sample(unsigned c, uint32_t x, uint32_t y, unsigned bits) {
  // The position and component are mixed by odd multipliers and xor-shifts, so swapped axes,
  // swapped components or a shifted row show up as wrong samples. The result depends on the
  // arguments alone, which lets the file builders and the expectations compute a sample
  // independently instead of passing it along.
  uint32_t h = (c + 1) * 0x9E3779B1u ^ (x * 0x85EBCA77u) ^ (y * 0xC2B2AE3Du);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  // The low bits of the hash are kept, so the 8-bit sample of a position is the low byte of its
  // 16-bit one. Full width is handled apart because shifting a 32-bit value by 32 is undefined.
  return bits >= 32 ? h : h & ((1u << bits) - 1);
}
// Maps the 16-bit pattern to eighths between -4000.25 and 4191.625, for example 0 to -4000.25 and
// 8 to -3999.25. These values are exact in a float, so the comparison needs no tolerance, and they
// cover negative and fractional samples that an integer path would lose.
float float_sample(unsigned c, uint32_t x, uint32_t y) {
  return static_cast<float>(sample(c, x, y, 16)) / 8.0f - 4000.25f;
}

// What a frame should hold: per pixel the colour components (grey: one), as doubles.
struct Expected {
  uint32_t width = 0;
  uint32_t height = 0;
  // The sample type of a single component as stored. expect_frame replaces it by f32 for the
  // luminance of a colour frame, so builders set it without regard to the channel that will be
  // read.
  SampleType type = SampleType::u8;  // of one channel
  bool colour = false;
  // For a grey frame expect_frame passes component 0 whatever channel is read, so a grey builder
  // has to map that to the component it really stored. The function is kept after its builder
  // returns and must own copies of what it uses.
  std::function<double(unsigned c, uint32_t x, uint32_t y)> value;
};

// Checks one channel of a read frame: error first, then size, type and buffers, then the samples.
// A failed ASSERT leaves this function and not the calling test, so the caller's loop goes on with
// the next channel. The order matters, since the sample loop indexes the image by the expected
// size.
void expect_frame(const FrameRead& r, const Expected& e, Channel ch) {
  SCOPED_TRACE(channel_name(ch));
  ASSERT_FALSE(r.error.failed()) << r.error.message;
  const FrameImage& f = r.image;
  ASSERT_EQ(f.width, e.width);
  ASSERT_EQ(f.height, e.height);
  // Luminance of a colour frame is a weighted mean with a fraction, so it is expected as f32 even
  // from 8-bit or 16-bit files. Luminance of a grey frame is the grey sample itself and keeps the
  // stored type.
  const SampleType t = e.colour && ch == Channel::luminance ? SampleType::f32 : e.type;
  ASSERT_EQ(f.type, t);
  // The buffer that matches the type holds one sample per pixel and the two others must be empty.
  // A reader that left data behind in a second buffer fails here even if at() gives the right
  // values.
  ASSERT_EQ(f.u8.size(), t == SampleType::u8 ? f.pixel_count() : 0);
  ASSERT_EQ(f.u16.size(), t == SampleType::u16 ? f.pixel_count() : 0);
  ASSERT_EQ(f.f32.size(), t == SampleType::f32 ? f.pixel_count() : 0);
  int wrong = 0;
  for (uint32_t y = 0; y < e.height; ++y) {
    for (uint32_t x = 0; x < e.width; ++x) {
      double want = 0;
      if (!e.colour) {
        want = e.value(0, x, y);
      } else if (ch == Channel::luminance) {
        // The sum is made in double and rounded to float once, and the comparison below is exact.
        // A reader that weighted in float, or rounded after each term, could differ in the last
        // bit and fail.
        want = static_cast<float>(0.2126 * e.value(0, x, y) + 0.7152 * e.value(1, x, y) +
                                  0.0722 * e.value(2, x, y));
      } else {
        want = e.value(ch == Channel::red ? 0 : ch == Channel::green ? 1 : 2, x, y);
      }
      // The counter goes up only on a mismatch, because of the short circuit. The first three
      // wrong samples are printed and the rest just counted, so a wholly wrong frame does not
      // flood the log; line by line detail is replaced by the total checked after the loops.
      if (f.at(x, y) != want && ++wrong <= 3) {
        ADD_FAILURE() << "(" << x << ", " << y << "): " << f.at(x, y) << ", expected " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------------------
// PNG

struct PngCase {
  const char* name;
  uint8_t color_type;
  uint8_t depth;
  bool interlaced;
};
// Other tests pick entries by position: index 1 must stay the 16-bit grey case and index 7 the
// 8-bit RGB case. Add new kinds at the end, or adjust those uses.
constexpr PngCase kPngCases[] = {
    {"grey 8", SPNG_COLOR_TYPE_GRAYSCALE, 8, false},
    {"grey 16", SPNG_COLOR_TYPE_GRAYSCALE, 16, false},
    {"grey 1", SPNG_COLOR_TYPE_GRAYSCALE, 1, false},
    {"grey 2", SPNG_COLOR_TYPE_GRAYSCALE, 2, false},
    {"grey 4", SPNG_COLOR_TYPE_GRAYSCALE, 4, false},
    {"grey+alpha 8", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false},
    {"grey+alpha 16", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, false},
    {"RGB 8", SPNG_COLOR_TYPE_TRUECOLOR, 8, false},
    {"RGB 16", SPNG_COLOR_TYPE_TRUECOLOR, 16, false},
    {"RGB 16 interlaced", SPNG_COLOR_TYPE_TRUECOLOR, 16, true},
    {"RGBA 8", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false},
    {"RGBA 16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, false},
    {"palette 8", SPNG_COLOR_TYPE_INDEXED, 8, false},
    {"palette 4", SPNG_COLOR_TYPE_INDEXED, 4, false},
    {"palette 1", SPNG_COLOR_TYPE_INDEXED, 1, false},
};

struct BuiltPng {
  std::vector<uint8_t> file;
  Expected expected;
};

// A 13 x 7 PNG of the case's kind.
BuiltPng make_png(const PngCase& c, uint32_t w = 13, uint32_t h = 7) {
  PngSpec s;
  s.width = w;
  s.height = h;
  s.bit_depth = c.depth;
  s.color_type = c.color_type;
  s.interlaced = c.interlaced;
  const unsigned channels = c.color_type == SPNG_COLOR_TYPE_GRAYSCALE         ? 1
                            : c.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                            : c.color_type == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                            : c.color_type == SPNG_COLOR_TYPE_INDEXED         ? 1
                                                                              : 4;
  const bool indexed = c.color_type == SPNG_COLOR_TYPE_INDEXED;
  if (indexed) {
    // A full table of 2^depth colours, as 0xRRGGBB, so no index of this depth can run past it: 2
    // entries at depth 1, 16 at depth 4, 256 at depth 8.
    for (uint32_t k = 0; k < (1u << c.depth); ++k) s.palette.push_back(sample(7, k, 1, 24));
  }
  // Row length in bits rounded up to whole bytes. Thirteen 1-bit pixels take (13 + 7) / 8 = 2
  // bytes, with three unused bits at the end; thirteen 16-bit RGB pixels take 78.
  const std::size_t stride = (std::size_t{w} * channels * c.depth + 7) / 8;
  // The rows have to start as zeros, since samples of 8 bits or fewer are ORed into place below.
  s.rows.assign(stride * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (unsigned k = 0; k < channels; ++k) {
        // Grey is component 1 (green) of the pattern; alpha is component 3.
        const unsigned comp = channels <= 2 ? (k == 0 ? 1 : 3) : k;
        const uint32_t v = sample(comp, x, y, c.depth);
        const std::size_t bit = (std::size_t{x} * channels + k) * c.depth;
        uint8_t* row = s.rows.data() + y * stride;
        if (c.depth == 16) {
          const auto v16 = static_cast<uint16_t>(v);
          // 16-bit samples are stored in the host's byte order; memcpy avoids a misaligned write
          // through a cast pointer.
          std::memcpy(row + bit / 8, &v16, 2);
        } else {
          // PNG packs the leftmost pixel into the high bits. At depth 2, pixel 1 starts at bit 2,
          // so it is shifted left by 8 - 2 - 2 = 4 and fills bits 5 and 4. At depth 8 the shift is
          // 0 and the sample takes the whole byte.
          row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (v << (8 - c.depth - bit % 8)));
        }
      }
    }
  }
  BuiltPng b;
  b.file = test::build_png(s);
  Expected& e = b.expected;
  e.width = w;
  e.height = h;
  e.type = c.depth == 16 ? SampleType::u16 : SampleType::u8;
  // A palette file stores one index per pixel but its entries are colours, so it counts as colour.
  // This must be set before the closure below is made.
  e.colour = channels >= 3 || indexed;
  const uint8_t depth = c.depth;
  const std::vector<uint32_t> palette = s.palette;
  // The closure copies e as it stands at this point, although e is a reference, so the colour flag
  // assigned above is frozen into it. The copies also keep it valid once the builder's locals are
  // gone.
  e.value = [=](unsigned comp, uint32_t x, uint32_t y) -> double {
    if (indexed) {
      const uint32_t colour = palette[sample(1, x, y, depth)];
      // Entries are 0xRRGGBB, so component 0 is shifted down by 16, component 1 by 8 and component
      // 2 by 0.
      return (colour >> (16 - 8 * comp)) & 0xFF;
    }
    if (!e.colour) {
      const uint32_t v = sample(1, x, y, depth);
      // Low depths are stretched to the full 8-bit range. The factor is a whole number, 255 for 1
      // bit, 85 for 2 bits and 17 for 4 bits, so a 2-bit value of 2 becomes exactly 170 and
      // rounding plays no part.
      return depth < 8 ? v * 255 / ((1u << depth) - 1) : v;
    }
    return sample(comp, x, y, depth);
  };
  return b;
}

TEST(read_png_frame_test, every_kind_reads_back_exactly) {
  for (const PngCase& c : kPngCases) {
    SCOPED_TRACE(c.name);
    const BuiltPng b = make_png(c);
    ASSERT_FALSE(b.file.empty()) << "libspng refused to write the fixture";
    const FrameHeaderRead h = read_png_header(b.file, "f.png");
    ASSERT_FALSE(h.error.failed()) << h.error.message;
    EXPECT_EQ(h.header.kind, FrameKind::png);
    EXPECT_EQ(h.header.width, 13u);
    EXPECT_EQ(h.header.height, 7u);
    EXPECT_EQ(h.header.type, b.expected.type);
    // The header keeps the stored depth even where the samples come out wider: a 1-bit grey file
    // reports 1 bit and type u8.
    EXPECT_EQ(h.header.bits, c.depth);
    // Alpha is not counted: grey with alpha reports 1 channel and RGBA reports 3. A palette file
    // reports 3 for the colours its indices stand for.
    EXPECT_EQ(h.header.channels, b.expected.colour ? 3 : 1);
    for (Channel ch : kChannels) {
      expect_frame(read_png_frame(b.file, ch, {}, "f.png"), b.expected, ch);
    }
  }
}

TEST(read_png_frame_test, values_of_one_small_file) {
  // 3 x 2 grey 16-bit, top row first: the exact samples, including the top byte.
  PngSpec s;
  s.width = 3;
  s.height = 2;
  s.bit_depth = 16;
  // 0x1234 and 300 (0x012C) come out differently if the bytes are swapped or one is dropped, and
  // 0x8000 and 0xFFFF catch a signed reading. The values are written out by hand, so this test
  // does not rest on the pattern used elsewhere.
  const std::vector<uint16_t> v = {0, 1, 0xFFFF, 0x1234, 0x8000, 300};
  s.rows = test::sample_bytes_of(v);
  const FrameRead r = read_png_frame(test::build_png(s), Channel::blue, {}, "f.png");
  ASSERT_FALSE(r.error.failed()) << r.error.message;
  EXPECT_EQ(r.image.u16, v);
}

// ---------------------------------------------------------------------------------------
// TIFF

struct TiffCase {
  const char* name;
  uint16_t bits;
  uint16_t format;
  uint16_t photometric;
  uint16_t samples;
  uint16_t planar;
  uint16_t compression;
  // Side of the square tiles in pixels; 0 means that the page is stored in strips.
  uint32_t tile;
};
constexpr uint16_t kU = SAMPLEFORMAT_UINT, kF = SAMPLEFORMAT_IEEEFP;
constexpr uint16_t kGrey = PHOTOMETRIC_MINISBLACK, kWhite = PHOTOMETRIC_MINISWHITE,
                   kRgb = PHOTOMETRIC_RGB;
constexpr uint16_t kContig = PLANARCONFIG_CONTIG, kSep = PLANARCONFIG_SEPARATE;
// Entries 0 and 1 are also picked by position in later tests, as an uncompressed 8-bit grey page
// and a 16-bit grey one, so new cases belong at the end. Across the table, sample formats, plane
// layouts, tiles and compressions are mixed, so a reader path that handles one of them alone is
// still exercised in combination.
constexpr TiffCase kTiffCases[] = {
    {"grey 8, none", 8, kU, kGrey, 1, kContig, COMPRESSION_NONE, 0},
    {"grey 16, LZW", 16, kU, kGrey, 1, kContig, COMPRESSION_LZW, 0},
    {"grey 16, Deflate, tiles", 16, kU, kGrey, 1, kContig, COMPRESSION_ADOBE_DEFLATE, 16},
    {"grey float, Deflate", 32, kF, kGrey, 1, kContig, COMPRESSION_ADOBE_DEFLATE, 0},
    {"grey float, tiles", 32, kF, kGrey, 1, kContig, COMPRESSION_NONE, 16},
    {"grey 8, PackBits", 8, kU, kGrey, 1, kContig, COMPRESSION_PACKBITS, 0},
    {"grey+alpha 16", 16, kU, kGrey, 2, kContig, COMPRESSION_NONE, 0},
    {"grey+alpha 8, separate planes", 8, kU, kGrey, 2, kSep, COMPRESSION_NONE, 0},
    {"min-is-white 8", 8, kU, kWhite, 1, kContig, COMPRESSION_NONE, 0},
    {"min-is-white 16, LZW", 16, kU, kWhite, 1, kContig, COMPRESSION_LZW, 0},
    {"RGB 8, PackBits", 8, kU, kRgb, 3, kContig, COMPRESSION_PACKBITS, 0},
    {"RGB 16, LZW", 16, kU, kRgb, 3, kContig, COMPRESSION_LZW, 0},
    {"RGBA 8, tiles", 8, kU, kRgb, 4, kContig, COMPRESSION_LZW, 16},
    {"RGB 16, separate planes", 16, kU, kRgb, 3, kSep, COMPRESSION_NONE, 0},
    {"RGB 8, separate planes, tiles, Deflate", 8, kU, kRgb, 3, kSep, COMPRESSION_ADOBE_DEFLATE, 16},
    {"RGB float, separate planes", 32, kF, kRgb, 3, kSep, COMPRESSION_LZW, 0},
};

struct BuiltTiffPage {
  TiffPage page;
  Expected expected;
};

// A 21 x 18 page (tiles of 16 leave partial tiles at the right and bottom), strips of 5 rows.
BuiltTiffPage make_tiff_page(const TiffCase& c, uint32_t w = 21, uint32_t h = 18) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.bits = c.bits;
  p.sample_format = c.format;
  p.photometric = c.photometric;
  p.samples = c.samples;
  p.planar = c.planar;
  p.compression = c.compression;
  p.tile = c.tile;
  // With the default 18 rows this gives strips of 5, 5, 5 and 3 rows, so the short last strip is
  // covered. The value matters to pages without tiles.
  p.rows_per_strip = 5;
  const bool colour = c.photometric == kRgb;
  const bool is_float = c.format == kF;
  const std::size_t bytes = c.bits / 8;
  p.data.resize(std::size_t{w} * h * c.samples * bytes);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (unsigned k = 0; k < c.samples; ++k) {
        const unsigned comp = colour ? k : (k == 0 ? 1 : 3);
        // Offset of sample k in interleaved order. For 16-bit RGB at x = 2, y = 1, k = 1 in a page
        // 21 wide it is ((21 + 2) * 3 + 1) * 2 = 140 bytes.
        uint8_t* at = p.data.data() + ((std::size_t{y} * w + x) * c.samples + k) * bytes;
        if (is_float) {
          const float f = float_sample(comp, x, y);
          std::memcpy(at, &f, 4);
        } else if (c.bits == 16) {
          const auto v = static_cast<uint16_t>(sample(comp, x, y, 16));
          std::memcpy(at, &v, 2);
        } else {
          *at = static_cast<uint8_t>(sample(comp, x, y, 8));
        }
      }
    }
  }
  BuiltTiffPage b;
  b.page = p;
  Expected& e = b.expected;
  e.width = w;
  e.height = h;
  e.type = is_float ? SampleType::f32 : c.bits == 16 ? SampleType::u16 : SampleType::u8;
  e.colour = colour;
  const unsigned bits = c.bits;
  const bool invert = c.photometric == kWhite;
  e.value = [=](unsigned comp, uint32_t x, uint32_t y) -> double {
    // A grey page was filled from component 1, but expect_frame asks for component 0, so the
    // number is replaced here. A colour page passes it through.
    const unsigned cc = colour ? comp : 1;
    if (is_float) return float_sample(cc, x, y);
    const uint32_t v = sample(cc, x, y, bits);
    // In a min-is-white page 0 stands for white, so the reader is expected to turn the scale
    // round: an 8-bit 0 reads as 255 and a 16-bit 1 as 65534. Only integer pages are inverted, as
    // float ones return above.
    return invert ? ((1u << bits) - 1) - v : v;
  };
  return b;
}

TEST(TiffFile_test, every_kind_reads_back_exactly) {
  test::TempDir dir("pca-tiff");
  for (const TiffCase& c : kTiffCases) {
    SCOPED_TRACE(c.name);
    const BuiltTiffPage b = make_tiff_page(c);
    // The same path is written again for each case. The file opened below belongs to the loop
    // body, so it is closed before the next case overwrites it.
    const auto path = dir.path() / "f.tif";
    ASSERT_TRUE(test::write_tiff(path, {b.page}));
    TiffOpen t = TiffFile::open(path);
    ASSERT_TRUE(t.file) << t.error.message;
    ASSERT_EQ(t.file->pages(), 1u);
    const FrameHeaderRead& h = t.file->header(0);
    ASSERT_FALSE(h.error.failed()) << h.error.message;
    EXPECT_EQ(h.header.kind, FrameKind::tiff);
    EXPECT_EQ(h.header.width, 21u);
    EXPECT_EQ(h.header.height, 18u);
    EXPECT_EQ(h.header.type, b.expected.type);
    EXPECT_EQ(h.header.channels, b.expected.colour ? 3 : 1);
    for (Channel ch : kChannels) expect_frame(t.file->read(0, ch), b.expected, ch);
    // The same bytes through the memory reader.
    const std::vector<uint8_t> bytes = test::read_file(path);
    // Reading from memory must give the same samples as reading through the path, so both entry
    // points are held to the same expectation in each case.
    for (Channel ch : kChannels) expect_frame(read_frame(bytes, ch, "f.tif"), b.expected, ch);
  }
}

TEST(TiffFile_test, multi_page_stack_with_a_page_of_another_size) {
  test::TempDir dir("pca-tiff");
  const TiffCase grey16{"", 16, kU, kGrey, 1, kContig, COMPRESSION_LZW, 0};
  const BuiltTiffPage a = make_tiff_page(grey16, 21, 18);
  const BuiltTiffPage b = make_tiff_page(grey16, 9, 4);
  // Built as a 16-bit page of 50 bytes and then relabelled as 8-bit, which needs 5 x 5 = 25. The
  // data has to be cut to that size to match; its values do not matter because the page is
  // refused.
  TiffPage odd = make_tiff_page(grey16, 5, 5).page;
  odd.bits = 8;  // a valid page of a kind the reader refuses: 8-bit signed
  odd.sample_format = SAMPLEFORMAT_INT;
  odd.data.resize(25);
  const auto path = dir.path() / "stack.tif";
  ASSERT_TRUE(test::write_tiff(path, {a.page, b.page, odd, a.page}));

  FrameSourceOpen s = FrameSource::open_tiff_stack(path);
  ASSERT_TRUE(s.source) << s.error.message;
  const FrameSource& src = *s.source;
  EXPECT_TRUE(src.is_stack());
  EXPECT_EQ(src.kind(), FrameKind::tiff);
  // The refused page still counts, so later pages keep their numbers. Pages are numbered from 0 in
  // names and messages, and the refused one is page 2.
  ASSERT_EQ(src.count(), 4u);
  EXPECT_EQ(src.frame_name(1), path.string() + " page 1");
  EXPECT_EQ(src.header(0).header.width, 21u);
  EXPECT_EQ(src.header(1).header.width, 9u);
  EXPECT_EQ(src.header(1).header.height, 4u);
  // The refusal is reported on this page's header and on its read, while the stack as a whole
  // stays open and usable.
  const FrameHeaderRead bad = src.header(2);
  EXPECT_EQ(bad.error.code, FrameErrorCode::unsupported);
  EXPECT_NE(bad.error.message.find("page 2"), std::string::npos) << bad.error.message;
  // In order, then backwards: each page is its own.
  expect_frame(src.read(0, Channel::blue), a.expected, Channel::blue);
  expect_frame(src.read(1, Channel::blue), b.expected, Channel::blue);
  EXPECT_EQ(src.read(2, Channel::blue).error.code, FrameErrorCode::unsupported);
  // Reading a good page straight after the refused one shows that the failure leaves nothing
  // behind that would spoil the next read.
  expect_frame(src.read(3, Channel::blue), a.expected, Channel::blue);
  expect_frame(src.read(1, Channel::blue), b.expected, Channel::blue);
  expect_frame(src.read(0, Channel::blue), a.expected, Channel::blue);
  // One past the last page, since valid numbers are 0 to 3: it must give an error and not the last
  // page again.
  EXPECT_EQ(src.read(4, Channel::blue).error.code, FrameErrorCode::no_such_frame);

  // A limit on the pages.
  FrameLimits few;
  // One less than the four pages in the file. Opening is refused as a whole and the stack is not
  // shortened to the first three.
  few.max_pages = 3;
  EXPECT_EQ(FrameSource::open_tiff_stack(path, few).error.code, FrameErrorCode::too_large);
}

// ---------------------------------------------------------------------------------------
// BMP

struct BmpCase {
  const char* name;
  std::vector<uint8_t> file;
  Expected expected;
};

// 24-bit colour pattern rows, R, G, B per pixel, top row first.
std::vector<std::vector<uint8_t>> rgb_rows(uint32_t w, uint32_t h) {
  std::vector<std::vector<uint8_t>> rows(h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (unsigned c = 0; c < 3; ++c) rows[y].push_back(static_cast<uint8_t>(sample(c, x, y, 8)));
    }
  }
  return rows;
}

// The type stays at its default of u8, which suits all BMP cases here. Palette and bit-field cases
// start from this and replace the value function.
Expected rgb_expected(uint32_t w, uint32_t h) {
  Expected e;
  e.width = w;
  e.height = h;
  e.colour = true;
  e.value = [](unsigned c, uint32_t x, uint32_t y) -> double { return sample(c, x, y, 8); };
  return e;
}

// Takes the file by value and patches one 32-bit field of the copy, so a test can derive several
// damaged files from one good one. Other fields are left as they were, and the file's length does
// not change.
std::vector<uint8_t> with_u32(std::vector<uint8_t> b, std::size_t at, uint32_t v) {
  detail::write_u32le(b, at, v);
  return b;
}

// A BMP of the given header size, depth, compression and stored rows, with masks (at 54)
// and palette as given.
std::vector<uint8_t> raw_bmp(uint32_t header_size, uint32_t w, int32_t h, uint16_t depth,
                             uint32_t compression, const std::vector<uint32_t>& masks,
                             const std::vector<uint32_t>& palette,
                             const std::vector<uint8_t>& data) {
  // Offset 54 is the end of a 40-byte header, so there the masks need 12 extra bytes between
  // header and palette. In a 108-byte or 124-byte header the same offset lies inside the header
  // and nothing is added. With three masks and no palette the pixels start at 66 in the first case
  // and at 138 with a 124-byte header.
  const std::size_t extra = header_size == 40 ? 4 * masks.size() : 0;
  const std::size_t palette_at = 14 + header_size + extra;
  const std::size_t data_at = palette_at + 4 * palette.size();
  std::vector<uint8_t> f(data_at + data.size(), 0);
  f[0] = 'B';
  f[1] = 'M';
  detail::write_u32le(f, 2, static_cast<uint32_t>(f.size()));
  detail::write_u32le(f, 10, static_cast<uint32_t>(data_at));
  detail::write_u32le(f, 14, header_size);
  detail::write_u32le(f, 18, w);
  // A negative height, stored as two's complement, is how a BMP says that its rows run from the
  // top down. The caller has to pass rows in that order.
  detail::write_u32le(f, 22, static_cast<uint32_t>(h));
  detail::write_u16le(f, 26, 1);
  detail::write_u16le(f, 28, depth);
  detail::write_u32le(f, 30, compression);
  detail::write_u32le(f, 34, static_cast<uint32_t>(data.size()));
  // A count of 0 when no palette is given. With a shorter table than the depth allows, this field
  // is what tells a reader how many entries are stored.
  detail::write_u32le(f, 46, static_cast<uint32_t>(palette.size()));
  for (std::size_t k = 0; k < masks.size(); ++k) detail::write_u32le(f, 54 + 4 * k, masks[k]);
  for (std::size_t k = 0; k < palette.size(); ++k) {
    detail::write_u32le(f, palette_at + 4 * k, palette[k]);
  }
  std::copy(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(data_at));
  return f;
}

// Rows of the pattern at 24 bits stored as the file wants them: B, G, R, padded.
std::vector<uint8_t> stored_24(uint32_t w, uint32_t h, bool top_down) {
  const uint32_t stride = test::padded_row_bytes(w, 24);
  std::vector<uint8_t> d(std::size_t{stride} * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    // BMP rows normally run bottom up, so picture row 0 goes last: with 5 rows, y = 0 is stored as
    // row 4. In a top-down file the order is the picture's own.
    const uint32_t r = top_down ? y : h - 1 - y;
    for (uint32_t x = 0; x < w; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        // The 2 - c turns R, G, B into the file's B, G, R. Padding bytes keep the zeros of the
        // vector; at width 7 a row has 21 sample bytes in a stride of 24.
        d[r * stride + 3 * x + (2 - c)] = static_cast<uint8_t>(sample(c, x, y, 8));
      }
    }
  }
  return d;
}

// 16-bit bit-field rows of a pattern whose components fit the masks' widths.
std::vector<uint8_t> stored_16(uint32_t w, uint32_t h, const unsigned widths[3]) {
  const uint32_t stride = test::padded_row_bytes(w, 16);
  std::vector<uint8_t> d(std::size_t{stride} * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t r = sample(0, x, y, widths[0]);
      const uint32_t g = sample(1, x, y, widths[1]);
      const uint32_t b = sample(2, x, y, widths[2]);
      const auto v = static_cast<uint16_t>((r << (widths[1] + widths[2])) | (g << widths[2]) | b);
      detail::write_u16le(d, (h - 1 - y) * stride + 2 * x, v);
    }
  }
  return d;
}

Expected fields_expected(uint32_t w, uint32_t h, const unsigned widths[3]) {
  Expected e = rgb_expected(w, h);
  // The widths are copied into locals because the parameter is really a pointer to the caller's
  // array, and that array is gone by the time the function is called.
  const unsigned wr = widths[0], wg = widths[1], wb = widths[2];
  e.value = [=](unsigned c, uint32_t x, uint32_t y) -> double {
    const unsigned bits = c == 0 ? wr : c == 1 ? wg : wb;
    const uint32_t max = (1u << bits) - 1;
    // Scales a field to 0..255 and rounds to nearest by adding half the divisor. A 5-bit 16 gives
    // (4080 + 15) / 31 = 132, and a 6-bit 32 gives (8160 + 31) / 63 = 130. Plain truncation would
    // give 131 and 129.
    return (sample(c, x, y, bits) * 255 + max / 2) / max;
  };
  return e;
}

// Makes each variant together with its expected samples. The returned value functions hold their
// own copies of palettes and index tables, because the locals here end with the call.
std::vector<BmpCase> bmp_cases() {
  std::vector<BmpCase> out;
  // An odd width makes the padding count: rows of 21 bytes are stored in 24 at 24 bits, and rows
  // of 7 in 8 at 8 bits. It also gives the RLE8 literal runs an odd length, and width and height
  // differ so that mixing them up shows.
  const uint32_t w = 7, h = 5;
  // Read by the exact reader: 24-bit, a colour palette, 32-bit.
  {
    test::BmpSpec s;
    s.width = w;
    s.height = h;
    s.bit_depth = 24;
    s.pixels_top_down = rgb_rows(w, h);
    out.push_back({"24-bit, 40-byte header", test::build_bmp(s), rgb_expected(w, h)});
  }
  {
    test::BmpSpec s;
    s.width = w;
    s.height = h;
    s.bit_depth = 32;
    s.pixels_top_down.resize(h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // The record's order, which the file stores reversed: fourth byte, R, G, B.
        s.pixels_top_down[y].push_back(0x5A);
        for (unsigned c = 0; c < 3; ++c) {
          s.pixels_top_down[y].push_back(static_cast<uint8_t>(sample(c, x, y, 8)));
        }
      }
    }
    out.push_back({"32-bit, 40-byte header", test::build_bmp(s), rgb_expected(w, h)});
  }
  std::vector<uint32_t> palette;
  for (uint32_t k = 0; k < 256; ++k) palette.push_back(sample(5, k, 0, 24));
  // Turns an index function into the expected colours. The outer lambda may refer to the locals
  // here, but the inner one copies the shortened palette and the index function, since it outlives
  // this call. index_of has to stay below 2^depth, the number of entries kept.
  auto palette_expected = [&](unsigned depth, auto index_of) {
    Expected e = rgb_expected(w, h);
    std::vector<uint32_t> pal(palette.begin(), palette.begin() + (1u << depth));
    e.value = [=](unsigned c, uint32_t x, uint32_t y) -> double {
      return (pal[index_of(x, y)] >> (16 - 8 * c)) & 0xFF;
    };
    return e;
  };
  auto index8 = [](uint32_t x, uint32_t y) { return sample(6, x, y, 8); };
  {
    test::BmpSpec s;
    s.width = w;
    s.height = h;
    s.bit_depth = 8;
    s.palette = palette;
    s.pixels_top_down.resize(h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        s.pixels_top_down[y].push_back(static_cast<uint8_t>(index8(x, y)));
      }
    }
    out.push_back({"8-bit colour palette", test::build_bmp(s), palette_expected(8, index8)});
    // The same rows behind a 124-byte header.
    s.header_size = 124;
    out.push_back(
        {"8-bit palette, 124-byte header", test::build_bmp(s), palette_expected(8, index8)});
  }
  out.push_back({"24-bit, 108-byte header",
                 raw_bmp(108, w, h, 24, 0, {}, {}, stored_24(w, h, false)), rgb_expected(w, h)});
  // The height is negated and the rows are stored from the top, which must read as the same
  // picture as the bottom-up files.
  out.push_back({"24-bit, top-down",
                 raw_bmp(40, w, -int32_t{h}, 24, 0, {}, {}, stored_24(w, h, true)),
                 rgb_expected(w, h)});
  {
    const unsigned widths[3] = {5, 5, 5};
    // Compression 0 with no masks: the reader has to apply the 5-5-5 layout by itself.
    out.push_back({"16-bit default 5-5-5",
                   raw_bmp(40, w, h, 16, 0, {}, {}, stored_16(w, h, widths)),
                   fields_expected(w, h, widths)});
  }
  {
    const unsigned widths[3] = {5, 6, 5};
    out.push_back({"16-bit bit fields 5-6-5",
                   raw_bmp(40, w, h, 16, 3, {0xF800, 0x07E0, 0x001F}, {}, stored_16(w, h, widths)),
                   fields_expected(w, h, widths)});
    // The same masks and rows as before, but with the masks inside the header. A reader that
    // skipped 12 more bytes after a long header would start in the middle of the pixels.
    out.push_back({"16-bit bit fields 5-6-5, 124-byte header",
                   raw_bmp(124, w, h, 16, 3, {0xF800, 0x07E0, 0x001F}, {}, stored_16(w, h, widths)),
                   fields_expected(w, h, widths)});
  }
  {
    // 32-bit fields in the order B, R, G from the low bits up, alpha in the top byte.
    std::vector<uint8_t> d(std::size_t{4} * w * h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Red sits in bits 8 to 15 and green in bits 16 to 23, unlike the usual order, so a reader
        // that ignored the masks would swap the two. The filled top byte belongs to no mask and
        // must have no effect.
        const uint32_t v = 0xAA000000u | (sample(1, x, y, 8) << 16) | (sample(0, x, y, 8) << 8) |
                           sample(2, x, y, 8);
        // Four bytes a pixel are a multiple of four already, so rows need no padding and the
        // offset can be worked out from the pixel number.
        detail::write_u32le(d, 4 * ((h - 1 - y) * w + x), v);
      }
    }
    out.push_back({"32-bit bit fields, 124-byte header",
                   raw_bmp(124, w, h, 32, 3, {0x0000FF00, 0x00FF0000, 0x000000FF}, {}, d),
                   rgb_expected(w, h)});
  }
  {
    // RLE8: bottom row a run, then absolute runs; a delta skips two pixels of row 2,
    // which keep entry 0. Rows bottom row first.
    std::vector<uint8_t> rle;
    std::vector<std::vector<uint8_t>> idx(h, std::vector<uint8_t>(w, 0));
    for (uint32_t r = 0; r < h; ++r) {
      // r counts rows as the stream stores them, from the bottom, and y is the matching picture
      // row, which is how idx is addressed.
      const uint32_t y = h - 1 - r;
      if (r == 0) {
        // A count and an index make a run: 7 pixels of entry 9 fill the row. The pair 0, 0 ends
        // the line.
        rle.insert(rle.end(), {static_cast<uint8_t>(w), 9, 0, 0});
        for (auto& v : idx[y]) v = 9;
      } else if (r == 2) {
        // 2 pixels of 3, delta (2, 0), 3 pixels of 4, end of line.
        rle.insert(rle.end(), {2, 3, 0, 2, 2, 0, 3, 4, 0, 0});
        idx[y] = {3, 3, 0, 0, 4, 4, 4};
      } else {
        // A zero followed by a count starts literal indices. That count must be at least 3,
        // because 0, 1 and 2 after a zero mean end of line, end of bitmap and delta; the width of
        // 7 is large enough.
        rle.insert(rle.end(), {0, static_cast<uint8_t>(w)});
        for (uint32_t x = 0; x < w; ++x) {
          idx[y][x] = static_cast<uint8_t>(index8(x, y));
          rle.push_back(idx[y][x]);
        }
        rle.push_back(0);  // pad the odd run to a 16-bit boundary
        rle.insert(rle.end(), {0, 0});
      }
    }
    // The pair 0, 1 ends the bitmap.
    rle.insert(rle.end(), {0, 1});
    out.push_back({"RLE8", raw_bmp(40, w, h, 8, 1, {}, palette, rle),
                   palette_expected(8, [idx](uint32_t x, uint32_t y) { return idx[y][x]; })});
  }
  {
    // RLE4: per row a run of alternating 1 and 2, then an absolute run of three, then end.
    std::vector<uint8_t> rle;
    for (uint32_t r = 0; r < h; ++r) {
      // In a run of 4-bit pixels the two halves of the byte alternate, so 4, 0x12 gives 1, 2, 1,
      // 2. Then 0, 3 announces three literal pixels, 0x56 and 0x70 giving 5, 6, 7 with the last
      // half byte unused. Two bytes already end on a 16-bit boundary, so no padding follows, and 4
      // + 3 fills the width of 7.
      rle.insert(rle.end(), {4, 0x12, 0, 3, 0x56, 0x70, 0, 0});
    }
    rle.insert(rle.end(), {0, 1});
    const std::vector<uint32_t> p16(palette.begin(), palette.begin() + 16);
    const std::vector<uint8_t> row = {1, 2, 1, 2, 5, 6, 7};
    out.push_back({"RLE4", raw_bmp(40, w, h, 4, 2, {}, p16, rle),
                   palette_expected(4, [row](uint32_t x, uint32_t) { return row[x]; })});
  }
  return out;
}

TEST(read_bmp_frame_test, variants_read_back_exactly) {
  for (const BmpCase& c : bmp_cases()) {
    SCOPED_TRACE(c.name);
    const FrameHeaderRead h = read_frame_header(c.file, "f.bmp");
    ASSERT_FALSE(h.error.failed()) << h.error.message;
    EXPECT_EQ(h.header.kind, FrameKind::bmp);
    EXPECT_EQ(h.header.width, c.expected.width);
    EXPECT_EQ(h.header.height, c.expected.height);
    for (Channel ch : kChannels) {
      expect_frame(read_frame(c.file, ch, "f.bmp"), c.expected, ch);
      // The variant reader alone gives the same samples as the tool's route.
      expect_frame(read_bmp_variant(c.file, ch, {}, "f.bmp"), c.expected, ch);
    }
  }
}

TEST(read_bmp_frame_test, grey_palette_file_is_grey_and_keeps_the_librarys_blue_bytes) {
  // The exact reader takes 2^depth palette entries whatever the colour count says: a file
  // listing 2 grey entries is grey for the header, and its blue channel is the library's.
  const std::vector<std::vector<uint8_t>> rows = {{0, 1, 200}, {255, 17, 3}};
  const std::vector<uint8_t> file = test::grey8_bmp(rows);
  for (Channel ch : kChannels) {
    SCOPED_TRACE(channel_name(ch));
    const FrameRead r = read_frame(file, ch, "g.bmp");
    ASSERT_FALSE(r.error.failed()) << r.error.message;
    // This holds for luminance too. A file taken for colour would give f32 there, so the check
    // also shows that the grey entries were recognised.
    EXPECT_EQ(r.image.type, SampleType::u8);
    EXPECT_EQ(r.image.u8, (std::vector<uint8_t>{0, 1, 200, 255, 17, 3}));
  }
  EXPECT_EQ(read_frame_header(file, "g.bmp").header.channels, 1);
}

TEST(read_bmp_frame_test, straight_row_route_gives_the_frame_readers_samples) {
  // Wherever the library's reader may decode a file straight into a frame row, the row holds
  // the samples the frame readers give, placed as the pages place them: over the variants
  // above, every file of the public suite and copies cut inside their pixels, every channel.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const BmpCase& c : bmp_cases()) files.emplace_back(c.name, c.file);
  files.emplace_back("grey 8-bit", test::grey8_bmp({{0, 1, 200}, {255, 17, 3}}));
  const std::filesystem::path suite = test::bmpsuite_dir();
  // The test fails if the suite is not there, so a missing download cannot pass for a good result.
  ASSERT_TRUE(test::bmpsuite_present(suite));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(suite)) {
    if (entry.path().extension() != ".bmp") continue;
    std::vector<uint8_t> bytes = test::read_file(entry.path());
    std::string name = entry.path().string();
    files.emplace_back(name, bytes);
    name += " cut";
    // Drops the last eighth of the file, for example 100 bytes of 800, which usually falls inside
    // the pixel rows.
    bytes.resize(bytes.size() - bytes.size() / 8);
    files.emplace_back(std::move(name), std::move(bytes));
  }
  std::size_t straight = 0;
  for (const auto& [name, bytes] : files) {
    for (Channel ch : kChannels) {
      SCOPED_TRACE(name);
      SCOPED_TRACE(channel_name(ch));
      uint32_t w = 0, h = 0;
      // The predicate also gives the frame's size, needed to make the row below. A file or channel
      // for which it says no has nothing to compare.
      if (!bmp_frame_reads_library_intensity(bytes, ch, {}, w, h)) continue;
      // The page is made larger than the frame by 1 in width and 2 in height. The different
      // margins expose a stride taken from the frame or from the wrong side, and give border
      // positions whose content can be checked.
      const std::size_t W = w + 1, H = h + 2;
      // Filled with 0x5A while the expected row starts as zeros, so a border position that the
      // reader leaves untouched shows as a difference.
      std::vector<uint8_t> row(W * H, 0x5A);
      const ReadBMPFrameResult lib = ReadBMPFrame(bytes, name, row, W, H);
      // Otherwise read by the frame readers instead.
      if (lib.read.error_out.failed() || lib.extent.width != w || lib.extent.height != h) continue;
      ++straight;
      const FrameRead tool = read_bmp_frame(bytes, ch, {}, name);
      ASSERT_FALSE(tool.error.failed()) << tool.error.message;
      ASSERT_EQ(tool.image.type, SampleType::u8);
      ASSERT_EQ(tool.image.width, w);
      ASSERT_EQ(tool.image.height, h);
      std::vector<uint8_t> want(W * H, 0);
      for (std::size_t x = 0; x < w; ++x) {
        // The row is stored column by column, x * H + y, while the frame image is row by row, y *
        // w + x. For a 3 x 2 frame H is 4, so pixel (2, 1) goes from image position 5 to row
        // position 9.
        for (std::size_t y = 0; y < h; ++y) want[x * H + y] = tool.image.u8[y * w + x];
      }
      EXPECT_TRUE(row == want);
    }
  }
  // Many files are skipped above, and without this floor the test would pass even if the predicate
  // turned all of them down.
  EXPECT_GT(straight, 20u);
}

TEST(read_bmp_frame_test, a_header_read_from_a_files_first_bytes_is_the_whole_files) {
  // The header read through a descriptor takes the file's first bytes and its length: the
  // same header and the same verdict, word for word, as from the whole file in memory, over
  // the variants, every file of the public suite, copies cut at several points and files
  // shorter than the bytes first read.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const BmpCase& c : bmp_cases()) files.emplace_back(c.name, c.file);
  const std::filesystem::path suite = test::bmpsuite_dir();
  ASSERT_TRUE(test::bmpsuite_present(suite));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(suite)) {
    if (entry.path().extension() == ".bmp") {
      files.emplace_back(entry.path().filename().string(), test::read_file(entry.path()));
    }
  }
  const std::size_t whole = files.size();
  // The loop appends to the list it walks. The count taken beforehand keeps the cut copies from
  // being cut again, and access by index stays valid when the vector moves its elements.
  for (std::size_t i = 0; i < whole; ++i) {
    // 10 bytes end inside the 14-byte file header, 60 just after a 40-byte header, and 1100 just
    // after a palette of 256 entries, which ends at 1078. The last two take the limit of the first
    // read and a file short by a single byte. Cuts that would not shorten a file are skipped.
    for (const std::size_t cut : {std::size_t{10}, std::size_t{60}, std::size_t{1100},
                                  kBmpHeadBytes, files[i].second.size() - 1}) {
      if (cut >= files[i].second.size()) continue;
      std::vector<uint8_t> bytes(files[i].second.begin(),
                                 files[i].second.begin() + static_cast<std::ptrdiff_t>(cut));
      std::string name = files[i].first;
      name += " cut at " + std::to_string(cut);
      files.emplace_back(std::move(name), std::move(bytes));
    }
  }
  test::TempDir dir;
  const std::filesystem::path p = dir.path() / "f.bmp";
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    test::write_file(p, bytes);
    const detail::FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.is_open());
    // The descriptor route sees just part of the file, so it has to judge from the true length
    // whether pixels are lacking. Passing the same name to both calls lets the messages be
    // compared in full.
    const FrameHeaderRead got = read_frame_header_at(fd.get(), FrameKind::bmp, "f.bmp");
    const FrameHeaderRead want = read_frame_header(bytes, "f.bmp");
    EXPECT_EQ(got.error.code, want.error.code);
    EXPECT_EQ(got.error.message, want.error.message);
    // Compared for refused files as well, so both routes must also leave the same header fields
    // behind after an error.
    EXPECT_TRUE(got.header == want.header);
  }
}

TEST(frame_source_test, a_file_buffer_is_grown_and_reused_with_the_files_exact_bytes) {
  test::TempDir dir;
  // One buffer serves all the reads in this test, including the refused one at the end, so what an
  // earlier file left in it is there when the next is read.
  detail::PageBuffer<uint8_t> buffer;
  // Longer, shorter (stale bytes behind it), empty, then longer again.
  for (const std::size_t n : {5000u, 17u, 0u, 70000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bytes(n);
    // The length is part of each byte, so files of different length differ at the same position:
    // the first byte is 136 for 5000 bytes and 17 for 17. Stale content from the earlier read
    // cannot match by chance.
    for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(k * 7 + n);
    const std::filesystem::path p = dir.path() / std::to_string(n);
    test::write_file(p, bytes);
    const detail::FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.is_open());
    const FrameFileBytes got = read_frame_file_at(fd.get(), p.string(), buffer);
    ASSERT_FALSE(got.error.failed()) << got.error.message;
    EXPECT_TRUE(std::vector<uint8_t>(got.bytes.begin(), got.bytes.end()) == bytes);
  }
  // A file over the frame limit is refused before it is read, as read_frame_at refuses it.
  const std::filesystem::path big = dir.path() / "big";
  // 3 MiB against a limit of 1 MiB set below. The bytes are all 1 and show no known kind, so
  // getting too_large from the read as a BMP means that the size is judged before the content.
  test::write_file(big, std::vector<uint8_t>(3 << 20, 1));
  const detail::FileDescriptor fd(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
  FrameLimits limits;
  limits.max_frame_bytes = 1 << 20;
  EXPECT_EQ(read_frame_file_at(fd.get(), "big", buffer, limits).error.code,
            FrameErrorCode::too_large);
  EXPECT_EQ(read_frame_at(fd.get(), FrameKind::bmp, Channel::blue, "big", limits).error.code,
            FrameErrorCode::too_large);
}

// ---------------------------------------------------------------------------------------
// Cross-checks between kinds

TEST(frame_source_test, an_8_bit_tiff_and_the_same_frame_as_bmp_give_the_same_samples) {
  const uint32_t w = 11, h = 6;
  std::vector<std::vector<uint8_t>> rows(h);
  TiffPage p;
  p.width = w;
  p.height = h;
  p.compression = COMPRESSION_LZW;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const auto v = static_cast<uint8_t>(sample(1, x, y, 8));
      rows[y].push_back(v);
      // The same byte goes to both files, but the TIFF takes one unbroken array and the BMP
      // separate rows, which are padded from 11 to 12 bytes when stored.
      p.data.push_back(v);
    }
  }
  const std::vector<uint8_t> tiff = test::build_tiff({p});
  const std::vector<uint8_t> bmp = test::grey8_bmp(rows);
  for (Channel ch : kChannels) {
    SCOPED_TRACE(channel_name(ch));
    const FrameRead a = read_frame(tiff, ch, "f.tif");
    const FrameRead b = read_frame(bmp, ch, "f.bmp");
    ASSERT_FALSE(a.error.failed()) << a.error.message;
    ASSERT_FALSE(b.error.failed()) << b.error.message;
    // Compares whole images, so size and type must agree as well as the samples.
    EXPECT_EQ(a.image, b.image);
  }
}

// A file read as a kind its first bytes do not show (it was replaced since its kind was
// learnt) is refused as such, whichever the two kinds are.
TEST(frame_source_test, a_file_read_as_another_kind_says_it_changed_its_kind) {
  test::TempDir dir;
  TiffPage page = make_tiff_page(kTiffCases[1], 4, 3).page;
  const std::vector<uint8_t> png = make_png(kPngCases[1]).file;
  const std::vector<uint8_t> tiff = test::build_tiff({page});
  const std::vector<uint8_t> bmp = test::grey8_bmp({{1, 2}, {3, 4}});
  struct Case {
    const char* what;
    const std::vector<uint8_t>* file;
    FrameKind read_as;
  };
  const Case cases[] = {{"PNG read as TIFF", &png, FrameKind::tiff},
                        {"BMP read as TIFF", &bmp, FrameKind::tiff},
                        {"TIFF read as PNG", &tiff, FrameKind::png},
                        {"TIFF read as BMP", &tiff, FrameKind::bmp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = dir.path() / "frame";
    test::write_file(path, *c.file);
    const detail::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    // The header and the frame itself are read by separate calls, and both must notice the change
    // of kind: a caller may have read the header before the file was replaced.
    const FrameHeaderRead h = read_frame_header_at(fd.get(), c.read_as, "frame", {});
    EXPECT_EQ(h.error.code, FrameErrorCode::mixed_kinds) << h.error.message;
    EXPECT_NE(h.error.message.find("changed its kind"), std::string::npos) << h.error.message;
    const FrameRead r = read_frame_at(fd.get(), c.read_as, Channel::blue, "frame", {});
    EXPECT_EQ(r.error.code, FrameErrorCode::mixed_kinds) << r.error.message;
  }
}

TEST(frame_source_test, a_16_bit_png_and_the_same_frame_as_tiff_give_the_same_samples) {
  const TiffCase rgb16{"", 16, kU, kRgb, 3, kContig, COMPRESSION_LZW, 0};
  const BuiltTiffPage t = make_tiff_page(rgb16, 13, 7);
  PngSpec s;
  s.width = 13;
  s.height = 7;
  s.bit_depth = 16;
  s.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  // The page data is interleaved R, G, B in 16-bit host order with no padding, 78 bytes a row,
  // which is just what the PNG spec takes. Both files therefore hold the same samples without any
  // conversion here.
  s.rows = t.page.data;
  const std::vector<uint8_t> png = test::build_png(s);
  const std::vector<uint8_t> tiff = test::build_tiff({t.page});
  for (Channel ch : kChannels) {
    SCOPED_TRACE(channel_name(ch));
    const FrameRead a = read_frame(png, ch, "f.png");
    const FrameRead b = read_frame(tiff, ch, "f.tif");
    ASSERT_FALSE(a.error.failed()) << a.error.message;
    EXPECT_EQ(a.image, b.image);
    // Agreement between the two readers would not show a mistake they share, so one of them is
    // also checked against the pattern.
    expect_frame(a, t.expected, ch);
  }
}

// ---------------------------------------------------------------------------------------
// Damaged files, limits and the source's rules

// The CRC-32 of PNG chunks.
uint32_t crc32(const uint8_t* p, std::size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // One step of the reflected CRC for each bit. 0 - (c & 1) is all ones when the lowest bit is
    // set and zero otherwise, so the polynomial is applied or left out without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The PNG with its IHDR height replaced and the chunk's checksum made right again.
std::vector<uint8_t> png_with_height(std::vector<uint8_t> b, uint32_t height) {
  // The height lies at 20: 8 bytes of signature, 4 of length, 4 of type and 4 of width come before
  // it. PNG numbers are big-endian, so 4096 is written as 00 00 10 00.
  for (unsigned k = 0; k < 4; ++k) b[20 + k] = static_cast<uint8_t>(height >> (24 - 8 * k));
  // The checksum covers the type and the 13 data bytes, 17 from offset 12, but not the length
  // field. Without the new value at 29 the reader would stop at the checksum and the false height
  // would not be tested.
  const uint32_t crc = crc32(b.data() + 12, 17);
  for (unsigned k = 0; k < 4; ++k) b[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  return b;
}

// Keeps at most the first bytes asked for. The minimum matters because resize would otherwise
// lengthen a short file with zeros.
std::vector<uint8_t> cut(std::vector<uint8_t> b, std::size_t keep) {
  b.resize(std::min(keep, b.size()));
  return b;
}

// The offset of a TIFF tag's entry in the first directory of a little-endian file.
std::size_t tiff_entry(const std::vector<uint8_t>& b, uint16_t tag) {
  const uint32_t ifd = detail::read_u32le(b, 4);
  const uint16_t n = detail::read_u16le(b, ifd);
  for (uint16_t k = 0; k < n; ++k) {
    const std::size_t at = ifd + 2 + 12 * std::size_t{k};
    if (detail::read_u16le(b, at) == tag) return at;
  }
  return 0;
}

// The offset of the first chunk of the given type in a PNG file (0: none).
std::size_t png_chunk(const std::vector<uint8_t>& b, const char* type) {
  // Chunks start after the 8-byte signature. The offset returned is that of the length field, so
  // the type is at + 4 and the data at + 8.
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const uint32_t length = (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) |
                            (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
    if (std::memcmp(b.data() + at + 4, type, 4) == 0) return at;
    // A chunk is its data plus 12 bytes for length, type and checksum. From 8, an IHDR of 13 data
    // bytes leads to 33.
    at += 12 + std::size_t{length};
  }
  return 0;
}

// A damaged data chunk is refused whatever the depth, also when only its checksum is wrong:
// the image's last row comes before the chunk's end.
TEST(frame_source_test, a_data_chunk_whose_checksum_alone_is_wrong_is_refused) {
  for (const PngCase& c : kPngCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = make_png(c, 40, 30).file;
    // The untouched file must read well first, so the refusal below can only come from the one
    // changed byte.
    ASSERT_FALSE(read_frame(file, Channel::blue, "good.png").error.failed());
    const std::size_t idat = png_chunk(file, "IDAT");
    ASSERT_NE(idat, 0u);
    const uint32_t length = (uint32_t{file[idat]} << 24) | (uint32_t{file[idat + 1]} << 16) |
                            (uint32_t{file[idat + 2]} << 8) | uint32_t{file[idat + 3]};
    // The checksum follows the data, at + 8 + length, and is 4 bytes long. Flipping bits with a
    // nonzero value is certain to change the byte.
    file[idat + 8 + length + 3] ^= 0x5A;  // the last byte of its checksum
    const FrameRead read = read_frame(file, Channel::blue, "bad.png");
    EXPECT_TRUE(read.error.failed());
    EXPECT_NE(read.error.message.find("checksum"), std::string::npos) << read.error.message;
  }
}

// A palette PNG whose indices run past its entries: those pixels are black, and counted.
TEST(frame_source_test, palette_indices_past_the_palette_are_counted) {
  PngSpec s;
  s.width = 4;
  s.height = 2;
  s.color_type = SPNG_COLOR_TYPE_INDEXED;
  s.palette = {0x102030};
  s.rows = {0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> file = test::build_png(s);
  ASSERT_FALSE(file.empty());
  const FrameRead good = read_frame(file, Channel::blue, "good.png");
  ASSERT_FALSE(good.error.failed()) << good.error.message;
  EXPECT_EQ(good.past_palette, 0u);
  // The same file with indices 0, 1, 2, 3 in each row: the zlib stream rewritten as one
  // stored block (filter byte 0 before each row) and the chunk's checksum made right.
  const std::vector<uint8_t> raw = {0, 0, 1, 2, 3, 0, 3, 3, 0, 0};
  std::vector<uint8_t> data = {
      0x78, 0x01, 0x01, static_cast<uint8_t>(raw.size()), 0, static_cast<uint8_t>(~raw.size()),
      0xFF};
  data.insert(data.end(), raw.begin(), raw.end());
  uint32_t a = 1, b = 0;
  for (const uint8_t v : raw) {
    // Adler-32 over the uncompressed bytes, filter bytes included, which closes the zlib stream in
    // big-endian order. For these ten bytes a ends at 13 and b at 71, giving 0x0047000D.
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = (b << 16) | a;
  for (unsigned k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(adler >> (24 - 8 * k)));
  const std::size_t idat = png_chunk(file, "IDAT");
  ASSERT_NE(idat, 0u);
  const uint32_t old_length = (uint32_t{file[idat]} << 24) | (uint32_t{file[idat + 1]} << 16) |
                              (uint32_t{file[idat + 2]} << 8) | uint32_t{file[idat + 3]};
  std::vector<uint8_t> chunk;
  for (unsigned k = 0; k < 4; ++k) {
    // The chunk length counts the data alone: 7 header bytes, 10 raw bytes and 4 of Adler-32 make
    // 21.
    chunk.push_back(static_cast<uint8_t>(data.size() >> (24 - 8 * k)));
  }
  chunk.insert(chunk.end(), {'I', 'D', 'A', 'T'});
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uint32_t crc = crc32(chunk.data() + 4, chunk.size() - 4);
  for (unsigned k = 0; k < 4; ++k) chunk.push_back(static_cast<uint8_t>(crc >> (24 - 8 * k)));
  std::vector<uint8_t> wild(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(idat));
  wild.insert(wild.end(), chunk.begin(), chunk.end());
  // Goes on after the old chunk, whose full size is its data length plus 12, so the chunks behind
  // it are kept as they were.
  wild.insert(wild.end(), file.begin() + static_cast<std::ptrdiff_t>(idat + 12 + old_length),
              file.end());
  const FrameRead read = read_frame(wild, Channel::blue, "wild.png");
  ASSERT_FALSE(read.error.failed()) << read.error.message;
  // The palette has a single entry, so an index above 0 is past it. The first row, 0, 1, 2, 3, has
  // three of those and the second, 3, 3, 0, 0, has two.
  EXPECT_EQ(read.past_palette, 5u);
  ASSERT_EQ(read.image.u8.size(), 8u);
  EXPECT_EQ(read.image.u8[0], 0x30);  // entry 0's blue
  EXPECT_EQ(read.image.u8[1], 0);     // index 1: black
}

TEST(frame_source_test, damaged_files_give_clear_errors) {
  const BuiltPng png = make_png(kPngCases[1], 40, 30);  // grey 16
  std::vector<uint8_t> png_bad_crc = png.file;
  png_bad_crc[29] ^= 0xFF;  // the IHDR's CRC
  // 4096 rows of 80 bytes are 327680 bytes, an amount that a Deflate stream of this size could
  // hold. The claim thus gets past the size check and the fault appears while decoding, unlike in
  // the next file.
  const std::vector<uint8_t> png_tall = png_with_height(png.file, 4096);
  // 10^7 rows of 80 bytes: more than any Deflate stream of the file's size can hold.
  const std::vector<uint8_t> png_huge = png_with_height(png.file, 10000000);
  const TiffCase grey16{"", 16, kU, kGrey, 1, kContig, COMPRESSION_NONE, 0};
  TiffPage page = make_tiff_page(grey16, 40, 30).page;
  const std::vector<uint8_t> tiff = test::build_tiff({page});
  page.compression = COMPRESSION_LZW;
  const std::vector<uint8_t> tiff_lzw = test::build_tiff({page});
  std::vector<uint8_t> tiff_wide = tiff;  // the width says twice the columns the strips hold
  // The value field is at + 8 of the entry. Writing it as a 32-bit little-endian number works for
  // a SHORT entry too, as its two bytes come first. The rows now claim 80 * 2 * 30 = 4800 bytes
  // against 2400 stored.
  detail::write_u32le(tiff_wide, tiff_entry(tiff, TIFFTAG_IMAGEWIDTH) + 8, 80);
  // One LZW strip of 30 rows that says it holds 2^20.
  page.rows_per_strip = 30;
  std::vector<uint8_t> tiff_lzw_tall = test::build_tiff({page});
  // Both tags are raised together, so the page still consists of one strip and agrees with its
  // single offset. 2^20 rows of 80 bytes make the 83886080 that the message names.
  for (const int tag : {TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) {
    const std::size_t at = tiff_entry(tiff_lzw_tall, static_cast<uint16_t>(tag));
    // The type is set to LONG because 2^20 does not fit in 16 bits.
    detail::write_u16le(tiff_lzw_tall, at + 2, TIFF_LONG);  // the entry may be a SHORT
    detail::write_u32le(tiff_lzw_tall, at + 8, 1u << 20);
  }
  page.rows_per_strip = 5;
  std::vector<uint8_t> tiff_jp2 = tiff;  // JPEG 2000, which libtiff does not decode
  detail::write_u16le(tiff_jp2, tiff_entry(tiff, TIFFTAG_COMPRESSION) + 8, 34712);
  // One strip whose offset leaves it running past the end of the file.
  page.compression = COMPRESSION_NONE;
  // A single strip keeps its offset in the entry itself. With several strips the same field would
  // point to a list of offsets, and the patch below would move the list instead.
  page.rows_per_strip = 30;
  std::vector<uint8_t> tiff_past_end = test::build_tiff({page});
  // The strip needs 40 * 30 * 2 = 2400 bytes but now starts 100 before the end of the file.
  detail::write_u32le(tiff_past_end, tiff_entry(tiff_past_end, TIFFTAG_STRIPOFFSETS) + 8,
                      static_cast<uint32_t>(tiff_past_end.size() - 100));
  TiffPage palette_page = make_tiff_page(kTiffCases[0], 4, 4).page;
  palette_page.photometric = PHOTOMETRIC_PALETTE;
  palette_page.colormap.assign(3 * 256, 0x1234);
  const std::vector<uint8_t> tiff_palette = test::build_tiff({palette_page});
  const std::vector<uint8_t> bmp =
      test::grey8_bmp(std::vector<std::vector<uint8_t>>(30, std::vector<uint8_t>(40, 7)));
  // A run of 8 pixels and an end of line give one complete row. The other three rows and the
  // end-of-bitmap mark are lacking.
  std::vector<uint8_t> bmp_rle_short = raw_bmp(40, 8, 4, 8, 1, {}, {0, 0xFFFFFF}, {8, 1, 0, 0});

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    FrameErrorCode code;
    // A piece that the message must contain; expected figures are part of it where the reader has
    // to work them out.
    const char* says;
  };
  const Case cases[] = {
      {"PNG cut in its image data", cut(png.file, png.file.size() - 30), FrameErrorCode::truncated,
       "ends early"},
      {"PNG cut in its header", cut(png.file, 20), FrameErrorCode::truncated, "ends early"},
      {"PNG whose header claims more rows than its data", png_tall, FrameErrorCode::corrupt, "PNG"},
      {"PNG with a wrong checksum", png_bad_crc, FrameErrorCode::corrupt, "checksum"},
      {"PNG whose header claims more pixels than the file can hold", png_huge,
       FrameErrorCode::truncated, "declares 800000000 bytes of pixels, more than its"},
      // libtiff writes the directory after the strips: a cut file has lost it.
      {"TIFF cut before its directory", cut(tiff, 300), FrameErrorCode::truncated, "directory"},
      {"TIFF LZW cut before its directory", cut(tiff_lzw, 200), FrameErrorCode::truncated,
       "directory"},
      {"TIFF cut in its header", cut(tiff, 6), FrameErrorCode::truncated, "header"},
      {"TIFF strip running past the end", tiff_past_end, FrameErrorCode::truncated, "Read error"},
      {"TIFF whose width is wider than its strips", tiff_wide, FrameErrorCode::truncated,
       "declares 4800 bytes of samples, more than its 2400 stored bytes can hold"},
      {"TIFF LZW whose height is more than its strips can hold", tiff_lzw_tall,
       FrameErrorCode::truncated, "declares 83886080 bytes of samples, more than its"},
      {"TIFF with a compression libtiff lacks", tiff_jp2, FrameErrorCode::unsupported,
       "compression 34712 is not supported"},
      {"TIFF palette", tiff_palette, FrameErrorCode::unsupported, "photometric"},
      {"BMP cut in its rows", cut(bmp, bmp.size() - 1), FrameErrorCode::truncated,
       "declares 1200 bytes of pixel rows, the file holds 1199"},
      {"BMP whose height is a lie", with_u32(bmp, 22, 3000), FrameErrorCode::truncated,
       "bytes of pixel rows"},
      {"BMP RLE ending before the bitmap does", bmp_rle_short, FrameErrorCode::truncated, "RLE"},
      {"BMP with JPEG data", with_u32(bmp, 30, 4), FrameErrorCode::unsupported, "JPEG"},
      {"BMP OS/2 header", with_u32(bmp, 14, 12), FrameErrorCode::unsupported, "OS/2"},
      {"BMP 16-bit with a broken mask",
       raw_bmp(40, 2, 2, 16, 3, {0xF0F0, 0x0F00, 0x000F}, {}, std::vector<uint8_t>(8)),
       FrameErrorCode::corrupt, "mask"},
      {"not a frame at all",
       {'G', 'I', 'F', '8', '9', 'a', 0, 0},
       FrameErrorCode::unknown_kind,
       "not a BMP, PNG or TIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to surround the read alone. By default libtiff prints its errors to standard
    // error, so this shows that the reader takes them over and puts them in the result.
    testing::internal::CaptureStderr();
    const FrameRead r = read_frame(c.file, Channel::blue, "f.x");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error.code, c.code) << r.error.message;
    // rfind with start 0 can match only at the beginning, so this asks that the message starts
    // with the file's name.
    EXPECT_EQ(r.error.message.rfind("f.x: ", 0), 0u) << r.error.message;
    EXPECT_NE(r.error.message.find(c.says), std::string::npos) << r.error.message;
    // A failed read must hand back no samples at all, even where some rows were decoded before the
    // error.
    EXPECT_TRUE(r.image.u8.empty() && r.image.u16.empty() && r.image.f32.empty());
    EXPECT_EQ(printed, "") << "a reader printed to standard error";
  }
}

TEST(frame_source_test, frames_over_the_byte_limit_are_refused) {
  FrameLimits small;
  small.max_frame_bytes = 1000;  // 13 x 7 fits at 8 and 16 bits, not as f32 luminance
  const TiffCase rgb8{"", 8, kU, kRgb, 3, kContig, COMPRESSION_NONE, 0};
  const BuiltTiffPage t = make_tiff_page(rgb8, 13, 7);
  const std::vector<uint8_t> files[] = {
      make_png(kPngCases[7]).file,  // RGB 8
      test::build_tiff({t.page}),
      raw_bmp(40, 13, 7, 24, 0, {}, {}, stored_24(13, 7, false)),
  };
  for (const auto& f : files) {
    SCOPED_TRACE(frame_kind_name(detect_frame_kind(f)));
    const FrameRead fits = read_frame(f, Channel::red, "f", small);
    EXPECT_FALSE(fits.error.failed()) << fits.error.message;
    // 13 x 7 is 91 pixels. The red channel needs 91 bytes as u8, while luminance needs 91 * 4 =
    // 364 as f32 and goes over the 300 allowed here.
    const FrameRead r = read_frame(f, Channel::luminance, "f", {.max_frame_bytes = 300});
    EXPECT_EQ(r.error.code, FrameErrorCode::too_large) << r.error.message;
  }
  // A BMP declaring 2^31 x 2^30 pixels in 58 bytes: refused before anything is made.
  const std::vector<uint8_t> huge = with_u32(
      with_u32(raw_bmp(40, 1, 1, 24, 0, {}, {}, {1, 2, 3, 0}), 18, 0x7FFFFFFF), 22, 0x40000000);
  EXPECT_EQ(read_frame(huge, Channel::blue, "f").error.code, FrameErrorCode::truncated);
}

TEST(frame_source_test, detect_frame_kind_by_content) {
  struct Case {
    std::vector<uint8_t> bytes;
    FrameKind kind;
  };
  // Two bytes are enough for a BMP, while a PNG needs its whole 8-byte signature, so seven of them
  // are not recognised. For TIFF the number after the letters must be in the byte order that they
  // announce: 42, 0 after II but 0, 42 after MM. 43 marks BigTIFF.
  const Case cases[] = {
      {{'B', 'M'}, FrameKind::bmp},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, FrameKind::png},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, FrameKind::unknown},
      {{'I', 'I', 42, 0}, FrameKind::tiff},
      {{'M', 'M', 0, 42}, FrameKind::tiff},
      {{'I', 'I', 43, 0, 8, 0, 0, 0}, FrameKind::tiff},
      {{'M', 'M', 42, 0}, FrameKind::unknown},
      {{'B'}, FrameKind::unknown},
      {{}, FrameKind::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_frame_kind(c.bytes), c.kind);
}

TEST(frame_source_test, a_list_of_files_is_one_kind_chosen_by_content) {
  test::TempDir dir("pca-frames");
  const auto& d = dir.path();
  const BuiltPng png = make_png(kPngCases[1]);
  test::write_file(d / "a.png", png.file);
  test::write_file(d / "b.bmp", png.file);  // a PNG whatever its name says
  test::write_file(d / "c.bmp", test::grey8_bmp({{1, 2}}));
  test::write_file(d / "d.txt", std::vector<uint8_t>{'h', 'i'});

  FrameSourceOpen ok = FrameSource::open_files({d / "a.png", d / "b.bmp"});
  ASSERT_TRUE(ok.source) << ok.error.message;
  EXPECT_EQ(ok.source->kind(), FrameKind::png);
  EXPECT_FALSE(ok.source->is_stack());
  ASSERT_EQ(ok.source->count(), 2u);
  EXPECT_EQ(ok.source->frame_name(1), (d / "b.bmp").string());
  EXPECT_EQ(ok.source->header(1).header.type, SampleType::u16);
  expect_frame(ok.source->read(1, Channel::green), png.expected, Channel::green);

  // The first file sets the kind that the others must share, so each message has to name the later
  // file that breaks the rule. Opening checks the whole list and gives no source at all if one
  // file fails.
  struct Case {
    std::vector<std::filesystem::path> files;
    FrameErrorCode code;
    std::string says;
  };
  const Case cases[] = {
      {{d / "a.png", d / "c.bmp"},
       FrameErrorCode::mixed_kinds,
       (d / "c.bmp").string() + ": is a BMP file among PNG files"},
      {{d / "a.png", d / "d.txt"}, FrameErrorCode::unknown_kind, (d / "d.txt").string()},
      {{d / "a.png", d / "missing.png"},
       FrameErrorCode::open_failed,
       (d / "missing.png").string() + ": cannot be opened"},
      {{}, FrameErrorCode::no_such_frame, "no frame files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const FrameSourceOpen o = FrameSource::open_files(c.files);
    EXPECT_FALSE(o.source);
    EXPECT_EQ(o.error.code, c.code);
    EXPECT_NE(o.error.message.find(c.says), std::string::npos) << o.error.message;
  }
  // A file of a known kind is still the wrong kind for a stack, which has to be a TIFF.
  EXPECT_EQ(FrameSource::open_tiff_stack(d / "a.png").error.code, FrameErrorCode::unknown_kind);
}

}  // namespace
}  // namespace pca
