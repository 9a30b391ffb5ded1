/*
 * Explains what became of a frame from its status and the first 54 bytes of its file.
 * inspect_header collects the header fields, leaving defaults where the file is too short, and
 * cause_of turns them and the frame's report into a key, a finding, a remedy and an effect. The
 * status alone settles most cases; only a rejected header goes on to the field tests, where the
 * first match wins.
 */
#include "frame_causes.h"

#include <array>
#include <fstream>

#include "common/byte_io.h"

namespace pcaframes {
namespace {

constexpr const char* kResave =
    "re-save them as uncompressed BMP3 with a 40-byte header, e.g. with ImageMagick "
    "'convert IN -compress None BMP3:OUT'";

// The text starts with a space because it is appended straight to the words before it; other sizes
// add nothing.
std::string header_name(uint32_t size) {
  switch (size) {
    case 12:
    case 64:
      return " (OS/2)";
    case 108:
      return " (version 4, as ImageMagick writes by default)";
    case 124:
      return " (version 5, as ImageMagick writes by default)";
    default:
      return "";
  }
}

std::string compression_name(uint32_t c) {
  switch (c) {
    case 1:
      return "RLE8-compressed";
    case 2:
      return "RLE4-compressed";
    case 3:
    case 6:
      return "stored with bit-field masks";
    case 4:
      return "JPEG-compressed";
    case 5:
      return "PNG-compressed";
    default:
      return "compressed (method " + std::to_string(c) + ")";
  }
}

}  // namespace

HeaderFacts inspect_header(const std::string& path) {
  HeaderFacts f;
  std::ifstream in(path, std::ios::binary);
  std::array<char, 54> raw{};
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  // A file shorter than 54 bytes fails the read, yet gcount still tells how many bytes arrived; it
  // is 0 when the file did not open.
  const auto got = static_cast<std::size_t>(in.gcount());
  // The header size is 4 bytes at offset 14, so it needs 14 + 4 = 18 bytes.
  if (got < 18) return f;
  std::array<uint8_t, 54> b{};
  for (std::size_t i = 0; i < got; ++i) b[i] = static_cast<uint8_t>(raw[i]);
  f.readable = true;
  f.bm_signature = b[0] == 'B' && b[1] == 'M';
  f.header_size = pca::detail::read_u32le(b, 14);
  // The last field wanted, the compression, ends at 30 + 4 = 34.
  if (got < 34) return f;
  f.has_fields = true;
  f.width = static_cast<int32_t>(pca::detail::read_u32le(b, 18));
  // Taken as signed: 0xFFFFFFFE becomes -2, which cause_of reports as a top-down file.
  f.height = static_cast<int32_t>(pca::detail::read_u32le(b, 22));
  f.bit_depth = pca::detail::read_u16le(b, 28);
  f.compression = pca::detail::read_u32le(b, 30);
  return f;
}

FrameCause cause_of(const pca::FrameReport& frame, const HeaderFacts& h) {
  using pca::FrameStatus;
  const std::string zero = "no pixel is read; it counts as an all-zero frame";
  // Depth 0 is also the default of a field that was not read, so it does not count as indexed.
  const bool indexed = h.bit_depth != 0 && h.bit_depth <= 8;
  const std::string drawn_zero =
      indexed ? "it keeps its declared size and every pixel is drawn in palette colour 0, which "
                "differs from file to file"
              : "it keeps its declared size and every pixel is 0";
  switch (frame.status) {
    case FrameStatus::read:
      return {"read", "nothing wrong", "", ""};
    case FrameStatus::cannot_open:
      return {"open",
              "files that cannot be opened (error " + std::to_string(frame.error.code) + ")",
              "check that they exist and are readable", zero};
    case FrameStatus::truncated:
      return {"truncated", "files that end before their pixel data does",
              "copy or export them again", "the rows read are kept and the missing bytes are 0"};
    case FrameStatus::size_refused:
      if (h.has_fields && h.height < 0) {
        return {"top-down", "top-down BMP files (negative height), which are not supported",
                std::string(kResave) + " (ImageMagick stores rows bottom-up)", zero};
      }
      // The key leaves out the dimensions, so frames refused for different sizes share one cause.
      return {"size",
              "headers declaring a size that cannot be held (" + std::to_string(h.width) + " x " +
                  std::to_string(h.height) + ")",
              "check the files; they are probably damaged", zero};
    case FrameStatus::header_rejected:
      break;
  }
  if (!h.readable) return {"short", "files too short for a BMP header", "copy them again", zero};
  if (!h.bm_signature) {
    return {"signature", "files that are not BMP files (no 'BM' signature)",
            "convert them to BMP, e.g. 'convert IN -compress None BMP3:OUT.bmp'", drawn_zero};
  }
  // Tested before compression and depth, because a 12-byte header holds other things at the
  // offsets those were read from.
  if (h.header_size != 40) {
    const std::string n = std::to_string(h.header_size);
    return {"header " + n,
            "a " + n + "-byte information header" + header_name(h.header_size) +
                "; only the 40-byte header is read",
            kResave, drawn_zero};
  }
  if (h.compression != 0) {
    const std::string c = std::to_string(h.compression);
    return {"compression " + c,
            "pixel data " + compression_name(h.compression) + "; only uncompressed data is read",
            kResave, drawn_zero};
  }
  // Depth 16 gets drawn_zero with every pixel 0, depth 2 gets it with palette colour 0, and depth
  // 48 gets zero.
  if (h.bit_depth != 1 && h.bit_depth != 4 && h.bit_depth != 8 && h.bit_depth != 24 &&
      h.bit_depth != 32) {
    const std::string d = std::to_string(h.bit_depth);
    return {"depth " + d, d + " bits per pixel; only 1, 4, 8, 24 and 32 are read",
            "re-save them at 8 or 24 bits, e.g. with ImageMagick 'convert IN -type Grayscale "
            "-compress None BMP3:OUT'",
            h.bit_depth == 0 || h.bit_depth > 32 ? zero : drawn_zero};
  }
  // Signature, header size, compression and depth have all passed here, so only the error code is
  // left to tell.
  return {"header",
          "a header that fails its checks (error " + std::to_string(frame.error.code) + ")",
          kResave, drawn_zero};
}

}  // namespace pcaframes
