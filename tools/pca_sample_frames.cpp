// pca_sample_frames: writes a synthetic flash-thermography sequence as grey frames: 8-bit
// BMP, or 8- or 16-bit PNG or TIFF.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sample_frames.h"

namespace {

constexpr const char* kUsage =
    "usage: pca_sample_frames --out DIR [--count N] [--width W] [--height H] [--seed S]\n"
    "                         [--depth 8|16] [--format bmp|png|tiff]\n"
    "\n"
    "Writes frame0000.bmp, frame0001.bmp, ... into DIR (created when missing): a plate heated\n"
    "by a flash and cooling, seen by a thermal camera, with four hidden defects at increasing\n"
    "depths. Deeper defects show later and more blurred. The same options always give the same\n"
    "files.\n"
    "\n"
    "  --out DIR    folder for the frames (required)\n"
    "  --count N    number of frames, 1 to 100000 (default 20)\n"
    "  --width W    frame width in pixels, 8 to 16384 (default 640)\n"
    "  --height H   frame height in pixels, 8 to 16384 (default 512)\n"
    "  --seed S     seed of the sensor noise, 0 to 2^64-1 (default 1)\n"
    "  --depth D    8: grey levels 0-255 (default); 16: the counts of a 14-bit camera\n"
    "               (0-16383, 2 counts of noise), PNG or TIFF only\n"
    "  --format F   bmp (default; 8-bit), png or tiff (.tif)\n"
    "  --help       print this text\n";

// Accepts text only if the whole of it is a number from low to high, both included. Empty text,
// spaces, a plus sign and, for the unsigned types used here, a minus sign are refused by
// from_chars.
template <typename T>
std::optional<T> parse_number(std::string_view text, T low, T high) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" gives 12 without an error and
  // is caught by the end check. A number too large for T is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Returns the exit status for a usage error, so that main can report and leave in one statement.
// Status 1 is kept for a failure while writing.
int fail(const std::string& message) {
  std::fprintf(stderr, "pca_sample_frames: %s\n", message.c_str());
  std::fprintf(stderr, "try 'pca_sample_frames --help'\n");
  return 2;
}

}  // namespace

// Reads all options before anything is written, so a bad command line leaves no files behind. When
// an option is repeated the last value wins, and the first error ends the run.
int main(int argc, char** argv) {
  pca::sample::SequenceOptions options;
  std::optional<std::filesystem::path> out;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Help is handled before the value lookup because it takes no value.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string_view value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      // The split is at the first equals sign, so a folder name may contain more of them. The
      // value must be taken before arg is shortened, or the offset would lie beyond its end and
      // substr would throw.
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      // The next argument is consumed whatever it looks like, so in "--seed -1" the -1 reaches the
      // seed check instead of being taken for an option.
      value = argv[++i];
    } else {
      return fail("option " + std::string(arg) + " needs a value");
    }
    const std::string shown(value);
    if (arg == "--out") {
      if (value.empty()) return fail("--out needs a folder");
      out = std::filesystem::path(value);
    } else if (arg == "--count") {
      const auto n = parse_number<uint32_t>(value, 1, 100000);
      if (!n) return fail("--count must be a whole number from 1 to 100000, not '" + shown + "'");
      options.count = *n;
    } else if (arg == "--width") {
      const auto n = parse_number<uint32_t>(value, 8, 16384);
      if (!n) return fail("--width must be a whole number from 8 to 16384, not '" + shown + "'");
      options.width = *n;
    } else if (arg == "--height") {
      const auto n = parse_number<uint32_t>(value, 8, 16384);
      if (!n) return fail("--height must be a whole number from 8 to 16384, not '" + shown + "'");
      options.height = *n;
    } else if (arg == "--seed") {
      // The range covers the full type, so here only from_chars can refuse a number, for example
      // 2^64.
      const auto n = parse_number<uint64_t>(value, 0, UINT64_MAX);
      if (!n) return fail("--seed must be a whole number from 0 to 2^64-1, not '" + shown + "'");
      options.seed = *n;
    } else if (arg == "--depth") {
      // The text itself is compared, so "08" is refused.
      if (value != "8" && value != "16")
        return fail("--depth must be 8 or 16, not '" + shown + "'");
      options.depth = value == "8" ? 8 : 16;
    } else if (arg == "--format") {
      if (value == "bmp") {
        options.format = pca::sample::FileFormat::bmp;
      } else if (value == "png") {
        options.format = pca::sample::FileFormat::png;
      } else if (value == "tiff" || value == "tif") {
        options.format = pca::sample::FileFormat::tiff;
      } else {
        return fail("--format must be bmp, png or tiff, not '" + shown + "'");
      }
    } else {
      return fail("unknown option " + std::string(arg));
    }
  }
  if (!out) return fail("--out DIR is required");
  // This has to wait until the loop is done, because --depth and --format may come in either order
  // and the format may be left at its default.
  if (options.depth == 16 && options.format == pca::sample::FileFormat::bmp) {
    return fail("BMP frames are 8-bit: use --format png or tiff for --depth 16");
  }

  // An empty string from write_sequence means success.
  if (const std::string error = pca::sample::write_sequence(options, *out); !error.empty()) {
    std::fprintf(stderr, "pca_sample_frames: %s\n", error.c_str());
    return 1;
  }
  std::printf("wrote %u frames of %u x %u pixels to %s\n", unsigned(options.count),
              unsigned(options.width), unsigned(options.height), out->string().c_str());
  if (options.depth == 16) std::printf("  16-bit: counts of a 14-bit camera, 2 counts of noise\n");
  int n = 1;
  // The layout is computed for the same frame size, so the printed centres and radii are pixels of
  // the frames just written. Depth is a fraction of the plate's thickness: 0.25 prints as 25%.
  for (const auto& d : pca::sample::defect_layout(options.width, options.height)) {
    std::printf("  defect %d: centre (%.0f, %.0f), radius %.0f px, depth %.0f%% of the plate\n",
                n++, d.cx, d.cy, d.radius, 100.0 * d.depth);
  }
  return 0;
}
