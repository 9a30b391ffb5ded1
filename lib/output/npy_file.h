#pragma once
// NumPy .npy files (format version 1.0): a 10-byte preamble, a header describing the array
// ("<f4" or "<f8", C order, the shape), padded so the data start on a 64-byte boundary,
// then the values little-endian.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error_cluster.h"

namespace pca {

// The whole file for the values of an array of the given shape (row-major, the last index
// running fastest); an empty shape is a 0-d array of one value. The product of the shape
// must equal values.size() (std::invalid_argument otherwise).
std::vector<uint8_t> npy_data(std::span<const float> values, std::span<const std::size_t> shape);
std::vector<uint8_t> npy_data(std::span<const double> values, std::span<const std::size_t> shape);

// The same written atomically at the path; a shape that does not match the values is an
// argument error.
ErrorCluster WriteNpyFile(const std::filesystem::path& path, std::span<const float> values,
                          std::span<const std::size_t> shape);
ErrorCluster WriteNpyFile(const std::filesystem::path& path, std::span<const double> values,
                          std::span<const std::size_t> shape);

}  // namespace pca
