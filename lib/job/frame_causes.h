#pragma once
// Why a frame could not be decoded, in a user's words: what was found in the file, what the
// run does with it, and how to fix it.

#include <cstdint>
#include <string>

#include "pipeline/PCA.h"

namespace pcaframes {

// The fields of a BMP file's headers that decide whether it can be read, from the file
// itself (read only when a frame was not decoded).
struct HeaderFacts {
  bool readable = false;  // at least the 14-byte file header and the header-size field
  bool bm_signature = false;
  uint32_t header_size = 0;
  int32_t width = 0;
  int32_t height = 0;  // negative: stored top row first
  uint16_t bit_depth = 0;
  uint32_t compression = 0;
  bool has_fields = false;  // the 40 bytes up to the compression were there
};
HeaderFacts inspect_header(const std::string& path);

// One cause shared by the frames it names.
struct FrameCause {
  std::string key;     // identical for frames of the same cause
  std::string found;   // e.g. "a 124-byte information header (ImageMagick's default BMP)"
  std::string fix;     // e.g. "re-save them as BMP3: convert IN -compress None BMP3:OUT"
  std::string effect;  // what the library's behaviour makes of such a frame
};
FrameCause cause_of(const pca::FrameReport& frame, const HeaderFacts& facts);

}  // namespace pcaframes
