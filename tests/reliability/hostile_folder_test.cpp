// Folders that anyone may have filled: entries that are not frames, files that cannot be
// read, sizes that cannot be held, many frames and awkward names. Each test states the
// outcome in its name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "input/units/input_units.h"
#include "pipeline/PCA.h"
#include "reliability_support.h"

namespace pca::test {
namespace {

RunReport run(const fs::path& folder, int32_t components, int32_t start, int32_t end) {
  RunOptions options;
  options.folder = folder.string();
  options.components = components;
  options.start = start;
  options.end = end;
  return run_pca(options);
}

std::vector<std::string> listed_names(const RunReport& report) {
  std::vector<std::string> names;
  for (const auto& f : report.frames) names.push_back(f.name);
  return names;
}

void expect_all_written(const RunReport& report, std::size_t count) {
  ASSERT_EQ(report.outputs.size(), count);
  for (const auto& out : report.outputs) {
    SCOPED_TRACE(out.path);
    EXPECT_TRUE(out.written) << out.error.code << " " << out.error.source;
    EXPECT_EQ(complete_component_file(read_file(out.path), report.width, report.height), "");
  }
}

TEST(run_pca_hostile_folder_test, sub_folder_named_bmp_is_neither_listed_nor_entered) {
  TempDir dir;
  write_frame(dir.path() / "a.bmp", 3, 2, 1);
  write_frame(dir.path() / "c.bmp", 3, 2, 2);
  fs::create_directory(dir.path() / "x.bmp");
  write_frame(dir.path() / "x.bmp" / "inner.bmp", 5, 5, 3);

  const RunReport report = run(dir.path(), 1, 0, 10);
  EXPECT_EQ(listed_names(report), (std::vector<std::string>{"a.bmp", "c.bmp"}));
  EXPECT_EQ(report.width, 3u);
  EXPECT_EQ(report.height, 2u);
  expect_all_written(report, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "x.bmp" / "1_PCA.bmp"));
}

TEST(run_pca_hostile_folder_test, fifo_named_bmp_is_not_listed_never_opened_and_no_hang) {
  TempDir dir;
  write_frame(dir.path() / "a.bmp", 3, 2, 1);
  write_frame(dir.path() / "b.bmp", 3, 2, 2);
  const fs::path fifo = dir.path() / "x.bmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  std::atomic<bool> done{false};
  RunReport report;
  std::thread worker([&] {
    report = run(dir.path(), 1, 0, 10);
    done = true;
  });
  // Watchdog: a reader blocked opening the FIFO is released by opening its other end, so
  // a hang fails the test instead of stalling the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool opened_by_run = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {  // succeeds only while someone has the FIFO open for reading
      opened_by_run = true;
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool hung = !done;
  if (hung) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  worker.join();
  EXPECT_FALSE(hung) << "the run blocked on the FIFO";
  EXPECT_FALSE(opened_by_run) << "the run opened the FIFO";
  EXPECT_EQ(listed_names(report), (std::vector<std::string>{"a.bmp", "b.bmp"}));
  expect_all_written(report, 1);
}

TEST(run_pca_hostile_folder_test, dangling_link_is_not_listed_and_a_link_to_a_frame_is) {
  TempDir dir;
  TempDir elsewhere;
  write_frame(dir.path() / "a.bmp", 3, 2, 1);
  write_frame(elsewhere.path() / "target.bmp", 3, 2, 2);
  fs::create_symlink(dir.path() / "missing.bmp", dir.path() / "b_dangling.bmp");
  fs::create_symlink(elsewhere.path() / "target.bmp", dir.path() / "c_linked.bmp");
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "d_dir_link.bmp");

  const RunReport report = run(dir.path(), 1, 0, 10);
  EXPECT_EQ(listed_names(report), (std::vector<std::string>{"a.bmp", "c_linked.bmp"}));
  ASSERT_EQ(report.frames.size(), 2u);
  EXPECT_EQ(report.frames[1].status, FrameStatus::read);
  expect_all_written(report, 1);
  // The output goes into the folder itself, never through a link into another one.
  EXPECT_FALSE(fs::exists(elsewhere.path() / "1_PCA.bmp"));
}

// PNG and TIFF frames by content among entries that are no frame files: only regular files
// (links to them included) are listed, an empty one keeps its place as a rejected frame, and
// a file swapped for a FIFO after the listing is opened without blocking and not read.
TEST(run_pca_hostile_folder_test, frames_by_content_among_other_entries_and_a_fifo_swapped_in) {
  for (const FrameKind kind : {FrameKind::png, FrameKind::tiff}) {
    const std::string ext = extension_of(kind);
    SCOPED_TRACE(ext);
    TempDir dir;
    TempDir elsewhere;
    TempDir out;
    const fs::path d = dir.path();
    write_file(d / ("a." + ext), seeded_frame_as(kind, 5, 4, 1));
    fs::create_symlink(d / ("missing." + ext), d / ("b_dangling." + ext));
    write_file(elsewhere.path() / ("target." + ext), seeded_frame_as(kind, 5, 4, 2));
    fs::create_symlink(elsewhere.path() / ("target." + ext), d / ("c_linked." + ext));
    fs::create_directory(d / ("d_folder." + ext));
    ASSERT_EQ(::mkfifo((d / ("e_fifo." + ext)).c_str(), 0644), 0);
    write_file(d / ("f_empty." + ext), std::vector<uint8_t>{});
    write_file(d / ("g." + ext), seeded_frame_as(kind, 5, 4, 3));
    write_file(d / ("h." + ext), seeded_frame_as(kind, 5, 4, 4));

    RunOptions o;
    o.folder = d.string();
    o.output_folder = out.path().string();
    o.input = FrameInput::by_content;
    o.components = 1;
    o.start = 1;
    o.end = 100;
    // Once the first frame's header is read, g is swapped for a FIFO.
    bool swapped = false;
    std::atomic<bool> done{false};
    RunReport report;
    std::thread worker([&] {
      report = run_pca(o, [&](const ProgressEvent& e) {
        if (e.kind != ProgressEvent::Kind::frame_read || swapped) return;
        swapped = true;
        fs::remove(d / ("g." + ext));
        ::mkfifo((d / ("g." + ext)).c_str(), 0644);
      });
      done = true;
    });
    // Watchdog: a reader blocked on a FIFO is released by opening its other end, so that a
    // hang fails the test instead of stalling the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool hung = !done;
    while (!done) {  // each blocked open is released; a later one may block again
      for (const char* fifo : {"e_fifo.", "g."}) {
        const int fd = ::open((d / (fifo + ext)).c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    EXPECT_FALSE(hung) << "the run blocked on a FIFO";
    EXPECT_TRUE(swapped);
    EXPECT_EQ(listed_names(report),
              (std::vector<std::string>{"a." + ext, "c_linked." + ext, "f_empty." + ext, "g." + ext,
                                        "h." + ext}));
    ASSERT_EQ(report.frames.size(), 5u);
    EXPECT_EQ(report.frames[1].status, FrameStatus::read);
    EXPECT_EQ(report.frames[2].status, FrameStatus::header_rejected);
    EXPECT_NE(report.frames[3].status, FrameStatus::read) << "the FIFO was read as a frame";
    EXPECT_EQ(report.frames[4].status, FrameStatus::read);
    ASSERT_EQ(report.outputs.size(), 1u);
    EXPECT_TRUE(report.outputs[0].written) << report.outputs[0].error.source;
  }
}

TEST(run_pca_hostile_folder_test, unreadable_file_keeps_its_position_as_an_empty_record) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: file permissions do not stop reading";
  }
  TempDir dir;
  write_frame(dir.path() / "a.bmp", 3, 2, 1);
  write_frame(dir.path() / "b.bmp", 3, 2, 2);
  write_frame(dir.path() / "c.bmp", 3, 2, 3);
  fs::permissions(dir.path() / "b.bmp", fs::perms::none);

  const RunReport report = run(dir.path(), 2, 0, 3);
  fs::permissions(dir.path() / "b.bmp", fs::perms::owner_all);
  ASSERT_EQ(report.frames.size(), 3u);
  EXPECT_EQ(report.frames[1].name, "b.bmp");
  EXPECT_EQ(report.frames[1].status, FrameStatus::cannot_open);
  EXPECT_TRUE(report.frames[1].selected);
  EXPECT_EQ(report.frames[1].width, 0u);
  EXPECT_EQ(report.frames[1].height, 0u);
  EXPECT_EQ(report.selection_count, 3);
  expect_all_written(report, 2);
}

TEST(run_pca_hostile_folder_test, zero_byte_file_is_listed_as_a_rejected_empty_frame) {
  TempDir dir;
  write_frame(dir.path() / "a.bmp", 3, 2, 1);
  write_file(dir.path() / "b.bmp", std::vector<uint8_t>{});
  write_frame(dir.path() / "c.bmp", 3, 2, 3);

  const RunReport report = run(dir.path(), 2, 0, 3);
  ASSERT_EQ(report.frames.size(), 3u);
  EXPECT_EQ(report.frames[1].status, FrameStatus::header_rejected);
  EXPECT_EQ(report.frames[1].error.code, error_code::kHeaderRejected);
  EXPECT_EQ(report.frames[1].width, 0u);
  EXPECT_EQ(report.frames[1].height, 0u);
  EXPECT_EQ(report.width, 3u);
  EXPECT_EQ(report.height, 2u);
  expect_all_written(report, 2);
}

// Headers that declare far more pixels than the file holds, each in a file of 60 bytes.
struct HugeCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint16_t depth;
};
constexpr HugeCase kHugeCases[] = {
    {"2^31 x 2^31 at 8 bits", 1u << 31, 1u << 31, 8},
    {"2^31 x 2^31 at 24 bits", 1u << 31, 1u << 31, 24},
    {"2^32-1 x 2^32-1 at 32 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, 32},
    {"30000 x 30000 at 24 bits", 30000, 30000, 24},
    {"2^31 x 1 at 8 bits", 1u << 31, 1, 8},
};

std::vector<uint8_t> sixty_byte_header(uint32_t width, uint32_t height, uint16_t depth) {
  BmpSpec s;
  s.width = width;
  s.height = height;
  s.bit_depth = depth;
  s.data_offset = 54;
  std::vector<uint8_t> bytes = build_bmp(s);
  bytes.resize(60, 0x5A);
  return bytes;
}

TEST(run_pca_hostile_folder_test, header_declaring_2_gib_or_more_is_refused_without_allocating) {
  for (const auto& c : kHugeCases) {
    SCOPED_TRACE(c.name);
    for (const bool selected : {true, false}) {
      SCOPED_TRACE(selected ? "selected" : "outside the selection");
      TempDir dir;
      write_frame(dir.path() / "a.bmp", 3, 2, 1);
      write_file(dir.path() / "b.bmp", sixty_byte_header(c.width, c.height, c.depth));
      write_frame(dir.path() / "c.bmp", 3, 2, 3);
      ASSERT_EQ(fs::file_size(dir.path() / "b.bmp"), 60u);

      const long rss_before = peak_rss_kib();
      const RunReport report = selected ? run(dir.path(), 2, 0, 3) : run(dir.path(), 1, 2, 3);
      const long rss_growth = peak_rss_kib() - rss_before;

      EXPECT_FALSE(report.outcome.out_of_memory())
          << "refused by a failed allocation, not by a check";
      ASSERT_EQ(report.frames.size(), 3u);
      EXPECT_EQ(report.frames[1].status, FrameStatus::size_refused);
      EXPECT_EQ(report.frames[1].error.code, error_code::kMemoryFull);
      EXPECT_EQ(report.frames[1].width, 0u);
      EXPECT_EQ(report.frames[1].height, 0u);
      EXPECT_EQ(report.width, 3u);
      EXPECT_EQ(report.height, 2u);
      EXPECT_LT(rss_growth, 64 * 1024) << "peak resident memory grew by " << rss_growth << " KiB";
      expect_all_written(report, selected ? 2 : 1);
    }
  }
}

// A 1-bit header of 40000 x H with a 2-entry table and no rows: the width's low 16 bits read
// negative, so it draws 0 x H, and its stored rows (5000 bytes each) can be held, although
// its rendering at the header's own sizes would be 2 GiB or more from H = 17896.
TEST(run_pca_hostile_folder_test, header_is_held_by_what_it_stores_and_draws) {
  for (const uint32_t height : {17895u, 17896u}) {
    SCOPED_TRACE(height);
    TempDir dir;
    write_frame(dir.path() / "a.bmp", 1, 1, 1);
    BmpSpec s;
    s.width = 40000;
    s.height = height;
    s.bit_depth = 1;
    s.palette = {0x00102030, 0x00405060};
    write_file(dir.path() / "b.bmp", build_bmp(s));
    ASSERT_EQ(fs::file_size(dir.path() / "b.bmp"), 62u);

    const long rss_before = peak_rss_kib();
    const RunReport report = run(dir.path(), 1, 0, 1);
    const long rss_growth = peak_rss_kib() - rss_before;

    ASSERT_EQ(report.frames.size(), 2u);
    EXPECT_EQ(report.frames[1].status, FrameStatus::truncated);
    EXPECT_EQ(report.frames[1].width, 0u);
    EXPECT_EQ(report.frames[1].height, height);
    EXPECT_EQ(report.width, 1u);
    EXPECT_EQ(report.height, height);
    EXPECT_EQ(report.palette_entries, 2u);
    EXPECT_LT(rss_growth, 64 * 1024) << "peak resident memory grew by " << rss_growth << " KiB";
    expect_all_written(report, 1);
    // Every pixel is coloured through the 2-entry table of the last file.
    const ReadBMPFileResult out = units::ReadBMPFile(report.outputs[0].path);
    ASSERT_EQ(out.image_data.image.size(), std::size_t{3} * height);
    for (std::size_t k = 0; k < out.image_data.image.size(); k += 3) {
      const Color c = make_color(out.image_data.image[k], out.image_data.image[k + 1],
                                 out.image_data.image[k + 2]);
      ASSERT_TRUE(c == 0x00102030 || c == 0x00405060) << std::hex << c << " at " << k;
    }
  }
}

// A 4-bit frame of 6 x 4 with a 16-entry grey palette, cut at the given length.
std::vector<uint8_t> cut_frame(std::size_t keep) {
  BmpSpec s;
  s.width = 6;
  s.height = 4;
  s.bit_depth = 4;
  s.palette = grey_palette(16);
  s.pixels_top_down = {
      {0x01, 0x23, 0x45}, {0x67, 0x89, 0xAB}, {0xCD, 0xEF, 0x01}, {0x23, 0x45, 0x67}};
  std::vector<uint8_t> bytes = build_bmp(s);
  bytes.resize(keep);
  return bytes;
}

TEST(run_pca_hostile_folder_test, file_cut_in_palette_or_rows_keeps_its_size_with_zero_bytes) {
  struct Cut {
    const char* where;
    std::size_t keep;  // full file: 54 + 64 palette bytes + 4 rows of 4 bytes = 134
  };
  constexpr Cut kCuts[] = {{"inside the palette", 54 + 20}, {"inside the pixel rows", 54 + 64 + 6}};
  for (const auto& c : kCuts) {
    SCOPED_TRACE(c.where);
    TempDir dir;
    write_frame(dir.path() / "a.bmp", 6, 4, 1);
    write_file(dir.path() / "b.bmp", cut_frame(c.keep));
    write_frame(dir.path() / "c.bmp", 6, 4, 3);

    const RunReport report = run(dir.path(), 2, 0, 3);
    ASSERT_EQ(report.frames.size(), 3u);
    EXPECT_EQ(report.frames[1].status, FrameStatus::truncated);
    EXPECT_EQ(report.frames[1].error.code, error_code::kEndOfFile);
    EXPECT_EQ(report.frames[1].width, 6u);
    EXPECT_EQ(report.frames[1].height, 4u);
    expect_all_written(report, 2);

    // The rows that were read keep their pixels; the ones that were not are 0.
    const ReadBMPFileResult r = units::ReadBMPFile(dir.path() / "b.bmp");
    ASSERT_EQ(r.image_data.image.size(), 4u * 4u);
    const std::vector<uint8_t> bottom(r.image_data.image.begin() + 12,
                                      r.image_data.image.begin() + 15);
    const std::vector<uint8_t> top(r.image_data.image.begin(), r.image_data.image.begin() + 3);
    EXPECT_EQ(top, (std::vector<uint8_t>{0, 0, 0}));
    if (c.keep > 54 + 64 + 3) {
      EXPECT_EQ(bottom, (std::vector<uint8_t>{0x23, 0x45, 0x67}));
    } else {
      EXPECT_EQ(bottom, (std::vector<uint8_t>{0, 0, 0}));
    }
  }
}

TEST(run_pca_hostile_folder_test, five_thousand_frames_are_all_listed_and_a_few_selected) {
  TempDir dir;
  constexpr int kFrames = 5000;
  for (int i = 0; i < kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.bmp", i);
    write_frame(dir.path() / name, 4, 4, static_cast<uint32_t>(i));
  }
  const RunReport report = run(dir.path(), 2, 4990, 4995);
  ASSERT_EQ(report.frames.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(report.frames.front().name, "f0000.bmp");
  EXPECT_EQ(report.frames.back().name, "f4999.bmp");
  EXPECT_EQ(report.selection_start, 4990);
  EXPECT_EQ(report.selection_count, 5);
  int selected = 0;
  for (const auto& f : report.frames) {
    selected += f.selected ? 1 : 0;
    EXPECT_EQ(f.status, FrameStatus::read) << f.name;
  }
  EXPECT_EQ(selected, 5);
  expect_all_written(report, 2);
}

TEST(run_pca_hostile_folder_test, names_with_spaces_quotes_newlines_and_non_utf8_are_used_as_is) {
  const std::vector<std::string> names = {
      "a frame with spaces.bmp", "b\"double\" and 'single'.bmp", "c line\nbreak.bmp",
      std::string("d \xff\xfe\x80 not utf-8.bmp"), "e $HOME `x` ; | * ?.bmp"};
  TempDir base;
  const fs::path folder = base.path() / std::string("folder 'q' \"dq\"\n\xc3\x28 $x");
  fs::create_directory(folder);
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_frame(folder / names[i], 5, 3, static_cast<uint32_t>(i));
  }
  const RunReport report = run(folder, 3, 0, 10);
  EXPECT_EQ(listed_names(report), names);
  for (const auto& f : report.frames) EXPECT_EQ(f.status, FrameStatus::read) << f.name;
  expect_all_written(report, 3);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(fs::is_regular_file(folder / (std::to_string(k) + "_PCA.bmp")));
  }
}

// A folder path of exactly `length` characters made of nested folders under `base`.
fs::path nested_folder(const fs::path& base, std::size_t length) {
  fs::path p = base;
  while (p.string().size() + 1 < length) {
    const std::size_t room = length - p.string().size() - 1;
    const std::size_t part = room > 200 ? 200 : room;
    p /= std::string(part, 'd');
  }
  return p;
}

TEST(run_pca_hostile_folder_test, folder_path_of_4000_characters_is_read_and_written) {
  TempDir base;
  const fs::path folder = nested_folder(base.path(), 4000);
  ASSERT_EQ(folder.string().size(), 4000u);
  fs::create_directories(folder);
  write_frame(folder / "a.bmp", 4, 3, 1);
  write_frame(folder / "b.bmp", 4, 3, 2);
  // With a trailing separator too: the output names are formed from the same folder, and
  // the second run lists the first run's component images.
  const std::vector<std::string> expected[] = {{"a.bmp", "b.bmp"},
                                               {"1_PCA.bmp", "2_PCA.bmp", "a.bmp", "b.bmp"}};
  const std::string texts[] = {folder.string(), folder.string() + "/"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(texts[i].size());
    RunOptions options;
    options.folder = texts[i];
    options.components = 2;
    options.end = 4;
    const RunReport report = run_pca(options);
    EXPECT_NE(report.outcome.status, pca::RunStatus::folder_not_listed);
    EXPECT_EQ(listed_names(report), expected[i]);
    expect_all_written(report, 2);
    for (const auto& out : report.outputs) {
      EXPECT_EQ(fs::path(out.path).parent_path().string(), folder.string());
    }
  }
}

TEST(run_pca_hostile_folder_test, folder_path_beyond_the_system_limit_is_not_listed) {
  const std::string too_long = "/" + std::string(5000, 'x');
  const RunReport report = run(too_long, 2, 0, 2);
  EXPECT_EQ(report.outcome.status, pca::RunStatus::folder_not_listed);
  EXPECT_TRUE(report.frames.empty());
  EXPECT_TRUE(report.outputs.empty());
  EXPECT_FALSE(report.outcome.out_of_memory());
}

}  // namespace
}  // namespace pca::test
