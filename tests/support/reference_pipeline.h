#pragma once
// The reference pipeline: the computation as the described units spell it out, one unit
// after the other and nothing shared out or blocked, for the tests to hold the production
// line against, stage by stage.
//
//   frames:     ReadBMPFile -> DrawFlattenedPixmap -> picture_to_intensity_graph_gray_scale
//               for every listed file, padded top-left to the largest size, then selected
//   covariance: Subtract_DC_vorel on each position's series -> D [P][n],
//               RealTransposeMatrix, RealAxB: C = Dᵀ·D
//   eigen:      RealEigenValuesAndVectors (symmetric), sort_eigenvectors; and, independent
//               of any solver, the residual ||C·v - lambda·v|| and the orthonormality of
//               the vectors a run makes (check_eigenvectors)
//   projection: RealAxB: E·Dᵀ [m][P]
//   output:     Intensity_graph_to_picture_method1 -> PictureToPixmap -> WriteBMPFile
//
// The listing and the selection are the library's own (list_frames, select_frames). The
// units that no run calls are the library pca_units (namespace units: analysis/units,
// input/units); the others are the subsystems' own, which runs call too.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "analysis/matrix_ops.h"
#include "analysis/sort_eigenvectors.h"
#include "analysis/units/analysis_units.h"
#include "common/color.h"
#include "common/error_cluster.h"
#include "common/image_data.h"
#include "common/matrix.h"
#include "input/picture_ops.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_bmp_file.h"
#include "input/units/input_units.h"
#include "output/Intensity_graph_to_picture_method1.h"
#include "output/write_bmp_file.h"
#include "pipeline/frame_stage.h"

namespace pca::reference {

// ---- Frames ------------------------------------------------------------------------------

struct FileOutcome {
  ErrorCluster error;  // the reader's
  std::size_t width = 0;
  std::size_t height = 0;  // of its intensity matrix
};

struct Frames {
  U8Matrix frames;  // [n][W*H], column q = x * H + y, zeros where a frame is smaller
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<Color> palette;        // the last listed file's colours
  std::vector<FileOutcome> outcome;  // every listed file, in position order
};

// Every listed file read, drawn and turned into intensities, in order; the selected ones
// stacked.
inline Frames load_frames(const std::string& folder_text, const std::vector<std::string>& names,
                          const detail::Selection& selection) {
  Frames result;
  std::vector<U8Matrix> stack;
  for (const std::string& name : names) {
    const ReadBMPFileResult read =
        units::ReadBMPFile(std::filesystem::path(detail::join_name(folder_text, name)));
    result.palette = read.image_data.colors;
    const Picture picture = DrawFlattenedPixmap(Picture{}, read.image_data);
    U8Matrix intensity = units::picture_to_intensity_graph_gray_scale(picture);  // [x][y]
    result.outcome.push_back({read.error_out, intensity.rows, intensity.cols});
    result.width = std::max(result.width, intensity.rows);
    result.height = std::max(result.height, intensity.cols);
    stack.push_back(std::move(intensity));
  }
  const auto s = static_cast<std::size_t>(selection.start);
  const auto n = static_cast<std::size_t>(selection.count);
  const std::size_t H = result.height;
  result.frames = U8Matrix(n, result.width * H);
  for (std::size_t j = 0; j < n; ++j) {
    const U8Matrix& f = stack[s + j];
    for (std::size_t x = 0; x < f.rows; ++x) {
      std::copy_n(f.row(x), f.cols, result.frames.row(j) + x * H);
    }
  }
  return result;
}

// ---- Covariance, eigen decomposition, projection -------------------------------------------

// D [P][n]: row q is position q's series over the frames less its mean.
inline RealMatrix deviations(const U8Matrix& frames) {
  const std::size_t n = frames.rows, P = frames.cols;
  RealMatrix D(P, n);
  std::vector<double> series(n);
  for (std::size_t q = 0; q < P; ++q) {
    for (std::size_t j = 0; j < n; ++j) series[j] = static_cast<double>(frames.at(j, q));
    const std::vector<double> centred = units::Subtract_DC_vorel(series);
    std::copy(centred.begin(), centred.end(), D.row(q));
  }
  return D;
}

// C = Dᵀ·D.
inline RealMatrix covariance(const RealMatrix& D) {
  return units::RealAxB(units::RealTransposeMatrix(D).matrix, D).matrix;
}

struct Eigen {
  std::vector<double> eigenvalues;  // real parts, largest first
  RealMatrix sorted_eigenvectors;   // rows, largest eigenvalue first
  int32_t error = 0;
};

// The solver's last bits depend on its thread count, which the backend chooses from the
// size alone, for this call as for a run's.
inline Eigen decompose(const RealMatrix& C) {
  const EigenResult e = RealEigenValuesAndVectors(C, MatrixType::Symmetric, 1);
  Eigen out;
  out.error = e.error;
  out.sorted_eigenvectors = sort_eigenvectors(e.Eigenvectors, e.Eigenvalues);
  for (const std::complex<double>& v : e.Eigenvalues) out.eigenvalues.push_back(v.real());
  std::stable_sort(out.eigenvalues.begin(), out.eigenvalues.end(), [](double a, double b) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
    return a > b;
  });
  return out;
}

// How far the rows of V (one eigenvector of the symmetric C each, eigenvalue values[k]) are
// from being C's eigenvectors, checked from the definition alone rather than by another
// solver: the largest ||C·v_k - values[k]·v_k|| and the largest |V·Vᵀ - I| entry.
struct EigenCheck {
  double residual = 0.0;
  double orthonormality = 0.0;
};
inline EigenCheck check_eigenvectors(const RealMatrix& C, std::span<const double> values,
                                     const RealMatrix& V) {
  EigenCheck out;
  const std::size_t n = C.rows;
  for (std::size_t k = 0; k < V.rows; ++k) {
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double cv = 0.0;
      for (std::size_t j = 0; j < n; ++j) cv += C.at(i, j) * V.at(k, j);
      const double d = cv - values[k] * V.at(k, i);
      squares += d * d;
    }
    out.residual = std::max(out.residual, std::sqrt(squares));
    for (std::size_t l = 0; l < V.rows; ++l) {
      double dot = 0.0;
      for (std::size_t j = 0; j < n; ++j) dot += V.at(k, j) * V.at(l, j);
      out.orthonormality = std::max(out.orthonormality, std::abs(dot - (k == l ? 1.0 : 0.0)));
    }
  }
  return out;
}

// The first m rows of the sorted eigenvectors.
inline RealMatrix leading(const Eigen& eigen, std::size_t m) {
  const RealMatrix& s = eigen.sorted_eigenvectors;
  m = std::min(m, s.rows);
  RealMatrix E(m, s.cols);
  std::copy_n(s.data.begin(), m * s.cols, E.data.begin());
  return E;
}

// E·Dᵀ [m][P].
inline RealMatrix project(const RealMatrix& E, const RealMatrix& D) {
  return units::RealAxB(E, units::RealTransposeMatrix(D).matrix).matrix;
}

// ---- Output --------------------------------------------------------------------------------

// A component row (column q = x * H + y) as the [H][W] image the levels are drawn from.
inline RealMatrix component_image(std::span<const float> row, std::size_t width,
                                  std::size_t height) {
  RealMatrix image(height, width);
  for (std::size_t x = 0; x < width; ++x) {
    for (std::size_t y = 0; y < height; ++y) {
      image.at(y, x) = static_cast<double>(row[x * height + y]);
    }
  }
  return image;
}

// The 24-bit record of a component row, coloured through the palette.
inline ImageData render_component(std::span<const float> row, std::size_t width, std::size_t height,
                                  std::span<const Color> palette) {
  const DrawAreaSize area{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  return PictureToPixmap(
      Intensity_graph_to_picture_method1(component_image(row, width, height), area, palette));
}

// The bytes WriteBMPFile writes for that record.
inline std::vector<uint8_t> component_file(std::span<const float> row, std::size_t width,
                                           std::size_t height, std::span<const Color> palette) {
  return WriteBMPData(render_component(row, width, height, palette));
}

inline ErrorCluster write_component(const std::filesystem::path& path, std::span<const float> row,
                                    std::size_t width, std::size_t height,
                                    std::span<const Color> palette) {
  return WriteBMPFile(path, render_component(row, width, height, palette)).error_out;
}

}  // namespace pca::reference
