#pragma once
// Stage 1: listing the folder, selecting, surveying the headers and decoding the selected
// frames into pages.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/color.h"
#include "common/file_descriptor.h"
#include "common/matrix.h"
#include "common/parallel.h"
#include "common/pixel_order.h"
#include "input/folder_handle.h"
#include "input/page_buffer.h"
#include "input/read_bmp_file.h"
#include "pipeline/PCA.h"

namespace pca::detail {

// The folder text that file names are joined to: trailing '/' removed ("/" becomes "", so
// joining gives "/name").
std::string folder_text(const std::string& folder);
std::string join_name(const std::string& folder_text, const std::string& name);

// Whether a name ends in ".bmp" in any letter case.
bool matches_listing_pattern(std::string_view name);
// Listing order: bytes compared with ASCII letters as lower case, plain bytes breaking ties.
bool listing_order(std::string_view a, std::string_view b);

// The folder frames are read from: its text, which the paths of the reports start with,
// and the folder opened once, which every file is opened relative to. Made from a folder
// text alone ("" stands for "/"), it opens that folder itself.
struct FrameFolder {
  FrameFolder() = default;
  FrameFolder(const std::string& text);  // NOLINT(google-explicit-constructor): a text is a folder
  // Opened only to open names known beforehand: a folder that may be searched but not read
  // will do.
  FrameFolder(const std::string& text, FolderAccess access);
  std::string text;
  std::shared_ptr<const FolderHandle> handle;  // null when the folder could not be opened
  int error = 0;                               // errno of the failed open
};

// A listed file opened for reading, or why it could not be.
struct OpenedFrame {
  FileDescriptor file;  // the open file
  ErrorCluster error;
  // The errno of a failure that says nothing about the file (is_temporary_shortage): the
  // open may succeed when tried again. 0 otherwise.
  int shortage = 0;
};

// EMFILE, ENFILE, ENOMEM, EAGAIN, EINTR: the process or the system is short of descriptors
// or kernel memory, or the call was interrupted.
bool is_temporary_shortage(int err);

// A shortage of the system that outlasted the retries: the run ends as a failure of the
// run, not of the frame.
struct ResourceShortage : std::runtime_error {
  ResourceShortage(int err, const std::string& file);
  ErrorCluster error;  // file error code of `err`; the source names the path and the cause
  int errno_value = 0;
  std::string path;  // the file or folder it could not open
};

// How often and after how long a pause an open that met a shortage is tried again: rounds
// with pauses of 5, 10, 20, ... ms (about 0.3 s in all).
inline constexpr int kOpenRetryRounds = 6;
inline constexpr int kFirstRetryPauseMs = 5;
// Opens a listed name of the folder for reading without blocking. A symbolic link is
// followed only when the link and its target have the same owner; otherwise the target is
// not opened and the error has code kLinkOwnerDiffers.
OpenedFrame open_frame(const FrameFolder& folder, const std::string& name);
// For tests: the call that open_frame opens files with instead of openat (same arguments,
// result and errno); nullptr: openat again.
using FrameOpenFunction = int (*)(int dir, const char* name, int flags);
void set_frame_open_function(FrameOpenFunction open);

// open_frame, tried again after growing pauses while it meets a shortage; throws
// ResourceShortage when the shortage outlasts the retries.
OpenedFrame open_frame_retrying(const FrameFolder& folder, const std::string& name);

// Runs decode(j, worker) for the rows j in [0, n) on `workers` threads, reporting progress
// through done(finished_so_far). decode sets shortage[j] (sized n, all 0 before) to the
// errno of a shortage of the system that kept row j's file from being opened, leaving the
// row to be decoded again: such rows are, on half as many threads each round and then one
// at a time, after a growing pause. One that still meets a shortage after kOpenRetryRounds
// rounds ends the run: ResourceShortage naming path_of(j).
template <class Decode, class Done, class PathOf>
void decode_rows_retrying(std::size_t n, unsigned workers, Decode decode, Done done,
                          std::vector<int>& shortage, PathOf path_of) {
  run_parallel(n, workers, decode, done);
  unsigned retry_threads = workers;
  auto pause = std::chrono::milliseconds(kFirstRetryPauseMs);
  for (int round = 0; round <= kOpenRetryRounds; ++round) {
    std::vector<std::size_t> again;
    for (std::size_t j = 0; j < n; ++j) {
      if (shortage[j] != 0) again.push_back(j);
    }
    if (again.empty()) break;
    if (round == kOpenRetryRounds) {
      const std::size_t j = again.front();
      throw ResourceShortage(shortage[j], path_of(j));
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
    retry_threads = std::max(retry_threads / 2, 1u);
    run_parallel(again.size(), retry_threads,
                 [&](std::size_t i, unsigned worker) { decode(again[i], worker); });
  }
}

// The header of a listed file opened through open_frame: what ReadBMPFileHeader gives for
// its path, or the reason it could not be opened.
ReadBMPFileResult read_listed_header(const FrameFolder& folder, const std::string& name);

struct Listing {
  bool listed = false;
  std::vector<std::string> names;  // in listing order
  FrameFolder folder;              // the folder as it was listed
  ErrorCluster error;              // why it could not be listed
};
// Regular files (links followed) matching the pattern; an empty text lists nothing. A
// folder that can be read but not searched is not listed (its entries cannot be told apart).
// A listing cut short by a shortage of the system is made again; throws ResourceShortage
// when the shortage outlasts the retries.
Listing list_frames(const std::string& folder);

struct Selection {
  int32_t length = 0;  // end - start, wrapping
  int32_t start = 0;
  int32_t count = 0;
};
Selection select_frames(int32_t StartingFrame, int32_t EndingFrame, std::size_t file_count);

// The reports of the listed files before anything is read: position, name, selected.
std::vector<FrameReport> initial_reports(const std::vector<std::string>& names,
                                         const Selection& selection);

// First pass: every listed file's header. W and H are the largest frame sizes, the palette
// is the last file's; frames outside the selection are reported from their headers.
struct FrameSurvey {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<Color> palette;
  std::vector<FrameReport> reports;
};
// The headers are read on up to `threads` threads (0: the machine's; one for every
// kHeadersPerThread files at most), the outcome that of reading them in listing order.
inline constexpr std::size_t kHeadersPerThread = 64;
FrameSurvey survey_frames(const FrameFolder& folder, const std::vector<std::string>& names,
                          const Selection& selection, const ProgressObserver& observer,
                          unsigned threads = 1);

// Whether a run of `frames` frames of width x height may hold its frames and components in
// stored row order (PixelOrder::stored_rows): it reads BMP frames by name, analyses every
// pixel as it is and writes nothing but the 24-bit component images, which do not depend on
// the order of the positions; and the frames do not outnumber their pixels (the positions'
// covariance would be that of other positions).
bool stored_order_allowed(const RunOptions& options, std::size_t frames, std::size_t width,
                          std::size_t height);

// Second pass: the selected files decoded on up to `threads` threads (0: the machine's
// hardware threads; never more than there are frames), each straight into its row of the [n][width
// * height] frame matrix, whose pages are first written by the threads that decode the frames: no
// zero fill before, every byte written once. Column q = x * H + y (or position_of(order, ...));
// smaller frames are padded with zeros. In stored row order a file of the frames' size with
// 8-bit rows is read straight into its row. The reports of the decoded frames replace theirs in
// `reports` (the survey's). Files that could not be opened for a shortage of the system are decoded
// again on fewer threads, then one at a time; ResourceShortage is thrown when the shortage outlasts
// the retries (as it is from the survey, whose opens are retried the same way).
PageBuffer<uint8_t> decode_selection(
    const FrameFolder& folder, const std::vector<std::string>& names, const Selection& selection,
    std::size_t width, std::size_t height, unsigned threads, const ProgressObserver& observer,
    std::vector<FrameReport>& reports, PixelOrder order = PixelOrder::columns);

}  // namespace pca::detail
