/*
 * Checks the PNG and TIFF encoders for grey images by reading their output back. PageSamples makes
 * the samples, lends them to the encoder through view() and compares what a frame reader returns
 * through same_as(). Each round trip encodes in memory and also writes a file, and the two must
 * hold the same bytes. Further tests read the page tags through libtiff, and check that bad images
 * and missing folders give error clusters and leave earlier files alone.
 */
#include "output/grey_encoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "input/read_png_frame.h"
#include "input/read_tiff_frame.h"
#include "output/output_files_support.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

// The samples of page n of a W x H image: every value differs from its neighbours and from
// the same pixel on other pages, and the awkward values are there (both ends of the range,
// bytes that differ so a swap shows; for float NaN, -0, infinity and a denormal).
struct PageSamples {
  // The three vectors are filled whatever the type is; type picks the one that view() lends and
  // same_as() compares.
  std::vector<uint8_t> u8;
  std::vector<uint16_t> u16;
  std::vector<float> f32;
  SampleType type = SampleType::u8;

  PageSamples(SampleType t, std::size_t count, uint32_t n)
      : u8(count), u16(count), f32(count), type(t) {
    for (std::size_t k = 0; k < count; ++k) {
      // Neighbours differ by 37 and pages by 101 before the casts wrap. Sample 1 of page 0 has v =
      // 37: 37 as a byte, 9989 (0x2705) as 16 bits, and about 2.69 as a float.
      const std::size_t v = k * 37 + n * 101;
      u8[k] = static_cast<uint8_t>(v);
      u16[k] = static_cast<uint16_t>(v * 263 + 0x0102);
      f32[k] = static_cast<float>(v) * 0.37f - 11.0f;
    }
    // back() on an empty vector is undefined, and the index below takes a remainder by count.
    if (count == 0) return;
    // Even pages end in the largest value and odd pages in 0, so both ends of the range occur once
    // there are two pages.
    u8.back() = n % 2 == 0 ? 255 : 0;
    u16.back() = n % 2 == 0 ? 65535 : 0;
    const float awkward[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f,
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::denorm_min()};
    // The four values start one sample later on each page. The bound k < count keeps them from
    // overwriting one another in a tiny image: a single pixel gets the NaN and nothing else.
    for (std::size_t k = 0; k < 4 && k < count; ++k) f32[(n + k) % count] = awkward[k];
  }

  // The span points into this object's vectors, so the object must outlive the pages made from it.
  GreySamples view() const {
    switch (type) {
      case SampleType::u16:
        return std::span<const uint16_t>(u16);
      case SampleType::f32:
        return std::span<const float>(f32);
      case SampleType::u8:
        break;
      default:  // the frame readers make no other sample type
        break;
    }
    return std::span<const uint8_t>(u8);
  }

  // The frame a reader should give back.
  bool same_as(const FrameImage& img) const {
    // The type comes first: an image read back with another sample type is wrong whatever its
    // values are.
    if (img.type != type) return false;
    switch (type) {
      case SampleType::u8:
        return img.u8 == u8;
      case SampleType::u16:
        return img.u16 == u16;
      case SampleType::f32:
        // The sizes must agree before the loop, which indexes both vectors by the length of this
        // one.
        if (img.f32.size() != f32.size()) return false;
        for (std::size_t k = 0; k < f32.size(); ++k) {
          // Compares bits, not values: a NaN is not equal to itself, and -0 equals 0, so == would
          // reject a correct NaN and miss a lost sign.
          if (std::bit_cast<uint32_t>(img.f32[k]) != std::bit_cast<uint32_t>(f32[k])) return false;
        }
        return true;
      default:  // the frame readers make no other sample type
        break;
    }
    return false;
  }
};

struct RoundTripCase {
  const char* name;
  bool png;
  SampleType type;
  uint32_t width;
  uint32_t height;
  uint32_t pages;
  // Used for the TIFF cases; the PNG cases carry kPlain and a strip count of 0 that the test does
  // not look at.
  TIFFOptions options;
  uint32_t strips;     // of each TIFF page
  const char* layout;  // as the reader describes a page
};

constexpr SampleType kU8 = SampleType::u8, kU16 = SampleType::u16, kF32 = SampleType::f32;
constexpr TIFFOptions kPlain{};
// Four rows a strip: a page of 10 rows is stored as 4 + 4 + 2, hence the 3 strips expected in the
// table.
constexpr TIFFOptions kDeflate4{TIFFCompression::deflate, 4};

const RoundTripCase kRoundTrips[] = {
    {"PNG 8-bit", true, kU8, 7, 5, 1, kPlain, 0, "grey 8-bit"},
    {"PNG 16-bit", true, kU16, 7, 5, 1, kPlain, 0, "grey 16-bit"},
    {"PNG 16-bit, one pixel", true, kU16, 1, 1, 1, kPlain, 0, "grey 16-bit"},
    {"TIFF 8-bit", false, kU8, 7, 5, 1, kPlain, 1, "grey 8-bit, None, strips"},
    {"TIFF 16-bit", false, kU16, 7, 5, 1, kPlain, 1, "grey 16-bit, None, strips"},
    {"TIFF float", false, kF32, 7, 5, 1, kPlain, 1, "grey 32-bit float, None, strips"},
    {"TIFF float, one pixel", false, kF32, 1, 1, 1, kPlain, 1, "grey 32-bit float, None, strips"},
    // 64 KiB strips: 600-byte rows give 109 rows a strip; 3-byte rows one strip of 1000.
    {"TIFF 16-bit, strips of 64 KiB", false, kU16, 300, 240, 1, kPlain, 3,
     "grey 16-bit, None, strips"},
    {"TIFF 8-bit, tall and narrow", false, kU8, 3, 1000, 1, kPlain, 1, "grey 8-bit, None, strips"},
    {"TIFF 8-bit, Deflate, 4 rows", false, kU8, 7, 10, 1, kDeflate4, 3,
     "grey 8-bit, AdobeDeflate, strips"},
    {"TIFF 16-bit, LZW, 2 rows",
     false,
     kU16,
     9,
     5,
     1,
     {TIFFCompression::lzw, 2},
     3,
     "grey 16-bit, LZW, strips"},
    {"TIFF float, PackBits, 1 row",
     false,
     kF32,
     6,
     3,
     1,
     {TIFFCompression::packbits, 1},
     3,
     "grey 32-bit float, PackBits, strips"},
    {"TIFF 8-bit, 3 pages", false, kU8, 7, 5, 3, kPlain, 1, "grey 8-bit, None, strips"},
    {"TIFF 16-bit, 4 pages, Deflate", false, kU16, 7, 10, 4, kDeflate4, 3,
     "grey 16-bit, AdobeDeflate, strips"},
    {"TIFF float, 2 pages", false, kF32, 5, 3, 2, kPlain, 1, "grey 32-bit float, None, strips"},
};

TEST(grey_encoder_test, images_read_back_through_the_frame_readers_sample_for_sample) {
  test::TempDir dir;
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    std::vector<PageSamples> samples;
    std::vector<GreyPage> pages;
    for (uint32_t n = 0; n < c.pages; ++n) {
      samples.emplace_back(c.type, std::size_t{c.width} * c.height, n);
    }
    // The views are taken once samples has stopped growing, so they do not depend on what a
    // reallocation does to its elements.
    for (const PageSamples& s : samples) pages.push_back(GreyPage{s.view(), c.width, c.height});

    // Cases of one format share a file name, so a later case also replaces the file of an earlier
    // one.
    const fs::path path = dir.path() / (c.png ? "image.png" : "image.tif");
    const EncodedImage encoded =
        c.png ? encode_grey_png(pages[0]) : encode_grey_tiff(pages, c.options);
    ASSERT_FALSE(encoded.error_out.status) << encoded.error_out.source;
    const ErrorCluster stored =
        c.png ? write_grey_png_file(path, pages[0]) : write_grey_tiff_file(path, pages, c.options);
    ASSERT_FALSE(stored.status) << stored.source;
    EXPECT_EQ(test::read_file(path), encoded.bytes) << "the stored file is the encoded one";

    if (c.png) {
      const FrameHeaderRead h = read_png_header(encoded.bytes, "image.png");
      ASSERT_FALSE(h.error.failed()) << h.error.message;
      EXPECT_EQ(h.header.layout, c.layout);
      EXPECT_EQ(h.header.channels, 1);
      const FrameRead r = read_png_frame(encoded.bytes, Channel::luminance, {}, "image.png");
      ASSERT_FALSE(r.error.failed()) << r.error.message;
      EXPECT_EQ(r.image.width, c.width);
      EXPECT_EQ(r.image.height, c.height);
      EXPECT_TRUE(samples[0].same_as(r.image));
      // A PNG holds one image, so the strip and page checks below are for TIFF.
      continue;
    }
    // The strips are counted in the stored file, while the pages below are read from the bytes in
    // memory; the two were compared above.
    EXPECT_EQ(test::read_tiff(path).strips, c.strips);
    TiffOpen open = TiffFile::open_memory(encoded.bytes, "image.tif");
    ASSERT_TRUE(open.file) << open.error.message;
    TiffFile& file = *open.file;
    // Stops here on a wrong count, since the loop asks for the header and samples of every
    // expected page.
    ASSERT_EQ(file.pages(), c.pages);
    for (uint32_t n = 0; n < c.pages; ++n) {
      SCOPED_TRACE(testing::Message() << "page " << n);
      const FrameHeaderRead& h = file.header(n);
      ASSERT_FALSE(h.error.failed()) << h.error.message;
      EXPECT_EQ(h.header.layout, c.layout);
      EXPECT_EQ(h.header.channels, 1);
      const FrameRead r = file.read(n, Channel::luminance);
      ASSERT_FALSE(r.error.failed()) << r.error.message;
      EXPECT_EQ(r.image.width, c.width);
      EXPECT_EQ(r.image.height, c.height);
      EXPECT_TRUE(samples[n].same_as(r.image));
    }
  }
}

TEST(grey_encoder_test, pages_of_several_are_marked_as_pages_and_a_single_page_is_not) {
  const std::vector<uint8_t> a(6, 1), b(6, 2);
  const std::vector<GreyPage> two = {{std::span<const uint8_t>(a), 3, 2},
                                     {std::span<const uint8_t>(b), 3, 2}};
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(testing::Message() << count << " page(s)");
    test::TempDir dir;
    const fs::path path = dir.path() / "p.tif";
    ASSERT_FALSE(write_grey_tiff_file(path, std::span(two).first(count)).status);
    // TIFFClose runs when the pointer goes out of scope, also after a failed assertion, and before
    // dir is destroyed because t is declared later.
    std::unique_ptr<TIFF, void (*)(TIFF*)> t(TIFFOpen(path.c_str(), "r"), TIFFClose);
    ASSERT_TRUE(t);
    for (std::size_t n = 0; n < count; ++n) {
      uint32_t subfile = 0;
      uint16_t page = 0, pages = 0;
      if (count > 1) {
        // TIFFGetField returns 1 when the tag is present. The page number tag fills two values,
        // the page counted from 0 and the number of pages.
        ASSERT_EQ(TIFFGetField(t.get(), TIFFTAG_SUBFILETYPE, &subfile), 1);
        EXPECT_EQ(subfile, uint32_t{FILETYPE_PAGE});
        ASSERT_EQ(TIFFGetField(t.get(), TIFFTAG_PAGENUMBER, &page, &pages), 1);
        EXPECT_EQ(page, n);
        EXPECT_EQ(pages, count);
      } else {
        // A return of 0 means the tag is absent, as it must be for a file of one page.
        EXPECT_EQ(TIFFGetField(t.get(), TIFFTAG_PAGENUMBER, &page, &pages), 0);
      }
      // Also moves on to the next page for the following turn of the loop. It returns 0 after the
      // last page, so with two pages the results are 1 and then 0.
      EXPECT_EQ(TIFFReadDirectory(t.get()), n + 1u < count ? 1 : 0);
    }
  }
}

TEST(grey_encoder_test, bad_images_are_argument_errors_that_name_the_format_and_page) {
  const std::vector<uint8_t> six(6, 7);
  const std::vector<float> six_f(6, 0.5f);
  const GreyPage good{std::span<const uint8_t>(six), 3, 2};
  // Six samples where 4 x 2 needs eight.
  const GreyPage short_rows{std::span<const uint8_t>(six), 4, 2};
  // The sizes multiply to 0, so the width has to be refused for itself.
  const GreyPage no_width{std::span<const uint8_t>(six), 0, 6};
  const GreyPage float_page{std::span<const float>(six_f), 3, 2};
  struct Case {
    const char* name;
    bool png;
    std::vector<GreyPage> pages;
    // A part of the expected error source; the match may be anywhere in it.
    const char* says;
  };
  // In the last case the bad page is in the middle: the good first page must not leave partial
  // bytes, and the message counts pages from 1, so index 1 is page 2.
  const Case cases[] = {
      {"PNG of float samples", true, {float_page}, "Write PNG File: a PNG holds 8- or 16-bit"},
      {"PNG without a width", true, {no_width}, "Write PNG File: an image needs sizes"},
      {"PNG whose samples do not fill it", true, {short_rows}, "one level per pixel"},
      {"TIFF without pages", false, {}, "Write TIFF File: a file needs at least one page"},
      {"TIFF without a width", false, {no_width}, "Write TIFF File: an image needs a width"},
      {"TIFF whose samples do not fill it", false, {short_rows}, "do not fill a 4x2 image"},
      {"TIFF with a bad second page", false, {good, short_rows, good}, "page 2: the values"},
  };
  test::TempDir dir;
  const fs::path path = dir.path() / "kept";
  // Puts known bytes at the target, so a write that fails after opening or replacing the file
  // would show.
  test::write_file(path, six);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A PNG takes the first page alone; the case without pages is a TIFF case, so at(0) finds a
    // page.
    const EncodedImage e = c.png ? encode_grey_png(c.pages.at(0)) : encode_grey_tiff(c.pages);
    EXPECT_TRUE(e.bytes.empty());
    EXPECT_EQ(e.error_out.code, error_code::kArgument);
    EXPECT_NE(e.error_out.source.find(c.says), std::string::npos) << e.error_out.source;
    const ErrorCluster w =
        c.png ? write_grey_png_file(path, c.pages.at(0)) : write_grey_tiff_file(path, c.pages);
    EXPECT_EQ(w.code, error_code::kArgument);
    EXPECT_EQ(test::read_file(path), six) << "the earlier file is kept";
  }
}

TEST(grey_encoder_test, a_missing_folder_is_reported_under_the_format_and_leaves_nothing) {
  test::TempDir dir;
  const std::vector<uint16_t> v(6, 300);
  const GreyPage page{std::span<const uint16_t>(v), 3, 2};
  const ErrorCluster png = write_grey_png_file(dir.path() / "no" / "a.png", page);
  const ErrorCluster tiff = write_grey_tiff_file(dir.path() / "no" / "a.tif", page);
  EXPECT_EQ(png.code, error_code::kFileNotFound);
  // rfind with position 0 can match at the start of the text alone, so this tests for a prefix.
  EXPECT_EQ(png.source.rfind("Write PNG File: ", 0), 0u) << png.source;
  EXPECT_EQ(tiff.code, error_code::kFileNotFound);
  EXPECT_EQ(tiff.source.rfind("Write TIFF File: ", 0), 0u) << tiff.source;
  // The writers may neither create the missing folder nor leave a temporary file beside it.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace pca
