#pragma once
// Stage 1: listing the folder, reading the frames, selecting and flattening them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/color.h"
#include "common/matrix.h"
#include "input/folder_handle.h"
#include "input/page_buffer.h"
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
  std::string text;
  std::shared_ptr<const FolderHandle> handle;  // null when the folder could not be opened
  int error = 0;                               // errno of the failed open
};

// A listed file opened for reading, or why it could not be.
struct OpenedFrame {
  FolderHandle file;  // the open file (a folder handle closes any descriptor)
  ErrorCluster error;
};
// Opens a listed name of the folder for reading without blocking. A symbolic link is
// followed only when the link and its target have the same owner; otherwise the target is
// not opened and the error has code kLinkOwnerDiffers.
OpenedFrame open_frame(const FrameFolder& folder, const std::string& name);

struct Listing {
  bool listed = false;
  std::vector<std::string> names;  // in listing order
  FrameFolder folder;              // the folder as it was listed
  ErrorCluster error;              // why it could not be listed
};
// Regular files (links followed) matching the pattern; an empty text lists nothing. A
// folder that can be read but not searched is not listed (its entries cannot be told apart).
Listing list_frames(const std::string& folder);

struct Selection {
  int32_t length = 0;  // end - start, wrapping
  int32_t start = 0;
  int32_t count = 0;
};
Selection select_frames(int32_t StartingFrame, int32_t EndingFrame, std::size_t file_count);

struct FrameStageResult {
  U8Matrix frames;  // [n][W*H], column q = x * H + y
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<Color> palette;  // colors of the last listed file
  std::vector<FrameReport> reports;
};

struct LoadOptions {
  // Decode every listed file through picture and rendering, one after the other, instead
  // of headers outside the selection and direct decoding on several threads. Same result.
  bool full_decode = false;
  unsigned threads = 0;  // 0: min(hardware threads, 8)
};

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
FrameSurvey survey_frames(const FrameFolder& folder, const std::vector<std::string>& names,
                          const Selection& selection, const ProgressObserver& observer);

// Second pass: the selected files decoded on several threads, each straight into its row of
// the zero-filled [n][width * height] frame matrix; reports in selection order.
struct DecodedSelection {
  U8Matrix frames;
  std::vector<FrameReport> reports;
};
DecodedSelection decode_selection(const FrameFolder& folder, const std::vector<std::string>& names,
                                  const Selection& selection, std::size_t width, std::size_t height,
                                  const LoadOptions& options, const ProgressObserver& observer);

// The same second pass into a frame matrix whose pages are first written by the threads
// that decode the frames: no zero fill of the whole matrix before, every byte written once.
struct DecodedPages {
  PageBuffer<uint8_t> frames;
  std::vector<FrameReport> reports;
};
DecodedPages decode_selection_pages(const FrameFolder& folder,
                                    const std::vector<std::string>& names,
                                    const Selection& selection, std::size_t width,
                                    std::size_t height, const LoadOptions& options,
                                    const ProgressObserver& observer);

// Both passes (or the full decode), merged: the whole stage in one call.
FrameStageResult load_frames(const FrameFolder& folder, const std::vector<std::string>& names,
                             const Selection& selection, const LoadOptions& options,
                             const ProgressObserver& observer);

}  // namespace pca::detail
