#include "input/picture_ops.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "common/bmp_format.h"
#include "input/record_layout.h"

namespace pca {
namespace {

// Colour of pixel (dx, dy) of a drawing that is `width` pixels wide. Bytes beyond `image`
// read as 0. An index past the end of `colors` draws black; records from the reader always
// carry 2^depth entries, so only records made elsewhere can hit that.
Color drawing_color(const ImageData& d, std::size_t width, std::size_t dx, std::size_t dy) {
  const std::vector<uint8_t>& img = d.image;
  auto byte_at = [&img](std::size_t k) -> uint8_t { return k < img.size() ? img[k] : 0; };
  if (d.image_depth == 24) {
    const std::size_t k = 3 * (dy * width + dx);
    return make_color(byte_at(k), byte_at(k + 1), byte_at(k + 2));
  }
  const auto depth = static_cast<std::size_t>(d.image_depth);
  const std::size_t bit = dx * depth;
  const auto row = static_cast<std::size_t>(bmp::record_row_bytes(width, d.image_depth));
  const uint8_t packed = byte_at(dy * row + bit / 8);
  const std::size_t index = (packed >> (8 - depth - bit % 8)) & ((std::size_t{1} << depth) - 1);
  return index < d.colors.size() ? (d.colors[index] & 0xFFFFFFu) : Color{0};
}

// Drawings hold 32-bit records reduced to 24 bits.
bool drawable(int32_t depth) { return bmp::valid_depth(depth) && depth != 32; }

}  // namespace

ImageRect FixBadRect(ImageRect rect) {
  if (rect.right < rect.left) rect.right = rect.left;
  if (rect.bottom < rect.top) rect.bottom = rect.top;
  return rect;
}

Picture DrawFlattenedPixmap(Picture picture, const ImageData& image_data) {
  // A depth without a row layout has nothing to draw.
  if (!bmp::valid_depth(image_data.image_depth)) return picture;
  ImageData drawing;
  drawing.image_type = image_data.image_type;
  drawing.Rectangle = FixBadRect(image_data.Rectangle);
  drawing.mask = image_data.mask;
  drawing.colors = image_data.colors;
  if (image_data.image_depth == 32) {
    drawing.image_depth = 24;
    drawing.image = detail::reduce_32_to_24(image_data.image);
  } else {
    drawing.image_depth = image_data.image_depth;
    drawing.image = image_data.image;
  }
  picture.append(std::move(drawing));
  return picture;
}

ImageData PictureToPixmap(const Picture& picture, int32_t depth, ImageRect rect,
                          Color background_color) {
  // Depths above 24 render at 24. Nothing asks for an indexed rendering, so a request
  // below 24 gets the true-colour rendering as well, reported as depth 24.
  static_cast<void>(depth);
  ImageData out;
  out.image_depth = 24;

  ImageRect area = rect;
  if (rect == ImageRect{}) {
    bool first = true;
    for (const ImageData& d : picture.drawings()) {
      const ImageRect r = FixBadRect(d.Rectangle);
      if (first) {
        area = r;
        first = false;
        continue;
      }
      area.left = std::min(area.left, r.left);
      area.top = std::min(area.top, r.top);
      area.right = std::max(area.right, r.right);
      area.bottom = std::max(area.bottom, r.bottom);
    }
  }
  area = FixBadRect(area);
  out.Rectangle = area;

  const auto width = static_cast<std::size_t>(int32_t{area.right} - area.left);
  const auto height = static_cast<std::size_t>(int32_t{area.bottom} - area.top);
  const uint64_t bytes = uint64_t{3} * width * height;
  if (!bmp::holdable(bytes)) throw std::bad_alloc();  // as large as no frame can be
  out.image.resize(static_cast<std::size_t>(bytes));
  const uint8_t bg[3] = {red_of(background_color), green_of(background_color),
                         blue_of(background_color)};
  for (std::size_t k = 0; k < out.image.size(); k += 3) {
    out.image[k] = bg[0];
    out.image[k + 1] = bg[1];
    out.image[k + 2] = bg[2];
  }

  // Later drawings cover earlier ones.
  for (const ImageData& d : picture.drawings()) {
    if (!drawable(d.image_depth)) continue;
    const ImageRect r = FixBadRect(d.Rectangle);
    const int32_t x0 = std::max<int32_t>(r.left, area.left);
    const int32_t x1 = std::min<int32_t>(r.right, area.right);
    const int32_t y0 = std::max<int32_t>(r.top, area.top);
    const int32_t y1 = std::min<int32_t>(r.bottom, area.bottom);
    const auto dw = static_cast<std::size_t>(int32_t{r.right} - r.left);
    for (int32_t y = y0; y < y1; ++y) {
      uint8_t* row = out.image.data() + static_cast<std::size_t>(y - area.top) * width * 3;
      const auto dy = static_cast<std::size_t>(y - r.top);
      for (int32_t x = x0; x < x1; ++x) {
        const Color c = drawing_color(d, dw, static_cast<std::size_t>(x - r.left), dy);
        uint8_t* px = row + static_cast<std::size_t>(x - area.left) * 3;
        px[0] = red_of(c);
        px[1] = green_of(c);
        px[2] = blue_of(c);
      }
    }
  }
  return out;
}

}  // namespace pca
