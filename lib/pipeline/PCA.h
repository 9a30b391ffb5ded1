#pragma once
// The pipeline unit: frames of a folder in, principal-component images out.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/color.h"
#include "common/error_cluster.h"

namespace pca {

inline constexpr const char* kListingPattern = "*.bmp";
inline constexpr const char* kOutputSuffix = "_PCA.bmp";

// Runs the whole computation and writes 1_PCA.bmp, 2_PCA.bmp, ... into Folder.
// Reports nothing and never throws.
void PCA(const std::string& Folder, int32_t numPCAimagestocalculate, int32_t StartingFrame,
         int32_t EndingFrame);

// ---- The same run with a report, for tools ----------------------------------------------

struct RunOptions {
  std::string folder;
  int32_t components = 0;  // numPCAimagestocalculate
  int32_t start = 0;       // StartingFrame
  int32_t end = 0;         // EndingFrame
  // Where the component images go; empty: into `folder`, as PCA does.
  std::string output_folder;
  // Colours the components through this table instead of the last file's palette.
  std::optional<std::vector<Color>> palette_override;
  // When set (0 < share <= 1), overrides `components`: the fewest leading components whose
  // eigenvalues carry at least this share of the eigenvalues' sum.
  std::optional<double> variance_target;
};

enum class FrameStatus {
  read,            // decoded (or, outside the selection, its header read)
  cannot_open,     // the file could not be opened or read
  header_rejected, // the header failed its checks (code 16)
  truncated,       // the pixel data ended early; missing bytes are 0
  size_refused,    // the declared size cannot be held
};

struct FrameReport {
  int32_t position = 0;
  std::string name;
  bool selected = false;
  FrameStatus status = FrameStatus::read;
  ErrorCluster error;  // as the reader reported it
  uint32_t width = 0;  // size of its intensity matrix
  uint32_t height = 0;
};

struct OutputReport {
  int32_t component = 0;  // 1-based
  std::string path;
  double eigenvalue = 0.0;
  double variance_share = 0.0;  // eigenvalue / sum of all eigenvalues
  bool written = false;
  ErrorCluster error;
};

struct RunReport {
  std::string folder;
  bool folder_listed = false;  // false: the folder does not exist or cannot be listed
  std::vector<FrameReport> frames;
  int32_t selection_start = 0;  // s after clamping
  int32_t selection_count = 0;  // n after clamping
  uint32_t width = 0;           // W
  uint32_t height = 0;          // H
  std::size_t palette_entries = 0;
  std::vector<double> eigenvalues;                 // sorted, largest first
  std::vector<std::vector<double>> eigenvectors;   // leading m, each n weights
  std::optional<ErrorCluster> eigen_error;         // the "Eigenvectors error" record
  std::vector<OutputReport> outputs;
  double seconds_read = 0.0;
  double seconds_decompose = 0.0;
  double seconds_write = 0.0;
  bool out_of_memory = false;  // the run ended early for want of memory
};

struct ProgressEvent {
  enum class Kind { frame_read, component_written } kind;
  int32_t done = 0;
  int32_t total = 0;
};
using ProgressObserver = std::function<void(const ProgressEvent&)>;

// Computes exactly what PCA computes and, with the default options, writes the same files.
RunReport run_pca(const RunOptions& options, const ProgressObserver& observer = {});

}  // namespace pca
