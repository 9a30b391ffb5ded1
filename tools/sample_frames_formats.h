#pragma once
// The sample sequence's frame files: 8-bit grey BMP (the library's format), and 8- or 16-bit
// grey PNG (through libspng) and TIFF (through libtiff, Deflate-compressed strips).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "sample_frames.h"

namespace pca::sample {

const char* file_extension(FileFormat format);

// A grey PNG of `depth` 8 or 16 bits; `pixels` top row first, one value per pixel (at most
// 255 for depth 8). Empty when the encoder fails.
std::vector<uint8_t> encode_gray_png(uint32_t width, uint32_t height, uint32_t depth,
                                     std::span<const uint16_t> pixels);

// Writes a grey TIFF of `depth` 8 or 16 bits. Returns an empty text or what went wrong.
std::string write_gray_tiff(const std::filesystem::path& path, uint32_t width, uint32_t height,
                            uint32_t depth, std::span<const uint16_t> pixels);

// Writes frame k of the sequence into `folder` as the options ask. Returns an empty text on
// success, otherwise what went wrong.
std::string write_frame(const SequenceOptions& options, const SequenceGenerator& generator,
                        uint32_t k, const std::filesystem::path& folder);

}  // namespace pca::sample
