/*
 * Builds a whole .npy file in memory and, for the file functions, passes it to the file store. The
 * shape is checked against the number of values first, then the header text is made and padded,
 * and the values follow byte by byte. The public overloads differ only in the element type, which
 * fixes the type string and the unsigned integer used to take the bits apart.
 */
#include "output/npy_file.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "common/byte_io.h"
#include "output/file_store.h"

namespace pca {
namespace {

constexpr const char* kWriteNpySource = "Write NPY File";
constexpr std::size_t kPreamble = 10;  // magic (6), version (2), header length (2)
constexpr std::size_t kAlignment = 64;

// An empty shape gives the product 1, so it matches exactly one value; a zero dimension matches an
// empty span. An overflowing product is a mismatch.
bool shape_matches(std::size_t count, std::span<const std::size_t> shape) {
  uint64_t n = 1;
  for (const std::size_t d : shape) {
    const auto next = detail::checked_mul(n, d);
    if (!next) return false;
    n = *next;
  }
  return n == count;
}

std::string header_text(const char* descr, std::span<const std::size_t> shape) {
  std::string h = "{'descr': '";
  h += descr;
  h += "', 'fortran_order': False, 'shape': (";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k > 0) h += ", ";
    h += std::to_string(shape[k]);
  }
  if (shape.size() == 1) h += ',';  // a 1-tuple is written "(3,)"
  h += ')';
  h += ", }";
  // Spaces and a final newline bring the data to the alignment.
  const std::size_t total = (kPreamble + h.size() + 1 + kAlignment - 1) / kAlignment * kAlignment;
  // For "<f4" and shape (3,) the text has 57 characters: 10 + 57 + 1 = 68 rounds up to 128, so 60
  // spaces are added, the header is 118 bytes and the data start at 128.
  h.append(total - kPreamble - h.size() - 1, ' ');
  h += '\n';
  return h;
}

template <class T, class Bits>
std::vector<uint8_t> npy_bytes(std::span<const T> values, std::span<const std::size_t> shape,
                               const char* descr) {
  if (!shape_matches(values.size(), shape)) {
    throw std::invalid_argument("npy_data: the shape does not match the number of values");
  }
  const std::string header = header_text(descr, shape);
  // The length field of this format version has two bytes, so a longer header could not be
  // recorded.
  if (header.size() > 0xFFFF) throw std::invalid_argument("npy_data: the shape is too long");
  std::vector<uint8_t> out(kPreamble + header.size() + values.size() * sizeof(T));
  std::span<uint8_t> b(out);
  const uint8_t magic[] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  std::copy(std::begin(magic), std::end(magic), out.begin());
  // The stored length counts the padding and the newline but not the 10-byte preamble.
  detail::write_u16le(b, 8, static_cast<uint16_t>(header.size()));
  std::copy(header.begin(), header.end(), out.begin() + kPreamble);
  std::size_t at = kPreamble + header.size();
  for (const T v : values) {
    // Shifting the bit pattern gives little-endian bytes on a host of either byte order: 1.0f is
    // 0x3F800000 and is stored as 00 00 80 3F. NaN payloads and signed zeros go through the same
    // way.
    const auto bits = std::bit_cast<Bits>(v);
    for (std::size_t k = 0; k < sizeof(T); ++k) {
      out[at + k] = static_cast<uint8_t>((bits >> (8 * k)) & 0xFFu);
    }
    at += sizeof(T);
  }
  return out;
}

template <class T>
ErrorCluster write_npy(const std::filesystem::path& path, std::span<const T> values,
                       std::span<const std::size_t> shape) {
  // npy_bytes throws on this mismatch; testing it here turns it into an argument error.
  if (!shape_matches(values.size(), shape)) {
    return make_error(error_code::kArgument,
                      std::string(kWriteNpySource) + ": the shape does not match the values");
  }
  return store_output_file(path, npy_data(values, shape), kWriteNpySource);
}

}  // namespace

std::vector<uint8_t> npy_data(std::span<const float> values, std::span<const std::size_t> shape) {
  return npy_bytes<float, uint32_t>(values, shape, "<f4");
}

std::vector<uint8_t> npy_data(std::span<const double> values, std::span<const std::size_t> shape) {
  return npy_bytes<double, uint64_t>(values, shape, "<f8");
}

ErrorCluster WriteNpyFile(const std::filesystem::path& path, std::span<const float> values,
                          std::span<const std::size_t> shape) {
  return write_npy(path, values, shape);
}

ErrorCluster WriteNpyFile(const std::filesystem::path& path, std::span<const double> values,
                          std::span<const std::size_t> shape) {
  return write_npy(path, values, shape);
}

}  // namespace pca
