/*
 * Turns PNG bytes held in memory into either a header description or a frame of one sample per
 * pixel, using libspng. Both entry points first open a decoder context and fill the header from
 * it; the frame reader then goes on with that same context. Size checks against the caller's
 * limits and the file's length come before the pixel buffers are allocated, and the image is
 * decoded to its end before the frame is made. Each row is then unpacked by colour type and bit
 * depth, with colour and palette pixels passed through the chosen channel. Failures come back as
 * error values, and the frame is handed over only at the very end.
 */
#include "input/read_png_frame.h"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "input/frame_pixels.h"

namespace pca {
namespace {

constexpr std::size_t kMaxDeflateRatio = 1032;

// Lets the smart pointer release the decoder on every return path, including the early error
// returns.
struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// Sorts decoder codes into three groups: input that ran out is truncated, memory and limit
// failures are too large, and whatever remains is corrupt. The text in `during` names the step
// that failed.
FrameError spng_failure(int err, const std::string& name, const char* during) {
  const FrameErrorCode code =
      err == SPNG_IO_EOF || err == SPNG_IO_ERROR ? FrameErrorCode::truncated
      : err == SPNG_EMEM || err == SPNG_EOVERFLOW || err == SPNG_ECHUNK_LIMITS
          ? FrameErrorCode::too_large
          : FrameErrorCode::corrupt;
  const char* cause = err == SPNG_IO_EOF ? "the file ends early" : spng_strerror(err);
  return detail::frame_error(code, name, std::string(during) + ": " + cause);
}

// An open decoder with what was learnt from its header. When `error` is set, `header` still has
// its default values and the other members must not be relied on.
struct Opened {
  Ctx ctx;
  spng_ihdr ihdr{};
  FrameHeader header;
  FrameError error;
};

// The context reads `bytes` in place, so the caller must keep them alive for as long as the
// returned context is used.
Opened open_png(std::span<const uint8_t> bytes, const std::string& name) {
  Opened o;
  o.ctx.reset(spng_ctx_new(0));
  if (!o.ctx) {
    o.error = detail::frame_error(FrameErrorCode::too_large, name, "no memory for the decoder");
    return o;
  }
  // Ancillary chunks are not used: a chunk cannot be larger than the file, and their
  // cache stays small.
  spng_set_chunk_limits(o.ctx.get(), bytes.size(), std::size_t{16} << 20);
  // A checksum mismatch in a critical chunk fails the decode, while a damaged ancillary chunk is
  // dropped and reading goes on.
  spng_set_crc_action(o.ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  int err = spng_set_png_buffer(o.ctx.get(), bytes.data(), bytes.size());
  if (err == 0) err = spng_get_ihdr(o.ctx.get(), &o.ihdr);
  if (err != 0) {
    o.error = spng_failure(err, name, "PNG header");
    return o;
  }
  const spng_ihdr& h = o.ihdr;
  FrameHeader& fh = o.header;
  fh.kind = FrameKind::png;
  fh.width = h.width;
  fh.height = h.height;
  fh.bits = h.bit_depth;
  // Depths of 1, 2 and 4 bits count as 8-bit samples, since they are widened to whole bytes when
  // the rows are unpacked.
  fh.type = h.bit_depth == 16 ? SampleType::u16 : SampleType::u8;
  const char* what = "?";
  switch (h.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      what = "grey";
      fh.channels = 1;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      what = "grey+alpha";
      // Alpha is not counted as a channel, because the row loops step over it.
      fh.channels = 1;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      what = "RGB";
      fh.channels = 3;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      what = "RGBA";
      fh.channels = 3;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      what = "palette";
      fh.channels = 3;
      fh.palette = true;
      break;
    default:
      break;
  }
  if (fh.palette) {
    // A palette of grey entries only makes a grey frame.
    spng_plte plte{};
    // A palette that cannot be read is no error here: the frame stays at three channels, and the
    // frame reader reports the failure when it asks for the palette itself.
    if (spng_get_plte(o.ctx.get(), &plte) == 0) {
      bool grey = true;
      for (uint32_t k = 0; k < plte.n_entries && k < 256; ++k) {
        const spng_plte_entry& e = plte.entries[k];
        grey = grey && e.red == e.green && e.green == e.blue;
      }
      if (grey) fh.channels = 1;
    }
  }
  fh.layout = std::string(what) + " " + std::to_string(h.bit_depth) + "-bit" +
              (h.interlace_method != 0 ? ", interlaced" : "");
  return o;
}

// Copies the two bytes because a sample inside the byte buffer need not be aligned for a direct
// 16-bit read.
uint16_t load_u16(const uint8_t* p) {
  uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);  // SPNG_FMT_PNG rows are host-endian
  return v;
}

}  // namespace

FrameHeaderRead read_png_header(std::span<const uint8_t> bytes, const std::string& name) {
  Opened o = open_png(bytes, name);
  return {std::move(o.header), std::move(o.error)};
}

FrameRead read_png_frame(std::span<const uint8_t> bytes, Channel channel, const FrameLimits& limits,
                         const std::string& name) {
  FrameRead out;
  Opened o = open_png(bytes, name);
  if (o.error.failed()) {
    out.error = std::move(o.error);
    return out;
  }
  const spng_ihdr& h = o.ihdr;
  const FrameHeader& fh = o.header;
  const SampleType type = detail::output_type(fh.type, fh.channels == 3, channel);
  out.error = detail::check_budget(detail::frame_bytes(h.width, h.height, sample_bytes(type)),
                                   limits, name, "the frame");
  if (out.error.failed()) return out;

  std::size_t raw_size = 0;
  int err = spng_decoded_image_size(o.ctx.get(), SPNG_FMT_PNG, &raw_size);
  if (err != 0) {
    out.error = spng_failure(err, name, "PNG image size");
    return out;
  }
  // The decoded rows can be larger than the frame, so they get their own check: 1000 x 1000 pixels
  // of 16-bit RGBA take 8,000,000 bytes at 8 bytes a pixel.
  out.error = detail::check_budget(raw_size, limits, name, "the decoded image");
  if (out.error.failed()) return out;
  // Deflate expands at most 1032 times: a header that declares more pixels than the file
  // could hold is refused before anything is made for them.
  if (raw_size / kMaxDeflateRatio > bytes.size()) {
    out.error = detail::frame_error(FrameErrorCode::truncated, name,
                                    "declares " + std::to_string(raw_size) +
                                        " bytes of pixels, more than its " +
                                        std::to_string(bytes.size()) + " bytes can hold");
    return out;
  }

  // The palette, or the chosen channel's lookup of each index.
  std::array<spng_plte_entry, 256> palette{};
  uint32_t entries = 256;
  if (fh.palette) {
    spng_plte plte{};
    err = spng_get_plte(o.ctx.get(), &plte);
    if (err != 0) {
      out.error = spng_failure(err, name, "PNG palette");
      return out;
    }
    for (uint32_t k = 0; k < plte.n_entries && k < 256; ++k) palette[k] = plte.entries[k];
    entries = std::min<uint32_t>(plte.n_entries, 256);
  }

  std::vector<uint8_t> raw(raw_size);
  err = spng_decode_image(o.ctx.get(), raw.data(), raw.size(), SPNG_FMT_PNG, 0);
  if (err != 0) {
    out.error = spng_failure(err, name, "PNG image data");
    return out;
  }
  // The image ends with the last row, before the rest of its last data chunk and that chunk's
  // checksum are read: reading on to the end checks them, so that a damaged chunk is refused.
  err = spng_decode_chunks(o.ctx.get());
  if (err != 0) {
    out.error = spng_failure(err, name, "PNG image data");
    return out;
  }

  FrameImage f = detail::make_frame(h.width, h.height, type);
  const std::size_t w = h.width;
  // Taken from the decoded size so that padding bits in packed rows are included: at 1 bit, 10
  // pixels need 2 bytes a row, so 4 rows give 8 / 4 = 2.
  const std::size_t stride = raw_size / h.height;
  const unsigned depth = h.bit_depth;
  for (std::size_t y = 0; y < h.height; ++y) {
    const uint8_t* row = raw.data() + y * stride;
    std::size_t i = y * w;
    switch (h.color_type) {
      case SPNG_COLOR_TYPE_GRAYSCALE:
      case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: {
        // Samples per pixel in the row; with alpha, every second sample is skipped.
        const std::size_t step = h.color_type == SPNG_COLOR_TYPE_GRAYSCALE ? 1 : 2;
        if (depth == 16) {
          for (std::size_t x = 0; x < w; ++x) f.u16[i + x] = load_u16(row + 2 * step * x);
        } else if (depth == 8) {
          for (std::size_t x = 0; x < w; ++x) f.u8[i + x] = row[step * x];
        } else {
          // Packed from the most significant bits; scaled so that the largest code is 255.
          const unsigned max = (1u << depth) - 1;
          for (std::size_t x = 0; x < w; ++x) {
            const std::size_t bit = x * depth;
            // At depth 2, pixel 5 starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4. A code
            // of 2 then becomes 2 * 255 / 3 = 170.
            const unsigned v = (row[bit / 8] >> (8 - depth - bit % 8)) & max;
            f.u8[i + x] = static_cast<uint8_t>(v * 255 / max);
          }
        }
        break;
      }
      case SPNG_COLOR_TYPE_TRUECOLOR:
      case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: {
        const std::size_t step = h.color_type == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
        if (depth == 16) {
          for (std::size_t x = 0; x < w; ++x) {
            const uint8_t* p = row + 2 * step * x;
            detail::store_rgb(f, i + x, channel, load_u16(p), load_u16(p + 2), load_u16(p + 4));
          }
        } else {
          for (std::size_t x = 0; x < w; ++x) {
            const uint8_t* p = row + step * x;
            detail::store_rgb(f, i + x, channel, p[0], p[1], p[2]);
          }
        }
        break;
      }
      case SPNG_COLOR_TYPE_INDEXED: {
        // An index past the palette is black.
        const unsigned max = (1u << depth) - 1;
        for (std::size_t x = 0; x < w; ++x) {
          const std::size_t bit = x * depth;
          const unsigned k = depth == 8 ? row[x] : (row[bit / 8] >> (8 - depth - bit % 8)) & max;
          // Such pixels are counted for the caller but do not fail the read. The lookup stays in
          // bounds because an index has at most 8 bits and the table has 256 entries, zero where
          // the file gave none.
          if (k >= entries) ++out.past_palette;
          const spng_plte_entry& e = palette[k];
          detail::store_rgb(f, i + x, channel, e.red, e.green, e.blue);
        }
        break;
      }
      default:
        break;
    }
  }
  out.image = std::move(f);
  return out;
}

}  // namespace pca
