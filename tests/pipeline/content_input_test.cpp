// Frames read by content through the same production line: PNG and TIFF folders, multi-page
// TIFF stacks and BMP files of every header, at 8 and 16 bits and as floats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/matrix_ops.h"
#include "input/read_tiff_frame.h"
#include "pipeline/PCA.h"
#include "support/bmp_builder.h"
#include "support/frame_writers.h"

namespace fs = std::filesystem;

namespace pca {
namespace {

using test::TempDir;

// Width and height differ so that swapped axes would show. The odd width also makes BMP rows need
// padding: 7 bytes to 8 at 8 bits, 21 to 24 at 24 bits.
constexpr uint32_t kW = 7;
constexpr uint32_t kH = 5;
constexpr int kFrames = 6;

// Frame j at (x, y), top row first: a moving blob over a gradient, within 0..max.
double sample(int j, uint32_t x, uint32_t y, double max) {
  // The blob's centre moves 0.8 pixels a frame along row 2, from x = 1 in frame 0 to x = 5 in
  // frame 5, so it stays inside the 7 columns. Subtracting doubles keeps the unsigned x and y from
  // wrapping below zero.
  const double blob =
      std::exp(-((x - 1.0 - 0.8 * j) * (x - 1.0 - 0.8 * j) + (y - 2.0) * (y - 2.0)));
  // Over this grid the gradient reaches 0.15 * 14 / 17 = 0.124, the blob 0.6 and the modulo
  // pattern 0.045, so v stays below 0.77 and the cap at 1 does not flatten the peak. The pattern
  // gives each frame fine detail of its own besides the blob.
  const double v = 0.15 * (x + 2.0 * y) / (kW + 2.0 * kH) + 0.6 * blob +
                   0.05 * ((x * 7 + y * 3 + static_cast<uint32_t>(j) * 5) % 11) / 11.0;
  return std::round(std::min(v, 1.0) * max);
}

// Samples run row by row from the top, (x, y) at y * kW + x. T must be able to hold max: 255 for
// uint8_t, 65535 for uint16_t.
template <class T>
std::vector<T> frame_samples(int j, double max) {
  std::vector<T> v(std::size_t{kW} * kH);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) v[y * kW + x] = static_cast<T>(sample(j, x, y, max));
  }
  return v;
}

// Two digits keep the order of names equal to the order of frames: frame 3 as a PNG is
// "frame03.png".
std::string frame_name(int j, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "frame%02d.%s", j, ext);
  return name;
}

// Returns void because ASSERT_FALSE needs it; a failure there ends this function, not the test
// that called it.
void write_png16_folder(const fs::path& dir) {
  for (int j = 0; j < kFrames; ++j) {
    test::PngSpec s;
    s.width = kW;
    s.height = kH;
    s.bit_depth = 16;
    s.rows = test::sample_bytes_of(frame_samples<uint16_t>(j, 65535));
    const std::vector<uint8_t> png = test::build_png(s);
    ASSERT_FALSE(png.empty());
    test::write_file(dir / frame_name(j, "png"), png);
  }
}

// Picks the samples by depth and format. Signed 16-bit pages get the unsigned samples here, so
// callers that want signed values replace p.data afterwards. The integer 32-bit branches copy all
// kW * kH samples into a buffer of w * h, so w * h must not be smaller than 35.
test::TiffPage tiff_page(int j, uint16_t bits, uint16_t format, uint32_t w = kW, uint32_t h = kH) {
  test::TiffPage p;
  p.width = w;
  p.height = h;
  p.bits = bits;
  p.sample_format = format;
  p.compression = COMPRESSION_LZW;
  // The 64-bit float case has to be tested before the general float case below, which would fill
  // the page with 4-byte samples.
  if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
    // 300 +- 0.005 in steps of 1e-5, which single precision would not keep.
    std::vector<double> v = frame_samples<double>(j, 1000.0);
    for (double& f : v) f = 300.0 + (f - 500.0) * 1e-5;
    p.data = test::sample_bytes_of(v);
  } else if (bits == 32 && format == SAMPLEFORMAT_INT) {
    std::vector<int32_t> v(std::size_t{w} * h);
    const std::vector<double> s = frame_samples<double>(j, 1000.0);
    // Levels 0..1000 map to -999999999..1000000001, inside int32_t. The + 1 makes every value odd,
    // and beyond 2^24 single precision cannot hold odd integers, so a detour through float would
    // change them.
    for (std::size_t i = 0; i < s.size(); ++i) v[i] = static_cast<int32_t>(s[i] * 2e6 - 1e9 + 1);
    p.data = test::sample_bytes_of(v);
  } else if (bits == 32 && format == SAMPLEFORMAT_UINT) {
    std::vector<uint32_t> v(std::size_t{w} * h);
    const std::vector<double> s = frame_samples<double>(j, 1000.0);
    // The top, 1000 * 4.2e6 + 7 = 4200000007, still fits uint32_t, while levels from 512 up pass
    // 2^31 and would turn negative if read as signed.
    for (std::size_t i = 0; i < s.size(); ++i) v[i] = static_cast<uint32_t>(s[i] * 4.2e6 + 7);
    p.data = test::sample_bytes_of(v);
  } else if (format == SAMPLEFORMAT_IEEEFP) {
    std::vector<float> v = frame_samples<float>(j, 1000.0);
    // Level 0 becomes -20 and level 140 becomes 0, so the float pages hold negative values and
    // fractions.
    for (float& f : v) f = f / 7.0f - 20.0f;
    p.data = test::sample_bytes_of(v);
  } else if (bits == 16) {
    p.data = test::sample_bytes_of(frame_samples<uint16_t>(j, 65535));
  } else {
    p.data = frame_samples<uint8_t>(j, 255);
  }
  // Fits the bytes to the page's size. At the usual 7 by 5 nothing changes; a page 9 wide needs 45
  // samples, so the 35 made run on across its rows and the last 10 are zero.
  p.data.resize(std::size_t{w} * h * bits / 8, 0);
  return p;
}

// Cuts a flat kW * kH frame into rows, top first; v must hold at least that many samples, as the
// iterators are not checked.
std::vector<std::vector<uint8_t>> rows_of(const std::vector<uint8_t>& v) {
  std::vector<std::vector<uint8_t>> rows(kH);
  for (uint32_t y = 0; y < kH; ++y) rows[y].assign(v.begin() + y * kW, v.begin() + (y + 1) * kW);
  return rows;
}

// A colour frame whose blue differs from its red and green.
std::vector<uint8_t> colour_bmp(int j) {
  test::BmpSpec s;
  s.width = kW;
  s.height = kH;
  s.bit_depth = 24;
  for (const auto& row : rows_of(frame_samples<uint8_t>(j, 255))) {
    std::vector<uint8_t> px;
    for (uint8_t v : row) {
      // BMP stores blue, green, red: a level of 100 becomes 155, 50, 100. Taking another channel,
      // or a weighted grey, would therefore give other components than taking blue.
      px.insert(px.end(), {static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2), v});
    }
    s.pixels_top_down.push_back(px);
  }
  return test::build_bmp(s);
}

// A grey 8-bit frame as a 24-bit BMP with an information header of `header` bytes.
std::vector<uint8_t> bmp24(int j, uint32_t header) {
  test::BmpSpec s;
  s.width = kW;
  s.height = kH;
  s.bit_depth = 24;
  s.header_size = header;
  for (const auto& row : rows_of(frame_samples<uint8_t>(j, 255))) {
    std::vector<uint8_t> px;
    // Three equal bytes, so the grey level is the same whichever channel is taken and the result
    // can be compared with the 8-bit BMP.
    for (uint8_t v : row) px.insert(px.end(), {v, v, v});
    s.pixels_top_down.push_back(px);
  }
  return test::build_bmp(s);
}

struct Outcome {
  RunReport report;
  std::vector<uint8_t> components;  // components.npy
};

// One run with npy output, then the file it wrote. Callers give each run a folder of its own so
// that components.npy cannot come from an earlier run; for a refused run they expect the bytes to
// be empty.
Outcome run(const fs::path& input, FrameInput how, const fs::path& out, bool refuse_sizes = false) {
  fs::create_directories(out);
  RunOptions o;
  o.folder = input.string();
  o.components = 3;
  // The range is far wider than the six frames, so all of them are selected; the tests check this
  // through selection_count.
  o.start = 0;
  o.end = 1000;
  o.output_folder = out.string();
  o.output.format = ImageFormat::npy;
  o.input = how;
  o.skip_output_names = true;
  o.refuse_mixed_sizes = refuse_sizes;
  Outcome r{run_pca(o), {}};
  r.components = test::read_file(out / "components.npy");
  return r;
}

// Writes the same pictures in several containers and runs them in pairs. Both sides of a pair hold
// the same integer levels, so equality is exact, down to the bytes of components.npy; no tolerance
// is needed.
TEST(content_input_test, the_same_frames_in_other_files_give_identical_components) {
  TempDir d;
  const fs::path png16 = d.path() / "png16", tif16 = d.path() / "tif16", tif8 = d.path() / "tif8",
                 bmp = d.path() / "bmp", bmp124 = d.path() / "bmp124", colour = d.path() / "colour";
  for (const auto& p : {png16, tif16, tif8, bmp, bmp124, colour}) fs::create_directories(p);
  write_png16_folder(png16);
  std::vector<test::TiffPage> pages16;
  for (int j = 0; j < kFrames; ++j) {
    // The 16-bit stack repeats the levels of the PNG folder, page j for file j. The 8-bit files
    // are rounded to 0..255 on their own and are compared among themselves, not with the 16-bit
    // ones.
    pages16.push_back(tiff_page(j, 16, SAMPLEFORMAT_UINT));
    ASSERT_TRUE(
        test::write_tiff(tif8 / frame_name(j, "tif"), {tiff_page(j, 8, SAMPLEFORMAT_UINT)}));
    test::write_file(bmp / frame_name(j, "bmp"),
                     test::grey8_bmp(rows_of(frame_samples<uint8_t>(j, 255))));
    test::write_file(bmp124 / frame_name(j, "bmp"), bmp24(j, 124));
    test::write_file(colour / frame_name(j, "bmp"), colour_bmp(j));
  }
  ASSERT_TRUE(test::write_tiff(tif16 / "stack.tif", pages16));

  struct Case {
    const char* what;
    fs::path a;
    FrameInput a_how;
    fs::path b;
    FrameInput b_how;
    // Expected of side a; side b is tied to it through the equal results.
    SampleType type;
  };
  const Case cases[] = {
      {"16-bit PNG folder and multi-page TIFF", png16, FrameInput::by_content, tif16 / "stack.tif",
       FrameInput::by_content, SampleType::u16},
      {"8-bit TIFF folder and BMP folder", tif8, FrameInput::by_content, bmp,
       FrameInput::by_content, SampleType::u8},
      {"BMP folder by content and the library's path", bmp, FrameInput::by_content, bmp,
       FrameInput::library_bmp, SampleType::u8},
      {"colour BMPs by content (blue) and the library's path", colour, FrameInput::by_content,
       colour, FrameInput::library_bmp, SampleType::u8},
      {"124-byte header BMPs and 40-byte ones", bmp124, FrameInput::by_content, bmp,
       FrameInput::library_bmp, SampleType::u8},
  };
  // Numbers the output folders, out_a0 and out_b0 for the first case, so no run finds the files of
  // another.
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome a = run(c.a, c.a_how, d.path() / ("out_a" + std::to_string(k)));
    const Outcome b = run(c.b, c.b_how, d.path() / ("out_b" + std::to_string(k)));
    ++k;
    ASSERT_EQ(a.report.selection_count, kFrames);
    ASSERT_EQ(b.report.selection_count, kFrames);
    EXPECT_EQ(a.report.sample_type, c.type);
    EXPECT_NE(a.report.outcome.status, pca::RunStatus::input_refused);
    for (const FrameReport& f : a.report.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
    // Without this, two runs that wrote nothing would compare as equal.
    ASSERT_FALSE(a.components.empty());
    EXPECT_EQ(a.components, b.components);
    EXPECT_EQ(a.report.eigenvalues, b.report.eigenvalues);
    EXPECT_EQ(a.report.eigenvectors, b.report.eigenvectors);
  }
}

// The eigenvalues of a double-precision covariance of the same samples, largest first.
std::vector<double> reference_eigenvalues(const std::vector<std::vector<double>>& frames) {
  // Works on the n by n matrix of frame products, 6 by 6 here, instead of the 35 by 35 pixel
  // matrix; both have the same non-zero eigenvalues. The sums are not divided by a count, so they
  // compare with eigenvalues on that same scale. Needs at least one frame, and all of the same
  // length.
  const std::size_t n = frames.size(), P = frames[0].size();
  std::vector<double> mean(P, 0.0);
  for (const auto& f : frames) {
    for (std::size_t q = 0; q < P; ++q) mean[q] += f[q];
  }
  for (double& m : mean) m /= static_cast<double>(n);
  RealMatrix C(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Summed in long double, so that where it is wider than double the rounding of each addition
      // stays below that of the result, which is rounded once on storing. Entry (j, i) adds the
      // same products as (i, j), so the matrix is exactly symmetric, as the solver is told.
      long double s = 0.0L;
      for (std::size_t q = 0; q < P; ++q) {
        s += static_cast<long double>(frames[i][q] - mean[q]) * (frames[j][q] - mean[q]);
      }
      C.at(i, j) = static_cast<double>(s);
    }
  }
  const EigenResult e = RealEigenValuesAndVectors(C, MatrixType::Symmetric, 1);
  std::vector<double> v;
  // The solver returns complex numbers; those of a symmetric matrix are real, so the real part is
  // the whole value.
  for (const auto& c : e.Eigenvalues) v.push_back(c.real());
  // Sorting through reverse iterators puts the largest first.
  std::sort(v.rbegin(), v.rend());
  return v;
}

// The reference is computed from the bytes of the very pages written to the file, not from
// sample(), so the conversions made in tiff_page are part of both sides and only reading and
// analysis are compared.
TEST(content_input_test, eigenvalues_at_depth_equal_a_double_precision_computation) {
  struct Case {
    const char* what;
    uint16_t bits;
    uint16_t format;
  };
  const Case cases[] = {{"16-bit", 16, SAMPLEFORMAT_UINT},
                        {"32-bit float", 32, SAMPLEFORMAT_IEEEFP},
                        {"32-bit signed", 32, SAMPLEFORMAT_INT},
                        {"32-bit unsigned", 32, SAMPLEFORMAT_UINT},
                        {"64-bit float", 64, SAMPLEFORMAT_IEEEFP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::vector<test::TiffPage> pages;
    std::vector<std::vector<double>> frames;
    for (int j = 0; j < kFrames; ++j) {
      pages.push_back(tiff_page(j, c.bits, c.format));
      std::vector<double> f(std::size_t{kW} * kH);
      for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
          double v = 0.0;
          // Pages are row by row: at 16 bits, pixel (3, 2) lies at byte 2 * (2 * 7 + 3) = 34. The
          // bytes are copied out with memcpy because a byte buffer may not be read through a
          // pointer to a wider type.
          const uint8_t* at = pages.back().data.data() + c.bits / 8 * (y * kW + x);
          if (c.bits == 16) {
            uint16_t s = 0;
            std::memcpy(&s, at, 2);
            v = s;
          } else if (c.bits == 64) {
            std::memcpy(&v, at, 8);
          } else if (c.format == SAMPLEFORMAT_INT) {
            int32_t s = 0;
            std::memcpy(&s, at, 4);
            v = s;
          } else if (c.format == SAMPLEFORMAT_UINT) {
            uint32_t s = 0;
            std::memcpy(&s, at, 4);
            v = s;
          } else {
            float s = 0;
            std::memcpy(&s, pages.back().data.data() + 4 * (y * kW + x), 4);
            v = static_cast<double>(s);
          }
          // Column by column here: pixel (1, 2) goes to 1 * 5 + 2 = 7, whereas in the page it is
          // sample 15. The eigenvalues do not depend on this order, but the component check below
          // must index frames and mean the same way.
          f[x * kH + y] = v;
        }
      }
      frames.push_back(f);
    }
    ASSERT_TRUE(test::write_tiff(d.path() / "s.tif", pages));
    const Outcome r = run(d.path() / "s.tif", FrameInput::by_content, d.path() / "out");
    const std::vector<double> ref = reference_eigenvalues(frames);
    ASSERT_EQ(r.report.eigenvalues.size(), ref.size());
    EXPECT_TRUE(r.report.stack);
    EXPECT_EQ(r.report.reader, "libtiff");
    // Depth settles 16 and 64 bits; the format is needed just for the three 32-bit types, with
    // float as what remains.
    const SampleType want_type = c.bits == 16                    ? SampleType::u16
                                 : c.bits == 64                  ? SampleType::f64
                                 : c.format == SAMPLEFORMAT_INT  ? SampleType::i32
                                 : c.format == SAMPLEFORMAT_UINT ? SampleType::u32
                                                                 : SampleType::f32;
    EXPECT_EQ(r.report.sample_type, want_type);
    for (std::size_t k = 0; k < ref.size(); ++k) {
      // The tolerance is a fraction of the largest eigenvalue, not of each one. Removing the mean
      // makes the frames sum to zero, so one of the six eigenvalues is zero but for rounding and
      // has no meaningful relative error.
      EXPECT_NEAR(r.report.eigenvalues[k], ref[k], 1e-12 * ref[0]) << "eigenvalue " << k;
    }
    // The components, [m][H][W] float32 after the .npy header, are the frames' deviations
    // weighted by the eigenvectors, each rounded once to float.
    const std::size_t P = std::size_t{kW} * kH;
    const std::size_t m = r.report.eigenvectors.size();
    // Bytes 8 and 9 are read next, so the file must be at least that long.
    ASSERT_GE(r.components.size(), 10u);
    // A version 1.0 .npy file has a 10-byte preamble whose last two bytes give the length of the
    // dictionary, low byte first. With 118 and 0 there, the samples would start at byte 128.
    const std::size_t header = 10 + (r.components[8] | (std::size_t{r.components[9]} << 8));
    ASSERT_EQ(r.components.size(), header + m * P * sizeof(float));
    std::vector<double> mean(P, 0.0);
    for (const auto& f : frames) {
      for (std::size_t q = 0; q < P; ++q) mean[q] += f[q] / kFrames;
    }
    for (std::size_t k = 0; k < m; ++k) {
      for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
          double want = 0.0;
          for (std::size_t j = 0; j < frames.size(); ++j) {
            // A plain projection: each frame's deviation from the mean frame times its weight in
            // eigenvector k, with no scaling by the eigenvalue.
            want += r.report.eigenvectors[k][j] * (frames[j][x * kH + y] - mean[x * kH + y]);
          }
          float got = 0.0f;
          // The file is ordered component, row, column: component 1 at (3, 2) is value (1 * 5 + 2)
          // * 7 + 3 = 52, 208 bytes after the header.
          std::memcpy(&got, r.components.data() + header + 4 * ((k * kH + y) * kW + x), 4);
          // The square root of the largest eigenvalue is the length of the first component as a
          // vector, which bounds the size of every pixel value. 1e-6 of it leaves room for
          // rounding to float.
          EXPECT_NEAR(got, want, 1e-6 * std::sqrt(ref[0])) << k << " " << x << "," << y;
        }
      }
    }
  }
}

// The first file in name order sets what the run expects and the second one breaks it, so each
// case names its b file. Both files are readable on their own; it is the combination that is
// refused.
TEST(content_input_test, inputs_that_cannot_be_one_run_are_refused_naming_the_file) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    FrameErrorCode code;
    const char* named;  // in the message
  };
  std::vector<uint8_t> png8, png16;
  {
    test::PngSpec s;
    s.width = kW;
    s.height = kH;
    s.rows = frame_samples<uint8_t>(0, 255);
    png8 = test::build_png(s);
    s.bit_depth = 16;
    // At 16 bits the same picture needs twice the bytes, 70 instead of 35; the added ones are
    // filled with 7, as the content does not matter to the refusal.
    s.rows.resize(s.rows.size() * 2, 7);
    png16 = test::build_png(s);
  }
  const std::vector<uint8_t> tif = test::build_tiff({tiff_page(1, 8, SAMPLEFORMAT_UINT)});
  const Case cases[] = {
      {"PNG and TIFF", {{"a.png", png8}, {"b.tif", tif}}, FrameErrorCode::mixed_kinds, "b.tif"},
      {"kind shown by content, not by name",
       {{"a.png", png8}, {"b.png", tif}},
       FrameErrorCode::mixed_kinds,
       "b.png"},
      {"8- and 16-bit", {{"a.png", png8}, {"b.png", png16}}, FrameErrorCode::unsupported, "b.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    // The names, extensions included, come from the case, so TIFF bytes can be stored as b.png and
    // the kind has to be found from the content.
    for (const auto& [name, bytes] : c.files) test::write_file(d.path() / name, bytes);
    const Outcome r = run(d.path(), FrameInput::by_content, d.path() / "out");
    ASSERT_EQ(r.report.outcome.status, pca::RunStatus::input_refused);
    EXPECT_EQ(r.report.outcome.input, c.code);
    EXPECT_NE(r.report.outcome.message.find(c.named), std::string::npos)
        << r.report.outcome.message;
    // The report must carry the full path of the offending file besides its name in the message,
    // and a refused run must leave neither outputs nor components.
    EXPECT_EQ(r.report.outcome.file, (d.path() / c.named).string());
    EXPECT_TRUE(r.report.outputs.empty());
    EXPECT_TRUE(r.components.empty());
  }
}

// Three good frames beside five other files, each treated differently: notes.txt is counted as
// another file, .hidden.tif and weights.csv appear in no count, 1_PCA.tif counts as an output
// name, and frame09.tif is kept as a rejected frame.
TEST(content_input_test, other_files_are_left_out_and_bad_frames_keep_their_place) {
  TempDir d;
  for (int j = 0; j < 3; ++j) {
    test::write_file(d.path() / frame_name(j, "tif"),
                     test::build_tiff({tiff_page(j, 8, SAMPLEFORMAT_UINT)}));
  }
  test::write_file(d.path() / "notes.txt", std::vector<uint8_t>{'h', 'i'});
  test::write_file(d.path() / ".hidden.tif",
                   test::build_tiff({tiff_page(0, 8, SAMPLEFORMAT_UINT)}));
  test::write_file(d.path() / "weights.csv", std::vector<uint8_t>{'1'});
  // A valid TIFF, like the hidden one above, so it is left out for its name and not for its
  // content.
  test::write_file(d.path() / "1_PCA.tif", test::build_tiff({tiff_page(0, 8, SAMPLEFORMAT_UINT)}));
  test::write_file(d.path() / "frame09.tif",
                   std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', 'n', 'y'});
  const Outcome r = run(d.path(), FrameInput::by_content, d.path() / "out");
  EXPECT_EQ(r.report.other_files, 1);
  EXPECT_EQ(r.report.other_file_names, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(r.report.skipped_output_names, 1);  // the component images alone are counted
  // The three good frames and frame09.tif, whose name sorts last. Its bytes are no TIFF, yet it
  // holds index 3 with its own status instead of disappearing from the list.
  ASSERT_EQ(r.report.frames.size(), 4u);
  EXPECT_EQ(r.report.frames[3].name, "frame09.tif");
  EXPECT_EQ(r.report.frames[3].status, FrameStatus::header_rejected);
  EXPECT_EQ(r.report.frames[0].status, FrameStatus::read);
  EXPECT_EQ(r.report.frame_kind, FrameKind::tiff);
}

// The same stack is run twice: with refuse_mixed_sizes it stops at the check point and writes no
// components, without it the run goes on at the larger width.
TEST(content_input_test, a_stack_page_of_another_size_is_named_or_padded) {
  TempDir d;
  std::vector<test::TiffPage> pages;
  for (int j = 0; j < 4; ++j) pages.push_back(tiff_page(j, 16, SAMPLEFORMAT_UINT));
  // Page 2, counted from 0, is 9 wide among pages 7 wide, so it is the one that sets the common
  // width and the one the report has to name.
  pages[2] = tiff_page(2, 16, SAMPLEFORMAT_UINT, kW + 2, kH);
  ASSERT_TRUE(test::write_tiff(d.path() / "s.tif", pages));
  const Outcome refused = run(d.path() / "s.tif", FrameInput::by_content, d.path() / "a", true);
  ASSERT_TRUE(refused.report.outcome.at_check_point());
  EXPECT_TRUE(refused.report.outcome.stop.mixed_sizes);
  ASSERT_EQ(refused.report.outcome.stop.sets_width, 2);
  EXPECT_EQ(refused.report.frames[2].name, "s.tif page 2");
  EXPECT_TRUE(refused.components.empty());
  const Outcome padded = run(d.path() / "s.tif", FrameInput::by_content, d.path() / "b");
  EXPECT_EQ(padded.report.width, kW + 2);
  EXPECT_FALSE(padded.components.empty());
}

// Signed 16-bit frames: frame j's samples, -32768 .. 32767.
std::vector<int16_t> signed_samples(int j) {
  std::vector<int16_t> v(std::size_t{kW} * kH);
  const std::vector<uint16_t> u = frame_samples<uint16_t>(j, 65535);
  // Subtracting in 32 bits gives the true difference before narrowing: 0 becomes -32768 and 65535
  // becomes 32767, both ends of int16_t.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(int32_t{u[i]} - 32768);
  return v;
}

// Reads through TiffFile directly, without a run: first signed 16-bit pages, then the types held
// as doubles, then the combinations that are refused.
TEST(content_input_test, signed_and_wide_tiff_pages_are_read_as_their_values) {
  TempDir d;
  test::TiffPage page = tiff_page(0, 16, SAMPLEFORMAT_INT);
  const std::vector<int16_t> values = signed_samples(3);
  page.data = test::sample_bytes_of(values);
  test::TiffPage tiled = page;
  // The second page holds the same values in tiles with another compression. A tile of 16 is
  // larger than the 7 by 5 page, so the reader has to drop the part of the tile outside the
  // picture.
  tiled.tile = 16;
  tiled.compression = COMPRESSION_ADOBE_DEFLATE;
  ASSERT_TRUE(test::write_tiff(d.path() / "s.tif", {page, tiled}));
  TiffOpen open = TiffFile::open(d.path() / "s.tif");
  ASSERT_TRUE(open.file) << open.error.message;
  for (uint32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const FrameHeaderRead h = open.file->header(k);
    ASSERT_FALSE(h.error.failed()) << h.error.message;
    // Signed 16-bit samples are held as unsigned ones moved up by this offset: -32768 is held as 0
    // and 32767 as 65535.
    EXPECT_EQ(h.header.level_offset, 32768u);
    EXPECT_NE(h.header.layout.find("grey 16-bit signed"), std::string::npos) << h.header.layout;
    const FrameRead f = open.file->read(k, Channel::luminance);
    ASSERT_FALSE(f.error.failed()) << f.error.message;
    ASSERT_EQ(f.image.type, SampleType::u16);
    EXPECT_EQ(f.image.level_offset, 32768u);
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        const int16_t v = values[y * kW + x];
        // at() takes the offset off again and returns the signed value, while the u16 array shows
        // the level as held.
        EXPECT_EQ(f.image.at(x, y), v);
        EXPECT_EQ(f.image.u16[y * kW + x], static_cast<uint16_t>(v + 32768));
      }
    }
  }

  // 32-bit integers and 64-bit floats are held as doubles, every value exactly, the extremes
  // included.
  struct Wide {
    uint16_t bits, format;
    std::vector<double> values;
    const char* layout;
  };
  // 16777217 is 2^24 + 1, the first positive integer that float cannot hold, so a reader passing
  // through float would return 16777216. The other values include the ends of each integer range
  // and, for doubles, the smallest subnormal, 5e-324.
  const Wide wide[] = {
      {32,
       SAMPLEFORMAT_INT,
       {-2147483648.0, 2147483647.0, -1.0, 0.0, 16777217.0, 5.0},
       "grey 32-bit signed"},
      {32,
       SAMPLEFORMAT_UINT,
       {4294967295.0, 0.0, 16777217.0, 2147483648.0, 1.0, 3.0},
       "grey 32-bit unsigned"},
      {64,
       SAMPLEFORMAT_IEEEFP,
       {300.0 + 1e-9, -1e300, 0.1, 5e-324, -0.0, 16777217.5},
       "grey 64-bit float"},
  };
  for (const Wide& c : wide) {
    SCOPED_TRACE(c.layout);
    test::TiffPage w;
    w.width = 3;
    w.height = 2;
    w.bits = c.bits;
    w.sample_format = c.format;
    // The expected doubles are converted to the file's own type; every integer listed lies in the
    // range of its type, so the casts are exact.
    for (const double v : c.values) {
      if (c.bits == 64) {
        const auto b = test::sample_bytes_of(std::vector<double>{v});
        w.data.insert(w.data.end(), b.begin(), b.end());
      } else if (c.format == SAMPLEFORMAT_INT) {
        const auto b = test::sample_bytes_of(std::vector<int32_t>{static_cast<int32_t>(v)});
        w.data.insert(w.data.end(), b.begin(), b.end());
      } else {
        const auto b = test::sample_bytes_of(std::vector<uint32_t>{static_cast<uint32_t>(v)});
        w.data.insert(w.data.end(), b.begin(), b.end());
      }
    }
    ASSERT_TRUE(test::write_tiff(d.path() / "w.tif", {w}));
    TiffOpen o = TiffFile::open(d.path() / "w.tif");
    ASSERT_TRUE(o.file) << o.error.message;
    const FrameHeaderRead h = o.file->header(0);
    ASSERT_FALSE(h.error.failed()) << h.error.message;
    EXPECT_NE(h.header.layout.find(c.layout), std::string::npos) << h.header.layout;
    const FrameRead f = o.file->read(0, Channel::luminance);
    ASSERT_FALSE(f.error.failed()) << f.error.message;
    ASSERT_EQ(f.image.type, SampleType::f64);
    // Six samples on a page 3 wide: i = 4 is pixel (1, 1).
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(f.image.at(i % 3, i / 3), c.values[i]) << i;
  }

  // Signed samples the reader does not take are refused naming them.
  struct Refused {
    uint16_t bits, format, samples, photometric;
    const char* words;
  };
  // Each row differs from an accepted page in one respect, such as the number of samples, the
  // photometric meaning or the depth, and must be refused with words that say which.
  for (const Refused& c :
       {Refused{16, SAMPLEFORMAT_INT, 3, PHOTOMETRIC_RGB, "signed RGB"},
        Refused{16, SAMPLEFORMAT_INT, 1, PHOTOMETRIC_MINISWHITE, "signed min-is-white"},
        Refused{64, SAMPLEFORMAT_IEEEFP, 1, PHOTOMETRIC_MINISWHITE, "64-bit float min-is-white"},
        Refused{32, SAMPLEFORMAT_UINT, 3, PHOTOMETRIC_RGB, "32-bit unsigned RGB"},
        Refused{8, SAMPLEFORMAT_INT, 1, PHOTOMETRIC_MINISBLACK, "8-bit samples of format 2"},
        Refused{64, SAMPLEFORMAT_UINT, 1, PHOTOMETRIC_MINISBLACK, "64-bit samples of format 1"}}) {
    SCOPED_TRACE(c.words);
    test::TiffPage r;
    r.width = 3;
    r.height = 2;
    r.bits = c.bits;
    r.sample_format = c.format;
    r.samples = c.samples;
    r.photometric = c.photometric;
    // Sized for the samples of each pixel too: the signed RGB page needs 3 * 2 * 3 * 16 / 8 = 36
    // bytes. The values play no part.
    r.data.assign(std::size_t{3} * 2 * c.samples * c.bits / 8, 1);
    ASSERT_TRUE(test::write_tiff(d.path() / "r.tif", {r}));
    TiffOpen o = TiffFile::open(d.path() / "r.tif");
    // The file itself opens; the refusal belongs to the page and comes with its header.
    ASSERT_TRUE(o.file) << o.error.message;
    const FrameHeaderRead h = o.file->header(0);
    EXPECT_EQ(h.error.code, FrameErrorCode::unsupported);
    EXPECT_NE(h.error.message.find(c.words), std::string::npos) << h.error.message;
  }
}

// Signed frames are analysed as the same frames 32768 up: the same sums bit for bit, so the
// same eigenvalues and components; the rebuilt frames are the signed values again.
TEST(content_input_test, signed_16_bit_frames_give_the_components_of_the_shifted_frames) {
  TempDir d;
  const fs::path signed_dir = d.path() / "signed", shifted_dir = d.path() / "shifted";
  fs::create_directories(signed_dir);
  fs::create_directories(shifted_dir);
  std::vector<test::TiffPage> signed_pages, shifted_pages;
  for (int j = 0; j < kFrames; ++j) {
    test::TiffPage s = tiff_page(j, 16, SAMPLEFORMAT_INT);
    // signed_samples(j) is the unsigned page less 32768 at every pixel, so the two pages of a pair
    // differ by that constant and nothing else.
    s.data = test::sample_bytes_of(signed_samples(j));
    test::TiffPage u = tiff_page(j, 16, SAMPLEFORMAT_UINT);  // frame_samples(j, 65535)
    ASSERT_TRUE(test::write_tiff(signed_dir / frame_name(j, "tif"), {s}));
    ASSERT_TRUE(test::write_tiff(shifted_dir / frame_name(j, "tif"), {u}));
    signed_pages.push_back(s);
    shifted_pages.push_back(u);
  }
  ASSERT_TRUE(test::write_tiff(d.path() / "signed_stack.tif", signed_pages));
  ASSERT_TRUE(test::write_tiff(d.path() / "shifted_stack.tif", shifted_pages));

  struct Case {
    const char* what;
    fs::path a, b;
    Normalise normalise;
  };
  // The constant must drop out whether or not frames or pixels are standardised, since a mean is
  // taken off in each case.
  const Case cases[] = {
      {"folders", signed_dir, shifted_dir, Normalise::none},
      {"stacks", d.path() / "signed_stack.tif", d.path() / "shifted_stack.tif", Normalise::none},
      {"folders, frames standardised", signed_dir, shifted_dir, Normalise::frame},
      {"folders, pixels standardised", signed_dir, shifted_dir, Normalise::pixel},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Differs from run() above in asking for rebuilt frames and in setting the normalisation, and
    // it returns the report alone; the files are read from the output folder afterwards.
    auto run_one = [&](const fs::path& input, const fs::path& out) {
      fs::create_directories(out);
      RunOptions o;
      o.folder = input.string();
      o.components = 3;
      o.start = 0;
      o.end = 1000;
      o.output_folder = out.string();
      o.output.format = ImageFormat::npy;
      // All six components are used in rebuilding, so the frames come back whole and can be
      // checked against the input values.
      o.output.reconstruct = kFrames;
      o.input = FrameInput::by_content;
      o.skip_output_names = true;
      o.normalise = c.normalise;
      return run_pca(o);
    };
    std::string a_name = "a", b_name = "b";
    a_name += std::to_string(k);
    b_name += std::to_string(k);
    const fs::path out_a = d.path() / a_name;
    const fs::path out_b = d.path() / b_name;
    ++k;
    const RunReport a = run_one(c.a, out_a);
    const RunReport b = run_one(c.b, out_b);
    ASSERT_EQ(a.selection_count, kFrames);
    // The report names the type in the file, i16, even though the samples are held as u16 with an
    // offset.
    EXPECT_EQ(a.sample_type, SampleType::i16);
    EXPECT_EQ(b.sample_type, SampleType::u16);
    EXPECT_NE(a.layout.find("16-bit signed"), std::string::npos) << a.layout;
    for (const FrameReport& f : a.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
    ASSERT_FALSE(a.eigenvalues.empty());
    EXPECT_EQ(a.eigenvalues, b.eigenvalues);
    EXPECT_EQ(a.eigenvectors, b.eigenvectors);
    const std::vector<uint8_t> components = test::read_file(out_a / "components.npy");
    ASSERT_FALSE(components.empty());
    EXPECT_EQ(components, test::read_file(out_b / "components.npy"));
    // Rebuilt from every component: the signed values (to float rounding of 32768-sized
    // levels).
    for (int j = 0; j < kFrames; ++j) {
      const std::vector<int16_t> want = signed_samples(j);
      std::string recon = "recon_";
      recon += std::to_string(j);
      recon += ".tif";
      // The rebuilt frames are float TIFF files, one a frame counted from 0, even though the
      // components go to .npy.
      TiffOpen rebuilt = TiffFile::open(out_a / recon);
      ASSERT_TRUE(rebuilt.file) << rebuilt.error.message;
      const FrameRead f = rebuilt.file->read(0, Channel::luminance);
      ASSERT_FALSE(f.error.failed()) << f.error.message;
      ASSERT_EQ(f.image.type, SampleType::f32);
      for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
          // Between 32768 and 65536 neighbouring floats are 1/256, about 0.004, apart, so 0.05
          // allows some twelve such steps and is still far below one level.
          EXPECT_NEAR(f.image.at(x, y), want[y * kW + x], 0.05) << j << " " << x << " " << y;
        }
      }
    }
  }
}

// A .npy stack of signed 16-bit samples is analysed as a multi-page TIFF of the same samples.
TEST(content_input_test, a_signed_16_bit_npy_stack_gives_the_components_of_the_tiff_stack) {
  TempDir d;
  std::vector<test::TiffPage> pages;
  std::vector<uint8_t> data;
  for (int j = 0; j < kFrames; ++j) {
    test::TiffPage s = tiff_page(j, 16, SAMPLEFORMAT_INT);
    s.data = test::sample_bytes_of(signed_samples(j));
    // Joins the pages in frame order, rows from the top, which is the frame, row, column order
    // that the shape in the header declares.
    data.insert(data.end(), s.data.begin(), s.data.end());
    pages.push_back(s);
  }
  ASSERT_TRUE(test::write_tiff(d.path() / "stack.tif", pages));
  // Version 1.0: the magic, the header's length, its dictionary padded to 64 bytes.
  std::string dict = "{'descr': '<i2', 'fortran_order': False, 'shape': (" +
                     std::to_string(kFrames) + ", " + std::to_string(kH) + ", " +
                     std::to_string(kW) + "), }";
  while ((10 + dict.size() + 1) % 64 != 0) dict += ' ';
  // The newline is the one byte the loop above left room for. Here the dictionary has 62
  // characters before padding and 118 with spaces and newline, so the data start at byte 10 + 118
  // = 128.
  dict += '\n';
  // The length field has two bytes, low one first. Writing 0 as the high byte is right while the
  // dictionary stays below 256 bytes; 118 does.
  std::vector<uint8_t> npy = {
      0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<uint8_t>(dict.size()), 0};
  npy.insert(npy.end(), dict.begin(), dict.end());
  npy.insert(npy.end(), data.begin(), data.end());
  test::write_file(d.path() / "stack.npy", npy);

  const Outcome a = run(d.path() / "stack.npy", FrameInput::by_content, d.path() / "a");
  const Outcome b = run(d.path() / "stack.tif", FrameInput::by_content, d.path() / "b");
  ASSERT_EQ(a.report.selection_count, kFrames);
  EXPECT_NE(a.report.outcome.status, pca::RunStatus::input_refused);
  // The .npy reader must report the signed type as the TIFF reader does, and the results must
  // agree exactly, since both files hold the same sample bytes.
  EXPECT_EQ(a.report.sample_type, SampleType::i16);
  for (const FrameReport& f : a.report.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
  ASSERT_FALSE(a.report.eigenvalues.empty());
  EXPECT_EQ(a.report.eigenvalues, b.report.eigenvalues);
  EXPECT_EQ(a.report.eigenvectors, b.report.eigenvectors);
  ASSERT_FALSE(a.components.empty());
  EXPECT_EQ(a.components, b.components);
}

// A method beside the components sees the frames' own values: signed 16-bit frames (held
// 32768 up) and 32-bit signed frames (held as doubles) of the same values give the same files.
TEST(content_input_test, a_method_sees_the_values_of_signed_and_wide_frames) {
  TempDir d;
  std::vector<test::TiffPage> i16_pages, i32_pages;
  for (int j = 0; j < kFrames; ++j) {
    const std::vector<int16_t> v = signed_samples(j);
    test::TiffPage a = tiff_page(j, 16, SAMPLEFORMAT_INT);
    a.data = test::sample_bytes_of(v);
    test::TiffPage b = tiff_page(j, 32, SAMPLEFORMAT_INT);
    // Widens each value to 32 bits without changing it, so the two stacks differ in how their
    // samples are stored and held but not in what they mean.
    b.data = test::sample_bytes_of(std::vector<int32_t>(v.begin(), v.end()));
    i16_pages.push_back(a);
    i32_pages.push_back(b);
  }
  ASSERT_TRUE(test::write_tiff(d.path() / "i16.tif", i16_pages));
  ASSERT_TRUE(test::write_tiff(d.path() / "i32.tif", i32_pages));
  for (const char* name : {"ppt", "tsr", "hos"}) {
    SCOPED_TRACE(name);
    // Each pair of stack and method gets a folder of its own, such as "i16_ppt", so the file lists
    // compared below hold the output of a single run.
    auto run_one = [&](const char* stack) {
      std::string out_name = stack;
      out_name += "_";
      out_name += name;
      const fs::path out = d.path() / out_name;
      fs::create_directories(out);
      RunOptions o;
      std::string file = stack;
      file += ".tif";
      o.folder = (d.path() / file).string();
      o.components = 3;
      o.start = 0;
      o.end = 1000;
      o.output_folder = out.string();
      o.output.format = ImageFormat::npy;
      o.input = FrameInput::by_content;
      // The result is dereferenced without a check, so each name in the list above has to be one
      // that parse_method knows.
      o.method.method = *parse_method(name).value;
      o.method.bins = {1, 2};  // of the 3 the 6 frames give
      const RunReport r = run_pca(o);
      // An EXPECT rather than an ASSERT, because the lambda returns a path and ASSERT works just
      // in functions returning void.
      EXPECT_NE(r.outcome.status, pca::RunStatus::option_refused) << r.outcome.message;
      return out;
    };
    const fs::path a = run_one("i16"), b = run_one("i32");
    std::vector<std::string> names;
    // The names are taken from what the first run wrote, so the test needs no list of the files
    // each method produces. An empty folder is ruled out first, as the loop would then compare
    // nothing.
    for (const auto& e : fs::directory_iterator(a)) names.push_back(e.path().filename().string());
    ASSERT_FALSE(names.empty());
    for (const std::string& n : names) {
      EXPECT_EQ(test::read_file(a / n), test::read_file(b / n)) << n;
    }
  }
}

}  // namespace
}  // namespace pca
