#pragma once
// One frame as its samples of one channel, at the depth the file stores them, and the
// outcome of reading it. The frame readers of lib/input make these; the BMP route of the
// library keeps its own 8-bit intensity matrices.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/frame_types.h"

namespace pca {

// The channel a frame contributes. A grey frame gives its grey samples for every channel.
// Luminance is 0.2126 R + 0.7152 G + 0.0722 B (Rec. 709), computed in double and stored as
// f32, whatever the colour frame's sample type.
enum class Channel : uint8_t { blue, red, green, luminance };

// The file kinds a frame source tells apart by their first bytes. The containers that hold a
// whole stack (.npy, HDF5 and MATLAB v7.3, raw) are read only as a stack, never listed among
// the files of a folder.
enum class FrameKind : uint8_t { unknown, bmp, png, tiff, npy, hdf5, raw };

// One channel, row-major [y][x], top row first. Exactly one of the vectors holds
// width * height samples: the one of `type`.
struct FrameImage {
  uint32_t width = 0;
  uint32_t height = 0;
  SampleType type = SampleType::u8;
  // Added to every sample as it is held (see FrameHeader::level_offset); at() takes it off.
  uint32_t level_offset = 0;
  std::vector<uint8_t> u8;
  std::vector<uint16_t> u16;
  std::vector<float> f32;
  std::vector<double> f64;  // 32-bit integer and 64-bit float samples, each exactly

  std::size_t pixel_count() const { return std::size_t{width} * height; }
  // Sample (x, y) as a double, whatever the type.
  double at(std::size_t x, std::size_t y) const {
    const std::size_t i = y * width + x;
    switch (type) {
      case SampleType::u8:
        return u8[i];
      case SampleType::u16:
        return static_cast<double>(u16[i]) - level_offset;
      case SampleType::f32:
        return static_cast<double>(f32[i]);
      case SampleType::f64:
        return f64[i];
      default:  // the frame readers make no other sample type
        break;
    }
    return 0.0;
  }
  friend bool operator==(const FrameImage&, const FrameImage&) = default;
};

// What a frame's header declares, read without its pixels.
struct FrameHeader {
  FrameKind kind = FrameKind::unknown;
  uint32_t width = 0;
  uint32_t height = 0;
  SampleType type = SampleType::u8;  // of a single channel; luminance of colour is f32
  uint16_t bits = 0;                 // bits of one stored sample (1, 2, 4, 5, 8, 16, 32)
  uint16_t channels = 0;             // 1 grey, 3 colour (a palette counts as colour)
  bool palette = false;
  // Added to every sample as it is held: signed 16-bit samples are held as unsigned ones,
  // 32768 up (the same bits with the top one flipped); 0 for every other type.
  uint32_t level_offset = 0;
  // What the file's samples are when they are held as another type (signed 16-bit ones as
  // u16, 32-bit integer ones as f64); nothing when `type` is what they are.
  std::optional<SampleType> read_as;
  std::string layout;  // how the file stores it, e.g. "grey 16-bit, LZW, strips"
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

enum class FrameErrorCode : uint8_t {
  none,
  open_failed,    // the file cannot be opened or read
  unknown_kind,   // not a BMP, PNG or TIFF signature
  mixed_kinds,    // a list of files of more than one kind
  truncated,      // the file ends before the data its header declares
  corrupt,        // sizes or data that contradict each other
  unsupported,    // a valid file of a variant these readers do not take
  too_large,      // the frame would exceed the byte limit
  no_such_frame,  // an index past the source's count
};

struct FrameError {
  FrameErrorCode code = FrameErrorCode::none;
  std::string message;  // names the file (and page) and the cause
  bool failed() const { return code != FrameErrorCode::none; }
};

struct FrameRead {
  FrameImage image;
  FrameError error;
  // Pixels whose palette index is past the palette's last entry (read as black).
  uint64_t past_palette = 0;
};

struct FrameHeaderRead {
  FrameHeader header;
  FrameError error;
};

// Limits a reader applies before it allocates.
struct FrameLimits {
  // Bytes of one frame's samples and of any whole-frame working buffer.
  uint64_t max_frame_bytes = uint64_t{1} << 31;
  // Pages of one multi-page TIFF.
  uint32_t max_pages = 1u << 20;
};

inline const char* frame_kind_name(FrameKind k) {
  switch (k) {
    case FrameKind::bmp:
      return "BMP";
    case FrameKind::png:
      return "PNG";
    case FrameKind::tiff:
      return "TIFF";
    case FrameKind::npy:
      return "NPY";
    case FrameKind::hdf5:
      return "HDF5";
    case FrameKind::raw:
      return "raw";
    case FrameKind::unknown:
      break;
  }
  return "unknown";
}

}  // namespace pca
