#pragma once
// Each kept pixel's series over the selected frames, the common input of the methods beside
// the principal components (pulsed phase, signal reconstruction, higher-order statistics):
// gathered from a frame matrix, the flash found and the frames before it left out, the cold
// frames' mean subtracted, and the time of each frame that is left.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/parse_result.h"

namespace pca {

// values[i * frames + j]: the sample of kept pixel i in frame j (pixel-major, so that each
// series is contiguous).
struct SeriesSet {
  std::size_t frames = 0;
  std::size_t pixels = 0;
  std::vector<double> values;

  std::span<const double> series(std::size_t i) const {
    return {values.data() + i * frames, frames};
  }
  std::span<double> series(std::size_t i) { return {values.data() + i * frames, frames}; }
};

// The series of the pixels at `kept` (each below P) of a frame matrix of n rows of P samples,
// row j at data + j * P.
template <class T>
SeriesSet gather_series(const T* data, std::size_t n, std::size_t P,
                        std::span<const std::size_t> kept) {
  SeriesSet s;
  s.frames = n;
  s.pixels = kept.size();
  s.values.resize(n * kept.size());
  for (std::size_t j = 0; j < n; ++j) {
    const T* row = data + j * P;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      s.values[i * n + j] = static_cast<double>(row[kept[i]]);
    }
  }
  return s;
}

// One image a method makes: a value for each kept pixel, a label for the report ("phase
// bin 2 (0.40 Hz)") and the stem of its file name ("ppt_phase_2").
struct MethodImage {
  std::string label;
  std::string stem;
  std::vector<double> values;
};

// Where the sequence starts and how its frames are timed.
struct TimingOptions {
  // Not set: no flash, every frame is analysed. flash_auto: the flash is the frame whose
  // mean over the kept pixels rose most from the frame before it. Otherwise flash_frame is
  // the index of the flash among the selected frames (from 0).
  bool flash_auto = false;
  std::optional<std::size_t> flash_frame;
  // Above 0: the mean of this many frames just before the flash is subtracted from every
  // analysed frame, pixel by pixel (a flash is needed).
  std::size_t subtract_cold = 0;
  // The frame rate in Hz (0: not given; then one frame is one time unit), or one time per
  // selected frame (seconds), strictly increasing.
  double frame_rate = 0.0;
  std::vector<double> times;
};

// What prepare_series did.
struct Timing {
  std::optional<std::size_t> flash;  // the flash's index among the selected frames
  std::size_t first = 0;             // index of the first analysed frame
  std::size_t cold_frames = 0;       // frames whose mean was subtracted
  bool seconds = false;              // times are in seconds (a rate or a times file)
  // The time of each analysed frame: with a flash measured from it (the first frame after
  // it at one frame interval), otherwise from one frame interval before the first frame, so
  // that every time is above 0. With a times file: its times minus the flash's, or, without
  // a flash, its times as they are (the times since the flash).
  std::vector<double> times;
  std::vector<double> frame_means;  // of every selected frame over the kept pixels
};

// Finds the flash, leaves out the frames up to it, subtracts the cold frames' mean, and
// sets the times. Rejects (with a message naming the option) a flash frame past the end,
// more cold frames than stand before the flash, a times list whose length is not the number
// of frames or that does not increase, and a sequence with nothing after the flash.
ParseResult<Timing> prepare_series(SeriesSet& series, const TimingOptions& options);

// The frame whose mean rose most from the one before it (the first of equal rises); none
// for fewer than 2 frames.
std::optional<std::size_t> find_flash(std::span<const double> frame_means);

// Times read from text: one number per line (blank lines and lines starting with '#'
// ignored; a second column, separated by a comma, space or tab, is taken as the time when
// the line has two).
ParseResult<std::vector<double>> parse_times(std::string_view text);

// "1-5", "1,3,7-9": frequency bins from 0, ascending and unique once parsed.
ParseResult<std::vector<std::size_t>> parse_bins(std::string_view text);

// "0.5,1.2": positive times.
ParseResult<std::vector<double>> parse_time_list(std::string_view text);

}  // namespace pca
