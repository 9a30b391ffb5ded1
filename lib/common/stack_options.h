#pragma once
// How a single file that holds a whole stack is read: the shape and sample type of a raw
// file, and which channel or z-slice of a hyperstack is taken. Frames are always the time
// axis.

#include <cstdint>
#include <optional>
#include <string>

namespace pca {

// The sample types a raw file may hold, with their byte order.
enum class RawDtype : uint8_t { u8, u16le, u16be, f32le, f32be };

struct RawShape {
  uint64_t frames = 0;
  uint64_t height = 0;
  uint64_t width = 0;
  friend bool operator==(const RawShape&, const RawShape&) = default;
};

struct StackFileOptions {
  // A raw file: both set, or the file is read by its content.
  std::optional<RawShape> raw_shape;
  std::optional<RawDtype> raw_dtype;
  // A hyperstack's channel and z-slice (from 0). A stack of more than one of either is
  // refused unless the index is given.
  std::optional<uint32_t> channel;
  std::optional<uint32_t> slice;
  // The HDF5 dataset to read ("/group/data"); empty: the file's only 3-D dataset.
  std::string dataset;
};

inline const char* raw_dtype_name(RawDtype d) {
  switch (d) {
    case RawDtype::u8:
      return "u8";
    case RawDtype::u16le:
      return "u16le";
    case RawDtype::u16be:
      return "u16be";
    case RawDtype::f32le:
      return "f32le";
    case RawDtype::f32be:
      return "f32be";
  }
  return "?";
}

}  // namespace pca
