#pragma once
// Helpers the frame readers share: the checked frame allocation and the per-pixel choice of
// the channel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/byte_io.h"
#include "common/frame_image.h"

namespace pca::detail {

inline FrameError frame_error(FrameErrorCode code, const std::string& name,
                              const std::string& cause) {
  return FrameError{code, name + ": " + cause};
}

// The type a frame of `source` samples is returned in for `channel`.
inline SampleType output_type(SampleType source, bool colour, Channel channel) {
  return colour && channel == Channel::luminance ? SampleType::f32 : source;
}

// width * height * bytes, or nothing when it does not fit in 64 bits.
inline std::optional<uint64_t> frame_bytes(uint64_t width, uint64_t height, uint64_t bytes) {
  const auto pixels = checked_mul(width, height);
  if (!pixels) return std::nullopt;
  return checked_mul(*pixels, bytes);
}

// The error for a buffer of `bytes` (nothing: not representable) over the limit, or none.
inline FrameError check_budget(std::optional<uint64_t> bytes, const FrameLimits& limits,
                               const std::string& name, const char* what) {
  if (!bytes || *bytes > limits.max_frame_bytes) {
    return frame_error(FrameErrorCode::too_large, name,
                       std::string(what) + " would need " +
                           (bytes ? std::to_string(*bytes) + " bytes" : "more than 2^64 bytes") +
                           ", over the limit of " + std::to_string(limits.max_frame_bytes));
  }
  return {};
}

// A zero-filled frame; the caller has checked the size against its limits.
inline FrameImage make_frame(uint32_t width, uint32_t height, SampleType type) {
  FrameImage f;
  f.width = width;
  f.height = height;
  f.type = type;
  const std::size_t n = f.pixel_count();
  switch (type) {
    case SampleType::u8:
      f.u8.assign(n, 0);
      break;
    case SampleType::u16:
      f.u16.assign(n, 0);
      break;
    case SampleType::f32:
      f.f32.assign(n, 0.0f);
      break;
    default:  // the frame readers make no other sample type
      break;
  }
  return f;
}

inline float luminance(double r, double g, double b) {
  return static_cast<float>(0.2126 * r + 0.7152 * g + 0.0722 * b);
}

template <class T>
void store(FrameImage& f, std::size_t i, T v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    f.u8[i] = v;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    f.u16[i] = v;
  } else {
    f.f32[i] = v;
  }
}

// Pixel i of a colour frame whose samples have the frame's own type T (or f32 for
// luminance).
template <class T>
void store_rgb(FrameImage& f, std::size_t i, Channel c, T r, T g, T b) {
  switch (c) {
    case Channel::red:
      store(f, i, r);
      break;
    case Channel::green:
      store(f, i, g);
      break;
    case Channel::blue:
      store(f, i, b);
      break;
    case Channel::luminance:
      // A frame kept at its own type is grey: every channel is the same.
      if (f.type == SampleType::f32) {
        f.f32[i] =
            luminance(static_cast<double>(r), static_cast<double>(g), static_cast<double>(b));
      } else {
        store(f, i, b);
      }
      break;
  }
}

}  // namespace pca::detail
