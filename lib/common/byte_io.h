#pragma once
// Little-endian field access and checked size arithmetic, independent of the host's byte order.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace pca::detail {

inline uint16_t read_u16le(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t read_u32le(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline void write_u16le(std::span<uint8_t> b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFFu);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void write_u32le(std::span<uint8_t> b, std::size_t at, uint32_t v) {
  for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>((v >> (8 * k)) & 0xFFu);
}

// a * b, or nothing when the product does not fit in 64 bits.
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  if (b != 0 && a > std::numeric_limits<uint64_t>::max() / b) return std::nullopt;
  return a * b;
}

// The low 16 bits of v read as a signed 16-bit value.
inline int16_t low16(uint32_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFFu));
}

}  // namespace pca::detail
