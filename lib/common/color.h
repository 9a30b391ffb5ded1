#pragma once
// Colour values are U32 0x00RRGGBB: red in bits 16-23, green 8-15, blue 0-7.

#include <cstdint>

namespace pca {

using Color = uint32_t;

constexpr uint8_t red_of(Color c) { return static_cast<uint8_t>((c >> 16) & 0xFFu); }
constexpr uint8_t green_of(Color c) { return static_cast<uint8_t>((c >> 8) & 0xFFu); }
constexpr uint8_t blue_of(Color c) { return static_cast<uint8_t>(c & 0xFFu); }
constexpr Color make_color(uint8_t r, uint8_t g, uint8_t b) {
  return (static_cast<Color>(r) << 16) | (static_cast<Color>(g) << 8) | static_cast<Color>(b);
}

}  // namespace pca
