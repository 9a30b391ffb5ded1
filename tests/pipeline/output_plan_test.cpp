// What stage 3 writes for an output plan, read back by independent readers
// (libtiff, libspng, numpy, the project's BMP reader), and the selection by list and step.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "input/units/input_units.h"
#include "output/curves_csv.h"
#include "output/image_order.h"
#include "output/output_files_support.h"
#include "output/stretch.h"
#include "pipeline/PCA.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/engine.h"
#include "pipeline/output_stage.h"
#include "pipeline/run_pipeline.h"
#include "pipeline_fixtures.h"
#include "support/command.h"
#include "support/hex.h"
#include "support/reference_pipeline.h"

namespace fs = std::filesystem;

namespace pca {
namespace {

using test::folder_names;
using test::options_for;
using test::read_file;
using test::TempDir;

// Runs the pipeline on six tiny grey frames and checks what lands in the output folder against
// values computed separately in the test. The expected components come from calling the stages
// directly, which gives values in frame order, column by column; they are turned to row-major
// order before being compared with image files. Other tests compare a selection with a run on a
// folder of just those frames, rebuild frames from components, and call the later stages directly
// with no writers or with an empty decomposition. The width of 7 differs from the height and is no
// multiple of 4, so swapped axes and row padding show up.
constexpr uint32_t kW = 7;
constexpr uint32_t kH = 5;
constexpr uint32_t kFrames = 6;
constexpr const char* kPython = "/usr/bin/python3";

// Six 7 x 5 grey frames f0.bmp .. f5.bmp of pseudo-random levels.
void write_frames(const fs::path& dir, uint32_t count = kFrames) {
  // The seed 40 + i is repeated where rebuilt frames are compared with their source levels, so
  // both places must change together.
  for (uint32_t i = 0; i < count; ++i) {
    test::write_grey(dir, test::numbered_name("f", i), test::random_levels(kW, kH, 40 + i));
  }
}

// The components of the frames at the positions, made by the stages the run uses (so the
// values are the run's to the bit): [k] in frame order, and the eigenvectors.
struct Components {
  // Frame order runs down the columns: pixel (x, y) is at x * kH + y. For x = 2, y = 3 that is 2 *
  // 5 + 3 = 13, while in a row-major image it is 3 * 7 + 2 = 23.
  std::vector<std::vector<float>> rows;
  // Indexed as (component, frame), the reverse of the weights file, which has a row per frame.
  RealMatrix E;
  std::vector<double> means;
  reference::Frames frames;
};

// Loads every frame of the folder and then keeps the rows at the given positions. Means,
// covariance, leading eigenvectors and projection follow in that order, each from the same pages.
// Positions index the name listing, so each must be below the number of frames in the folder.
Components components_of(const fs::path& dir, int32_t m, const std::vector<int32_t>& positions) {
  Components out;
  const detail::Listing listing = detail::list_frames(dir.string());
  const detail::Selection all =
      detail::select_frames(0, static_cast<int32_t>(listing.names.size()), listing.names.size());
  const reference::Frames every = reference::load_frames(dir.string(), listing.names, all);
  detail::FramePages pages(positions.size(), every.frames.cols);
  // The copy brings along what belongs to the whole set, such as the palette used for the expected
  // BMP. Only the level matrix is then replaced, by one with a row per chosen position.
  out.frames = every;
  out.frames.frames = U8Matrix(positions.size(), every.frames.cols);
  for (std::size_t j = 0; j < positions.size(); ++j) {
    // Rows are packed in the order of the positions: with {1, 3}, row 0 holds frame 1 and row 1
    // holds frame 3.
    const uint8_t* row = every.frames.row(static_cast<std::size_t>(positions[j]));
    std::copy_n(row, every.frames.cols, pages.row(j));
    std::copy_n(row, every.frames.cols, out.frames.frames.row(j));
  }
  out.means = detail::position_means(pages, 1);
  const detail::EigenStage eigen =
      detail::decompose_leading(detail::covariance_exact(pages, 1), m, std::nullopt);
  out.E = eigen.sorted_eigenvectors;
  // The projection is the last use of the pages; the means and the covariance have been taken from
  // them by now.
  const detail::PageBuffer<float> c = detail::project_releasing(pages, out.E, 0, 1);
  for (std::size_t k = 0; k < c.rows(); ++k) {
    // The values are copied out because the projection buffer is local and ends with this
    // function.
    out.rows.emplace_back(c.row_span(k).begin(), c.row_span(k).end());
  }
  return out;
}

std::vector<int32_t> range_positions(int32_t n) {
  std::vector<int32_t> p;
  for (int32_t i = 0; i < n; ++i) p.push_back(i);
  return p;
}

// Levels are computed while the values are still in frame order and only then rearranged, so the
// result can be compared directly with an image's pixels.
std::vector<uint8_t> image_levels(const std::vector<float>& row, const Stretch& stretch) {
  const std::vector<uint8_t> levels = stretch_levels(std::span<const float>(row), stretch);
  return image_from_frame_order(std::span<const uint8_t>(levels), kW, kH);
}

// A zero exit status means that both the interpreter and the module were found. The error text is
// discarded, since a missing numpy only skips part of a test.
bool numpy_available() {
  return test::run_command(std::string(kPython) + " -c 'import numpy' 2>/dev/null").exit_status ==
         0;
}

// "dtype shape hex-of-the-little-endian-bytes" as numpy reads the file.
std::string numpy_view(const fs::path& path) {
  // The script uses double quotes throughout because the shell command wraps it in single quotes.
  // Converting to little-endian before taking the bytes makes the hex text independent of the byte
  // order stored in the file.
  const std::string script =
      "import numpy, sys; a = numpy.load(sys.argv[1], allow_pickle=False); "
      "print(a.dtype.str, a.shape, a.astype(a.dtype.newbyteorder(\"<\")).tobytes().hex())";
  return test::run_command(std::string(kPython) + " -c '" + script + "' '" + path.string() + "'")
      .output;
}

// The range covers all six frames; tests that want fewer set a list or a step themselves.
RunOptions plan_options(const fs::path& dir, int32_t m, const OutputPlan& plan) {
  RunOptions o = options_for(dir, m, 0, static_cast<int32_t>(kFrames));
  o.output = plan;
  return o;
}

const Stretch kMinmax{StretchKind::minmax, 0.0};
const Stretch kPercentile{StretchKind::percentile, 5.0};
const Stretch kSymmetric{StretchKind::symmetric, 0.0};

// Each image format writes the component values (or their levels under the stretch) in
// row-major order, and the report names every file.
TEST(output_plan_test, component_images_in_every_format_read_back) {
  struct Case {
    const char* name;
    ImageFormat format;
    Stretch stretch;
    std::vector<std::string> files;  // besides the frames
  };
  // The float TIFF and .npy cases carry a percentile stretch too, but are compared with the
  // unstretched values. A stretch applied to them by mistake would therefore fail the test.
  const Case cases[] = {
      {"bmp24 minmax", ImageFormat::bmp24, kMinmax, {"1_PCA.bmp", "2_PCA.bmp", "3_PCA.bmp"}},
      {"bmp24 percentile",
       ImageFormat::bmp24,
       kPercentile,
       {"1_PCA.bmp", "2_PCA.bmp", "3_PCA.bmp"}},
      {"bmp24 symmetric", ImageFormat::bmp24, kSymmetric, {"1_PCA.bmp", "2_PCA.bmp", "3_PCA.bmp"}},
      {"bmp8 percentile", ImageFormat::bmp8, kPercentile, {"1_PCA.bmp", "2_PCA.bmp", "3_PCA.bmp"}},
      {"png minmax", ImageFormat::png, kMinmax, {"1_PCA.png", "2_PCA.png", "3_PCA.png"}},
      {"png symmetric", ImageFormat::png, kSymmetric, {"1_PCA.png", "2_PCA.png", "3_PCA.png"}},
      {"tiff-float", ImageFormat::tiff_float, kPercentile, {"1_PCA.tif", "2_PCA.tif", "3_PCA.tif"}},
      {"npy", ImageFormat::npy, kPercentile, {"components.npy", "eigenvalues.npy", "weights.npy"}},
  };
  TempDir frames;
  write_frames(frames.path());
  // The reference is computed once, since neither the format nor the stretch changes the
  // components.
  const Components ref = components_of(frames.path(), 3, range_positions(kFrames));
  ASSERT_EQ(ref.rows.size(), 3u);
  const bool numpy = numpy_available();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    RunOptions o = plan_options(frames.path(), 3, {c.format, c.stretch});
    o.output_folder = out.path().string();
    const RunReport r = run_pca(o);
    // The same list is checked against the folder and, by index, against the report, so its order
    // has to suit both.
    EXPECT_EQ(folder_names(out.path()), c.files);
    ASSERT_EQ(r.files.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(r.files[i].path, (out.path() / c.files[i]).string());
      EXPECT_TRUE(r.files[i].written);
    }
    ASSERT_EQ(r.outputs.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const fs::path path = r.outputs[k].path;
      EXPECT_TRUE(r.outputs[k].written);
      const std::vector<uint8_t> levels = image_levels(ref.rows[k], c.stretch);
      const std::vector<float> values =
          image_from_frame_order(std::span<const float>(ref.rows[k]), kW, kH);
      // Only this combination is compared as a whole file, header included. The other formats are
      // decoded and compared by pixel.
      if (c.format == ImageFormat::bmp24 && c.stretch == kMinmax) {
        EXPECT_EQ(read_file(path),
                  reference::component_file(ref.rows[k], kW, kH, ref.frames.palette));
      } else if (c.format == ImageFormat::bmp24) {
        // The grey palette of the frames: level l is colour l * 0x010101.
        const test::OutputImage img = test::read_output(path);
        ASSERT_TRUE(img.ok);
        for (std::size_t i = 0; i < levels.size(); ++i) {
          // Repeating the level in all three channels gives the grey: level 200 (0xC8) becomes
          // 0xC8C8C8.
          EXPECT_EQ(img.pixels[i], levels[i] * 0x010101u) << i;
        }
      } else if (c.format == ImageFormat::bmp8) {
        const ReadBMPFileResult b = units::ReadBMPFile(path);
        ASSERT_FALSE(b.error_out.status);
        EXPECT_EQ(b.image_data.image_depth, 8);
        for (std::size_t y = 0; y < kH; ++y) {
          for (std::size_t x = 0; x < kW; ++x) {
            // The reader's buffer keeps the row padding of the BMP, so a row of 7 pixels takes 8
            // bytes. Pixel x = 3, y = 2 is at 2 * 8 + 3 = 19 there, but at 2 * 7 + 3 = 17 in the
            // levels.
            EXPECT_EQ(b.image_data.image[y * 8 + x], levels[y * kW + x]);
          }
        }
      } else if (c.format == ImageFormat::png) {
        const test::PNGImage png = test::read_png(path, true);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.bit_depth, 8);
        EXPECT_EQ(png.pixels, levels);
      } else if (c.format == ImageFormat::tiff_float) {
        const test::TIFFImage tiff = test::read_tiff(path);
        ASSERT_TRUE(tiff.ok);
        EXPECT_EQ(tiff.width, kW);
        EXPECT_EQ(tiff.height, kH);
        EXPECT_EQ(tiff.bits, 32);
        EXPECT_EQ(tiff.sample_format, SAMPLEFORMAT_IEEEFP);
        // The size is asserted first so that the comparison below cannot read past the end of
        // either buffer. Comparing bytes demands the same floats to the bit.
        ASSERT_EQ(tiff.bytes.size(), values.size() * sizeof(float));
        EXPECT_EQ(std::memcmp(tiff.bytes.data(), values.data(), tiff.bytes.size()), 0);
      } else {
        // With .npy the three components share one file, so each of the three output entries names
        // it.
        EXPECT_EQ(path, out.path() / "components.npy");
      }
    }
    if (c.format == ImageFormat::npy) {
      // Without numpy the case still counts for its file names and report entries, which were
      // checked above.
      if (!numpy) {
        std::printf("numpy is not installed for %s: the .npy contents are not read back\n",
                    kPython);
        continue;
      }
      std::vector<float> all;
      // Joining the row-major images one after another gives the order of an array of shape
      // (component, y, x), here (3, 5, 7).
      for (const auto& row : ref.rows) {
        const std::vector<float> image =
            image_from_frame_order(std::span<const float>(row), kW, kH);
        all.insert(all.end(), image.begin(), image.end());
      }
      EXPECT_EQ(numpy_view(out.path() / "components.npy"),
                "<f4 (3, 5, 7) " + test::le_hex<uint32_t>(std::span<const float>(all)) + "\n");
      // There are six eigenvalues, one per frame, although only three components were asked for.
      EXPECT_EQ(
          numpy_view(out.path() / "eigenvalues.npy"),
          "<f8 (6,) " + test::le_hex<uint64_t>(std::span<const double>(r.eigenvalues)) + "\n");
      std::vector<double> weights;  // [frame][component]
      for (std::size_t j = 0; j < kFrames; ++j) {
        // The frame is the outer loop, which transposes the eigenvector matrix: the weight of
        // frame 4 for component 1 is entry 4 * 3 + 1 = 13.
        for (std::size_t k = 0; k < 3; ++k) weights.push_back(ref.E.at(k, j));
      }
      EXPECT_EQ(numpy_view(out.path() / "weights.npy"),
                "<f8 (6, 3) " + test::le_hex<uint64_t>(std::span<const double>(weights)) + "\n");
    }
  }
}

// The curves: one row per selected frame with its position, name and the eigenvector entry
// of each component, and every eigenvalue with its share.
TEST(output_plan_test, curves_list_the_selected_frames_and_every_eigenvalue) {
  TempDir dir;
  write_frames(dir.path());
  RunOptions o = plan_options(dir.path(), 2, {});
  o.output.curves = true;
  // Both ends of a listed range are included, so these two ranges select positions 1, 3, 4 and 5.
  o.frame_list = std::vector<PositionRange>{{1, 1}, {3, 5}};
  const RunReport r = run_pca(o);
  ASSERT_EQ(r.eigenvectors.size(), 2u);
  std::string weights = "position,file,component_1,component_2\n";
  const int32_t positions[] = {1, 3, 4, 5};
  // The index j counts selected frames while the table shows the position in the folder. For j = 1
  // the row starts with "3,f3.bmp" and takes entry 1 of each eigenvector.
  for (std::size_t j = 0; j < 4; ++j) {
    weights += std::to_string(positions[j]) + ",f" + std::to_string(positions[j]) + ".bmp," +
               round_trip_number(r.eigenvectors[0][j]) + "," +
               round_trip_number(r.eigenvectors[1][j]) + "\n";
  }
  const auto text = [](const fs::path& p) {
    const std::vector<uint8_t> bytes = read_file(p);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text(dir.path() / "weights.csv"), weights);
  std::string eigen = "component,eigenvalue,share,cumulative_share\n";
  double cumulative = 0.0;
  // Four selected frames give four eigenvalues, even though the run keeps two components.
  ASSERT_EQ(r.eigenvalues.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    // Rounding can leave an eigenvalue slightly below zero; it is counted as a share of 0, so the
    // cumulative share never falls.
    const double share = std::max(r.eigenvalues[k], 0.0) / r.eigenvalue_sum;
    // The sum is built up term by term from the largest component down. The texts are compared in
    // full, so adding in another order could change a last digit and fail.
    cumulative += share;
    eigen += std::to_string(k + 1) + "," + round_trip_number(r.eigenvalues[k]) + ",";
    // The last digits of the shares are the writer's; the rest must agree.
    const std::string line_start = eigen;
    (void)line_start;
    eigen += round_trip_number(share) + "," + round_trip_number(cumulative) + "\n";
  }
  const std::string written = text(dir.path() / "eigenvalues.csv");
  EXPECT_EQ(written, eigen);
  // The two component images come first in the report, which puts the tables at indices 2 and 3.
  ASSERT_EQ(r.files.size(), 4u);
  EXPECT_EQ(r.files[2].kind, FileKind::weights_csv);
  EXPECT_EQ(r.files[3].kind, FileKind::eigenvalues_csv);
}

// A list of positions or a step selects exactly those frames: the images are those of a
// folder that holds only them.
TEST(output_plan_test, a_list_or_a_step_analyses_the_frames_a_folder_of_them_gives) {
  struct Case {
    const char* name;
    std::optional<std::vector<PositionRange>> list;
    int32_t step;
    int32_t start;
    int32_t end;
    std::vector<int32_t> positions;
    int32_t past_end;
  };
  // The end of a plain range is excluded, while the ends of a listed range are included. Cases
  // with a list leave start and end at 0. A step counts through the listed entries: 0 to 5 with
  // step 3 keeps 0 and 3. In the last case 4 to 9 reaches past frame 5, so 6, 7, 8 and 9 make up
  // the count of 4.
  const Case cases[] = {
      {"step 2 over the range", std::nullopt, 2, 1, 6, {1, 3, 5}, 0},
      {"step 1 is the range", std::nullopt, 1, 1, 4, {1, 2, 3}, 0},
      {"list", std::vector<PositionRange>{{0, 0}, {2, 4}}, 1, 0, 0, {0, 2, 3, 4}, 0},
      {"list then step", std::vector<PositionRange>{{0, 5}}, 3, 0, 0, {0, 3}, 0},
      {"list past the end", std::vector<PositionRange>{{1, 1}, {4, 9}}, 1, 0, 0, {1, 4, 5}, 4},
  };
  TempDir dir;
  write_frames(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    TempDir only;
    RunOptions o = options_for(dir.path(), 2, c.start, c.end);
    o.output_folder = out.path().string();
    o.frame_list = c.list;
    o.step = c.step;
    const RunReport r = run_pca(o);
    EXPECT_EQ(r.selected_positions, c.positions);
    EXPECT_EQ(r.listed_past_end, c.past_end);
    EXPECT_EQ(r.selection_start, c.positions.front());
    EXPECT_EQ(r.selection_count, static_cast<int32_t>(c.positions.size()));
    // The report covers all six frames, not just the chosen ones. Those left out are marked as not
    // decoded but still have their name and width.
    ASSERT_EQ(r.frames.size(), kFrames);
    for (const FrameReport& f : r.frames) {
      const bool chosen =
          std::find(c.positions.begin(), c.positions.end(), f.position) != c.positions.end();
      EXPECT_EQ(f.selected, chosen) << f.position;
      EXPECT_EQ(f.decoded, chosen) << f.position;
      EXPECT_EQ(f.name, test::numbered_name("f", static_cast<uint32_t>(f.position)));
      EXPECT_EQ(f.width, kW);
    }
    // The copies keep their names, so they are listed in the same relative order as in the full
    // folder.
    for (const int32_t p : c.positions) {
      const std::string name = test::numbered_name("f", static_cast<uint32_t>(p));
      fs::copy_file(dir.path() / name, only.path() / name);
    }
    // This call is given no output folder and writes beside its input, so the expected images are
    // read from there.
    PCA(only.path().string(), 2, 0, static_cast<int32_t>(c.positions.size()));
    ASSERT_EQ(r.outputs.size(), 2u);
    for (const OutputReport& w : r.outputs) {
      EXPECT_EQ(read_file(w.path), read_file(only.path() / fs::path(w.path).filename()));
    }
  }
}

// Rebuilt from every component the frames come back (to float rounding, exactly when
// rounded to 16 bits); from fewer they are what the leading components and the mean give.
TEST(output_plan_test, frames_rebuilt_from_every_component_are_the_frames) {
  TempDir dir;
  write_frames(dir.path());
  for (const ReconstructFormat format : {ReconstructFormat::float32, ReconstructFormat::u16}) {
    SCOPED_TRACE(format == ReconstructFormat::u16 ? "u16" : "float");
    TempDir out;
    // One component image is asked for while the rebuild uses all six components; the two counts
    // are independent, and the reported component count stays 1.
    RunOptions o = plan_options(dir.path(), 1, {});
    o.output_folder = out.path().string();
    o.output.reconstruct = 100;  // clamped to the 6 frames
    o.output.reconstruct_format = format;
    const RunReport r = run_pca(o);
    EXPECT_EQ(r.components, 1);
    EXPECT_EQ(folder_names(out.path()),
              (std::vector<std::string>{"1_PCA.bmp", "recon_0.tif", "recon_1.tif", "recon_2.tif",
                                        "recon_3.tif", "recon_4.tif", "recon_5.tif"}));
    for (uint32_t j = 0; j < kFrames; ++j) {
      // The source levels are generated again from the seeds used to write the frames, so the
      // rebuilt values are checked against the input itself.
      const auto rows = test::random_levels(kW, kH, 40 + j);
      const test::TIFFImage tiff =
          test::read_tiff(out.path() / ("recon_" + std::to_string(j) + ".tif"));
      ASSERT_TRUE(tiff.ok);
      ASSERT_EQ(tiff.width, kW);
      for (std::size_t y = 0; y < kH; ++y) {
        for (std::size_t x = 0; x < kW; ++x) {
          const std::size_t i = y * kW + x;
          if (format == ReconstructFormat::u16) {
            // The sample is copied out of the byte buffer because a pointer into it need not be
            // aligned for the wider type. Pixel x = 2, y = 1 has i = 9 and starts at byte 18.
            uint16_t v = 0;
            std::memcpy(&v, tiff.bytes.data() + 2 * i, 2);
            EXPECT_EQ(v, rows[y][x]);
          } else {
            float v = 0;
            std::memcpy(&v, tiff.bytes.data() + 4 * i, 4);
            // Float output keeps the small errors of projecting and summing back, hence the
            // tolerance; at 16 bits the rounding removes them.
            EXPECT_NEAR(v, rows[y][x], 1e-3);
          }
        }
      }
    }
  }
  // Two components: mean + the two weighted images, summed in double.
  TempDir out;
  // Three images are written but the frames are rebuilt from two components, so the reference
  // below needs only the leading two.
  RunOptions o = plan_options(dir.path(), 3, {});
  o.output_folder = out.path().string();
  o.output.reconstruct = 2;
  (void)run_pca(o);
  const Components ref = components_of(dir.path(), 2, range_positions(kFrames));
  const test::TIFFImage tiff = test::read_tiff(out.path() / "recon_4.tif");
  ASSERT_TRUE(tiff.ok);
  for (std::size_t x = 0; x < kW; ++x) {
    for (std::size_t y = 0; y < kH; ++y) {
      // The means and components are in frame order and the TIFF is row-major, so each side needs
      // its own index: x = 2, y = 3 is q = 13 here and pixel 23, byte 92, in the file.
      const std::size_t q = x * kH + y;
      // The second index 4 picks the weights of the frame in recon_4.tif. The check is for
      // equality, so the terms must be added in this order and narrowed to float once, at the end.
      const double v = ref.means[q] + ref.E.at(0, 4) * static_cast<double>(ref.rows[0][q]) +
                       ref.E.at(1, 4) * static_cast<double>(ref.rows[1][q]);
      float got = 0;
      std::memcpy(&got, tiff.bytes.data() + 4 * (y * kW + x), 4);
      EXPECT_EQ(got, static_cast<float>(v));
    }
  }
}

// The library's pipeline has no writer but the 24-bit BMP one: every other file is an error
// of its own and nothing else is written.
TEST(output_plan_test, without_the_writers_only_24_bit_bmps_are_written) {
  TempDir dir;
  write_frames(dir.path());
  TempDir out;
  RunOptions o = plan_options(dir.path(), 2, {ImageFormat::tiff_float, kMinmax, true, false, 0});
  o.output_folder = out.path().string();
  // The empty braces stand in the place of the writers, which is what separates this call from a
  // normal run. The missing writers show up as errors in the report and not as an exception.
  RunReport r = detail::run_pipeline(o, {}, detail::PipelineTuning{});
  EXPECT_TRUE(folder_names(out.path()).empty());
  ASSERT_EQ(r.outputs.size(), 2u);
  for (const OutputReport& w : r.outputs) {
    EXPECT_FALSE(w.written);
    EXPECT_EQ(w.error.code, error_code::kArgument);
  }
  // Two images and two tables are still reported, so a caller can see each file that was planned
  // but not written.
  ASSERT_EQ(r.files.size(), 4u);
  for (const FileReport& f : r.files) EXPECT_FALSE(f.written);

  // Only the format changes. Both images are now written, while the tables at indices 2 and 3
  // still have no writer.
  o.output.format = ImageFormat::bmp24;
  r = detail::run_pipeline(o, {}, detail::PipelineTuning{});
  EXPECT_EQ(folder_names(out.path()), (std::vector<std::string>{"1_PCA.bmp", "2_PCA.bmp"}));
  ASSERT_EQ(r.files.size(), 4u);
  EXPECT_TRUE(r.files[0].written);
  EXPECT_FALSE(r.files[2].written);
  EXPECT_EQ(r.files[2].kind, FileKind::weights_csv);
}

// What a failed decomposition leaves (no eigenvectors, no components) still gives the
// curves of the frames, without weights, and no rebuilt frame; nothing throws.
TEST(output_plan_test, a_failed_decomposition_leaves_curves_without_weights) {
  TempDir out;
  RunReport report;
  report.output_folder = out.path().string();
  // NaN eigenvalues stand for a decomposition that failed; the two entries match the two frames.
  report.eigenvalues = {std::nan(""), std::nan("")};
  // The buffer has no components but keeps 6 values per row, in line with the 3 and 2 passed to
  // the set and with the six means.
  const detail::PageBuffer<float> none(0, 6);
  const RealMatrix E;
  const std::vector<double> means(6, 1.0);
  const int32_t positions[] = {0, 1};
  const std::string names[] = {"a.bmp", "b.bmp"};
  const detail::ComponentSet set{none, 0, 3, 2, {}, 1, E, means, positions, names};
  OutputPlan plan;
  plan.curves = true;
  // Two components are requested for the rebuild although none exist. The folder listing below
  // shows that no recon file comes of it.
  plan.reconstruct = 2;
  detail::write_outputs(set, plan, detail::analysis_writers(), {}, report);
  EXPECT_EQ(folder_names(out.path()), (std::vector<std::string>{"eigenvalues.csv", "weights.csv"}));
  const std::vector<uint8_t> csv = read_file(out.path() / "weights.csv");
  // With no eigenvectors the header has no component columns, but each frame keeps its row with
  // position and name.
  EXPECT_EQ(std::string(csv.begin(), csv.end()), "position,file\n0,a.bmp\n1,b.bmp\n");
  EXPECT_TRUE(report.outputs.empty());
}

}  // namespace
}  // namespace pca
