#pragma once
// Writing image data records as uncompressed Windows BMP files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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
// Width and height are the Rectangle's 16-bit differences widened with their sign and are
// written as they are; a negative width or height stores no pixel rows. A depth other than
// 1, 4, 8, 24 or 32 has no file layout: the result is then empty.
std::vector<uint8_t> WriteBMPData(const ImageData& image_data);

struct WriteBMPFileResult {
  ErrorCluster error_out;
  std::filesystem::path path;
};

// Writes the record at the path, replacing any file of that name. The bytes go to a new
// temporary file in the same folder that is renamed over the name only once complete, so
// an interrupted or failed write leaves the earlier file as it was, and a link planted at
// the name is replaced rather than followed. An incoming error writes nothing.
// An empty path or one without a file name, and a record depth without a file layout, are
// reported as argument errors and nothing is written.
WriteBMPFileResult WriteBMPFile(const std::filesystem::path& path_to_bmp_file,
                                const ImageData& image_data, const ErrorCluster& error_in = {});

namespace detail {

// Stores `bytes` as the whole content of the file at `path`: they go to a new file in the same
// folder, created exclusively under a name that does not end in ".bmp", which is then renamed
// over `path` (replace_or_create) or linked to it only if the name is free (create). Any
// failure removes the new file, leaves whatever was at `path` as it was and is reported;
// other modes are refused as argument errors.
ErrorCluster store_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        OverwriteMode mode);

// The name of that new file for the final file name `name`, from a random `salt`: hidden,
// starting with the final name (shortened if long) and ending in ".tmp-" and six letters or
// digits, so no listing of "*.bmp" ever shows it.
std::string temporary_file_name(const std::string& name, uint64_t salt);

}  // namespace detail
}  // namespace pca
