// The component images rendered and stored beside one another: the files, reports and progress
// of rendering and storing each in turn.

#include "pipeline/component_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "input/page_buffer.h"
#include "pipeline/output_stage.h"
#include "support/bmp_builder.h"

namespace pca::detail {
namespace {

constexpr std::size_t kW = 13;  // rows of 39 bytes, padded to 40
constexpr std::size_t kH = 7;
constexpr std::size_t kM = 6;

// Amplitude grows with k, so component 0 stays within -1..1 and component 5 within -6..6, and the
// phase shifts with k as well: a file stored under another component's number would hold another
// picture.
float value(std::size_t k, std::size_t x, std::size_t y) {
  return std::sin(static_cast<float>(k * 31 + x * 7 + y * 3)) * static_cast<float>(k + 1);
}

// Each row is one component's picture. position_of places the pixel while its value depends on k,
// x and y alone, so both orders hold the same picture and must give the same files.
PageBuffer<float> components(PixelOrder order) {
  PageBuffer<float> c(kM, kW * kH);
  for (std::size_t k = 0; k < kM; ++k) {
    for (std::size_t x = 0; x < kW; ++x) {
      for (std::size_t y = 0; y < kH; ++y)
        c.row(k)[position_of(order, x, y, kW, kH)] = value(k, x, y);
    }
  }
  return c;
}

struct Written {
  RunReport report;
  std::vector<ProgressEvent> events;
};

// `frames` sets the columns of E and the length of positions, not the pictures, so the files must
// come out the same for 2 frames as for 30.
Written write(const std::filesystem::path& folder, std::size_t frames, PixelOrder order,
              const Stretch& stretch) {
  const PageBuffer<float> values = components(order);
  const RealMatrix E(kM, frames);
  const std::vector<int32_t> positions(frames, 0);
  const std::vector<Color> palette = test::grey_palette();
  ComponentSet set{values, kM, kW, kH, palette, 3, E, {}, positions, {}};
  set.order = order;
  Written out;
  // Six eigenvalues of 1 against a sum of 6: every component has the same share, 1/6.
  out.report.eigenvalues.assign(kM, 1.0);
  out.report.eigenvalue_sum = static_cast<double>(kM);
  const std::string text = folder.string();
  write_component_bmps(
      set, stretch, text, open_output_folder(text),
      [&](const ProgressEvent& e) { out.events.push_back(e); }, out.report);
  return out;
}

// Index 0 goes with component 1. The ASSERTs on the sizes come first because the loop indexes all
// three lists; a failing one leaves this helper but not the calling test.
void expect_in_order(const Written& w, const std::filesystem::path& folder, bool written) {
  ASSERT_EQ(w.report.outputs.size(), kM);
  ASSERT_EQ(w.report.files.size(), kM);
  ASSERT_EQ(w.events.size(), kM);
  for (std::size_t k = 0; k < kM; ++k) {
    const std::string path = output_file_name(folder.string(), static_cast<int32_t>(k + 1));
    EXPECT_EQ(w.report.outputs[k].component, static_cast<int32_t>(k + 1));
    EXPECT_EQ(w.report.outputs[k].path, path);
    EXPECT_EQ(w.report.outputs[k].written, written) << k;
    EXPECT_EQ(w.report.outputs[k].error.status, !written) << k;
    EXPECT_EQ(w.report.files[k].path, path);
    EXPECT_EQ(w.report.files[k].written, written);
    // Progress is expected for a failed store too: done still counts 1 to 6 and total stays 6.
    EXPECT_EQ(w.events[k].kind, ProgressEvent::Kind::component_written);
    EXPECT_EQ(w.events[k].done, static_cast<int32_t>(k + 1));
    EXPECT_EQ(w.events[k].total, static_cast<int32_t>(kM));
  }
}

TEST(component_files_test, files_stored_beside_one_another_are_those_stored_in_turn) {
  EXPECT_EQ(component_files_in_flight(2, kM), 1u);
  EXPECT_GT(component_files_in_flight(30, kM), 1u);
  EXPECT_LE(component_files_in_flight(3000, 100), 8u);
  const PageBuffer<float> columns = components(PixelOrder::columns);
  const std::vector<Color> palette = test::grey_palette();
  for (const Stretch& stretch :
       {Stretch{StretchKind::minmax, 0.0}, Stretch{StretchKind::percentile, 5.0}}) {
    std::vector<std::vector<uint8_t>> want(kM);
    for (std::size_t k = 0; k < kM; ++k) {
      // The expected bytes are rendered one component at a time from the column order, then serve
      // for both orders and both frame counts.
      render_component_file(columns.row_span(k), kW, kH, palette, 1, want[k], stretch);
    }
    for (const std::size_t frames : {std::size_t{2}, std::size_t{30}}) {
      for (const PixelOrder order : {PixelOrder::columns, PixelOrder::stored_rows}) {
        SCOPED_TRACE(testing::Message()
                     << frames << " frames, stored rows " << (order == PixelOrder::stored_rows)
                     << ", stretch " << static_cast<int>(stretch.kind));
        test::TempDir dir;
        const Written w = write(dir.path(), frames, order, stretch);
        expect_in_order(w, dir.path(), true);
        for (std::size_t k = 0; k < kM; ++k) {
          EXPECT_EQ(test::read_file(dir.path() / (std::to_string(k + 1) + "_PCA.bmp")), want[k])
              << k;
        }
      }
    }
  }
}

TEST(component_files_test, stores_that_fail_are_reported_in_order) {
  test::TempDir dir;
  // The parent exists but the folder itself does not, so each store fails, and the last check of
  // the loop shows that no step creates it.
  const std::filesystem::path missing = dir.path() / "none";
  for (const std::size_t frames : {std::size_t{2}, std::size_t{30}}) {
    SCOPED_TRACE(frames);
    const Written w = write(missing, frames, PixelOrder::stored_rows, {StretchKind::minmax, 0.0});
    expect_in_order(w, missing, false);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

}  // namespace
}  // namespace pca::detail
