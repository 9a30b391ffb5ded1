#pragma once
// The methods beside the principal components, on the same selected frames and kept pixels:
// which one, its settings, and the run of it on the pixels' series.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/series.h"
#include "analysis/tsr.h"
#include "common/parse_result.h"

namespace pca {

// pca: the principal components (the engine's own route); ppt: pulsed phase; tsr: signal
// reconstruction; hos: higher-order statistics.
enum class Method { pca, ppt, tsr, hos };

ParseResult<Method> parse_method(std::string_view text);
const char* method_name(Method method);

struct MethodOptions {
  Method method = Method::pca;
  TimingOptions timing;
  std::vector<std::size_t> bins{1, 2, 3, 4, 5};  // ppt
  TsrOptions tsr;

  friend bool operator==(const MethodOptions& a, const MethodOptions& b) {
    return a.method == b.method && a.bins == b.bins && a.tsr.degree == b.tsr.degree &&
           a.tsr.at == b.tsr.at && a.tsr.frames == b.tsr.frames &&
           a.timing.flash_auto == b.timing.flash_auto &&
           a.timing.flash_frame == b.timing.flash_frame &&
           a.timing.subtract_cold == b.timing.subtract_cold &&
           a.timing.frame_rate == b.timing.frame_rate && a.timing.times == b.timing.times;
  }
};

struct MethodRun {
  Timing timing;
  std::vector<MethodImage> images;
  std::vector<double> frequencies;      // ppt: of each bin
  std::size_t pixels_not_positive = 0;  // tsr: series with a value at or below 0
  std::vector<double> fitted;           // tsr with frames: [pixel][frame]
};

// What a method run did, for the report: the method, the flash and times, and one label per
// image written.
struct MethodReport {
  Method method = Method::pca;
  Timing timing;
  std::vector<std::string> labels;
  std::vector<double> frequencies;
  std::size_t pixels_not_positive = 0;
};

// Whether a file name is one a method run writes (ppt_phase_<bin>.<ext>, tsr_d1_<i>.<ext>,
// tsr_frame_<position>.tif, hos_kurtosis.<ext>, <method>.npy, contrast.csv, ...): frame
// listings leave them out.
bool is_method_output_name(std::string_view name);

// Prepares the series (flash, cold frames, times) and runs the method (not pca) on them.
// The message of a refusal names what is wrong.
ParseResult<MethodRun> run_method(SeriesSet series, const MethodOptions& options);

}  // namespace pca
