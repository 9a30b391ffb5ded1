/*
 * Turns a BMP held in memory into one channel of pixels, top row first. parse checks the header
 * against the file's size and fills a Layout; decode relies on that Layout for its offsets and
 * unpacks plain rows or an RLE stream, so it may run only after parse succeeded. read_bmp_frame
 * goes through ReadBMPMemory for the layouts exact_kind accepts and falls back to decode when that
 * reader fails or finds another size. Header queries may hold just the head of the file, which is
 * why parse takes the file's size apart from its bytes.
 */
#include "input/bmp_variants.h"

#include <array>
#include <bit>
#include <limits>
#include <vector>

#include "common/bmp_format.h"
#include "common/byte_io.h"
#include "input/frame_pixels.h"
#include "input/picture_to_intensity_graph_gray_scale.h"
#include "input/read_bmp_file.h"

namespace pca {
namespace {

using detail::frame_error;
using detail::read_u16le;
using detail::read_u32le;

// Values of the header's compression field. kJpeg and kPng have no decoder here; they are named so
// that parse can refuse them with a message of their own.
constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5,
                   kAlphaBitfields = 6;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// One colour field of a bit-field pixel.
struct Field {
  // The mask as stored, before shifting; scale applies it first, so bits of the other fields never
  // reach the result.
  uint32_t mask = 0;
  unsigned shift = 0;
  uint32_t max = 0;  // the field's largest value; 0 for an absent field
  uint8_t scale(uint32_t pixel) const {
    // Also keeps the division below from dividing by zero.
    if (max == 0) return 0;
    // Adding half of max rounds to the nearest level: a 5-bit value of 16 gives (16 * 255 + 15) /
    // 31 = 132. The product needs 64 bits because a field can be up to 32 bits wide.
    const uint64_t v = (pixel & mask) >> shift;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};

// What decode needs to find and read pixels. The palette is filled for depths up to 8 and the
// fields for greater depths, never both. For uncompressed data, stored row s begins at data_offset
// + s * stride.
struct Layout {
  FrameHeader header;
  uint32_t data_offset = 0;
  uint32_t info_size = 0;
  uint16_t bpp = 0;
  uint32_t compression = 0;
  bool top_down = false;
  uint64_t stride = 0;
  std::array<Field, 3> fields{};  // red, green, blue
  std::vector<Rgb> palette;
};

// After a failure the layout keeps whatever was filled in before the failing check, so test the
// error first.
struct Parsed {
  Layout layout;
  FrameError error;
};

// Splits a mask into a shift and a maximum: 0x07E0 gives shift 5 and max 0x3F. A zero mask is
// accepted as an absent colour. False means that the mask has bits beyond the pixel or a gap
// between its bits.
bool make_field(uint32_t mask, uint16_t bpp, Field& f) {
  f = Field{};
  f.mask = mask;
  if (mask == 0) return true;
  // The depth is tested first because shifting a 32-bit value by 32 is undefined.
  if (bpp < 32 && (mask >> bpp) != 0) return false;
  f.shift = static_cast<unsigned>(std::countr_zero(mask));
  // Adding one to an unbroken run of low ones clears them all: 0x1F & 0x20 is 0, while 0x1B & 0x1C
  // leaves 0x18. A full 32-bit mask wraps to 0 and passes too.
  const uint32_t run = mask >> f.shift;
  if ((run & (run + 1)) != 0) return false;  // not one run of bits
  f.max = run;
  return true;
}

// The header of a file of `size` bytes whose first bytes are `b`: all of them, or at least
// the first kBmpHeadBytes (every byte the header, the masks and the palette can take).
Parsed parse(std::span<const uint8_t> b, uint64_t size, const std::string& name) {
  Parsed p;
  Layout& l = p.layout;
  FrameHeader& h = l.header;
  h.kind = FrameKind::bmp;
  h.type = SampleType::u8;
  auto fail = [&](FrameErrorCode code, const std::string& why) {
    p.error = frame_error(code, name, why);
    return p;
  };
  // 18 bytes are the 14-byte file header and the 4-byte information header size behind it, all
  // that is read before the next size check.
  if (size < 18) return fail(FrameErrorCode::truncated, "the file ends inside its header");
  if (b[bmp::kTypeAt] != 'B' || b[bmp::kTypeAt + 1] != 'M')
    return fail(FrameErrorCode::corrupt, "no BMP signature");
  l.data_offset = read_u32le(b, bmp::kDataOffsetAt);
  l.info_size = read_u32le(b, bmp::kInfoSizeAt);
  if (l.info_size == 12 || l.info_size == 64) {
    return fail(FrameErrorCode::unsupported, "OS/2 bitmap headers are not supported");
  }
  if (l.info_size != bmp::kInfoHeaderSize && l.info_size != 52 && l.info_size != 56 &&
      l.info_size != 108 && l.info_size != 124) {
    return fail(FrameErrorCode::corrupt,
                "information header of " + std::to_string(l.info_size) + " bytes");
  }
  if (size < bmp::kFileHeaderSize + uint64_t{l.info_size}) {
    return fail(FrameErrorCode::truncated, "the file ends inside its header");
  }
  const auto width = static_cast<int32_t>(read_u32le(b, bmp::kWidthAt));
  const auto height = static_cast<int32_t>(read_u32le(b, bmp::kHeightAt));
  l.bpp = read_u16le(b, bmp::kBitCountAt);
  l.compression = read_u32le(b, bmp::kCompressionAt);
  // The lowest int32_t is refused because its negation, needed for a top-down height, does not fit
  // the type.
  if (width <= 0 || height == 0 || height == std::numeric_limits<int32_t>::min()) {
    return fail(FrameErrorCode::corrupt, "declares a size of " + std::to_string(width) + " x " +
                                             std::to_string(height) + " pixels");
  }
  l.top_down = height < 0;
  h.width = static_cast<uint32_t>(width);
  h.height = static_cast<uint32_t>(height < 0 ? -height : height);

  const uint16_t d = l.bpp;
  const uint32_t c = l.compression;
  const bool ok =
      (c == kRgb && (d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32)) ||
      (c == kRle8 && d == 8) || (c == kRle4 && d == 4) ||
      ((c == kBitfields || c == kAlphaBitfields) && (d == 16 || d == 32));
  if (!ok) {
    if (c == kJpeg || c == kPng) {
      return fail(FrameErrorCode::unsupported, "JPEG or PNG data inside a BMP is not supported");
    }
    return fail(FrameErrorCode::unsupported, "compression " + std::to_string(c) + " at " +
                                                 std::to_string(d) + " bits per pixel");
  }
  const bool rle = c == kRle8 || c == kRle4;
  if (rle && l.top_down) {
    return fail(FrameErrorCode::unsupported, "RLE rows stored top row first");
  }

  std::string what;
  if (d <= 8) {
    const uint32_t full = 1u << d;
    uint32_t count = read_u32le(b, bmp::kColorsUsedAt);
    // Zero stands for a full palette, and more entries than an index can reach are ignored. With
    // this cap the palette ends by byte 14 + 124 + 4 * 256 = 1162, inside the kBmpHeadBytes that a
    // header query supplies.
    if (count == 0 || count > full) count = full;
    const uint64_t at = bmp::kFileHeaderSize + uint64_t{l.info_size};
    if (at + 4 * uint64_t{count} > size) {
      return fail(FrameErrorCode::truncated, "the file ends inside its palette");
    }
    bool grey = true;
    for (uint32_t k = 0; k < count; ++k) {
      const std::size_t entry = at + std::size_t{4} * k;
      // Entries are stored blue, green, red and a fourth byte, which is ignored.
      const Rgb e{b[entry + 2], b[entry + 1], b[entry]};
      grey = grey && e.r == e.g && e.g == e.b;
      l.palette.push_back(e);
    }
    h.palette = true;
    h.bits = d;
    // One coloured entry is enough for three channels, even if no pixel uses it: the pixels are
    // not looked at here.
    h.channels = grey ? 1 : 3;
    what = std::to_string(d) + "-bit palette";
  } else {
    h.channels = 3;
    uint32_t masks[3] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
    if (d == 16) {
      masks[0] = 0x7C00u;
      masks[1] = 0x03E0u;
      masks[2] = 0x001Fu;
    }
    if (c == kBitfields || c == kAlphaBitfields) {
      // The masks sit at the same offset for all header sizes: behind a 40-byte header, or as the
      // first additional fields of a longer one. The header size check above does not cover them
      // in the 40-byte case.
      if (size < bmp::kColorMasksAt + 12)
        return fail(FrameErrorCode::truncated, "the file ends inside its masks");
      for (std::size_t k = 0; k < 3; ++k) masks[k] = read_u32le(b, bmp::kColorMasksAt + 4 * k);
    }
    unsigned widest = 0;
    std::string widths;
    for (std::size_t k = 0; k < 3; ++k) {
      if (!make_field(masks[k], d, l.fields[k])) {
        return fail(FrameErrorCode::corrupt, "a colour mask that is not one run of bits");
      }
      // max is the field shifted down to bit 0, so its count of ones is the field's width. A 5-6-5
      // pixel reports 6 bits, the widest of the three.
      const auto w = static_cast<unsigned>(std::popcount(l.fields[k].max));
      widest = std::max(widest, w);
      if (k > 0) widths += '-';
      widths += std::to_string(w);
    }
    h.bits = static_cast<uint16_t>(widest);
    what = std::to_string(d) + "-bit" + (d == 24 ? "" : " fields " + widths);
  }
  if (c == kRle8) what += ", RLE8";
  if (c == kRle4) what += ", RLE4";
  if (l.info_size != 40) what += ", " + std::to_string(l.info_size) + "-byte header";
  if (l.top_down) what += ", top-down";
  h.layout = what;

  // Must come before size - data_offset below and the similar subtraction in decode_rle, which are
  // unsigned and would wrap.
  if (l.data_offset > size) {
    return fail(FrameErrorCode::truncated, "the pixel data would start past the end of the file");
  }
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 120 bits, so (120 + 31) /
  // 32 = 4 words, or 16 bytes.
  l.stride = 4 * ((uint64_t{h.width} * d + 31) / 32);
  // The length of an RLE stream does not follow from the header, so decode_rle checks it while
  // reading. For plain rows the product fits 64 bits: at most 4 * (2^31 - 1) bytes times 2^31 - 1
  // rows.
  if (!rle) {
    const uint64_t rows = l.stride * h.height;  // < 2^37 * 2^31
    if (rows > size - l.data_offset) {
      return fail(FrameErrorCode::truncated, "declares " + std::to_string(rows) +
                                                 " bytes of pixel rows, the file holds " +
                                                 std::to_string(size - l.data_offset));
    }
  }
  return p;
}

Parsed parse(std::span<const uint8_t> b, const std::string& name) {
  return parse(b, b.size(), name);
}

// Palette indices of an RLE frame, rows top row first; pixels the stream skips stay 0.
FrameError decode_rle(std::span<const uint8_t> b, const Layout& l, std::vector<uint8_t>& index,
                      const std::string& name) {
  const uint32_t w = l.header.width;
  const uint32_t h = l.header.height;
  const bool four = l.compression == kRle4;
  // parse has made sure that this is not past the end, and each step below keeps it so; b.size() -
  // at therefore never wraps.
  std::size_t at = l.data_offset;
  uint64_t x = 0;
  uint64_t row = 0;  // stored row, bottom row first
  auto put = [&](uint8_t v) {
    // Stored row 0 is the bottom of the picture and lands in row h - 1. Positions outside the
    // picture are counted but not written.
    if (x < w && row < h) index[(h - 1 - row) * w + x] = v;
    ++x;
  };
  FrameError ends = frame_error(FrameErrorCode::truncated, name,
                                "the RLE data ends before the end of the bitmap");
  // Only an end of line or a delta changes the row, so a filled last row still needs a marker
  // after it; without one the result is the truncation error.
  while (row < h) {
    if (b.size() - at < 2) return ends;
    const uint8_t n = b[at];
    const uint8_t v = b[at + 1];
    at += 2;
    // In RLE4 the value byte holds two indices used in turn, high half first: n = 5 with v = 0x3A
    // writes 3, 10, 3, 10, 3.
    if (n > 0) {
      // A run; what falls past the right edge is dropped.
      for (unsigned k = 0; k < n && x < w; ++k) put(four ? (k % 2 == 0 ? v >> 4 : v & 15) : v);
    } else if (v == 0) {
      x = 0;
      ++row;
    } else if (v == 1) {
      break;
    } else if (v == 2) {
      // A delta moves right and up from the current position. Going past the top row simply ends
      // the loop.
      if (b.size() - at < 2) return ends;
      x += b[at];
      row += b[at + 1];
      at += 2;
    } else {
      // Literal indices, padded to an even number of bytes: 5 indices in RLE4 take 3 bytes and are
      // followed by one of padding.
      const std::size_t bytes = four ? (std::size_t{v} + 1) / 2 : v;
      const std::size_t padded = bytes + (bytes % 2);
      if (b.size() - at < bytes) return ends;
      for (unsigned k = 0; k < v; ++k) {
        const uint8_t byte = b[at + (four ? k / 2 : k)];
        put(four ? (k % 2 == 0 ? byte >> 4 : byte & 15) : byte);
      }
      // The padding may be missing at the end of the file, so the step is cut to what is left.
      at += std::min(padded, b.size() - at);
    }
  }
  return {};
}

Rgb palette_colour(const std::vector<Rgb>& palette, uint32_t k) {
  return k < palette.size() ? palette[k] : Rgb{};
}

// The type is set before the check because the frame's byte count depends on it. Callers run this
// before make_frame, so that a frame over the limits is refused without being allocated.
FrameError budget(const Layout& l, Channel channel, const FrameLimits& limits,
                  const std::string& name, SampleType& type) {
  type = detail::output_type(SampleType::u8, l.header.channels == 3, channel);
  return detail::check_budget(
      detail::frame_bytes(l.header.width, l.header.height, sample_bytes(type)), limits, name,
      "the frame");
}

// Expects the whole file and the layout that parse made from it without error; row bounds are not
// checked again here.
FrameRead decode(std::span<const uint8_t> b, const Layout& l, Channel channel,
                 const FrameLimits& limits, const std::string& name) {
  FrameRead out;
  SampleType type{};
  out.error = budget(l, channel, limits, name, type);
  if (out.error.failed()) return out;
  const uint32_t w = l.header.width;
  const uint32_t h = l.header.height;
  FrameImage f = detail::make_frame(w, h, type);
  auto put = [&](std::size_t i, Rgb c) { detail::store_rgb(f, i, channel, c.r, c.g, c.b); };

  if (l.compression == kRle8 || l.compression == kRle4) {
    // The stream can jump over pixels, so indices are collected for the whole frame first and
    // coloured afterwards.
    std::vector<uint8_t> index(f.pixel_count(), 0);
    out.error = decode_rle(b, l, index, name);
    if (out.error.failed()) return out;
    for (std::size_t i = 0; i < index.size(); ++i) put(i, palette_colour(l.palette, index[i]));
    out.image = std::move(f);
    return out;
  }
  const unsigned d = l.bpp;
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t stored = l.top_down ? y : h - 1 - y;
    const uint8_t* row = b.data() + l.data_offset + stored * l.stride;
    const std::size_t i = std::size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) {
      if (d <= 8) {
        const std::size_t bit = std::size_t{x} * d;
        // The leftmost pixel is in the highest bits: at 4 bits, x = 3 starts at bit 12, which is
        // byte 1 with a shift of 8 - 4 - 4 = 0.
        const unsigned k = (row[bit / 8] >> (8 - d - bit % 8)) & ((1u << d) - 1);
        put(i + x, palette_colour(l.palette, k));
      } else if (d == 24) {
        const uint8_t* p = row + 3 * std::size_t{x};
        // Stored as blue, green, red.
        put(i + x, Rgb{p[2], p[1], p[0]});
      } else {
        const uint8_t* p = row + (d / 8) * std::size_t{x};
        const uint32_t v = d == 16 ? uint32_t{read_u16le({p, 2}, 0)} : read_u32le({p, 4}, 0);
        put(i + x, Rgb{l.fields[0].scale(v), l.fields[1].scale(v), l.fields[2].scale(v)});
      }
    }
  }
  out.image = std::move(f);
  return out;
}

// A layout the library's exact reader takes: 40-byte header, uncompressed, bottom-up, at a
// depth it lays out.
bool exact_kind(const Layout& l) {
  return l.info_size == 40 && l.compression == kRgb && !l.top_down &&
         (l.bpp == 1 || l.bpp == 4 || l.bpp == 8 || l.bpp == 24 || l.bpp == 32);
}

// Whether a frame of the exact kind read as `type` is the library's blue-byte intensity.
bool library_intensity(const Layout& l, Channel channel, SampleType type) {
  // In an all-grey palette the three colours are equal, so the blue byte is the grey level
  // whichever channel is asked for.
  return channel == Channel::blue || (type == SampleType::u8 && l.header.channels == 1);
}

}  // namespace

FrameHeaderRead read_bmp_variant_header(std::span<const uint8_t> bytes, const std::string& name) {
  Parsed p = parse(bytes, name);
  return {std::move(p.layout.header), std::move(p.error)};
}

FrameHeaderRead read_bmp_variant_header(std::span<const uint8_t> head, uint64_t file_size,
                                        const std::string& name) {
  Parsed p = parse(head.first(std::min<uint64_t>(head.size(), file_size)), file_size, name);
  return {std::move(p.layout.header), std::move(p.error)};
}

FrameRead read_bmp_variant(std::span<const uint8_t> bytes, Channel channel,
                           const FrameLimits& limits, const std::string& name) {
  Parsed p = parse(bytes, name);
  if (p.error.failed()) return {{}, std::move(p.error)};
  return decode(bytes, p.layout, channel, limits, name);
}

bool bmp_frame_reads_library_intensity(std::span<const uint8_t> bytes, Channel channel,
                                       const FrameLimits& limits, uint32_t& width,
                                       uint32_t& height) {
  return bmp_frame_reads_library_intensity(bytes, bytes.size(), channel, limits, width, height);
}

bool bmp_frame_reads_library_intensity(std::span<const uint8_t> head, uint64_t file_size,
                                       Channel channel, const FrameLimits& limits, uint32_t& width,
                                       uint32_t& height) {
  // The name is left empty because only the success of the parse is used, not its message.
  const Parsed p = parse(head.first(std::min<uint64_t>(head.size(), file_size)), file_size, {});
  if (p.error.failed() || !exact_kind(p.layout)) return false;
  SampleType type{};
  if (budget(p.layout, channel, limits, {}, type).failed()) return false;
  if (type != SampleType::u8 || !library_intensity(p.layout, channel, type)) return false;
  // Written only when the answer is true; otherwise the caller's values stay as they were.
  width = p.layout.header.width;
  height = p.layout.header.height;
  return true;
}

FrameRead read_bmp_frame(std::span<const uint8_t> bytes, Channel channel, const FrameLimits& limits,
                         const std::string& name) {
  Parsed p = parse(bytes, name);
  if (p.error.failed()) return {{}, std::move(p.error)};
  const Layout& l = p.layout;
  if (!exact_kind(l)) return decode(bytes, l, channel, limits, name);

  FrameRead out;
  SampleType type{};
  out.error = budget(l, channel, limits, name, type);
  if (out.error.failed()) return out;
  const ReadBMPFileResult exact = ReadBMPMemory(bytes);
  const ImageData& rec = exact.image_data;
  const FrameExtent extent = frame_extent(rec);
  const uint32_t w = l.header.width;
  const uint32_t h = l.header.height;
  // The exact reader can still refuse a file that parse accepted, or see another size. Decoding it
  // here keeps the frame at the size the header query reports.
  if (exact.error_out.failed() || extent.width != w || extent.height != h) {
    return decode(bytes, l, channel, limits, name);
  }
  FrameImage f = detail::make_frame(w, h, type);
  if (library_intensity(l, channel, type)) {
    // The library's own conversion: [x][y] blue bytes.
    const U8Matrix m = frame_intensity(rec);
    for (uint32_t y = 0; y < h; ++y) {
      // The matrix is indexed column first and the frame row by row, so this copy transposes.
      for (uint32_t x = 0; x < w; ++x) f.u8[std::size_t{y} * w + x] = m.at(x, y);
    }
  } else {
    const auto depth = static_cast<unsigned>(rec.image_depth);
    const auto row_bytes = static_cast<std::size_t>(bmp::record_row_bytes(w, depth));
    for (uint32_t y = 0; y < h; ++y) {
      // The record's rows already run from the top, so y is not flipped as it is in decode.
      const uint8_t* row = rec.image.data() + y * row_bytes;
      for (uint32_t x = 0; x < w; ++x) {
        Rgb c;
        if (depth <= 8) {
          const std::size_t bit = std::size_t{x} * depth;
          const unsigned k = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
          // Record colours are packed with red in bits 16 to 23, green below it and blue lowest.
          // An index past the table is black, as in palette_colour.
          const uint32_t v = k < rec.colors.size() ? rec.colors[k] : 0;
          c = Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v)};
        } else if (depth == 24) {
          const uint8_t* px = row + 3 * std::size_t{x};
          c = Rgb{px[0], px[1], px[2]};
        } else {
          const uint8_t* px = row + 4 * std::size_t{x};
          // The first of the four bytes is skipped; red, green and blue follow it.
          c = Rgb{px[1], px[2], px[3]};
        }
        detail::store_rgb(f, std::size_t{y} * w + x, channel, c.r, c.g, c.b);
      }
    }
  }
  out.image = std::move(f);
  return out;
}

}  // namespace pca
