/*
 * Handles the method, time axis, colour map and defect options in three steps that must run in
 * order. apply_method_option stores one option at a time and checks its value alone,
 * check_method_options then tests combinations, and apply_method_options copies the settings into
 * the run options and opens the files named. A file that is missing or cannot be decoded is
 * therefore reported only in the last step. Errors travel back as message text, with nullopt or an
 * empty string for success.
 */
#include "method_options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "analysis/series.h"
#include "input/colour_map.h"
#include "input/frame_source.h"
#include "mask_file.h"
#include "option_values.h"

namespace pcaframes {
namespace {

// The whole text must be a number: "12" gives 12, while "12x", " 12", "+12", an empty text and a
// value beyond long long give nullopt. A minus sign is accepted, so callers test the lower bound
// themselves.
std::optional<long long> whole(const std::string& s) {
  long long v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> real(const std::string& s) {
  double v = 0.0;
  // from_chars takes no leading plus, so one is stepped over and "+2.5" reads as 2.5. The empty
  // test comes first because front() needs a character.
  const char* first = s.data() + (!s.empty() && s.front() == '+' ? 1 : 0);
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", which the isfinite test turns away.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::string quote_text(const std::string& s) { return "'" + s + "'"; }

// A colour bar image: its colours along its longer side.
pca::ParseResult<pca::ColourMap> read_colour_bar(const std::string& path) {
  using Result = pca::ParseResult<pca::ColourMap>;
  const std::string named = "the colour bar '" + path + "'";
  std::ifstream in(path, std::ios::binary);
  // The caller has already tried the text as a map name, so a failed open means it is neither, and
  // the message lists the names it could have been.
  if (!in) {
    std::string names;
    for (const std::string& n : pca::colour_map_names()) names += (names.empty() ? "" : ", ") + n;
    return Result::reject("--colormap '" + path + "' is no colour map (" + names +
                          ", palette, none) and no readable colour bar image");
  }
  constexpr std::size_t kMaxBarBytes = std::size_t{1} << 28;
  std::vector<uint8_t> bytes;
  char chunk[65536];
  // The last read usually comes up short and fails, yet gcount still tells how many bytes arrived.
  // A file of 100000 bytes gives 65536 and then 34464; the next read on the failed stream yields 0
  // and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    // Tested after each chunk, so memory use passes the limit of 256 MiB by one chunk at most,
    // whatever size the file claims.
    if (bytes.size() > kMaxBarBytes) return Result::reject(named + " is too large");
  }
  std::array<std::vector<double>, 3> planes;
  std::size_t w = 0, h = 0;
  constexpr std::array channels{pca::Channel::red, pca::Channel::green, pca::Channel::blue};
  for (std::size_t c = 0; c < 3; ++c) {
    const pca::FrameRead read = pca::read_frame(bytes, channels[c], path);
    if (read.error.failed())
      return Result::reject(named + " cannot be decoded: " + read.error.message);
    const pca::FrameImage& image = read.image;
    // Scales integer samples to 0..1, so 255 in an 8-bit image and 65535 in a 16-bit one both
    // become 1.0. Samples of other types are taken as they are.
    const double full = image.type == pca::SampleType::u16  ? 65535.0
                        : image.type == pca::SampleType::u8 ? 255.0
                                                            : 1.0;
    w = image.width;
    h = image.height;
    // Stored row by row: the pixel at x, y lands at index y * w + x of each plane, and the three
    // planes share that index.
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) planes[c].push_back(image.at(x, y) / full);
    }
  }
  pca::ColourMap map = pca::colour_bar_map(planes[0], planes[1], planes[2], w, h, path);
  if (map.points.size() < 2) return Result::reject(named + " shows fewer than 2 colours");
  return Result::accept(std::move(map));
}

}  // namespace

// Has to agree with the branches of apply_method_option. Its last branch takes whatever name is
// left as --sound, so a name added here without a branch of its own would set the sound area.
bool method_option_takes_value(std::string_view name) {
  return name == "--method" || name == "--bins" || name == "--frame-rate" || name == "--times" ||
         name == "--degree" || name == "--at" || name == "--flash" || name == "--subtract-cold" ||
         name == "--defects" || name == "--defect" || name == "--sound" || name == "--colormap";
}

bool is_method_option(std::string_view name) {
  return name == "--tsr-frames" || method_option_takes_value(name);
}

// Writes into o only what passed its own check. A repeated option replaces the earlier value,
// except --defect, which adds another region.
std::optional<std::string> apply_method_option(MethodCliOptions& o, const std::string& name,
                                               const std::optional<std::string>& given) {
  if (name == "--tsr-frames") {
    if (given) return std::string("option --tsr-frames takes no value");
    o.method.tsr.frames = true;
    return std::nullopt;
  }
  // A missing value is different from an empty one: the empty text gets this far and is judged by
  // the branch of its option.
  if (!given) return "option " + name + " needs a value";
  const std::string& value = *given;
  const auto invalid = [&](const std::string& why) {
    return "invalid value " + quote_text(value) + " for " + name + ": " + why;
  };
  if (name == "--method") {
    const auto v = pca::parse_method(value);
    if (!v.ok()) return "invalid value for --method: " + v.error;
    o.method.method = *v.value;
  } else if (name == "--bins") {
    const auto v = pca::parse_bins(value);
    if (!v.ok()) return "invalid value for --bins: " + v.error;
    o.method.bins = *v.value;
  } else if (name == "--frame-rate") {
    const auto v = real(value);
    if (!v || !(*v > 0.0)) return invalid("expected frames per second above 0, e.g. 50");
    o.method.timing.frame_rate = *v;
  } else if (name == "--times") {
    if (value.empty()) return std::string("option --times needs a file name");
    o.times_file = value;
  } else if (name == "--degree") {
    const auto v = whole(value);
    if (!v || *v < 1 || *v > 10) return invalid("expected a degree from 1 to 10");
    o.method.tsr.degree = static_cast<std::size_t>(*v);
  } else if (name == "--at") {
    const auto v = pca::parse_time_list(value);
    if (!v.ok()) return "invalid value for --at: " + v.error;
    o.method.tsr.at = *v.value;
  } else if (name == "--flash") {
    // Either form undoes the other, so after "--flash auto --flash 12" the search is off and frame
    // 12 holds.
    if (value == "auto") {
      o.method.timing.flash_auto = true;
      o.method.timing.flash_frame.reset();
    } else {
      const auto v = whole(value);
      if (!v || *v < 0) return invalid("expected auto or the flash frame's index from 0");
      o.method.timing.flash_auto = false;
      o.method.timing.flash_frame = static_cast<std::size_t>(*v);
    }
  } else if (name == "--subtract-cold") {
    const auto v = whole(value);
    // 0 is refused because check_method_options reads a subtract_cold of 0 as "not asked for".
    if (!v || *v < 1 || *v > 1000000) return invalid("expected a number of frames from 1");
    o.method.timing.subtract_cold = static_cast<std::size_t>(*v);
  } else if (name == "--defect") {
    const auto v = pca::parse_roi(value);
    if (!v.ok()) return "invalid value for --defect: " + v.error;
    o.defect_regions.push_back(*v.value);
  } else if (name == "--colormap") {
    if (value.empty()) return std::string("option --colormap needs a map name or a file name");
    // Kept as text; whether it is a map name, a keyword or a file is settled in
    // apply_method_options.
    o.colour_map = value;
  } else if (name == "--defects") {
    if (value.empty()) return std::string("option --defects needs a file name");
    o.defects_file = value;
  } else {  // --sound: a rectangle X,Y,W,H or a mask file
    // The rectangle is tried first and any other text is taken as a file name. A mistyped
    // rectangle thus shows up later, as a mask file that cannot be read.
    const auto v = pca::parse_roi(value);
    // Both forms are cleared so that the last --sound counts and a region and a file are not held
    // together.
    o.sound_region.reset();
    o.sound_file.reset();
    if (v.ok()) {
      o.sound_region = *v.value;
    } else if (value.empty()) {
      return std::string("option --sound needs a file name or X,Y,W,H");
    } else {
      o.sound_file = value;
    }
  }
  return std::nullopt;
}

// Runs after the last option has been stored, since options may come in any order and
// --subtract-cold may precede its --flash. The first conflict found is the one reported.
std::string check_method_options(const MethodCliOptions& o) {
  // A frame rate above 0 stands for a given --frame-rate, as only such values are stored.
  if (o.times_file && o.method.timing.frame_rate > 0.0) {
    return "options --times and --frame-rate exclude each other";
  }
  if (o.method.timing.subtract_cold > 0 && !o.method.timing.flash_auto &&
      !o.method.timing.flash_frame) {
    return "option --subtract-cold needs --flash (auto or the flash frame)";
  }
  if ((o.sound_file || o.sound_region) && o.defect_regions.empty() && !o.defects_file) {
    return "option --sound needs --defects or --defect";
  }
  return {};
}

// Stops at the first error, when r may already be partly filled; the caller should not run with it
// then.
std::optional<std::string> apply_method_options(const MethodCliOptions& o, pca::RunOptions& r) {
  // Copied before the times file is read, because this assignment replaces the whole method block
  // and would wipe out times stored earlier.
  r.method = o.method;
  r.defects.regions = o.defect_regions;
  r.defects.sound_region = o.sound_region;
  if (o.times_file) {
    std::ifstream in(*o.times_file, std::ios::binary);
    if (!in) return "cannot read the times file " + quote_text(*o.times_file);
    std::ostringstream text;
    text << in.rdbuf();
    // 64 << 20 is 67108864 bytes, or 64 MiB.
    constexpr std::size_t kMaxTimesBytes = std::size_t{64} << 20;
    if (text.str().size() > kMaxTimesBytes)
      return "the times file " + quote_text(*o.times_file) + " is too large";
    auto times = pca::parse_times(text.str());
    if (!times.ok()) return *o.times_file + ": " + times.error;
    r.method.timing.times = std::move(*times.value);
  }
  // With no --colormap the check for colour-mapped frames is tied to input told by content. Any
  // given value, "none" included, leaves check_colour_map as it was.
  if (!o.colour_map) {
    r.check_colour_map = r.input == pca::FrameInput::by_content;
  } else if (*o.colour_map == "palette") {
    // The flag alone selects the frames' own palette, so the map beside it stays empty.
    r.colour_map = pca::RunOptions::ColourMapChoice{true, {}};
  } else if (auto named = pca::named_colour_map(*o.colour_map)) {
    r.colour_map = pca::RunOptions::ColourMapChoice{false, std::move(*named)};
  } else if (*o.colour_map != "none") {
    auto bar = read_colour_bar(*o.colour_map);
    if (!bar.ok()) return bar.error;
    r.colour_map = pca::RunOptions::ColourMapChoice{false, std::move(*bar.value)};
  }
  // Leaves the target unset on failure and returns the reader's message, which already names the
  // file.
  const auto load = [](const std::string& file,
                       std::optional<pca::PixelMask>& into) -> std::optional<std::string> {
    pca::ParseResult<pca::PixelMask> mask = read_mask_file(file);
    if (!mask.ok()) return mask.error;
    into = std::move(mask.value);
    return std::nullopt;
  };
  // Independent of the --defect regions copied above: a run may have both regions and a mask.
  if (o.defects_file) {
    if (auto e = load(*o.defects_file, r.defects.mask)) return e;
  }
  if (o.sound_file) {
    if (auto e = load(*o.sound_file, r.defects.sound_mask)) return e;
  }
  return std::nullopt;
}

// The raw string is printed as it stands, starting with a line break, so its columns are the
// layout on the screen. Limits quoted in it are enforced elsewhere and must be changed together,
// such as the degree from 1 to 10 in apply_method_option. The distance 0.05 is 0.05 * 255 = 12.75,
// hence "about 13" levels.
const char* method_help_text() {
  return R"(
Colour-mapped frames (a camera's iron or rainbow export): colour frames whose colours lie
along a known colour map stop the run with a message, as one channel holds no order of the
levels. Then:
  --colormap NAME   each pixel's level (0 to 1) along the map: grey, iron, rainbow, jet,
                    viridis, inferno, magma, plasma; colours of lossy files go to the
                    nearest point of the map, and the pixels farther than 0.05 (RGB in
                    0..1, about 13 of 255 levels) are counted in the summary
  --colormap palette
                    the level is the position in the frames' own palette (palette BMP)
  --colormap FILE   the map is a colour bar image: its colours along its longer side,
                    left to right or bottom to top
  --colormap none   analyse the --channel anyway
Methods beside the principal components (on the same frames, --roi and --mask):
  --method pca|ppt|tsr|hos
                    pca: the principal components (default); ppt: pulsed phase, the
                    phase and amplitude images of frequency bins of each pixel's
                    Fourier transform over time (ppt_phase_K, ppt_amplitude_K); tsr:
                    signal reconstruction, a polynomial fit of ln(value) against ln(time)
                    per pixel, its first and second derivative images (tsr_d1_I,
                    tsr_d2_I) and the fit's RMS residual (tsr_residual); hos: the
                    skewness and kurtosis of each pixel's series (hos_skewness,
                    hos_kurtosis). Images in --format (both BMP formats as 8-bit grey)
  --bins LIST       ppt: the bins, e.g. 1-5 (default) or 0,2,4-6
  --degree N        tsr: the polynomial's degree, 1 to 10 (default 5)
  --at T[,T...]     tsr: the times of the derivative images (default: the middle of the
                    fitted times in log scale)
  --tsr-frames      tsr: also the fitted frames, tsr_frame_<position>.tif
  --flash auto|N    the flash frame: auto, the frame whose mean rose most from the one
                    before, or N, its index among the selected frames (from 0); the
                    analysis starts with the frame after it and times count from it
  --subtract-cold N subtract, pixel by pixel, the mean of the N frames before the flash
  --frame-rate HZ   the time axis: frames per second (times in s, ppt bins in Hz);
                    without it one frame interval is one unit
  --times FILE      the time axis: one time in seconds per selected frame, one per line
                    (the last field of a line with several; a header line is skipped);
                    without --flash, the times since the flash

Which image shows each defect best (written to contrast.csv, the summary and the JSON):
  --defect X,Y,W,H  a defect area (may be given several times)
  --defects MASK    the connected areas where the image MASK is not 0, each a defect
  --sound MASK|X,Y,W,H
                    the sound (defect-free) area; default: every analysed pixel outside
                    the defects
                    For every image and defect: contrast = mean(defect) - mean(sound),
                    CNR = |contrast| / sd(sound), ranked by CNR per defect
)";
}

}  // namespace pcaframes
