/*
 * Turns the report of a finished run into warnings, errors with an exit code, a text summary and a
 * JSON document. The functions here keep no state and print nothing; they read the report and the
 * options and return what they build. format_json takes the results of collect_warnings and
 * judge_run as arguments, so those two come first. Names meant for people pass through
 * display_name, while the JSON fields receive them as the report holds them.
 */
#include "report_format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "json_writer.h"

namespace pcaframes {
namespace {

// Formats into a fixed buffer first and repeats the call on a larger string if the text did not
// fit. snprintf returns the length without the terminator, so 255 characters still fit in buf,
// while 256 need the second pass.
std::string format(const char* fmt, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  // One extra character leaves room for the terminator, which the resize below removes again.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string in_quotes(std::string_view name) {
  std::string q(1, '\'');
  q += display_name(name);
  q += '\'';
  return q;
}

std::string frame_path(const pca::RunReport& r, const std::string& name) {
  return (std::filesystem::path(r.folder) / name).string();
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string error_detail(const pca::ErrorCluster& e) {
  std::string s = "error " + std::to_string(e.code);
  if (!e.source.empty()) s += ", " + display_name(e.source);
  return s;
}

std::string percent(double share) {
  // A share can be infinite or not a number, for instance after a division by a zero sum; it is
  // shown as "n/a".
  if (!std::isfinite(share)) return "n/a";
  return format("%.2f %%", 100.0 * share);
}

std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Why nothing was selected, naming the positions and the folder as the user gave them.
std::string empty_selection_message(const pca::RunReport& r, const CliOptions& o) {
  const auto listed = static_cast<int64_t>(r.frames.size());
  std::string m = std::string(kMessagePrefix) + "no frames selected: ";
  // The cases run from the most basic cause to the most specific, and the first match decides the
  // message. An empty folder comes first because no choice of positions could help there.
  if (listed == 0) return m + "folder " + in_quotes(o.folder) + " holds no *.bmp files";
  const std::string has = "the folder has " + plural(listed, "frame", "frames");
  if (!o.end) return m + "positions from " + std::to_string(o.start) + " on requested, " + has;
  // Computed in 64 bits, since the difference of two 32-bit positions may not fit in 32. Start -10
  // with end 2147483647 gives 2147483657, which the next test reports as too long.
  const int64_t length = int64_t{*o.end} - o.start;
  if (length > std::numeric_limits<int32_t>::max()) {
    return m + "--start " + std::to_string(o.start) + " to --end " + std::to_string(*o.end) +
           " spans more than 2147483647 positions";
  }
  if (length <= 0) {
    return m + "--end " + std::to_string(*o.end) + " is not past --start " +
           std::to_string(o.start);
  }
  // --end is exclusive, so the message names the position before it: start 3 and end 6 read as
  // "positions 3 to 5", and start 3 with end 4 as the single position 3.
  const int64_t last = int64_t{*o.end} - 1;
  if (last == o.start) return m + "position " + std::to_string(o.start) + " requested, " + has;
  return m + "positions " + std::to_string(o.start) + " to " + std::to_string(last) +
         " requested, " + has;
}

// Writes a complete object, so the caller must have written the key it belongs to just before.
void write_error(JsonWriter& j, const pca::ErrorCluster& e) {
  j.begin_object();
  j.key("status").value(e.status);
  j.key("code").value(e.code);
  j.key("source").value(e.source);
  j.end_object();
}

}  // namespace

// Keeps a name on one line and free of control characters. Backslashes are doubled so that an
// escape can be told from the same characters in the name itself: a real newline shows as \n, a
// backslash followed by n as \\n. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names
// readable.
std::string display_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    // Where char is signed, bytes above 0x7F are negative and would pass the c < 0x20 test below;
    // the unsigned value prevents that.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += format("\\x%02x", static_cast<unsigned>(c));
    } else {
      out += ch;
    }
  }
  return out;
}

bool looks_like_output_name(std::string_view name) {
  constexpr std::string_view suffix = pca::kOutputSuffix;
  // The name must be longer than the suffix, so at least one digit is required. The length test
  // also has to come first, because the subtraction after it would wrap around for a shorter name.
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  for (const char c : name.substr(0, name.size() - suffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string output_folder(const CliOptions& o) { return o.out ? *o.out : o.folder; }

// Warnings come out grouped by kind: unread frames, names that look like output, the
// decomposition, then the palette. A file can appear in both of the first two groups, which is why
// they are separate loops.
std::vector<std::string> collect_warnings(const pca::RunReport& r, const CliOptions& o) {
  std::vector<std::string> w;
  const std::string prefix = std::string(kMessagePrefix) + "warning: ";
  for (const auto& f : r.frames) {
    if (f.status == pca::FrameStatus::read) continue;
    w.push_back(prefix + "frame " + std::to_string(f.position) + " " +
                in_quotes(frame_path(r, f.name)) +
                " not read: " + pca::frame_status_text(f.status) + " (" + error_detail(f.error) +
                ")" + (f.selected ? "; it counts as an all-zero frame" : ""));
  }
  for (const auto& f : r.frames) {
    if (!looks_like_output_name(f.name)) continue;
    w.push_back(prefix + in_quotes(frame_path(r, f.name)) + " at position " +
                std::to_string(f.position) +
                " looks like a component image of an earlier run; it counts as a frame and "
                "shifts the positions of the files listed after it (--out writes elsewhere)");
  }
  // A failed decomposition is reported when frames were selected; with an empty selection,
  // judge_run already gives the reason for the lack of images.
  if (r.eigen_error && r.eigen_error->failed() && r.selection_count > 0) {
    w.push_back(prefix + "the eigen decomposition failed: " + error_detail(*r.eigen_error) +
                "; the component images may be meaningless");
  }
  // Applies when the last file's palette was asked for explicitly and there are images to be
  // affected. The test for listed frames also protects the call to back() below.
  if (o.palette == PaletteChoice::last && r.palette_entries == 0 && !r.outputs.empty() &&
      !r.frames.empty()) {
    w.push_back(prefix + "the last listed file " + in_quotes(frame_path(r, r.frames.back().name)) +
                " has no palette, so every component image is black; use --palette grey");
  }
  return w;
}

// Looks for causes in the order the run would meet them and stops at the first that explains
// everything, so a missing folder does not also produce a "no frames selected" error. Failed
// writes are the exception: each one gets its own message.
Outcome judge_run(const pca::RunReport& r, const CliOptions& o) {
  Outcome out;
  auto fail = [&out](int code, std::string message) {
    // The first failure sets the exit code; later ones add their messages.
    if (out.exit_code == exit_status::kSuccess) out.exit_code = code;
    out.errors.push_back(std::move(message));
  };
  if (!r.folder_listed) {
    fail(exit_status::kUsage,
         std::string(kMessagePrefix) + "cannot read folder " + in_quotes(o.folder));
    return out;
  }
  // Tested before the selection and the outputs, since a run that ended early may have left both
  // empty.
  if (r.out_of_memory) {
    fail(exit_status::kFailure,
         std::string(kMessagePrefix) + "out of memory: the run on " + in_quotes(o.folder) +
             " ended early (" + plural(static_cast<int64_t>(r.frames.size()), "frame", "frames") +
             " listed, " + std::to_string(r.width) + " x " + std::to_string(r.height) +
             " pixels each)");
    return out;
  }
  if (r.selection_count == 0) {
    fail(exit_status::kFailure, empty_selection_message(r, o));
    return out;
  }
  if (r.outputs.empty()) {
    fail(exit_status::kFailure, std::string(kMessagePrefix) + "no component image written into " +
                                    in_quotes(output_folder(o)));
    return out;
  }
  for (const auto& w : r.outputs) {
    if (w.written) continue;
    fail(exit_status::kFailure, std::string(kMessagePrefix) + "cannot write " + in_quotes(w.path) +
                                    ": " + error_detail(w.error));
  }
  return out;
}

std::string format_summary(const pca::RunReport& r, const CliOptions& o) {
  std::string s;
  s += "Folder:     " + display_name(o.folder) + " (" +
       plural(static_cast<int64_t>(r.frames.size()), "frame", "frames") + " listed)\n";
  if (r.selection_count > 0) {
    const auto first = static_cast<std::size_t>(r.selection_start);
    // The count is above 0 here, so the subtraction cannot wrap: start 2 with 3 frames gives last
    // position 4.
    const auto last = first + static_cast<std::size_t>(r.selection_count) - 1;
    s += "Selected:   " + plural(r.selection_count, "frame", "frames");
    // Names are looked up when the whole selection lies within the listing; otherwise the line
    // ends after the count.
    if (last < r.frames.size()) {
      if (first == last) {
        s += ", position " + std::to_string(first) + ": " + display_name(r.frames[first].name);
      } else {
        s += ", positions " + std::to_string(first) + " to " + std::to_string(last) + ": " +
             display_name(r.frames[first].name) + " to " + display_name(r.frames[last].name);
      }
    }
    s += "\n";
  } else {
    s += "Selected:   no frames\n";
  }
  s += "Frame size: " + std::to_string(r.width) + " x " + std::to_string(r.height) + " pixels\n";

  std::string line = "Components: " + std::to_string(r.outputs.size());
  if (o.variance) {
    double carried = 0.0;
    for (const auto& w : r.outputs) carried += w.variance_share;
    line +=
        ", carrying " + percent(carried) + " of the variance (" + percent(*o.variance) + " asked)";
  } else {
    const int32_t asked = o.count.value_or(kDefaultComponents);
    // Explains a shortfall, for example "Components: 3 (5 asked, 3 frames selected)". When the
    // numbers agree nothing is added.
    if (static_cast<std::size_t>(asked) != r.outputs.size()) {
      line += " (" + std::to_string(asked) + " asked, " +
              plural(r.selection_count, "frame", "frames") + " selected)";
    }
  }
  if (!r.outputs.empty()) line += ", in " + display_name(output_folder(o));
  s += line + "\n";

  double cumulative = 0.0;
  for (const auto& w : r.outputs) {
    // Adds up in output order, unwritten images included. Once a share is not a number, the
    // cumulative column reads "n/a" from that line on.
    cumulative += w.variance_share;
    // The strings behind the c_str() pointers are temporaries that live until the end of this
    // statement; format has copied their text by then.
    s += format("  %-12s eigenvalue %-12.6g %9s  cumulative %9s",
                display_name(file_name_of(w.path)).c_str(), w.eigenvalue,
                percent(w.variance_share).c_str(), percent(cumulative).c_str());
    if (!w.written) s += "  NOT WRITTEN";
    s += "\n";
  }
  return s;
}

// Builds the document in one pass, so the order of the calls is the order of the fields. Each key
// is followed by exactly one value, object or array, and each begin needs its matching end. Fields
// that do not apply are written as null instead of being left out, so the set of keys stays the
// same.
std::string format_json(const pca::RunReport& r, const CliOptions& o,
                        const std::vector<std::string>& warnings, const Outcome& outcome) {
  JsonWriter j;
  j.begin_object();
  j.key("folder").value(r.folder);
  j.key("folder_listed").value(r.folder_listed);
  j.key("output_folder").value(r.output_folder);

  j.key("request").begin_object();
  j.key("start").value(o.start);
  if (o.end) {
    j.key("end").value(*o.end);
  } else {
    // Without --end the number of listed files is reported, as the help text describes it, and not
    // the very large position that default_end hands to the pipeline.
    j.key("end").value(static_cast<uint64_t>(r.frames.size()));
  }
  if (o.variance) {
    // The two ways of choosing components exclude each other, so one of these fields is null.
    j.key("components").null();
    j.key("variance").value(*o.variance);
  } else {
    j.key("components").value(o.count.value_or(kDefaultComponents));
    j.key("variance").null();
  }
  j.key("palette").value(o.palette == PaletteChoice::grey ? "grey" : "last");
  j.end_object();

  j.key("frames").begin_array();
  for (const auto& f : r.frames) {
    j.begin_object();
    j.key("position").value(f.position);
    j.key("name").value(f.name);
    j.key("selected").value(f.selected);
    j.key("decoded").value(f.decoded);
    j.key("status").value(pca::frame_status_text(f.status));
    j.key("error");
    write_error(j, f.error);
    j.key("width").value(f.width);
    j.key("height").value(f.height);
    j.end_object();
  }
  j.end_array();

  j.key("selection").begin_object();
  j.key("length").value(r.selection_length);
  j.key("start").value(r.selection_start);
  j.key("count").value(r.selection_count);
  const auto first = static_cast<std::size_t>(r.selection_start);
  // With an empty selection at position 0 this wraps to the largest size_t. That is defined for
  // unsigned numbers, and the count test below keeps the value from being used as an index.
  const std::size_t last = first + static_cast<std::size_t>(r.selection_count) - 1;
  if (r.selection_count > 0 && last < r.frames.size()) {
    j.key("first").value(r.frames[first].name);
    j.key("last").value(r.frames[last].name);
  } else {
    j.key("first").null();
    j.key("last").null();
  }
  j.end_object();

  j.key("width").value(r.width);
  j.key("height").value(r.height);
  j.key("palette_entries").value(static_cast<uint64_t>(r.palette_entries));
  j.key("components").value(r.components);
  j.key("eigenvalues").begin_array();
  for (const double v : r.eigenvalues) j.value(v);
  j.end_array();
  j.key("eigenvalue_sum").value(r.eigenvalue_sum);
  j.key("eigenvectors").begin_array();
  for (const auto& vec : r.eigenvectors) {
    j.begin_array();
    for (const double v : vec) j.value(v);
    j.end_array();
  }
  j.end_array();
  j.key("eigen_error");
  // An absent value is written as null, which differs from an error object whose status is false.
  if (r.eigen_error) {
    write_error(j, *r.eigen_error);
  } else {
    j.null();
  }

  j.key("outputs").begin_array();
  for (const auto& w : r.outputs) {
    j.begin_object();
    j.key("component").value(w.component);
    j.key("path").value(w.path);
    j.key("eigenvalue").value(w.eigenvalue);
    j.key("variance_share").value(w.variance_share);
    j.key("written").value(w.written);
    j.key("error");
    write_error(j, w.error);
    j.end_object();
  }
  j.end_array();

  j.key("seconds").begin_object();
  j.key("read").value(r.seconds_read);
  j.key("decompose").value(r.seconds_decompose);
  j.key("write").value(r.seconds_write);
  j.end_object();
  j.key("out_of_memory").value(r.out_of_memory);

  j.key("warnings").begin_array();
  // These texts arrive finished, with names already escaped by display_name, and are the same
  // strings a caller can print.
  for (const auto& w : warnings) j.value(w);
  j.end_array();
  j.key("errors").begin_array();
  for (const auto& e : outcome.errors) j.value(e);
  j.end_array();
  j.key("exit_code").value(int32_t{outcome.exit_code});
  j.end_object();
  return j.str();
}

}  // namespace pcaframes
