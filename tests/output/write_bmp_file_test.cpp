/*
 * Tests two layers: turning a record into the bytes of a BMP file, and storing those bytes under a
 * name in a folder. The file tests compare the disk with WriteBMPData, so they rely on the
 * encoding tests that pin its layout. Many of them also list the folder afterwards, because a
 * temporary file left behind is as much a failure as wrong content. Each test that writes files
 * works in a TempDir of its own, and the round trips at the end of a write go through the
 * project's own reader.
 */
#include "output/write_bmp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/byte_io.h"
#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "output/picture_draw.h"
#include "support/bmp_builder.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

// A 24-bit record whose every byte differs: red = 0x10 * row + column, green = 0x80 + ...,
// blue = 0xC0 + ..., so a flip, a channel swap or a misplaced row shows.
ImageData rgb_record(uint32_t width, uint32_t height) {
  U32Matrix c(height, width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Row 1, column 2 gives v = 0x12, green 0x92 and blue 0xD2. While v stays below 0x40 the
      // three channels lie in separate ranges, so a byte also tells its channel.
      const auto v = static_cast<uint8_t>(0x10 * y + x);
      c.at(y, x) = make_color(v, static_cast<uint8_t>(v ^ 0x80), static_cast<uint8_t>(v ^ 0xC0));
    }
  }
  return FlattenPixmap(c);
}

// Returns a sorted set, so a comparison does not depend on the order in which the folder is listed
// and any extra file makes it fail.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(WriteBMPData_test, three_by_two_exact_bytes) {
  // A row of 3 pixels is 9 bytes, padded to 12. Two rows and the 54 header bytes make the 78 in
  // the size field.
  const ImageData r =
      FlattenPixmap(U32Matrix(2, 3, {0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F, 0x102030}));
  // clang-format off
  const std::vector<uint8_t> expected = {
      'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // signature, size, reserved, offset
      40, 0, 0, 0,                                     // sizeof header
      3, 0, 0, 0,                                      // width
      2, 0, 0, 0,                                      // height
      1, 0, 24, 0,                                     // planes, bpp
      0, 0, 0, 0, 0, 0, 0, 0,                          // compression, byte size
      0, 0, 0, 0, 0, 0, 0, 0,                          // horiz res, vert res
      0, 0, 0, 0, 0, 0, 0, 0,                          // colors used, colors important
      0x0C, 0x0B, 0x0A, 0x0F, 0x0E, 0x0D, 0x30, 0x20, 0x10, 0, 0, 0,  // bottom row, B G R
      0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0x09, 0x08, 0x07, 0, 0, 0,  // top row
  };
  // clang-format on
  EXPECT_EQ(WriteBMPData(r), expected);
}

// The stored_row field is the length of a row in the file: 3 bytes a pixel rounded up to a
// multiple of 4, so a width of 5 gives 15 and then 16.
struct SizeCase {
  uint32_t width;
  uint32_t height;
  uint32_t stored_row;
};

TEST(WriteBMPData_test, rows_bottom_up_padded_with_zeros) {
  constexpr SizeCase kCases[] = {{1, 2, 4}, {2, 1, 8}, {3, 2, 12}, {4, 3, 12}, {5, 2, 16}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const ImageData r = rgb_record(c.width, c.height);
    const std::vector<uint8_t> f = WriteBMPData(r);
    ASSERT_EQ(f.size(), 54 + std::size_t{c.height} * c.stored_row);
    EXPECT_EQ(detail::read_u32le(f, 2), f.size());
    EXPECT_EQ(detail::read_u32le(f, 10), 54u);
    EXPECT_EQ(detail::read_u32le(f, 18), c.width);
    EXPECT_EQ(detail::read_u32le(f, 22), c.height);
    for (uint32_t s = 0; s < c.height; ++s) {
      const std::size_t row = 54 + std::size_t{s} * c.stored_row;
      // The file starts with the bottom row, so stored row 0 of a 3-row image is image row 2.
      const uint32_t y = c.height - 1 - s;
      for (uint32_t x = 0; x < c.width; ++x) {
        // Image rows have no padding, unlike file rows. Pixel x = 2, y = 1 of a 3-wide image
        // starts at 3 * (3 + 2) = 15, with red first, while the file has blue first.
        const std::size_t k = 3 * (std::size_t{y} * c.width + x);
        EXPECT_EQ(f[row + 3 * x], r.image[k + 2]) << "blue " << x << "," << y;
        EXPECT_EQ(f[row + 3 * x + 1], r.image[k + 1]) << "green " << x << "," << y;
        EXPECT_EQ(f[row + 3 * x + 2], r.image[k]) << "red " << x << "," << y;
      }
      for (std::size_t p = 3 * c.width; p < c.stored_row; ++p) EXPECT_EQ(f[row + p], 0);
    }
  }
}

TEST(WriteBMPData_test, header_fields_for_empty_and_negative_sizes) {
  struct Case {
    ImageRect rect;
    uint32_t width_field;
    uint32_t height_field;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, 0},
      {{0, 0, 0, 2}, 0, 2},
      {{0, 0, 3, 0}, 3, 0},
      // A negative size is written with its sign and stores no rows.
      {{5, 0, 0, 2}, 0xFFFFFFFBu, 2},
      {{0, 4, 3, 0}, 3, 0xFFFFFFFCu},
      // The 16-bit difference wraps: 32767 - (-32768) reads as -1.
      {{-32768, 0, 32767, 1}, 0xFFFFFFFFu, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.left << "," << c.rect.top << "," << c.rect.right
                                    << "," << c.rect.bottom);
    ImageData r;
    r.image_depth = 24;
    // The record holds 18 bytes in each case, so a file of just 54 bytes shows that the rectangle
    // and not the image length decides how many rows are stored.
    r.image.assign(18, 0xAA);
    r.Rectangle = c.rect;
    const std::vector<uint8_t> f = WriteBMPData(r);
    ASSERT_EQ(f.size(), 54u);
    EXPECT_EQ(detail::read_u32le(f, 2), 54u);
    EXPECT_EQ(detail::read_u32le(f, 18), c.width_field);
    EXPECT_EQ(detail::read_u32le(f, 22), c.height_field);
    EXPECT_EQ(detail::read_u16le(f, 28), 24);
  }
}

TEST(WriteBMPData_test, offset_rectangle_and_short_image) {
  ImageData r = rgb_record(3, 2);
  r.Rectangle = {10, 20, 13, 22};
  // Only the differences of the edges count: 13 - 10 and 22 - 20 give the same 3 x 2 file as a
  // rectangle at the origin.
  EXPECT_EQ(WriteBMPData(r), WriteBMPData(rgb_record(3, 2)));
  // Bytes missing from a short record are stored as 0.
  r.image.resize(10);
  // The 10 bytes left are the whole top row (9) and the red of the first pixel below it. That row
  // is stored first, and red is the third byte of its pixel, hence index 2 in the expected bytes.
  const std::vector<uint8_t> f = WriteBMPData(r);
  ASSERT_EQ(f.size(), 78u);
  const std::vector<uint8_t> bottom(f.begin() + 54, f.begin() + 66);
  EXPECT_EQ(bottom, (std::vector<uint8_t>{0, 0, r.image[9], 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WriteBMPData_test, palette_and_other_depths) {
  // 8 bits: the palette as B, G, R, top byte; index rows copied, 16-bit filler included.
  ImageData indexed;
  indexed.image_depth = 8;
  indexed.Rectangle = {0, 0, 3, 2};
  indexed.image = {1, 2, 3, 0, 4, 5, 6, 0};
  indexed.colors = {0xAA112233, 0x00445566};
  std::vector<uint8_t> f = WriteBMPData(indexed);
  // Two palette entries of 4 bytes follow the header, which moves the pixels to 54 + 8 = 62. The
  // two index rows are 3 bytes and one filler each, already a multiple of 4.
  ASSERT_EQ(f.size(), 54u + 8 + 8);
  EXPECT_EQ(detail::read_u32le(f, 2), f.size());
  EXPECT_EQ(detail::read_u32le(f, 10), 62u);
  EXPECT_EQ(detail::read_u16le(f, 28), 8);
  EXPECT_EQ(
      std::vector<uint8_t>(f.begin() + 54, f.end()),
      (std::vector<uint8_t>{0x33, 0x22, 0x11, 0xAA, 0x66, 0x55, 0x44, 0, 4, 5, 6, 0, 1, 2, 3, 0}));
  // 32 bits: each pixel (fourth, red, green, blue) is stored blue, green, red, fourth.
  ImageData wide;
  wide.image_depth = 32;
  wide.Rectangle = {0, 0, 1, 1};
  wide.image = {0x44, 0x11, 0x22, 0x33};
  f = WriteBMPData(wide);
  ASSERT_EQ(f.size(), 58u);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 54, f.end()),
            (std::vector<uint8_t>{0x33, 0x22, 0x11, 0x44}));
  // A depth without a file layout gives nothing.
  wide.image_depth = 16;
  EXPECT_TRUE(WriteBMPData(wide).empty());
}

TEST(compatOverwrite_test, modes) {
  EXPECT_EQ(compatOverwrite(true), OverwriteMode::replace_or_create);
  EXPECT_EQ(compatOverwrite(false), OverwriteMode::create);
}

TEST(WriteBMPFile_test, writes_the_file_and_nothing_else) {
  test::TempDir dir;
  const fs::path p = dir.path() / "1_PCA.bmp";
  const ImageData r = rgb_record(3, 2);
  const WriteBMPFileResult res = WriteBMPFile(p, r);
  EXPECT_FALSE(res.error_out.status) << res.error_out.source;
  EXPECT_EQ(res.path, p);
  EXPECT_EQ(test::read_file(p), WriteBMPData(r));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"1_PCA.bmp"}));
}

TEST(WriteBMPFile_test, new_file_mode_follows_the_umask) {
  test::TempDir dir;
  const fs::path p = dir.path() / "1_PCA.bmp";
  // The umask belongs to the whole process. It is put back right after the write and before the
  // first ASSERT, which could leave the test early and change the modes of files made by later
  // tests.
  const mode_t old = ::umask(022);
  const WriteBMPFileResult res = WriteBMPFile(p, rgb_record(1, 1));
  ::umask(old);
  ASSERT_FALSE(res.error_out.status) << res.error_out.source;
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteBMPFile_test, smaller_over_larger_leaves_exactly_the_new_size) {
  test::TempDir dir;
  const fs::path p = dir.path() / "2_PCA.bmp";
  ASSERT_FALSE(WriteBMPFile(p, rgb_record(9, 7)).error_out.status);
  // Nine pixels take 27 bytes, padded to 28, so the old file has 250 bytes. Writing 58 bytes over
  // it without replacing or truncating would leave the old tail in place.
  ASSERT_EQ(fs::file_size(p), 54u + 7 * 28);
  ASSERT_FALSE(WriteBMPFile(p, rgb_record(1, 1)).error_out.status);
  EXPECT_EQ(fs::file_size(p), 58u);
  EXPECT_EQ(test::read_file(p), WriteBMPData(rgb_record(1, 1)));
}

TEST(WriteBMPFile_test, zero_sized_record_gives_the_54_byte_file) {
  test::TempDir dir;
  const fs::path p = dir.path() / "3_PCA.bmp";
  ImageData r;
  // The depth has to be set even without pixels, since it selects the file layout and goes into
  // the header.
  r.image_depth = 24;
  ASSERT_FALSE(WriteBMPFile(p, r).error_out.status);
  const std::vector<uint8_t> f = test::read_file(p);
  ASSERT_EQ(f.size(), 54u);
  EXPECT_EQ(detail::read_u32le(f, 2), 54u);
  EXPECT_EQ(detail::read_u32le(f, 18), 0u);
  EXPECT_EQ(detail::read_u32le(f, 22), 0u);
}

TEST(WriteBMPFile_test, incoming_error_passes_unchanged_and_writes_nothing) {
  test::TempDir dir;
  const fs::path fresh = dir.path() / "1_PCA.bmp";
  const fs::path old = dir.path() / "2_PCA.bmp";
  test::write_file(old, std::vector<uint8_t>{1, 2, 3});
  // An error handed in must stop the write before it touches the disk, both where the name is free
  // and where a file already exists, and must come out with its own code and source.
  const ErrorCluster in = make_error(1234, "earlier step");
  for (const fs::path& p : {fresh, old}) {
    SCOPED_TRACE(p.filename().string());
    const WriteBMPFileResult res = WriteBMPFile(p, rgb_record(2, 2), in);
    EXPECT_TRUE(res.error_out.status);
    EXPECT_EQ(res.error_out.code, 1234);
    EXPECT_EQ(res.error_out.source, "earlier step");
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(test::read_file(old), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"2_PCA.bmp"}));
}

TEST(WriteBMPFile_test, unusable_arguments_are_reported) {
  test::TempDir dir;
  EXPECT_EQ(WriteBMPFile(fs::path(), rgb_record(1, 1)).error_out.code, error_code::kArgument);
  // A path that ends in a separator has an empty file name, so there is nothing to write to.
  EXPECT_EQ(WriteBMPFile(dir.path() / "sub" / "", rgb_record(1, 1)).error_out.code,
            error_code::kArgument);
  ImageData odd = rgb_record(1, 1);
  // WriteBMPData gives no bytes for this depth. The writer must report that instead of leaving an
  // empty file.
  odd.image_depth = 16;
  const WriteBMPFileResult res = WriteBMPFile(dir.path() / "1_PCA.bmp", odd);
  EXPECT_TRUE(res.error_out.status);
  EXPECT_EQ(res.error_out.code, error_code::kArgument);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteBMPFile_test, symlink_is_replaced_and_its_target_untouched) {
  test::TempDir dir;
  const fs::path target = dir.path() / "precious.txt";
  test::write_file(target, std::vector<uint8_t>{'k', 'e', 'e', 'p'});
  const fs::path link = dir.path() / "1_PCA.bmp";
  // Opening the link for writing would overwrite its target, and through the dangling link it
  // would create nowhere.bmp. Replacing the name itself avoids both, so the checks look at the
  // link, the target and the absent file.
  fs::create_symlink(target, link);
  const fs::path dangling = dir.path() / "2_PCA.bmp";
  fs::create_symlink(dir.path() / "nowhere.bmp", dangling);

  for (const fs::path& p : {link, dangling}) {
    SCOPED_TRACE(p.filename().string());
    const WriteBMPFileResult res = WriteBMPFile(p, rgb_record(2, 1));
    ASSERT_FALSE(res.error_out.status) << res.error_out.source;
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_EQ(test::read_file(p), WriteBMPData(rgb_record(2, 1)));
  }
  EXPECT_EQ(test::read_file(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.bmp"));
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"1_PCA.bmp", "2_PCA.bmp", "precious.txt"}));
}

TEST(WriteBMPFile_test, missing_folder_is_an_error) {
  test::TempDir dir;
  const fs::path p = dir.path() / "missing" / "1_PCA.bmp";
  const WriteBMPFileResult res = WriteBMPFile(p, rgb_record(2, 2));
  EXPECT_TRUE(res.error_out.status);
  EXPECT_EQ(res.error_out.code, error_code::kFileNotFound);
  // The writer must not create the parent folder on its own.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteBMPFile_test, read_only_folder_is_an_error_and_keeps_the_old_file) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop the superuser";
  test::TempDir dir;
  const fs::path p = dir.path() / "1_PCA.bmp";
  test::write_file(p, std::vector<uint8_t>{9, 8, 7});
  // Without write permission on the folder no entry can be added or replaced, although the old
  // file itself could still be opened for writing. The error shows that the writer does not fall
  // back to overwriting it in place.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const WriteBMPFileResult res = WriteBMPFile(p, rgb_record(2, 2));
  // Permission is restored before the checks so that the entries of the folder can be removed
  // again afterwards.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_TRUE(res.error_out.status);
  EXPECT_EQ(res.error_out.code, error_code::kPermissionDenied);
  EXPECT_EQ(test::read_file(p), (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"1_PCA.bmp"}));
}

// The last step fails (the name is taken by a folder): the written file must not stay behind.
TEST(WriteBMPFile_test, failed_replace_removes_the_new_file) {
  test::TempDir dir;
  const fs::path p = dir.path() / "1_PCA.bmp";
  fs::create_directory(p);
  // A child keeps the folder from being empty, so it could not be removed to make room for the
  // file.
  test::write_file(p / "inside", std::vector<uint8_t>{1});
  const WriteBMPFileResult res = WriteBMPFile(p, rgb_record(2, 2));
  EXPECT_TRUE(res.error_out.status);
  EXPECT_NE(res.error_out.code, error_code::kNone);
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"1_PCA.bmp"}));
}

TEST(WriteBMPFile_test, create_mode_never_replaces) {
  test::TempDir dir;
  const fs::path p = dir.path() / "1_PCA.bmp";
  const std::vector<uint8_t> first = {1, 2};
  const std::vector<uint8_t> second = {3, 4, 5};
  EXPECT_FALSE(detail::store_file(p, first, OverwriteMode::create).status);
  // The name is now taken, so create must fail and leave the first two bytes as they were, again
  // without a leftover file.
  const ErrorCluster again = detail::store_file(p, second, OverwriteMode::create);
  EXPECT_TRUE(again.status);
  EXPECT_EQ(test::read_file(p), first);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"1_PCA.bmp"}));
  // Storing accepts no open mode; it is reported as a bad argument even though the file exists.
  EXPECT_EQ(detail::store_file(p, second, OverwriteMode::open).code, error_code::kArgument);
}

TEST(WriteBMPFile_test, temporary_name_is_never_listed_as_a_frame) {
  // The names cover upper and mixed case, a name that is only the extension, and one of 254
  // characters. The last has no room for an added suffix within the 255 bytes a file name may
  // have, so it must be shortened.
  const std::string names[] = {"1_PCA.bmp", "X.BMP", "a.bMp", ".bmp",
                               std::string(250, 'n') + ".bmp"};
  for (const auto& name : names) {
    for (uint64_t salt : {0ull, 1ull, 0x7A3Full, ~0ull, 56800235583ull}) {
      std::string t = detail::temporary_file_name(name, salt);
      SCOPED_TRACE(t);
      EXPECT_EQ(t.front(), '.');
      EXPECT_LE(t.size(), 255u);
      // Lower case makes the check below catch every spelling of the extension. A temporary file
      // that ended in it could be taken for a frame while it is still being written.
      std::transform(t.begin(), t.end(), t.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      EXPECT_FALSE(t.size() >= 4 && t.compare(t.size() - 4, 4, ".bmp") == 0);
    }
  }
  // The salt must reach the name, so that a second attempt can get another one.
  EXPECT_NE(detail::temporary_file_name("a", 1), detail::temporary_file_name("a", 2));
}

TEST(WriteBMPFile_test, round_trip_through_the_reader) {
  test::TempDir dir;
  constexpr SizeCase kSizes[] = {{1, 1, 4}, {3, 2, 12}, {4, 3, 12}, {5, 7, 16}, {17, 1, 52}};
  for (const auto& c : kSizes) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const fs::path p = dir.path() / "rt.bmp";
    const ImageData r = rgb_record(c.width, c.height);
    ASSERT_FALSE(WriteBMPFile(p, r).error_out.status);
    const ReadBMPFileResult back = units::ReadBMPFile(p);
    EXPECT_FALSE(back.error_out.status) << back.error_out.source;
    // Compares the whole record, so the rectangle, depth and unpadded pixel rows must return as
    // well as the colours. All sizes use one name, so each round after the first also replaces a
    // file.
    EXPECT_EQ(back.image_data, r);
  }
}

TEST(WriteBMPFile_test, round_trip_of_indexed_and_32_bit_records) {
  test::TempDir dir;
  ImageData indexed;
  indexed.image_depth = 8;
  indexed.Rectangle = {0, 0, 5, 2};
  // Each row has 5 indexes and one filler byte, 6 in memory but 8 in the file. The reader must
  // drop the extra padding to give back the same 12 bytes.
  indexed.image = {0, 1, 2, 3, 255, 0, 9, 8, 7, 6, 5, 0};
  indexed.colors = test::grey_palette();
  // A non-zero top byte in the last entry shows that all four bytes of a palette entry survive the
  // round trip.
  indexed.colors[255] = 0x7F102030;
  ImageData wide;
  wide.image_depth = 32;
  wide.Rectangle = {0, 0, 2, 2};
  wide.image = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (const ImageData& r : {indexed, wide}) {
    SCOPED_TRACE(r.image_depth);
    const fs::path p = dir.path() / "rt.bmp";
    ASSERT_FALSE(WriteBMPFile(p, r).error_out.status);
    const ReadBMPFileResult back = units::ReadBMPFile(p);
    EXPECT_FALSE(back.error_out.status) << back.error_out.source;
    EXPECT_EQ(back.image_data, r);
  }
}

}  // namespace
}  // namespace pca

namespace pca {
namespace {

// Returns the permission bits with the set-id and sticky bits included. If stat fails, the test is
// marked as failed and the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteBMPFile_test, replaced_file_keeps_its_permission_bits_but_no_set_id_bits) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Ordinary bits carry over unchanged, while 04755, 02770 and 01666 lose the set-user, set-group
  // and sticky bit. The 0444 case shows that a read-only file can still be replaced, since that
  // needs write permission on the folder and not on the file.
  const Case cases[] = {{0600, 0600}, {0640, 0640},  {0604, 0604},  {0751, 0751},
                        {0444, 0444}, {04755, 0755}, {02770, 0770}, {01666, 0666}};
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.before);
    const fs::path p = dir.path() / "1_PCA.bmp";
    test::write_file(p, std::vector<uint8_t>{9, 8, 7});
    // An explicit chmod sets exactly these bits; a mode given at creation would be reduced by the
    // umask.
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    const WriteBMPFileResult res = WriteBMPFile(p, rgb_record(2, 2));
    ASSERT_FALSE(res.error_out.status) << res.error_out.source;
    EXPECT_EQ(mode_of(p), c.after);
    EXPECT_EQ(test::read_file(p), WriteBMPData(rgb_record(2, 2)));
    // The next case has to create the file afresh, as an ordinary user could not write over one
    // left at 0444.
    fs::remove(p);
  }
  // A new file, and a link replaced at the name, get 0644 less the process's umask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const fs::path fresh = dir.path() / "2_PCA.bmp";
  ASSERT_FALSE(WriteBMPFile(fresh, rgb_record(2, 2)).error_out.status);
  // With a umask of 022 this is 0644, with 077 it is 0600.
  EXPECT_EQ(mode_of(fresh), 0644 & ~mask);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"2_PCA.bmp"}));
}

TEST(WriteBMPFile_test, replaced_file_keeps_its_owner_and_group_when_the_process_may_set_them) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser may give a file to another user";
  test::TempDir dir;
  const fs::path p = dir.path() / "1_PCA.bmp";
  test::write_file(p, std::vector<uint8_t>{9, 8, 7});
  // Another owner is needed here: a new file would belong to the superuser running the test, so
  // keeping 65534 proves that the owner was copied. The 0600 checked at the end shows that the
  // mode survives along with it.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_FALSE(WriteBMPFile(p, rgb_record(2, 2)).error_out.status);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteBMPFile_test, component_temporary_names_are_told_from_every_other_name) {
  for (int k : {1, 9, 10, 123456}) {
    for (uint64_t salt : {0ull, 0x7A3Full, ~0ull}) {
      // Names are built by the same function the writer uses, so a change of its format that the
      // recognizer does not follow fails here.
      const std::string t = detail::temporary_file_name(std::to_string(k) + "_PCA.bmp", salt);
      EXPECT_TRUE(detail::is_component_temporary_name(t)) << t;
    }
  }
  // Each name breaks one part of the pattern: a tail of five or seven characters instead of six,
  // no leading dot, no number, a letter in the number, a dot in the tail, no component part, or
  // lower case.
  const std::string others[] = {".1_PCA.bmp.tmp-abcde",   ".1_PCA.bmp.tmp-abcdefg",
                                "1_PCA.bmp.tmp-abcdef",   "._PCA.bmp.tmp-abcdef",
                                ".1a_PCA.bmp.tmp-abcdef", ".1_PCA.bmp.tmp-abc.ef",
                                ".x.bmp.tmp-abcdef",      ".1_pca.bmp.tmp-abcdef"};
  for (const std::string& name : others) {
    EXPECT_FALSE(detail::is_component_temporary_name(name)) << name;
  }
}

TEST(WriteBMPFile_test, store_in_an_open_folder_writes_there_after_the_path_is_moved) {
  test::TempDir dir;
  const fs::path a = dir.path() / "a";
  fs::create_directory(a);
  OpenedFolder opened = open_folder(a.string(), FolderAccess::write);
  ASSERT_TRUE(opened.folder.is_open());
  // The opened folder now goes by the name b, and a new empty folder takes its old path. A writer
  // that looked the path up again would put the file into the new one.
  fs::rename(a, dir.path() / "b");
  fs::create_directory(a);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  // Both settings of the flag must reach the same folder. The second round also replaces the file
  // of the first.
  for (const bool durable : {true, false}) {
    EXPECT_FALSE(detail::store_file_in(opened.folder, "1_PCA.bmp", bytes,
                                       OverwriteMode::replace_or_create, {durable})
                     .status);
  }
  EXPECT_EQ(test::read_file(dir.path() / "b" / "1_PCA.bmp"), bytes);
  EXPECT_TRUE(names_in(a).empty());
  // Only a plain name is accepted, since a separator would lead out of the opened folder into
  // another one.
  EXPECT_EQ(detail::store_file_in(opened.folder, "x/y.bmp", bytes, OverwriteMode::create).code,
            error_code::kArgument);
}

}  // namespace
}  // namespace pca
