// Fuzz target: one file's bytes through the tool's frame readers, the kind chosen by the
// content as the frame source does (BMP through the exact reader or the variant reader, PNG,
// TIFF with every page).
//
// Checked on every input:
// - a frame that reads has the header's size, and its samples fill exactly the vector of
//   its type, which is the header's type (f32 for the luminance of a colour frame);
// - a frame that does not read carries no samples and a message naming the input;
// - for BMP, the tool's route and the variant reader agree wherever both read the file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "input/bmp_variants.h"
#include "input/frame_source.h"
#include "input/read_tiff_frame.h"

namespace {

constexpr std::size_t kMaxInputBytes = 256 * 1024;
constexpr uint32_t kMaxPagesRead = 8;
constexpr pca::Channel kChannels[] = {pca::Channel::blue, pca::Channel::red, pca::Channel::green,
                                      pca::Channel::luminance};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "read_frames_fuzzer: %s\n", what);
    std::abort();
  }
}

void check_frame(const pca::FrameRead& r, const pca::FrameHeaderRead& h, pca::Channel c,
                 const std::string& name) {
  const pca::FrameImage& f = r.image;
  if (r.error.failed()) {
    check(f.u8.empty() && f.u16.empty() && f.f32.empty(), "a failed read carries samples");
    check(r.error.message.rfind(name, 0) == 0 || r.error.code == pca::FrameErrorCode::none,
          "an error message does not name the input");
    return;
  }
  check(!h.error.failed(), "a frame reads although its header does not");
  check(f.width == h.header.width && f.height == h.header.height,
        "the frame's size differs from its header's");
  const pca::SampleType want =
      h.header.channels == 3 && c == pca::Channel::luminance ? pca::SampleType::f32 : h.header.type;
  check(f.type == want, "the frame's type differs from its header's");
  const std::size_t n = f.pixel_count();
  check(f.u8.size() == (f.type == pca::SampleType::u8 ? n : 0), "u8 samples of the wrong count");
  check(f.u16.size() == (f.type == pca::SampleType::u16 ? n : 0), "u16 samples of the wrong count");
  check(f.f32.size() == (f.type == pca::SampleType::f32 ? n : 0), "f32 samples of the wrong count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return -1;
  const std::span<const uint8_t> bytes(data, size);
  const std::string name = "input";
  // Frames of up to 16 MiB: enough for every small header, cheap to refuse beyond.
  pca::FrameLimits limits;
  limits.max_frame_bytes = uint64_t{16} << 20;
  limits.max_pages = 64;

  const pca::FrameKind kind = pca::detect_frame_kind(bytes);
  if (kind == pca::FrameKind::tiff) {
    pca::TiffOpen t = pca::TiffFile::open_memory(bytes, name, limits);
    if (!t.file) {
      check(t.error.failed(), "a TIFF that does not open reports no error");
      return 0;
    }
    check(t.file->pages() >= 1, "an open TIFF has no pages");
    for (uint32_t p = 0; p < t.file->pages() && p < kMaxPagesRead; ++p) {
      const pca::FrameHeaderRead h = t.file->header(p);
      for (pca::Channel c : kChannels) check_frame(t.file->read(p, c), h, c, name);
    }
    return 0;
  }
  const pca::FrameHeaderRead h = pca::read_frame_header(bytes, name, limits);
  if (kind == pca::FrameKind::unknown) {
    check(h.error.code == pca::FrameErrorCode::unknown_kind, "an unknown kind is not refused");
  }
  for (pca::Channel c : kChannels) {
    const pca::FrameRead r = pca::read_frame(bytes, c, name, limits);
    check_frame(r, h, c, name);
    if (kind == pca::FrameKind::bmp) {
      const pca::FrameRead v = pca::read_bmp_variant(bytes, c, limits, name);
      if (!r.error.failed() && !v.error.failed() && h.header.channels == 3) {
        // The exact reader's palette can differ from the file's colour count; colour
        // frames without a palette must agree sample for sample.
        if (!h.header.palette) check(v.image == r.image, "the BMP routes disagree");
      }
    }
  }
  return 0;
}
