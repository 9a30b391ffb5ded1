/*
 * Runs an analysis method on the decoded frames, writes its images and rates how the defect areas
 * stand out in them. run_method_stage gathers one series per kept pixel, runs the method, spreads
 * each result over the whole frame, writes the files and then passes the images to rate_images.
 * rate_components feeds component rows into that same rating. Pixel positions stay in frame order,
 * q = x * H + y, until image_from_frame_order lays an image out in rows for a writer. Results and
 * write errors both end up in the shared RunReport.
 */
#include "pipeline/method_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "analysis/defect_contrast.h"
#include "analysis/methods.h"
#include "output/file_store.h"
#include "output/float_tiff.h"
#include "output/grey_image.h"
#include "output/image_order.h"
#include "output/npy_file.h"
#include "output/stretch.h"

namespace pca::detail {
namespace {

constexpr const char* kContrastFileName = "contrast.csv";

std::string size_text(std::size_t w, std::size_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

std::string roi_text(const Roi& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
         std::to_string(r.height);
}

// The positions (frame order, q = x * H + y) of a mask's non-zero pixels.
std::vector<std::size_t> mask_frame_positions(const PixelMask& mask, std::size_t H) {
  std::vector<std::size_t> q;
  for (std::size_t y = 0; y < mask.height; ++y) {
    for (std::size_t x = 0; x < mask.width; ++x) {
      if (mask.values[y * mask.width + x] != 0) q.push_back(x * H + y);
    }
  }
  // The loops go row by row, so positions come out of order: with H = 3, pixels (1, 0) and (0, 2)
  // are pushed as 3, then 2. The set_intersection in resolve_areas needs them ascending.
  std::sort(q.begin(), q.end());
  return q;
}

// The length of values is checked beside the two sizes, because mask_frame_positions indexes
// values up to W * H - 1 with no check of its own.
bool mask_fits(const PixelMask& m, std::size_t W, std::size_t H) {
  return m.width == W && m.height == H && m.values.size() == W * H;
}

// The areas as frame-order positions. When error is not empty the other fields may be half filled
// and must not be used.
struct Areas {
  std::vector<PixelArea> defects;
  PixelArea sound;
  std::string error;
};

// Turns the options' regions and masks into positions and stops at the first one that does not
// fit. The defects come first because the default sound area is whatever they leave over. A null
// kept means that the whole frame was analysed.
Areas resolve_areas(const DefectAreas& areas, std::size_t W, std::size_t H,
                    const std::vector<std::size_t>* kept) {
  Areas out;
  for (const Roi& r : areas.regions) {
    ParseResult<std::vector<std::size_t>> q = roi_positions(r, W, H);
    if (!q.ok()) {
      out.error = "--defect " + roi_text(r) + ": " + q.error;
      return out;
    }
    out.defects.push_back({"region " + roi_text(r), std::move(*q.value)});
  }
  if (areas.mask) {
    if (!mask_fits(*areas.mask, W, H)) {
      out.error = "the defects mask is " + size_text(areas.mask->width, areas.mask->height) +
                  ", the frames " + size_text(W, H);
      return out;
    }
    std::vector<PixelArea> found =
        mask_areas(std::span<const uint8_t>(areas.mask->values), W, H,
                   [H](std::size_t x, std::size_t y) { return x * H + y; });
    if (found.empty()) {
      out.error = "the defects mask marks no pixel";
      return out;
    }
    // Mask areas are numbered from 1 whatever regions came before: with two regions, before is 2
    // and the first area found gets 2 - 2 + 1 = 1.
    const std::size_t before = out.defects.size();
    for (PixelArea& a : found) {
      std::sort(a.positions.begin(), a.positions.end());
      a.name = "defect " + std::to_string(out.defects.size() - before + 1);
      out.defects.push_back(std::move(a));
    }
  }
  out.sound.name = "sound";
  // A sound mask takes precedence over a sound region; with neither, every pixel outside the
  // defects counts as sound.
  if (areas.sound_mask) {
    if (!mask_fits(*areas.sound_mask, W, H)) {
      out.error = "the sound mask is " +
                  size_text(areas.sound_mask->width, areas.sound_mask->height) + ", the frames " +
                  size_text(W, H);
      return out;
    }
    out.sound.positions = mask_frame_positions(*areas.sound_mask, H);
  } else if (areas.sound_region) {
    ParseResult<std::vector<std::size_t>> q = roi_positions(*areas.sound_region, W, H);
    if (!q.ok()) {
      out.error = "--sound " + roi_text(*areas.sound_region) + ": " + q.error;
      return out;
    }
    out.sound.positions = std::move(*q.value);
  } else {
    // Flags let overlapping defects mark a pixel twice without harm, and the scan over q yields
    // the sound positions already sorted.
    std::vector<uint8_t> in_defect(W * H, 0);
    for (const PixelArea& a : out.defects) {
      for (const std::size_t q : a.positions) in_defect[q] = 1;
    }
    for (std::size_t q = 0; q < W * H; ++q) {
      if (in_defect[q] == 0) out.sound.positions.push_back(q);
    }
  }
  // Only the sound area is narrowed to the analysed pixels. The defect areas keep all their
  // positions, so the pixel counts reported for them can include pixels that were left out.
  if (kept) {
    std::vector<std::size_t> inside;
    std::set_intersection(out.sound.positions.begin(), out.sound.positions.end(), kept->begin(),
                          kept->end(), std::back_inserter(inside));
    out.sound.positions = std::move(inside);
  }
  // Tested after the narrowing, so this covers a blank sound mask, defects that fill the frame,
  // and a sound area lying wholly outside the kept pixels.
  if (out.sound.positions.empty()) out.error = "the sound area holds no analysed pixel";
  return out;
}

// Rates the images (frame order, W * H values each) and writes contrast.csv.
void rate_images(const DefectAreas& areas, std::span<const std::vector<double>> images,
                 std::vector<std::string> labels, std::size_t W, std::size_t H,
                 const std::vector<std::size_t>* kept, RunReport& report) {
  if (!areas.any() || images.empty()) return;
  Areas resolved = resolve_areas(areas, W, H, kept);
  // A bad area goes into defect_error and ends the rating only; report.outcome and the images
  // already written are left alone.
  if (!resolved.error.empty()) {
    report.defect_error = std::move(resolved.error);
    return;
  }
  for (const PixelArea& a : resolved.defects) {
    report.defect_names.push_back(a.name);
    report.defect_pixels.push_back(a.positions.size());
  }
  report.sound_pixels = resolved.sound.positions.size();
  report.contrast = defect_contrast(images, resolved.defects, resolved.sound);
  const std::string csv = contrast_csv(report.contrast, labels, resolved.defects);
  // The labels are moved only now because contrast_csv above still reads them.
  report.rated_images = std::move(labels);
  const std::string path = report.output_folder + "/" + kContrastFileName;
  const ErrorCluster error = store_output_file(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(csv.data()), csv.size()),
      "Write CSV File");
  report.files.push_back({path, FileKind::contrast_csv, !error.status, error});
}

SeriesSet gather(const MethodInput& in, std::span<const std::size_t> kept) {
  const std::size_t P = in.width * in.height;
  // row(0) is taken only when there is at least one page; the empty case falls through to the call
  // at the end.
  if (in.typed != nullptr && in.typed->rows() > 0) {
    const TypedPages& t = *in.typed;
    switch (t.type) {
      case SampleType::u16:
        return gather_series(t.u16.row(0), t.rows(), P, kept);
      case SampleType::f32:
        return gather_series(t.f32.row(0), t.rows(), P, kept);
      case SampleType::f64:
        return gather_series(t.f64.row(0), t.rows(), P, kept);
      default:
        return gather_series(t.u8.row(0), t.rows(), P, kept);
    }
  }
  // The cast gives the null pointer a sample type, which a bare nullptr would not supply; the
  // count of 0 frames goes with it.
  return gather_series(static_cast<const uint8_t*>(nullptr), 0, P, kept);
}

const char* extension(ImageFormat f) {
  switch (f) {
    case ImageFormat::png:
      return ".png";
    case ImageFormat::tiff_float:
      return ".tif";
    // Both BMP formats end here. npy does too, but run_method_stage comes this way with npy only
    // when there are no images to name.
    default:
      return ".bmp";
  }
}

}  // namespace

void run_method_stage(const RunOptions& options, const MethodInput& input, RunReport& report) {
  const std::size_t W = input.width, H = input.height, P = W * H;
  // Refused before the series are gathered, so no work is done and no file is written.
  if (options.normalise != Normalise::none) {
    report.outcome = option_refusal(
        std::string("--normalise applies to the principal components only, not to ") +
        method_name(options.method.method));
    return;
  }
  // Without a kept list the identity 0, 1, ..., P - 1 stands in, so the code below has one
  // indexing scheme. With a list this vector stays empty.
  std::vector<std::size_t> all;
  if (input.kept == nullptr) {
    all.resize(P);
    for (std::size_t q = 0; q < P; ++q) all[q] = q;
  }
  const std::vector<std::size_t>& kept = input.kept != nullptr ? *input.kept : all;
  SeriesSet series = gather(input, kept);
  // Signed 16-bit pages hold every sample 32768 up: the methods see the signed levels.
  if (report.sample_type == SampleType::i16) {
    // A stored 40000 becomes 7232 and a stored 0 becomes -32768. This has to come before
    // run_method, which takes the series over.
    for (double& v : series.values) v -= 32768.0;
  }
  ParseResult<MethodRun> ran = run_method(std::move(series), options.method);
  if (!ran.ok()) {
    report.outcome = option_refusal(std::move(ran.error));
    return;
  }
  MethodRun& run = *ran.value;
  MethodReport mr;
  mr.method = options.method.method;
  mr.timing = run.timing;
  mr.frequencies = run.frequencies;
  mr.pixels_not_positive = run.pixels_not_positive;

  // The images in frame order over the whole frame, NaN at the pixels left out.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> images;
  images.reserve(run.images.size());
  for (MethodImage& image : run.images) {
    std::vector<double> full(P, nan);
    // Value i belongs to the i-th kept pixel: with kept = {2, 5}, values[0] goes to position 2,
    // values[1] to position 5, and the rest stay NaN.
    for (std::size_t i = 0; i < kept.size(); ++i) full[kept[i]] = image.values[i];
    // Drops the compact copy at once, so that memory does not hold both forms of every image.
    image.values = {};
    images.push_back(std::move(full));
    mr.labels.push_back(image.label);
  }
  report.pixels_analysed = kept.size();

  const OutputPlan& plan = options.output;
  const std::string& folder = report.output_folder;
  // With no images npy also takes the other branch, whose loop then does nothing, so no empty
  // array is written.
  if (plan.format == ImageFormat::npy && !images.empty()) {
    // Image k fills the P values from k * P on, each image in rows, which is what the shape
    // {images, H, W} describes.
    std::vector<float> stackf(images.size() * P);
    for (std::size_t k = 0; k < images.size(); ++k) {
      const std::vector<double> image =
          image_from_frame_order(std::span<const double>(images[k]), W, H);
      std::transform(image.begin(), image.end(),
                     stackf.begin() + static_cast<std::ptrdiff_t>(k * P),
                     [](double v) { return static_cast<float>(v); });
    }
    const std::string path = folder + "/" + method_name(mr.method) + ".npy";
    const std::size_t shape[] = {images.size(), H, W};
    const ErrorCluster error =
        WriteNpyFile(path, std::span<const float>(stackf), std::span<const std::size_t>(shape));
    report.files.push_back({path, FileKind::components_npy, !error.status, error});
    // One file holds all the images, so each output entry repeats its path and its error.
    for (std::size_t k = 0; k < images.size(); ++k) {
      report.outputs.push_back(
          {static_cast<int32_t>(k + 1), path, 0.0, 0.0, !error.status, error, false});
    }
  } else {
    for (std::size_t k = 0; k < images.size(); ++k) {
      const std::string path = folder + "/" + run.images[k].stem + extension(plan.format);
      const std::vector<double> image =
          image_from_frame_order(std::span<const double>(images[k]), W, H);
      ErrorCluster error;
      // Float TIFF keeps the values, NaN included, narrowed to float; PNG and BMP get 8-bit levels
      // made by plan.stretch.
      if (plan.format == ImageFormat::tiff_float) {
        std::vector<float> f(image.begin(), image.end());
        error = WriteFloatTIFFFile(path, std::span<const float>(f), W, H);
      } else {
        const std::vector<uint8_t> levels =
            stretch_levels(std::span<const double>(image), plan.stretch);
        error = plan.format == ImageFormat::png
                    ? WriteGreyPNGFile(path, std::span<const uint8_t>(levels), W, H)
                    : WriteGreyBMPFile(path, std::span<const uint8_t>(levels), W, H);
      }
      report.files.push_back({path, FileKind::component_image, !error.status, error});
      report.outputs.push_back(
          {static_cast<int32_t>(k + 1), path, 0.0, 0.0, !error.status, error, false});
    }
  }
  report.components = static_cast<int32_t>(images.size());

  // The fitted frames of the signal reconstruction, as float TIFFs named by position.
  if (!run.fitted.empty()) {
    const std::size_t n = run.timing.times.size();
    const int32_t last = report.selected_positions.empty() ? 0 : report.selected_positions.back();
    std::vector<double> frame(P);
    for (std::size_t j = 0; j < n; ++j) {
      std::fill(frame.begin(), frame.end(), nan);
      // fitted holds the n times of one kept pixel together: with n = 3, pixel 2 at time 1 is at 2
      // * 3 + 1 = 7.
      for (std::size_t i = 0; i < kept.size(); ++i) frame[kept[i]] = run.fitted[i * n + j];
      const std::vector<double> image =
          image_from_frame_order(std::span<const double>(frame), W, H);
      const std::vector<float> f(image.begin(), image.end());
      // The fit may begin after the first frames, so first shifts j into the selection: with first
      // = 2 and positions {10, 20, 30}, j = 0 is named 30. Past the end of the list the index
      // itself is the name.
      const std::size_t index = run.timing.first + j;
      const int32_t position = index < report.selected_positions.size()
                                   ? report.selected_positions[index]
                                   : static_cast<int32_t>(index);
      std::string digits = std::to_string(position);
      const std::size_t width = std::to_string(last).size();
      // Zeros fill the number up to the width of the last position, so names sort in frame order:
      // with last = 120, position 7 gives 007.
      if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
      std::string path = folder;
      path += "/tsr_frame_";
      path += digits;
      path += ".tif";
      const ErrorCluster error = WriteFloatTIFFFile(path, std::span<const float>(f), W, H);
      report.files.push_back({path, FileKind::reconstruction, !error.status, error});
    }
  }
  // Copied before mr is moved into the report, since rate_images takes its labels over.
  std::vector<std::string> labels = mr.labels;
  report.method = std::move(mr);
  // Passes input.kept rather than the local list, so a null still means that nothing was left out
  // and the narrowing is skipped.
  rate_images(options.defects, images, std::move(labels), W, H, input.kept, report);
}

void rate_components(const RunOptions& options, const PageBuffer<float>& components, std::size_t m,
                     std::size_t width, std::size_t height, RunReport& report) {
  if (!options.defects.any() || m == 0) return;
  std::vector<std::vector<double>> images;
  std::vector<std::string> labels;
  for (std::size_t k = 0; k < m && k < components.rows(); ++k) {
    const std::span<const float> row = components.row_span(k);
    images.emplace_back(row.begin(), row.end());
    labels.push_back("component " + std::to_string(k + 1));
  }
  // Declared outside the branch because kept_ptr points to it until rate_images returns.
  std::vector<std::size_t> kept;
  const std::vector<std::size_t>* kept_ptr = nullptr;
  if (preprocessing_asked(options)) {
    ParseResult<std::vector<std::size_t>> fit = kept_positions(options, width, height);
    // If the positions cannot be had, kept_ptr stays null and the sound area is not narrowed.
    if (fit.ok()) {
      kept = std::move(*fit.value);
      kept_ptr = &kept;
    }
  }
  rate_images(options.defects, images, std::move(labels), width, height, kept_ptr, report);
}

}  // namespace pca::detail
