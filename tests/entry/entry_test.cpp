// The exported C functions, called through libPCA.so as a client would.

#include <PCA.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pipeline/PCA.h"
#include "support/bmp_builder.h"

namespace fs = std::filesystem;
using pca::test::TempDir;

namespace {

// A frame of 7 x 5 pixels whose values change with the frame number in a way no two pixels
// share, so that every component is non-trivial.
std::vector<uint8_t> frame_bytes(int k) {
  std::vector<std::vector<uint8_t>> rows(5, std::vector<uint8_t>(7));
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      const int v = (k * k * (x + 1) + 13 * k * y + 7 * x * y + 31 * x) % 256;
      rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = static_cast<uint8_t>(v);
    }
  }
  return pca::test::grey8_bmp(rows);
}

void write_frames(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int k = 0; k < count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.bmp", k);
    pca::test::write_file(folder / name, frame_bytes(k));
  }
}

// Names of the component images in folder.
std::set<std::string> outputs_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with("_PCA.bmp")) names.insert(n);
  }
  return names;
}

// Runs the test body in a scratch working directory and returns to the old one afterwards.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~WorkingDirectory() { fs::current_path(old_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path old_;
};

}  // namespace

TEST(PCA_test, null_or_empty_folder_lists_nothing_not_the_working_directory) {
  TempDir tmp("pca-entry");
  write_frames(tmp.path(), 6);
  WorkingDirectory cwd(tmp.path());
  PCA(nullptr, 3, 0, 6);
  EXPECT_TRUE(outputs_in(tmp.path()).empty());
  const char empty[] = "";
  PCA(empty, 3, 0, 6);
  EXPECT_TRUE(outputs_in(tmp.path()).empty());
}

TEST(PCA_test, each_call_sees_only_its_own_folder_text) {
  TempDir tmp("pca-entry");
  // The second folder's name is a prefix of the first's, and the caller's buffer still holds
  // the end of the first name after the second one's NUL.
  const fs::path first = tmp.path() / "frames_long";
  const fs::path second = tmp.path() / "frames";
  write_frames(first, 4);
  write_frames(second, 4);

  std::vector<char> buffer(first.string().size() + 1, '\0');
  std::memcpy(buffer.data(), first.c_str(), first.string().size());
  PCA(buffer.data(), 2, 0, 4);
  EXPECT_EQ(outputs_in(first), (std::set<std::string>{"1_PCA.bmp", "2_PCA.bmp"}));
  EXPECT_TRUE(outputs_in(second).empty());

  for (const auto& n : outputs_in(first)) fs::remove(first / n);
  std::memcpy(buffer.data(), second.c_str(), second.string().size() + 1);
  PCA(buffer.data(), 2, 0, 4);
  EXPECT_EQ(outputs_in(second), (std::set<std::string>{"1_PCA.bmp", "2_PCA.bmp"}));
  EXPECT_TRUE(outputs_in(first).empty());
}

TEST(PCA_test, writes_component_images_into_the_folder) {
  TempDir tmp("pca-entry");
  write_frames(tmp.path(), 20);
  PCA(tmp.path().c_str(), 3, 11, 15);
  ASSERT_EQ(outputs_in(tmp.path()), (std::set<std::string>{"1_PCA.bmp", "2_PCA.bmp", "3_PCA.bmp"}));
  const std::vector<uint8_t> f = pca::test::read_file(tmp.path() / "1_PCA.bmp");
  ASSERT_GE(f.size(), 54u);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(pca::detail::read_u32le(f, 18), 7u);  // width
  EXPECT_EQ(pca::detail::read_u32le(f, 22), 5u);  // height
  EXPECT_EQ(pca::detail::read_u16le(f, 28), 24u);
}

// The integers reach the pipeline unchanged: the exported call writes exactly what the
// pipeline unit writes when called directly with the same values.
TEST(PCA_test, integers_pass_through_unchanged) {
  struct Case {
    int32_t components, start, end;
  };
  constexpr Case kCases[] = {
      {0, 0, 20},
      {-3, 0, 20},
      {2, 11, 15},
      {3, -2, 3},
      {3, 5, 2},
      {2, 5, 5},
      {3, 18, 100},
      {2, 20, 25},
      {2, -1, INT32_MAX},
      {2, INT32_MIN, 4},
      {25, 0, 3},
      {INT32_MAX, 17, 19},
      {1, INT32_MIN, INT32_MIN},
  };
  TempDir tmp("pca-entry");
  const fs::path frames = tmp.path() / "frames";
  write_frames(frames, 20);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "components " << c.components << ", frames " << c.start << " to " << c.end);
    const fs::path through_c = tmp.path() / "c";
    const fs::path direct = tmp.path() / "direct";
    fs::remove_all(through_c);
    fs::remove_all(direct);
    fs::copy(frames, through_c);
    fs::copy(frames, direct);

    PCA(through_c.c_str(), c.components, c.start, c.end);
    pca::PCA(direct.string(), c.components, c.start, c.end);

    const std::set<std::string> written = outputs_in(through_c);
    ASSERT_EQ(written, outputs_in(direct));
    if (c.components <= 0) {
      EXPECT_TRUE(written.empty());
    }
    for (const auto& n : written) {
      EXPECT_EQ(pca::test::read_file(through_c / n), pca::test::read_file(direct / n)) << n;
    }
  }
}

TEST(LVDLLStatus_test, reports_ready_with_an_empty_text) {
  struct Case {
    int32_t length;
    bool cleared;
  };
  constexpr Case kCases[] = {{8, true}, {1, true}, {0, false}, {-1, false}, {INT32_MIN, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "errStrLen " << c.length);
    char text[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', '\0'};
    EXPECT_EQ(LVDLLStatus(text, c.length, nullptr), 0);
    if (c.cleared) {
      EXPECT_STREQ(text, "");
      EXPECT_EQ(std::string(text + 1, 6), "xxxxxx");  // nothing written past the NUL
    } else {
      EXPECT_STREQ(text, "xxxxxxx");
    }
  }
  EXPECT_EQ(LVDLLStatus(nullptr, 16, nullptr), 0);
}

TEST(LVDLLStatus_test, module_is_a_handle_of_the_library_itself) {
  void* module = nullptr;
  ASSERT_EQ(LVDLLStatus(nullptr, 0, &module), 0);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(dlsym(module, "LVDLLStatus"), reinterpret_cast<void*>(&LVDLLStatus));
  EXPECT_EQ(dlsym(module, "PCA"), reinterpret_cast<void*>(&PCA));

  void* again = nullptr;
  LVDLLStatus(nullptr, 0, &again);
  EXPECT_EQ(again, module);
}
