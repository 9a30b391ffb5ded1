#pragma once
// Reading Windows BMP frames: a file's checked header, colour table and stored rows as the
// file holds them, and the image data record made from them.

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/bmp_format.h"
#include "common/error_cluster.h"
#include "common/image_data.h"
#include "input/page_buffer.h"

namespace pca {

// What the header parse passes on to the row layout.
struct BitmapInfo {
  uint32_t height = 0;
  uint32_t width = 0;
  uint16_t bit_depth = 0;
  uint64_t padded_width = 0;  // bytes of one stored row in the file
};

// A file's header as the reader checked it.
struct BMPHeader {
  BitmapInfo bitmap_info;
  uint32_t offset_to_data = 0;
  bool header_ok = false;  // type, info header size, compression and depth all pass
  // The stored rows (height * padded width) and the 24-bit rendering of the rectangle that a
  // record of these sizes draws are each under bmp::kHoldLimit bytes.
  bool holdable = false;
};

// A file as the reader takes it, before its rows are laid out as a record's.
struct BMPContents {
  BMPHeader header;
  // The record without its pixels: depth, Rectangle and colour table, `image` empty. All
  // empty when the sizes cannot be held.
  ImageData record;
  // The stored rows as read: bottom row first, padded width each, cut short where the file
  // ends. Empty unless the header passed its checks and the rows were asked for. A view into
  // the bytes given to the memory reader or into the caller's buffer.
  std::span<const uint8_t> stored_rows;
  ErrorCluster error_out;
};

// Reads the headers, the colour table and, when `with_rows`, the stored rows into `scratch`
// (grown when too small and kept for the next call; nothing else is allocated for them).
// Without rows, a pixel area that the file cannot fill is reported from the file's size as
// the full read would report it; a read failure inside the pixel area is not seen then.
BMPContents ReadBMPContents(const std::filesystem::path& path_to_bmp_file,
                            detail::PageBuffer<uint8_t>& scratch, bool with_rows = true);

// The same read of a file that is already open for reading, from its start (read at
// positions, so the file offset does not matter): `fd` stays open and belongs to the
// caller. A caller that opens files relative to an open folder reads them through this.
BMPContents ReadBMPContents(int fd, detail::PageBuffer<uint8_t>& scratch, bool with_rows = true);

// Where the stored rows of a file may go instead of the scratch buffer: into `bytes` when the
// file holds 8-bit rows of exactly `width` x `height` pixels without padding (bytes.size()
// equal to width * height), as a frame page in stored-row order holds them. stored_rows is
// then a view of `bytes`, cut short where the file ends; the bytes past it are not written.
struct StoredRowsTarget {
  std::span<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
};

// ReadBMPContents with the rows read into `target` where they fit it, else into `scratch`:
// the same record, stored rows and error_out.
BMPContents ReadBMPContents(const std::filesystem::path& path_to_bmp_file,
                            detail::PageBuffer<uint8_t>& scratch, const StoredRowsTarget& target);
BMPContents ReadBMPContents(int fd, detail::PageBuffer<uint8_t>& scratch,
                            const StoredRowsTarget& target);

// The same parser over a file's bytes held in memory; the stored rows are a view of them.
BMPContents ReadBMPContents(std::span<const uint8_t> file_bytes);

// The record of the contents, `image` laid out from the stored rows (Flip and Pad for
// Picture Control): top row first in the record's row layout, bytes not read 0; all-zero
// pixels for a header that failed its checks, none for a depth without a row layout.
ImageData MakeBMPRecord(const BMPContents& contents);

struct ReadBMPFileResult {
  ImageData image_data;
  ErrorCluster error_out;
  std::filesystem::path path;
};

// The same parser over a file's bytes held in memory.
ReadBMPFileResult ReadBMPMemory(std::span<const uint8_t> file_bytes,
                                const ErrorCluster& error_in = {});

// Reads only what a frame contributes without its pixels: the record as units::ReadBMPFile
// would return it (depth, Rectangle, colors, same error_out) but with `image` left empty.
// The pixel rows are neither read nor allocated.
ReadBMPFileResult ReadBMPFileHeader(const std::filesystem::path& path_to_bmp_file);

}  // namespace pca
