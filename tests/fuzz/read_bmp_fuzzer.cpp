// Fuzz target: one BMP file's bytes through the reader, the frame's rendering and its
// intensity conversion, cross-checking the routes that must agree.
//
// Checked on every input:
// - the memory parser, the file parser and the header-only parser return the same record
//   (the header-only one without pixels) and the same error;
// - stored rows or a rendering of the drawn rectangle of 2 GiB or more are refused with an
//   empty record, and nothing smaller is refused for its size;
// - frame_intensity equals the rendered route picture -> pixmap -> blue bytes, and
//   frame_extent gives its sizes, from the full record and from the header-only record;
// - the 24-bit rendering written by the BMP writer and read back is the same record.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz_limits.h"
#include "input/picture_ops.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "output/write_bmp_file.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "read_bmp_fuzzer: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

bool same_error(const pca::ErrorCluster& a, const pca::ErrorCluster& b) {
  return a.status == b.status && a.code == b.code;
}

// An anonymous in-memory file holding the bytes, so the path-based readers see exactly the
// input without touching a disk. Closed when it goes out of scope.
class MemoryFile {
 public:
  explicit MemoryFile(std::span<const uint8_t> bytes) {
    fd_ = ::memfd_create("bmp", 0);
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (!pca::fuzz::affordable(bytes)) return -1;

  const pca::ReadBMPFileResult mem = pca::ReadBMPMemory(bytes);
  const pca::ImageData& rec = mem.image_data;

  const auto declared = pca::fuzz::declared_size(bytes);
  if (declared && pca::fuzz::must_refuse(*declared)) {
    check(mem.error_out.failed(), "stored rows or a drawn rendering of 2 GiB were not refused");
    check(rec == pca::ImageData{}, "a refused record is not empty");
  } else if (declared) {
    check(mem.error_out.code != pca::error_code::kMemoryFull,
          "a size that can be held was refused");
  }

  MemoryFile file(bytes);
  if (file.ok()) {
    const pca::ReadBMPFileResult from_file = pca::units::ReadBMPFile(file.path());
    check(from_file.image_data == rec, "file and memory parsers disagree on the record");
    check(same_error(from_file.error_out, mem.error_out),
          "file and memory parsers disagree on the error");

    const pca::ReadBMPFileResult header = pca::ReadBMPFileHeader(file.path());
    check(header.image_data.image.empty(), "header-only record carries pixels");
    pca::ImageData without_pixels = rec;
    without_pixels.image.clear();
    check(header.image_data == without_pixels, "header-only record differs from the full one");
    check(same_error(header.error_out, mem.error_out),
          "header-only read reports a different error");
    const pca::FrameExtent he = pca::frame_extent(header.image_data);
    const pca::FrameExtent fe = pca::frame_extent(rec);
    check(he.width == fe.width && he.height == fe.height,
          "frame_extent differs between header-only and full record");
  }

  const pca::Picture picture = pca::DrawFlattenedPixmap(pca::Picture{}, rec);
  const pca::U8Matrix slow = pca::units::picture_to_intensity_graph_gray_scale(picture);
  const pca::U8Matrix fast = pca::frame_intensity(rec);
  if (file.ok()) {
    // Straight from the file's stored rows into a frame of the record's extent.
    pca::detail::PageBuffer<uint8_t> scratch;
    const pca::FrameExtent e = pca::frame_extent(rec);
    std::vector<uint8_t> frame(e.width * e.height, 0x5A);
    const pca::ReadBMPFrameResult direct =
        pca::ReadBMPFrame(file.path(), scratch, frame, e.width, e.height);
    check(frame == fast.data, "the frame read from the stored rows differs from frame_intensity");
    check(same_error(direct.read.error_out, mem.error_out),
          "the frame read reports a different error");
  }
  check(fast.rows == slow.rows && fast.cols == slow.cols,
        "frame_intensity sizes differ from the rendered route");
  check(fast.data == slow.data, "frame_intensity pixels differ from the rendered route");
  check(slow.data.size() == slow.rows * slow.cols, "intensity matrix size is inconsistent");
  const pca::FrameExtent extent = pca::frame_extent(rec);
  check(extent.width == slow.rows && extent.height == slow.cols,
        "frame_extent differs from the intensity matrix sizes");

  const pca::ImageData rendered = pca::PictureToPixmap(picture);
  check(rendered.image_depth == 24, "rendering is not 24-bit");
  const int32_t rw = pca::rect_width(rendered.Rectangle);
  const int32_t rh = pca::rect_height(rendered.Rectangle);
  if (rw > 0 && rh > 0) {
    check(rendered.image.size() ==
              std::size_t{3} * static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh),
          "rendering has the wrong number of bytes");
  }
  if (rendered.Rectangle.left == 0 && rendered.Rectangle.top == 0 && rw >= 0 && rh >= 0) {
    const std::vector<uint8_t> written = pca::WriteBMPData(rendered);
    const pca::ReadBMPFileResult back = pca::ReadBMPMemory(written);
    check(!back.error_out.failed(), "the writer's own file is not readable");
    check(back.image_data.image == rendered.image, "written pixels do not read back");
    check(back.image_data.Rectangle == rendered.Rectangle, "written size does not read back");
  }
  return 0;
}
