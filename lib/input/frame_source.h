#pragma once
// Frames for the tool, chosen by their content, not their names: a list of BMP, PNG or TIFF
// files of one kind (one frame each: a TIFF file's first page), or one multi-page TIFF file
// whose pages are the frames. The library's own BMP path does not use this.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "common/frame_image.h"
#include "common/stack_options.h"
#include "input/page_buffer.h"

namespace pca {

// The kind of a file from its first bytes ("BM"; the PNG signature; "II*\0" or "MM\0*").
// Eight bytes tell every kind apart; fewer give unknown unless "BM" already shows.
FrameKind detect_frame_kind(std::span<const uint8_t> first_bytes);

// One frame file held in memory, read by its detected kind (a TIFF's first page).
FrameHeaderRead read_frame_header(std::span<const uint8_t> bytes, const std::string& name,
                                  const FrameLimits& limits = {});
FrameRead read_frame(std::span<const uint8_t> bytes, Channel channel, const std::string& name,
                     const FrameLimits& limits = {});

// One frame file of the given kind read from a descriptor the caller opened and keeps
// (nothing here closes it), from its first byte whatever the descriptor's offset. A file
// whose first bytes show another kind is refused (mixed_kinds: it changed since its kind
// was learnt); one longer than a frame's worth of data is refused before it is read.
FrameHeaderRead read_frame_header_at(int fd, FrameKind kind, const std::string& name,
                                     const FrameLimits& limits = {});
FrameRead read_frame_at(int fd, FrameKind kind, Channel channel, const std::string& name,
                        const FrameLimits& limits = {});

// A frame file of a kind other than TIFF read whole from the descriptor into `buffer`
// (grown when too small and kept for the next call: a reader of many files keeps no freed
// file buffers), under read_frame_at's checks: the bytes read (a view of `buffer`), or why
// the file cannot be read.
struct FrameFileBytes {
  std::span<const uint8_t> bytes;
  FrameError error;
};
FrameFileBytes read_frame_file_at(int fd, const std::string& name,
                                  detail::PageBuffer<uint8_t>& buffer,
                                  const FrameLimits& limits = {});
// read_frame_at of a file of `kind` other than TIFF whose bytes were read so.
FrameRead read_frame_bytes(std::span<const uint8_t> bytes, FrameKind kind, Channel channel,
                           const std::string& name, const FrameLimits& limits = {});

class FrameSource;
struct FrameSourceOpen;

class FrameSource {
 public:
  // The files in the caller's order. Each file's first bytes are read to learn its kind; a
  // file of an unknown kind, one that cannot be read, or a list of more than one kind is
  // refused, the message naming the first file that does not fit. An empty list is refused.
  static FrameSourceOpen open_files(std::vector<std::filesystem::path> files,
                                    const FrameLimits& limits = {});
  // One TIFF file whose pages are the frames, surveyed at once (directories only).
  static FrameSourceOpen open_tiff_stack(const std::filesystem::path& file,
                                         const FrameLimits& limits = {});
  // The same from the file open at `file`, which the source holds until it goes; `name`
  // names it in messages and frame names.
  static FrameSourceOpen open_tiff_stack(detail::FileDescriptor file, const std::string& name,
                                         const FrameLimits& limits = {});

  // One file that holds a whole stack, open at `file` (held by the source from then on):
  // a multi-page TIFF, whose ImageJ or OME axes choose the pages of one channel and z-slice
  // (more than one of either refused unless `options` picks one); a .npy, HDF5 or MATLAB
  // v7.3 file (see array_stack.h); or a raw file when `options` gives its shape.
  static FrameSourceOpen open_stack(detail::FileDescriptor file, const std::string& name,
                                    const StackFileOptions& options,
                                    const FrameLimits& limits = {});
  static FrameSourceOpen open_stack(const std::filesystem::path& file,
                                    const StackFileOptions& options,
                                    const FrameLimits& limits = {});

  FrameSource(FrameSource&&) noexcept;
  FrameSource& operator=(FrameSource&&) noexcept;
  ~FrameSource();

  FrameKind kind() const;
  bool is_stack() const;  // the frames of one file
  std::size_t count() const;
  // "frame0001.png" style (the path as given), or "stack.tif page 3" (pages from 0), or
  // "stack.npy frame 3" for the containers.
  std::string frame_name(std::size_t i) const;
  // What frame_name adds to a stack's name (" page 3", " frame 3"); empty for files.
  std::string frame_suffix(std::size_t i) const;
  // The frame's header without its pixels: from the file (read again at each call) or, for
  // a stack, from the survey.
  FrameHeaderRead header(std::size_t i) const;
  // One channel of frame i. Safe to call from several threads at once; the pages of a stack
  // are read one at a time, cheapest in order.
  FrameRead read(std::size_t i, Channel channel) const;
  // Rows [y0, y0 + rows) of frame i (a frame of that height; rows past the frame's last are
  // zeros). Stacks kept as one array read those rows alone; other frames are read whole.
  FrameRead read_rows(std::size_t i, std::size_t y0, std::size_t rows, Channel channel) const;

 private:
  struct Impl;
  explicit FrameSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Rows [y0, y0 + rows) of `image` as a frame of that height, zeros past its last row.
FrameImage crop_rows(const FrameImage& image, std::size_t y0, std::size_t rows);

struct FrameSourceOpen {
  std::optional<FrameSource> source;
  FrameError error;
};

}  // namespace pca
