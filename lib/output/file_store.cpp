#include "output/file_store.h"

#include <string>

#include "output/write_bmp_file.h"

namespace pca {

ErrorCluster store_output_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                               std::string_view source) {
  ErrorCluster e = detail::store_file(path, bytes, OverwriteMode::replace_or_create);
  if (!e.status) return e;
  // The store names the BMP writer before its first ": "; the step and reason follow.
  const std::size_t colon = e.source.find(": ");
  const std::string reason = colon == std::string::npos ? e.source : e.source.substr(colon + 2);
  e.source = std::string(source) + ": " + path.string() + ": " + reason;
  return e;
}

}  // namespace pca
