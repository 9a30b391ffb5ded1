#pragma once
// Every file of the analysis outputs goes through the BMP writer's atomic store: the bytes
// go to a new file in the same folder that takes the name only once complete.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error_cluster.h"

namespace pca {

// Stores `bytes` as the whole file at `path`, replacing any file of that name; a failure
// leaves the earlier file as it was and is reported under `source` ("Write TIFF File: ...").
ErrorCluster store_output_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                               std::string_view source);

}  // namespace pca
