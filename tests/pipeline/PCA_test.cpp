// End-to-end runs of the pipeline unit on small folders built in code.

#include "pipeline/PCA.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_fixtures.h"

namespace fs = std::filesystem;

namespace pca {
namespace {

using test::folder_names;
using test::options_for;
using test::OutputImage;
using test::random_levels;
using test::read_output;
using test::TempDir;
using test::write_grey;

// Path expected for component k, counted from 1 and without leading zeros. It is built here rather
// than taken from the report, so the tests check the naming as well.
std::string out_path(const fs::path& dir, int k) {
  return (dir / (std::to_string(k) + "_PCA.bmp")).string();
}

// Two frames: component 1 is ±(a − b)/√2 and component 2 vanishes up to rounding.
TEST(PCA_test, two_frames_give_the_scaled_difference) {
  TempDir dir;
  // a − b takes the values 10·p with p in {0, 1, 3, 5}, so the stretched levels are
  // 0, 51, 153 and 255 without any tie to round.
  const std::vector<std::vector<uint8_t>> p = {{0, 1, 3, 5, 1}, {5, 3, 0, 0, 1}, {1, 1, 3, 5, 0}};
  // The second declarator copies the first, so b starts with the same 3 x 5 shape.
  std::vector<std::vector<uint8_t>> a(3, std::vector<uint8_t>(5)), b = a;
  double s = 0.0;
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 5; ++x) {
      // The base changes with the column, so both frames have structure that only their difference
      // removes. The largest value in a is 121 + 50 = 171, so the cast to a byte does not wrap.
      b[y][x] = static_cast<uint8_t>(100 + 7 * x);
      a[y][x] = static_cast<uint8_t>(b[y][x] + 10 * p[y][x]);
      // Less the mean of the two frames, a pixel is +d/2 in a and -d/2 in b. The 2 x 2 matrix of
      // products is then s and -s, with eigenvalues 2s and 0. Here s is 25 * 107 = 2675, so the
      // first eigenvalue is 5350, not divided by the number of pixels.
      s += std::pow(10.0 * p[y][x] / 2.0, 2);
    }
  }
  write_grey(dir.path(), "a.bmp", a);
  write_grey(dir.path(), "b.bmp", b);

  // The arguments after the folder are the component count, the start and the exclusive end.
  const RunReport r = run_pca(options_for(dir.path(), 2, 0, 2));
  ASSERT_EQ(r.selection_count, 2);
  EXPECT_EQ(r.width, 5u);
  EXPECT_EQ(r.height, 3u);
  ASSERT_EQ(r.eigenvalues.size(), 2u);
  EXPECT_NEAR(r.eigenvalues[0], 2 * s, 1e-9 * s);
  EXPECT_NEAR(r.eigenvalues[1], 0.0, 1e-9 * s);
  EXPECT_NEAR(r.eigenvalue_sum, 2 * s, 1e-9 * s);
  ASSERT_EQ(r.eigenvectors.size(), 2u);
  ASSERT_EQ(r.eigenvectors[0].size(), 2u);
  // An eigenvector's sign is arbitrary, so only the size of the first entry is fixed; the second
  // must be its negative.
  EXPECT_NEAR(std::abs(r.eigenvectors[0][0]), 1 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(r.eigenvectors[0][1], -r.eigenvectors[0][0], 1e-12);
  ASSERT_EQ(r.outputs.size(), 2u);
  EXPECT_NEAR(r.outputs[0].variance_share, 1.0, 1e-12);
  EXPECT_NEAR(r.outputs[1].variance_share, 0.0, 1e-12);

  const OutputImage img = read_output(out_path(dir.path(), 1));
  ASSERT_TRUE(img.ok);
  ASSERT_EQ(img.width, 5u);
  ASSERT_EQ(img.height, 3u);
  const bool rising = r.eigenvectors[0][0] > 0;  // component = sign · (a − b)/√2
  // Indexed by p, as p / 5 * 255: 1 gives 51, 3 gives 153 and 5 gives 255. The entries for 2 and 4
  // only fill the gaps, since p does not take those values.
  const uint8_t level_of[] = {0, 51, 0, 153, 0, 255};
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 5; ++x) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      const uint8_t level = level_of[p[y][x]];
      // With the opposite sign the smallest and largest values change places, which mirrors the
      // levels.
      const uint8_t expect = rising ? level : static_cast<uint8_t>(255 - level);
      // Multiplying by 0x010101 copies the level into the three colour channels, so 51 becomes
      // 0x333333.
      EXPECT_EQ(img.at(x, y), expect * 0x010101u);
    }
  }
  // The second component is rounding noise; its file exists with the frame's size.
  const OutputImage second = read_output(out_path(dir.path(), 2));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.width, 5u);
  EXPECT_EQ(second.height, 3u);
}

TEST(PCA_test, one_frame_gives_palette_entry_zero_everywhere) {
  TempDir dir;
  test::BmpSpec s;
  s.width = 3;
  s.height = 2;
  s.bit_depth = 8;
  s.palette = test::grey_palette();
  // Entry 0 gets a colour that is not grey, so finding it in the output proves that the pixel went
  // through the palette at index 0.
  s.palette[0] = 0x123456;
  s.pixels_top_down = {{9, 200, 31}, {4, 77, 250}};
  test::write_file(dir.path() / "only.bmp", test::build_bmp(s));

  const RunReport r = run_pca(options_for(dir.path(), 3, 0, 1));
  EXPECT_EQ(r.components, 1);
  ASSERT_EQ(r.eigenvalues.size(), 1u);
  // A single frame equals its own mean, so nothing remains after subtracting it: the eigenvalue is
  // exactly 0 and the component is flat.
  EXPECT_EQ(r.eigenvalues[0], 0.0);
  const OutputImage img = read_output(out_path(dir.path(), 1));
  ASSERT_TRUE(img.ok);
  ASSERT_EQ(img.pixels.size(), 6u);
  for (Color c : img.pixels) EXPECT_EQ(c, 0x123456u);
  // Three components were asked for, but one frame can give only one, and no file is left for the
  // others.
  EXPECT_FALSE(fs::exists(out_path(dir.path(), 2)));
}

TEST(PCA_test, twenty_files_eleven_to_fifteen_select_positions_eleven_to_fourteen) {
  TempDir dir;
  for (uint32_t i = 0; i < 20; ++i) {
    char name[32];
    // Four padded digits make the order of names equal to the order of numbers, so frame0011.bmp
    // lands at position 11.
    std::snprintf(name, sizeof name, "frame%04u.bmp", i);
    write_grey(dir.path(), name, random_levels(4, 3, i));
  }
  const RunReport r = run_pca(options_for(dir.path(), 5, 11, 15));
  ASSERT_EQ(r.frames.size(), 20u);
  EXPECT_EQ(r.selection_start, 11);
  EXPECT_EQ(r.selection_count, 4);
  for (const FrameReport& f : r.frames) {
    SCOPED_TRACE(f.name);
    // The end, 15, is exclusive, so four positions are selected.
    const bool in = f.position >= 11 && f.position <= 14;
    EXPECT_EQ(f.selected, in);
    EXPECT_EQ(f.decoded, in);  // the others had only their headers read
    EXPECT_EQ(f.status, FrameStatus::read);
  }
  EXPECT_EQ(r.frames[11].name, "frame0011.bmp");
  EXPECT_EQ(r.frames[14].name, "frame0014.bmp");
  // Four frames: four components at most.
  EXPECT_EQ(r.components, 4);
  ASSERT_EQ(r.eigenvectors.size(), 4u);
  // Each eigenvector has one entry per selected frame, not per listed file.
  for (const auto& v : r.eigenvectors) EXPECT_EQ(v.size(), 4u);
  EXPECT_TRUE(fs::exists(out_path(dir.path(), 4)));
  EXPECT_FALSE(fs::exists(out_path(dir.path(), 5)));
}

// Selections at and past the edges, through the whole run: which frames, and how many files.
TEST(PCA_test, selection_edges) {
  // start and end are the request; s and n are the selection start and count expected in the
  // report.
  struct Case {
    int32_t start, end;
    int32_t s, n;
  };
  // The length is end minus start, taken before clipping. Thus -2 to 3 has length 5 and, moved to
  // start 0, still selects 5 frames, while 3 to 100 has length 97 and is cut to the 3 files left
  // of 6.
  const Case cases[] = {
      {-2, 3, 0, 5},          // a negative start keeps the length
      {3, 100, 3, 3},         // the end past the last file
      {4, 4, 4, 0},           // empty
      {5, 2, 5, 0},           // end before start
      {6, 9, 6, 0},           // start at F
      {9, 12, 6, 0},          // start beyond F
      {-1, INT32_MAX, 0, 0},  // the length overflows to a negative value
  };
  TempDir dir;
  for (uint32_t i = 0; i < 6; ++i) {
    write_grey(dir.path(), test::numbered_name("f", i), random_levels(3, 2, 40 + i));
  }
  // The outputs go to a folder of their own; written beside the frames they would be listed by the
  // next case and change its positions.
  fs::path out = dir.path() / "out";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " .. " << c.end);
    // Emptied for each case, so the files counted below come from this run alone.
    fs::remove_all(out);
    fs::create_directory(out);
    RunOptions o = options_for(dir.path(), 10, c.start, c.end);
    o.output_folder = out.string();
    const RunReport r = run_pca(o);
    EXPECT_EQ(r.selection_start, c.s);
    EXPECT_EQ(r.selection_count, c.n);
    // The subtraction is done unsigned because the last case would overflow int32_t, which is
    // undefined for signed values. Unsigned, it wraps to 2147483648, the bit pattern of the
    // smallest int32_t.
    EXPECT_EQ(r.selection_length,
              static_cast<int32_t>(static_cast<uint32_t>(c.end) - static_cast<uint32_t>(c.start)));
    // Ten components are asked for, more than any case selects, so there is one file for each
    // selected frame.
    EXPECT_EQ(folder_names(out).size(), static_cast<std::size_t>(c.n));
    EXPECT_EQ(r.width, 3u);  // sizes are handed on also when nothing is selected
    EXPECT_EQ(r.height, 2u);
  }
}

TEST(PCA_test, smaller_frames_are_padded_top_left) {
  TempDir dir;
  // a: 3 x 2 of 200, b: 5 x 4 of 0 except one pixel. Padded, a − b is 200 on the top-left
  // 3 x 2 block (less b's pixel), 0 elsewhere.
  write_grey(dir.path(), "a.bmp", {{200, 200, 200}, {200, 200, 200}});
  std::vector<std::vector<uint8_t>> b(4, std::vector<uint8_t>(5, 0));
  // This is b's bottom right pixel. It lies outside a's 3 x 2 block, so a counts as 0 there and
  // the difference is -100.
  b[3][4] = 100;
  write_grey(dir.path(), "b.bmp", b);
  // An unselected larger file still widens the frames.
  write_grey(dir.path(), "c.bmp", random_levels(6, 5, 3));

  // Only positions 0 and 1 are selected; c.bmp at position 2 adds its 6 x 5 size and nothing else.
  const RunReport r = run_pca(options_for(dir.path(), 1, 0, 2));
  EXPECT_EQ(r.width, 6u);
  EXPECT_EQ(r.height, 5u);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0].width, 3u);
  EXPECT_EQ(r.frames[0].height, 2u);
  EXPECT_EQ(r.frames[2].width, 6u);

  const OutputImage img = read_output(out_path(dir.path(), 1));
  ASSERT_TRUE(img.ok);
  ASSERT_EQ(img.width, 6u);
  ASSERT_EQ(img.height, 5u);
  // a − b: 200 (top-left block), 0 (rest), −100 (b's pixel). Levels over [−100, 200]:
  // 255, 85, 0 when rising.
  const bool rising = r.eigenvectors[0][0] > 0;
  for (std::size_t y = 0; y < 5; ++y) {
    for (std::size_t x = 0; x < 6; ++x) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      // The range from -100 to 200 is 300 wide, so a difference of 0 maps to 100 / 300 * 255 = 85.
      // The padding that c.bmp causes has the same difference and so the same level.
      uint8_t level = (x < 3 && y < 2) ? 255 : 85;
      if (x == 4 && y == 3) level = 0;
      if (!rising) level = static_cast<uint8_t>(255 - level);
      EXPECT_EQ(img.at(x, y), level * 0x010101u);
    }
  }
}

// The palette comes from the last listed file, selected or not.
TEST(PCA_test, palette_of_the_last_file) {
  // Two 4 x 2 frames to analyse; each block below adds its own z.bmp, which sorts last and so
  // supplies the palette.
  const auto two_frames = [](const fs::path& dir) {
    write_grey(dir, "a.bmp", {{0, 50, 100, 150}, {200, 250, 10, 20}});
    write_grey(dir, "b.bmp", {{90, 40, 30, 150}, {0, 5, 100, 255}});
  };
  {
    SCOPED_TRACE("red ramp of an unselected 8-bit file");
    TempDir dir;
    two_frames(dir.path());
    test::BmpSpec s;
    s.width = 1;
    s.height = 1;
    s.bit_depth = 8;
    // Entry k is pure red of strength k, so the red channel of an output pixel shows its level
    // directly.
    for (uint32_t k = 0; k < 256; ++k) s.palette.push_back(k << 16);
    s.pixels_top_down = {{0}};
    test::write_file(dir.path() / "z.bmp", test::build_bmp(s));
    const RunReport r = run_pca(options_for(dir.path(), 1, 0, 2));
    EXPECT_EQ(r.palette_entries, 256u);
    const OutputImage img = read_output(out_path(dir.path(), 1));
    ASSERT_TRUE(img.ok);
    bool saw_black = false, saw_full_red = false;
    for (Color c : img.pixels) {
      // Green and blue must stay 0, which would fail if the grey palette of a.bmp or b.bmp had
      // been used.
      EXPECT_EQ(c & 0x00FFFFu, 0u);
      saw_black |= c == 0;
      saw_full_red |= c == 0xFF0000u;
    }
    EXPECT_TRUE(saw_black);
    // The stretch reaches both ends of the range, so level 0 gives black and level 255 gives full
    // red.
    EXPECT_TRUE(saw_full_red);
  }
  {
    SCOPED_TRACE("16 entries of a 4-bit file: levels past 15 are black");
    TempDir dir;
    two_frames(dir.path());
    test::BmpSpec s;
    s.width = 2;
    s.height = 1;
    s.bit_depth = 4;
    // Adding 1 keeps entry 0 from being black: it is 0x000001 and entry 15 is 0xF0F0F1. A black
    // pixel can then only come from a level without an entry.
    for (uint32_t k = 0; k < 16; ++k) s.palette.push_back(0x101010u * k + 0x000001u);
    // At 4 bits per pixel one byte holds both pixels of the row.
    s.pixels_top_down = {{0x12}};
    test::write_file(dir.path() / "z.bmp", test::build_bmp(s));
    const RunReport r = run_pca(options_for(dir.path(), 1, 0, 2));
    EXPECT_EQ(r.palette_entries, 16u);
    const OutputImage img = read_output(out_path(dir.path(), 1));
    ASSERT_TRUE(img.ok);
    std::size_t entry0 = 0, black = 0;
    for (Color c : img.pixels) {
      const bool entry = std::find(s.palette.begin(), s.palette.end(), c) != s.palette.end();
      EXPECT_TRUE(entry || c == 0) << std::hex << c;
      entry0 += c == 0x000001u;
      black += c == 0;
    }
    EXPECT_GE(entry0, 1u);  // the minimum takes entry 0
    EXPECT_GE(black, 1u);   // the maximum, level 255, has no entry
  }
  {
    SCOPED_TRACE("a 24-bit last file has no palette: every image black");
    TempDir dir;
    two_frames(dir.path());
    test::write_file(dir.path() / "z.bmp", test::random_frame(24, 2, 2, 5));
    const RunReport r = run_pca(options_for(dir.path(), 2, 0, 2));
    EXPECT_EQ(r.palette_entries, 0u);
    for (int k = 1; k <= 2; ++k) {
      const OutputImage img = read_output(out_path(dir.path(), k));
      ASSERT_TRUE(img.ok);
      // The outputs have the 4 pixel width of the frames, not the 2 of the file that is last in
      // the list.
      EXPECT_EQ(img.width, 4u);
      for (Color c : img.pixels) EXPECT_EQ(c, 0u);
    }
  }
}

TEST(PCA_test, more_components_than_frames_and_the_tenth_name) {
  TempDir dir;
  for (uint32_t i = 0; i < 12; ++i) {
    write_grey(dir.path(), test::numbered_name("f", 100 + i), random_levels(3, 3, 70 + i));
  }
  // Fifty components are asked for and positions 0 to 10 selected, so the number of frames sets
  // the limit; the twelfth file stays out.
  PCA(dir.path().string(), 50, 0, 11);
  // Eleven frames give eleven components: 1_PCA.bmp .. 11_PCA.bmp, no leading zeros.
  for (int k = 1; k <= 11; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(read_output(out_path(dir.path(), k)).ok);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "10_PCA.bmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "010_PCA.bmp"));
  EXPECT_FALSE(fs::exists(out_path(dir.path(), 12)));
}

TEST(PCA_test, folders_that_give_no_frames_write_nothing) {
  {
    SCOPED_TRACE("empty folder");
    TempDir dir;
    // A file that is not a bitmap shows that the folder was listed and its content filtered.
    test::write_file(dir.path() / "notes.txt", std::vector<uint8_t>{1, 2, 3});
    const RunReport r = run_pca(options_for(dir.path(), 5, 0, 10));
    // An empty folder is not an error of listing; only a folder that cannot be listed gets that
    // status.
    EXPECT_NE(r.outcome.status, pca::RunStatus::folder_not_listed);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.width, 0u);
    EXPECT_EQ(r.height, 0u);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"notes.txt"});
  }
  {
    SCOPED_TRACE("missing folder");
    TempDir dir;
    const RunReport r = run_pca(options_for(dir.path() / "absent", 5, 0, 10));
    EXPECT_EQ(r.outcome.status, pca::RunStatus::folder_not_listed);
    EXPECT_TRUE(r.outputs.empty());
    // PCA must cope with the missing folder as well, and the check after it shows that neither
    // call creates anything.
    PCA((dir.path() / "absent").string(), 5, 0, 10);
    EXPECT_TRUE(folder_names(dir.path()).empty());
  }
  {
    SCOPED_TRACE("a file named as the folder");
    TempDir dir;
    write_grey(dir.path(), "x.bmp", {{1, 2}});
    const RunReport r = run_pca(options_for(dir.path() / "x.bmp", 5, 0, 10));
    EXPECT_EQ(r.outcome.status, pca::RunStatus::folder_not_listed);
    EXPECT_TRUE(r.frames.empty());
  }
  {
    SCOPED_TRACE("empty folder text never means the current directory");
    TempDir dir;
    write_grey(dir.path(), "a.bmp", {{1, 2}, {3, 4}});
    write_grey(dir.path(), "b.bmp", {{5, 2}, {3, 9}});
    const fs::path before = fs::current_path();
    // Makes the folder with two usable frames the current one, so a run that took the empty text
    // for "." would find them and write files.
    fs::current_path(dir.path());
    const RunReport r = run_pca(options_for("", 5, 0, 10));
    PCA("", 5, 0, 10);
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before later tests run.
    fs::current_path(before);
    EXPECT_EQ(r.outcome.status, pca::RunStatus::folder_not_listed);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a.bmp", "b.bmp"}));
  }
}

TEST(PCA_test, trailing_separators_write_the_same_names) {
  TempDir dir;
  write_grey(dir.path(), "a.bmp", {{1, 2, 3}});
  write_grey(dir.path(), "b.bmp", {{3, 1, 2}});
  for (const std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE("suffix '" + suffix + "'");
    // From the second pass on, the folder also holds 1_PCA.bmp, which is listed first and so is
    // selected. The test therefore compares only paths and not pixels.
    const RunReport r = run_pca(options_for(dir.path().string() + suffix, 1, 0, 2));
    // The separators at the end are dropped, so the joined path has exactly one.
    EXPECT_EQ(r.output_folder, dir.path().string());
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0].path, dir.path().string() + "/1_PCA.bmp");
    EXPECT_TRUE(r.outputs[0].written);
  }
}

// The written images match the pattern, so a second run counts them among the frames.
TEST(PCA_test, second_run_lists_the_first_runs_outputs) {
  TempDir dir;
  for (uint32_t i = 0; i < 3; ++i) {
    write_grey(dir.path(), test::numbered_name("frame", i), random_levels(4, 2, 90 + i));
  }
  PCA(dir.path().string(), 2, 0, 3);
  // The bytes are kept now because the second run writes to the same name.
  const auto first = test::read_file(dir.path() / "1_PCA.bmp");
  // The folder now holds the three frames and the two outputs, so an end of 5 selects them all.
  const RunReport r = run_pca(options_for(dir.path(), 2, 0, 5));
  ASSERT_EQ(r.frames.size(), 5u);
  // Digits sort before letters, so the outputs move the original frames up by two positions.
  EXPECT_EQ(r.frames[0].name, "1_PCA.bmp");
  EXPECT_EQ(r.frames[1].name, "2_PCA.bmp");
  EXPECT_EQ(r.frames[2].name, "frame0.bmp");
  for (const auto& f : r.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
  EXPECT_EQ(r.selection_count, 5);
  // 24-bit outputs carry no palette and frame2.bmp is last: the grey palette stays.
  EXPECT_EQ(r.palette_entries, 256u);
  // The first image changes because the earlier outputs now take part in the analysis.
  EXPECT_NE(test::read_file(dir.path() / "1_PCA.bmp"), first);
}

// A file that cannot be read keeps its position and counts as an all-zero frame.
TEST(PCA_test, unreadable_frames_keep_their_positions) {
  const auto a = random_levels(4, 3, 11);
  const auto d = random_levels(4, 3, 12);
  const std::vector<std::vector<uint8_t>> zeros(3, std::vector<uint8_t>(4, 0));
  // Two folders with the same names and the same good frames. Where broken has a file that cannot
  // be read, plain has a frame of zeros, so equal outputs prove that the two are treated alike.
  TempDir broken, plain;
  write_grey(broken.path(), "a.bmp", a);
  test::write_file(broken.path() / "b.bmp", std::vector<uint8_t>{});  // zero bytes
  test::BmpSpec compressed;
  compressed.width = 4;
  compressed.height = 3;
  compressed.bit_depth = 8;
  // The frame differs from an ordinary 8-bit one in this field, and the run must refuse it by its
  // header.
  compressed.compression = 1;
  compressed.palette = test::grey_palette();
  compressed.pixels_top_down = a;
  test::write_file(broken.path() / "c.bmp", test::build_bmp(compressed));
  // The last file is a good one in both folders, so the palette does not depend on the broken
  // files.
  write_grey(broken.path(), "d.bmp", d);

  write_grey(plain.path(), "a.bmp", a);
  write_grey(plain.path(), "b.bmp", zeros);
  write_grey(plain.path(), "c.bmp", zeros);
  write_grey(plain.path(), "d.bmp", d);

  const RunReport r = run_pca(options_for(broken.path(), 4, 0, 4));
  ASSERT_EQ(r.frames.size(), 4u);
  EXPECT_EQ(r.frames[0].status, FrameStatus::read);
  // Only the failure and its error flag are required for the file of zero bytes; the exact status
  // is left open.
  EXPECT_NE(r.frames[1].status, FrameStatus::read);
  EXPECT_TRUE(r.frames[1].error.status);
  EXPECT_EQ(r.frames[2].status, FrameStatus::header_rejected);
  EXPECT_EQ(r.frames[2].error.code, 16);
  EXPECT_EQ(r.frames[3].status, FrameStatus::read);
  // Broken frames still count, so d.bmp stays at position 3 and four components are possible.
  EXPECT_EQ(r.selection_count, 4);

  PCA(plain.path().string(), 4, 0, 4);
  ASSERT_EQ(r.outputs.size(), 4u);
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    // Whole files are compared, so size, palette colours and the sign of each component must all
    // agree.
    EXPECT_EQ(test::read_file(out_path(broken.path(), k)),
              test::read_file(out_path(plain.path(), k)));
  }
}

TEST(PCA_test, listing_order_case_and_kinds_of_entry) {
  TempDir dir;
  const auto frame = [&](const std::string& name, uint32_t seed) {
    write_grey(dir.path(), name, random_levels(2, 2, seed));
  };
  frame("b.bmp", 1);
  frame("A.BMP", 2);
  frame("a.bmp", 3);
  frame("C.Bmp", 4);
  frame("_x.bmp", 5);
  // This name and the next only resemble the pattern: one goes on after .bmp and the other has no
  // dot.
  frame("a.bmpx", 6);
  frame("bmp", 7);
  fs::create_directory(dir.path() / "sub.bmp");
  // The target is relative, so it is resolved from the link's own folder and points to b.bmp
  // there. A link to a regular file is listed, while the dangling link and the link to a folder
  // are not.
  fs::create_symlink("b.bmp", dir.path() / "link.bmp");
  fs::create_symlink("nowhere.bmp", dir.path() / "dangling.bmp");
  fs::create_directory_symlink("sub.bmp", dir.path() / "dirlink.bmp");
  // Opening a named pipe for reading waits for a writer, so the listing must leave it out by its
  // kind or the run could hang.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.bmp").c_str(), 0600), 0);

  // No components are asked for, since only the listing matters here.
  const RunReport r = run_pca(options_for(dir.path(), 0, 0, 100));
  std::vector<std::string> names;
  for (const auto& f : r.frames) names.push_back(f.name);
  // Letters compare as lower case ("_" sorts before letters then), bytes break ties.
  EXPECT_EQ(names,
            (std::vector<std::string>{"_x.bmp", "A.BMP", "a.bmp", "b.bmp", "C.Bmp", "link.bmp"}));
  for (const auto& f : r.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
}

// run_pca with default options writes byte for byte what PCA writes.
TEST(PCA_test, run_pca_writes_what_PCA_writes) {
  TempDir one, two;
  for (uint32_t i = 0; i < 5; ++i) {
    // Depths alternate between 8 and 24 bits. The last file, number 4, is an 8-bit one, so the
    // outputs have a palette to draw from.
    const auto bytes = test::random_frame(i % 2 == 0 ? 8 : 24, 7, 5, 300 + i);
    test::write_file(one.path() / test::numbered_name("f", i), bytes);
    test::write_file(two.path() / test::numbered_name("f", i), bytes);
  }
  // Positions 1 to 4 are selected, so the first file is left out and the three components stay
  // below the limit of four.
  PCA(one.path().string(), 3, 1, 5);
  const RunReport r = run_pca(options_for(two.path(), 3, 1, 5));
  ASSERT_EQ(r.outputs.size(), 3u);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const auto bytes = test::read_file(out_path(one.path(), k));
    // Two empty results would compare equal, so the check below needs this one to mean anything.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes, test::read_file(out_path(two.path(), k)));
  }
  // Comparing the names as well shows that neither way of running leaves an extra file behind.
  EXPECT_EQ(folder_names(one.path()), folder_names(two.path()));
}

}  // namespace
}  // namespace pca
