#pragma once
// Writing image data records as uncompressed Windows BMP files.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error_cluster.h"
#include "common/image_data.h"

namespace pca {

enum class OverwriteMode : int32_t {
  open = 0,
  replace = 1,
  create = 2,
  open_or_create = 3,
  replace_or_create = 4,
  replace_or_create_with_confirmation = 5,
};

OverwriteMode compatOverwrite(bool overwrite_f);

// The whole file for the record, as bytes: 14-byte file header, 40-byte information header,
// colour table, rows bottom row first, each padded to a multiple of 4 bytes.
std::vector<uint8_t> WriteBMPData(const ImageData& image_data);

struct WriteBMPFileResult {
  ErrorCluster error_out;
  std::filesystem::path path;
};

// Writes the record at the path, replacing any file of that name. The bytes go to a new
// temporary file in the same folder that is renamed over the name only once complete, so
// an interrupted or failed write leaves the earlier file as it was, and a link planted at
// the name is replaced rather than followed. An incoming error writes nothing.
WriteBMPFileResult WriteBMPFile(const std::filesystem::path& path_to_bmp_file,
                                const ImageData& image_data, const ErrorCluster& error_in = {});

}  // namespace pca
