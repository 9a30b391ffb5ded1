#pragma once
// A component image straight to the bytes of its 24-bit BMP file, in one pass: the same
// bytes as WriteBMPData(PictureToPixmap(Intensity_graph_to_picture_method1(image, {W, H},
// palette))) for the [H][W] image whose element (y, x) is values[x * H + y], without the
// image of doubles, the level matrix, the colour matrix, the picture or the pixmap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/color.h"
#include "common/pixel_order.h"
#include "output/level_rules.h"

namespace pca {

// Whether the one-pass rendering applies to a W x H image: both sizes from 1 to 32767 (a
// picture's corners are 16-bit) and the rendering under the 2^31 bytes a pixmap may take.
// Other sizes go through the units (component_bmp_data does that itself).
bool component_bmp_direct(std::size_t width, std::size_t height);

// Extremes of a part of the values; the parts' extremes are merged over the whole image
// before any row is written.
detail::ValueRange component_value_range(std::span<const float> values);

// Each level's stored pixel bytes: blue, green, red of the palette entry, black past the
// palette's end; bits 24-31 of an entry are not stored.
using LevelColors = std::array<uint8_t, std::size_t{256} * 3>;
LevelColors level_colors(std::span<const Color> palette);

// The size of the file of a W x H image (component_bmp_direct sizes).
std::size_t component_bmp_size(std::size_t width, std::size_t height);

// A file of the image's size: both headers written, every pixel and pad byte 0.
std::vector<uint8_t> component_bmp_file(std::size_t width, std::size_t height);

// Writes the stored rows of image rows y0 .. y1 - 1 into `file` (from component_bmp_file),
// their pad bytes untouched. Requires component_bmp_direct(width, height) and
// values.size() == width * height; distinct row ranges may be written at the same time. The
// values of pixel (x, y) are at position_of(order, x, y, width, height).
void component_bmp_rows(std::span<const float> values, std::size_t width, std::size_t height,
                        const detail::ValueRange& range, const LevelColors& colors, std::size_t y0,
                        std::size_t y1, std::span<uint8_t> file,
                        PixelOrder order = PixelOrder::columns);

// The same rows from levels already made (one per value, in the values' order), so that any
// stretch goes through the same palette rendering: with the min..max levels the bytes are
// those of component_bmp_rows. Requires levels.size() == width * height.
void component_bmp_level_rows(std::span<const uint8_t> levels, std::size_t width,
                              std::size_t height, const LevelColors& colors, std::size_t y0,
                              std::size_t y1, std::span<uint8_t> file,
                              PixelOrder order = PixelOrder::columns);

// The whole file on the calling thread. values.size() must be width * height
// (std::invalid_argument otherwise).
std::vector<uint8_t> component_bmp_data(std::span<const float> values, std::size_t width,
                                        std::size_t height, std::span<const Color> palette);

}  // namespace pca
