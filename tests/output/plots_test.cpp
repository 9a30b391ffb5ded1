/*
 * Checks the plot writers by letting gnuplot draw and decoding the PNG files that result, and
 * checks the reduced plot data as text without drawing. Tests that need a picture are skipped
 * where gnuplot is not on PATH, while the data reduction and the argument errors are tested
 * everywhere. A true status in a returned error means failure, hence the ASSERT_FALSE around each
 * write that should succeed.
 */
#include "output/plots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "output/output_files_support.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

bool gnuplot_on_path() {
  const char* path = std::getenv("PATH");
  // PATH may be unset, and a stream must not be built from a null pointer.
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries are passed over, so a gnuplot in the current folder is not found through them.
    if (!dir.empty() && ::access((fs::path(dir) / "gnuplot").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on.
#define SKIP_WITHOUT_GNUPLOT() \
  if (!gnuplot_on_path()) GTEST_SKIP() << "gnuplot is not installed (gnuplot-nox)"

RealMatrix weights_fixture(double tilt) {
  RealMatrix w(6, 3);
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t k = 0; k < 3; ++k) {
      // The tilt adds a slope along the frames, so two tilts give different curves: 0.3 lifts the
      // last row by 0.3 * 5 = 1.5.
      w.at(j, k) = std::sin(static_cast<double>(j * (k + 1))) + tilt * static_cast<double>(j);
    }
  }
  return w;
}

TEST(plots_test, scree_and_weights_are_pngs_of_the_stated_size_that_follow_the_data) {
  SKIP_WITHOUT_GNUPLOT();
  test::TempDir dir;
  // A name gnuplot would misread if it ever appeared in a command.
  const fs::path scree = dir.path() / "it's \"odd\"; set output 'x'.png";
  const std::vector<double> ev = {50.0, 20.0, 5.0, 1.0, 0.0, 1e-6};
  ASSERT_FALSE(WriteScreePlot(scree, ev).status);
  const fs::path weights = dir.path() / kWeightsPlotName;
  const int32_t positions[] = {0, 2, 4, 6, 8, 10};
  ASSERT_FALSE(WriteWeightsPlot(weights, positions, weights_fixture(0.0)).status);

  for (const fs::path& p : {scree, weights}) {
    SCOPED_TRACE(p.filename().string());
    const test::PNGImage img = test::read_png(p, false);
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(img.width, 800u);
    EXPECT_EQ(img.height, 500u);
  }
  // Only the two pictures are left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // A script, data or temporary file left behind by either writer would raise this count.
  EXPECT_EQ(entries, 2u);

  // Other data, other pictures; another size is kept.
  const std::vector<uint8_t> before_scree = test::read_file(scree);
  const std::vector<uint8_t> before_weights = test::read_file(weights);
  const std::vector<double> ev2 = {50.0, 40.0, 5.0, 1.0, 0.5, 1e-6};
  ASSERT_FALSE(WriteScreePlot(scree, ev2).status);
  ASSERT_FALSE(WriteWeightsPlot(weights, positions, weights_fixture(0.3)).status);
  // Comparing whole files is enough here, because the size is unchanged and only the data differ:
  // 20 became 40 and 0 became 0.5.
  EXPECT_NE(test::read_file(scree), before_scree);
  EXPECT_NE(test::read_file(weights), before_weights);
  PlotOptions small;
  small.width = 640;
  small.height = 480;
  ASSERT_FALSE(WriteScreePlot(scree, ev2, small).status);
  const test::PNGImage img = test::read_png(scree, false);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(img.width, 640u);
  EXPECT_EQ(img.height, 480u);
}

// 1000 frames of 7 components: the first four, as means of runs of 3 frames.
TEST(plots_test, weights_plot_keeps_few_lines_and_points_at_any_frame_count) {
  struct Case {
    std::size_t frames, components, rows, lines, run;
  };
  // The expected numbers follow from at most 400 rows and 4 lines. 401 frames need runs of 2,
  // giving 201 rows with a last run of one frame; 1000 frames need runs of 3, giving 334.
  constexpr Case kCases[] = {
      {6, 3, 6, 3, 1}, {400, 7, 400, 4, 1}, {401, 2, 201, 2, 2}, {1000, 7, 334, 4, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.components << " components");
    std::vector<int32_t> positions(c.frames);
    RealMatrix w(c.frames, c.components);
    for (std::size_t j = 0; j < c.frames; ++j) {
      positions[j] = static_cast<int32_t>(2 * j + 5);
      for (std::size_t k = 0; k < c.components; ++k) {
        w.at(j, k) = static_cast<double>(j) + 0.5 * static_cast<double>(k);
      }
    }
    const WeightsPlotData d = weights_plot_data(positions, w);
    EXPECT_EQ(d.rows, c.rows);
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_EQ(d.run, c.run);
    EXPECT_EQ(d.first, 5);
    // The last position is 2 * (frames - 1) + 5, so 1000 frames end at 2003 even though the last
    // run is short.
    EXPECT_EQ(d.last, static_cast<int32_t>(2 * c.frames + 3));
    // The first row: the mean position and weights of the first run.
    std::istringstream rows(d.text);
    std::string first;
    std::getline(rows, first);
    std::istringstream row(first);
    double p = 0, w0 = 0, w1 = 0;
    row >> p >> w0 >> w1;
    // A run covers frames 0 to run - 1. For a run of 3 the mean frame is 1, so the row starts with
    // position 7 and weights 1 and 1.5.
    const double mean_j = static_cast<double>(c.run - 1) / 2.0;
    EXPECT_DOUBLE_EQ(p, 5.0 + 2.0 * mean_j);
    EXPECT_DOUBLE_EQ(w0, mean_j);
    EXPECT_DOUBLE_EQ(w1, mean_j + 0.5);
  }
}

TEST(plots_test, one_frame_and_one_component_still_draw) {
  SKIP_WITHOUT_GNUPLOT();
  test::TempDir dir;
  const int32_t positions[] = {7};
  ASSERT_FALSE(WriteWeightsPlot(dir.path() / "w.png", positions, RealMatrix(1, 1, 1.0)).status);
  ASSERT_FALSE(WriteScreePlot(dir.path() / "s.png", std::vector<double>{3.0}).status);
  EXPECT_TRUE(test::read_png(dir.path() / "w.png", false).ok);
  EXPECT_TRUE(test::read_png(dir.path() / "s.png", false).ok);
}

TEST(plots_test, a_missing_program_and_bad_data_are_reported_and_write_nothing) {
  test::TempDir dir;
  PlotOptions missing;
  missing.program = "pca-no-such-gnuplot";
  const std::vector<double> ev = {2.0, 1.0};
  const ErrorCluster e = WriteScreePlot(dir.path() / "s.png", ev, missing);
  EXPECT_TRUE(e.status);
  EXPECT_EQ(e.code, error_code::kFileNotFound);
  // The message has to name the package to install, not just the program that could not be
  // started.
  EXPECT_NE(e.source.find("gnuplot-nox"), std::string::npos) << e.source;

  EXPECT_EQ(WriteScreePlot(dir.path() / "s.png", std::vector<double>{0.0, 0.0}).code,
            error_code::kArgument);
  EXPECT_EQ(WriteScreePlot(dir.path() / "s.png", std::vector<double>{}).code,
            error_code::kArgument);
  const int32_t positions[] = {0, 1};
  // Two positions cannot label three rows of weights.
  EXPECT_EQ(WriteWeightsPlot(dir.path() / "w.png", positions, RealMatrix(3, 1)).code,
            error_code::kArgument);
  PlotOptions tiny;
  tiny.width = 1;
  EXPECT_EQ(WriteScreePlot(dir.path() / "s.png", ev, tiny).code, error_code::kArgument);
  // Without gnuplot this call could fail for the lack of the program and would say nothing about
  // the missing folder.
  if (gnuplot_on_path()) {
    EXPECT_TRUE(WriteScreePlot(dir.path() / "missing" / "s.png", ev).status);
  }
  // Holds for all the failed calls above together, so none of them may leave a partial picture or
  // a temporary file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace pca
