#pragma once
// The sample sequence's frame files: 8-bit grey BMP (the library's format), and 8- or 16-bit
// grey PNG and TIFF (Deflate-compressed strips) through the grey encoder of lib/output.

#include <cstdint>
#include <filesystem>
#include <string>

#include "sample_frames.h"

namespace pca::sample {

const char* file_extension(FileFormat format);

// Writes frame k of the sequence into `folder` as the options ask. Returns an empty text on
// success, otherwise what went wrong.
std::string write_frame(const SequenceOptions& options, const SequenceGenerator& generator,
                        uint32_t k, const std::filesystem::path& folder);

}  // namespace pca::sample
