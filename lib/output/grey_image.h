#pragma once
// Grey 8-bit images of display levels, as BMP (through the system's own writer) and PNG
// (through the grey encoder).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error_cluster.h"
#include "common/image_data.h"
#include "output/grey_encoder.h"

namespace pca {

// The 8-bit record of a W x H image of levels (row-major, top row first) with the 256-entry
// grey palette (entry k = k * 0x010101): each row of `image` padded to an even length, the
// record's own layout for 8 bits. Sizes from 1 to 32767 (a record's corners are 16-bit);
// levels.size() must be width * height. Otherwise std::invalid_argument.
ImageData grey_bmp8_record(std::span<const uint8_t> levels, std::size_t width, std::size_t height);

// grey_bmp8_record written by WriteBMPFile; bad sizes are argument errors.
ErrorCluster WriteGreyBMPFile(const std::filesystem::path& path, std::span<const uint8_t> levels,
                              std::size_t width, std::size_t height);

using PNGDataResult = EncodedImage;

// A grey 8-bit PNG of the levels (row-major, top row first), sizes from 1 to 2^31 - 1.
PNGDataResult grey_png_data(std::span<const uint8_t> levels, std::size_t width, std::size_t height);

// The same written atomically at the path.
ErrorCluster WriteGreyPNGFile(const std::filesystem::path& path, std::span<const uint8_t> levels,
                              std::size_t width, std::size_t height);

}  // namespace pca
