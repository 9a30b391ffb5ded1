#ifndef PCAFRAMES_FRAME_STACK_H
#define PCAFRAMES_FRAME_STACK_H
// The frames the pcaframes tool reads, for programs that copy them elsewhere (a chunked
// store, say): one file that holds a stack (multi-page TIFF, .npy, HDF5 "FILE.h5" or
// "FILE.h5:/dataset", MATLAB v7.3, raw) or a list of frame files, read a band of rows at a
// time through the tool's readers and checks. The Python package's to_zarr reads through it;
// the header is not installed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcaframes.h"

namespace pcaframes {

struct StackReading {
  std::optional<std::array<uint64_t, 3>> raw_shape;  // frames, height, width of a raw file
  std::string raw_dtype;                             // u8, u16le, u16be, f32le, f32be
  std::optional<uint32_t> stack_channel;             // of an ImageJ or OME hyperstack
  std::optional<uint32_t> slice;
  std::string channel = "blue";  // of colour frames: blue, red, green, luminance
};

class PCAFRAMES_API FrameStack {
 public:
  // Error (the reader's message, naming the file and the cause) when it cannot be read.
  static FrameStack open(const std::string& path, const StackReading& reading = {});
  // Frame files of one kind and size, in this order.
  static FrameStack open_files(const std::vector<std::string>& files,
                               const StackReading& reading = {});

  FrameStack(FrameStack&&) noexcept;
  FrameStack& operator=(FrameStack&&) noexcept;
  ~FrameStack();

  std::size_t frames() const;
  std::size_t height() const;
  std::size_t width() const;
  Sample sample() const;
  // Rows [y0, y0 + rows) of frame i into `out` (rows x width samples of sample(), row after
  // row). Error when the frame cannot be read or differs from the first one's size or type.
  void read_rows(std::size_t i, std::size_t y0, std::size_t rows, void* out) const;

 private:
  struct Impl;
  explicit FrameStack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pcaframes

#endif
