#pragma once
// The BMP files that ordinary programs write by default and the library's exact reader
// refuses, read for the tool beside that reader (which stays as it is):
// 40-, 52-, 56-, 108- and 124-byte information headers; 1, 2, 4, 8, 16, 24 and 32 bits per
// pixel; RLE8 and RLE4; bit fields at 16 and 32 bits (BI_BITFIELDS and BI_ALPHABITFIELDS
// masks, and the 5-5-5 and 8-8-8 defaults); rows stored top row first (negative height).
// Every sample is 8-bit: a bit field narrower or wider than 8 bits is scaled to 0..255.
// Refused with a message: OS/2 headers, JPEG and PNG compression, RLE with top-down rows,
// masks that are not contiguous runs of bits. Pixels an RLE stream leaves out (skipped by
// a delta or an early end of line) take palette entry 0; an index past the palette is black.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/frame_image.h"

namespace pca {

// The header of a BMP file held in memory. A palette whose entries are all grey makes a
// grey frame (channels 1), whose luminance is its grey level at 8 bits.
FrameHeaderRead read_bmp_variant_header(std::span<const uint8_t> bytes, const std::string& name);
// The same from the first bytes of a file of `file_size` bytes: all of them, or at least the
// first kBmpHeadBytes, which hold every byte the header reads.
inline constexpr std::size_t kBmpHeadBytes = 2048;
FrameHeaderRead read_bmp_variant_header(std::span<const uint8_t> head, uint64_t file_size,
                                        const std::string& name);

// One channel of the file's pixels, decoded by this reader alone.
FrameRead read_bmp_variant(std::span<const uint8_t> bytes, Channel channel,
                           const FrameLimits& limits, const std::string& name);

// The tool's route for BMP files: a file the exact reader takes (40-byte header,
// uncompressed, 1/4/8/24/32 bits, bottom-up, complete) is read by it, its blue channel through
// the library's own intensity conversion and the other channels from its record's colours;
// every other file by read_bmp_variant. The header is read_bmp_variant_header's.
FrameRead read_bmp_frame(std::span<const uint8_t> bytes, Channel channel, const FrameLimits& limits,
                         const std::string& name);

// Whether read_bmp_frame takes the samples of `bytes` from the library's own intensity
// conversion of ReadBMPMemory(bytes) (8-bit samples), provided that reader accepts the file
// at the sizes of its header, which are then in `width` and `height`. When it does, the
// library's ReadBMPFrame over the same bytes gives the frame's samples straight into a
// frame row; otherwise (or when the library reader refuses the file) read_bmp_frame reads it.
bool bmp_frame_reads_library_intensity(std::span<const uint8_t> bytes, Channel channel,
                                       const FrameLimits& limits, uint32_t& width,
                                       uint32_t& height);
// The same from the first kBmpHeadBytes of a file of `file_size` bytes (all of them when it
// is shorter), which decide it.
bool bmp_frame_reads_library_intensity(std::span<const uint8_t> head, uint64_t file_size,
                                       Channel channel, const FrameLimits& limits, uint32_t& width,
                                       uint32_t& height);

}  // namespace pca
