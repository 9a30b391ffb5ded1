// The production line held against the reference pipeline of the described units, stage by
// stage: the frame matrix exactly, the covariance within 1e-12 of its largest element, the
// decomposition exactly, the components within single precision and the files byte for
// byte, on folders of every accepted depth, hostile entries and the public BMP suite.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/decomposition_stage.h"
#include "pipeline/engine.h"
#include "pipeline/frame_stage.h"
#include "pipeline/run_pipeline.h"
#include "pipeline_fixtures.h"
#include "support/bmpsuite.h"
#include "support/reference_pipeline.h"

namespace fs = std::filesystem;

namespace pca::detail {
namespace {

// Every eigenvector of C: the run's one decomposition asked for all of them.
EigenStage decompose_covariance(const RealMatrix& C) {
  return decompose_leading(C, static_cast<int32_t>(C.rows), std::nullopt);
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// Runs both pipelines over positions start .. end of `dir` and compares every stage.
void compare_stages(const fs::path& dir, int32_t components, int32_t start, int32_t end) {
  const std::string folder = dir.string();
  const Listing listing = list_frames(folder);
  const Selection selection = select_frames(start, end, listing.names.size());

  // Frames.
  const reference::Frames want = reference::load_frames(folder, listing.names, selection);
  FrameSurvey survey = survey_frames(folder, listing.names, selection, {});
  FramePages frames = decode_selection(folder, listing.names, selection, survey.width,
                                       survey.height, 0, {}, survey.reports);
  ASSERT_EQ(survey.width, want.width);
  ASSERT_EQ(survey.height, want.height);
  EXPECT_EQ(survey.palette, want.palette);
  ASSERT_EQ(frames.rows(), want.frames.rows);
  ASSERT_EQ(frames.cols(), want.frames.cols);
  for (std::size_t j = 0; j < frames.rows(); ++j) {
    ASSERT_TRUE(
        std::equal(want.frames.row(j), want.frames.row(j) + want.frames.cols, frames.row(j)))
        << "frame " << j;
  }
  ASSERT_EQ(survey.reports.size(), want.outcome.size());
  for (std::size_t i = 0; i < want.outcome.size(); ++i) {
    SCOPED_TRACE(listing.names[i]);
    EXPECT_EQ(survey.reports[i].width, want.outcome[i].width);
    EXPECT_EQ(survey.reports[i].height, want.outcome[i].height);
    if (survey.reports[i].selected) {
      EXPECT_EQ(survey.reports[i].status, frame_status_of(want.outcome[i].error));
    }
  }

  // Covariance.
  const RealMatrix D = reference::deviations(want.frames);
  const RealMatrix C_want = reference::covariance(D);
  RealMatrix C = covariance_exact(frames, 0);
  ASSERT_EQ(C.rows, C_want.rows);
  ASSERT_EQ(C.cols, C_want.cols);
  const double scale = max_abs(C_want.data);
  for (std::size_t i = 0; i < C.data.size(); ++i) {
    ASSERT_LE(std::abs(C.data[i] - C_want.data[i]), 1e-12 * scale) << "element " << i;
  }

  // Decomposition and choice, of the library's covariance.
  const reference::Eigen eigen_want = reference::decompose(C);
  const EigenStage run_eigen = decompose_leading(C, components, std::nullopt);
  const EigenStage eigen = decompose_covariance(std::move(C));
  EXPECT_EQ(eigen.error, eigen_want.error);
  EXPECT_EQ(eigen.eigenvalues, eigen_want.eigenvalues);
  EXPECT_EQ(eigen.sorted_eigenvectors, eigen_want.sorted_eigenvectors);
  const int32_t m = choose_components(eigen, components, std::nullopt);
  const RealMatrix E = leading_eigenvectors(eigen, m);
  EXPECT_EQ(E, reference::leading(eigen_want, static_cast<std::size_t>(m)));
  // What a run decomposes: the same eigenvalues and leading vectors.
  EXPECT_EQ(run_eigen.error, eigen.error);
  EXPECT_EQ(run_eigen.eigenvalues, eigen.eigenvalues);
  EXPECT_EQ(run_eigen.sorted_eigenvectors, E);
  // And from the definition: C·v = lambda·v for the run's vectors, which are orthonormal.
  if (run_eigen.error == 0 && C_want.rows > 0) {
    const reference::EigenCheck check =
        reference::check_eigenvectors(C_want, run_eigen.eigenvalues, run_eigen.sorted_eigenvectors);
    EXPECT_LE(check.residual, 1e-9 * std::max(scale, 1.0));
    EXPECT_LE(check.orthonormality, 1e-12);
  }

  // Projection.
  const PageBuffer<float> comp = project_releasing(frames, E, 0, 0);
  if (want.frames.cols == 0 || want.frames.rows == 0) {
    EXPECT_EQ(comp.rows(), 0u);
  } else {
    const RealMatrix comp_want = reference::project(E, D);
    ASSERT_EQ(comp.rows(), comp_want.rows);
    ASSERT_EQ(comp.cols(), comp_want.cols);
    for (std::size_t k = 0; k < comp.rows(); ++k) {
      const std::vector<double> row(comp_want.row(k), comp_want.row(k) + comp_want.cols);
      const double s = max_abs(row);
      for (std::size_t q = 0; q < comp.cols(); ++q) {
        ASSERT_NEAR(comp.row(k)[q], comp_want.at(k, q), 1e-6 * s + 1e-9)
            << "component " << k << " position " << q;
      }
    }
  }

  // Files: what the run writes, against the described rendering and writing of the same
  // components.
  const fs::path out = dir / "out";
  fs::remove_all(out);
  fs::create_directory(out);
  RunOptions options = test::options_for(dir, components, start, end);
  options.output_folder = out.string();
  const RunReport report = run_pipeline(options, {}, PipelineTuning{});
  ASSERT_EQ(report.components, static_cast<int32_t>(comp.rows()));
  EXPECT_EQ(test::folder_names(out).size(), comp.rows());
  for (std::size_t k = 0; k < comp.rows(); ++k) {
    SCOPED_TRACE(testing::Message() << "component " << k + 1);
    const fs::path written = out / (std::to_string(k + 1) + "_PCA.bmp");
    const fs::path described = dir / ("described_" + std::to_string(k + 1) + ".out");
    ASSERT_FALSE(reference::write_component(described, comp.row_span(k), want.width, want.height,
                                            want.palette)
                     .status);
    EXPECT_EQ(test::read_file(written), test::read_file(described));
    fs::remove(described);
  }
  fs::remove_all(out);
}

TEST(reference_test, frames_of_every_depth_and_size) {
  test::TempDir dir;
  test::write_mixed_folder(dir.path());
  struct Case {
    int32_t components, start, end;
  };
  for (const Case& c : {Case{6, 0, 15}, Case{3, 2, 8}, Case{2, 11, 14}, Case{4, -3, 4},
                        Case{1, 14, 15}, Case{3, 5, 5}}) {
    SCOPED_TRACE(testing::Message() << c.components << " of " << c.start << " .. " << c.end);
    compare_stages(dir.path(), c.components, c.start, c.end);
  }
}

TEST(reference_test, hostile_entries) {
  test::TempDir dir;
  const fs::path d = dir.path();
  test::write_file(d / "a.bmp", test::random_frame(8, 7, 5, 1));
  test::write_file(d / "b.bmp", std::vector<uint8_t>{});  // zero bytes
  test::write_file(d / "c.bmp", test::random_frame(24, 9, 4, 3));
  {
    // A header declaring far more than the file holds.
    test::BmpSpec s;
    s.width = 30000;
    s.height = 30000;
    s.bit_depth = 24;
    s.data_offset = 54;
    std::vector<uint8_t> bytes = test::build_bmp(s);
    bytes.resize(60, 0x5A);
    test::write_file(d / "d.bmp", bytes);
  }
  {
    // Cut in the palette and in the rows.
    const std::vector<uint8_t> whole = test::random_frame(4, 6, 4, 5);
    test::write_file(d / "e.bmp", std::vector<uint8_t>(whole.begin(), whole.begin() + 70));
    test::write_file(d / "f.bmp", std::vector<uint8_t>(whole.begin(), whole.end() - 5));
  }
  test::write_file(d / "g.bmp", test::random_frame(1, 11, 3, 7));
  fs::create_directory(d / "h.bmp");               // not a file: not listed
  fs::create_symlink("missing.bmp", d / "i.bmp");  // dangling: not listed
  fs::create_symlink("g.bmp", d / "j.bmp");        // a link to a frame: listed
  test::write_file(d / "k.bmp", test::random_frame(32, 5, 6, 9));
  if (::geteuid() != 0) {
    test::write_file(d / "l.bmp", test::random_frame(8, 3, 3, 11));
    fs::permissions(d / "l.bmp", fs::perms::none);
  }
  const auto count = static_cast<int32_t>(list_frames(d.string()).names.size());
  compare_stages(d, 5, 0, count);
  compare_stages(d, 2, 1, 4);
}

TEST(reference_test, the_public_bmp_suite) {
  const fs::path suite = test::bmpsuite_dir();
  ASSERT_TRUE(test::bmpsuite_present(suite));
  // Good and questionable files of every depth, compression and header version, as frames
  // of one folder each.
  for (const char* part : {"g", "q"}) {
    SCOPED_TRACE(part);
    test::TempDir dir;
    for (const auto& e : fs::directory_iterator(suite / part)) {
      if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
    }
    const auto count = static_cast<int32_t>(list_frames(dir.path().string()).names.size());
    ASSERT_GT(count, 10);
    compare_stages(dir.path(), 4, 0, count);
  }
}

}  // namespace
}  // namespace pca::detail
