#pragma once
// sheet.png: every component image on one grey picture, side by side, each labelled with its
// number and share, for people without a browser.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error_cluster.h"
#include "output/stretch.h"

namespace pca {

inline constexpr const char* kContactSheetName = "sheet.png";

struct ContactSheet {
  std::size_t width = 0;  // of one component image
  std::size_t height = 0;
  std::vector<float> components;  // rows of width * height values, row-major, top row first
  std::vector<double> shares;     // of each row, 0..1
  Stretch stretch;
};

// The layout: up to kSheetColumns tiles a row, each the image enlarged by a whole factor
// to at least 160 pixels wide, or shrunk by one to at most 320 (box means), above a strip
// of its label ("3: 0.762%"), with 8-pixel white gutters.
inline constexpr std::size_t kSheetColumns = 5;
struct SheetLevels {
  std::vector<uint8_t> levels;  // row-major, top row first
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t tile_width = 0;  // of one image on the sheet
  std::size_t tile_height = 0;
};
SheetLevels contact_sheet_levels(const ContactSheet& sheet);

// The sheet as an 8-bit grey PNG, stored atomically ("Write PNG File: ..." on error).
ErrorCluster WriteContactSheetFile(const std::filesystem::path& path, const ContactSheet& sheet);

}  // namespace pca
