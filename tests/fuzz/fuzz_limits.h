#pragma once
// Caps that keep each fuzz input cheap. They live in the harnesses only: the library takes
// every header it can hold and refuses the rest by itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_io.h"

namespace pca::fuzz {

inline constexpr std::size_t kMaxInputBytes = 64 * 1024;
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
inline constexpr uint64_t kMaxStoredBytes = uint64_t{4} << 20;
// A declared size at least this large must be refused by the reader without allocating.
inline constexpr uint64_t kMustRefuseBytes = uint64_t{1} << 31;
// Rows past this count are skipped by the libFuzzer builds only, once a slow path over
// empty rows is known and saved as a regression case; the replay runs every input.
inline constexpr uint64_t kMaxRowsWhileFuzzing = uint64_t{1} << 20;

struct DeclaredSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bit_depth = 0;
  uint64_t image_bytes = 0;  // the record's own row layout, rows top row first
};

// The sizes a header declares. Bytes past the end of a short input read as 0, as they do
// for the reader; nothing when the input does not reach the width at all.
inline std::optional<DeclaredSize> declared_size(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 18) return std::nullopt;
  uint8_t head[30] = {};
  for (std::size_t k = 0; k < sizeof head && k < bytes.size(); ++k) head[k] = bytes[k];
  const std::span<const uint8_t> h(head);
  DeclaredSize d;
  d.width = detail::read_u32le(h, 18);
  d.height = detail::read_u32le(h, 22);
  d.bit_depth = detail::read_u16le(h, 28);
  uint64_t row = 0;
  switch (d.bit_depth) {
    case 1:
    case 4:
    case 8:
      row = 2 * ((uint64_t{d.width} * d.bit_depth + 15) / 16);
      break;
    case 24:
      row = 3 * uint64_t{d.width};
      break;
    case 32:
      row = 4 * uint64_t{d.width};
      break;
    default:
      row = 0;
  }
  d.image_bytes = row * d.height;  // < 2^35 * 2^32, no wrap
  return d;
}

// True when the input is worth running: small headers run, and so do headers whose record
// would need 2 GiB or more (the reader must refuse those cheaply). Sizes in between would
// only make every run allocate hundreds of megabytes.
inline bool affordable(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxInputBytes) return false;
  const auto d = declared_size(bytes);
  if (!d) return true;
  if (d->image_bytes >= kMustRefuseBytes) return true;
#ifdef PCA_FUZZ_SKIP_KNOWN_SLOW
  if (d->height > kMaxRowsWhileFuzzing) return false;
#endif
  const uint64_t pixels = uint64_t{d->width} * d->height;
  const uint64_t stored = uint64_t{d->height} * 4 * ((uint64_t{d->width} * d->bit_depth + 31) / 32);
  return pixels <= kMaxPixels && stored <= kMaxStoredBytes;
}

}  // namespace pca::fuzz
