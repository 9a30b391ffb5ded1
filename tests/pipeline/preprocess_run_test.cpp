// Runs with normalisation, a region and a mask, against the same analysis computed here
// from its definitions: per-frame standardisation over the kept pixels, per-pixel mean
// removal and standard deviation, the frame-by-frame covariance, a Jacobi eigen solve and
// the projection.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output/output_files_support.h"
#include "output/stretch.h"
#include "pipeline/PCA.h"
#include "pipeline_fixtures.h"
#include "support/frame_writers.h"

namespace fs = std::filesystem;

namespace pca {
namespace {

using test::TempDir;

// Calls run_pca on eight small generated frames and checks both its report and the image files it
// writes. frame_levels is seeded by frame number, so write_frames can put the levels on disk for
// the run while reference() works from the same levels without reading those files. reference()
// chooses pixels with kept(), builds the deviations, hands their products to jacobi() and projects
// the result, and the first test compares the two sides. The later tests work from region
// geometry, or from one run against another, for stretching, rebuilding, deeper samples,
// whole-frame choices and refusals.
constexpr std::size_t kW = 7;
constexpr std::size_t kH = 5;
constexpr std::size_t kFrames = 8;
// A step of 2 takes frames 0, 2, 4 and 6 and passes over this one, so only the cases with a step
// of 1 put a frame of zero variance through the analysis.
constexpr std::size_t kConstantFrame = 3;
// Must not exceed the number of frames analysed, because reference() reads this many eigenvectors.
// A step of 2 leaves four frames, which is enough.
constexpr int32_t kComponents = 3;

// Frame i, [y][x]: pseudo-random levels, except two pixels that never change and frame 3,
// which is that same level throughout.
std::vector<std::vector<uint8_t>> frame_levels(std::size_t i) {
  if (i == kConstantFrame)
    return std::vector<std::vector<uint8_t>>(kH, std::vector<uint8_t>(kW, 90));
  // The seed depends on the frame number alone. reference() calls this again instead of reading
  // the files, so random_levels has to return the same levels for the same seed.
  std::vector<std::vector<uint8_t>> rows =
      test::random_levels(kW, kH, 70 + static_cast<uint32_t>(i));
  // These two pixels, (1, 1) and (2, 3) as x,y, take the level of the constant frame, so their
  // variance over time is zero even when frame 3 is among the frames analysed.
  rows[1][1] = 90;
  rows[3][2] = 90;
  return rows;
}

void write_frames(const fs::path& dir) {
  for (std::size_t i = 0; i < kFrames; ++i) {
    test::write_grey(dir, test::numbered_name("f", static_cast<uint32_t>(i)), frame_levels(i));
  }
}

// Keeps about two pixels of three, the unchanging ones among them.
PixelMask test_mask(std::size_t width = kW, std::size_t height = kH) {
  PixelMask m{static_cast<uint32_t>(width), static_cast<uint32_t>(height), {}};
  for (std::size_t y = 0; y < height; ++y) {
    // The term x * 3 is a multiple of 3, so the choice depends on y alone: rows 0 and 3 are left
    // out and rows 1, 2 and 4 kept. At 7x5 that makes 21 pixels, and 22 once (2, 3) is set below.
    for (std::size_t x = 0; x < width; ++x) m.values.push_back((x * 3 + y * 5) % 3 != 0 ? 255 : 0);
  }
  // Values other than 255 show that any non-zero value keeps a pixel, as kept() has it. Both
  // writes need a mask at least 3 wide and 4 high; the smallest one used here is 7x4.
  m.values[1 * width + 1] = 1;
  m.values[3 * width + 2] = 7;
  return m;
}

bool kept(const std::optional<Roi>& roi, const std::optional<PixelMask>& mask, std::size_t x,
          std::size_t y) {
  // The far edges are exclusive: a region of x 1 and width 5 keeps columns 1 to 5 and drops column
  // 6.
  if (roi && (x < roi->x || x >= roi->x + roi->width || y < roi->y || y >= roi->y + roi->height)) {
    return false;
  }
  // The index uses kW and not the mask's own width, so it holds only for masks of the frames'
  // size.
  return !mask || mask->values[y * kW + x] != 0;
}

// Eigenvalues (descending) and unit eigenvectors (rows) of a symmetric matrix, by cyclic
// Jacobi rotations.
struct Eigen {
  std::vector<double> values;
  std::vector<std::vector<double>> vectors;
};
// Turns one pair (p, q) at a time until the matrix is diagonal, gathering the same rotations in v.
// For {{2, 1}, {1, 2}}, theta is 0, t is 1 and c = s = 0.707; the diagonal becomes 1 and 3,
// returned as 3 with (0.707, 0.707), then 1 with (0.707, -0.707).
Eigen jacobi(std::vector<std::vector<double>> a) {
  const std::size_t n = a.size();
  std::vector<std::vector<double>> v(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) v[i][i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        total += a[i][j] * a[i][j];
        if (i != j) off += a[i][j] * a[i][j];
      }
    }
    // Both sums are of squares, so 1e-34 means off-diagonal elements around 1e-17 of the whole.
    // With <= an all-zero matrix stops here at once.
    if (off <= 1e-34 * total) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        // Already zero: there is nothing to rotate away, and theta would divide by zero.
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        // The smaller root of t * t + 2 * theta * t - 1 = 0, so the angle stays within 45 degrees,
        // which is what lets the sweeps converge.
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1.0 / std::sqrt(t * t + 1), s = t * c;
        // Columns first, then rows, so that the matrix stays symmetric and keeps its eigenvalues.
        // Both old values are read before either is overwritten.
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        // Only the columns of v turn, so column i of v remains the vector that belongs to a[i][i].
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  // Sorts indices and not the values, so that each eigenvalue keeps its own column of v.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t i, std::size_t j) { return a[i][i] > a[j][j]; });
  Eigen e;
  for (const std::size_t i : order) {
    e.values.push_back(a[i][i]);
    std::vector<double> col(n);
    for (std::size_t k = 0; k < n; ++k) col[k] = v[k][i];
    e.vectors.push_back(col);
  }
  return e;
}

struct Reference {
  Eigen eigen;
  // [k][y * W + x] for the kept pixels (0 elsewhere).
  std::vector<std::vector<double>> components;
};

// The analysis of the frames at `positions`, from the definitions.
Reference reference(Normalise normalise, const std::optional<Roi>& roi,
                    const std::optional<PixelMask>& mask,
                    const std::vector<std::size_t>& positions) {
  const std::size_t n = positions.size();
  std::vector<std::size_t> pixels;  // y * W + x
  for (std::size_t y = 0; y < kH; ++y) {
    for (std::size_t x = 0; x < kW; ++x) {
      if (kept(roi, mask, x, y)) pixels.push_back(y * kW + x);
    }
  }
  const std::size_t P = pixels.size();
  std::vector<std::vector<double>> d(n, std::vector<double>(P));  // [frame][pixel]
  for (std::size_t j = 0; j < n; ++j) {
    const auto levels = frame_levels(positions[j]);
    // Undoes the y * W + x packing: 23 is row 3, column 2.
    for (std::size_t p = 0; p < P; ++p) d[j][p] = levels[pixels[p] / kW][pixels[p] % kW];
    if (normalise == Normalise::frame) {
      // Sums first, then one division: a frame of one level has exactly its level as mean.
      double mean = 0.0, var = 0.0;
      for (const double x : d[j]) mean += x;
      mean /= static_cast<double>(P);
      for (const double x : d[j]) var += (x - mean) * (x - mean);
      var /= static_cast<double>(P);
      // The constant frame has a variance of exactly 0 and becomes a row of zeros instead of a
      // division by zero.
      for (double& x : d[j]) x = var > 0.0 ? (x - mean) / std::sqrt(var) : 0.0;
    }
  }
  for (std::size_t p = 0; p < P; ++p) {
    double mean = 0.0, var = 0.0;
    for (std::size_t j = 0; j < n; ++j) mean += d[j][p];
    mean /= static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) {
      d[j][p] -= mean;
      var += d[j][p] * d[j][p];
    }
    var /= static_cast<double>(n);
    if (normalise == Normalise::pixel) {
      for (std::size_t j = 0; j < n; ++j) d[j][p] = var > 0.0 ? d[j][p] / std::sqrt(var) : 0.0;
    }
  }
  std::vector<std::vector<double>> c(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // A plain sum of products, not divided by the number of pixels or frames, so the eigenvalues
      // compared with the report are on that scale.
      for (std::size_t p = 0; p < P; ++p) c[i][j] += d[i][p] * d[j][p];
    }
  }
  Reference r;
  r.eigen = jacobi(c);
  for (std::size_t k = 0; k < static_cast<std::size_t>(kComponents); ++k) {
    std::vector<double> image(kW * kH, 0.0);
    for (std::size_t p = 0; p < P; ++p) {
      // An eigenvector has one weight per analysed frame, and a component is the sum of the
      // frames' deviations under those weights.
      for (std::size_t j = 0; j < n; ++j) image[pixels[p]] += r.eigen.vectors[k][j] * d[j][p];
    }
    r.components.push_back(image);
  }
  return r;
}

std::vector<float> tiff_floats(const fs::path& p) {
  const test::TIFFImage t = test::read_tiff(p);
  // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
  // read the callers' size checks are what stop the comparison.
  EXPECT_TRUE(t.ok) << p;
  std::vector<float> v(t.bytes.size() / 4);
  // Copies the bytes as they are, so they must be 32-bit floats in the machine's byte order. The
  // guard avoids passing memcpy a null pointer for an empty vector.
  if (!v.empty()) std::memcpy(v.data(), t.bytes.data(), v.size() * 4);
  return v;
}

RunOptions run_options(const fs::path& in, const fs::path& out, ImageFormat format) {
  RunOptions o = test::options_for(in, kComponents, 0, static_cast<int32_t>(kFrames));
  o.output_folder = out.string();
  o.output.format = format;
  return o;
}

// Each pair of normalisation, pixel choice and step appears at least once.
TEST(preprocess_run_test, runs_match_the_definitions) {
  TempDir dir("pca-preprocess");
  write_frames(dir.path());
  // Columns 1 to 5 and rows 1 to 3, 15 pixels. Together with the mask 11 remain: rows 1 and 2, and
  // the pixel (2, 3).
  const Roi roi{1, 1, 5, 3};
  struct Case {
    Normalise normalise;
    bool roi;
    bool mask;
    int32_t step;
  };
  const Case cases[] = {
      {Normalise::none, false, false, 2},  {Normalise::none, true, false, 1},
      {Normalise::none, false, true, 2},   {Normalise::none, true, true, 1},
      {Normalise::pixel, false, false, 1}, {Normalise::pixel, true, false, 2},
      {Normalise::pixel, true, true, 2},   {Normalise::pixel, false, true, 1},
      {Normalise::frame, false, false, 2}, {Normalise::frame, true, false, 1},
      {Normalise::frame, false, true, 2},  {Normalise::frame, true, true, 1},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(normalise_name(c.normalise)) + (c.roi ? " roi" : "") +
                 (c.mask ? " mask" : "") + " step " + std::to_string(c.step));
    // A folder per case, so that a file left by an earlier case cannot stand in for one this case
    // failed to write.
    const fs::path out = dir.path() / ("out" + std::to_string(index++));
    fs::create_directories(out);
    RunOptions o = run_options(dir.path(), out, ImageFormat::tiff_float);
    o.normalise = c.normalise;
    if (c.roi) o.roi = roi;
    if (c.mask) o.mask = test_mask();
    o.step = c.step;
    const RunReport report = run_pca(o);
    ASSERT_NE(report.outcome.status, pca::RunStatus::option_refused) << report.outcome.message;
    std::vector<std::size_t> positions;
    for (std::size_t j = 0; j < kFrames; j += static_cast<std::size_t>(c.step))
      positions.push_back(j);
    const Reference ref = reference(c.normalise, o.roi, o.mask, positions);

    ASSERT_EQ(report.eigenvalues.size(), positions.size());
    // At least 1, so that the tolerance does not shrink to nothing when the eigenvalues are small.
    const double scale = std::max(1.0, ref.eigen.values[0]);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      EXPECT_NEAR(report.eigenvalues[k], ref.eigen.values[k], 1e-10 * scale) << k;
    }
    ASSERT_EQ(report.components, kComponents);
    for (std::size_t k = 0; k < static_cast<std::size_t>(kComponents); ++k) {
      SCOPED_TRACE(k);
      const std::vector<double>& got = report.eigenvectors[k];
      const std::vector<double>& want = ref.eigen.vectors[k];
      ASSERT_EQ(got.size(), want.size());
      double dot = 0.0;
      for (std::size_t j = 0; j < got.size(); ++j) dot += got[j] * want[j];
      // An eigenvector is defined only up to its sign. The sign that matches the vectors is
      // applied to the component image too, since turning a vector round negates its projection.
      const double sign = dot < 0.0 ? -1.0 : 1.0;
      for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], sign * want[j], 1e-10) << j;

      const std::vector<float> image = tiff_floats(out / (std::to_string(k + 1) + "_PCA.tif"));
      ASSERT_EQ(image.size(), kW * kH);
      // The files hold single precision, so the tolerance follows the largest value of this
      // component and not a fixed amount.
      double largest = 0.0;
      for (const double v : ref.components[k]) largest = std::max(largest, std::abs(v));
      for (std::size_t y = 0; y < kH; ++y) {
        for (std::size_t x = 0; x < kW; ++x) {
          const float v = image[y * kW + x];
          if (!kept(o.roi, o.mask, x, y)) {
            EXPECT_TRUE(std::isnan(v)) << x << "," << y;
            continue;
          }
          ASSERT_FALSE(std::isnan(v)) << x << "," << y;
          EXPECT_NEAR(v, sign * ref.components[k][y * kW + x], 1e-6 * largest) << x << "," << y;
        }
      }
      // The pixels that never change have no variance: 0 after the pixel normalisation.
      if (c.normalise == Normalise::pixel) {
        // Both pixels lie inside the region and the mask, so they are kept in each of the cases
        // and can be compared with 0, not NaN.
        EXPECT_EQ(image[1 * kW + 1], 0.0F);
        EXPECT_EQ(image[3 * kW + 2], 0.0F);
      }
    }
  }
}

// The 8-bit images keep the frames' size: the pixels left out are black, the others
// stretched over the kept values alone.
TEST(preprocess_run_test, pixels_left_out_are_black_and_do_not_take_part_in_the_stretch) {
  TempDir dir("pca-preprocess");
  write_frames(dir.path());
  const fs::path floats = dir.path() / "floats", grey = dir.path() / "grey";
  fs::create_directories(floats);
  fs::create_directories(grey);
  for (const Stretch& stretch : {Stretch{StretchKind::minmax, 0.0}, Stretch{}}) {
    SCOPED_TRACE(stretch_name(stretch));
    RunOptions o = run_options(dir.path(), floats, ImageFormat::tiff_float);
    // Columns 2 to 5 and rows 0 to 3; the test on x and y further down is the complement of this.
    o.roi = Roi{2, 0, 4, 4};
    o.normalise = Normalise::pixel;
    ASSERT_NE(run_pca(o).outcome.status, pca::RunStatus::option_refused);
    // The analysis options stay as they were and only the output changes, so the float files hold
    // the values the 8-bit images were stretched from.
    o.output_folder = grey.string();
    o.output.format = ImageFormat::png;
    o.output.stretch = stretch;
    ASSERT_NE(run_pca(o).outcome.status, pca::RunStatus::option_refused);
    for (int k = 1; k <= kComponents; ++k) {
      const std::vector<float> values = tiff_floats(floats / (std::to_string(k) + "_PCA.tif"));
      const test::PNGImage png = test::read_png(grey / (std::to_string(k) + "_PCA.png"), true);
      ASSERT_TRUE(png.ok);
      // The floats still hold NaN at the left-out pixels, so this also pins how stretch_levels
      // renders them.
      EXPECT_EQ(png.pixels, stretch_levels(std::span<const float>(values), stretch));
      uint8_t low = 255, high = 0;
      for (std::size_t y = 0; y < kH; ++y) {
        for (std::size_t x = 0; x < kW; ++x) {
          const uint8_t level = png.pixels[y * kW + x];
          if (x < 2 || x >= 6 || y >= 4) {
            EXPECT_EQ(level, 0) << x << "," << y;
          } else {
            low = std::min(low, level);
            high = std::max(high, level);
          }
        }
      }
      // Only minmax is bound to send the smallest kept value to 0 and the largest to 255, so the
      // other stretch is not held to it.
      if (stretch.kind == StretchKind::minmax) {
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, 255);
      }
    }
  }
}

// Rebuilt frames are in the samples' units whatever the normalisation: from every component
// they are the frames themselves where pixels were analysed, NaN elsewhere.
TEST(preprocess_run_test, rebuilt_frames_come_back_in_the_samples_units_nan_outside) {
  TempDir dir("pca-preprocess");
  write_frames(dir.path());
  for (const Normalise normalise : {Normalise::none, Normalise::pixel, Normalise::frame}) {
    SCOPED_TRACE(normalise_name(normalise));
    const fs::path out = dir.path() / std::string(normalise_name(normalise));
    fs::create_directories(out);
    RunOptions o = run_options(dir.path(), out, ImageFormat::tiff_float);
    // Columns 0 to 2 and rows 1 to 4. Both unchanging pixels are inside, so the pixel
    // normalisation has to give back 90 where it had zero variance, as the frame normalisation has
    // to for frame 3.
    o.roi = Roi{0, 1, 3, 4};
    o.normalise = normalise;
    // All eight components are needed: the eigenvectors then form a complete basis and no part of
    // a frame is lost. The three components written as images do not limit this.
    o.output.reconstruct = static_cast<int32_t>(kFrames);
    ASSERT_NE(run_pca(o).outcome.status, pca::RunStatus::option_refused);
    for (std::size_t j = 0; j < kFrames; ++j) {
      SCOPED_TRACE(j);
      const std::vector<float> rebuilt = tiff_floats(out / ("recon_" + std::to_string(j) + ".tif"));
      ASSERT_EQ(rebuilt.size(), kW * kH);
      const auto levels = frame_levels(j);
      for (std::size_t y = 0; y < kH; ++y) {
        for (std::size_t x = 0; x < kW; ++x) {
          if (x < 3 && y >= 1) {
            EXPECT_NEAR(rebuilt[y * kW + x], levels[y][x], 1e-3) << x << "," << y;
          } else {
            EXPECT_TRUE(std::isnan(rebuilt[y * kW + x])) << x << "," << y;
          }
        }
      }
    }
  }
}

// Frames read at 16 bits and as floats are analysed the same way: both normalisations undo
// any scale and offset of the samples, so the 8-bit frames' results come back.
TEST(preprocess_run_test, frames_at_depth_take_the_same_preprocessing) {
  TempDir dir("pca-preprocess");
  const fs::path bmp = dir.path() / "bmp", u16 = dir.path() / "u16", f32 = dir.path() / "f32";
  for (const fs::path& p : {bmp, u16, f32}) fs::create_directories(p);
  write_frames(bmp);
  std::vector<test::TiffPage> pages16, pages32;
  for (std::size_t j = 0; j < kFrames; ++j) {
    std::vector<uint16_t> v16;
    std::vector<float> v32;
    for (const auto& row : frame_levels(j)) {
      for (const uint8_t v : row) {
        v16.push_back(static_cast<uint16_t>(v * 257 + 3));
        // Dividing by 8 is exact in a float, so no rounding enters: level 0 becomes -10, and 90
        // becomes 1.25. Negative samples are covered as well.
        v32.push_back(static_cast<float>(v) / 8.0F - 10.0F);
      }
    }
    test::TiffPage p;
    p.width = kW;
    p.height = kH;
    p.bits = 16;
    p.data = test::sample_bytes_of(v16);
    pages16.push_back(p);
    // The page is reused: width and height carry over from the 16-bit one, while depth, sample
    // format and data are replaced.
    p.bits = 32;
    p.sample_format = SAMPLEFORMAT_IEEEFP;
    p.data = test::sample_bytes_of(v32);
    pages32.push_back(p);
  }
  ASSERT_TRUE(test::write_tiff(u16 / "stack.tif", pages16));
  ASSERT_TRUE(test::write_tiff(f32 / "stack.tif", pages32));
  // Normalise::none is left out because its eigenvalues grow with the square of the samples'
  // scale, so the three inputs would not agree.
  for (const Normalise normalise : {Normalise::pixel, Normalise::frame}) {
    SCOPED_TRACE(normalise_name(normalise));
    std::vector<RunReport> reports;
    std::vector<std::vector<float>> images;
    for (const fs::path& input : {bmp, u16 / "stack.tif", f32 / "stack.tif"}) {
      const fs::path out = dir.path() / ("out" + std::to_string(reports.size()) +
                                         std::string(normalise_name(normalise)));
      fs::create_directories(out);
      RunOptions o = run_options(input, out, ImageFormat::tiff_float);
      o.input = FrameInput::by_content;
      o.normalise = normalise;
      // With the mask this leaves 13 pixels: columns 1 to 6 of rows 1 and 2, and (2, 3).
      o.roi = Roi{1, 0, 6, 4};
      o.mask = test_mask();
      reports.push_back(run_pca(o));
      ASSERT_NE(reports.back().outcome.status, pca::RunStatus::option_refused)
          << reports.back().outcome.message;
      images.push_back(tiff_floats(out / "1_PCA.tif"));
    }
    // Shows that the samples were really read at their depth; results that agree would not tell
    // this from a conversion to 8 bits.
    EXPECT_EQ(reports[1].sample_type, SampleType::u16);
    EXPECT_EQ(reports[2].sample_type, SampleType::f32);
    for (std::size_t r = 1; r < 3; ++r) {
      SCOPED_TRACE(r);
      ASSERT_EQ(reports[r].eigenvalues.size(), reports[0].eigenvalues.size());
      for (std::size_t k = 0; k < reports[0].eigenvalues.size(); ++k) {
        EXPECT_NEAR(reports[r].eigenvalues[k], reports[0].eigenvalues[k],
                    1e-6 * reports[0].eigenvalues[0]);
      }
      ASSERT_EQ(images[r].size(), images[0].size());
      for (std::size_t q = 0; q < images[0].size(); ++q) {
        if (std::isnan(images[0][q])) {
          EXPECT_TRUE(std::isnan(images[r][q])) << q;
        } else {
          // No sign is matched here, unlike in the first test, so the three runs must also settle
          // on the same sign for the first component.
          EXPECT_NEAR(images[r][q], images[0][q], 1e-4) << q;
        }
      }
    }
  }
}

// A region and mask that keep every pixel, without a normalisation, are the library's run:
// the same files byte for byte.
TEST(preprocess_run_test, whole_frame_region_and_mask_write_the_librarys_files) {
  TempDir dir("pca-preprocess");
  write_frames(dir.path());
  const fs::path plain = dir.path() / "plain", whole = dir.path() / "whole";
  fs::create_directories(plain);
  fs::create_directories(whole);
  RunOptions o = run_options(dir.path(), plain, ImageFormat::bmp24);
  ASSERT_EQ(run_pca(o).pixels_analysed, kW * kH);
  o.output_folder = whole.string();
  o.roi = Roi{0, 0, kW, kH};
  // Any non-zero value keeps a pixel, so a mask of ones leaves all 35 in.
  o.mask = PixelMask{kW, kH, std::vector<uint8_t>(kW * kH, 1)};
  ASSERT_EQ(run_pca(o).pixels_analysed, kW * kH);
  const std::vector<std::string> names = test::folder_names(plain);
  // One file per component and nothing else; without this, two empty folders would compare as
  // equal.
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kComponents));
  EXPECT_EQ(test::folder_names(whole), names);
  for (const std::string& name : names) {
    EXPECT_EQ(test::read_file(plain / name), test::read_file(whole / name)) << name;
  }
}

// A region or mask that does not fit the frames stops the run before anything is written,
// saying what does not fit.
TEST(preprocess_run_test, region_or_mask_that_does_not_fit_is_refused_naming_both_sizes) {
  TempDir dir("pca-preprocess");
  write_frames(dir.path());
  // Shared by the cases, since each of them must leave it empty.
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  PixelMask empty = test_mask();
  std::fill(empty.values.begin(), empty.values.end(), 0);
  struct Case {
    std::optional<Roi> roi;
    std::optional<PixelMask> mask;
    std::vector<std::string> said;
  };
  // The regions overrun one side each: 5 + 3 is 8 against a width of 7, and 4 + 2 is 6 against a
  // height of 5. The last two fit the frames but leave nothing to analyse.
  const Case cases[] = {
      {Roi{5, 0, 3, 2}, std::nullopt, {"5,0,3,2", "7x5"}},
      {Roi{0, 4, 1, 2}, std::nullopt, {"0,4,1,2", "7x5"}},
      {std::nullopt, test_mask(8, 5), {"8x5", "7x5"}},
      {std::nullopt, test_mask(7, 4), {"7x4", "7x5"}},
      {std::nullopt, empty, {"no pixel"}},
      {Roi{0, 0, 1, 1}, test_mask(), {"no pixel"}},  // (0, 0) is not in the mask
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said.front());
    RunOptions o = run_options(dir.path(), out, ImageFormat::bmp24);
    o.roi = c.roi;
    o.mask = c.mask;
    const RunReport report = run_pca(o);
    ASSERT_EQ(report.outcome.status, pca::RunStatus::option_refused);
    for (const std::string& s : c.said) {
      EXPECT_NE(report.outcome.message.find(s), std::string::npos) << report.outcome.message;
    }
    EXPECT_TRUE(report.outputs.empty());
    EXPECT_TRUE(test::folder_names(out).empty());
  }
}

}  // namespace
}  // namespace pca
