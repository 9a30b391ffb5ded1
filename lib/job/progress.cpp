/*
 * Turns progress events into one terminal line that is redrawn in place, and lets finish() erase
 * it.
 */
#include "progress.h"

namespace pcaframes {

std::string progress_text(const pca::ProgressEvent& e) {
  const std::string counts = std::to_string(e.done) + "/" + std::to_string(e.total);
  if (e.kind == pca::ProgressEvent::Kind::frame_read) {
    std::string s = "reading frames " + counts;
    if (e.done == e.total) s += ", computing components...";
    return s;
  }
  return "writing components " + counts;
}

void ProgressDisplay::update(const pca::ProgressEvent& e) {
  if (!enabled_) return;
  // A terminal redrawn for every one of thousands of frames slows the run down.
  const auto now = std::chrono::steady_clock::now();
  // The first event and those with done equal to total skip this limit, so a finished count such
  // as 40/40 is drawn even right after 39/40.
  if (shown_ && e.done != e.total && now - last_ < std::chrono::milliseconds(50)) return;
  last_ = now;
  shown_ = true;
  std::fprintf(stream_, "\r\033[K%s", progress_text(e).c_str());
  std::fflush(stream_);
}

void ProgressDisplay::finish() {
  if (!enabled_ || !shown_) return;
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
  shown_ = false;
}

}  // namespace pcaframes
