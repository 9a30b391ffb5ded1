/*
 * Scores how clearly each image shows each defect, ranks the images per defect and formats the
 * result as CSV. The sound area's moments are taken once per image and shared by that image's
 * entries, which are appended image by image. Ranks are filled in only after the last entry
 * exists, and the CSV step looks up names by the indices stored in the entries.
 */
#include "analysis/defect_contrast.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace pca {
namespace {

struct Moments {
  double mean = std::numeric_limits<double>::quiet_NaN();
  double sd = std::numeric_limits<double>::quiet_NaN();
};

// Two passes, mean first and then squared deviations, both skipping positions past the image's end
// and non-finite values. Values 1 and 3 give mean 2 and sd sqrt(2 / 2) = 1; a single value gives
// sd 0, and none leaves both NaN.
Moments moments(std::span<const double> image, std::span<const std::size_t> positions) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const std::size_t p : positions) {
    if (p < image.size() && std::isfinite(image[p])) {
      sum += image[p];
      ++count;
    }
  }
  Moments m;
  if (count == 0) return m;
  m.mean = sum / static_cast<double>(count);
  double ss = 0.0;
  for (const std::size_t p : positions) {
    if (p < image.size() && std::isfinite(image[p]))
      ss += (image[p] - m.mean) * (image[p] - m.mean);
  }
  m.sd = std::sqrt(ss / static_cast<double>(count));
  return m;
}

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (const char c : s) {
    // Inner quotes are doubled, so a"b becomes "a""b".
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

std::vector<ContrastEntry> defect_contrast(std::span<const std::vector<double>> images,
                                           std::span<const PixelArea> defects,
                                           const PixelArea& sound) {
  std::vector<ContrastEntry> entries;
  for (std::size_t k = 0; k < images.size(); ++k) {
    const Moments s = moments(images[k], sound.positions);
    for (std::size_t d = 0; d < defects.size(); ++d) {
      const Moments m = moments(images[k], defects[d].positions);
      ContrastEntry e;
      e.image = k;
      e.defect = d;
      e.defect_mean = m.mean;
      e.sound_mean = s.mean;
      e.sound_sd = s.sd;
      e.contrast = m.mean - s.mean;
      // The comparison is also false for a NaN sd, so an empty sound area gives NaN too. Means 7
      // and 10 with sd 1.5 give contrast -3 but cnr 2.
      e.cnr = s.sd > 0.0 ? std::abs(e.contrast) / s.sd : std::numeric_limits<double>::quiet_NaN();
      entries.push_back(e);
    }
  }
  // Ranks per defect: highest ratio first, NaN last, ties in image order.
  for (std::size_t d = 0; d < defects.size(); ++d) {
    // Pointers into entries stay valid because nothing is appended from here on.
    std::vector<ContrastEntry*> of;
    for (ContrastEntry& e : entries) {
      if (e.defect == d) of.push_back(&e);
    }
    std::stable_sort(of.begin(), of.end(), [](const ContrastEntry* a, const ContrastEntry* b) {
      const bool fa = std::isfinite(a->cnr), fb = std::isfinite(b->cnr);
      // Two non-finite ratios compare as equal, which keeps the ordering strict as the sort
      // requires.
      if (fa != fb) return fa;
      return fa && a->cnr > b->cnr;
    });
    for (std::size_t r = 0; r < of.size(); ++r) of[r]->rank = r + 1;
  }
  return entries;
}

std::string contrast_csv(std::span<const ContrastEntry> entries,
                         std::span<const std::string> image_labels,
                         std::span<const PixelArea> defects) {
  std::string out = "image,defect,defect_mean,sound_mean,sound_sd,contrast,cnr,rank\n";
  char line[256];
  for (const ContrastEntry& e : entries) {
    out += csv_field(e.image < image_labels.size() ? image_labels[e.image] : std::string()) + ",";
    out += csv_field(e.defect < defects.size() ? defects[e.defect].name : std::string()) + ",";
    std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g,%.9g,%.9g,%zu\n", e.defect_mean, e.sound_mean,
                  e.sound_sd, e.contrast, e.cnr, e.rank);
    out += line;
  }
  return out;
}

}  // namespace pca
