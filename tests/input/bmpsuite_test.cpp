// Every file of the public BMP suite: read without a fault, with the verdict its manifest
// gives, and for every accepted file a 24-bit rendering equal to the expected image.

#include "support/bmpsuite.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "input/picture_ops.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "support/bmp_builder.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

// One manifest line. The path is relative to the suite directory and also locates the expected
// image, the verdict picks the branch a test takes, and notes is empty when the manifest or the
// line has no such field.
struct ManifestRow {
  std::string path;
  std::string verdict;
  std::string notes;
};

// Keeps empty fields, so a field's index still matches its header column: "a", two tabs and "b"
// give three fields with the middle one empty. An empty line gives one empty field.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

// Finds the columns by their header names, so their order in the manifest is free. A missing file,
// or one without a path or verdict column, gives no rows, which SetUp turns into a failure.
std::vector<ManifestRow> read_manifest(const fs::path& dir) {
  std::ifstream in(dir / "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> head = split_tabs(line);
  // One past the last column stands for "not found". Notes may stay there, and each row then gets
  // an empty note.
  std::size_t path_col = head.size(), verdict_col = head.size(), notes_col = head.size();
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == "path") path_col = i;
    if (head[i] == "verdict") verdict_col = i;
    if (head[i] == "notes") notes_col = i;
  }
  std::vector<ManifestRow> rows;
  if (path_col == head.size() || verdict_col == head.size()) return rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> f = split_tabs(line);
    // Both required fields must exist before they are indexed: with path in column 0 and verdict
    // in column 2, a line needs at least three fields. Shorter lines are dropped without a report.
    if (f.size() <= std::max(path_col, verdict_col)) continue;
    rows.push_back({f[path_col], f[verdict_col], notes_col < f.size() ? f[notes_col] : ""});
  }
  return rows;
}

// The sizes and samples mean something only when ok is set, which needs a complete header and a
// raster of exactly 3 * width * height bytes.
struct Ppm {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<uint8_t> rgb;
  bool ok = false;
};

// Binary P6 with maxval 255; comments allowed between header fields.
Ppm read_ppm(const fs::path& p) {
  Ppm out;
  const std::vector<uint8_t> bytes = test::read_file(p);
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < bytes.size()) {
      if (bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
      } else if (std::isspace(bytes[at]) != 0) {
        ++at;
      } else {
        break;
      }
    }
  };
  // Reads one decimal field after any blanks and comments, so "255" goes 2, 25, 255. Without a
  // digit it returns 0 and leaves the position at the offending byte.
  auto number = [&]() -> std::size_t {
    skip_space();
    std::size_t v = 0;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9')
      v = v * 10 + (bytes[at++] - '0');
    return v;
  };
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return out;
  at = 2;
  out.width = number();
  out.height = number();
  const std::size_t maxval = number();
  ++at;  // the single whitespace byte before the raster
  // A file that ends right after maxval leaves the position one past the size, and an iterator
  // built from it would be out of range.
  if (maxval != 255 || at > bytes.size()) return out;
  out.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  // Everything after the header was copied, so trailing bytes fail this test just as missing ones
  // do.
  out.ok = out.rgb.size() == 3 * out.width * out.height;
  return out;
}

class bmpsuite_test : public testing::Test {
 protected:
  // Runs before each test. A fatal failure here keeps the test body from running, so the tests can
  // rely on a non-empty row list.
  void SetUp() override {
    dir_ = test::bmpsuite_dir();
    ASSERT_TRUE(test::bmpsuite_present(dir_));
    rows_ = read_manifest(dir_);
    ASSERT_FALSE(rows_.empty()) << "MANIFEST.tsv in " << dir_.string() << " lists no files";
  }
  fs::path dir_;
  std::vector<ManifestRow> rows_;
};

TEST_F(bmpsuite_test, verdicts_match_manifest) {
  std::size_t accepted = 0;
  for (const ManifestRow& row : rows_) {
    SCOPED_TRACE(row.path);
    const ReadBMPFileResult r = units::ReadBMPFile(dir_ / row.path);
    if (row.verdict == "accept") {
      ++accepted;
      // A file whose pixel rows end early is still decoded, with the shortfall reported.
      if (row.notes.find("pixel-data-short") != std::string::npos) {
        EXPECT_EQ(r.error_out.code, error_code::kEndOfFile);
      } else {
        EXPECT_FALSE(r.error_out.status) << "code " << r.error_out.code;
      }
      // Also holds for files with short pixel rows: the record must be filled in although an error
      // is reported.
      EXPECT_NE(r.image_data.image_depth, 0);
    } else if (row.verdict == "code16") {
      EXPECT_TRUE(r.error_out.status);
      EXPECT_EQ(r.error_out.code, error_code::kHeaderRejected);
      EXPECT_EQ(r.error_out.source, "Read BMP Header Info");
    } else if (row.verdict == "reject-size") {
      EXPECT_TRUE(r.error_out.status);
      EXPECT_EQ(r.error_out.code, error_code::kMemoryFull);
      // A size refusal must leave nothing of the header behind, not just drop the pixels.
      EXPECT_EQ(r.image_data, ImageData{});
    } else {
      // A verdict this test does not know fails instead of passing unchecked.
      ADD_FAILURE() << "unknown verdict '" << row.verdict << "'";
    }
  }
  // Without this, a manifest with no accepted file would pass.
  EXPECT_GT(accepted, 0u);
}

TEST_F(bmpsuite_test, accepted_files_render_as_expected) {
  for (const ManifestRow& row : rows_) {
    if (row.verdict != "accept") continue;
    SCOPED_TRACE(row.path);
    fs::path expected = dir_ / "expected" / row.path;
    // The expected image mirrors the file's own path: "a/b.bmp" is looked up as
    // "expected/a/b.ppm".
    expected.replace_extension(".ppm");
    const Ppm want = read_ppm(expected);
    ASSERT_TRUE(want.ok) << "cannot read " << expected.string();
    const ReadBMPFileResult r = units::ReadBMPFile(dir_ / row.path);
    const ImageData rendered = PictureToPixmap(DrawFlattenedPixmap(Picture{}, r.image_data));
    EXPECT_EQ(rendered.image_depth, 24);
    EXPECT_EQ(rendered.Rectangle, (ImageRect{0, 0, static_cast<int16_t>(want.width),
                                             static_cast<int16_t>(want.height)}));
    // Compared byte for byte with the P6 raster, so the rendering must be top row first, red,
    // green, blue, with no row padding. A plain boolean keeps a mismatch from printing whole
    // images.
    EXPECT_TRUE(rendered.image == want.rgb) << "pixels differ from " << expected.string();
  }
}

TEST_F(bmpsuite_test, fast_paths_and_header_read_agree) {
  // One file buffer for the whole suite, so it is both grown and reused with stale bytes.
  detail::PageBuffer<uint8_t> scratch;
  // No verdict is filtered out here: refused files must also give the same record and error by
  // every route.
  for (const ManifestRow& row : rows_) {
    SCOPED_TRACE(row.path);
    const fs::path path = dir_ / row.path;
    const ReadBMPFileResult full = units::ReadBMPFile(path);
    const ReadBMPFileResult header = ReadBMPFileHeader(path);
    ImageData without_pixels = full.image_data;
    without_pixels.image.clear();
    EXPECT_EQ(header.image_data, without_pixels);
    EXPECT_EQ(header.error_out.status, full.error_out.status);
    EXPECT_EQ(header.error_out.code, full.error_out.code);
    EXPECT_EQ(header.error_out.source, full.error_out.source);

    const ReadBMPFileResult buffered = units::ReadBMPFile(path, scratch);
    EXPECT_EQ(buffered.image_data, full.image_data);
    EXPECT_EQ(buffered.error_out.status, full.error_out.status);
    EXPECT_EQ(buffered.error_out.code, full.error_out.code);
    EXPECT_EQ(buffered.error_out.source, full.error_out.source);

    const std::vector<uint8_t> bytes = test::read_file(path);
    const ReadBMPFileResult memory = ReadBMPMemory(bytes);
    EXPECT_EQ(memory.image_data, full.image_data);
    EXPECT_EQ(memory.error_out.code, full.error_out.code);

    const U8Matrix slow = units::picture_to_intensity_graph_gray_scale(
        DrawFlattenedPixmap(Picture{}, full.image_data));
    // Matrix rows run along x and columns along y, so rows is the image width and cols its height.
    const U8Matrix fast = frame_intensity(full.image_data);
    EXPECT_EQ(fast.rows, slow.rows);
    EXPECT_EQ(fast.cols, slow.cols);
    EXPECT_TRUE(fast.data == slow.data);
    const FrameExtent e = frame_extent(header.image_data);
    EXPECT_EQ(e.width, slow.rows);
    EXPECT_EQ(e.height, slow.cols);

    // Straight into a frame row a little larger than the file's extent, and one cut short.
    for (const auto& [W, H] : {std::pair<std::size_t, std::size_t>{e.width + 2, e.height + 1},
                               {e.width / 2, e.height}}) {
      std::vector<uint8_t> frame(W * H, 0x5A);
      frame_intensity_into(full.image_data, frame, W, H);
      // Pixel (x, y) belongs at x * H + y and whatever the image does not cover is 0. An extent of
      // 4 by 3 gives frames of 6 by 4 and 2 by 3; in the first, pixel (1, 2) lands at 6.
      std::vector<uint8_t> want(W * H, 0);
      for (std::size_t x = 0; x < std::min(W, slow.rows); ++x) {
        for (std::size_t y = 0; y < std::min(H, slow.cols); ++y) want[x * H + y] = slow.at(x, y);
      }
      EXPECT_TRUE(frame == want) << W << "x" << H;
      // And straight from the file's rows, without the record's copy of them.
      std::vector<uint8_t> direct(W * H, 0xA5);
      const ReadBMPFrameResult read = ReadBMPFrame(path, scratch, direct, W, H);
      EXPECT_TRUE(direct == want) << W << "x" << H;
      // The reported extent is the file's own, even when the frame was too small to hold it.
      EXPECT_EQ(read.extent.width, e.width);
      EXPECT_EQ(read.extent.height, e.height);
      EXPECT_EQ(read.read.error_out.code, full.error_out.code);
      EXPECT_EQ(read.read.error_out.source, full.error_out.source);
    }
  }
}

}  // namespace
}  // namespace pca
