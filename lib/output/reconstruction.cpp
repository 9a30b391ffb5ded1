/*
 * Rebuilds one frame as the mean plus a weighted sum of components, and writes such a frame to a
 * TIFF. Both reconstruct_frame overloads share a single template, so float and double components
 * follow the same steps. The caller passes the resulting values on to WriteReconstructedFrameFile,
 * where the scale affects only the 16-bit format.
 */
#include "output/reconstruction.h"

#include <cmath>
#include <stdexcept>

#include "output/float_tiff.h"

namespace pca {
namespace {

template <class T>
std::vector<double> rebuild(std::span<const double> mean, const RealMatrix& weights,
                            const Matrix<T>& components, std::size_t j, std::size_t K) {
  // K may be 0: the loop then adds nothing and the frame is the mean itself.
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
  // The negated test also catches NaN. With the next line it keeps the cast in range, since
  // converting NaN or an oversized double is undefined.
  if (!(v > 0.0)) return 0;
  if (v >= 65535.0) return 65535;
  auto n = static_cast<uint32_t>(v);
  const double frac = v - static_cast<double>(n);
  // Halves go to the even neighbour: 2.5 gives 2 + (1 & 2) = 2, and 3.5 gives 3 + (1 & 3) = 4.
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
  // Scaling comes before rounding and saturation, so with scale 257 a value of 255 becomes 65535.
  for (std::size_t q = 0; q < values.size(); ++q) out[q] = to_u16(values[q] * scale);
  return out;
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
