/*
 * Lays the component images out as labelled grey tiles on one white page and stores the page as a
 * PNG. contact_sheet_levels picks one scale for all the tiles, sizes the page, then stretches,
 * resamples and labels one component after another in the same buffer; draw_text blackens pixels
 * of that buffer directly. An input without a single whole image and share gives empty levels,
 * which WriteContactSheetFile reports as an argument error before anything is written.
 */
#include "output/contact_sheet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "output/grey_encoder.h"

namespace pca {
namespace {

constexpr std::size_t kGutter = 8;
constexpr std::size_t kGlyphScale = 3;  // 3 x 5 glyphs drawn 9 x 15
// 15 pixels of glyph and 8 of margin; the text starts 4 below the tile, which leaves 4 under it.
constexpr std::size_t kLabelHeight = 5 * kGlyphScale + 8;

// 3 x 5 glyphs, one row of three bits each, top row first.
struct Glyph {
  char c;
  std::array<uint8_t, 5> rows;
};
// Bit 2 is the left column: 7 fills a row, 5 sets its two ends, 1 only the right one.
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {':', {0, 2, 0, 2, 0}},
    {'%', {5, 1, 2, 4, 5}}, {'e', {0, 7, 7, 4, 7}}, {'-', {0, 0, 7, 0, 0}}, {'+', {0, 2, 7, 2, 0}}};

void draw_text(std::vector<uint8_t>& image, std::size_t image_width, std::size_t x0, std::size_t y0,
               const std::string& text, std::size_t max_width) {
  std::size_t x = x0;
  for (const char c : text) {
    // Text is cut at a whole glyph: each takes 9 pixels and advances 12, so a tile 160 wide holds
    // 13. Only the width is tested here; the caller must leave room for the rows.
    if (x + 3 * kGlyphScale > x0 + max_width) return;
    const auto* g = std::find_if(std::begin(kGlyphs), std::end(kGlyphs),
                                 [c](const Glyph& h) { return h.c == c; });
    // A character without a glyph, such as the space after the colon, leaves a blank cell.
    if (g != std::end(kGlyphs)) {
      for (std::size_t r = 0; r < 5; ++r) {
        for (std::size_t b = 0; b < 3; ++b) {
          if (((g->rows[r] >> (2 - b)) & 1) == 0) continue;
          for (std::size_t dy = 0; dy < kGlyphScale; ++dy) {
            for (std::size_t dx = 0; dx < kGlyphScale; ++dx) {
              image[(y0 + r * kGlyphScale + dy) * image_width + x + b * kGlyphScale + dx] = 0;
            }
          }
        }
      }
    }
    x += 4 * kGlyphScale;
  }
}

std::string label(std::size_t k, double share) {
  char text[48];
  const double p = share * 100.0;
  if (p > 0.0 && p < 1e-3) {
    std::snprintf(text, sizeof text, "%zu: %.2e%%", k + 1, p);
  } else {
    // Three significant digits, with at least 2 decimals: k = 2 and a share of 0.00762 give 3:
    // 0.762%. A share of 0 prints without decimals.
    const int decimals =
        p > 0.0 ? std::clamp(2 - static_cast<int>(std::floor(std::log10(p))), 2, 6) : 0;
    std::snprintf(text, sizeof text, "%zu: %.*f%%", k + 1, decimals, p);
  }
  return text;
}

}  // namespace

SheetLevels contact_sheet_levels(const ContactSheet& sheet) {
  SheetLevels out;
  const std::size_t W = sheet.width;
  const std::size_t H = sheet.height;
  const std::size_t P = W * H;
  const std::size_t m = P > 0 ? std::min(sheet.components.size() / P, sheet.shares.size()) : 0;
  if (m == 0) return out;
  // At most one of the two factors exceeds 1: a width of 100 gives up = 2 and a tile of 200, a
  // width of 1000 gives down = 4 and a tile of 250.
  const std::size_t up = W < 160 ? (160 + W - 1) / W : 1;
  const std::size_t down = W > 320 ? (W + 319) / 320 : 1;
  out.tile_width = W * up / down;
  // A very flat image could shrink to nothing: height 2 with down = 4 gives 0, so one row is kept.
  out.tile_height = std::max<std::size_t>(1, H * up / down);
  out.tile_width = std::max<std::size_t>(out.tile_width, 1);
  const std::size_t columns = std::min(m, kSheetColumns);
  const std::size_t rows = (m + columns - 1) / columns;
  out.width = kGutter + columns * (out.tile_width + kGutter);
  out.height = kGutter + rows * (out.tile_height + kLabelHeight + kGutter);
  out.levels.assign(out.width * out.height, 255);
  for (std::size_t k = 0; k < m; ++k) {
    const std::vector<uint8_t> levels =
        stretch_levels(std::span<const float>(sheet.components.data() + k * P, P), sheet.stretch);
    const std::size_t x0 = kGutter + (k % columns) * (out.tile_width + kGutter);
    const std::size_t y0 = kGutter + (k / columns) * (out.tile_height + kLabelHeight + kGutter);
    for (std::size_t ty = 0; ty < out.tile_height; ++ty) {
      for (std::size_t tx = 0; tx < out.tile_width; ++tx) {
        // Enlarged: the nearest pixel; shrunk: the mean of a down x down box.
        std::size_t sum = 0;
        std::size_t count = 0;
        for (std::size_t dy = 0; dy < down; ++dy) {
          for (std::size_t dx = 0; dx < down; ++dx) {
            // With up = 2, tile column 5 reads pixel 2; with down = 4, column 3 averages pixels 12
            // to 15. Pixels left over after the last whole box are not shown.
            const std::size_t x = (tx * down + dx) / up;
            const std::size_t y = (ty * down + dy) / up;
            // Needed for the row kept by the minimum height, whose box reaches below the image;
            // count then holds just the pixels really summed.
            if (x >= W || y >= H) continue;
            sum += levels[y * W + x];
            ++count;
          }
        }
        // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives 3.
        out.levels[(y0 + ty) * out.width + x0 + tx] =
            static_cast<uint8_t>(count > 0 ? (sum + count / 2) / count : 0);
      }
    }
    draw_text(out.levels, out.width, x0, y0 + out.tile_height + 4, label(k, sheet.shares[k]),
              out.tile_width);
  }
  return out;
}

ErrorCluster WriteContactSheetFile(const std::filesystem::path& path, const ContactSheet& sheet) {
  const SheetLevels s = contact_sheet_levels(sheet);
  if (s.levels.empty()) {
    return make_error(error_code::kArgument, "Write PNG File: a sheet needs a component image");
  }
  return write_grey_png_file(path, GreyPage{std::span<const uint8_t>(s.levels), s.width, s.height});
}

}  // namespace pca
