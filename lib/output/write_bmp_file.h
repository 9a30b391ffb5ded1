#pragma once
// Writing image data records as uncompressed Windows BMP files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_cluster.h"
#include "common/image_data.h"
#include "input/folder_handle.h"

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
// the name is replaced rather than followed. The folder is opened once and every step
// works inside it. A replaced file passes on its mode and, where allowed, its owner; the
// new file is synced before the rename and the folder after it. An incoming error writes
// nothing.
// An empty path or one without a file name, and a record depth without a file layout, are
// reported as argument errors and nothing is written.
WriteBMPFileResult WriteBMPFile(const std::filesystem::path& path_to_bmp_file,
                                const ImageData& image_data, const ErrorCluster& error_in = {});

namespace detail {

// Whether records of the depth have a file layout: 1, 4, 8, 24 or 32 bits.
bool has_file_layout(int32_t depth);

// Stores `bytes` as the whole content of the file at `path`: they go to a new file in the same
// folder, created exclusively under a name that does not end in ".bmp", which is then renamed
// over `path` (replace_or_create) or linked to it only if the name is free (create). Any
// failure removes the new file, leaves whatever was at `path` as it was and is reported;
// other modes are refused as argument errors.
ErrorCluster store_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        OverwriteMode mode);

struct StoreOptions {
  // fsync the new file before the rename and the folder after it.
  bool durable = true;
};

// store_file for the file `name` (a single name, no '/') inside an open folder: every
// create, rename and remove works relative to it. The new file is locked (flock) until it
// has its name, and is listed for remove_unfinished_files meanwhile. When it replaces a
// regular file it gets that file's permission bits (set-id and sticky bits dropped) and,
// where the process may set them, its owner and group (the group's bits are dropped when
// the group cannot be kept).
ErrorCluster store_file_in(const FolderHandle& folder, const std::string& name,
                           std::span<const uint8_t> bytes, OverwriteMode mode,
                           StoreOptions options = {});

// Whether `name` is that of a component image's temporary file: ".N_PCA.bmp.tmp-XXXXXX".
bool is_component_temporary_name(std::string_view name);

// Whether `name` is one a run writes into its output folder: <digits>_PCA.<extension>,
// recon_<anything>, weights.csv, eigenvalues.csv, report.json, scree.png, weights.png,
// components.npy, eigenvalues.npy, weights.npy, report.html, recon.tif, sheet.png.
bool is_run_output_name(std::string_view name);

// Whether `name` is that of the temporary file of one of those: "." name ".tmp-XXXXXX"
// (temporary_file_name's rule), ".N_PCA.bmp.tmp-XXXXXX" included.
bool is_output_temporary_name(std::string_view name);

// Removes the temporary files of the run outputs (is_output_temporary_name) in the folder
// that were left by writers that died: those this process may open and lock at once (a writer alive
// holds its lock), each only while its name still refers to the file locked. Returns how many were
// removed.
std::size_t remove_stale_temporary_files(const FolderHandle& folder);

// The name of that new file for the final file name `name`, from a random `salt`: hidden,
// starting with the final name (shortened if long) and ending in ".tmp-" and six letters or
// digits, so no listing of "*.bmp" ever shows it.
std::string temporary_file_name(const std::string& name, uint64_t salt);

}  // namespace detail

// Removes the temporary files that writes of this process have open at the moment, for a
// handler of SIGINT or SIGTERM that then ends the process: async-signal-safe (no locks, no
// allocation). A write whose file is removed this way fails if the process goes on.
void remove_unfinished_files() noexcept;

}  // namespace pca
