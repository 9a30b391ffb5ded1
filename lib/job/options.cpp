/*
 * Turns a command line into a checked set of options, and that set into the settings of a run.
 * parse_arguments walks the arguments, asks option_takes_value whether an option consumes the next
 * one, and passes each to apply_option, which stores it in CliOptions or returns a message. Rules
 * between options wait for check_options, since they can be judged only when all have been read.
 * to_run_options then translates the result for the pipeline. Options take effect in the order
 * given, which matters most for --like-library, because it overwrites many fields at once.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/color.h"
#include "option_values.h"

#ifndef PCAFRAMES_VERSION
// Used only when the build defines no version. The macro must expand to a string, as version_text
// joins it to other text.
#define PCAFRAMES_VERSION "0.0.0"
#endif

namespace pcaframes {
namespace {

// Accepts a whole decimal number with an optional sign. std::from_chars takes a minus but no plus
// and skips no spaces, so one leading plus is removed by hand first.
std::optional<int64_t> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole text must be used up: "12x" stops at the x and is refused. A number too large for
  // int64_t comes back as an error code, so it is refused rather than wrapped.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0.0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, v);
  // std::from_chars also reads "inf" and "nan" as numbers. Refusing them here lets callers compare
  // the result with their bounds without a case for NaN.
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string in_quotes(std::string_view s) {
  std::string q(1, '\'');
  q.append(s);
  q += '\'';
  return q;
}

// One of an option's named values.
template <class T>
struct Choice {
  std::string_view text;
  T value;
};

// The value `text` names among `choices`, or nothing.
template <class T>
std::optional<T> chosen(std::string_view text, std::initializer_list<Choice<T>> choices) {
  // The comparison is exact and case-sensitive, and the first match wins. Callers name T
  // themselves, because it cannot be deduced from the nested braces of the list.
  for (const Choice<T>& c : choices) {
    if (c.text == text) return c.value;
  }
  return std::nullopt;
}

// The list of expected names is written by hand at each call, apart from the choices themselves,
// so a new choice must be added in both places.
std::string not_a_choice(std::string_view value, std::string_view name, std::string_view expected) {
  return "invalid value " + in_quotes(value) + " for " + std::string(name) + ": expected " +
         std::string(expected);
}

}  // namespace

// Decides whether parse_arguments consumes the next argument, and which names apply_option accepts
// past its flags. A name added here also needs its own branch in apply_option: the last branch
// there has no test and would read the value as a palette.
bool option_takes_value(std::string_view name) {
  return name == "--start" || name == "--end" || name == "--count" || name == "--variance" ||
         name == "--out" || name == "--palette" || name == "--bad-frames" || name == "--order" ||
         name == "--format" || name == "--stretch" || name == "--step" || name == "--frames" ||
         name == "--reconstruct" || name == "--reconstruct-format" || name == "--channel" ||
         name == "--normalise" || name == "--roi" || name == "--mask" || name == "--raw-shape" ||
         name == "--raw-dtype" || name == "--stack-channel" || name == "--slice" ||
         name == "--out-of-core" || name == "--max-count" || name == "--bad-pixels" ||
         method_option_takes_value(name);
}

// Applies one option and returns the error message, or nothing on success. The names are tried in
// stages: method options, --max-count, the flags without a value, then the options with one. An
// option given twice is simply applied twice, so for a plain setting the later value replaces the
// earlier one.
std::optional<std::string> apply_option(CliOptions& o, const std::string& name,
                                        const std::optional<std::string>& given) {
  const auto fail = [](std::string message) {
    return std::optional<std::string>(std::move(message));
  };
  // The methods beside the components and the defect areas (method_options.h).
  if (is_method_option(name)) return apply_method_option(o.methods, name, given);
  if (name == "--max-count") {
    if (!given) return fail("option " + name + " needs a value");
    const auto v = parse_integer(*given);
    // The upper bound is tested on the 64-bit value, before the cast, so 2147483648 is refused
    // instead of turning negative.
    if (!v || *v < 1 || *v > std::numeric_limits<int32_t>::max()) {
      return fail("invalid value " + in_quotes(*given) +
                  " for --max-count: expected a number of components from 1");
    }
    o.max_count = static_cast<int32_t>(*v);
    return std::nullopt;
  }
  if (name == "--pad" || name == "--list" || name == "--list-outputs" || name == "--like-library" ||
      name == "--no-curves" || name == "--plot" || name == "--report" ||
      name == "--size-from-bad-frames" || name == "--html" || name == "--sheet" ||
      name == "--crop" || name == "--reconstruct-files") {
    // Any inline value counts, even an empty one: "--html=" is refused just like "--html=yes".
    if (given) return fail("option " + name + " takes no value");
    if (name == "--html") {
      o.html = true;
    } else if (name == "--sheet") {
      o.sheet = true;
    } else if (name == "--crop") {
      o.crop = true;
    } else if (name == "--reconstruct-files") {
      o.reconstruct_files = true;
    } else if (name == "--no-curves") {
      o.curves = false;
    } else if (name == "--plot") {
      o.plot = true;
    } else if (name == "--report") {
      o.report_file = true;
    } else if (name == "--pad") {
      o.pad = true;
    } else if (name == "--size-from-bad-frames") {
      o.size_from_bad_frames = true;
    } else if (name == "--list") {
      o.list = true;
    } else if (name == "--list-outputs") {
      o.list_outputs = true;
    } else {
      // Only --like-library is left at this point. A flag added to the condition above without a
      // branch of its own would end up here and reset many options.
      set_like_library(o);
    }
    return std::nullopt;
  }
  // Flags have returned by now, so a name that takes no value is one that nobody knows. This must
  // come before the test for a missing value, or a mistyped option would be reported as lacking
  // one.
  if (!option_takes_value(name)) return fail("unknown option " + in_quotes(name));
  if (!given) return fail("option " + name + " needs a value");
  const std::string& value = *given;

  if (name == "--start" || name == "--end" || name == "--count") {
    const auto v = parse_integer(value);
    // parse_integer works in 64 bits, so the int32_t range is tested before narrowing. Negative
    // positions pass here, which default_end has to allow for.
    if (!v || *v < std::numeric_limits<int32_t>::min() ||
        *v > std::numeric_limits<int32_t>::max()) {
      return fail("invalid value " + in_quotes(value) + " for " + name +
                  ": expected a whole number from -2147483648 to 2147483647");
    }
    const auto n = static_cast<int32_t>(*v);
    if (name == "--start") {
      o.start = n;
    } else if (name == "--end") {
      o.end = n;
    } else {
      // Only --count has a lower bound of 1; --start and --end may be 0 or negative.
      if (n < 1) return fail("invalid value " + in_quotes(value) + " for --count: at least 1");
      o.count = n;
    }
  } else if (name == "--variance") {
    const auto v = parse_real(value);
    // A share of exactly 1.0 is accepted and 0 is not.
    if (!v || !(*v > 0.0) || *v > 1.0) {
      return fail("invalid value " + in_quotes(value) +
                  " for --variance: expected a share above 0 and at most 1, e.g. 0.95");
    }
    o.variance = *v;
  } else if (name == "--format") {
    using pca::ImageFormat;
    // "bmp" and "bmp24" name the same 24-bit format; the message below lists only the shorter
    // spelling.
    const auto v = chosen<ImageFormat>(value, {{"bmp", ImageFormat::bmp24},
                                               {"bmp24", ImageFormat::bmp24},
                                               {"bmp8", ImageFormat::bmp8},
                                               {"png", ImageFormat::png},
                                               {"tiff-float", ImageFormat::tiff_float},
                                               {"npy", ImageFormat::npy}});
    if (!v) return fail(not_a_choice(value, name, "bmp, bmp8, png, tiff-float or npy"));
    o.format = *v;
  } else if (name == "--stretch" || name == "--step" || name == "--frames" ||
             name == "--normalise" || name == "--roi") {
    // These five have parsers of their own that return a value or an error text. Each branch
    // stores the value only when the parse succeeded, so a refused text leaves the earlier setting
    // in place, and copies the error for the shared report below.
    std::string error;
    if (name == "--normalise") {
      const auto v = pca::parse_normalise(value);
      if (v.ok()) o.normalise = *v.value;
      error = v.error;
    } else if (name == "--roi") {
      const auto v = pca::parse_roi(value);
      if (v.ok()) o.roi = *v.value;
      error = v.error;
    } else if (name == "--stretch") {
      const auto v = pca::parse_stretch(value);
      if (v.ok()) o.stretch = *v.value;
      error = v.error;
    } else if (name == "--step") {
      const auto v = pca::parse_step(value);
      if (v.ok()) o.step = *v.value;
      error = v.error;
    } else {
      const auto v = pca::parse_frames(value);
      if (v.ok()) {
        o.frames = *v.value;
        // The text is kept as typed next to the parsed ranges, which parse_frames returns sorted
        // and so perhaps in another order than the user wrote.
        o.frames_text = value;
      }
      error = v.error;
    }
    // An empty error is the only sign of success at this point, so a parser must always give a
    // text when it refuses.
    if (!error.empty()) {
      std::string message = "invalid value for " + name;
      message += ": ";
      message += error;
      return fail(std::move(message));
    }
  } else if (name == "--reconstruct") {
    // Zero is refused, so a stored K is at least 1; to_run_options tests for a K above 0 to tell
    // whether rebuilt frames were asked for.
    const auto v = parse_integer(value);
    if (!v || *v < 1 || *v > std::numeric_limits<int32_t>::max()) {
      return fail("invalid value " + in_quotes(value) +
                  " for --reconstruct: expected a number of components from 1");
    }
    o.reconstruct = static_cast<int32_t>(*v);
  } else if (name == "--reconstruct-format") {
    using pca::ReconstructFormat;
    const auto v = chosen<ReconstructFormat>(
        value, {{"float", ReconstructFormat::float32}, {"u16", ReconstructFormat::u16}});
    if (!v) return fail(not_a_choice(value, name, "float or u16"));
    o.reconstruct_format = *v;
  } else if (name == "--mask") {
    if (value.empty()) return fail("option --mask needs a file name");
    o.mask = value;
  } else if (name == "--bad-pixels") {
    // Clears the file of an earlier --bad-pixels, so that the last use decides alone: after
    // "--bad-pixels spots.png --bad-pixels warn" no file remains.
    o.bad_pixels_file.reset();
    // The three words are tested before the value is taken as a file name. A file that is itself
    // called mask has to be given with a path, such as ./mask.
    if (value == "warn") {
      o.bad_pixels = pca::BadPixels::warn;
    } else if (value == "mask") {
      o.bad_pixels = pca::BadPixels::mask;
    } else if (value == "none") {
      o.bad_pixels = pca::BadPixels::none;
    } else if (value.empty()) {
      return fail("option --bad-pixels needs warn, mask, none or a file name");
    } else {
      // A file of known bad pixels replaces the search, so the search is switched off.
      o.bad_pixels = pca::BadPixels::none;
      o.bad_pixels_file = value;
    }
  } else if (name == "--out") {
    if (value.empty()) return fail("option --out needs a folder name");
    o.out = value;
  } else if (name == "--bad-frames") {
    const auto v = chosen<BadFrames>(
        value, {{"fail", BadFrames::fail}, {"keep", BadFrames::keep}, {"skip", BadFrames::skip}});
    if (!v) return fail(not_a_choice(value, name, "fail, keep or skip"));
    o.bad_frames = *v;
  } else if (name == "--channel") {
    using pca::Channel;
    const auto v = chosen<Channel>(value, {{"blue", Channel::blue},
                                           {"red", Channel::red},
                                           {"green", Channel::green},
                                           {"luminance", Channel::luminance}});
    if (!v) return fail(not_a_choice(value, name, "blue, red, green or luminance"));
    o.channel = *v;
  } else if (name == "--raw-shape") {
    // Reads exactly three numbers of at least 1. For "400,512,640" the first two turns store 400
    // and 512 and cut the text after each comma; the third stores 640, finds no comma and leaves
    // with k at 3.
    std::array<uint64_t, 3> dims{};
    std::size_t k = 0;
    std::string_view rest = value;
    bool ok = true;
    while (ok && k < 3) {
      const std::size_t comma = rest.find(',');
      const auto v = parse_integer(rest.substr(0, comma));
      ok = v && *v >= 1;
      if (ok) dims[k++] = static_cast<uint64_t>(*v);
      // Without a comma this was the last number. Leaving here with k below 3, as for "400,512",
      // is caught by the test after the loop.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      if (k == 3) ok = false;  // more than three numbers
    }
    // Both conditions are needed: ok catches a bad number or a fourth one, k catches too few.
    if (!ok || k != 3) {
      return fail("invalid value " + in_quotes(value) +
                  " for --raw-shape: expected FRAMES,HEIGHT,WIDTH, e.g. 400,512,640");
    }
    o.stack.raw_shape = pca::RawShape{dims[0], dims[1], dims[2]};
  } else if (name == "--out-of-core") {
    using pca::OutOfCore;
    const auto v = chosen<OutOfCore>(value, {{"auto", OutOfCore::automatic},
                                             {"always", OutOfCore::always},
                                             {"never", OutOfCore::never}});
    if (!v) return fail(not_a_choice(value, name, "auto, always or never"));
    o.out_of_core = *v;
  } else if (name == "--raw-dtype") {
    static constexpr std::array<pca::RawDtype, 5> kTypes = {
        pca::RawDtype::u8, pca::RawDtype::u16le, pca::RawDtype::u16be, pca::RawDtype::f32le,
        pca::RawDtype::f32be};
    // Compares with the names that raw_dtype_name gives, so the spelling is not repeated here;
    // only the error message below lists the types by hand.
    const auto* it = std::find_if(kTypes.begin(), kTypes.end(),
                                  [&](pca::RawDtype d) { return value == pca::raw_dtype_name(d); });
    if (it == kTypes.end()) {
      return fail("invalid value " + in_quotes(value) +
                  " for --raw-dtype: expected u8, u16le, u16be, f32le or f32be");
    }
    o.stack.raw_dtype = *it;
  } else if (name == "--stack-channel" || name == "--slice") {
    // The same range serves both options: from 0, and no higher than the int32_t maximum although
    // the fields are unsigned.
    const auto v = parse_integer(value);
    if (!v || *v < 0 || *v > std::numeric_limits<int32_t>::max()) {
      return fail("invalid value " + in_quotes(value) + " for " + name +
                  ": expected a number from 0");
    }
    (name == "--slice" ? o.stack.slice : o.stack.channel) = static_cast<uint32_t>(*v);
  } else if (name == "--order") {
    // Records that the user chose an order. set_like_library changes the order without setting
    // this mark, so the two cases stay distinguishable.
    o.order_given = true;
    const auto v =
        chosen<NameOrder>(value, {{"natural", NameOrder::natural}, {"bytes", NameOrder::bytes}});
    if (!v) return fail(not_a_choice(value, name, "natural or bytes"));
    o.order = *v;
  } else {  // --palette
    // Reached for --palette alone, as the names were filtered by option_takes_value above. Both
    // spellings of grey are accepted.
    const auto v = chosen<PaletteChoice>(value, {{"auto", PaletteChoice::automatic},
                                                 {"last", PaletteChoice::last},
                                                 {"grey", PaletteChoice::grey},
                                                 {"gray", PaletteChoice::grey}});
    if (!v) return fail(not_a_choice(value, "--palette", "auto, last or grey"));
    o.palette = *v;
  }
  return std::nullopt;
}

// Tests the rules that span several options and returns the first one broken, or nothing. It
// relies only on the finished CliOptions, not on the arguments, so it also serves options that
// were filled in some other way.
std::optional<std::string> check_options(const CliOptions& o) {
  const auto fail = [](std::string message) {
    return std::optional<std::string>(std::move(message));
  };
  if (o.count && o.variance) return fail("options --count and --variance exclude each other");
  // A start of 0 is the same as no --start, since no mark tells them apart: "--frames 3-9 --start
  // 0" passes, while "--start 1" conflicts. The end is optional, so giving it at all conflicts.
  if (o.frames && (o.start != 0 || o.end)) {
    return fail("option --frames names the positions itself: it excludes --start and --end");
  }
  // Only a reversed range is refused here; an end equal to the start passes this test.
  if (o.end && *o.end < o.start) {
    return fail("--end " + std::to_string(*o.end) + " is before --start " +
                std::to_string(o.start));
  }
  // The inequality is true when just one of the two is present; both or neither is fine.
  if (o.stack.raw_shape.has_value() != o.stack.raw_dtype.has_value()) {
    return fail("options --raw-shape and --raw-dtype go together: a raw file needs both");
  }
  // The method check reports success as an empty text, unlike the optional used in this function.
  if (const std::string e = check_method_options(o.methods); !e.empty()) return fail(e);
  if (o.folder.empty()) return fail("FOLDER is an empty name");
  // to_run_options copies the region as the crop, so a crop without a region would have nothing to
  // cut to.
  if (o.crop && !o.roi) return fail("--crop needs --roi X,Y,W,H: the region the images hold");
  return std::nullopt;
}

// Returns at the first problem with the action usage_error and its message. The options read up to
// then stay in the result, but they have not passed check_options; only the action run promises
// that.
ParseOutcome parse_arguments(std::span<const std::string> args) {
  ParseOutcome out;
  CliOptions& o = out.options;
  std::vector<std::string> positional;
  // Fills in the shared result and returns a copy of it, so that each error below is a single
  // return statement.
  auto fail = [&out](std::string message) {
    out.action = ParseAction::usage_error;
    out.error = std::move(message);
    return out;
  };

  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and negative numbers that stand where a value is expected are not options.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // After a bare "--" every argument is positional, which allows a folder whose name begins
      // with a dash.
      options_ended = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Only long options are split at an equals sign, and only at the first one: "--out=a=b" gives
    // the name --out and the value "a=b". A short option with one keeps its whole text as its name
    // and ends up unknown.
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }

    if (name == "--help" || name == "-h" || name == "--version" || name == "--quiet" ||
        name == "-q" || name == "--json") {
      if (inline_value) return fail("option " + name + " takes no value");
      // Help and version end the parse at once, so "--help" works without a FOLDER and whatever
      // follows it is not looked at. An error that stands before it is still reported first.
      if (name == "--help" || name == "-h") {
        out.action = ParseAction::help;
        return out;
      }
      if (name == "--version") {
        out.action = ParseAction::version;
        return out;
      }
      if (name == "--json") {
        o.json = true;
      } else {
        o.quiet = true;
      }
      continue;
    }

    std::optional<std::string> given = inline_value;
    // The next argument is taken as the value whatever it looks like, which is how "--start -5"
    // works. It also means that "--out --json" names a folder "--json". An unknown name takes
    // nothing and is refused by apply_option.
    if (option_takes_value(name) && !given) {
      if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
      given = args[++i];
    }
    if (auto error = apply_option(o, name, given)) return fail(std::move(*error));
  }

  // These conflicts are tested again in check_options. Having them here as well reports them ahead
  // of a missing or surplus FOLDER.
  if (o.count && o.variance) return fail("options --count and --variance exclude each other");
  if (o.frames && (o.start != 0 || o.end)) {
    return fail("option --frames names the positions itself: it excludes --start and --end");
  }
  if (o.end && *o.end < o.start) {
    return fail("--end " + std::to_string(*o.end) + " is before --start " +
                std::to_string(o.start));
  }
  if (positional.empty()) return fail("missing FOLDER");
  // Names the first surplus argument; the one before it was taken as the folder.
  if (positional.size() > 1) return fail("unexpected argument " + in_quotes(positional[1]));
  o.folder = positional[0];
  if (auto error = check_options(o)) return fail(std::move(*error));
  out.action = ParseAction::run;
  return out;
}

// Works as a bundle of ordinary settings, not as a lasting mode. Options after it still change
// what it set: "--like-library --format png" writes PNG, while "--format png --like-library" goes
// back to BMP. Fields not listed here, such as the count, the frame selection, the step and the
// output folder, keep their values.
void set_like_library(CliOptions& o) {
  o.palette = PaletteChoice::last;
  o.bad_frames = BadFrames::keep;
  o.order = NameOrder::bytes;
  o.pad = true;
  o.size_from_bad_frames = true;
  o.list_outputs = true;
  o.format = pca::ImageFormat::bmp24;
  o.stretch = pca::Stretch{pca::StretchKind::minmax, 0.0};
  o.curves = false;
  o.plot = false;
  o.html = false;
  o.sheet = false;
  o.crop = false;
  o.normalise = pca::Normalise::none;
  o.roi.reset();
  o.mask.reset();
  // The input reader and the tie rule have no option of their own in apply_option, so a later
  // option there cannot undo these two. The reader also matters in to_run_options, which then
  // rules out reading out of core.
  o.input = pca::FrameInput::library_bmp;
  o.ties = pca::TieRule::library;
  o.bad_pixels = pca::BadPixels::none;
  o.bad_pixels_file.reset();
}

// Renumbers ranges for a listing from which some files were dropped: the dropped positions are cut
// out, and each later one moves down by the number dropped before it. removed must be sorted and
// free of duplicates, because its entries are found by binary search and counted by their place. A
// range that is removed entirely leaves nothing behind.
std::vector<pca::PositionRange> without_positions(const std::vector<pca::PositionRange>& ranges,
                                                  const std::vector<int32_t>& removed) {
  std::vector<pca::PositionRange> out;
  for (const pca::PositionRange& r : ranges) {
    // Held in 64 bits because the steps below go past the end of the range, which may be the
    // largest int32_t.
    int64_t first = r.first;
    // The removed positions inside the range cut it into pieces.
    const auto below = [&removed](int64_t p) {
      return static_cast<int64_t>(std::lower_bound(removed.begin(), removed.end(), p) -
                                  removed.begin());
    };
    // Each turn handles the stretch up to the next removed position. With the range 0-9 and 3 and
    // 4 removed, the first turn gives 0-2, the second finds nothing between 3 and 4, and the third
    // takes 5-9 and moves it down by 2 to 3-7. The result is 0-2 and 3-7; touching pieces are not
    // joined.
    for (auto it = std::lower_bound(removed.begin(), removed.end(), r.first); first <= r.last;
         ++it) {
      // Either the next removed position inside the range or one past its end, so stop itself
      // never belongs to the piece.
      const int64_t stop = it != removed.end() && *it <= r.last ? *it : int64_t{r.last} + 1;
      if (stop > first) {
        // One shift holds for the whole piece, since no removed position lies inside it.
        const int64_t shift = below(first);
        out.push_back(
            {static_cast<int32_t>(first - shift), static_cast<int32_t>(stop - 1 - shift)});
      }
      first = stop + 1;
      // Leaves before the loop would advance the iterator beyond the end of removed.
      if (it == removed.end()) break;
    }
  }
  return out;
}

// Gives an end past any real listing when the user named none. For a start of -5 it is 2147483642,
// which keeps end - start at 2147483647; the plain maximum would make that difference overflow
// int32_t. The sum cannot overflow either, as it adds a negative number to the maximum.
int32_t default_end(int32_t start) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // For a negative start the length end - start must stay representable.
  return start >= 0 ? kMax : kMax + start;
}

// Translates options that have passed check_options. Several flags change sense on the way:
// CliOptions says what is let through, RunOptions what is refused. The mask file, the bad-pixel
// file and the method options are not copied here, so the result does not carry them.
pca::RunOptions to_run_options(const CliOptions& o) {
  pca::RunOptions r;
  r.folder = o.folder;
  r.components = o.count.value_or(kDefaultComponents);
  r.start = o.start;
  r.end = o.end.value_or(default_end(o.start));
  if (o.out) r.output_folder = *o.out;
  if (o.palette == PaletteChoice::grey) {
    std::vector<pca::Color> ramp(256);
    // The factor repeats the level in all three colour bytes: level 128 becomes 0x808080.
    for (uint32_t k = 0; k < 256; ++k) ramp[k] = k * 0x010101u;
    r.palette_override = std::move(ramp);
  }
  r.variance_target = o.variance;
  // Only the automatic choice asks for the 256-entry condition; the grey choice gets the plain
  // rule along with its ramp.
  r.palette_rule = o.palette == PaletteChoice::automatic ? pca::PaletteRule::last_if_256
                                                         : pca::PaletteRule::last;
  r.order = o.order == NameOrder::natural ? pca::ListingOrder::natural : pca::ListingOrder::library;
  r.skip_output_names = !o.list_outputs;
  r.survey_only = o.list;
  // --list switches the refusals off here and in the next two lines, so that bad files can be
  // listed instead of stopping the run. Both fail and skip refuse undecodable frames; only keep
  // lets them through.
  r.refuse_undecodable = !o.list && o.bad_frames != BadFrames::keep;
  r.refuse_mixed_sizes = !o.list && !o.pad;
  r.refuse_size_from_bad_frames = !o.list && !o.size_from_bad_frames;
  // The values are matched to the members by position, so their order must follow the declaration
  // of the output settings.
  r.output = {o.format, o.stretch, o.curves, o.plot, o.reconstruct, o.reconstruct_format};
  r.output.html = o.html;
  r.output.sheet = o.sheet;
  if (o.crop) r.output.crop = o.roi;
  // Rebuilt frames go into one stack unless separate files were asked for; without --reconstruct
  // there is no stack either.
  r.output.reconstruct_stack = o.reconstruct > 0 && !o.reconstruct_files;
  r.max_components = o.max_count;
  // Files outside the selection, of any size or state, neither stop the run nor set the
  // frame size, whatever --bad-frames says; --pad (and --like-library) pads to every listed
  // file as the library does.
  r.size_from_selection = !o.pad;
  r.frame_list = o.frames;
  r.step = o.step;
  r.normalise = o.normalise;
  r.roi = o.roi;
  r.input = o.input;
  r.channel = o.channel;
  r.stack = o.stack;
  // The user's choice counts only when files are read by their content. After --like-library the
  // input is library_bmp, so even "--out-of-core always" becomes never.
  r.out_of_core = o.input == pca::FrameInput::by_content ? o.out_of_core : pca::OutOfCore::never;
  r.ties = o.ties;
  r.bad_pixels = o.bad_pixels;
  return r;
}

std::string help_text() {
  // The defaults, ranges and accepted names in this text are written by hand, while the parsing
  // above and the defaults of CliOptions decide what really happens. A change to one has to be
  // made in the other, as with the 0 < F <= 1 of --variance.
  std::string text = R"(Usage: pcaframes FOLDER [options]
       pcaframes STACK.tif|STACK.npy|STACK.h5[:/DATASET]|STACK.mat [options]
       pcaframes STACK.raw --raw-shape N,H,W --raw-dtype TYPE [options]

Computes principal-component images from the frames of FOLDER, or from the pages of one
multi-page TIFF file, and writes them as 1_PCA.bmp, 2_PCA.bmp, ... (component 1 carries
the most variance) into FOLDER (the TIFF file's folder).

Frames are told apart by their content, not their names: BMP (the 40-byte header and the
108- and 124-byte ones other programs write, RLE, bit fields), PNG (grey, RGB, palette;
8 and 16 bits) and TIFF (8/16-bit unsigned, 32-bit float; grey, RGB; strips or tiles;
uncompressed, LZW, Deflate, PackBits). Samples are analysed at their depth. One run reads
one kind of file with one sample type; other files (no BMP, PNG or TIFF signature) and
hidden ones are left out, and the summary counts them.

Frames are addressed by their 0-based position in the folder listing, names in natural
order (frame2.bmp before frame10.bmp). Files named N_PCA.bmp, the images of an earlier
run, are not listed. Colour frames are analysed on their blue channel alone unless
--channel says otherwise.

Each component's eigenvalue is the squared singular value of the mean-free frame data
(scikit-learn's explained_variance_ times frames - 1); its share is its part of the sum.
Components whose eigenvalue is within rounding of 0 (at most frames x 2.2e-16 x the
largest) are marked "numerically zero": their images show rounding noise only.

Before anything is written the run stops (exit 1) when a selected frame cannot be decoded
or when the selected frames do not all have one size, saying why and how to fix it. Files
outside the selection never stop the run nor set the frame size (unless --pad).

Options:
  --start N         first frame position to analyse (default 0)
  --end N           position just past the last frame to analyse (default: the number
                    of listed files; a larger one is lowered to it, as the summary says)
  --count N         number of component images to write (default 5)
  --variance F      instead of --count: the fewest leading components that carry at
                    least the share F of the variance (0 < F <= 1, e.g. 0.95)
  --out DIR         write the images into DIR (created if missing) instead of FOLDER
  --palette auto    the last listed file's palette when it has 256 entries, otherwise
                    a 256-level grey ramp (default)
  --palette last    the last listed file's palette whatever it holds (the library's)
  --palette grey    always the grey ramp
  --bad-frames fail stop before writing when a selected frame cannot be decoded (default)
  --bad-frames keep keep such frames as the library does (what they become is warned)
  --bad-frames skip leave them out of the listing (later positions move down)
  --pad             let frames of different sizes through, all padded to the largest
                    width and height of every listed file, selected or not, at the right
                    and bottom (the library's behaviour)
  --size-from-bad-frames
                    let a file whose header is rejected or whose data ends early set
                    the padded frame size (the library's behaviour); without it such a
                    file that is wider or taller than every good one stops the run
  --order natural   numbers in names compared by value (default)
  --order bytes     names compared character by character, the library's order
  --list-outputs    list N_PCA.bmp files as frames too (the library's behaviour)
  --channel C       the channel of colour frames: blue (default, the library's), red,
                    green, or luminance (0.2126 R + 0.7152 G + 0.0722 B, as 32-bit float)
  --stack-channel N the channel N (from 0) of an ImageJ or OME hyperstack TIFF, whose
                    frames are its time axis; a hyperstack of several channels is
                    refused without it (--channel picks the colour of RGB frames)
  --slice N         the z-slice N (from 0) of such a hyperstack, likewise
  --raw-shape N,H,W a raw file of N frames of H rows of W samples, frame after frame,
                    row after row, with no header
  --raw-dtype TYPE  its samples: u8, u16le, u16be, f32le or f32be
  --out-of-core auto  when the frames do not fit the memory the run may use, read them in
                    bands of rows, twice (covariance pass, projection pass): the same
                    results in about n x n x 48 bytes plus the components and one band
                    (default; 8- and 16-bit frames, no preprocessing, no --reconstruct)
  --out-of-core always|never  always in bands (a usage error where it cannot), or never
  --step K          every K-th of the selected frames (default 1: all of them)
  --frames LIST     the frames at the positions of LIST instead of --start and --end:
                    positions and ranges separated by commas, e.g. 0-99,120,150-199
                    (positions past the last listed file are warned about and unused)

Preprocessing (by default none, the whole frame: the library's computation):
  --normalise none  each pixel's mean over the selected frames removed, nothing else
                    (default)
  --normalise pixel each pixel's mean-free series also divided by its standard deviation
                    over the selected frames (pixels that never change give 0)
  --normalise frame each frame first standardised over its analysed pixels (mean 0,
                    standard deviation 1), then each pixel's mean removed
  --roi X,Y,W,H     analyse only the W x H pixels from column X, row Y (row 0 at the
                    top; default: the whole frame); it must lie inside the frames
  --mask FILE       analyse only the pixels where the image FILE (BMP, PNG or TIFF, of
                    the frames' size) is not 0 (default: no mask); with --roi, the pixels
                    of both. The images keep the frames' size: pixels left out are black
                    (level 0, the stretch made from the analysed pixels only) and NaN in
                    tiff-float and npy
  --bad-pixels warn hot and noisy pixels (temporal variance at least 4 times their
                    neighbours' and a robust outlier: see the README) are found and the
                    components they dominate named (default)
  --bad-pixels mask the same pixels also left out, as if masked
  --bad-pixels none no search
  --bad-pixels FILE the pixels where the image FILE (as for --mask) is not 0 left out

Output files (into FOLDER or --out):
  --format bmp      N_PCA.bmp, 24-bit, each grey level coloured through the palette, as
                    the library writes them (default)
  --format bmp8     N_PCA.bmp, 8-bit grey: the same levels in a third of the bytes
  --format png      N_PCA.png, 8-bit grey
  --format tiff-float  N_PCA.tif, 32-bit float: the component values as projected,
                    before any stretch
  --format npy      components.npy [components][height][width] float32 as projected,
                    eigenvalues.npy (all of them) and weights.npy [frames][components]
  --stretch S       how values become the grey levels of bmp, bmp8 and png:
                    percentile[:P] clips the P % lowest and the P % highest values first
                    (0 <= P < 50), so that a few extreme pixels cannot squeeze the rest
                    into a handful of levels (default percentile:0.5);
                    minmax: the smallest value black, the largest white (the library's);
                    symmetric[:P]: 0 at the middle grey, the larger clipped tail setting
                    the scale, for diverging palettes (P default 0.5)
  --no-curves       leave out the curves, written by default: weights.csv (position, file
                    name and the weight of each component, one row per selected frame)
                    and eigenvalues.csv (component, eigenvalue, share, cumulative share)
  --plot            also scree.png (shares and the share left after each component, log
                    scale) and weights.png (the first four components' weights against the
                    frame position),
                    drawn by gnuplot (not by default)
  --max-count N     the most component images --variance may write (default 50); a
                    share that needs more stops the run, naming the count it needs
  --crop            with --roi: every image written holds the region alone (components,
                    sheet, page, rebuilt frames) instead of the whole frame
  --sheet           also sheet.png: every component image side by side with its number
                    and share, one grey PNG
  --html            also report.html: one self-contained page with every component image
                    and its share, the scree, the weights, and the series of any pixel
                    clicked, its rebuild from the first k components and the residual
  --report          also report.json: the report that --json prints (not by default)
  --reconstruct K   also every selected frame rebuilt from the first K components and
                    the mean, as the pages of recon.tif (not by default)
  --reconstruct-files
                    the rebuilt frames as one recon_<position>.tif file each instead
  --reconstruct-format float|u16
                    rebuilt frames as 32-bit float TIFF (default) or 16-bit TIFF (values
                    rounded, clamped to 0..65535)
  --like-library    all of the library's behaviours at once: --palette last
                    --bad-frames keep --pad --size-from-bad-frames --order bytes
                    --list-outputs --format bmp --stretch minmax --no-curves, no plots,
                    --normalise none, no --roi and no --mask, and the library's reading:
                    only *.bmp names, through its BMP reader, blue channel; the files
                    written are exactly those of the library's PCA

%METHODS%
Other options:
  --list            print position, name, size, status and selection of every listed
                    file, then stop without computing
  -q, --quiet       print nothing but errors: no progress, warnings or summary (--json
                    and --list still print what they are asked for)
  --json            print the run report as JSON instead of the summary
  -h, --help        show this help and exit
  --version         show the version and exit

Options also take the form --opt=VALUE.

Exit status: 0 success; 1 nothing was written (a check stopped the run, or nothing was
selected) or a file could not be written;
2 usage error, or FOLDER does not exist, is not a folder or cannot be read.
)";
  // Puts the method options in place of the marker line: 10 is the nine characters of %METHODS%
  // plus its line break. The + 1 skips the first character of the method text, which therefore
  // must not be empty. Without the marker in the text above, find would return npos and replace
  // would throw std::out_of_range.
  text.replace(text.find("%METHODS%\n"), 10, std::string(method_help_text() + 1) + "\n");
  return text;
}

std::string version_text() { return std::string("pcaframes ") + PCAFRAMES_VERSION + "\n"; }

}  // namespace pcaframes
