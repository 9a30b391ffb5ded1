/*
 * Reads TIFF pages as single-channel frames through libtiff, from a descriptor or a block of
 * memory. Opening installs read callbacks and a message collector, then walks the directory chain
 * once, recording an offset, a header and possibly a refusal for each page. A later read jumps
 * back to the recorded offset, checks the memory budget and the stored byte counts, and only then
 * allocates the frame and decodes it strip by strip or tile by tile. The libtiff handle, its
 * position and the collected message are shared state that each read changes.
 */
#include "input/read_tiff_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "input/frame_pixels.h"

namespace pca {
namespace {

// Lets a unique_ptr own the handle. TIFFClose also calls the close callback given at opening, so
// whatever that callback is handed must still exist at that moment.
struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// libtiff's first error message since the last clear(); warnings are dropped.
struct Messages {
  std::string first;
  void clear() { first.clear(); }
};

// The non-zero return tells libtiff that the message has been dealt with, so its global handler,
// which prints to stderr by default, is not called as well.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<Messages*>(user);
  // A first message stays until clear() is called, so code that wants the cause of one particular
  // call has to clear just before that call.
  if (m != nullptr && m->first.empty()) {
    // vsnprintf cuts longer messages at 511 characters and still ends them with a zero.
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    m->first = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
  }
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// What libtiff says about data that is not there, told apart from other faults.
FrameErrorCode classify(const std::string& message) {
  // Tested before the hints below, so a message holding both "limit" and, say, "Read error" counts
  // as too_large. The matching is case-sensitive and depends on libtiff's wording; text that
  // matches nothing becomes corrupt.
  if (message.find("limit") != std::string::npos) return FrameErrorCode::too_large;
  for (const char* hint : {"Read error", "Seek error", "end of file", "past end", "EOF",
                           "Cannot read", "Can not read", "beyond", "short"}) {
    if (message.find(hint) != std::string::npos) return FrameErrorCode::truncated;
  }
  return FrameErrorCode::corrupt;
}

// A file held in memory, read through libtiff's client interface.
struct MemoryReader {
  std::span<const uint8_t> bytes;
  uint64_t pos = 0;
};

// Copies what is left when less than `size` remains: with 100 bytes, position 90 and a request for
// 20, it copies 10 and returns 10. libtiff sees the short count and reports the read error itself.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<MemoryReader*>(h);
  // A seek may leave the position past the end, so this test must come before the subtraction
  // below, which would otherwise wrap to a huge count.
  if (size <= 0 || m->pos >= m->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return -1; }
// Offsets are unsigned, and a sum that would wrap is refused with the position unchanged. Seeking
// past the end succeeds; the next read then returns 0.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemoryReader*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = m->bytes.size();
  if (off > std::numeric_limits<uint64_t>::max() - base) return static_cast<toff_t>(-1);
  m->pos = base + off;
  return m->pos;
}
// Nothing to release: the bytes or the descriptor belong to someone else. Both kinds of reader use
// this callback and the write and map ones, none of which touches its handle.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryReader*>(h)->bytes.size(); }
// Zero means that no mapping is available, so libtiff fetches everything through the read
// callback.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// A file open at a descriptor, read through libtiff's client interface with pread at a
// position of its own: libtiff never sees the descriptor, so it never closes it.
struct DescriptorReader {
  int fd = -1;
  uint64_t pos = 0;
  uint64_t size = 0;  // the length when opened
};

// pread may deliver fewer bytes than asked, so the loop goes on until the request is filled or the
// file ends. It takes an explicit offset and leaves the descriptor's own file position alone,
// which matters for a descriptor borrowed from the caller.
tmsize_t fd_read(thandle_t h, void* buf, tmsize_t size) {
  auto* d = static_cast<DescriptorReader*>(h);
  if (size <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  const auto want = static_cast<uint64_t>(size);
  uint64_t got = 0;
  // The position is a 64-bit unsigned number while pread takes a signed off_t; stopping at the
  // largest off_t keeps the cast below from turning negative.
  while (got < want && d->pos + got <= static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    const ssize_t n = ::pread(d->fd, out + got, want - got, static_cast<off_t>(d->pos + got));
    // A signal interrupted the call before anything was read, so the same range is asked for
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got > 0 ? static_cast<tmsize_t>(got) : -1;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  d->pos += got;
  return static_cast<tmsize_t>(got);
}
toff_t fd_seek(thandle_t h, toff_t off, int whence) {
  auto* d = static_cast<DescriptorReader*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = d->pos;
  // Measured from the length noted at opening, so a file that grows or shrinks later does not move
  // this base.
  if (whence == SEEK_END) base = d->size;
  if (off > std::numeric_limits<uint64_t>::max() - base) return static_cast<toff_t>(-1);
  d->pos = base + off;
  return d->pos;
}
toff_t fd_size(thandle_t h) { return static_cast<DescriptorReader*>(h)->size; }

// The tags that decide how samples are laid out and interpreted. They are read from the current
// directory both when surveying and again when reading, so the two steps apply the same rules.
struct PageFormat {
  uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = 1;
  bool colour = false;
  bool invert = false;
};

PageFormat page_format(TIFF* tif) {
  PageFormat p;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p.planar);
  // Photometric has no libtiff default, so a page without the tag is judged by its sample count: 3
  // or more samples are taken as RGB, 1 or 2 as min-is-black grey.
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric) == 0) {
    p.photometric = p.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  p.colour = p.photometric == PHOTOMETRIC_RGB;
  p.invert = p.photometric == PHOTOMETRIC_MINISWHITE;
  return p;
}

// Describes the directory libtiff currently stands on. The header is filled in before any check,
// so a refused page still reports its size and layout next to its error. The checks run in order
// and the first that fails decides the message.
FrameHeaderRead survey_page(TIFF* tif, const std::string& name) {
  FrameHeaderRead r;
  FrameHeader& h = r.header;
  h.kind = FrameKind::tiff;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &h.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h.height);
  const PageFormat p = page_format(tif);
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  h.bits = p.bits;
  h.channels = p.colour ? 3 : 1;
  const bool is_float = p.format == SAMPLEFORMAT_IEEEFP;
  // Depths other than 16 also land on u8 here, including those refused below; that type is never
  // used for decoding, because read() returns the stored error first.
  h.type = is_float ? SampleType::f32 : p.bits == 16 ? SampleType::u16 : SampleType::u8;
  const TIFFCodec* codec = TIFFFindCODEC(compression);
  const std::string codec_name =
      codec != nullptr ? codec->name : "compression " + std::to_string(compression);
  h.layout = std::string(p.colour ? "RGB" : "grey") + " " + std::to_string(p.bits) + "-bit" +
             (is_float ? " float" : "") + ", " + codec_name + ", " +
             (TIFFIsTiled(tif) != 0 ? "tiles" : "strips") +
             (p.planar == PLANARCONFIG_SEPARATE && p.samples > 1 ? ", separate planes" : "");

  // Sets the error on the result being built and returns a copy of it, header included.
  auto refuse = [&](FrameErrorCode code, const std::string& why) {
    r.error = detail::frame_error(code, name, why);
    return r;
  };
  if (h.width == 0 || h.height == 0) {
    return refuse(FrameErrorCode::corrupt, "declares no pixels (" + std::to_string(h.width) +
                                               " x " + std::to_string(h.height) + ")");
  }
  // Reading relies on this: once it holds, bits / 8 equals the size of the C++ type the samples
  // are loaded as, 1, 2 or 4 bytes.
  const bool sample_ok = (p.format == SAMPLEFORMAT_UINT && (p.bits == 8 || p.bits == 16)) ||
                         (is_float && p.bits == 32);
  if (!sample_ok) {
    return refuse(FrameErrorCode::unsupported, std::to_string(p.bits) + "-bit samples of format " +
                                                   std::to_string(p.format) +
                                                   " (taken: 8- or 16-bit unsigned, 32-bit float)");
  }
  if (p.photometric != PHOTOMETRIC_MINISBLACK && p.photometric != PHOTOMETRIC_MINISWHITE &&
      p.photometric != PHOTOMETRIC_RGB) {
    return refuse(
        FrameErrorCode::unsupported,
        "photometric interpretation " + std::to_string(p.photometric) + " (taken: grey or RGB)");
  }
  if (p.invert && is_float) {
    return refuse(FrameErrorCode::unsupported, "min-is-white float samples");
  }
  // The RGB path loads three consecutive samples per pixel, or planes 0 to 2, so fewer than three
  // cannot be allowed through. Samples beyond the third are accepted and skipped.
  if (p.samples == 0 || (p.colour && p.samples < 3)) {
    return refuse(FrameErrorCode::corrupt, std::to_string(p.samples) + " samples per pixel for " +
                                               (p.colour ? "RGB" : "grey"));
  }
  // A codec can be known to libtiff by name and yet not be built in, hence the second test.
  if (codec == nullptr || TIFFIsCODECConfigured(compression) == 0) {
    return refuse(FrameErrorCode::unsupported, codec_name + " is not supported");
  }
  return r;
}

// Goes through memcpy because the decode buffer is a byte array: a direct cast to T* would break
// the aliasing rules.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Lives on the heap behind a unique_ptr because libtiff keeps raw pointers to `messages` and to
// one of the readers. Moving a TiffFile moves only the outer pointer, so those addresses stay
// valid.
struct TiffFile::Impl {
  std::string name;
  FrameLimits limits;
  Messages messages;
  MemoryReader memory;
  detail::FileDescriptor owned;  // the file's descriptor when the TiffFile holds it
  DescriptorReader descriptor;
  // After the readers and the descriptor, so that it is closed before them, while what it
  // reads from is still there.
  std::unique_ptr<TIFF, TiffClose> tif;
  // Parallel to `headers`: entry k of each belongs to page k, and the offset is what read() uses
  // to return to that directory.
  std::vector<uint64_t> offsets;
  std::vector<FrameHeaderRead> headers;
  std::string description;
  uint64_t file_size = 0;

  std::string page_name(uint32_t page) const {
    return headers.size() <= 1 && page == 0 ? name : name + " page " + std::to_string(page);
  }
  // Picks the code from the collected message, or corrupt with the fallback text when libtiff said
  // nothing. The message must stem from the failing call, so `messages` has to be cleared
  // beforehand.
  FrameError libtiff_error(const std::string& where, const char* fallback) const {
    const std::string& m = messages.first;
    return detail::frame_error(m.empty() ? FrameErrorCode::corrupt : classify(m), where,
                               m.empty() ? fallback : m);
  }
  // Refuses a page whose strips or tiles, as stored, could not decode to the samples it
  // declares, before the frame is made.
  FrameError check_stored_size(const FrameHeader& h, const PageFormat& p,
                               const std::string& where) const {
    TIFF* t = tif.get();
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    // An upper bound on purpose: a bound set too low would refuse valid files. PackBits turns 2
    // bytes into at most 128, hence 64; Deflate can reach 258 bytes from 2 bits, hence 1032.
    uint64_t ratio = 0;  // the most a byte of the codec's data expands to
    switch (compression) {
      case COMPRESSION_NONE:
        ratio = 1;
        break;
      case COMPRESSION_PACKBITS:
        ratio = 64;
        break;
      case COMPRESSION_LZW:
        ratio = 3700;  // a code of 9 or more bits stands for at most 4096 bytes
        break;
      case COMPRESSION_ADOBE_DEFLATE:
      case COMPRESSION_DEFLATE:
        ratio = 1032;
        break;
      default:
        // No bound is known for other codecs, so their pages pass here and a shortage shows up
        // while decoding.
        return {};
    }
    // Strips (or tiles) may share bytes, but none reaches past the end of the file.
    const uint64_t cap = file_size > 0 ? file_size : std::numeric_limits<uint64_t>::max();
    uint64_t stored = 0;
    const uint32_t n = TIFFIsTiled(t) != 0 ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    // Stops as soon as the sum reaches the cap, since further entries could not raise it.
    for (uint32_t k = 0; k < n && stored < cap; ++k) {
      stored += std::min(TIFFGetStrileByteCount(t, k), cap - stored);
    }
    const auto declared =
        detail::frame_bytes(h.width, h.height, uint64_t{p.samples} * (p.bits / 8));
    const auto could = detail::checked_mul(stored, ratio);
    // An uncompressed 1000 x 1000 RGB page at 8 bits declares 3,000,000 bytes; with 2,000,000
    // stored it is refused, while under Deflate the same bytes could be enough. If the product
    // overflows there is no bound to compare with, and the page passes.
    if (declared && could && *declared > *could) {
      return detail::frame_error(FrameErrorCode::truncated, where,
                                 "declares " + std::to_string(*declared) +
                                     " bytes of samples, more than its " + std::to_string(stored) +
                                     " stored bytes can hold");
    }
    return {};
  }
  template <class T>
  FrameError read_pages_samples(const FrameHeader& h, const PageFormat& p, Channel channel,
                                FrameImage& f, const std::string& where);
};

TiffFile::TiffFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header, because destroying the unique_ptr needs the complete
// Impl.
TiffFile::TiffFile(TiffFile&&) noexcept = default;
TiffFile& TiffFile::operator=(TiffFile&&) noexcept = default;
TiffFile::~TiffFile() = default;

// Takes over the handle just opened, null if opening failed, and visits every directory. A page of
// an unsupported kind only gets an error in its own header, whereas a broken directory chain or
// too many pages fails the whole file.
TiffOpen TiffFile::survey(std::unique_ptr<Impl> impl, void* handle) {
  TiffOpen out;
  TIFF* raw = static_cast<TIFF*>(handle);
  if (raw == nullptr) {
    const std::string& m = impl->messages.first;
    out.error = detail::frame_error(m.empty() ? FrameErrorCode::open_failed : classify(m),
                                    impl->name, m.empty() ? "cannot be opened" : m);
    return out;
  }
  impl->tif.reset(raw);
  TIFF* tif = impl->tif.get();
  // Has to happen before the loop moves on: libtiff stands on the first directory here, and the
  // text belongs to libtiff and goes away when another directory is read. That is why it is
  // copied.
  if (const char* text = nullptr;
      TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) != 0 && text != nullptr) {
    // ImageJ and OME keep their axes in a few kilobytes; a longer text is left unread.
    const std::size_t length = ::strnlen(text, std::size_t{1} << 20);
    impl->description.assign(text, length);
  }
  for (;;) {
    // Checked before a page is added, so exactly max_pages pages are accepted: with a limit of 2,
    // a third directory brings the loop back here and is refused.
    if (impl->headers.size() >= impl->limits.max_pages) {
      out.error =
          detail::frame_error(FrameErrorCode::too_large, impl->name,
                              "more than " + std::to_string(impl->limits.max_pages) + " pages");
      return out;
    }
    impl->offsets.push_back(TIFFCurrentDirOffset(tif));
    impl->headers.push_back(survey_page(tif, impl->name));
    // Drops anything reported while surveying this page, so that a message seen after the next
    // call can only come from that call.
    impl->messages.clear();
    // Returns 0 both at the end of the chain and on a bad directory; only the presence of a
    // message tells the two apart. Pages count from 0, so headers.size() is the number of the page
    // that failed.
    if (TIFFReadDirectory(tif) == 0) {
      if (!impl->messages.first.empty()) {
        out.error =
            impl->libtiff_error(impl->name + " page " + std::to_string(impl->headers.size()), "");
        return out;
      }
      break;
    }
  }
  // Page names say "page N" only in files of several pages.
  if (impl->headers.size() > 1) {
    for (uint32_t k = 0; k < impl->headers.size(); ++k) {
      // Only now is it known that there are several pages. The insertion relies on each message
      // beginning with the file name: the page number goes in right after it.
      FrameError& e = impl->headers[k].error;
      if (e.failed()) e.message.insert(impl->name.size(), " page " + std::to_string(k));
    }
  }
  // The constructor is private, so the object is built here, inside a member, and then moved into
  // the optional.
  out.file.emplace(TiffFile(std::move(impl)));
  return out;
}

namespace {

// The options are needed only during the open call, but the Messages object is kept by libtiff as
// the handler's argument and must live as long as the handle.
std::unique_ptr<TIFFOpenOptions, OptionsFree> make_options(Messages& messages,
                                                           const FrameLimits& limits) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> o(TIFFOpenOptionsAlloc());
  if (o) {
    TIFFOpenOptionsSetErrorHandlerExtR(o.get(), on_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(o.get(), on_warning, nullptr);
    // libtiff's own buffers (directories, compressed strips) stay within the frame limit,
    // but a small limit still leaves room for a directory.
    const uint64_t cap =
        std::min<uint64_t>(std::max<uint64_t>(limits.max_frame_bytes, uint64_t{64} << 20),
                           static_cast<uint64_t>(std::numeric_limits<tmsize_t>::max()));
    TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), static_cast<tmsize_t>(cap));
  }
  return o;
}

}  // namespace

TiffOpen TiffFile::open(const std::filesystem::path& path, const FrameLimits& limits) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because building the strings below may change errno.
    const int err = errno;
    TiffOpen out;
    out.error = detail::frame_error(FrameErrorCode::open_failed, path.string(),
                                    std::string("cannot be opened: ") + std::strerror(err));
    return out;
  }
  return open_descriptor(detail::FileDescriptor(fd), path.string(), limits);
}

TiffOpen TiffFile::open_descriptor(detail::FileDescriptor file, const std::string& name,
                                   const FrameLimits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->owned = std::move(file);
  // Fetched before the call below, since the order in which arguments are evaluated is not fixed
  // and `impl` may already have been moved from.
  const int fd = impl->owned.get();
  return open_at(std::move(impl), fd, name, limits);
}

TiffOpen TiffFile::open_borrowed(int fd, const std::string& name, const FrameLimits& limits) {
  // `owned` stays unset, so destroying the TiffFile leaves the caller's descriptor open.
  return open_at(std::make_unique<Impl>(), fd, name, limits);
}

TiffOpen TiffFile::open_at(std::unique_ptr<Impl> impl, int fd, const std::string& name,
                           const FrameLimits& limits) {
  impl->name = name;
  impl->limits = limits;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    TiffOpen out;
    out.error = detail::frame_error(FrameErrorCode::open_failed, name,
                                    std::string("cannot be read: ") + std::strerror(err));
    return out;
  }
  impl->file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // The reader is filled in before opening, as libtiff starts reading the file header during the
  // open call.
  impl->descriptor = DescriptorReader{fd, 0, impl->file_size};
  const auto options = make_options(impl->messages, impl->limits);
  // "m": never mapped, so that a file shrinking under the reader cannot fault.
  TIFF* tif = TIFFClientOpenExt(name.c_str(), "rm", &impl->descriptor, fd_read, mem_write, fd_seek,
                                mem_close, fd_size, mem_map, mem_unmap, options.get());
  return survey(std::move(impl), tif);
}

TiffOpen TiffFile::open_memory(std::span<const uint8_t> bytes, const std::string& name,
                               const FrameLimits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->name = name;
  impl->limits = limits;
  impl->memory.bytes = bytes;
  impl->file_size = bytes.size();
  const auto options = make_options(impl->messages, impl->limits);
  TIFF* tif = TIFFClientOpenExt(name.c_str(), "rm", &impl->memory, mem_read, mem_write, mem_seek,
                                mem_close, mem_size, mem_map, mem_unmap, options.get());
  return survey(std::move(impl), tif);
}

uint32_t TiffFile::pages() const { return static_cast<uint32_t>(impl_->headers.size()); }

const std::string& TiffFile::description() const { return impl_->description; }

const FrameHeaderRead& TiffFile::header(uint32_t page) const { return impl_->headers.at(page); }

// Decodes the current directory block by block into `f`, a block being a strip or a tile. T must
// match the page's stored sample type. Strips are handled as blocks as wide as the image, so one
// loop serves both layouts.
template <class T>
FrameError TiffFile::Impl::read_pages_samples(const FrameHeader& h, const PageFormat& p,
                                              Channel channel, FrameImage& f,
                                              const std::string& where) {
  TIFF* t = tif.get();
  const bool tiled = TIFFIsTiled(t) != 0;
  const bool separate = p.planar == PLANARCONFIG_SEPARATE && p.samples > 1;
  uint32_t bw = h.width;
  uint32_t bh = h.height;
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &bw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &bh);
  } else {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &bh);
    // A missing RowsPerStrip defaults to the largest 32-bit number, meaning one strip for the
    // whole image; the clamp turns that into the height. It also rules out 0, which would stop the
    // row loop from advancing.
    bh = std::clamp<uint32_t>(bh, 1, h.height);
  }
  if (bw == 0 || bh == 0) return detail::frame_error(FrameErrorCode::corrupt, where, "empty tiles");
  const uint64_t block = tiled ? TIFFTileSize64(t) : TIFFStripSize64(t);
  // Separate planes hold one sample per pixel in each block, contiguous data all of them: RGB with
  // alpha at 16 bits takes 8 bytes per pixel.
  const uint64_t per_pixel = uint64_t{separate ? 1u : p.samples} * sizeof(T);
  const auto needed = detail::frame_bytes(bw, bh, per_pixel);
  // The pixel loop computes addresses from bw, bh and per_pixel, while the buffer has the size
  // libtiff gives. This test keeps those addresses inside the buffer.
  if (!needed || block < *needed) {
    return libtiff_error(where, "strip or tile size does not fit the image");
  }
  if (FrameError e = detail::check_budget(block, limits, where, "one strip or tile"); e.failed()) {
    return e;
  }
  std::vector<uint8_t> buf(block);
  std::vector<float> green;  // separate planes, luminance: the green plane until blue comes

  // Contiguous data and grey pages need only plane 0. For luminance the order 0, 1, 2 matters,
  // because the blue pass combines what the first two passes left behind.
  std::vector<uint16_t> planes = {0};
  if (separate && p.colour) {
    switch (channel) {
      case Channel::red:
        break;
      case Channel::green:
        planes = {1};
        break;
      case Channel::blue:
        planes = {2};
        break;
      case Channel::luminance:
        planes = {0, 1, 2};
        green.assign(f.pixel_count(), 0.0f);
        break;
    }
  }
  const T max = std::numeric_limits<T>::max();
  for (const uint16_t plane : planes) {
    for (uint32_t by = 0; by < h.height; by += bh) {
      for (uint32_t bx = 0; bx < h.width; bx += bw) {
        // Keeps a message from an earlier block from being reported as the cause of this one.
        messages.clear();
        const tmsize_t got =
            tiled ? TIFFReadEncodedTile(t, TIFFComputeTile(t, bx, by, 0, plane), buf.data(),
                                        static_cast<tmsize_t>(buf.size()))
                  : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, by, plane), buf.data(),
                                         static_cast<tmsize_t>(buf.size()));
        // Blocks at the bottom and right edges reach past the image. With 64 x 64 tiles on a 100 x
        // 100 image, the last tile supplies only 36 rows and 36 columns.
        const uint32_t rows = std::min(bh, h.height - by);
        const uint32_t cols = std::min(bw, h.width - bx);
        // Bytes up to the last pixel used, not the full block: for that 36 x 36 corner at one byte
        // per pixel, 35 * 64 + 36 = 2276. A block that stops within its padding is therefore still
        // accepted.
        const uint64_t want = (uint64_t{rows - 1} * bw + cols) * per_pixel;
        if (got < 0 || static_cast<uint64_t>(got) < want) {
          FrameError e = libtiff_error(where, "the image data ends early");
          // Without a message the fallback code would be corrupt, but a short count with no
          // complaint means missing data.
          if (messages.first.empty()) e.code = FrameErrorCode::truncated;
          return e;
        }
        for (uint32_t r = 0; r < rows; ++r) {
          // Rows in the buffer are bw pixels apart even when only part of the width is copied.
          const uint8_t* src = buf.data() + uint64_t{r} * bw * per_pixel;
          std::size_t i = std::size_t{by + r} * h.width + bx;
          for (uint32_t c = 0; c < cols; ++c, ++i, src += per_pixel) {
            const T v = load<T>(src);
            if (!p.colour || separate) {
              // Only colour planes combine into luminance; a grey plane (with extra planes
              // beside it) is taken as it is.
              if (!separate || !p.colour || channel != Channel::luminance) {
                if constexpr (std::is_integral_v<T>) {
                  // Min-is-white is flipped within the type's range: at 8 bits, 0 becomes 255 and
                  // 200 becomes 55. Float samples have no such range, and the survey refuses them
                  // when inverted.
                  detail::store(f, i, p.invert ? static_cast<T>(max - v) : v);
                } else {
                  detail::store(f, i, v);
                }
              } else if (plane == 0) {
                // The output frame doubles as storage for red until the blue pass replaces it with
                // the luminance, so only green needs a buffer of its own.
                f.f32[i] = static_cast<float>(v);  // exact for every taken type
              } else if (plane == 1) {
                green[i] = static_cast<float>(v);
              } else {
                f.f32[i] = detail::luminance(static_cast<double>(f.f32[i]),
                                             static_cast<double>(green[i]), static_cast<double>(v));
              }
            } else {
              // Red, green and blue lie next to each other; extra samples are passed over because
              // `src` advances by the whole pixel.
              detail::store_rgb(f, i, channel, v, load<T>(src + sizeof(T)),
                                load<T>(src + 2 * sizeof(T)));
            }
          }
        }
      }
    }
  }
  return {};
}

// Leaves the handle on the page it read. Pages may be read in any order, since each call sets the
// directory from the recorded offset.
FrameRead TiffFile::read(uint32_t page, Channel channel) {
  FrameRead out;
  Impl& m = *impl_;
  if (page >= m.headers.size()) {
    out.error = detail::frame_error(FrameErrorCode::no_such_frame, m.name,
                                    "has no page " + std::to_string(page));
    return out;
  }
  const FrameHeaderRead& hr = m.headers[page];
  if (hr.error.failed()) {
    out.error = hr.error;
    return out;
  }
  const std::string where = m.page_name(page);
  // The error reported for a failed jump must come from that jump, not from an earlier read.
  m.messages.clear();
  if (TIFFSetSubDirectory(m.tif.get(), m.offsets[page]) == 0) {
    out.error = m.libtiff_error(where, "the page directory cannot be read again");
    return out;
  }
  const FrameHeader& h = hr.header;
  const PageFormat p = page_format(m.tif.get());
  const SampleType type = detail::output_type(h.type, p.colour, channel);
  // This case holds a green plane of floats as large as the frame beside it, so the budget counts
  // two samples per pixel: 8 bytes instead of 4.
  const bool separate_luminance =
      p.colour && p.planar == PLANARCONFIG_SEPARATE && channel == Channel::luminance;
  out.error = detail::check_budget(
      detail::frame_bytes(h.width, h.height, sample_bytes(type) * (separate_luminance ? 2 : 1)),
      m.limits, where, "the frame");
  if (out.error.failed()) return out;
  if (FrameError e = m.check_stored_size(h, p, where); e.failed()) {
    out.error = std::move(e);
    return out;
  }
  // Allocated only after the budget and the stored size have been checked, so a small file that
  // declares huge dimensions is turned away first.
  FrameImage f = detail::make_frame(h.width, h.height, type);
  switch (h.type) {
    case SampleType::u8:
      out.error = m.read_pages_samples<uint8_t>(h, p, channel, f, where);
      break;
    case SampleType::u16:
      out.error = m.read_pages_samples<uint16_t>(h, p, channel, f, where);
      break;
    case SampleType::f32:
      out.error = m.read_pages_samples<float>(h, p, channel, f, where);
      break;
    default:  // the header gives no other sample type
      break;
  }
  // A decoding error leaves the image unset, so a half-filled frame is not handed out.
  if (!out.error.failed()) out.image = std::move(f);
  return out;
}

}  // namespace pca
