/*
 * Encodes grey pages as PNG through libspng or as single- or multi-page TIFF through libtiff,
 * entirely in memory, and stores the result as a file on request. Input is checked before either
 * library is started, and faults come back in error_out, while a failed allocation is thrown as
 * std::bad_alloc. For TIFF, a MemoryFile stands in for the disk file: libtiff reads, writes and
 * seeks in it through the callbacks, and its first error message is kept there. The file writers
 * store bytes only after encoding has succeeded.
 */
#include "output/grey_encoder.h"

#include <spng.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "common/byte_io.h"
#include "output/file_store.h"

namespace pca {
namespace {

constexpr const char* kWritePNGSource = "Write PNG File";
constexpr const char* kWriteTIFFSource = "Write TIFF File";
constexpr std::size_t kMaxPNGSide = 0x7FFFFFFF;
// Target size of an uncompressed strip when the options give no row count.
constexpr std::size_t kStripBytes = std::size_t{64} * 1024;

// A page's samples as bytes in host order.
struct PageBytes {
  // Borrowed from the page's span, so the caller's samples must stay alive while this is in use.
  const uint8_t* data = nullptr;
  std::size_t count = 0;         // samples
  std::size_t sample_bytes = 0;  // 1, 2 or 4
  bool is_float = false;
};

PageBytes bytes_of(const GreySamples& samples) {
  return std::visit(
      [](auto span) {
        using T = typename decltype(span)::value_type;
        return PageBytes{reinterpret_cast<const uint8_t*>(span.data()), span.size(), sizeof(T),
                         std::is_same_v<T, float>};
      },
      samples);
}

// An overflowing width * height counts as not filling the page, so a wrapped product cannot match
// the sample count by chance.
bool fills(const PageBytes& b, std::size_t width, std::size_t height) {
  const auto n = detail::checked_mul(width, height);
  return n && *n == b.count;
}

ErrorCluster png_error(int32_t code, const std::string& why) {
  return make_error(code, std::string(kWritePNGSource) + ": " + why);
}

ErrorCluster tiff_error(int32_t code, const std::string& why) {
  return make_error(code, std::string(kWriteTIFFSource) + ": " + why);
}

struct ContextFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
struct BufferFree {
  void operator()(void* p) const { std::free(p); }
};

// The TIFF file grows in memory; libtiff seeks back to patch offsets, so writes land at `at`.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  std::size_t at = 0;
  std::string error;  // libtiff's first message
};

MemoryFile& file_of(thandle_t h) { return *static_cast<MemoryFile*>(h); }

// Reads are cut at the end of the data, and a position at or past the end gives 0 bytes.
tmsize_t read_proc(thandle_t h, void* buffer, tmsize_t size) {
  MemoryFile& f = file_of(h);
  if (size < 0 || f.at >= f.bytes.size()) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(size), f.bytes.size() - f.at);
  std::memcpy(buffer, f.bytes.data() + f.at, n);
  f.at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t h, void* buffer, tmsize_t size) {
  MemoryFile& f = file_of(h);
  if (size < 0) return -1;
  const auto n = static_cast<std::size_t>(size);
  // Writing inside the existing bytes overwrites them, as when an offset is patched. After a seek
  // past the end, the resize fills the gap with zeros.
  if (f.at + n > f.bytes.size()) f.bytes.resize(f.at + n);
  std::memcpy(f.bytes.data() + f.at, buffer, n);
  f.at += n;
  return size;
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
  MemoryFile& f = file_of(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f.at;
  if (whence == SEEK_END) base = f.bytes.size();
  // From position 100, an offset of -8 arrives as 2^64 - 8 and the sum wraps to 92. A target
  // before the start wraps to a huge number instead, which the limit below refuses.
  const uint64_t target = base + offset;  // a negative offset arrives wrapped and wraps back
  if (target > std::numeric_limits<uint32_t>::max() * uint64_t{4}) return static_cast<toff_t>(-1);
  f.at = static_cast<std::size_t>(target);
  return target;
}

// Nothing to release: the MemoryFile belongs to encode_grey_tiff, which still needs its bytes
// after the close.
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return file_of(h).bytes.size(); }
// Returning 0 says the file cannot be mapped, so libtiff uses the read callback instead.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int error_handler(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
  auto& f = *static_cast<MemoryFile*>(user_data);
  // Later messages are often consequences of the first, so only that one is kept. Text beyond 511
  // characters is cut off by vsnprintf.
  if (f.error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    f.error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
  }
  return 1;  // handled: nothing goes to standard error
}

// Warnings count as handled and leave the error text empty, so they do not fail the encoding.
int warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TIFFCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

uint16_t compression_tag(TIFFCompression c) {
  switch (c) {
    case TIFFCompression::deflate:
      return COMPRESSION_ADOBE_DEFLATE;
    case TIFFCompression::lzw:
      return COMPRESSION_LZW;
    case TIFFCompression::packbits:
      return COMPRESSION_PACKBITS;
    case TIFFCompression::none:
      break;
  }
  return COMPRESSION_NONE;
}

// An empty text when the page can be written, otherwise why not.
std::string page_fault(const GreyPage& page) {
  if (page.width == 0 || page.height == 0) {
    return "an image needs a width and a height of at least 1";
  }
  if (!fills(bytes_of(page.samples), page.width, page.height)) {
    return "the values do not fill a " + std::to_string(page.width) + "x" +
           std::to_string(page.height) + " image";
  }
  // TIFF stores width and height in 32 bits; this test makes the casts in write_page lossless.
  if (page.width > std::numeric_limits<uint32_t>::max() ||
      page.height > std::numeric_limits<uint32_t>::max()) {
    return "the image is too large for a TIFF file";
  }
  return {};
}

// Writes one page's directory; false when libtiff fails (its message is in the file's error).
bool write_page(TIFF* t, const GreyPage& page, const TIFFOptions& options, std::size_t n,
                std::size_t pages) {
  const PageBytes b = bytes_of(page.samples);
  const std::size_t row_bytes = page.width * b.sample_bytes;
  // As many whole rows as fit in kStripBytes: 1000 floats make a row of 4000 bytes, and 65536 /
  // 4000 gives 16 rows. A row longer than the strip size gives 0, raised to 1, and a short image
  // is held to its height. page_fault has already excluded zero sizes, which would divide by zero
  // here.
  const uint32_t rows_per_strip =
      options.rows_per_strip != 0
          ? options.rows_per_strip
          : static_cast<uint32_t>(std::clamp<std::size_t>(kStripBytes / row_bytes, 1, page.height));
  // TIFFSetField takes variable arguments, so the compiler converts nothing to the type a tag
  // expects; the casts must match what libtiff reads.
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1});
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8 * b.sample_bytes));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT,
               static_cast<uint16_t>(b.is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_MINISBLACK});
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG});
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression_tag(options.compression));
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  // Page numbers are stored from 0, along with the total; a single-page file carries neither tag.
  if (pages > 1) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, uint32_t{FILETYPE_PAGE});
    TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(n), static_cast<uint16_t>(pages));
  }
  // libtiff takes a writable row (a codec may work in it); each is copied once.
  std::vector<uint8_t> row(row_bytes);
  for (std::size_t y = 0; y < page.height; ++y) {
    std::memcpy(row.data(), b.data + y * row_bytes, row_bytes);
    if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) return false;
  }
  // Ends this page's directory, so the tags set for the next page start a new one.
  return TIFFWriteDirectory(t) == 1;
}

}  // namespace

EncodedImage encode_grey_png(const GreyPage& page) {
  EncodedImage result;
  const PageBytes b = bytes_of(page.samples);
  // Refused here because PNG has no floating-point samples; such pages have to go to the TIFF
  // encoder.
  if (b.is_float) {
    result.error_out = png_error(error_code::kArgument, "a PNG holds 8- or 16-bit samples");
    return result;
  }
  if (page.width == 0 || page.height == 0 || page.width > kMaxPNGSide ||
      page.height > kMaxPNGSide || !fills(b, page.width, page.height)) {
    result.error_out = png_error(error_code::kArgument,
                                 "an image needs sizes from 1 to 2^31 - 1 and one level per pixel");
    return result;
  }
  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw std::bad_alloc();
  // Without this option there would be no internal buffer for spng_get_png_buffer to hand over.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(page.width);
  ihdr.height = static_cast<uint32_t>(page.height);
  ihdr.bit_depth = static_cast<uint8_t>(8 * b.sample_bytes);
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  // rc carries the first failure through the steps below: each runs only while it is 0, and one
  // test after them handles all the failures.
  int rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) {
    // SPNG_FMT_PNG takes 16-bit samples in host order.
    rc = spng_encode_image(ctx.get(), b.data, b.count * b.sample_bytes, SPNG_FMT_PNG,
                           SPNG_ENCODE_FINALIZE);
  }
  std::size_t size = 0;
  std::unique_ptr<void, BufferFree> png;
  // The buffer passes to the caller, who must release it with free, hence BufferFree.
  if (rc == 0) png.reset(spng_get_png_buffer(ctx.get(), &size, &rc));
  if (rc != 0 || !png) {
    if (rc == SPNG_EMEM) throw std::bad_alloc();
    result.error_out = png_error(error_code::kFileIO, spng_strerror(rc));
    return result;
  }
  const auto* bytes = static_cast<const uint8_t*>(png.get());
  result.bytes.assign(bytes, bytes + size);
  return result;
}

EncodedImage encode_grey_tiff(std::span<const GreyPage> pages, const TIFFOptions& options) {
  EncodedImage result;
  if (pages.empty()) {
    result.error_out = tiff_error(error_code::kArgument, "a file needs at least one page");
    return result;
  }
  // The page number and page count are 16-bit tags, so 65535 pages is the limit.
  if (pages.size() > std::numeric_limits<uint16_t>::max()) {
    result.error_out = tiff_error(error_code::kArgument, "too many pages for a TIFF file");
    return result;
  }
  // All pages are checked before libtiff starts, so a bad last page is reported without encoding
  // the earlier ones. The page is named, counting from 1, only when there are several.
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const std::string fault = page_fault(pages[n]);
    if (fault.empty()) continue;
    const std::string where = pages.size() > 1 ? "page " + std::to_string(n + 1) + ": " : "";
    result.error_out = tiff_error(error_code::kArgument, where + fault);
    return result;
  }

  // Declared before the TIFF handle because libtiff keeps its address and still writes to it while
  // closing; it must outlive the handle.
  MemoryFile file;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> open_options(TIFFOpenOptionsAlloc());
  if (!open_options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(open_options.get(), error_handler, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(open_options.get(), warning_handler, &file);
  std::unique_ptr<TIFF, TIFFCloser> tif(TIFFClientOpenExt(
      "memory", "w", static_cast<thandle_t>(&file), read_proc, write_proc, seek_proc, close_proc,
      size_proc, map_proc, unmap_proc, open_options.get()));
  if (!tif) {
    result.error_out =
        tiff_error(error_code::kFileIO, file.error.empty() ? "cannot start the file" : file.error);
    return result;
  }
  bool written = true;
  for (std::size_t n = 0; n < pages.size() && written; ++n) {
    // A recorded message stops the loop even when write_page reports success.
    written = write_page(tif.get(), pages[n], options, n, pages.size()) && file.error.empty();
  }
  // Closing may flush remaining data and can still raise an error, so it has to come before the
  // error test and before the bytes are moved out.
  tif.reset();
  if (!written || !file.error.empty()) {
    result.error_out =
        tiff_error(error_code::kFileIO, file.error.empty() ? "cannot finish the file" : file.error);
    return result;
  }
  result.bytes = std::move(file.bytes);
  return result;
}

EncodedImage encode_grey_tiff(const GreyPage& page, const TIFFOptions& options) {
  // Views the page as a span of length 1, so single pages follow the same path as many.
  return encode_grey_tiff(std::span<const GreyPage>(&page, 1), options);
}

ErrorCluster write_grey_png_file(const std::filesystem::path& path, const GreyPage& page) {
  const EncodedImage data = encode_grey_png(page);
  // An encoding error returns here, before the store is called, so a file already at the path is
  // left alone.
  if (data.error_out.status) return data.error_out;
  return store_output_file(path, data.bytes, kWritePNGSource);
}

ErrorCluster write_grey_tiff_file(const std::filesystem::path& path,
                                  std::span<const GreyPage> pages, const TIFFOptions& options) {
  const EncodedImage data = encode_grey_tiff(pages, options);
  if (data.error_out.status) return data.error_out;
  return store_output_file(path, data.bytes, kWriteTIFFSource);
}

ErrorCluster write_grey_tiff_file(const std::filesystem::path& path, const GreyPage& page,
                                  const TIFFOptions& options) {
  return write_grey_tiff_file(path, std::span<const GreyPage>(&page, 1), options);
}

}  // namespace pca
