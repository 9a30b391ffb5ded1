#include "pipeline/frame_stage.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <span>
#include <system_error>

#include "common/byte_io.h"
#include "common/parallel.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_bmp_file.h"

namespace pca {

const char* frame_status_text(FrameStatus status) {
  switch (status) {
    case FrameStatus::read:
      return "read";
    case FrameStatus::cannot_open:
      return "cannot open";
    case FrameStatus::header_rejected:
      return "header rejected";
    case FrameStatus::truncated:
      return "truncated data";
    case FrameStatus::size_refused:
      return "size refused";
  }
  return "unknown";
}

FrameStatus frame_status_of(const ErrorCluster& error_out) {
  if (!error_out.status) return FrameStatus::read;
  switch (error_out.code) {
    case error_code::kHeaderRejected:
      return FrameStatus::header_rejected;
    case error_code::kEndOfFile:
      return FrameStatus::truncated;
    case error_code::kMemoryFull:
      return FrameStatus::size_refused;
    default:
      // Not found, permission denied and every other file-system failure.
      return FrameStatus::cannot_open;
  }
}

namespace detail {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t as_size(int32_t v) { return static_cast<std::size_t>(v); }

uint32_t narrow_extent(std::size_t v) {
  return static_cast<uint32_t>(std::min<std::size_t>(v, UINT32_MAX));
}

std::size_t frame_positions(std::size_t width, std::size_t height) {
  auto p = checked_mul(width, height);
  if (!p) throw std::bad_alloc();
  return static_cast<std::size_t>(*p);
}

void note_read(FrameReport& report, const ErrorCluster& error, std::size_t width,
               std::size_t height) {
  report.error = error;
  report.status = frame_status_of(error);
  report.width = narrow_extent(width);
  report.height = narrow_extent(height);
}

}  // namespace

std::string folder_text(const std::string& folder) {
  std::string text = folder;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string join_name(const std::string& folder, const std::string& name) {
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

bool matches_listing_pattern(std::string_view name) {
  constexpr std::string_view kSuffix = ".bmp";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t k = 0; k < kSuffix.size(); ++k) {
    if (fold(tail[k]) != kSuffix[k]) return false;
  }
  return true;
}

bool listing_order(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < common; ++k) {
    const auto fa = static_cast<unsigned char>(fold(a[k]));
    const auto fb = static_cast<unsigned char>(fold(b[k]));
    if (fa != fb) return fa < fb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

Listing list_frames(const std::string& folder) {
  Listing listing;
  if (folder.empty()) return listing;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return listing;
  listing.listed = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!matches_listing_pattern(name)) continue;
    // The type of what a link points to decides; nothing here opens the entry.
    std::error_code status_ec;
    const fs::file_status status = it->status(status_ec);
    if (status_ec || !fs::is_regular_file(status)) continue;
    listing.names.push_back(std::move(name));
  }
  std::sort(listing.names.begin(), listing.names.end(),
            [](const std::string& a, const std::string& b) { return listing_order(a, b); });
  return listing;
}

Selection select_frames(int32_t StartingFrame, int32_t EndingFrame, std::size_t file_count) {
  Selection sel;
  // The length wraps like the platform's 32-bit subtraction, before any clamping.
  sel.length = static_cast<int32_t>(static_cast<uint32_t>(EndingFrame) -
                                    static_cast<uint32_t>(StartingFrame));
  const int64_t F = static_cast<int64_t>(std::min<std::size_t>(file_count, INT32_MAX));
  const int64_t start = std::clamp<int64_t>(StartingFrame, 0, F);
  const int64_t count = std::clamp<int64_t>(sel.length, 0, F - start);
  sel.start = static_cast<int32_t>(start);
  sel.count = static_cast<int32_t>(count);
  return sel;
}

std::vector<FrameReport> initial_reports(const std::vector<std::string>& names,
                                         const Selection& selection) {
  std::vector<FrameReport> reports(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    reports[i].position = static_cast<int32_t>(i);
    reports[i].name = names[i];
    reports[i].selected =
        i >= as_size(selection.start) && i < as_size(selection.start) + as_size(selection.count);
  }
  return reports;
}

FrameSurvey survey_frames(const std::string& folder, const std::vector<std::string>& names,
                          const Selection& selection, const ProgressObserver& observer) {
  FrameSurvey survey;
  survey.reports = initial_reports(names, selection);
  const std::size_t F = names.size();
  int32_t finished = 0;
  for (std::size_t i = 0; i < F; ++i) {
    ReadBMPFileResult header =
        ReadBMPFileHeader(std::filesystem::path(join_name(folder, names[i])));
    const FrameExtent extent = frame_extent(header.image_data);
    survey.width = std::max(survey.width, extent.width);
    survey.height = std::max(survey.height, extent.height);
    if (i + 1 == F) survey.palette = std::move(header.image_data.colors);
    if (!survey.reports[i].selected) {
      // Outside the selection the header is all that is read.
      note_read(survey.reports[i], header.error_out, extent.width, extent.height);
      ++finished;
      if (observer) {
        observer({ProgressEvent::Kind::frame_read, finished, static_cast<int32_t>(F)});
      }
    }
  }
  return survey;
}

PageBuffer<uint8_t> decode_selection(const std::string& folder,
                                     const std::vector<std::string>& names,
                                     const Selection& selection, std::size_t width,
                                     std::size_t height, unsigned threads,
                                     const ProgressObserver& observer,
                                     std::vector<FrameReport>& reports) {
  const std::size_t s = as_size(selection.start);
  const std::size_t n = as_size(selection.count);
  PageBuffer<uint8_t> frames(n, frame_positions(width, height));
  if (reports.size() != names.size()) reports = initial_reports(names, selection);
  const unsigned workers = worker_threads(threads, n);
  // One file buffer for each worker, all handed back to the system at the end.
  std::vector<PageBuffer<uint8_t>> buffers(std::max(workers, 1u));
  auto decode = [&](std::size_t j, unsigned worker) {
    // A file that grew since its header was read is cut to the frame size found then.
    const ReadBMPFrameResult read =
        ReadBMPFrame(std::filesystem::path(join_name(folder, names[s + j])), buffers[worker],
                     frames.row_span(j), width, height);
    FrameReport& report = reports[s + j];
    note_read(report, read.read.error_out, read.extent.width, read.extent.height);
    report.decoded = true;
  };
  // The frames outside the selection were reported while surveying.
  const auto before = static_cast<int32_t>(names.size() - n);
  run_parallel(n, workers, decode, [&](std::size_t done) {
    if (observer) {
      observer({ProgressEvent::Kind::frame_read, before + static_cast<int32_t>(done),
                static_cast<int32_t>(names.size())});
    }
  });
  return frames;
}

}  // namespace detail
}  // namespace pca
