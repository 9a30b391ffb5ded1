#pragma once
// How well an image shows each defect: the contrast of the defect's mean against the mean of
// a sound (defect-free) area, and that contrast in units of the sound area's standard
// deviation (the contrast-to-noise ratio).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/parse_result.h"

namespace pca {

struct PixelArea {
  std::string name;                    // "defect 1", "region 10,20,5,5"
  std::vector<std::size_t> positions;  // indices into the image values
};

struct ContrastEntry {
  std::size_t image = 0;   // index of the image
  std::size_t defect = 0;  // index of the defect
  double defect_mean = 0.0, sound_mean = 0.0, sound_sd = 0.0;
  double contrast = 0.0;  // defect_mean - sound_mean
  double cnr = 0.0;       // |contrast| / sound_sd (NaN when sound_sd is 0)
  std::size_t rank = 0;   // 1: the image that shows this defect best (highest cnr)
};

// For every image and defect, over the finite values at the areas' positions (NaN ones are
// pixels the run left out). The standard deviation is the population one. Entries come
// image by image, each with its rank among the images for its defect.
std::vector<ContrastEntry> defect_contrast(std::span<const std::vector<double>> images,
                                           std::span<const PixelArea> defects,
                                           const PixelArea& sound);

// The connected areas (4-neighbours) of the non-zero pixels of a W x H mask, row 0 at the
// top, named "defect 1", "defect 2", ... in the order of their first pixel row by row;
// positions mapped through `position(x, y)`.
template <class Map>
std::vector<PixelArea> mask_areas(std::span<const uint8_t> mask, std::size_t W, std::size_t H,
                                  Map position) {
  std::vector<PixelArea> areas;
  std::vector<std::size_t> label(W * H, 0);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < W * H; ++start) {
    if (mask[start] == 0 || label[start] != 0) continue;
    areas.push_back({"defect " + std::to_string(areas.size() + 1), {}});
    label[start] = areas.size();
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      const std::size_t x = p % W, y = p / W;
      areas.back().positions.push_back(position(x, y));
      const auto visit = [&](std::size_t q) {
        if (mask[q] != 0 && label[q] == 0) {
          label[q] = areas.size();
          stack.push_back(q);
        }
      };
      if (x > 0) visit(p - 1);
      if (x + 1 < W) visit(p + 1);
      if (y > 0) visit(p - W);
      if (y + 1 < H) visit(p + W);
    }
  }
  return areas;
}

// The table as CSV: image, defect, defect mean, sound mean, sound sd, contrast, cnr, rank.
std::string contrast_csv(std::span<const ContrastEntry> entries,
                         std::span<const std::string> image_labels,
                         std::span<const PixelArea> defects);

}  // namespace pca
