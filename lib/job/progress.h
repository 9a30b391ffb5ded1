#pragma once
// The progress line pcaframes keeps on a terminal while a run reads and writes.

#include <chrono>
#include <cstdio>
#include <string>

#include "pipeline/PCA.h"

namespace pcaframes {

// The text shown for one event, without line control characters.
std::string progress_text(const pca::ProgressEvent& e);

class ProgressDisplay {
 public:
  // Shows nothing unless `enabled`.
  ProgressDisplay(std::FILE* stream, bool enabled) : stream_(stream), enabled_(enabled) {}
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay() { finish(); }

  void update(const pca::ProgressEvent& e);
  // Clears the line, so what follows starts on a clean line.
  void finish();

 private:
  std::FILE* stream_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace pcaframes
