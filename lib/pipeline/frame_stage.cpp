#include "pipeline/frame_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>

#include "common/byte_io.h"
#include "common/parallel.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_bmp_file.h"
#include "pipeline/library_opener.h"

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
  // Reached only for a value outside the enumerators, since each case above returns.
  return "unknown";
}

FrameStatus frame_status_of(const ErrorCluster& error_out) {
  // The code is looked at only when status is set, so a cluster without an error counts as read
  // whatever its code holds.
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

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 names pass through
// unchanged and the order is the same on every machine.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects a value that is not negative, as a negative one would turn into a huge index;
// select_frames clamps start and count to 0 or more.
std::size_t as_size(int32_t v) { return static_cast<std::size_t>(v); }

// Saturates at UINT32_MAX instead of dropping the high bits, so an oversized extent is not
// reported as a small one.
uint32_t narrow_extent(std::size_t v) {
  return static_cast<uint32_t>(std::min<std::size_t>(v, UINT32_MAX));
}

// A product that overflows is reported as a failure to get memory; wrapped around, it would give
// rows too short for the frames.
std::size_t frame_positions(std::size_t width, std::size_t height) {
  auto p = checked_mul(width, height);
  if (!p) throw std::bad_alloc();
  return static_cast<std::size_t>(*p);
}

// Fills in the outcome only; position, name and selected stay as initial_reports set them.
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

// Adds the '/' unconditionally, so the folder must already have lost its trailing slashes through
// folder_text.
std::string join_name(const std::string& folder, const std::string& name) {
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

bool matches_listing_pattern(std::string_view name) {
  constexpr std::string_view kSuffix = ".bmp";
  // Must come before the subtraction below, which would wrap for a shorter name and make substr
  // throw. A name that is just ".bmp" passes and matches.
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
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII whether or not char is
    // signed.
    const auto fa = static_cast<unsigned char>(fold(a[k]));
    const auto fb = static_cast<unsigned char>(fold(b[k]));
    if (fa != fb) return fa < fb;
  }
  // With equal common parts the shorter name comes first: "a.bmp" before "a.bmp.bmp".
  if (a.size() != b.size()) return a.size() < b.size();
  // Separates names that differ only in case: "A.bmp" precedes "a.bmp" because 0x41 < 0x61.
  // Different names therefore never compare as equal, and the sorted list does not depend on the
  // order in which the folder yields them.
  return a < b;
}

FrameFolder::FrameFolder(const std::string& folder_text)
    : FrameFolder(folder_text, FolderAccess::list) {}

FrameFolder::FrameFolder(const std::string& folder_text, FolderAccess access) : text(folder_text) {
  OpenedFolder opened = open_folder(text.empty() ? std::string("/") : text, access);
  error = opened.error;
  if (opened.folder.is_open()) {
    // Copies of a FrameFolder share this one handle, so passing the folder on does not open it
    // again.
    handle = std::make_shared<const FolderHandle>(std::move(opened.folder));
  }
}

namespace {

constexpr const char* kOpenFrameSource = "Read BMP File Data";

// An inode number is unique only within its device, so both are compared.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool is_temporary_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN || err == EINTR;
}

ResourceShortage::ResourceShortage(int err, const std::string& file)
    : std::runtime_error(file + ": " + std::strerror(err)),
      error(make_error(file_error_code(err),
                       std::string("Open Frame: cannot open ") + file + ": " + std::strerror(err))),
      errno_value(err),
      path(file) {}

namespace {

// A failed call of open_frame: the error, and whether the system rather than the file is
// to blame.
OpenedFrame open_failure(int err) {
  OpenedFrame out;
  out.error = make_error(file_error_code(err), kOpenFrameSource);
  // The shortage is recorded beside the error, not instead of it, so callers must check shortage
  // first to avoid blaming the file.
  if (is_temporary_shortage(err)) out.shortage = err;
  return out;
}

// Atomic because the decoding threads load it while opening files.
std::atomic<FrameOpenFunction> frame_open_function{nullptr};

int open_at(int dir, const char* name, int flags) {
  // Loaded once, so all attempts of one call go through the same function.
  const FrameOpenFunction open = frame_open_function.load();
  int fd = -1;
  // An interrupted open is tried again at once, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    fd = open != nullptr ? open(dir, name, flags) : ::openat(dir, name, flags);
    // errno means something only after a failure, hence the order of the tests. If all four
    // attempts are interrupted, EINTR is left in errno, and open_failure then records it as a
    // shortage to be retried after a pause.
    if (fd >= 0 || errno != EINTR) break;
  }
  return fd;
}

}  // namespace

void set_frame_open_function(FrameOpenFunction open) { frame_open_function.store(open); }

OpenedFrame open_frame(const FrameFolder& folder, const std::string& name) {
  OpenedFrame out;
  // shortage stays 0 here, so open_frame_retrying returns at once: trying the name again would not
  // open the folder.
  if (!folder.handle) {
    out.error = make_error(file_error_code(folder.error), kOpenFrameSource);
    return out;
  }
  const int dir = folder.handle->fd();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = open_at(dir, name.c_str(), kFlags | O_NOFOLLOW);
  // With O_NOFOLLOW, openat fails with ELOOP when the name itself is a symbolic link, so ordinary
  // files skip these checks.
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link: its owner and its target's must be the same, and the file opened
    // must be the target that was checked, behind the same link.
    struct stat link {};
    struct stat target {};
    struct stat opened {};
    struct stat link_after {};
    if (::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return open_failure(errno);
    if (::fstatat(dir, name.c_str(), &target, 0) != 0) return open_failure(errno);
    // The entry may have been replaced since the failed open, so it is confirmed to be a link
    // still before the owners are compared.
    if (!S_ISLNK(link.st_mode) || link.st_uid != target.st_uid) {
      out.error = make_error(error_code::kLinkOwnerDiffers,
                             "Open Frame: the link and its target have different owners");
      return out;
    }
    fd = open_at(dir, name.c_str(), kFlags);
    if (fd < 0) return open_failure(errno);
    out.file = FileDescriptor(fd);
    // The checks above and the open are separate calls, so the result is compared with what was
    // checked. If the target was inode 10 and the link was switched to inode 20 before the open,
    // opened differs from target and the file is refused. The owner is compared once more because
    // it can change while the inode stays the same.
    if (::fstat(fd, &opened) != 0 ||
        ::fstatat(dir, name.c_str(), &link_after, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(opened, target) || !same_file(link, link_after) ||
        opened.st_uid != link_after.st_uid) {
      // Drops the descriptor so that the caller never gets a file together with this error.
      out.file = FileDescriptor();
      out.error = make_error(error_code::kLinkOwnerDiffers,
                             "Open Frame: the link or its target changed while it was opened");
    }
    return out;
  }
  if (fd < 0) return open_failure(errno);
  out.file = FileDescriptor(fd);
  return out;
}

OpenedFrame open_frame_retrying(const FrameFolder& folder, const std::string& name) {
  OpenedFrame opened = open_frame(folder, name);
  auto pause = std::chrono::milliseconds(kFirstRetryPauseMs);
  // Up to six retries follow the first open, after pauses of 5, 10, 20, 40, 80 and 160 ms, 315 ms
  // in all. Any failure that is not a shortage leaves the loop at once and is returned in error.
  for (int round = 0; opened.shortage != 0 && round < kOpenRetryRounds; ++round) {
    std::this_thread::sleep_for(pause);
    pause *= 2;
    opened = open_frame(folder, name);
  }
  if (opened.shortage != 0) throw ResourceShortage(opened.shortage, join_name(folder.text, name));
  return opened;
}

ReadBMPFileResult read_listed_header(const FrameFolder& folder, const std::string& name) {
  const std::filesystem::path path(join_name(folder.text, name));
  const OpenedFrame opened = open_frame_retrying(folder, name);
  if (opened.error.status) return ReadBMPFileResult{{}, opened.error, path};
  PageBuffer<uint8_t> unused;
  // The descriptor is only lent here; opened keeps it open until the function returns.
  BMPContents contents = ReadBMPContents(opened.file.get(), unused, false);
  return ReadBMPFileResult{std::move(contents.record), std::move(contents.error_out), path};
}

namespace {

// One listing; `shortage` is set to the errno of a failure that says nothing about the
// folder (the listing is then incomplete and must be made again).
Listing list_frames_once(const std::string& folder, int& shortage) {
  Listing listing;
  listing.folder = FrameFolder(folder_text(folder));
  // Takes errno by value, which matters where listing.folder.error is passed, as the folder is
  // replaced inside. Names gathered so far are dropped, so a failed listing is never a partial
  // one.
  auto fail = [&listing, &shortage](int err) {
    if (is_temporary_shortage(err)) shortage = err;
    listing.error =
        make_error(file_error_code(err), std::string("List Folder: ") + std::strerror(err));
    listing.folder = FrameFolder();
    listing.listed = false;
    listing.names.clear();
    return listing;
  };
  if (!listing.folder.handle) return fail(listing.folder.error);
  const int dir = listing.folder.handle->fd();
  // Read permission alone lists the names, but no entry can then be looked at.
  if (const int err = folder_search_error(*listing.folder.handle); err != 0) return fail(err);
  // closedir closes the descriptor its stream was made from, so the stream gets one of its own and
  // the folder's handle stays open for later opens.
  const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return fail(errno);
  DIR* stream = ::fdopendir(list_fd);
  if (stream == nullptr) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(list_fd);
    return fail(err);
  }
  listing.listed = true;
  int failed = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every turn because a skipped entry's fstatat may have left a value in it.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      failed = errno;
      break;
    }
    std::string name = entry->d_name;
    if (!matches_listing_pattern(name)) continue;
    // The type of what a link points to decides; nothing here opens the entry.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) != 0) {
      // A name that cannot be looked at for want of memory may still be a frame.
      if (is_temporary_shortage(errno)) {
        failed = errno;
        break;
      }
      // Other failures, such as a link whose target is gone, drop just this entry.
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    listing.names.push_back(std::move(name));
  }
  ::closedir(stream);
  // Checked after closedir so that the stream is closed on both paths.
  if (failed != 0) return fail(failed);
  std::sort(listing.names.begin(), listing.names.end(),
            [](const std::string& a, const std::string& b) { return listing_order(a, b); });
  return listing;
}

}  // namespace

Listing list_frames(const std::string& folder) {
  // Without this test an empty text would reach FrameFolder, which takes it for "/".
  if (folder.empty()) return Listing{};
  auto pause = std::chrono::milliseconds(kFirstRetryPauseMs);
  for (int round = 0;; ++round) {
    int shortage = 0;
    Listing listing = list_frames_once(folder, shortage);
    // Also returns listings that failed for a lasting reason; their listed is false and error is
    // set.
    if (shortage == 0) return listing;
    if (round == kOpenRetryRounds) throw ResourceShortage(shortage, folder);
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// Positions run from StartingFrame up to but not including EndingFrame. With 10 files, 7 to 20
// gives length 13, start 7 and count 3, while 5 to 2 gives length -3 and count 0.
Selection select_frames(int32_t StartingFrame, int32_t EndingFrame, std::size_t file_count) {
  Selection sel;
  // The length wraps like the platform's 32-bit subtraction, before any clamping.
  sel.length = static_cast<int32_t>(static_cast<uint32_t>(EndingFrame) -
                                    static_cast<uint32_t>(StartingFrame));
  const int64_t F = static_cast<int64_t>(std::min<std::size_t>(file_count, INT32_MAX));
  const int64_t start = std::clamp<int64_t>(StartingFrame, 0, F);
  // Since start is at most F, the upper bound is never below 0, as std::clamp requires. The length
  // comes from the unclamped ends: -3 to 5 with 10 files gives start 0 and count 8.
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

FrameSurvey survey_frames(const FrameFolder& folder, const std::vector<std::string>& names,
                          const Selection& selection, const ProgressObserver& observer,
                          unsigned threads) {
  FrameSurvey survey;
  survey.reports = initial_reports(names, selection);
  const std::size_t F = names.size();
  // The headers on up to `threads` threads, each into its own place, then taken in listing
  // order: the sizes, the palette and the progress are those of reading them one by one.
  std::vector<ReadBMPFileResult> headers(F);
  std::vector<int> shortage(F, 0);
  const auto read_header = [&](std::size_t i, unsigned) {
    const OpenedFrame opened = open_frame(folder, names[i]);
    shortage[i] = opened.shortage;
    if (opened.shortage != 0) return;
    const std::filesystem::path path(join_name(folder.text, names[i]));
    if (opened.error.status) {
      headers[i] = ReadBMPFileResult{{}, opened.error, path};
      return;
    }
    PageBuffer<uint8_t> unused;
    BMPContents contents = ReadBMPContents(opened.file.get(), unused, false);
    headers[i] = ReadBMPFileResult{std::move(contents.record), std::move(contents.error_out), path};
  };
  // A file that could not be opened for a shortage of the system is read again, on fewer
  // threads, as the decoding does.
  decode_rows_retrying(
      F, worker_threads(threads, F / kHeadersPerThread + 1), read_header, [](std::size_t) {},
      shortage, [&](std::size_t i) { return join_name(folder.text, names[i]); });
  int32_t finished = 0;
  for (std::size_t i = 0; i < F; ++i) {
    ReadBMPFileResult& header = headers[i];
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

bool stored_order_allowed(const RunOptions& options, std::size_t frames, std::size_t width,
                          std::size_t height) {
  const OutputPlan& out = options.output;
  const bool images_only = out.format == ImageFormat::bmp24 && !out.curves && !out.plots &&
                           out.reconstruct <= 0 && !out.sheet && !out.crop && !out.html;
  const bool every_pixel = options.normalise == Normalise::none && !options.roi && !options.mask &&
                           options.bad_pixels == BadPixels::none;
  return options.input == FrameInput::library_bmp && options.method.method == Method::pca &&
         options.out_of_core != OutOfCore::always && !options.defects.any() && images_only &&
         every_pixel && frames > 0 && frames <= width * height;
}

PageBuffer<uint8_t> decode_selection(const FrameFolder& folder,
                                     const std::vector<std::string>& names,
                                     const Selection& selection, std::size_t width,
                                     std::size_t height, unsigned threads,
                                     const ProgressObserver& observer,
                                     std::vector<FrameReport>& reports, PixelOrder order) {
  const std::size_t s = as_size(selection.start);
  const std::size_t n = as_size(selection.count);
  PageBuffer<uint8_t> frames(n, frame_positions(width, height));
  if (reports.size() != names.size()) reports = initial_reports(names, selection);
  const detail::NumericalLibraryOpener opener(n > 0);
  const unsigned workers = worker_threads(threads, n);
  // One file buffer for each worker, all handed back to the system at the end.
  std::vector<PageBuffer<uint8_t>> buffers(std::max(workers, 1u));
  // Rows whose file could not be opened for want of descriptors or kernel memory, with the
  // errno: they are decoded again on fewer threads.
  std::vector<int> shortage(n, 0);
  auto decode = [&](std::size_t j, unsigned worker) {
    // A file that grew since its header was read is cut to the frame size found then.
    const std::filesystem::path path(join_name(folder.text, names[s + j]));
    const OpenedFrame opened = open_frame(folder, names[s + j]);
    shortage[j] = opened.shortage;
    if (opened.shortage != 0) return;
    ReadBMPFrameResult read;
    if (opened.error.status) {
      // The row is still written, all 0, like that of any file that cannot be read.
      read.read = ReadBMPFileResult{{}, opened.error, path};
      read.extent =
          frame_intensity_into(read.read.image_data, frames.row_span(j), width, height, order);
    } else {
      read = ReadBMPFrame(opened.file.get(), path, buffers[worker], frames.row_span(j), width,
                          height, order);
    }
    FrameReport& report = reports[s + j];
    note_read(report, read.read.error_out, read.extent.width, read.extent.height);
    report.decoded = true;
  };
  // The frames outside the selection were reported while surveying.
  const auto before = static_cast<int32_t>(names.size() - n);
  // A shortage of the system is not a property of the file: the rows it hit are tried again.
  decode_rows_retrying(
      n, workers, decode,
      [&](std::size_t done) {
        if (observer) {
          observer({ProgressEvent::Kind::frame_read, before + static_cast<int32_t>(done),
                    static_cast<int32_t>(names.size())});
        }
      },
      shortage, [&](std::size_t j) { return join_name(folder.text, names[s + j]); });
  return frames;
}

}  // namespace detail
}  // namespace pca
