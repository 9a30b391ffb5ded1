#pragma once
// Frames rebuilt from the leading components: frame j ~ mean + sum over k < K of
// weights[j][k] * components[k], the per-pixel mean added back.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "common/error_cluster.h"
#include "common/matrix.h"

namespace pca {

// Frame j rebuilt from the first K components: element q = mean[q] + sum over k < K of
// weights.at(j, k) * components.at(k, q), summed in order k = 0, 1, ... in double. The
// pixel order is whatever mean and components share. Requires mean.size() ==
// components.cols, j < weights.rows, K <= weights.cols and K <= components.rows
// (std::invalid_argument otherwise).
std::vector<double> reconstruct_frame(std::span<const double> mean, const RealMatrix& weights,
                                      const Matrix<float>& components, std::size_t j,
                                      std::size_t K);
std::vector<double> reconstruct_frame(std::span<const double> mean, const RealMatrix& weights,
                                      const RealMatrix& components, std::size_t j, std::size_t K);

// 16-bit samples of the values: rounded to the nearest integer (halves to even), below 0
// and NaN to 0, above 65535 to 65535. The values are taken as they are (frames of 8-bit
// intensities stay within 0..255), scaled by `scale` first.
std::vector<uint16_t> u16_samples(std::span<const double> values, double scale = 1.0);

enum class ReconstructionFormat { float32, uint16 };

// One rebuilt frame, row-major with the top row first, as a 32-bit float TIFF (each value
// rounded to single precision) or a 16-bit TIFF (u16_samples with the scale).
ErrorCluster WriteReconstructedFrameFile(const std::filesystem::path& path,
                                         std::span<const double> values, std::size_t width,
                                         std::size_t height, ReconstructionFormat format,
                                         double scale = 1.0);

// Every rebuilt frame as one page of a multi-page TIFF, in the form of
// WriteReconstructedFrameFile: frame(j) gives page j (width * height values, row-major).
// The pages are held until the file is stored: more than kReconstructionStackBytes of
// samples, or more than 65535 pages, is an argument error that writes nothing.
inline constexpr std::size_t kReconstructionStackBytes = std::size_t{1} << 30;
inline constexpr const char* kReconstructionStackName = "recon.tif";
ErrorCluster WriteReconstructedStackFile(
    const std::filesystem::path& path, const std::function<std::vector<double>(std::size_t)>& frame,
    std::size_t frames, std::size_t width, std::size_t height, ReconstructionFormat format,
    double scale = 1.0);

}  // namespace pca
