/*
 * Renders the method, colour map and defect contrast parts of a finished run's report, as text for
 * people and as JSON. The text functions return a string that is empty when their part has nothing
 * to tell, while write_method_json puts null in the place of an absent part so that its keys stay
 * the same. Contrast entries refer to images and defects by index into the report's name lists,
 * and both outputs look the names up there. Nothing is computed anew except the grouping by defect
 * and the choice of the best image.
 */
#include "method_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "report_format.h"

namespace pcaframes {
namespace {

// fmt must hold exactly one conversion for a double; a result longer than 63 characters is cut off
// by snprintf.
std::string number(const char* fmt, double v) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// A path without a slash is returned whole, and "out/a.tif" gives "a.tif".
std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Gives an empty string for a run without a method report, so the caller can append the result
// without asking first.
std::string format_method_summary(const pca::RunReport& r, const CliOptions& o) {
  if (!r.method) return {};
  const pca::MethodReport& m = *r.method;
  std::string s;
  s += "Folder:     " + display_name(o.folder) + " (" + std::to_string(r.frames.size()) +
       " listed, " + std::to_string(r.selection_count) + " selected)\n";
  s += "Frame size: " + std::to_string(r.width) + " x " + std::to_string(r.height) + " pixels, " +
       std::to_string(r.pixels_analysed) + " analysed\n";
  s += std::string("Method:     ") + pca::method_name(m.method);
  if (m.timing.flash) {
    // The index comes from the report, the remark on how it was found from the options: only
    // --flash auto makes the program search for it.
    s += ", flash at frame " + std::to_string(*m.timing.flash) +
         (o.methods.method.timing.flash_auto ? " (found: largest rise of the frame mean)" : "");
  }
  s += ", " + std::to_string(m.timing.times.size()) + " frames analysed";
  if (m.timing.cold_frames > 0) {
    s += ", the mean of " + std::to_string(m.timing.cold_frames) + " cold frames subtracted";
  }
  s += "\n";
  // front() and back() need at least one time, so the line is left out when there is none.
  if (!m.timing.times.empty()) {
    s += "Times:      " + number("%.6g", m.timing.times.front()) + " to " +
         number("%.6g", m.timing.times.back()) + (m.timing.seconds ? " s" : " frame intervals") +
         (m.timing.flash ? " after the flash\n" : "\n");
  }
  if (m.pixels_not_positive > 0) {
    s += "Not fitted: " + std::to_string(m.pixels_not_positive) +
         " pixels with a value at or below 0 (NaN in the images)\n";
  }
  s += "Images:     " + std::to_string(r.outputs.size()) + "\n";
  for (std::size_t k = 0; k < r.outputs.size(); ++k) {
    const pca::OutputReport& w = r.outputs[k];
    s += "  " + display_name(file_name(w.path));
    // Labels are matched to output files by position. Outputs beyond the end of the labels are
    // listed by file name alone.
    if (k < m.labels.size()) s += "  " + m.labels[k];
    if (!w.written) s += "  NOT WRITTEN";
    s += "\n";
  }
  return s;
}

std::string format_contrast_table(const pca::RunReport& r) {
  std::string s;
  if (r.colour_map) {
    const auto& c = *r.colour_map;
    s += "Colour map: " + display_name(c.name) + " (" + std::to_string(c.points) +
         " colours): each pixel's level along it, 0 to 1; " + std::to_string(c.far_pixels) +
         " of " + std::to_string(c.pixels) + " pixels farther than " +
         number("%.3g", pca::kColourMapDistance) + " from it (largest " +
         number("%.3g", c.largest_distance) + ")\n";
  }
  // The colour map line is still returned when there is no contrast to show. The text of a defect
  // error is not included here, but write_method_json does write it.
  if (r.defect_error || r.contrast.empty()) return s;
  s += "Contrast:   sound area " + std::to_string(r.sound_pixels) +
       " pixels; CNR = |mean(defect) - mean(sound)| / sd(sound) (contrast.csv)\n";
  for (std::size_t d = 0; d < r.defect_names.size(); ++d) {
    // Gathers the entries of one defect as pointers into the report, which stays unchanged while
    // they are in use. defect_names and defect_pixels are read with the same d and must be equally
    // long.
    std::vector<const pca::ContrastEntry*> rows;
    for (const pca::ContrastEntry& e : r.contrast) {
      if (e.defect == d) rows.push_back(&e);
    }
    // The entries may come in any order; sorting by rank puts the best image first, which the
    // "best" heading below relies on.
    std::sort(rows.begin(), rows.end(),
              [](const auto* a, const auto* b) { return a->rank < b->rank; });
    s += "  " + r.defect_names[d] + " (" + std::to_string(r.defect_pixels[d]) + " pixels)";
    if (!rows.empty() && rows.front()->image < r.rated_images.size()) {
      s += ": best " + r.rated_images[rows.front()->image];
    }
    s += "\n";
    for (const auto* e : rows) {
      // An image index without a name gives a blank label, and the row with its figures is still
      // printed.
      const std::string label = e->image < r.rated_images.size() ? r.rated_images[e->image] : "";
      char line[256];
      std::snprintf(line, sizeof line, "    %3zu. %-44s CNR %9.3g  contrast %11.4g\n", e->rank,
                    label.c_str(), e->cnr, e->contrast);
      s += line;
    }
  }
  return s;
}

// Writes three keys with their values into an object the caller has already opened and will close.
// Each key appears in every run, with null when the part is absent, so a reader of the JSON need
// not test for missing keys.
void write_method_json(JsonWriter& j, const pca::RunReport& r) {
  j.key("method");
  if (r.method) {
    const pca::MethodReport& m = *r.method;
    j.begin_object();
    j.key("name").value(pca::method_name(m.method));
    j.key("flash");
    if (m.timing.flash) {
      // The cast picks one overload of value(): on platforms where size_t is a type distinct from
      // uint64_t the call would otherwise be ambiguous.
      j.value(static_cast<uint64_t>(*m.timing.flash));
    } else {
      j.null();
    }
    j.key("first_frame").value(static_cast<uint64_t>(m.timing.first));
    j.key("cold_frames").value(static_cast<uint64_t>(m.timing.cold_frames));
    j.key("time_unit").value(m.timing.seconds ? "s" : "frame");
    j.key("times").begin_array();
    // In the text form a NaN or infinite number in these arrays becomes null and keeps its place,
    // so positions still match.
    for (const double t : m.timing.times) j.value(t);
    j.end_array();
    j.key("frame_means").begin_array();
    for (const double v : m.timing.frame_means) j.value(v);
    j.end_array();
    j.key("images").begin_array();
    for (const std::string& l : m.labels) j.value(l);
    j.end_array();
    j.key("frequencies").begin_array();
    for (const double f : m.frequencies) j.value(f);
    j.end_array();
    j.key("pixels_not_positive").value(static_cast<uint64_t>(m.pixels_not_positive));
    j.end_object();
  } else {
    j.null();
  }
  j.key("colour_map");
  if (r.colour_map) {
    j.begin_object();
    j.key("name").value(r.colour_map->name);
    j.key("points").value(static_cast<uint64_t>(r.colour_map->points));
    j.key("pixels").value(r.colour_map->pixels);
    j.key("far_pixels").value(r.colour_map->far_pixels);
    j.key("far_distance").value(pca::kColourMapDistance);
    j.key("largest_distance").value(r.colour_map->largest_distance);
    j.end_object();
  } else {
    j.null();
  }
  j.key("defect_contrast");
  // Null means no contrast was rated and nothing went wrong. An error without entries still gets
  // the object, so its message is not lost. The early return is possible because this is the last
  // key written.
  if (r.contrast.empty() && !r.defect_error) {
    j.null();
    return;
  }
  j.begin_object();
  j.key("error");
  if (r.defect_error) {
    j.value(*r.defect_error);
  } else {
    j.null();
  }
  j.key("sound_pixels").value(static_cast<uint64_t>(r.sound_pixels));
  j.key("defects").begin_array();
  for (std::size_t d = 0; d < r.defect_names.size(); ++d) {
    j.begin_object();
    j.key("name").value(r.defect_names[d]);
    j.key("pixels").value(static_cast<uint64_t>(r.defect_pixels[d]));
    // Index 0 is a valid image, so a separate flag tells whether an entry of rank 1 was found for
    // this defect.
    std::size_t best = 0;
    bool found = false;
    for (const pca::ContrastEntry& e : r.contrast) {
      if (e.defect == d && e.rank == 1) {
        best = e.image;
        found = true;
      }
    }
    j.key("best_image");
    if (found && best < r.rated_images.size()) {
      j.value(r.rated_images[best]);
    } else {
      j.null();
    }
    j.end_object();
  }
  j.end_array();
  j.key("entries").begin_array();
  for (const pca::ContrastEntry& e : r.contrast) {
    j.begin_object();
    // Here an index without a name gives an empty string, whereas best_image above gives null.
    j.key("image").value(e.image < r.rated_images.size() ? r.rated_images[e.image] : "");
    j.key("defect").value(e.defect < r.defect_names.size() ? r.defect_names[e.defect] : "");
    j.key("defect_mean").value(e.defect_mean);
    j.key("sound_mean").value(e.sound_mean);
    j.key("sound_sd").value(e.sound_sd);
    j.key("contrast").value(e.contrast);
    j.key("cnr").value(e.cnr);
    j.key("rank").value(static_cast<uint64_t>(e.rank));
    j.end_object();
  }
  j.end_array();
  j.end_object();
}

}  // namespace pcaframes
