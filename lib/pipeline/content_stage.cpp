#include "pipeline/content_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "analysis/methods.h"
#include "common/parallel.h"
#include "input/array_stack.h"
#include "input/bmp_variants.h"
#include "input/frame_source.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "output/write_bmp_file.h"
#include "pipeline/library_opener.h"

namespace pca::detail {
namespace {

namespace fs = std::filesystem;

// Only the letters A to Z of the name are folded, so suffix must be given in lower case.
bool ends_with_folded(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t k = 0; k < suffix.size(); ++k) {
    char c = tail[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[k]) return false;
  }
  return true;
}

// The kind a name promises: .bmp, .png, .tif, .tiff in any letter case.
FrameKind kind_by_name(std::string_view name) {
  if (ends_with_folded(name, ".bmp")) return FrameKind::bmp;
  if (ends_with_folded(name, ".png")) return FrameKind::png;
  if (ends_with_folded(name, ".tif") || ends_with_folded(name, ".tiff")) return FrameKind::tiff;
  return FrameKind::unknown;
}

// An empty string is refused explicitly, since all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// <digits>_PCA.<any extension>: a component image of a run.
bool is_component_image(std::string_view name) {
  // The first "_PCA." decides: 12_PCA.png leaves "12" and matches, a12_PCA.png leaves "a12" and
  // does not, and _PCA.png fails on its empty prefix.
  const std::size_t at = name.find("_PCA.");
  return at != std::string_view::npos && all_digits(name.substr(0, at));
}

// What a run writes beside the frames.
bool is_run_output(std::string_view name) {
  return is_run_output_name(name) || is_method_output_name(name);
}

const char* reader_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::png:
      return "libspng";
    case FrameKind::tiff:
      return "libtiff";
    case FrameKind::hdf5:
      return "libhdf5";
    case FrameKind::npy:
      return "NPY reader";
    case FrameKind::raw:
      return "raw reader";
    case FrameKind::bmp:
    case FrameKind::unknown:
      break;
  }
  return "BMP reader";
}

// The report's error record for a frame reader's error.
ErrorCluster error_record(const FrameError& e) {
  switch (e.code) {
    case FrameErrorCode::none:
      return {};
    case FrameErrorCode::open_failed:
      return make_error(error_code::kFileIO, e.message);
    case FrameErrorCode::truncated:
      return make_error(error_code::kEndOfFile, e.message);
    case FrameErrorCode::too_large:
      return make_error(error_code::kMemoryFull, e.message);
    // The remaining codes share one record, a rejected header; the reader's message still tells
    // them apart.
    default:
      return make_error(error_code::kHeaderRejected, e.message);
  }
}

void note(FrameReport& report, ErrorCluster error, std::size_t width, std::size_t height) {
  // The status is taken first, because the next line moves the error away.
  report.status = frame_status_of(error);
  report.error = std::move(error);
  // Sizes beyond 32 bits are clamped to UINT32_MAX instead of wrapping to a small number.
  report.width = static_cast<uint32_t>(std::min<std::size_t>(width, UINT32_MAX));
  report.height = static_cast<uint32_t>(std::min<std::size_t>(height, UINT32_MAX));
}

// Why a listed file could not be opened, in words.
std::string open_failure_text(const ErrorCluster& error) {
  switch (error.code) {
    case error_code::kLinkOwnerDiffers:
      return "it is a link to a file of another owner, or changed while it was opened";
    case error_code::kFileNotFound:
      return "no such file";
    case error_code::kPermissionDenied:
      return "permission denied";
    default:
      return "input/output error";
  }
}

// Luminance of a frame with several channels becomes float whatever the file stores; otherwise the
// file's own type stays. A 16-bit colour frame is thus f32 for luminance and u16 for another
// channel. The survey compares frames by this type, and decoding holds the images it reads to it.
SampleType channel_type(const FrameHeader& h, Channel channel) {
  return h.channels > 1 && channel == Channel::luminance ? SampleType::f32 : h.type;
}

// The type the frames' samples are read as: signed 16-bit samples are held as 16-bit ones
// with 32768 added (the readers take them from grey frames only).
SampleType read_as(const FrameHeader& h, Channel channel) {
  const SampleType held = channel_type(h, channel);
  return held == h.type && h.read_as ? *h.read_as : held;
}

// The type of the pages that hold samples read as `t`.
SampleType held_as(SampleType t) {
  switch (t) {
    case SampleType::i16:
      return SampleType::u16;
    case SampleType::i32:
    case SampleType::u32:
      return SampleType::f64;
    default:
      break;
  }
  return t;
}

// A listed file: the kind its first bytes show (unknown when they show none), or why it
// could not be opened.
struct ListedFile {
  FrameKind content = FrameKind::unknown;
  FrameKind named = FrameKind::unknown;
  // Kept from listing time, so that the survey can still say why a file without a known signature
  // was not read.
  ErrorCluster open_error;
};

// Row j of `pages` (type T) from a frame image of the same type, positions in `order`
// (column q = x * H + y, or the stored rows bottom row first), padded with 0.
template <class T>
void put_row(std::span<T> row, const std::vector<T>& samples, std::size_t w, std::size_t h,
             std::size_t width, std::size_t height, PixelOrder order) {
  if (order == PixelOrder::stored_rows) {
    const std::size_t across = std::min(w, width);
    for (std::size_t y = 0; y < height; ++y) {
      T* const to = row.data() + (height - 1 - y) * width;
      if (y >= h) {
        std::fill(to, to + width, T{});
        continue;
      }
      const T* const from = samples.data() + y * w;
      std::copy(from, from + across, to);
      std::fill(to + across, to + width, T{});
    }
    return;
  }
  for (std::size_t x = 0; x < width; ++x) {
    T* col = row.data() + x * height;
    if (x >= w) {
      std::fill(col, col + height, T{});
      continue;
    }
    for (std::size_t y = 0; y < h && y < height; ++y) col[y] = samples[y * w + x];
    if (h < height) std::fill(col + h, col + height, T{});
  }
}

class FolderContent final : public ContentFrames {
 public:
  explicit FolderContent(const RunOptions& options) : options_(options) {}

  Listing list(RunReport& report) override {
    report.input = FrameInput::by_content;
    report.channel = options_.channel;
    report.reader.clear();
    Listing listing;
    if (options_.folder.empty()) return listing;
    std::string text = folder_text(options_.folder);
    stack_options_ = options_.stack;
    if (auto split = split_dataset_path(text)) {
      text = std::move(split->first);
      stack_options_.dataset = std::move(split->second);
    }
    // A file is looked up in its folder, so that a path of any length will do.
    const fs::path path(text);
    const std::string base = path.filename().string();
    if (!base.empty() && base != "." && base != "..") {
      FrameFolder parent(path.has_parent_path() ? path.parent_path().string() : std::string("."),
                         FolderAccess::search);
      struct stat st {};
      if (parent.handle && ::fstatat(parent.handle->fd(), base.c_str(), &st, 0) == 0 &&
          S_ISREG(st.st_mode)) {
        return list_stack(text, std::move(parent), report);
      }
    }
    listing = list_frames(options_.folder);
    if (!listing.listed) return listing;
    // list_frames lists the .bmp names; the rest of the folder is listed here with the same
    // rules, then every name is kept or left out by its content.
    listing.names = all_regular_files(listing);
    std::vector<std::string> kept;
    for (std::string& name : listing.names) {
      if (name.starts_with(".")) continue;
      if (options_.skip_output_names && is_run_output(name)) {
        // Only the component images are counted, as on the library's path.
        if (is_component_image(name)) ++report.skipped_output_names;
        continue;
      }
      ListedFile file = look_at(listing.folder, name);
      if (file.content == FrameKind::unknown && file.named == FrameKind::unknown) {
        ++report.other_files;
        report.other_file_names.push_back(name);
        continue;
      }
      files_.emplace(name, std::move(file));
      kept.push_back(std::move(name));
    }
    listing.names = std::move(kept);
    return listing;
  }

  FrameSurvey survey(const Listing& listing, const ProgressObserver& observer,
                     RunReport& report) override {
    FrameSurvey survey;
    const std::size_t F = listing.names.size();
    Selection none{0, 0, 0};
    survey.reports = initial_reports(listing.names, none);
    for (const int32_t p : report.selected_positions) {
      survey.reports[static_cast<std::size_t>(p)].selected = true;
    }
    if (F == 0) return survey;
    if (!open_source(listing, report)) return survey;
    std::optional<SampleType> type;
    std::string first_typed;
    bool described = false;
    int32_t finished = 0;
    for (std::size_t i = 0; i < F; ++i) {
      FrameReport& r = survey.reports[i];
      std::size_t w = 0, h = 0;
      const std::optional<FrameHeaderRead> header = header_of(listing, i, r, w, h);
      survey.width = std::max(survey.width, w);
      survey.height = std::max(survey.height, h);
      if (header && !header->error.failed()) {
        const SampleType t = read_as(header->header, options_.channel);
        if (!type) {
          type = t;
          first_typed = listing.names[i];
        } else if (t != *type) {
          report.outcome =
              input_refusal(FrameError{FrameErrorCode::unsupported,
                                       join_name(listing.folder.text, listing.names[i]) + ": its " +
                                           sample_type_name(t) + " samples differ from the " +
                                           sample_type_name(*type) + " samples of " + first_typed +
                                           "; all frames of a run have one sample type"},
                            join_name(listing.folder.text, listing.names[i]));
          return survey;
        }
        if (!described && (r.selected || i + 1 == F)) {
          described = true;
          report.layout = header->header.layout;
          report.colour = header->header.channels > 1;
        }
      }
      if (!r.selected) {
        ++finished;
        if (observer) {
          observer({ProgressEvent::Kind::frame_read, finished, static_cast<int32_t>(F)});
        }
      }
    }
    report.sample_type = type.value_or(SampleType::u8);
    // Signed 16-bit pages hold the samples 32768 up, as the readers give them.
    type_ = held_as(report.sample_type);
    level_offset_ = report.sample_type == SampleType::i16 ? 32768 : 0;
    if (kind_ == FrameKind::bmp && !stack_) {
      survey.palette = read_listed_header(listing.folder, listing.names.back()).image_data.colors;
    }
    return survey;
  }

  TypedPages decode(const Listing& listing, std::size_t width, std::size_t height, unsigned threads,
                    const ProgressObserver& observer, RunReport& report) override {
    const std::vector<int32_t>& positions = report.selected_positions;
    const std::size_t n = positions.size();
    const auto P = checked_mul(width, height);
    if (!P) throw std::bad_alloc();
    TypedPages pages(type_, n, static_cast<std::size_t>(*P));
    const NumericalLibraryOpener opener(n > 0);
    const unsigned workers = worker_threads(threads, n);
    std::vector<PageBuffer<uint8_t>> scratch(std::max(workers, 1u));
    // Each worker's file buffer, and whether 8-bit BMP frames may be decoded straight into
    // their rows (the pages hold the samples as read).
    std::vector<PageBuffer<uint8_t>> files(std::max(workers, 1u));
    const bool straight = kind_ == FrameKind::bmp && type_ == SampleType::u8 && level_offset_ == 0;
    // Rows whose file could not be opened for a shortage of the system, with the errno.
    std::vector<int> shortage(n, 0);
    auto decode_one = [&](std::size_t j, unsigned worker) {
      const auto i = static_cast<std::size_t>(positions[j]);
      FrameReport& r = report.frames[i];
      const std::string& name = listing.names[i];
      std::size_t w = 0, h = 0;
      std::optional<FrameRead> read;
      ErrorCluster open_error;
      if (index_[i] >= 0 && stack_) {
        read = source_->read(static_cast<std::size_t>(index_[i]), options_.channel);
      } else if (index_[i] >= 0) {
        const OpenedFrame opened = open_frame(listing.folder, name);
        shortage[j] = opened.shortage;
        if (opened.shortage != 0) return;  // decoded again, on fewer threads
        const std::string path = path_of(listing, i);
        if (opened.error.status) {
          open_error = opened.error;
        } else if (straight && bmp_straight_into_row(opened.file.get(), path, files[worker],
                                                     pages.u8.row_span(j), width, height, w, h)) {
          note(r, {}, w, h);
          r.past_palette = 0;
          r.decoded = true;
          return;
        } else if (straight) {
          const FrameFileBytes bytes = read_frame_file_at(opened.file.get(), path, files[worker]);
          if (bytes.error.failed()) {
            read = FrameRead{{}, bytes.error};
          } else if (bmp_into_row(bytes.bytes, path, pages.u8.row_span(j), width, height, w, h)) {
            note(r, {}, w, h);
            r.past_palette = 0;
            r.decoded = true;
            return;
          } else {
            read = read_frame_bytes(bytes.bytes, kind_, options_.channel, path);
          }
        } else {
          read = read_frame_at(opened.file.get(), kind_, options_.channel, path);
        }
      }
      if (read && !read->error.failed() &&
          (read->image.type != type_ || read->image.level_offset != level_offset_)) {
        const std::string frame =
            stack_ ? source_->frame_name(static_cast<std::size_t>(index_[i])) : path_of(listing, i);
        read->error = FrameError{FrameErrorCode::unsupported,
                                 frame + ": its samples changed type since it was surveyed"};
      }
      const bool ok = read && !read->error.failed();
      if (open_error.status) {
        // Gone, or a link to another owner's file, since it was surveyed.
        zero_row(pages, j);
        note(r, open_error, 0, 0);
      } else if (ok) {
        const FrameImage& img = read->image;
        w = img.width;
        h = img.height;
        write_row(pages, j, img, width, height, order_);
        note(r, {}, w, h);
        r.past_palette = read->past_palette;
      } else if (kind_ == FrameKind::bmp && !stack_) {
        // The library reader's verdict, and with 8-bit frames its pixels.
        const OpenedFrame opened = open_frame_retrying(listing.folder, name);
        ReadBMPFrameResult lib;
        const fs::path path(path_of(listing, i));
        std::vector<uint8_t> row(type_ == SampleType::u8 ? 0 : pages.cols());
        const std::span<uint8_t> into =
            type_ == SampleType::u8 ? pages.u8.row_span(j) : std::span<uint8_t>(row);
        if (opened.error.status) {
          lib.read = ReadBMPFileResult{{}, opened.error, path};
          lib.extent = frame_intensity_into(lib.read.image_data, into, width, height, order_);
        } else {
          lib = ReadBMPFrame(opened.file.get(), path, scratch[worker], into, width, height, order_);
        }
        if (type_ != SampleType::u8) zero_row(pages, j);
        note(r, lib.read.error_out, lib.extent.width, lib.extent.height);
      } else {
        zero_row(pages, j);
        note(r, read ? error_record(read->error) : unopened_error(name), r.width, r.height);
      }
      r.decoded = true;
    };
    const auto before = static_cast<int32_t>(listing.names.size() - n);
    decode_rows_retrying(
        n, workers, decode_one,
        [&](std::size_t done) {
          if (observer) {
            observer({ProgressEvent::Kind::frame_read, before + static_cast<int32_t>(done),
                      static_cast<int32_t>(listing.names.size())});
          }
        },
        shortage,
        [&](std::size_t j) { return path_of(listing, static_cast<std::size_t>(positions[j])); });
    return pages;
  }

  TypedPages decode_band(const Listing& listing, std::size_t width, std::size_t y0,
                         std::size_t rows, unsigned threads, RunReport& report) override {
    const std::vector<int32_t>& positions = report.selected_positions;
    const std::size_t n = positions.size();
    const auto cols = checked_mul(width, rows);
    if (!cols) throw std::bad_alloc();
    TypedPages pages(type_, n, static_cast<std::size_t>(*cols));
    run_parallel(n, worker_threads(threads, n), [&](std::size_t j, unsigned) {
      const auto i = static_cast<std::size_t>(positions[j]);
      FrameReport& r = report.frames[i];
      std::optional<FrameRead> read;
      ErrorCluster open_error;
      if (index_[i] >= 0 && stack_) {
        read = source_->read_rows(static_cast<std::size_t>(index_[i]), y0, rows, options_.channel);
      } else if (index_[i] >= 0) {
        const OpenedFrame opened = open_frame_retrying(listing.folder, listing.names[i]);
        if (opened.error.status) {
          open_error = opened.error;
        } else {
          read = read_frame_at(opened.file.get(), kind_, options_.channel, path_of(listing, i));
          if (!read->error.failed()) read->image = crop_rows(read->image, y0, rows);
        }
      }
      if (read && !read->error.failed() && read->image.type != type_) {
        read->error =
            FrameError{FrameErrorCode::unsupported,
                       listing.names[i] + ": its samples changed type since it was surveyed"};
      }
      if (read && !read->error.failed()) {
        write_row(pages, j, read->image, width, rows, PixelOrder::columns);
      } else {
        zero_row(pages, j);
        note(r,
             open_error.status ? open_error
             : read            ? error_record(read->error)
                               : unopened_error(listing.names[i]),
             r.width, r.height);
      }
      r.decoded = true;
    });
    return pages;
  }

  bool reads_bands() const override { return stack_ || kind_ != FrameKind::bmp; }

  bool decode_in(PixelOrder order) override {
    order_ = order;
    return true;
  }

 private:
  // The pages of the multi-page TIFF file `file` in `parent`, the folder that holds it,
  // opened only to open the file (it need not be readable).
  Listing list_stack(const std::string& file, FrameFolder parent, RunReport& report) {
    Listing listing;
    const fs::path path(file);
    listing.folder = std::move(parent);
    if (options_.output_folder.empty()) report.output_folder = folder_text(listing.folder.text);
    listing.listed = true;
    // The file is opened once, under the rules of a frame, and read through that descriptor.
    OpenedFrame opened = open_frame_retrying(listing.folder, path.filename().string());
    if (opened.error.status) {
      report.outcome =
          input_refusal(FrameError{FrameErrorCode::open_failed,
                                   file + ": cannot be opened: " + open_failure_text(opened.error)},
                        file);
      return listing;
    }
    FrameSourceOpen source = FrameSource::open_stack(std::move(opened.file), file, stack_options_);
    if (!source.source) {
      report.outcome = input_refusal(std::move(source.error), file);
      return listing;
    }
    stack_ = true;
    report.stack = true;
    kind_ = source.source->kind();
    source_.emplace(std::move(*source.source));
    const std::string base = path.filename().string();
    for (std::size_t k = 0; k < source_->count(); ++k) {
      std::string name = base;
      name += source_->frame_suffix(k);
      listing.names.push_back(std::move(name));
      pages_.emplace(listing.names.back(), static_cast<int32_t>(k));
    }
    return listing;
  }

  // The folder's regular files (links to them included), in listing order.
  static std::vector<std::string> all_regular_files(const Listing& listing) {
    std::vector<std::string> names;
    const int dir = listing.folder.handle->fd();
    // Opening "." anew gives the stream a descriptor of its own. closedir closes that one, while
    // the folder's handle stays open for the lookups by name.
    const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return names;
    DIR* stream = ::fdopendir(list_fd);
    // A failed fdopendir does not take over the descriptor, so it has to be closed by hand.
    if (stream == nullptr) {
      ::close(list_fd);
      return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
      std::string name = entry->d_name;
      struct stat st {};
      if (name == "." || name == "..") continue;
      // Links are followed, so a link to a regular file stays and a dangling one is skipped, as is
      // a file that vanished since readdir returned it.
      if (::fstatat(dir, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      names.push_back(std::move(name));
    }
    ::closedir(stream);
    // readdir promises no order, and frame positions depend on the order of the names.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return listing_order(a, b); });
    return names;
  }

  // Records what the name promises before the file is opened, so that a file that cannot be opened
  // still has a kind and its error.
  static ListedFile look_at(const FrameFolder& folder, const std::string& name) {
    ListedFile file;
    file.named = kind_by_name(name);
    const OpenedFrame opened = open_frame_retrying(folder, name);
    if (opened.error.status) {
      file.open_error = opened.error;
      return file;
    }
    std::array<uint8_t, 8> head{};
    std::size_t got = 0;
    // read may return fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until 8 bytes are in or the file ends. A shorter file is judged by the bytes it has.
    while (got < head.size()) {
      const ssize_t r = ::read(opened.file.get(), head.data() + got, head.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    file.content = detect_frame_kind(std::span<const uint8_t>(head.data(), got));
    return file;
  }

  // A BMP file's bytes decoded straight into `row` ([width][height]) by the library's
  // reader, with its sizes in w and h, when the frame readers would give the same samples
  // (the library's intensity of a file it accepts at the sizes of its header); false, the
  // row unspecified, when the frame readers must read it.
  bool bmp_into_row(std::span<const uint8_t> bytes, const std::string& path, std::span<uint8_t> row,
                    std::size_t width, std::size_t height, std::size_t& w, std::size_t& h) const {
    uint32_t fw = 0, fh = 0;
    if (detect_frame_kind(bytes) != FrameKind::bmp ||
        !bmp_frame_reads_library_intensity(bytes, options_.channel, {}, fw, fh)) {
      return false;
    }
    const ReadBMPFrameResult lib = ReadBMPFrame(bytes, fs::path(path), row, width, height, order_);
    if (lib.read.error_out.failed() || lib.extent.width != fw || lib.extent.height != fh) {
      return false;
    }
    w = fw;
    h = fh;
    return true;
  }

  // bmp_into_row reading the file `fd` itself, its rows straight into `row` where they fit
  // it (stored row order, the frames' size), as the library's line reads: the same samples,
  // decided from the header bytes alone; false, the row unspecified, when the file must be
  // read whole (it may be no BMP file, or not one the library's reader reads alike).
  bool bmp_straight_into_row(int fd, const std::string& path, PageBuffer<uint8_t>& scratch,
                             std::span<uint8_t> row, std::size_t width, std::size_t height,
                             std::size_t& w, std::size_t& h) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::array<uint8_t, kBmpHeadBytes> head{};
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t r = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    const std::span<const uint8_t> bytes(head.data(), got);
    uint32_t fw = 0, fh = 0;
    if (detect_frame_kind(bytes) != FrameKind::bmp ||
        !bmp_frame_reads_library_intensity(bytes, static_cast<uint64_t>(st.st_size),
                                           options_.channel, {}, fw, fh)) {
      return false;
    }
    const ReadBMPFrameResult lib =
        ReadBMPFrame(fd, fs::path(path), scratch, row, width, height, order_);
    if (lib.read.error_out.failed() || lib.extent.width != fw || lib.extent.height != fh) {
      return false;
    }
    w = fw;
    h = fh;
    return true;
  }

  static std::string path_of(const Listing& listing, std::size_t i) {
    return join_name(listing.folder.text, listing.names[i]);
  }

  // A failed opening at listing time takes precedence; only a file that could be opened is blamed
  // for its signature.
  ErrorCluster unopened_error(const std::string& name) const {
    const auto it = files_.find(name);
    if (it != files_.end() && it->second.open_error.status) return it->second.open_error;
    return make_error(error_code::kHeaderRejected,
                      name + ": its first bytes are no " + frame_kind_name(kind_) + " signature");
  }

  // The run's kind from the first file whose content shows one; every other file with a
  // signature must show the same, and is read by the frame readers.
  bool open_source(const Listing& listing, RunReport& report) {
    const std::size_t F = listing.names.size();
    index_.assign(F, -1);
    if (stack_) {
      for (std::size_t i = 0; i < F; ++i) index_[i] = pages_.at(listing.names[i]);
      report.frame_kind = kind_;
      report.reader = reader_name(kind_);
      return true;
    }
    std::string first;
    for (std::size_t i = 0; i < F; ++i) {
      const ListedFile& f = files_.at(listing.names[i]);
      if (f.content == FrameKind::unknown) continue;
      if (kind_ == FrameKind::unknown) {
        kind_ = f.content;
        first = listing.names[i];
      } else if (f.content != kind_) {
        report.outcome = input_refusal(
            FrameError{FrameErrorCode::mixed_kinds,
                       join_name(listing.folder.text, listing.names[i]) + ": is a " +
                           frame_kind_name(f.content) + " file among " + frame_kind_name(kind_) +
                           " files (" + first + "); one run reads one kind of file"},
            join_name(listing.folder.text, listing.names[i]));
        return false;
      }
      index_[i] = static_cast<int32_t>(i);
    }
    if (kind_ == FrameKind::unknown) kind_ = files_.at(listing.names.front()).named;
    report.frame_kind = kind_;
    report.reader = reader_name(kind_);
    return true;
  }

  // Frame i's header into its report; nothing when its file shows no signature.
  std::optional<FrameHeaderRead> header_of(const Listing& listing, std::size_t i, FrameReport& r,
                                           std::size_t& w, std::size_t& h) const {
    // The result is empty if the file has no signature or could not be opened, and otherwise holds
    // the header or its error. Either way the frame's report is written here. w and h stay as the
    // caller set them unless a size was found.
    std::optional<FrameHeaderRead> header;
    if (index_[i] >= 0) {
      if (stack_) {
        header = source_->header(static_cast<std::size_t>(index_[i]));
      } else {
        const OpenedFrame opened = open_frame_retrying(listing.folder, listing.names[i]);
        if (opened.error.status) {
          // Gone, or a link to another owner's file, since it was listed.
          note(r, opened.error, 0, 0);
          return header;
        }
        header = read_frame_header_at(opened.file.get(), kind_, path_of(listing, i));
      }
      // A header with an error is not returned yet: a BMP file gets a second chance with the
      // library reader below.
      if (!header->error.failed()) {
        w = header->header.width;
        h = header->header.height;
        note(r, {}, w, h);
        return header;
      }
    }
    if (kind_ == FrameKind::bmp && !stack_) {
      // The library reader's verdict on a BMP file the frame readers refuse.
      const ReadBMPFileResult lib = read_listed_header(listing.folder, listing.names[i]);
      const FrameExtent extent = frame_extent(lib.image_data);
      w = extent.width;
      h = extent.height;
      note(r, lib.error_out, w, h);
      // The size counts for the survey, but the header returned is still the failed or empty one,
      // so this file has no say in the run's sample type.
      return header;
    }
    note(r, header ? error_record(header->error) : unopened_error(listing.names[i]), 0, 0);
    return header;
  }

  static void zero_row(TypedPages& pages, std::size_t j) {
    switch (pages.type) {
      case SampleType::u8:
        std::ranges::fill(pages.u8.row_span(j), uint8_t{0});
        break;
      case SampleType::u16:
        std::ranges::fill(pages.u16.row_span(j), uint16_t{0});
        break;
      case SampleType::f32:
        std::ranges::fill(pages.f32.row_span(j), 0.0f);
        break;
      case SampleType::f64:
        std::ranges::fill(pages.f64.row_span(j), 0.0);
        break;
      default:  // the frame readers make no other sample type
        break;
    }
  }

  static void write_row(TypedPages& pages, std::size_t j, const FrameImage& img, std::size_t width,
                        std::size_t height, PixelOrder order) {
    switch (pages.type) {
      case SampleType::u8:
        put_row(pages.u8.row_span(j), img.u8, img.width, img.height, width, height, order);
        break;
      case SampleType::u16:
        put_row(pages.u16.row_span(j), img.u16, img.width, img.height, width, height, order);
        break;
      case SampleType::f32:
        put_row(pages.f32.row_span(j), img.f32, img.width, img.height, width, height, order);
        break;
      case SampleType::f64:
        put_row(pages.f64.row_span(j), img.f64, img.width, img.height, width, height, order);
        break;
      default:  // the frame readers make no other sample type
        break;
    }
  }

  RunOptions options_;
  StackFileOptions stack_options_;  // with the dataset a "FILE:/dataset" folder text names
  bool stack_ = false;
  FrameKind kind_ = FrameKind::unknown;
  SampleType type_ = SampleType::u8;        // of the pages
  uint32_t level_offset_ = 0;               // added to every sample of the pages
  PixelOrder order_ = PixelOrder::columns;  // of the positions in decode's pages
  // Filled for a folder only, and keyed by name because the order of the names can change after
  // listing.
  std::map<std::string, ListedFile> files_;
  std::map<std::string, int32_t> pages_;
  std::vector<int32_t> index_;  // listed frame -> frame of the source, -1: none
  std::optional<FrameSource> source_;
};

}  // namespace

// Touches no file yet; the work begins with list.
std::unique_ptr<ContentFrames> open_content_frames(const RunOptions& options) {
  return std::make_unique<FolderContent>(options);
}

}  // namespace pca::detail
