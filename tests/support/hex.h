#pragma once
// Numbers as the hexadecimal text of their little-endian bytes, as numpy's tobytes().hex()
// prints them.

#include <bit>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

namespace pca::test {

// Bits: the unsigned integer type of T's size.
template <class Bits, class T>
std::string le_hex(std::span<const T> values) {
  std::string out;
  char byte[3];
  for (const T v : values) {
    const auto bits = std::bit_cast<Bits>(v);
    for (std::size_t k = 0; k < sizeof(T); ++k) {
      std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>((bits >> (8 * k)) & 0xFFu));
      out += byte;
    }
  }
  return out;
}

}  // namespace pca::test
