/*
 * Turns the command line into a CliOptions value, and that value into the settings the pipeline
 * runs with. parse_arguments walks the arguments once, storing options as it meets them and
 * collecting everything else as positional, then checks what can be judged once all are known.
 * to_run_options expects the options of a successful parse and fills in defaults for what was left
 * unset. The help and version texts are returned as strings, so printing is left to the caller.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/color.h"

#ifndef PCAFRAMES_VERSION
// A build can define this beforehand; it has to be a string, since version_text joins it to other
// text.
#define PCAFRAMES_VERSION "0.0.0"
#endif

namespace pcaframes {
namespace {

// Reads the whole text as a decimal number or gives nothing: "12x" fails because the parse stops
// before the end. A leading plus is removed first, as from_chars does not accept one. The result
// is 64 bits wide so that the caller can tell 3000000000 from a malformed number and apply its own
// range.
std::optional<int64_t> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, v);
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
  // from_chars also accepts "inf" and "nan", so finiteness needs its own test.
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string in_quotes(std::string_view s) {
  std::string q(1, '\'');
  q.append(s);
  q += '\'';
  return q;
}

}  // namespace

// The outcome starts as a usage error and becomes a run on the last step, so an early exit cannot
// pass for a valid request. When an option is repeated, the later value replaces the earlier one.
ParseOutcome parse_arguments(std::span<const std::string> args) {
  ParseOutcome out;
  CliOptions& o = out.options;
  std::vector<std::string> positional;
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
      // An empty argument also lands here and is rejected after the loop if it is the folder.
      // After "--", names that begin with a dash arrive here too.
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      // The split is at the first equals sign, so "--out=a=b" names the folder "a=b". "--out="
      // yields an empty value, which is different from having none. Short options are not split,
      // so "-q=1" is unknown.
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }

    if (name == "--help" || name == "-h" || name == "--version" || name == "--quiet" ||
        name == "-q" || name == "--json") {
      if (inline_value) return fail("option " + name + " takes no value");
      if (name == "--help" || name == "-h") {
        // Returning at once leaves later arguments unchecked and makes FOLDER unnecessary.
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

    const bool takes_value = name == "--start" || name == "--end" || name == "--count" ||
                             name == "--variance" || name == "--out" || name == "--palette";
    // Tested before a value is fetched, so an unknown option standing last is reported as unknown,
    // not as lacking a value.
    if (!takes_value) return fail("unknown option " + in_quotes(name));
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
      // The next argument is taken whatever it looks like, which is what lets "--start -5" work.
      // Advancing i keeps it from being read again as an option.
      value = args[++i];
    }

    if (name == "--start" || name == "--end" || name == "--count") {
      const auto v = parse_integer(value);
      // The range is tested on the 64-bit number, before the cast below could change it.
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
        if (n < 1) return fail("invalid value " + in_quotes(value) + " for --count: at least 1");
        o.count = n;
      }
    } else if (name == "--variance") {
      const auto v = parse_real(value);
      if (!v || !(*v > 0.0) || *v > 1.0) {
        return fail("invalid value " + in_quotes(value) +
                    " for --variance: expected a share above 0 and at most 1, e.g. 0.95");
      }
      o.variance = *v;
    } else if (name == "--out") {
      if (value.empty()) return fail("option --out needs a folder name");
      o.out = value;
    } else {  // --palette
      if (value == "last") {
        o.palette = PaletteChoice::last;
      } else if (value == "grey" || value == "gray") {
        o.palette = PaletteChoice::grey;
      } else {
        return fail("invalid value " + in_quotes(value) + " for --palette: expected last or grey");
      }
    }
  }

  // Checked after the loop so that the order of the two options does not matter.
  if (o.count && o.variance) return fail("options --count and --variance exclude each other");
  if (positional.empty()) return fail("missing FOLDER");
  if (positional.size() > 1) return fail("unexpected argument " + in_quotes(positional[1]));
  o.folder = positional[0];
  if (o.folder.empty()) return fail("FOLDER is an empty name");
  out.action = ParseAction::run;
  return out;
}

// For start -5 the end is 2147483642 and the length exactly 2147483647. Even the lowest start,
// -2147483648, gives end -1 and that same length.
int32_t default_end(int32_t start) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // For a negative start the length end - start must stay representable.
  return start >= 0 ? kMax : kMax + start;
}

pca::RunOptions to_run_options(const CliOptions& o) {
  pca::RunOptions r;
  r.folder = o.folder;
  // With --variance the count is unset, so this holds the default while variance_target carries
  // the request.
  r.components = o.count.value_or(kDefaultComponents);
  r.start = o.start;
  r.end = o.end.value_or(default_end(o.start));
  if (o.out) r.output_folder = *o.out;
  if (o.palette == PaletteChoice::grey) {
    std::vector<pca::Color> ramp(256);
    // The multiplication repeats k in the three low bytes: 200 (0xC8) becomes 0xC8C8C8, an equal
    // level in every channel.
    for (uint32_t k = 0; k < 256; ++k) ramp[k] = k * 0x010101u;
    r.palette_override = std::move(ramp);
  }
  r.variance_target = o.variance;
  return r;
}

// The defaults quoted in the text are typed by hand; a change to kDefaultComponents has to be
// repeated here.
std::string help_text() {
  return R"(Usage: pcaframes FOLDER [options]

Computes principal-component images from the *.bmp frames of FOLDER and writes them as
1_PCA.bmp, 2_PCA.bmp, ... (component 1 carries the most variance).

Frames are addressed by their 0-based position in the folder listing; every listed file
counts, including component images of an earlier run written into FOLDER.

Options:
  --start N         first frame position to analyse (default 0)
  --end N           position just past the last frame to analyse
                    (default: the number of listed files)
  --count N         number of component images to write (default 5)
  --variance F      instead of --count: the fewest leading components that carry at
                    least the share F of the variance (0 < F <= 1, e.g. 0.95)
  --out DIR         write the images into DIR (created if missing) instead of FOLDER
  --palette last    colour the images through the last listed file's palette (default)
  --palette grey    colour them through a 256-level grey ramp
  -q, --quiet       no progress display
  --json            print the run report as JSON instead of the summary
  -h, --help        show this help and exit
  --version         show the version and exit

Options also take the form --opt=VALUE.

Exit status: 0 success; 1 nothing was written or a file could not be written;
2 usage error, or FOLDER does not exist, is not a folder or cannot be read.
)";
}

std::string version_text() { return std::string("pcaframes ") + PCAFRAMES_VERSION + "\n"; }

}  // namespace pcaframes
