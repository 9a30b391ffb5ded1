/*
 * Translates method names to and from their enum values, recognises the file names that method
 * results are stored under, and runs one method on a series. A run gets its timing from
 * prepare_series first, because the analyses and their image builders draw on it. Any step that
 * fails ends the run with a message in the ParseResult, so a partly filled MethodRun is not
 * returned.
 */
#include "analysis/methods.h"

#include "analysis/hos.h"
#include "analysis/ppt.h"

namespace pca {

namespace {

// Needs at least one digit directly before the dot: "12.npy" passes, while ".npy", "12" and
// "12a.npy" do not. Text after the dot is not checked.
bool digits_then_dot(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > 0 && i < s.size() && s[i] == '.';
}

}  // namespace

bool is_method_output_name(std::string_view name) {
  for (const std::string_view numbered :
       {"ppt_phase_", "ppt_amplitude_", "tsr_d1_", "tsr_d2_", "tsr_frame_"}) {
    if (name.starts_with(numbered) && digits_then_dot(name.substr(numbered.size()))) return true;
  }
  for (const std::string_view single : {"tsr_residual.", "hos_skewness.", "hos_kurtosis."}) {
    if (name.starts_with(single)) return true;
  }
  return name == "ppt.npy" || name == "tsr.npy" || name == "hos.npy" || name == "contrast.csv";
}

ParseResult<Method> parse_method(std::string_view text) {
  if (text == "pca") return ParseResult<Method>::accept(Method::pca);
  if (text == "ppt") return ParseResult<Method>::accept(Method::ppt);
  if (text == "tsr") return ParseResult<Method>::accept(Method::tsr);
  if (text == "hos") return ParseResult<Method>::accept(Method::hos);
  return ParseResult<Method>::reject("method '" + std::string(text) +
                                     "': expected pca, ppt, tsr or hos");
}

const char* method_name(Method method) {
  switch (method) {
    case Method::pca:
      return "pca";
    case Method::ppt:
      return "ppt";
    case Method::tsr:
      return "tsr";
    case Method::hos:
      return "hos";
  }
  return "pca";
}

ParseResult<MethodRun> run_method(SeriesSet series, const MethodOptions& options) {
  using Result = ParseResult<MethodRun>;
  ParseResult<Timing> timing = prepare_series(series, options.timing);
  if (!timing.ok()) return Result::reject(std::move(timing.error));
  MethodRun run;
  run.timing = std::move(*timing.value);
  switch (options.method) {
    // parse_method accepts pca, but it is refused here, so callers must route it elsewhere
    // beforehand.
    case Method::pca:
      return Result::reject("the principal components are the engine's own route");
    case Method::ppt: {
      // Mean spacing, since n times span n - 1 gaps: 0, 0.1 and 0.3 give 0.3 / 2 = 0.15. With
      // fewer than two times there is no gap to divide by, hence 1.0.
      const double interval = run.timing.times.size() > 1
                                  ? (run.timing.times.back() - run.timing.times.front()) /
                                        static_cast<double>(run.timing.times.size() - 1)
                                  : 1.0;
      ParseResult<PptResult> r = pulsed_phase(series, options.bins, interval);
      if (!r.ok()) return Result::reject("--bins: " + r.error);
      // Copied out before the next line moves the whole result away.
      run.frequencies = r.value->frequencies;
      run.images = ppt_images(std::move(*r.value), run.timing.seconds);
      break;
    }
    case Method::tsr: {
      ParseResult<TsrResult> r = signal_reconstruction(series, run.timing.times, options.tsr);
      if (!r.ok()) return Result::reject("tsr: " + r.error);
      // The count and the fit must be taken before tsr_images receives the rest by move.
      run.pixels_not_positive = r.value->pixels_not_positive;
      run.fitted = std::move(r.value->fitted);
      run.images = tsr_images(std::move(*r.value), run.timing.seconds);
      break;
    }
    case Method::hos:
      run.images = hos_images(higher_order_statistics(series));
      break;
  }
  return Result::accept(std::move(run));
}

}  // namespace pca
