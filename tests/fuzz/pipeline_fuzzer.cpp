// Fuzz target: a whole run over a folder made of the input, as one frame file or, when the
// bytes hold the separator "BMPNEXT!", as two (the bytes before it and the bytes after it).
//
// The first two bytes choose the run: byte 0 the component count (low 2 bits) and the
// start position (next 2 bits, -1 to 2); byte 1 the end position (low 3 bits, -1 to 6) and,
// in its top bit, a variance target instead of a count.
//
// Checked on every input: the run returns; it lists exactly the frame files; every file it
// reports written reads back as a 24-bit image of the run's frame size; nothing but the
// frames and the component images is left in the folder.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_limits.h"
#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "pipeline/PCA.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeparator = "BMPNEXT!";
constexpr uint64_t kMaxPipelinePixels = uint64_t{1} << 18;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pipeline_fuzzer: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// One folder per process, emptied before every input and removed at exit.
class WorkFolder {
 public:
  WorkFolder() {
    // Processes that libFuzzer ends on a timeout skip this destructor; the fuzz script
    // points PCA_FUZZ_TMP at a folder of its own and removes it afterwards.
    std::error_code ec;
    const char* chosen = std::getenv("PCA_FUZZ_TMP");
    const fs::path base = chosen != nullptr && *chosen != '\0' ? fs::path(chosen)
                          : fs::is_directory("/dev/shm", ec)   ? fs::path("/dev/shm")
                                                               : fs::temp_directory_path();
    std::string templ = (base / "pca-pipeline-fuzz-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) fail("cannot make a work folder");
    path_ = buf.data();
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& work_folder() {
  static const WorkFolder folder;
  return folder.path();
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

void write_bytes(const fs::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write a frame file");
}

bool cheap_frame(std::span<const uint8_t> frame) {
  if (!pca::fuzz::affordable(frame)) return false;
  const auto d = pca::fuzz::declared_size(frame);
  if (!d || d->image_bytes >= pca::fuzz::kMustRefuseBytes) return true;
  return uint64_t{d->width} * d->height <= kMaxPipelinePixels;
}

// The frame's size as its record's Rectangle gives it: the low 16 bits of each declared
// size, a negative value counting as 0. An upper bound of its intensity matrix.
uint64_t drawn_extent(uint32_t declared) {
  const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(declared & 0xFFFFu));
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// Every frame is padded to the widest width and the tallest height among them, so a tall
// frame and a wide one make a large stack from two small files. That is how the pipeline
// is meant to work; it only makes such runs too slow to fuzz.
bool cheap_stack(const std::vector<std::span<const uint8_t>>& frames) {
  uint64_t width = 0;
  uint64_t height = 0;
  for (const auto& f : frames) {
    const auto d = pca::fuzz::declared_size(f);
    if (!d || d->image_bytes >= pca::fuzz::kMustRefuseBytes) continue;
    width = std::max(width, drawn_extent(d->width));
    height = std::max(height, drawn_extent(d->height));
  }
  return width * height <= kMaxPipelinePixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2 || size > pca::fuzz::kMaxInputBytes) return -1;
  const uint8_t run = data[0];
  const uint8_t range = data[1];
  const std::span<const uint8_t> rest(data + 2, size - 2);

  std::vector<std::span<const uint8_t>> frames;
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const std::size_t cut = text.find(kSeparator);
  if (cut == std::string_view::npos) {
    frames.push_back(rest);
  } else {
    frames.push_back(rest.subspan(0, cut));
    frames.push_back(rest.subspan(cut + kSeparator.size()));
  }
  for (const auto& f : frames) {
    if (!cheap_frame(f)) return -1;
  }
  if (!cheap_stack(frames)) return -1;

  const fs::path& folder = work_folder();
  empty_folder(folder);
  const char* names[] = {"f0.bmp", "f1.bmp"};
  std::set<std::string> expected_names;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    write_bytes(folder / names[i], frames[i]);
    expected_names.insert(names[i]);
  }

  pca::RunOptions options;
  options.folder = folder.string();
  options.components = run & 3;
  options.start = ((run >> 2) & 3) - 1;
  options.end = (range & 7) - 1;
  if ((range & 0x80) != 0) options.variance_target = 0.9;
  const pca::RunReport report = pca::run_pca(options);

  check(report.outcome.status != pca::RunStatus::folder_not_listed,
        "the work folder was not listed");
  check(report.frames.size() == frames.size(), "the run did not list exactly the frame files");
  for (const auto& out : report.outputs) {
    if (!out.written) continue;
    const pca::ReadBMPFileResult back = pca::units::ReadBMPFile(out.path);
    check(!back.error_out.failed(), "a component image does not read back");
    check(back.image_data.image_depth == 24, "a component image is not 24-bit");
    check(static_cast<uint32_t>(pca::rect_width(back.image_data.Rectangle)) == report.width &&
              static_cast<uint32_t>(pca::rect_height(back.image_data.Rectangle)) == report.height,
          "a component image does not have the frame size");
    expected_names.insert(fs::path(out.path).filename().string());
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (expected_names.count(entry.path().filename().string()) == 0) {
      std::fprintf(stderr, "left in the folder: %s\n", entry.path().filename().c_str());
      fail("the run left a file that is neither a frame nor a component image");
    }
  }
  return 0;
}
