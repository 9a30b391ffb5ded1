/*
 * Rebuilds frames as the mean plus a weighted sum of the leading component rows, and writes them
 * as grey TIFF pages of 16-bit counts or 32-bit floats. Both reconstruct_frame overloads share one
 * template, so float and double components follow the same arithmetic in double. The stack writer
 * takes its frames from a callback, gathers them in one buffer and writes the file last, while the
 * single-frame writer takes values already rebuilt. The scale acts on 16-bit output only.
 */
#include "output/reconstruction.h"

#include <cmath>
#include <stdexcept>

#include "output/float_tiff.h"
#include "output/grey_encoder.h"

namespace pca {
namespace {

template <class T>
std::vector<double> rebuild(std::span<const double> mean, const RealMatrix& weights,
                            const Matrix<T>& components, std::size_t j, std::size_t K) {
  // Checked before any element is read. K is a count and may equal the number of components, while
  // j is an index and must stay below the row count; K = 0 gives back the mean alone.
  if (mean.size() != components.cols || j >= weights.rows || K > weights.cols ||
      K > components.rows) {
    throw std::invalid_argument("reconstruct_frame: sizes do not fit together");
  }
  std::vector<double> frame(mean.begin(), mean.end());
  for (std::size_t k = 0; k < K; ++k) {
    const double w = weights.at(j, k);
    const T* c = components.row(k);
    for (std::size_t q = 0; q < frame.size(); ++q) frame[q] += w * static_cast<double>(c[q]);
  }
  return frame;
}

uint16_t to_u16(double v) {
  // Written as a negated comparison so that NaN also gives 0, since converting NaN to an integer
  // is undefined.
  if (!(v > 0.0)) return 0;
  if (v >= 65535.0) return 65535;
  auto n = static_cast<uint32_t>(v);
  const double frac = v - static_cast<double>(n);
  // Halves go to the even neighbour: 2.5 has n = 2, whose low bit is 0, and stays 2, while 3.5 has
  // n = 3 and becomes 4.
  n += static_cast<uint32_t>(frac > 0.5) | (static_cast<uint32_t>(frac == 0.5) & n);
  return static_cast<uint16_t>(n);
}

}  // namespace

std::vector<double> reconstruct_frame(std::span<const double> mean, const RealMatrix& weights,
                                      const Matrix<float>& components, std::size_t j,
                                      std::size_t K) {
  return rebuild(mean, weights, components, j, K);
}

std::vector<double> reconstruct_frame(std::span<const double> mean, const RealMatrix& weights,
                                      const RealMatrix& components, std::size_t j, std::size_t K) {
  return rebuild(mean, weights, components, j, K);
}

std::vector<uint16_t> u16_samples(std::span<const double> values, double scale) {
  std::vector<uint16_t> out(values.size());
  for (std::size_t q = 0; q < values.size(); ++q) out[q] = to_u16(values[q] * scale);
  return out;
}

ErrorCluster WriteReconstructedStackFile(
    const std::filesystem::path& path, const std::function<std::vector<double>(std::size_t)>& frame,
    std::size_t frames, std::size_t width, std::size_t height, ReconstructionFormat format,
    double scale) {
  const std::size_t sample = format == ReconstructionFormat::uint16 ? 2 : 4;
  const std::size_t P = width * height;
  // The division catches a width * height that wrapped around.
  if (frames == 0 || P == 0 || (height != 0 && P / height != width)) {
    return make_error(error_code::kArgument, "Write TIFF File: no frame to rebuild");
  }
  // Dividing the byte limit keeps the test free of overflow, which frames * P * sample could
  // suffer; frames is already known not to be 0.
  if (frames > 65535 || P > kReconstructionStackBytes / sample / frames) {
    return make_error(error_code::kArgument,
                      "Write TIFF File: " + std::to_string(frames) + " rebuilt frames of " +
                          std::to_string(width) + " x " + std::to_string(height) +
                          " are too many for one file (--reconstruct-files writes one file "
                          "per frame)");
  }
  std::vector<float> floats;
  std::vector<uint16_t> counts;
  if (format == ReconstructionFormat::uint16) {
    counts.reserve(frames * P);
  } else {
    floats.reserve(frames * P);
  }
  for (std::size_t j = 0; j < frames; ++j) {
    // Nothing has been written yet, so a frame of the wrong size ends the call with no file begun.
    const std::vector<double> values = frame(j);
    if (values.size() != P) {
      return make_error(error_code::kArgument, "Write TIFF File: a frame does not fill its page");
    }
    if (format == ReconstructionFormat::uint16) {
      const std::vector<uint16_t> u = u16_samples(values, scale);
      counts.insert(counts.end(), u.begin(), u.end());
    } else {
      floats.insert(floats.end(), values.begin(), values.end());
    }
  }
  // The pages are views into the buffer filled above, which must neither grow nor go away before
  // the write returns.
  std::vector<GreyPage> pages;
  pages.reserve(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    if (format == ReconstructionFormat::uint16) {
      pages.push_back({std::span<const uint16_t>(counts.data() + j * P, P), width, height});
    } else {
      pages.push_back({std::span<const float>(floats.data() + j * P, P), width, height});
    }
  }
  return write_grey_tiff_file(path, pages);
}

ErrorCluster WriteReconstructedFrameFile(const std::filesystem::path& path,
                                         std::span<const double> values, std::size_t width,
                                         std::size_t height, ReconstructionFormat format,
                                         double scale) {
  if (format == ReconstructionFormat::uint16) {
    return WriteU16TIFFFile(path, u16_samples(values, scale), width, height);
  }
  const std::vector<float> single(values.begin(), values.end());
  return WriteFloatTIFFFile(path, single, width, height);
}

}  // namespace pca
