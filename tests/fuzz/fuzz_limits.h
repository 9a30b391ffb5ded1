#pragma once
// Caps that keep each fuzz input cheap. They live in the harnesses only: the library takes
// every header it can hold and refuses the rest by itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bmp_format.h"
#include "common/byte_io.h"

namespace pca::fuzz {

inline constexpr std::size_t kMaxInputBytes = 64 * 1024;
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
inline constexpr uint64_t kMaxStoredBytes = uint64_t{4} << 20;
// A declared size at least this large must be refused by the reader without allocating.
inline constexpr uint64_t kMustRefuseBytes = bmp::kHoldLimit;
// Rows past this count are skipped by the libFuzzer builds only, once a slow path over
// empty rows is known and saved as a regression case; the replay runs every input.
inline constexpr uint64_t kMaxRowsWhileFuzzing = uint64_t{1} << 20;

struct DeclaredSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bit_depth = 0;
  uint64_t image_bytes = 0;  // the record's own row layout, rows top row first
  // The stored rows (UINT64_MAX when that does not fit in 64 bits) and the 24-bit rendering
  // of the rectangle a record of these sizes draws (each side's low 16 bits, 0 when negative).
  uint64_t stored_bytes = 0;
  uint64_t drawn_rendering_bytes = 0;
};

// The sizes a header declares. Bytes past the end of a short input read as 0, as they do
// for the reader; nothing when the input does not reach the width at all.
inline std::optional<DeclaredSize> declared_size(std::span<const uint8_t> bytes) {
  if (bytes.size() <= bmp::kWidthAt) return std::nullopt;
  uint8_t head[bmp::kHeadersSize] = {};
  for (std::size_t k = 0; k < sizeof head && k < bytes.size(); ++k) head[k] = bytes[k];
  const bmp::HeaderFields f = bmp::read_headers(std::span<const uint8_t>(head));
  DeclaredSize d;
  d.width = f.width;
  d.height = f.height;
  d.bit_depth = f.bit_depth;
  d.image_bytes = bmp::record_row_bytes(d.width, d.bit_depth) * d.height;  // < 2^35 * 2^32
  d.stored_bytes = detail::checked_mul(bmp::stored_row_bytes(d.width, d.bit_depth), d.height)
                       .value_or(UINT64_MAX);
  const auto side = [](uint32_t v) {
    return static_cast<uint64_t>(std::max<int16_t>(0, detail::low16(v)));
  };
  d.drawn_rendering_bytes = 3 * side(d.width) * side(d.height);
  return d;
}

// Whether the reader must refuse the header, at any depth: its stored rows or the rendering
// of what it draws reach 2 GiB.
inline bool must_refuse(const DeclaredSize& d) {
  return d.stored_bytes >= kMustRefuseBytes || d.drawn_rendering_bytes >= kMustRefuseBytes;
}

// True when the input is worth running: small headers run, and so do headers that the
// reader must refuse (it must do so cheaply). Sizes in between would only make every run
// allocate hundreds of megabytes.
inline bool affordable(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxInputBytes) return false;
  const auto d = declared_size(bytes);
  if (!d) return true;
  if (must_refuse(*d)) return true;
#ifdef PCA_FUZZ_SKIP_KNOWN_SLOW
  if (d->height > kMaxRowsWhileFuzzing) return false;
#endif
  const uint64_t pixels = uint64_t{d->width} * d->height;
  return pixels <= kMaxPixels && d->stored_bytes <= kMaxStoredBytes;
}

}  // namespace pca::fuzz
