// The sample sequence generator: its BMP files and its command line.

#include "sample_frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "input/frame_source.h"
#include "support/bmp_builder.h"
#include "support/command.h"

namespace fs = std::filesystem;
using pca::detail::read_u16le;
using pca::detail::read_u32le;

// Checks the encoder against the BMP layout byte by byte, so a wrong offset, padding or row order
// fails here rather than in some reader.
TEST(encode_gray_bmp8_test, header_palette_and_bottom_up_padded_rows) {
  // 5 x 3, top row first: row y holds 10*y + x.
  const std::vector<uint8_t> pixels = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24};
  const std::vector<uint8_t> f = pca::sample::encode_gray_bmp8(5, 3, pixels);
  // The pixel data starts after the 14-byte file header, the 40-byte information header and 256
  // palette entries of 4 bytes, that is at 1078. A row of 5 bytes is padded to the next multiple
  // of 4, so 3 rows take 24 bytes and the file 1102.
  const std::size_t data_at = 14 + 40 + 1024;
  ASSERT_EQ(f.size(), data_at + 3 * 8);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(read_u32le(f, 2), f.size());
  EXPECT_EQ(read_u32le(f, 10), data_at);
  EXPECT_EQ(read_u32le(f, 14), 40u);
  EXPECT_EQ(read_u32le(f, 18), 5u);
  EXPECT_EQ(read_u32le(f, 22), 3u);
  EXPECT_EQ(read_u16le(f, 26), 1u);
  EXPECT_EQ(read_u16le(f, 28), 8u);
  EXPECT_EQ(read_u32le(f, 30), 0u);
  EXPECT_EQ(read_u32le(f, 34), 24u);
  EXPECT_EQ(read_u32le(f, 46), 256u);
  // A palette entry is stored as blue, green, red and a zero byte. Entry 128 therefore reads as
  // 0x00808080 in little-endian order, which makes the index itself the grey level.
  for (uint32_t k : {0u, 1u, 128u, 255u}) EXPECT_EQ(read_u32le(f, 54 + 4 * k), k * 0x010101u);
  const std::vector<uint8_t> rows(f.begin() + data_at, f.end());
  // A positive height means bottom-up storage, so row 2 (20 to 24) comes first and row 0 last,
  // each followed by three zero bytes.
  EXPECT_EQ(rows, (std::vector<uint8_t>{20, 21, 22, 23, 24, 0, 0, 0,  //
                                        10, 11, 12, 13, 14, 0, 0, 0,  //
                                        0,  1,  2,  3,  4,  0, 0, 0}));
}

TEST(SequenceGenerator_test, frames_depend_only_on_options_and_index) {
  const pca::sample::SequenceOptions a{.count = 6, .width = 33, .height = 21, .seed = 7};
  pca::sample::SequenceOptions b = a;
  b.seed = 8;
  // The second generator has the same options but is a separate object, so equal frames show that
  // the noise comes from the options and index and not from state shared or left behind by earlier
  // calls.
  const pca::sample::SequenceGenerator ga(a), ga2(a), gb(b);
  for (uint32_t k = 0; k < a.count; ++k) {
    SCOPED_TRACE(k);
    const std::vector<uint8_t> f = ga.frame(k);
    EXPECT_EQ(f.size(), 33u * 21u);
    EXPECT_EQ(f, ga2.frame(k));
    EXPECT_NE(f, gb.frame(k));  // the noise follows the seed
  }
  // The plate cools: the mean grey level falls from frame to frame.
  double previous = 256.0;
  // Starting from 256, above the highest possible 8-bit mean of 255, lets frame 0 pass; after that
  // each mean must be strictly below the one before.
  for (uint32_t k = 0; k < a.count; ++k) {
    double sum = 0.0;
    for (uint8_t v : ga.frame(k)) sum += v;
    const double mean = sum / (33.0 * 21.0);
    EXPECT_LT(mean, previous) << "frame " << k;
    previous = mean;
  }
}

TEST(SequenceGenerator_test, deeper_defects_show_later) {
  // The excess temperature over each defect peaks later the deeper the defect lies.
  const pca::sample::SequenceOptions o{.count = 60, .width = 200, .height = 160, .seed = 1};
  const pca::sample::SequenceGenerator g(o);
  const auto& defects = g.defects();
  // The test relies on defects() being ordered from shallow to deep. The loop checks that order
  // itself before it compares the peaks of neighbours.
  ASSERT_GE(defects.size(), 3u);
  uint32_t previous_peak = 0;
  for (std::size_t j = 0; j < defects.size(); ++j) {
    SCOPED_TRACE(testing::Message() << "defect " << j + 1);
    if (j > 0) {
      EXPECT_GT(defects[j].depth, defects[j - 1].depth);
    }
    uint32_t peak = 0;
    for (uint32_t k = 0; k < o.count; ++k) {
      // The strict comparison keeps the earliest frame when several share the highest contrast.
      if (g.contrast(j, k) > g.contrast(j, peak)) peak = k;
    }
    EXPECT_GT(g.contrast(j, peak), 0.0);
    if (j > 0) {
      // Peaks must differ by at least one whole frame, so the sequence has to be long enough to
      // tell neighbouring depths apart. With too few frames two defects could peak in the same one
      // and fail here.
      EXPECT_GT(peak, previous_peak);
    }
    previous_peak = peak;
  }
}

namespace {

using pca::test::Outcome;

// Runs the tool through the shell with stderr merged into the output, because usage errors are
// printed there. The arguments are passed unquoted, so the caller must quote paths itself.
Outcome run_tool(const std::string& args) {
  return pca::test::run_command(std::string("'") + PCA_SAMPLE_FRAMES_EXE + "' " + args + " 2>&1");
}

}  // namespace

TEST(pca_sample_frames_test, command_line) {
  pca::test::TempDir tmp("pca-sample");
  std::string out = "'";
  // Neither "new" nor "frames" exists yet, so the successful run also shows that missing parent
  // folders are created.
  out += (tmp.path() / "new" / "frames").string();
  out += "'";
  struct Case {
    std::string args;
    int exit_status;
    const char* output_has;
  };
  // Only the last case may write frames. The refused ones before it share its folder, and a frame
  // written by one of them at the default count of 20 would break the check of the exact three
  // names below. The last case also mixes the "--name=value" and "--name value" forms.
  const Case cases[] = {
      {"--help", 0, "usage: pca_sample_frames"},
      {"", 2, "--out DIR is required"},
      {"--out " + out + " --count 0", 2, "--count must be"},
      {"--out " + out + " --width 7", 2, "--width must be"},
      {"--out " + out + " --height 12x", 2, "--height must be"},
      {"--out " + out + " --seed -1", 2, "--seed must be"},
      {"--out " + out + " --frobnicate 1", 2, "unknown option --frobnicate"},
      {"--out " + out + " --count", 2, "needs a value"},
      {"--out " + out + " --depth 16", 2, "BMP frames are 8-bit"},
      {"--out " + out + " --depth 16 --format bmp", 2, "BMP frames are 8-bit"},
      {"--out " + out + " --depth 12 --format png", 2, "--depth must be 8 or 16"},
      {"--out " + out + " --format gif", 2, "--format must be bmp, png or tiff"},
      {"--count=3 --width=10 --height=9 --seed=5 --out " + out, 0, "wrote 3 frames of 10 x 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = run_tool(c.args);
    EXPECT_EQ(o.exit_status, c.exit_status) << o.output;
    EXPECT_NE(o.output.find(c.output_has), std::string::npos) << o.output;
  }
  const fs::path frames = tmp.path() / "new" / "frames";
  ASSERT_TRUE(fs::is_directory(frames));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(frames))
    names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no specified order, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frame0000.bmp", "frame0001.bmp", "frame0002.bmp"}));

  // The files are exactly what the library makes for the same options.
  const pca::sample::SequenceGenerator g({.count = 3, .width = 10, .height = 9, .seed = 5});
  EXPECT_EQ(pca::test::read_file(frames / "frame0002.bmp"),
            pca::sample::encode_gray_bmp8(10, 9, g.frame(2)));
}

// The number has at least four digits and otherwise as many as the last index, count - 1, needs.
// With 10000 frames the last index is 9999 and four digits do; with 10001 it is 10000, so frame 5
// becomes 00005. A count of 0 must still give four digits.
TEST(frame_file_name_test, names_sort_in_sequence_at_any_count) {
  struct Case {
    uint32_t k, count;
    const char* extension;
    const char* name;
  };
  const Case cases[] = {
      {0, 0, "bmp", "frame0000.bmp"},          {7, 20, "bmp", "frame0007.bmp"},
      {9999, 10000, "bmp", "frame9999.bmp"},   {5, 10001, "bmp", "frame00005.bmp"},
      {10000, 10001, "png", "frame10000.png"}, {3, 100000, "tif", "frame00003.tif"},
      {3, 100001, "tif", "frame000003.tif"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pca::sample::frame_file_name(c.k, c.count, c.extension), c.name);
  }
}

TEST(SequenceGenerator_test, sixteen_bits_keep_the_levels_eight_bits_lose) {
  // The same scene at 64 counts per grey level: the means agree, and the late, faint frames
  // keep hundreds of levels where 8 bits keep a handful.
  const pca::sample::SequenceOptions o{.count = 20, .width = 96, .height = 80, .seed = 2};
  const pca::sample::SequenceGenerator g(o);
  // Samples the start, middle and end of the cooling, where the levels differ most.
  for (uint32_t k : {0u, 10u, 19u}) {
    SCOPED_TRACE(k);
    const std::vector<uint8_t> f8 = g.frame(k);
    const std::vector<uint16_t> f16 = g.frame16(k);
    ASSERT_EQ(f16.size(), f8.size());
    double m8 = 0.0, m16 = 0.0;
    for (std::size_t i = 0; i < f8.size(); ++i) {
      m8 += f8[i];
      m16 += f16[i];
      // 16383 is the top of the 14-bit range, 2^14 - 1. It matches 256 grey levels of 64 counts
      // each.
      ASSERT_LE(f16[i], 16383);
    }
    // Dividing by 64 turns counts into grey levels. The tolerance of 0.1 level is 6.4 counts,
    // tighter than the shift of about half a level that cutting off fractions instead of rounding
    // them would usually cause.
    EXPECT_NEAR(m16 / 64.0 / double(f8.size()), m8 / double(f8.size()), 0.1);
  }
  const std::vector<uint8_t> last8 = g.frame(19);
  const std::vector<uint16_t> last16 = g.frame16(19);
  const std::set<uint8_t> levels8(last8.begin(), last8.end());
  const std::set<uint16_t> levels16(last16.begin(), last16.end());
  // The sets drop duplicates, so their sizes are the numbers of distinct levels in the last frame.
  EXPECT_LE(levels8.size(), 12u);
  EXPECT_GE(levels16.size(), 200u);
}

TEST(pca_sample_frames_test, sixteen_bit_png_and_tiff_frames_read_back_exactly) {
  pca::test::TempDir tmp("pca-sample16");
  // One generator supplies the expected pixels for both depths, through frame16() for the 16-bit
  // files and frame() for the 8-bit one.
  const pca::sample::SequenceGenerator g({.count = 3, .width = 17, .height = 9, .seed = 4});
  for (const char* format : {"png", "tiff"}) {
    SCOPED_TRACE(format);
    const fs::path dir = tmp.path() / format;
    const Outcome o = run_tool("--count 3 --width 17 --height 9 --seed 4 --depth 16 --format " +
                               std::string(format) + " --out '" + dir.string() + "'");
    ASSERT_EQ(o.exit_status, 0) << o.output;
    // The format is called tiff on the command line, but its files end in .tif.
    const std::string ext = std::string(format) == "png" ? ".png" : ".tif";
    std::vector<fs::path> files;
    for (uint32_t k = 0; k < 3; ++k) files.push_back(dir / ("frame000" + std::to_string(k) + ext));
    pca::FrameSourceOpen s = pca::FrameSource::open_files(files);
    ASSERT_TRUE(s.source) << s.error.message;
    for (uint32_t k = 0; k < 3; ++k) {
      const pca::FrameRead r = s.source->read(k, pca::Channel::luminance);
      ASSERT_FALSE(r.error.failed()) << r.error.message;
      EXPECT_EQ(r.image.type, pca::SampleType::u16);
      EXPECT_EQ(r.image.u16, g.frame16(k)) << "frame " << k;
    }
  }
  // 8-bit PNG: the BMP frame's grey levels.
  const fs::path dir8 = tmp.path() / "png8";
  ASSERT_EQ(run_tool("--count 3 --width 17 --height 9 --seed 4 --format png --out '" +
                     dir8.string() + "'")
                .exit_status,
            0);
  // The source holds just this one file, so its index 0 is frame 1 of the sequence.
  pca::FrameSourceOpen s8 = pca::FrameSource::open_files({dir8 / "frame0001.png"});
  ASSERT_TRUE(s8.source);
  EXPECT_EQ(s8.source->read(0, pca::Channel::blue).image.u8, g.frame(1));
}
