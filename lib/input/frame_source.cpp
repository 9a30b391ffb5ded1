/*
 * Recognises frame files by their first bytes and hands out frames by index from one of three
 * sources: a list of separate image files, the pages of one TIFF, or an array stack. The open
 * functions check the input, fill an Impl and wrap it in a FrameSource; header, read and read_rows
 * then turn a frame index into a file, page or array frame. Separate files are opened anew for
 * each request, so their kind is checked again then against the one learnt at opening. An open
 * TIFF is shared by the callers and used under a lock. Failures travel back as a FrameError inside
 * the result.
 */
#include "input/frame_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "input/array_stack.h"
#include "input/bmp_variants.h"
#include "input/frame_pixels.h"
#include "input/read_png_frame.h"
#include "input/read_tiff_frame.h"
#include "input/stack_axes.h"

namespace pca {
namespace {

using detail::frame_error;

// When error is set, bytes is empty: read_whole reports 0 bytes read on failure and read_bytes_at
// shrinks the vector to that.
struct FileBytes {
  std::vector<uint8_t> bytes;
  FrameError error;
};

FrameError read_failure(const std::string& name, int err) {
  return frame_error(FrameErrorCode::open_failed, name,
                     std::string("cannot be read: ") + std::strerror(err));
}

// At most `limit` bytes of the file open at `fd` from its first byte (all of it when limit
// is 0, no more than its length when the read starts) into the `place(n)` bytes that `place`
// gives for the n bytes to read; the bytes read in `got`, or a clear error when the file
// cannot be read.
template <class Place>
FrameError read_whole(int fd, const std::string& name, uint64_t limit, uint64_t budget, Place place,
                      uint64_t& got) {
  got = 0;
  // A size of zero or less counts as an empty file, so something that reports no length is read as
  // no bytes, without an error.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_failure(name, errno);
  uint64_t n = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // A limit larger than the file is harmless: a limit of 8 on a file of 3 bytes asks for 3, and
  // the caller has to check how many it got.
  if (limit != 0) n = std::min(n, limit);
  // A file cannot hold more than a frame's worth of compressed or stored data plus its
  // headers; a bigger one is refused before it is read.
  if (limit == 0 && n > budget + (uint64_t{1} << 20)) {
    return frame_error(FrameErrorCode::too_large, name,
                       "the file holds " + std::to_string(n) + " bytes, over the limit");
  }
  // place runs once, and only after the length has passed the check, so a file over the limit
  // causes no allocation. It must give room for n bytes.
  uint8_t* const into = place(static_cast<std::size_t>(n));
  while (got < n) {
    // pread may return fewer bytes than asked, hence the loop. It takes its own position and
    // leaves the descriptor's offset alone, so the same descriptor can be probed for its kind
    // first and then read again from the first byte.
    const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      got = 0;
      return read_failure(name, errno);
    }
    // End of file before n bytes: without this stop, a file that became shorter would keep the
    // loop running for ever.
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
  }
  // A file cut since its length was taken is read as far as it goes.
  return {};
}

FileBytes read_bytes_at(int fd, const std::string& name, uint64_t limit, uint64_t budget) {
  FileBytes out;
  uint64_t got = 0;
  out.error = read_whole(
      fd, name, limit, budget,
      [&](std::size_t n) {
        out.bytes.resize(n);
        return out.bytes.data();
      },
      got);
  // The vector was sized for the expected length; cutting it to the bytes read keeps zero filling
  // from passing as file content.
  out.bytes.resize(got);
  return out;
}

struct PathOpen {
  detail::FileDescriptor file;
  FrameError error;
};

PathOpen open_path(const std::filesystem::path& path) {
  PathOpen out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // errno is kept at once, because building the strings for the message may change it.
    const int err = errno;
    out.error = frame_error(FrameErrorCode::open_failed, path.string(),
                            std::string("cannot be opened: ") + std::strerror(err));
    return out;
  }
  out.file = detail::FileDescriptor(fd);
  return out;
}

FileBytes read_bytes(const std::filesystem::path& path, uint64_t limit, uint64_t budget) {
  PathOpen opened = open_path(path);
  if (opened.error.failed()) return {{}, std::move(opened.error)};
  return read_bytes_at(opened.file.get(), path.string(), limit, budget);
}

// For a file that now shows another kind than the one learnt when the source was opened, for
// instance after it was replaced on disk.
FrameError changed_kind(const std::string& name) {
  return frame_error(FrameErrorCode::mixed_kinds, name, "changed its kind");
}

FrameError unknown_kind(const std::string& name) {
  return frame_error(FrameErrorCode::unknown_kind, name, "is not a BMP, PNG or TIFF file");
}

// Whether the first bytes of the file at `fd` show a kind of frame file other than `kind`.
bool shows_another_kind(int fd, FrameKind kind, const std::string& name) {
  // Eight bytes cover the longest signature, the PNG one. The budget of 0 has no effect, since
  // read_whole applies it only when the limit is 0.
  const FileBytes head = read_bytes_at(fd, name, 8, 0);
  if (head.error.failed()) return false;  // the reader meets the failure and says it
  const FrameKind shown = detect_frame_kind(head.bytes);
  // Unrecognised bytes do not count as another kind; they are left to the reader, whose error says
  // more about the damage.
  return shown != kind && shown != FrameKind::unknown;
}

}  // namespace

// Goes by content alone, not by the file's name. Input too short for a signature gives unknown, as
// does an empty span. Array and raw kinds are never returned here, so callers have to learn those
// in another way.
FrameKind detect_frame_kind(std::span<const uint8_t> b) {
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return FrameKind::bmp;
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return FrameKind::png;
  // Both byte orders are accepted, II for little-endian and MM for big-endian, each with version
  // 42 (classic TIFF) or 43 (BigTIFF).
  if (b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                        (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) ||
                        (b[0] == 'I' && b[1] == 'I' && b[2] == 43 && b[3] == 0) ||
                        (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 43))) {
    return FrameKind::tiff;
  }
  return FrameKind::unknown;
}

FrameHeaderRead read_frame_header(std::span<const uint8_t> bytes, const std::string& name,
                                  const FrameLimits& limits) {
  switch (detect_frame_kind(bytes)) {
    case FrameKind::bmp:
      return read_bmp_variant_header(bytes, name);
    case FrameKind::png:
      return read_png_header(bytes, name);
    case FrameKind::tiff: {
      TiffOpen t = TiffFile::open_memory(bytes, name, limits);
      if (!t.file) return {{}, std::move(t.error)};
      // A TIFF given as a single frame stands for its first page; later pages are reached only
      // through a stack source.
      return t.file->header(0);
    }
    // detect_frame_kind does not return the first three; they are listed so that the switch names
    // its cases without a default, and they end in the same error as unknown.
    case FrameKind::npy:
    case FrameKind::hdf5:
    case FrameKind::raw:
    case FrameKind::unknown:
      break;
  }
  return {{}, unknown_kind(name)};
}

FrameRead read_frame(std::span<const uint8_t> bytes, Channel channel, const std::string& name,
                     const FrameLimits& limits) {
  switch (detect_frame_kind(bytes)) {
    case FrameKind::bmp:
      return read_bmp_frame(bytes, channel, limits, name);
    case FrameKind::png:
      return read_png_frame(bytes, channel, limits, name);
    case FrameKind::tiff: {
      TiffOpen t = TiffFile::open_memory(bytes, name, limits);
      if (!t.file) return {{}, std::move(t.error)};
      return t.file->read(0, channel);
    }
    case FrameKind::npy:
    case FrameKind::hdf5:
    case FrameKind::raw:
    case FrameKind::unknown:
      break;
  }
  return {{}, unknown_kind(name)};
}

// Takes the cheapest route for each kind: a TIFF is read through the descriptor, a BMP from its
// first bytes and the file's length, and the rest from the whole file. The descriptor stays the
// caller's and must remain open during the call.
FrameHeaderRead read_frame_header_at(int fd, FrameKind kind, const std::string& name,
                                     const FrameLimits& limits) {
  if (kind == FrameKind::tiff) {
    if (shows_another_kind(fd, kind, name)) return {{}, changed_kind(name)};
    TiffOpen t = TiffFile::open_borrowed(fd, name, limits);
    if (!t.file) return {{}, std::move(t.error)};
    return t.file->header(0);
  }
  if (kind == FrameKind::bmp) {
    // The BMP header is checked against the file's length: its first bytes are enough.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {{}, read_failure(name, errno)};
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // The length is checked here because the read below has a limit, and read_whole refuses big
    // files only when it reads without one.
    if (size > limits.max_frame_bytes + (uint64_t{1} << 20)) {
      return {{},
              frame_error(FrameErrorCode::too_large, name,
                          "the file holds " + std::to_string(size) + " bytes, over the limit")};
    }
    FileBytes head = read_bytes_at(fd, name, kBmpHeadBytes, 0);
    if (head.error.failed()) return {{}, std::move(head.error)};
    const FrameKind shown = detect_frame_kind(head.bytes);
    if (shown != kind && shown != FrameKind::unknown) return {{}, changed_kind(name)};
    // If the head shows no known kind, control falls through to the whole-file read, where
    // read_frame_header gives the unknown-kind error.
    if (shown == FrameKind::bmp) {
      // A file cut since its length was taken is read as far as it goes.
      const uint64_t held =
          head.bytes.size() < std::min<uint64_t>(size, kBmpHeadBytes) ? head.bytes.size() : size;
      return read_bmp_variant_header(head.bytes, held, name);
    }
  }
  // The whole file: the BMP header is checked against the file's length.
  FileBytes bytes = read_bytes_at(fd, name, 0, limits.max_frame_bytes);
  if (bytes.error.failed()) return {{}, std::move(bytes.error)};
  const FrameKind shown = detect_frame_kind(bytes.bytes);
  if (shown != kind && shown != FrameKind::unknown) return {{}, changed_kind(name)};
  return read_frame_header(bytes.bytes, name, limits);
}

// A TIFF's kind is checked before it is opened, so a replaced file is reported as changed and not
// as a broken TIFF. Other kinds are loaded whole and checked in read_frame_bytes.
FrameRead read_frame_at(int fd, FrameKind kind, Channel channel, const std::string& name,
                        const FrameLimits& limits) {
  if (kind == FrameKind::tiff) {
    if (shows_another_kind(fd, kind, name)) return {{}, changed_kind(name)};
    TiffOpen t = TiffFile::open_borrowed(fd, name, limits);
    if (!t.file) return {{}, std::move(t.error)};
    return t.file->read(0, channel);
  }
  FileBytes bytes = read_bytes_at(fd, name, 0, limits.max_frame_bytes);
  if (bytes.error.failed()) return {{}, std::move(bytes.error)};
  return read_frame_bytes(bytes.bytes, kind, channel, name, limits);
}

FrameRead read_frame_bytes(std::span<const uint8_t> bytes, FrameKind kind, Channel channel,
                           const std::string& name, const FrameLimits& limits) {
  // Decoding comes first, so a file that cannot be decoded keeps its own error. A frame that
  // decodes well but comes from another kind is thrown away.
  FrameRead r = read_frame(bytes, channel, name, limits);
  if (!r.error.failed() && detect_frame_kind(bytes) != kind) {
    // The file was replaced by one of another kind since its kind was learnt.
    return {{}, changed_kind(name)};
  }
  return r;
}

// Reads the file into a buffer the caller can pass again for the next file. The returned span
// points into that buffer, so it holds only until the buffer is reused, replaced or destroyed.
FrameFileBytes read_frame_file_at(int fd, const std::string& name,
                                  detail::PageBuffer<uint8_t>& buffer, const FrameLimits& limits) {
  FrameFileBytes out;
  uint64_t got = 0;
  uint8_t* base = nullptr;
  out.error = read_whole(
      fd, name, 0, limits.max_frame_bytes,
      [&](std::size_t n) {
        // A single row that is wide enough is kept, so a run of files of similar size allocates
        // only when one is larger than those before it.
        if (buffer.rows() != 1 || buffer.cols() < n) {
          // The old buffer is let go before the new one is made, so that the two need not be held
          // in memory together.
          buffer = detail::PageBuffer<uint8_t>{};
          // An empty file still gets one column, so row(0) has something to point at.
          buffer = detail::PageBuffer<uint8_t>(1, std::max<std::size_t>(n, 1));
        }
        base = buffer.row(0);
        return base;
      },
      got);
  // The span covers the bytes read, not the buffer's width, which may hold leftovers of a longer
  // file. An empty file gives an empty span and no error.
  if (!out.error.failed() && base != nullptr) {
    out.bytes = std::span<const uint8_t>(base, static_cast<std::size_t>(got));
  }
  return out;
}

// One of files, stack and array is filled, depending on the function that opened the source; the
// accessors ask for array first, then stack, and take files as the remaining case.
struct FrameSource::Impl {
  FrameKind kind = FrameKind::unknown;
  FrameLimits limits;
  std::vector<std::filesystem::path> files;
  std::string stack_name;
  std::optional<TiffFile> stack;
  // Held by header and read around their use of stack, so several threads can ask one source for
  // frames; their TIFF reads then run one after the other.
  std::mutex stack_lock;
  // Frame -> page of a hyperstack's chosen channel and slice; empty: every page a frame.
  std::vector<uint32_t> pages;
  std::unique_ptr<ArrayStack> array;
  std::string dataset;  // ":/path" of an HDF5 dataset, after the file's name

  // The index must be below count(), as pages is not range-checked. With pages {1, 3, 5}, frame 2
  // is page 5; with an empty list it is page 2.
  uint32_t page_of(std::size_t i) const {
    return pages.empty() ? static_cast<uint32_t>(i) : pages[i];
  }
};

// The special members are defined here, where Impl is complete, as unique_ptr needs that to delete
// it. A moved-from source holds a null impl_, which the accessors dereference, so it may only be
// assigned to or destroyed.
FrameSource::FrameSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameSource::FrameSource(FrameSource&&) noexcept = default;
FrameSource& FrameSource::operator=(FrameSource&&) noexcept = default;
FrameSource::~FrameSource() = default;

// Reads the signature of each file up front, so a missing, unreadable or foreign file fails here
// and not halfway through a run. The files are not kept open, which lets the list be longer than
// the limit on open descriptors.
FrameSourceOpen FrameSource::open_files(std::vector<std::filesystem::path> files,
                                        const FrameLimits& limits) {
  FrameSourceOpen out;
  if (files.empty()) {
    out.error = FrameError{FrameErrorCode::no_such_frame, "no frame files"};
    return out;
  }
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  for (const auto& f : files) {
    FileBytes head = read_bytes(f, 8, limits.max_frame_bytes);
    if (head.error.failed()) {
      out.error = std::move(head.error);
      return out;
    }
    const FrameKind k = detect_frame_kind(head.bytes);
    if (k == FrameKind::unknown) {
      out.error = unknown_kind(f.string());
      return out;
    }
    // unknown doubles as "no file seen yet"; that works because a file of unknown kind has already
    // returned above. The first file sets the kind for the rest.
    if (impl->kind == FrameKind::unknown) {
      impl->kind = k;
    } else if (k != impl->kind) {
      out.error =
          frame_error(FrameErrorCode::mixed_kinds, f.string(),
                      std::string("is a ") + frame_kind_name(k) + " file among " +
                          frame_kind_name(impl->kind) + " files (" + files.front().string() + ")");
      return out;
    }
  }
  // Moved only after the loop, which still walks the list and names its first file in the message
  // about mixed kinds.
  impl->files = std::move(files);
  out.source.emplace(FrameSource(std::move(impl)));
  return out;
}

FrameSourceOpen FrameSource::open_tiff_stack(const std::filesystem::path& file,
                                             const FrameLimits& limits) {
  PathOpen opened = open_path(file);
  if (opened.error.failed()) return {std::nullopt, std::move(opened.error)};
  return open_tiff_stack(std::move(opened.file), file.string(), limits);
}

// Takes over the descriptor. The signature is read with pread, so the descriptor reaches TiffFile
// with its offset untouched.
FrameSourceOpen FrameSource::open_tiff_stack(detail::FileDescriptor file, const std::string& name,
                                             const FrameLimits& limits) {
  FrameSourceOpen out;
  FileBytes head = read_bytes_at(file.get(), name, 8, limits.max_frame_bytes);
  if (head.error.failed()) {
    out.error = std::move(head.error);
    return out;
  }
  if (detect_frame_kind(head.bytes) != FrameKind::tiff) {
    out.error = frame_error(FrameErrorCode::unknown_kind, name, "is not a TIFF file");
    return out;
  }
  TiffOpen t = TiffFile::open_descriptor(std::move(file), name, limits);
  if (!t.file) {
    out.error = std::move(t.error);
    return out;
  }
  auto impl = std::make_unique<Impl>();
  impl->kind = FrameKind::tiff;
  impl->limits = limits;
  impl->stack_name = name;
  impl->stack.emplace(std::move(*t.file));
  out.source.emplace(FrameSource(std::move(impl)));
  return out;
}

FrameSourceOpen FrameSource::open_stack(const std::filesystem::path& file,
                                        const StackFileOptions& options,
                                        const FrameLimits& limits) {
  PathOpen opened = open_path(file);
  if (opened.error.failed()) return {std::nullopt, std::move(opened.error)};
  return open_stack(std::move(opened.file), file.string(), options, limits);
}

FrameSourceOpen FrameSource::open_stack(detail::FileDescriptor file, const std::string& name,
                                        const StackFileOptions& options,
                                        const FrameLimits& limits) {
  FrameSourceOpen out;
  FileBytes head = read_bytes_at(file.get(), name, 8, limits.max_frame_bytes);
  if (head.error.failed()) {
    out.error = std::move(head.error);
    return out;
  }
  // Giving either raw option turns off the TIFF detection, so raw data that happens to begin like
  // a TIFF is still handled as an array.
  const bool raw = options.raw_shape || options.raw_dtype;
  if (!raw && detect_frame_kind(head.bytes) == FrameKind::tiff) {
    out = open_tiff_stack(std::move(file), name, limits);
    if (!out.source) return out;
    Impl& impl = *out.source->impl_;
    const uint32_t pages = impl.stack->pages();
    StackAxesRead axes = parse_stack_axes(impl.stack->description(), pages, name);
    if (axes.error.failed()) return {std::nullopt, std::move(axes.error)};
    // Runs even when the description names no axes, so that errors in the requested options are
    // reported in that case too.
    PagePick pick = pick_pages(axes.axes, pages, options, name);
    if (pick.error.failed()) return {std::nullopt, std::move(pick.error)};
    // Without axes from the description the list stays empty and frame i is simply page i.
    if (!axes.axes.source.empty()) impl.pages = std::move(pick.pages);
    return out;
  }
  // Checked after the TIFF branch, since there pick_pages deals with these options. Leaving an
  // option out and giving 0 are both accepted here.
  if (options.channel.value_or(0) > 0 || options.slice.value_or(0) > 0) {
    out.error = frame_error(FrameErrorCode::unsupported, name,
                            "holds one channel and one z-slice: --stack-channel and --slice "
                            "can only be 0");
    return out;
  }
  ArrayStackOpen array = open_array_stack(std::move(file), name, options, limits);
  if (!array.stack) {
    out.error = std::move(array.error);
    return out;
  }
  auto impl = std::make_unique<Impl>();
  impl->kind = array.stack->header().kind;
  impl->limits = limits;
  impl->stack_name = name;
  // Cuts the file's name off the front of the stack's name: "a.h5:/data" for the file "a.h5"
  // leaves ":/data". The min keeps substr from throwing if the stack's name is the shorter one.
  // This must come before array.stack is moved away below.
  impl->dataset = array.stack->name().substr(std::min(name.size(), array.stack->name().size()));
  impl->array = std::move(array.stack);
  out.source.emplace(FrameSource(std::move(impl)));
  return out;
}

FrameKind FrameSource::kind() const { return impl_->kind; }
bool FrameSource::is_stack() const { return impl_->stack.has_value() || impl_->array; }
// For a TIFF with a page list this is the number of chosen pages, not of pages in the file.
std::size_t FrameSource::count() const {
  if (impl_->array) return impl_->array->count();
  if (impl_->stack) return impl_->pages.empty() ? impl_->stack->pages() : impl_->pages.size();
  return impl_->files.size();
}

// Names the page in the file, not the frame's position: with pages {1, 3, 5}, frame 2 gives " page
// 5". An index out of range is printed as it stands, so a name can be made for an error message
// too.
std::string FrameSource::frame_suffix(std::size_t i) const {
  if (impl_->array) return impl_->dataset + " frame " + std::to_string(i);
  if (impl_->stack) return " page " + std::to_string(i < count() ? impl_->page_of(i) : i);
  return {};
}

std::string FrameSource::frame_name(std::size_t i) const {
  if (!is_stack()) return i < impl_->files.size() ? impl_->files[i].string() : std::string();
  return impl_->stack_name + frame_suffix(i);
}

FrameHeaderRead FrameSource::header(std::size_t i) const {
  if (i >= count()) {
    return {{},
            FrameError{FrameErrorCode::no_such_frame,
                       "no frame " + std::to_string(i) + " of " + std::to_string(count())}};
  }
  // An array stack has one header for all its frames, so the index matters only for the range
  // check above.
  if (impl_->array) return {impl_->array->header(), {}};
  if (impl_->stack) {
    const std::lock_guard<std::mutex> hold(impl_->stack_lock);
    return impl_->stack->header(impl_->page_of(i));
  }
  const std::filesystem::path& f = impl_->files[i];
  // Each call opens its own descriptor, so separate files need no lock.
  PathOpen opened = open_path(f);
  if (opened.error.failed()) return {{}, std::move(opened.error)};
  return read_frame_header_at(opened.file.get(), impl_->kind, f.string(), impl_->limits);
}

FrameRead FrameSource::read(std::size_t i, Channel channel) const {
  if (i >= count()) {
    return {{},
            FrameError{FrameErrorCode::no_such_frame,
                       "no frame " + std::to_string(i) + " of " + std::to_string(count())}};
  }
  // The channel is not passed on: an array frame is the same whichever one is asked for.
  if (impl_->array) return impl_->array->read(i);
  if (impl_->stack) {
    const std::lock_guard<std::mutex> hold(impl_->stack_lock);
    return impl_->stack->read(impl_->page_of(i), channel);
  }
  const std::filesystem::path& f = impl_->files[i];
  PathOpen opened = open_path(f);
  if (opened.error.failed()) return {{}, std::move(opened.error)};
  return read_frame_at(opened.file.get(), impl_->kind, channel, f.string(), impl_->limits);
}

// Gives rows y0 to y0 + rows - 1 of a frame. Only an array stack reads just those rows; other
// sources decode the whole frame and crop it, so reading one in strips decodes it once per strip.
FrameRead FrameSource::read_rows(std::size_t i, std::size_t y0, std::size_t rows,
                                 Channel channel) const {
  if (impl_->array && i < count()) {
    const std::size_t height = impl_->array->header().height;
    // Comparing with height - y0 avoids an overflow in y0 + rows, and y0 < height is tested first
    // so that the subtraction cannot wrap. For a height of 100 and y0 of 90, 10 rows take this
    // path, while 11 go through the crop below and end in a zero row.
    if (y0 < height && rows <= height - y0) return impl_->array->read_rows(i, y0, rows);
  }
  // An index out of range also arrives here and gets its no-such-frame error from read.
  FrameRead whole = read(i, channel);
  if (whole.error.failed()) return whole;
  return {crop_rows(whole.image, y0, rows), {}};
}

FrameImage crop_rows(const FrameImage& image, std::size_t y0, std::size_t rows) {
  // Starts zero-filled at the requested height, so rows beyond the end of the image stay zero
  // instead of shortening the result.
  FrameImage out = detail::make_frame(image.width, static_cast<uint32_t>(rows), image.type);
  out.level_offset = image.level_offset;
  const std::size_t w = image.width;
  // The rows that exist: for a height of 100, y0 of 95 and 10 rows, 5 are copied. A start at or
  // past the end gives 0.
  const std::size_t have = y0 < image.height ? std::min<std::size_t>(rows, image.height - y0) : 0;
  const auto copy = [&](const auto& from, auto& to) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(y0 * w),
                static_cast<std::ptrdiff_t>(have * w), to.begin());
  };
  switch (image.type) {
    case SampleType::u8:
      // With nothing to copy the lambda is skipped, because its start y0 * w could lie past the
      // end of the samples.
      if (have > 0) copy(image.u8, out.u8);
      break;
    case SampleType::u16:
      if (have > 0) copy(image.u16, out.u16);
      break;
    case SampleType::f32:
      if (have > 0) copy(image.f32, out.f32);
      break;
    case SampleType::f64:
      if (have > 0) copy(image.f64, out.f64);
      break;
    default:  // the frame readers make no other sample type
      break;
  }
  return out;
}

}  // namespace pca
