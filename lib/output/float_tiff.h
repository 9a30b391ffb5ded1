#pragma once
// Single-channel TIFF files of component values (32-bit float) and of reconstructed
// frames (16-bit unsigned), uncompressed, grey with 0 as black, made by the grey encoder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error_cluster.h"
#include "output/grey_encoder.h"

namespace pca {

using TIFFDataResult = EncodedImage;

// A W x H image of values, row-major with the top row first, as the bytes of a TIFF file:
// one sample per pixel, SampleFormat IEEE float (32 bits) or unsigned integer (16 bits),
// MinIsBlack, strips of about 64 KiB. The values are stored exactly as given (NaN too).
// values.size() must be width * height and both sizes at least 1 (argument error).
TIFFDataResult float_tiff_data(std::span<const float> values, std::size_t width,
                               std::size_t height);
TIFFDataResult u16_tiff_data(std::span<const uint16_t> values, std::size_t width,
                             std::size_t height);

// The same written atomically at the path (see store_output_file).
ErrorCluster WriteFloatTIFFFile(const std::filesystem::path& path, std::span<const float> values,
                                std::size_t width, std::size_t height);
ErrorCluster WriteU16TIFFFile(const std::filesystem::path& path, std::span<const uint16_t> values,
                              std::size_t width, std::size_t height);

}  // namespace pca
