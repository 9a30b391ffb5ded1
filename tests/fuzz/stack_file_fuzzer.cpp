// Fuzz target: the readers of stacks kept in one file. The first byte chooses what the rest
// is: 0 a .npy file, 1 a raw file whose shape and sample type the next four bytes give, 2 a
// TIFF's first ImageDescription (the next byte its page count, the one after the channel
// chosen) read for hyperstack axes. HDF5 files are left to libhdf5's own testing.
//
// Checked on every input:
// - a stack that opens has frames of its header's size and type, a band of rows of them the
//   same rows, and an index past its count is refused;
// - a stack that does not open says why, naming the input;
// - axes that are read multiply to the page count, and the pages picked lie below it.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "common/file_descriptor.h"
#include "input/array_stack.h"
#include "input/frame_source.h"
#include "input/stack_axes.h"

namespace {

constexpr std::size_t kMaxInputBytes = 256 * 1024;
constexpr std::size_t kMaxFramesRead = 8;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "stack_file_fuzzer: %s\n", what);
    std::abort();
  }
}

pca::detail::FileDescriptor file_of(std::span<const uint8_t> bytes) {
  pca::detail::FileDescriptor fd(::memfd_create("stack", MFD_CLOEXEC));
  check(fd.is_open(), "no memory file");
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + put, bytes.size() - put);
    check(n > 0, "the memory file takes no bytes");
    put += static_cast<std::size_t>(n);
  }
  return fd;
}

bool same_bytes(const pca::FrameImage& a, const pca::FrameImage& b) {
  return a.u8 == b.u8 && a.u16 == b.u16 && a.f32.size() == b.f32.size() &&
         (a.f32.empty() ||
          std::memcmp(a.f32.data(), b.f32.data(), a.f32.size() * sizeof(float)) == 0);
}

void check_stack(std::span<const uint8_t> bytes, const pca::StackFileOptions& options) {
  const std::string name = "input";
  pca::FrameLimits limits;
  limits.max_frame_bytes = uint64_t{16} << 20;
  limits.max_pages = 1024;
  pca::ArrayStackOpen s = pca::open_array_stack(file_of(bytes), name, options, limits);
  if (!s.stack) {
    check(s.error.failed() && s.error.message.rfind(name, 0) == 0,
          "a stack that does not open does not say why, naming the input");
    return;
  }
  const pca::FrameHeader& h = s.stack->header();
  check(s.stack->count() >= 1 && h.width >= 1 && h.height >= 1, "an open stack holds nothing");
  for (std::size_t i = 0; i < s.stack->count() && i < kMaxFramesRead; ++i) {
    const pca::FrameRead r = s.stack->read(i);
    if (r.error.failed()) {
      check(r.image.pixel_count() == 0 || r.image.u8.empty(), "a failed read carries samples");
      continue;
    }
    check(r.image.width == h.width && r.image.height == h.height && r.image.type == h.type,
          "a frame differs from the stack's header");
    const std::size_t rows = (h.height + 1) / 2, y0 = h.height - rows;
    const pca::FrameRead band = s.stack->read_rows(i, y0, rows);
    check(!band.error.failed(), "the rows of a frame that reads do not read");
    // Compared as bytes: float samples may be NaN.
    const pca::FrameImage want = pca::crop_rows(r.image, y0, rows);
    check(band.image.width == want.width && band.image.height == want.height &&
              band.image.type == want.type && same_bytes(band.image, want),
          "a band differs from its frame's rows");
  }
  check(s.stack->read(s.stack->count()).error.code == pca::FrameErrorCode::no_such_frame,
        "a frame past the count is not refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInputBytes) return -1;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_stack(rest, {});
      break;
    case 1: {
      if (rest.size() < 4) return 0;
      pca::StackFileOptions o;
      o.raw_shape = pca::RawShape{rest[0], rest[1], rest[2]};
      o.raw_dtype = static_cast<pca::RawDtype>(rest[3] % 5);
      check_stack(rest.subspan(4), o);
      break;
    }
    default: {
      if (rest.size() < 2) return 0;
      const uint32_t pages = rest[0];
      const std::string text(reinterpret_cast<const char*>(rest.data() + 2), rest.size() - 2);
      const pca::StackAxesRead axes = pca::parse_stack_axes(text, pages, "input");
      if (axes.error.failed()) {
        check(axes.error.message.rfind("input", 0) == 0, "an axes error does not name the input");
        break;
      }
      const pca::StackAxes& a = axes.axes;
      check(a.source.empty() || uint64_t{a.channels} * a.slices * a.frames == pages,
            "axes read do not multiply to the pages");
      pca::StackFileOptions o;
      if (rest[1] & 1) o.channel = rest[1] >> 4;
      if (rest[1] & 2) o.slice = (rest[1] >> 2) & 3;
      const pca::PagePick pick = pca::pick_pages(a, pages, o, "input");
      for (const uint32_t p : pick.pages) check(p < pages, "a page picked past the last");
      check(pick.error.failed() || pick.pages.size() == a.frames, "a pick misses frames");
      break;
    }
  }
  return 0;
}
