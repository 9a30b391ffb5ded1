// The compiled part of pcaframes.ppt, pcaframes.tsr and pcaframes.hos: the methods beside the
// principal components on a numpy stack. pcaframes/methods.py gives them their documented
// shape.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analysis/hos.h"
#include "analysis/ppt.h"
#include "analysis/series.h"
#include "analysis/tsr.h"
#include "input/colour_map.h"

namespace py = pybind11;

namespace {

using Stack = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Mask = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// The kept pixels (q = y * W + x) of the mask and the region, both when both are given.
std::vector<std::size_t> kept_pixels(std::size_t H, std::size_t W, const std::optional<Mask>& mask,
                                     const std::optional<std::vector<std::size_t>>& roi) {
  // The kept pixels are later used as offsets into whole frames, so the mask must have the size of
  // the full frame even when a region is given as well.
  if (mask && (mask->ndim() != 2 || static_cast<std::size_t>(mask->shape(0)) != H ||
               static_cast<std::size_t>(mask->shape(1)) != W)) {
    throw py::value_error("mask must have the frames' shape [" + std::to_string(H) + "][" +
                          std::to_string(W) + "]");
  }
  std::size_t x0 = 0, y0 = 0, x1 = W, y1 = H;
  if (roi) {
    // The length is tested first, since the later tests index four entries and || stops at the
    // first that holds. A region of zero width or height is refused here rather than reported as
    // leaving no pixel.
    if (roi->size() != 4 || (*roi)[2] == 0 || (*roi)[3] == 0 || (*roi)[0] + (*roi)[2] > W ||
        (*roi)[1] + (*roi)[3] > H) {
      throw py::value_error("roi must be (x, y, width, height) inside the " + std::to_string(W) +
                            "x" + std::to_string(H) + " frames");
    }
    // x1 and y1 are exclusive. In frames 10 wide, the region (2, 1, 3, 4) covers x from 2 to 4 and
    // y from 1 to 4, which is 12 pixels from q = 12 to q = 44.
    x0 = (*roi)[0];
    y0 = (*roi)[1];
    x1 = x0 + (*roi)[2];
    y1 = y0 + (*roi)[3];
  }
  std::vector<std::size_t> kept;
  const uint8_t* m = mask ? mask->data() : nullptr;
  // Going row by row leaves the positions ascending and without duplicates. Entry i of this list
  // names the pixel of value i in the results, so the list must not be reordered after the series
  // are gathered.
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      if (m == nullptr || m[y * W + x] != 0) kept.push_back(y * W + x);
    }
  }
  if (kept.empty()) throw py::value_error("the roi and mask leave no pixel");
  return kept;
}

// [k][H][W] float64 of images over the kept pixels, NaN elsewhere.
py::array_t<double> images_of(const std::vector<std::vector<double>>& values,
                              const std::vector<std::size_t>& kept, std::size_t H, std::size_t W) {
  // values[k][i] belongs to pixel kept[i], so each inner vector needs at least as many entries as
  // kept. With H = 2 and W = 3, image 1 and kept[i] = 4 write element 1 * 6 + 4 = 10. The fill
  // comes first so that pixels left out stay NaN.
  py::array_t<double> out({values.size(), H, W});
  double* p = out.mutable_data();
  std::fill(p, p + values.size() * H * W, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t k = 0; k < values.size(); ++k) {
    for (std::size_t i = 0; i < kept.size(); ++i) p[k * H * W + kept[i]] = values[k][i];
  }
  return out;
}

// Gathers the kept pixels' series, has prepare_series work out the timing, then runs the one
// method asked for. Bad arguments and the engine's errors are raised as ValueError. The result
// always holds flash, first, times and frame_means; the other keys depend on the method.
py::dict run(const Stack& frames, const std::string& method, const std::optional<Mask>& mask,
             const std::optional<std::vector<std::size_t>>& roi, const py::object& flash,
             std::size_t subtract_cold, double frame_rate, const std::vector<double>& times,
             const std::vector<std::size_t>& bins, std::size_t degree,
             const std::vector<double>& at, bool fitted) {
  if (frames.ndim() != 3) {
    throw py::value_error("frames must have 3 dimensions [frames][height][width], it has " +
                          std::to_string(frames.ndim()));
  }
  const auto n = static_cast<std::size_t>(frames.shape(0));
  const auto H = static_cast<std::size_t>(frames.shape(1));
  const auto W = static_cast<std::size_t>(frames.shape(2));
  if (n == 0 || H == 0 || W == 0) throw py::value_error("frames is empty");
  // This same list serves both to gather the series and to put the results back into images, which
  // is what keeps values and pixels matched.
  const std::vector<std::size_t> kept = kept_pixels(H, W, mask, roi);
  pca::SeriesSet series = pca::gather_series(frames.data(), n, H * W, kept);

  pca::TimingOptions t;
  // None leaves both flash fields of the options untouched. Text is tested first because a string
  // cannot be cast to an integer.
  if (!flash.is_none()) {
    if (py::isinstance<py::str>(flash)) {
      if (flash.cast<std::string>() != "auto")
        throw py::value_error("flash must be 'auto', an index or None");
      t.flash_auto = true;
    } else {
      // Cast to a signed type so that a negative index reaches the check below and gets its own
      // message, instead of failing in the cast.
      const auto f = flash.cast<int64_t>();
      if (f < 0) throw py::value_error("flash must be an index from 0");
      t.flash_frame = static_cast<std::size_t>(f);
    }
  }
  t.subtract_cold = subtract_cold;
  t.frame_rate = frame_rate;
  t.times = times;
  // Must come before the methods: they take the prepared series, and two of them also depend on
  // the times found here.
  pca::ParseResult<pca::Timing> timing = pca::prepare_series(series, t);
  if (!timing.ok()) throw py::value_error(timing.error);

  py::dict out;
  out["flash"] = timing.value->flash ? py::cast(*timing.value->flash) : py::none();
  out["first"] = timing.value->first;
  // Without a base object the array constructor copies the values, which is needed because timing
  // ends with this call.
  out["times"] = py::array_t<double>(static_cast<py::ssize_t>(timing.value->times.size()),
                                     timing.value->times.data());
  out["frame_means"] = py::array_t<double>(
      static_cast<py::ssize_t>(timing.value->frame_means.size()), timing.value->frame_means.data());
  if (method == "ppt") {
    const std::vector<double>& tt = timing.value->times;
    // The mean spacing of the times: 0.0, 0.1, 0.2 and 0.3 give 0.3 / 3 = 0.1. Fewer than two
    // times have no spacing, so 1.0 stands in and a division by zero is avoided.
    const double interval =
        tt.size() > 1 ? (tt.back() - tt.front()) / static_cast<double>(tt.size() - 1) : 1.0;
    pca::ParseResult<pca::PptResult> r = pca::pulsed_phase(series, bins, interval);
    if (!r.ok()) throw py::value_error(r.error);
    out["phase"] = images_of(r.value->phase, kept, H, W);
    out["amplitude"] = images_of(r.value->amplitude, kept, H, W);
    out["frequencies"] = r.value->frequencies;
    out["bins"] = r.value->bins;
  } else if (method == "tsr") {
    pca::TsrOptions o;
    o.degree = degree;
    o.at = at;
    o.frames = fitted;
    pca::ParseResult<pca::TsrResult> r = pca::signal_reconstruction(series, timing.value->times, o);
    if (!r.ok()) throw py::value_error(r.error);
    out["first_derivative"] = images_of(r.value->first, kept, H, W);
    out["second_derivative"] = images_of(r.value->second, kept, H, W);
    // The residual is a single image, so it is wrapped as a list of one and index 0 then drops the
    // leading dimension, giving [H][W].
    out["residual"] = images_of({r.value->residual}, kept, H, W)[py::int_(0)];
    out["at"] = r.value->at;
    out["pixels_not_positive"] = r.value->pixels_not_positive;
    if (fitted) {
      // The frame count is taken from the series rather than from n because the fitted values are
      // laid out by it. They are stored pixel by pixel, while images_of wants one vector per
      // frame, so the loop transposes them: with m = 3, pixel 2 in frame 1 moves from fitted[7] to
      // frames_out[1][2].
      const std::size_t m = series.frames;
      std::vector<std::vector<double>> frames_out(m, std::vector<double>(kept.size()));
      for (std::size_t i = 0; i < kept.size(); ++i) {
        for (std::size_t j = 0; j < m; ++j) frames_out[j][i] = r.value->fitted[i * m + j];
      }
      out["fitted"] = images_of(frames_out, kept, H, W);
    } else {
      // The key is set either way, so Python code can read it without testing for it first.
      out["fitted"] = py::none();
    }
  } else if (method == "hos") {
    pca::HosResult r = pca::higher_order_statistics(series);
    out["skewness"] = images_of({r.skewness}, kept, H, W)[py::int_(0)];
    out["kurtosis"] = images_of({r.kurtosis}, kept, H, W)[py::int_(0)];
  } else {
    throw py::value_error("method must be ppt, tsr or hos");
  }
  return out;
}

// The levels (0..1) along a named colour map of the colours of an integer array [..., 3]
// (uint8 or uint16), and their distances from the map: what --colormap NAME reads.
std::pair<py::array_t<double>, py::array_t<double>> colour_levels(const py::array& colours,
                                                                  const std::string& name) {
  const std::optional<pca::ColourMap> map = pca::named_colour_map(name);
  if (!map) throw py::value_error("no colour map named '" + name + "'");
  if (colours.ndim() < 1 || colours.shape(colours.ndim() - 1) != 3) {
    throw py::value_error("colours must end in a dimension of 3 (red, green, blue)");
  }
  // The item size tells the two accepted types apart and must be read from the original array,
  // since c below is uint16 in both cases.
  const bool wide = colours.dtype().itemsize() == 2;
  if (colours.dtype().kind() != 'u' || colours.dtype().itemsize() > 2) {
    throw py::type_error("colours must be uint8 or uint16");
  }
  // Widening keeps uint8 values as they are, without scaling, so 255 stays 255. The C order puts
  // the three channels of colour i at p[3 * i] onwards, whatever the strides of the input were.
  const py::array_t<uint16_t, py::array::c_style | py::array::forcecast> c(colours);
  const auto n = static_cast<std::size_t>(c.size() / 3);
  // The last dimension is dropped: colours of shape [480][640][3] give levels of shape [480][640].
  std::vector<py::ssize_t> shape(colours.shape(), colours.shape() + colours.ndim() - 1);
  py::array_t<double> levels(shape), distances(shape);
  pca::ColourMapper mapper(*map);
  const uint16_t* p = c.data();
  for (std::size_t i = 0; i < n; ++i) {
    // Full scale follows the input type: a sample of 128 is about 0.502 of full for uint8 but
    // about 0.002 for uint16.
    const uint32_t full = wide ? 65535u : 255u;
    levels.mutable_data()[i] = mapper.level_of(p[3 * i], p[3 * i + 1], p[3 * i + 2], full);
    double d = 0.0;
    // level() takes channels as fractions of full scale and is called for the distance it leaves
    // in d; its return value is dropped because level_of() has already given the level.
    const double s = full;
    (void)mapper.level(p[3 * i] / s, p[3 * i + 1] / s, p[3 * i + 2] / s, &d);
    distances.mutable_data()[i] = d;
  }
  return {levels, distances};
}

// Returns the map's points as an array of shape [points][3], copied, so it does not depend on the
// local map.
py::array_t<double> colour_map_points(const std::string& name) {
  const std::optional<pca::ColourMap> map = pca::named_colour_map(name);
  if (!map) throw py::value_error("no colour map named '" + name + "'");
  py::array_t<double> out({map->points.size(), std::size_t{3}});
  for (std::size_t i = 0; i < map->points.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) out.mutable_data()[i * 3 + k] = map->points[i][k];
  }
  return out;
}

}  // namespace

// The arguments have no defaults here, so the Python caller must pass each one, with None for an
// absent mask, roi or flash. The two attributes are set once, when the module is imported.
PYBIND11_MODULE(_methods, m) {
  m.doc() = "The methods beside the principal components (see pcaframes.methods).";
  m.def("run", &run, py::arg("frames"), py::arg("method"), py::arg("mask"), py::arg("roi"),
        py::arg("flash"), py::arg("subtract_cold"), py::arg("frame_rate"), py::arg("times"),
        py::arg("bins"), py::arg("degree"), py::arg("at"), py::arg("fitted"));
  m.def("colour_levels", &colour_levels, py::arg("colours"), py::arg("name"));
  m.def("colour_map_points", &colour_map_points, py::arg("name"));
  m.attr("colour_map_names") = pca::colour_map_names();
  m.attr("colour_map_distance") = pca::kColourMapDistance;
}
