#pragma once
// A frame to its 8-bit intensity matrix: the blue byte of every pixel, from a record or
// straight from a file's stored rows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/image_data.h"
#include "common/matrix.h"
#include "common/picture.h"
#include "common/pixel_order.h"
#include "input/page_buffer.h"
#include "input/read_bmp_file.h"

namespace pca {

// A record read from a frame file to its 8-bit intensity matrix, computed straight from the
// record: sizes [W][H], element (x, y) the blue byte of the pixel in column x, row y, equal to
// units::picture_to_intensity_graph_gray_scale(DrawFlattenedPixmap({}, image_data)) without
// building the picture or the rendered copy.
U8Matrix frame_intensity(const ImageData& image_data);

// Sizes [W][H] that frame_intensity would return for the record, without decoding pixels.
// Works on a record from ReadBMPFileHeader as well (its `image` is empty).
struct FrameExtent {
  std::size_t width = 0;
  std::size_t height = 0;
};
FrameExtent frame_extent(const ImageData& image_data);

// frame_intensity's matrix written straight into a frame of [width][height] bytes
// (frame.size() at least width * height): element (x, y) at frame[x * height + y] (or at
// position_of(order, ...)) where both the record and the frame have it, 0 everywhere else
// in the frame; the bytes of copying the matrix top-left aligned into a zero-filled frame.
// Returns the record's extent.
FrameExtent frame_intensity_into(const ImageData& image_data, std::span<uint8_t> frame,
                                 std::size_t width, std::size_t height,
                                 PixelOrder order = PixelOrder::columns);

// units::ReadBMPFile(path, scratch) followed by frame_intensity_into(record, frame, width,
// height, order), with the intensity taken straight from the file's stored rows: the same
// error_out and frame bytes, and the record (in `read`) without its `image`, which is never
// made. In stored row order, 8-bit rows of the frame's own size are read into the frame
// itself and looked up where they are.
struct ReadBMPFrameResult {
  ReadBMPFileResult read;
  FrameExtent extent;  // frame_extent of the record
};
ReadBMPFrameResult ReadBMPFrame(const std::filesystem::path& path_to_bmp_file,
                                detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                                std::size_t width, std::size_t height,
                                PixelOrder order = PixelOrder::columns);
// The same for a file already open for reading (`fd` stays open; `path` is what the result
// reports).
ReadBMPFrameResult ReadBMPFrame(int fd, const std::filesystem::path& path_to_bmp_file,
                                detail::PageBuffer<uint8_t>& scratch, std::span<uint8_t> frame,
                                std::size_t width, std::size_t height,
                                PixelOrder order = PixelOrder::columns);
// The same for a file's bytes held in memory (ReadBMPMemory's parser).
ReadBMPFrameResult ReadBMPFrame(std::span<const uint8_t> file_bytes,
                                const std::filesystem::path& path_to_bmp_file,
                                std::span<uint8_t> frame, std::size_t width, std::size_t height,
                                PixelOrder order = PixelOrder::columns);

}  // namespace pca
