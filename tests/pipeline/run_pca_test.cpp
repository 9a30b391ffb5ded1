// The run with a report: its options, its report and progress, and the equivalence of its
// fast paths with the plain computation.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/PCA.h"
#include "pipeline/decomposition_stage.h"
#include "pipeline/engine.h"
#include "pipeline/frame_stage.h"
#include "pipeline/run_pipeline.h"
#include "pipeline_fixtures.h"
#include "support/reference_pipeline.h"

namespace fs = std::filesystem;

namespace pca {
namespace {

using test::folder_names;
using test::options_for;
using test::read_output;
using test::TempDir;

using test::write_mixed_folder;

// What a run writes when every listed file is read, drawn and turned into intensities by
// the described units, and every component rendered and written by them, around the
// library's covariance and projection: the file bytes by component, and the frames.
struct DescribedIo {
  reference::Frames frames;
  std::vector<std::vector<uint8_t>> files;
};

DescribedIo described_io_run(const fs::path& dir, int32_t components, int32_t start, int32_t end) {
  DescribedIo run;
  const detail::Listing listing = detail::list_frames(dir.string());
  const detail::Selection selection = detail::select_frames(start, end, listing.names.size());
  run.frames = reference::load_frames(dir.string(), listing.names, selection);
  const U8Matrix& f = run.frames.frames;
  detail::FramePages pages(f.rows, f.cols);
  for (std::size_t j = 0; j < f.rows; ++j) std::copy_n(f.row(j), f.cols, pages.row(j));
  const detail::EigenStage eigen =
      detail::decompose_leading(detail::covariance_exact(pages, 1), components, std::nullopt);
  const RealMatrix& E = eigen.sorted_eigenvectors;
  const detail::PageBuffer<float> c = detail::project_releasing(pages, E, 0, 1);
  for (std::size_t k = 0; k < c.rows(); ++k) {
    run.files.push_back(reference::component_file(c.row_span(k), run.frames.width,
                                                  run.frames.height, run.frames.palette));
  }
  return run;
}

// Reading only headers outside the selection, and decoding the selection directly on
// several threads, writes exactly the files that reading every frame, and rendering every
// component, through the described units gives.
TEST(run_pca_test, header_only_loading_writes_what_the_described_units_write) {
  TempDir dir;
  write_mixed_folder(dir.path());
  struct Case {
    int32_t start, end;
  };
  const Case cases[] = {{0, 15}, {0, 4}, {2, 8}, {11, 14}, {-3, 4}, {13, 15}, {5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " .. " << c.end);
    const DescribedIo full = described_io_run(dir.path(), 6, c.start, c.end);
    for (int variant = 1; variant < 3; ++variant) {
      SCOPED_TRACE(variant);
      const fs::path out = dir.path() / ("out" + std::to_string(variant));
      fs::remove_all(out);
      fs::create_directory(out);
      RunOptions o = options_for(dir.path(), 6, c.start, c.end);
      o.output_folder = out.string();
      detail::PipelineTuning tuning;
      tuning.decode_threads = variant == 1 ? 1 : 0;  // 0: as many as the machine offers
      const RunReport r = detail::run_pipeline(o, {}, tuning);
      EXPECT_EQ(r.width, full.frames.width);
      EXPECT_EQ(r.height, full.frames.height);
      EXPECT_EQ(r.palette_entries, full.frames.palette.size());
      EXPECT_EQ(static_cast<std::size_t>(r.selection_count), full.frames.frames.rows);
      ASSERT_EQ(r.frames.size(), full.frames.outcome.size());
      for (std::size_t i = 0; i < r.frames.size(); ++i) {
        EXPECT_EQ(r.frames[i].width, full.frames.outcome[i].width) << i;
        EXPECT_EQ(r.frames[i].height, full.frames.outcome[i].height) << i;
        if (r.frames[i].selected) {
          EXPECT_EQ(r.frames[i].status, frame_status_of(full.frames.outcome[i].error)) << i;
        }
      }
      ASSERT_EQ(folder_names(out).size(), full.files.size());
      for (std::size_t k = 0; k < full.files.size(); ++k) {
        SCOPED_TRACE(k + 1);
        EXPECT_EQ(test::read_file(out / (std::to_string(k + 1) + "_PCA.bmp")), full.files[k]);
      }
    }
    EXPECT_EQ(full.files.size(),
              static_cast<std::size_t>(std::min<std::size_t>(6, full.frames.frames.rows)));
  }
}

// Components rendered on several threads, into one file buffer kept from one component to
// the next, are written in order with the bytes one thread writes, which are the bytes of
// the described rendering.
TEST(run_pca_test, rendering_on_several_threads_writes_what_the_described_units_write) {
  TempDir dir;
  for (uint32_t i = 0; i < 9; ++i) {
    // Taller than one band of rows, so that the bands are shared out.
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(13, 150, 40 + i));
  }
  const DescribedIo described = described_io_run(dir.path(), 7, 0, 9);
  ASSERT_EQ(described.files.size(), 7u);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const fs::path out = dir.path() / ("out" + std::to_string(threads));
    fs::create_directory(out);
    RunOptions o = options_for(dir.path(), 7, 0, 9);
    o.output_folder = out.string();
    detail::PipelineTuning tuning;
    tuning.decode_threads = threads;
    std::vector<int32_t> written;
    const RunReport r = detail::run_pipeline(
        o,
        [&](const ProgressEvent& e) {
          if (e.kind == ProgressEvent::Kind::component_written) written.push_back(e.done);
        },
        tuning);
    EXPECT_EQ(written, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(r.outputs.size(), 7u);
    ASSERT_EQ(folder_names(out).size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) {
      SCOPED_TRACE(k + 1);
      EXPECT_EQ(r.outputs[k].component, int32_t(k + 1));
      EXPECT_EQ(test::read_file(out / (std::to_string(k + 1) + "_PCA.bmp")), described.files[k]);
    }
  }
}

TEST(run_pca_test, report_of_a_run) {
  TempDir dir;
  write_mixed_folder(dir.path());
  const RunReport r = run_pca(options_for(dir.path(), 3, 10, 14));
  EXPECT_EQ(r.folder, dir.path().string());
  EXPECT_NE(r.outcome.status, pca::RunStatus::folder_not_listed);
  ASSERT_EQ(r.frames.size(), 15u);
  EXPECT_EQ(r.frames.back().name, "g.bmp");
  EXPECT_EQ(r.selection_start, 10);
  EXPECT_EQ(r.selection_count, 4);
  EXPECT_EQ(r.frames[12].status, FrameStatus::header_rejected);
  EXPECT_EQ(r.frames[13].status, FrameStatus::truncated);
  EXPECT_EQ(r.frames[13].width, 6u);
  EXPECT_EQ(r.palette_entries, 16u);
  EXPECT_EQ(r.width, 67u);  // from an unselected frame
  EXPECT_EQ(r.height, 33u);
  ASSERT_EQ(r.eigenvalues.size(), 4u);
  double sum = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    sum += std::max(r.eigenvalues[k], 0.0);
    if (k > 0) {
      EXPECT_GE(r.eigenvalues[k - 1], r.eigenvalues[k]);
    }
  }
  EXPECT_DOUBLE_EQ(r.eigenvalue_sum, sum);
  EXPECT_EQ(r.components, 3);
  ASSERT_EQ(r.eigenvectors.size(), 3u);
  for (const auto& v : r.eigenvectors) {
    ASSERT_EQ(v.size(), 4u);
    double norm = 0.0;
    for (double w : v) norm += w * w;
    EXPECT_NEAR(norm, 1.0, 1e-12);
  }
  ASSERT_EQ(r.outputs.size(), 3u);
  double shares = 0.0;
  for (std::size_t k = 0; k < 3; ++k) {
    const OutputReport& o = r.outputs[k];
    EXPECT_EQ(o.component, static_cast<int32_t>(k + 1));
    EXPECT_EQ(o.path, dir.path().string() + "/" + std::to_string(k + 1) + "_PCA.bmp");
    EXPECT_TRUE(o.written);
    EXPECT_FALSE(o.error.status);
    EXPECT_EQ(o.eigenvalue, r.eigenvalues[k]);
    EXPECT_NEAR(o.variance_share, r.eigenvalues[k] / sum, 1e-12);
    shares += o.variance_share;
  }
  EXPECT_LE(shares, 1.0 + 1e-12);
  EXPECT_EQ(r.eigen_code, 0);
  EXPECT_FALSE(r.outcome.out_of_memory());
  EXPECT_GE(r.seconds_read, 0.0);
  EXPECT_GE(r.seconds_decompose, 0.0);
  EXPECT_GE(r.seconds_write, 0.0);
}

TEST(run_pca_test, progress_arrives_in_order_on_the_calling_thread) {
  TempDir dir;
  for (uint32_t i = 0; i < 9; ++i) {
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(6, 4, 20 + i));
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<ProgressEvent> events;
  bool other_thread = false;
  detail::PipelineTuning tuning;
  tuning.decode_threads = 4;
  const RunReport r = detail::run_pipeline(
      options_for(dir.path(), 2, 2, 8),
      [&](const ProgressEvent& e) {
        other_thread |= std::this_thread::get_id() != caller;
        events.push_back(e);
      },
      tuning);
  EXPECT_FALSE(other_thread);
  ASSERT_EQ(events.size(), 9u + 2u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(events[i].kind, ProgressEvent::Kind::frame_read);
    EXPECT_EQ(events[i].done, static_cast<int32_t>(i + 1));
    EXPECT_EQ(events[i].total, 9);
  }
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(events[9 + k].kind, ProgressEvent::Kind::component_written);
    EXPECT_EQ(events[9 + k].done, static_cast<int32_t>(k + 1));
    EXPECT_EQ(events[9 + k].total, 2);
  }
  EXPECT_EQ(r.outputs.size(), 2u);
}

// An observer that throws stops the run there; the decoding threads are joined first.
TEST(run_pca_test, an_observer_exception_reaches_the_caller) {
  TempDir dir;
  for (uint32_t i = 0; i < 6; ++i) {
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(4, 4, 60 + i));
  }
  detail::PipelineTuning tuning;
  tuning.decode_threads = 3;
  EXPECT_THROW(detail::run_pipeline(
                   options_for(dir.path(), 2, 0, 6),
                   [](const ProgressEvent& e) {
                     if (e.done == 2) throw std::runtime_error("stop");
                   },
                   tuning),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.path() / "1_PCA.bmp"));
}

TEST(run_pca_test, write_errors_are_recorded_and_the_run_goes_on) {
  TempDir dir;
  test::write_grey(dir.path(), "a.bmp", {{1, 2, 3}});
  test::write_grey(dir.path(), "b.bmp", {{3, 1, 2}});
  RunOptions o = options_for(dir.path(), 2, 0, 2);
  o.output_folder = (dir.path() / "missing").string();
  const RunReport r = run_pca(o);
  ASSERT_EQ(r.outputs.size(), 2u);
  for (const OutputReport& out : r.outputs) {
    EXPECT_FALSE(out.written);
    EXPECT_TRUE(out.error.status);
    EXPECT_EQ(out.path, o.output_folder + "/" + std::to_string(out.component) + "_PCA.bmp");
  }
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a.bmp", "b.bmp"}));
}

TEST(run_pca_test, output_folder_and_palette_override) {
  TempDir dir, out;
  // 24-bit frames: no palette of their own, so by default the images are black.
  for (uint32_t i = 0; i < 3; ++i) {
    test::write_file(dir.path() / test::numbered_name("f", i),
                     test::random_frame(24, 4, 3, 40 + i));
  }
  RunOptions o = options_for(dir.path(), 2, 0, 3);
  o.output_folder = out.path().string() + "/";
  o.palette_override = test::grey_palette();
  const RunReport r = run_pca(o);
  EXPECT_EQ(r.output_folder, out.path().string());
  EXPECT_EQ(r.palette_entries, 256u);
  EXPECT_EQ(folder_names(out.path()), (std::vector<std::string>{"1_PCA.bmp", "2_PCA.bmp"}));
  EXPECT_EQ(folder_names(dir.path()).size(), 3u);
  const test::OutputImage img = read_output(out.path() / "1_PCA.bmp");
  ASSERT_TRUE(img.ok);
  bool black = false, white = false;
  for (Color c : img.pixels) {
    EXPECT_EQ(red_of(c), blue_of(c));
    black |= c == 0;
    white |= c == 0xFFFFFFu;
  }
  EXPECT_TRUE(black);
  EXPECT_TRUE(white);
}

TEST(run_pca_test, variance_target_chooses_the_count) {
  TempDir dir;
  for (uint32_t i = 0; i < 6; ++i) {
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(5, 5, 10 + i));
  }
  fs::create_directory(dir.path() / "out");
  RunOptions o = options_for(dir.path(), 1, 0, 6);
  o.output_folder = (dir.path() / "out").string();
  for (double target : {0.3, 0.7, 0.9}) {
    SCOPED_TRACE(target);
    o.variance_target = target;
    const RunReport r = run_pca(o);
    ASSERT_GT(r.components, 0);
    double before = 0.0;
    for (int32_t k = 0; k + 1 < r.components; ++k)
      before += r.outputs[static_cast<std::size_t>(k)].variance_share;
    const double with_last = before + r.outputs.back().variance_share;
    EXPECT_LT(before, target);
    EXPECT_GE(with_last, target - 1e-12);
  }
}

// Many frames of few pixels go through the positions' covariance: the images of the frames'
// own decomposition within a level, the eigenvalues past the positions zero.
TEST(run_pca_test, frames_that_outnumber_their_pixels) {
  TempDir dir;
  const uint32_t w = 3, h = 4, count = 400;
  for (uint32_t i = 0; i < count; ++i) {
    test::write_grey(dir.path(), test::numbered_name("f", i), test::random_levels(w, h, 70 + i));
  }
  const DescribedIo by_frames = described_io_run(dir.path(), 5, 0, static_cast<int32_t>(count));
  fs::create_directory(dir.path() / "out");
  RunOptions o = options_for(dir.path(), 5, 0, static_cast<int32_t>(count));
  o.output_folder = (dir.path() / "out").string();
  const RunReport r = run_pca(o);
  ASSERT_EQ(r.components, 5);
  ASSERT_EQ(r.eigenvalues.size(), count);
  for (std::size_t k = w * h; k < count; ++k) EXPECT_EQ(r.eigenvalues[k], 0.0) << k;
  ASSERT_EQ(by_frames.files.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k + 1);
    const std::vector<uint8_t> got =
        test::read_file(dir.path() / "out" / (std::to_string(k + 1) + "_PCA.bmp"));
    const std::vector<uint8_t>& want = by_frames.files[k];
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LE(std::abs(got[i] - want[i]), 1) << i;
  }
}

}  // namespace
}  // namespace pca

namespace pca {
namespace {

// A header may declare a frame far larger than its file; every frame is padded to it, so
// the frame matrix of many selected frames cannot be had. The run ends cleanly.
TEST(run_pca_test, a_frame_matrix_that_cannot_be_had_ends_the_run) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the process where operator new would throw";
#endif
  TempDir dir;
  test::write_file(dir.path() / "a.bmp", test::grey8_bmp({{7}}));
  for (uint32_t i = 0; i < 1700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04u.bmp", i);
    fs::create_symlink("a.bmp", dir.path() / name);
  }
  test::BmpSpec huge;  // 26000 x 27000, the largest size class the reader still takes
  huge.width = 26000;
  huge.height = 27000;
  huge.bit_depth = 8;
  huge.palette = test::grey_palette();
  test::write_file(dir.path() / "z.bmp", test::build_bmp(huge));  // no pixel rows at all

  // 1701 frames of 26000 x 27000 bytes: more than a terabyte.
  const RunReport r = run_pca(options_for(dir.path(), 5, 0, 1701));
  EXPECT_TRUE(r.outcome.out_of_memory());
  EXPECT_EQ(r.width, 26000u);
  EXPECT_EQ(r.height, 27000u);
  EXPECT_EQ(r.selection_count, 1701);
  EXPECT_TRUE(r.outputs.empty());
  EXPECT_NO_THROW(PCA(dir.path().string(), 5, 0, 1701));
  EXPECT_FALSE(fs::exists(dir.path() / "1_PCA.bmp"));
  EXPECT_EQ(folder_names(dir.path()).size(), 1702u);
}

}  // namespace
}  // namespace pca
