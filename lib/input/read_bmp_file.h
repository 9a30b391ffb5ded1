#pragma once
// Reading Windows BMP frames into image data records.

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error_cluster.h"
#include "common/image_data.h"
#include "input/page_buffer.h"
#include "input/picture_to_intensity_graph_gray_scale.h"

namespace pca {

// What the header parse passes on to the row layout.
struct BitmapInfo {
  uint32_t height = 0;
  uint32_t width = 0;
  uint16_t bit_depth = 0;
  uint64_t padded_width = 0;  // bytes of one stored row in the file
};

struct ReadBMPFileResult {
  ImageData image_data;
  ErrorCluster error_out;
  std::filesystem::path path;
};

// 4 * ceil(width * bit_depth / 32): the length of one stored row, in 64-bit so it cannot wrap.
uint64_t CalcLongWordPaddedWidth(uint32_t width, uint32_t bit_depth);

// Reads one BMP file. An incoming error makes the call do nothing but pass it on.
ReadBMPFileResult ReadBMPFile(const std::filesystem::path& path_to_bmp_file,
                              const ErrorCluster& error_in = {});

// ReadBMPFile with the file's bytes read into `scratch` (grown when too small and kept for
// the next call) instead of a buffer of its own: the same record and error_out. A reader
// of many files keeps no freed file buffers in its heap.
ReadBMPFileResult ReadBMPFile(const std::filesystem::path& path_to_bmp_file,
                              detail::PageBuffer<uint8_t>& scratch);

// ReadBMPFile(path, scratch) followed by frame_intensity_into(record, frame, width, height),
// where the intensity is taken straight from the file's rows: the same error_out and frame
// bytes, and the record (in `read`) without its `image` unless it had to be made.
struct ReadBMPFrameResult {
  ReadBMPFileResult read;
  FrameExtent extent;  // frame_extent of the record
};
ReadBMPFrameResult ReadBMPFrame(const std::filesystem::path& path_to_bmp_file,
                                detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                                std::size_t width, std::size_t height);

// The same parser over a file's bytes held in memory.
ReadBMPFileResult ReadBMPMemory(std::span<const uint8_t> file_bytes,
                                const ErrorCluster& error_in = {});

// Reads only what a frame contributes without its pixels: the record as ReadBMPFile would
// return it (depth, Rectangle, colors, same error_out) but with `image` left empty.
// The pixel rows are neither read nor allocated.
ReadBMPFileResult ReadBMPFileHeader(const std::filesystem::path& path_to_bmp_file);

// The same reads of a file that is already open for reading, from its start: `fd` stays
// open and belongs to the caller, `path` is only what the result reports. A caller that
// opens files relative to an open folder reads them through these.
ReadBMPFileResult ReadBMPOpenFile(int fd, const std::filesystem::path& path_to_bmp_file);
ReadBMPFileResult ReadBMPOpenFileHeader(int fd, const std::filesystem::path& path_to_bmp_file);
ReadBMPFrameResult ReadBMPOpenFrame(int fd, const std::filesystem::path& path_to_bmp_file,
                                    detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                                    std::size_t width, std::size_t height);

}  // namespace pca
