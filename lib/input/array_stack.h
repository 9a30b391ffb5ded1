#pragma once
// Stacks kept as one array in one file, read frame by frame: NumPy's .npy (3-D, uint8,
// uint16 or float32 in either byte order, C or Fortran order), HDF5 datasets through libhdf5
// (the file's only 3-D dataset, or the one named; MATLAB v7.3 .mat files, whose arrays
// [height][width][frames] are stored with the axes reversed), and raw samples of a given
// shape and sample type. Frames are the first axis (the last of a MATLAB array).
//
// Every size is checked against the file and the limits before anything is allocated; a
// frame is read only when asked for, so a stack larger than memory can be read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/file_descriptor.h"
#include "common/frame_image.h"
#include "common/stack_options.h"

namespace pca {

class ArrayStack {
 public:
  virtual ~ArrayStack() = default;
  virtual std::size_t count() const = 0;
  // What the frames are named after: the file's name, or "FILE:/dataset" for HDF5.
  virtual const std::string& name() const = 0;
  // Every frame's header: one size and sample type for the whole stack.
  virtual const FrameHeader& header() const = 0;
  // Frame i, top row first. Safe to call from several threads at once.
  FrameRead read(std::size_t i) const { return read_rows(i, 0, header().height); }
  // Rows [y0, y0 + rows) of frame i (a frame of that height), read alone where the file
  // allows. Safe to call from several threads at once.
  virtual FrameRead read_rows(std::size_t i, std::size_t y0, std::size_t rows) const = 0;
};

struct ArrayStackOpen {
  std::unique_ptr<ArrayStack> stack;
  FrameError error;
};

// The container kind the first bytes of a file show: npy, hdf5 (also a MATLAB v7.3 file,
// whose HDF5 signature follows a 512-byte header) or unknown. Reads up to 1032 bytes.
FrameKind detect_array_kind(std::span<const uint8_t> first_bytes);

// The file open at `file` (held by the stack from then on), named `name` in messages, read
// as a raw stack when options.raw_shape is set and otherwise by its content.
ArrayStackOpen open_array_stack(detail::FileDescriptor file, const std::string& name,
                                const StackFileOptions& options, const FrameLimits& limits = {});

// "FILE.h5:/group/data" as the file and the dataset, when no file of the whole name exists
// and FILE is a regular file; nothing otherwise.
std::optional<std::pair<std::string, std::string>> split_dataset_path(const std::string& text);

}  // namespace pca
