/*
 * Converts a matrix of packed colours into a 24-bit record with three bytes per pixel and no row
 * padding, and draws that record onto a picture. The mask is moved through unchanged, and the
 * rectangle is derived from the top left point and the matrix size.
 */
#include "output/picture_draw.h"

#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "common/byte_io.h"
#include "input/picture_ops.h"

namespace pca {

Picture EmptyPicture() { return Picture{}; }

ImageData FlattenPixmap(const U32Matrix& data_rgb_format, Point16 top_left_point,
                        std::vector<uint8_t> mask) {
  const std::size_t rows = data_rgb_format.rows;
  const std::size_t cols = data_rgb_format.cols;
  const auto pixels = detail::checked_mul(rows, cols);
  const auto bytes = pixels ? detail::checked_mul(*pixels, 3) : std::nullopt;
  // Once this check has passed, rows * cols and three times that fit std::size_t, so the plain
  // products and indexes below cannot wrap.
  if (!bytes || *bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();

  ImageData record;
  record.image_type = 0;
  record.image_depth = 24;
  // resize fills with zeros, which is what makes the pixels missing from a short data vector
  // black.
  record.image.resize(static_cast<std::size_t>(*bytes));
  // Elements past the end of a short data vector are drawn black.
  const std::size_t n =
      data_rgb_format.data.size() < rows * cols ? data_rgb_format.data.size() : rows * cols;
  uint8_t* out = record.image.data();
  for (std::size_t k = 0; k < n; ++k) {
    const Color c = data_rgb_format.data[k];
    out[3 * k] = red_of(c);
    out[3 * k + 1] = green_of(c);
    out[3 * k + 2] = blue_of(c);
  }
  record.mask = std::move(mask);
  // The corners are I16: the far corner wraps to its low 16 bits as the record defines it.
  const auto x = static_cast<uint32_t>(static_cast<int32_t>(top_left_point.x));
  const auto y = static_cast<uint32_t>(static_cast<int32_t>(top_left_point.y));
  record.Rectangle.left = top_left_point.x;
  record.Rectangle.top = top_left_point.y;
  // Unsigned addition wraps without undefined behaviour: x = -5 with 10 columns gives 5, and x =
  // 32767 with 2 columns gives 32769, which reads as -32767 in 16 bits.
  record.Rectangle.right = detail::low16(x + static_cast<uint32_t>(cols));
  record.Rectangle.bottom = detail::low16(y + static_cast<uint32_t>(rows));
  return record;
}

Picture DrawTrueColorPixmap(Picture picture, const U32Matrix& data_rgb_format,
                            Point16 top_left_point, std::vector<uint8_t> mask) {
  return DrawFlattenedPixmap(std::move(picture),
                             FlattenPixmap(data_rgb_format, top_left_point, std::move(mask)));
}

}  // namespace pca
