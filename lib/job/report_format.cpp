/*
 * Turns a pca::RunReport and the options behind it into what the user reads: warnings, errors with
 * an exit code, the summary, the frame listing and the JSON report. judge_run and collect_warnings
 * each work from the report on their own, and format_json takes both results, so they have to be
 * called before it. Names that the text builders insert go through display_name, while the JSON
 * takes the strings as they are. save_report stores finished JSON text and is the one place here
 * that writes to disk. The run report itself is not changed by these functions.
 */
#include "report_format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <system_error>

#include "frame_causes.h"
#include "input/array_stack.h"
#include "json_writer.h"
#include "method_report.h"
#include "output/contact_sheet.h"
#include "output/file_store.h"
#include "pipeline/memory_ceiling.h"
#include "summary_rules.h"

namespace pcaframes {
namespace {

// Prints into a 256-byte buffer first. snprintf returns the length the text needs even when it
// cuts it off, so a longer text is printed a second time into a string of the right size plus one
// byte for the terminator, which resize then drops. A formatting error gives an empty string. The
// arguments pass through C varargs, so a std::string has to be handed over as c_str().
std::string format(const char* fmt, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  // A length of exactly 256 must not pass here, because only 255 characters fit beside the
  // terminator.
  if (static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "X,Y,W,H", as --roi takes it.
std::string roi_text(const pca::Roi& roi) {
  return std::to_string(roi.x) + "," + std::to_string(roi.y) + "," + std::to_string(roi.width) +
         "," + std::to_string(roi.height);
}

// The name is escaped before it is quoted, so a newline in a file name cannot split a message into
// two lines. A quote inside the name stays as it is.
std::string in_quotes(std::string_view name) {
  std::string q(1, '\'');
  q += display_name(name);
  q += '\'';
  return q;
}

// Rebuilds a frame's path from its listed name. In a folder of frames that is folder/name. For a
// stack r.folder is the file itself, so the name is joined to the file's parent folder instead.
std::string frame_path(const pca::RunReport& r, const std::string& name) {
  // A stack's pages are named after the file, in the folder that holds it.
  std::filesystem::path folder(r.folder);
  // Without this split the parent of "/scans/a.h5:/data" would be "/scans/a.h5:" and not "/scans".
  if (r.stack) {
    // "FILE.h5:/data" names a dataset of FILE.h5.
    if (auto split = pca::split_dataset_path(r.folder)) folder = split->first;
  }
  return ((r.stack ? folder.parent_path() : folder) / name).string();
}

// The first five of positions q = x * H + y as "(x,y), ..." (row 0 at the top), with ", ..."
// when there are more.
std::string first_pixels(const std::vector<std::size_t>& positions, std::size_t height) {
  std::string first;
  const std::size_t shown = std::min<std::size_t>(positions.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    // With a height of 100, position 250 is printed as (2,50). The height must not be 0; both
    // callers in collect_warnings test that first.
    const std::size_t q = positions[i];
    first +=
        (i > 0 ? ", (" : "(") + std::to_string(q / height) + "," + std::to_string(q % height) + ")";
  }
  if (shown < positions.size()) first += ", ...";
  return first;
}

// Only 1 takes the singular, so 0 gives "0 frames". The words may carry a verb along, as in "pixel
// has" and "pixels have".
std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An empty source leaves only the number, as in "error 7"; otherwise the escaped source follows
// after a comma.
std::string error_detail(const pca::ErrorCluster& e) {
  std::string s = "error " + std::to_string(e.code);
  if (!e.source.empty()) s += ", " + display_name(e.source);
  return s;
}

// Names at most ten and counts the rest: 13 names give ten quoted ones and "and 3 more". An empty
// list gives an empty string, so a caller that builds a sentence around the result has to test for
// that first.
std::string quoted_list(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 10;
  std::string s;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) s += ", ";
    s += in_quotes(names[i]);
  }
  if (names.size() > kShown) {
    s += " and " + std::to_string(names.size() - kShown) + " more (--list shows them all)";
  }
  return s;
}

// A position outside the listing gives a default FrameReport instead of an access past the end. A
// negative position becomes a huge std::size_t in the cast and fails the same comparison.
pca::FrameReport frame_at(const pca::RunReport& r, int32_t position) {
  const auto at = static_cast<std::size_t>(position);
  return at < r.frames.size() ? r.frames[at] : pca::FrameReport{};
}

std::string size_text(uint32_t w, uint32_t h) {
  return std::to_string(w) + " x " + std::to_string(h);
}

// Output names N_PCA.bmp with N > m (no leading zero) in the output folder, by number.
std::vector<std::string> stale_outputs(const std::string& folder, std::size_t m) {
  // Keyed by number, so the names come out in numeric order, 9_PCA.bmp before 10_PCA.bmp, whatever
  // order the directory is read in.
  std::map<uint64_t, std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? std::string("/") : folder, ec);
  // A folder that cannot be listed gives no names instead of an exception, so the warning about
  // old files is left out and the rest of the report still appears.
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!looks_like_output_name(name) || name[0] == '0') continue;
    const std::string digits =
        name.substr(0, name.size() - std::string_view(pca::kOutputSuffix).size());
    // Eighteen digits stay below 10^18 and fit into uint64_t; a longer run of digits could make
    // std::stoull throw.
    if (digits.size() > 18) continue;
    const uint64_t k = std::stoull(digits);
    // With m = 5, 5_PCA.bmp is passed over and 6_PCA.bmp is kept.
    if (k > m) found.emplace(k, name);
  }
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& [k, name] : found) names.push_back(std::move(name));
  return names;
}

// The selected frames the run stopped for, grouped by cause in order of first appearance.
struct CauseGroup {
  // Taken from the first frame that has this key; later frames of the group add only their names.
  FrameCause cause;
  std::vector<std::string> names;
};
// Why a frame was not read: from its BMP header on the BMP paths, from the reader's message
// for PNG and TIFF frames.
FrameCause frame_cause(const pca::RunReport& r, const pca::FrameReport& f) {
  // The header is inspected at the frame's own path, which needs a file for each frame. The frames
  // of a stack share one file, so they take the branch below whatever their kind.
  if (r.frame_kind == pca::FrameKind::bmp && !r.stack) {
    return cause_of(f, inspect_header(frame_path(r, f.name)));
  }
  const std::string kind = pca::frame_kind_name(r.frame_kind);
  // The reader's own reason ("<name>: 16-bit samples of format 2 ..."), when it gave one.
  std::string reason = pca::frame_status_text(f.status);
  const std::string& source = f.error.source;
  const std::string named = f.name + ": ";
  // The text after "<name>: " replaces the general status text. An empty name would match the
  // first ": " of any message, and a message that ends right after the colon would leave an empty
  // reason, so in both cases the general text stays.
  if (const std::size_t at = source.find(named);
      !f.name.empty() && at != std::string::npos && at + named.size() < source.size()) {
    reason = source.substr(at + named.size());
  }
  // The reason comes first because it is the key: group_causes puts frames with the same reason
  // into one group.
  return {reason, kind + " files that " + r.reader + " cannot read (" + reason + ")",
          "check them or export them again", "no pixel is read; it counts as an all-zero frame"};
}

std::vector<CauseGroup> group_causes(const pca::RunReport& r,
                                     const std::vector<int32_t>& positions) {
  // Frames are matched by the key of their cause alone, with a linear search through the groups so
  // far. Each position costs one call of frame_cause, which for a folder of BMP files inspects the
  // header again.
  std::vector<CauseGroup> groups;
  for (const int32_t p : positions) {
    const pca::FrameReport f = frame_at(r, p);
    const FrameCause c = frame_cause(r, f);
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const CauseGroup& x) { return x.cause.key == c.key; });
    if (g == groups.end()) {
      groups.push_back({c, {}});
      // push_back may have moved the groups to new storage, so the iterator is taken again before
      // it is used.
      g = groups.end() - 1;
    }
    g->names.push_back(f.name);
  }
  return groups;
}

std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Why nothing was selected, naming the positions and the folder as the user gave them.
std::string empty_selection_message(const pca::RunReport& r, const CliOptions& o) {
  const auto listed = static_cast<int64_t>(r.frames.size());
  std::string m = std::string(kMessagePrefix) + "no frames selected: ";
  // The empty listing is handled first, since the messages further down measure the request
  // against the frames that are there.
  if (listed == 0) {
    return m + "folder " + in_quotes(o.folder) +
           (r.input == pca::FrameInput::by_content ? " holds no BMP, PNG or TIFF files"
                                                   : " holds no *.bmp files");
  }
  const std::string has = "the folder has " + plural(listed, "frame", "frames");
  if (o.frames)
    return m + "--frames " + in_quotes(o.frames_text) + " names no position below " +
           std::to_string(listed) + ", " + has;
  if (!o.end) return m + "positions from " + std::to_string(o.start) + " on requested, " + has;
  // Widened to 64 bits because the difference can leave the range of int32_t: a start of -1 and an
  // end of 2147483647 are 2147483648 positions apart. Such a length gets the message below instead
  // of wrapping to a negative one.
  const int64_t length = int64_t{*o.end} - o.start;
  if (length > std::numeric_limits<int32_t>::max()) {
    return m + "--start " + std::to_string(o.start) + " to --end " + std::to_string(*o.end) +
           " spans more than 2147483647 positions";
  }
  if (length <= 0) {
    return m + "--end " + std::to_string(*o.end) + " is not past --start " +
           std::to_string(o.start);
  }
  // The end is exclusive, so --start 4 --end 5 asks for position 4 alone and gets the singular
  // wording. The length is at least 1 here, which keeps last from falling below the start.
  const int64_t last = int64_t{*o.end} - 1;
  if (last == o.start) return m + "position " + std::to_string(o.start) + " requested, " + has;
  return m + "positions " + std::to_string(o.start) + " to " + std::to_string(last) +
         " requested, " + has;
}

// Writes only the value, so the caller has to write the key first, as each call here does.
void write_error(JsonWriter& j, const pca::ErrorCluster& e) {
  j.begin_object();
  j.key("status").value(e.status);
  j.key("code").value(e.code);
  j.key("source").value(e.source);
  j.end_object();
}

}  // namespace

// Makes a name printable on one line. Backslash, newline, tab and carriage return become
// two-character escapes, other control bytes a \x code of two hex digits. The backslash is doubled
// so that an escape cannot be mistaken for the same characters in the name itself. Bytes from 0x80
// on pass unchanged, which keeps UTF-8 names readable.
std::string display_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under c < 0x20,
    // so the comparisons use the unsigned value.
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

// True for one or more digits followed by pca::kOutputSuffix. A name no longer than the suffix is
// refused before the subtraction, which would otherwise wrap around for a shorter name. Leading
// zeros pass here; stale_outputs drops those names itself.
bool looks_like_output_name(std::string_view name) {
  constexpr std::string_view suffix = pca::kOutputSuffix;
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  for (const char c : name.substr(0, name.size() - suffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An explicit --out wins. Without it the outputs go into the input folder, or beside the input
// when that is a regular file read by content: "scans/a.tif" gives "scans", and "a.tif" gives ".",
// because its parent path is empty.
std::string output_folder(const CliOptions& o) {
  if (o.out) return *o.out;
  // A multi-page TIFF file's components go beside it.
  std::error_code ec;
  // With the error code overload a path that cannot be examined counts as no regular file instead
  // of throwing.
  if (o.input == pca::FrameInput::by_content && std::filesystem::is_regular_file(o.folder, ec)) {
    const std::filesystem::path parent = std::filesystem::path(o.folder).parent_path();
    return parent.empty() ? std::string(1, '.') : parent.string();
  }
  return o.folder;
}

// The decomposition's failure as the error record the report shows.
static pca::ErrorCluster eigen_record(const pca::RunReport& r) {
  // A status of true marks a failure, the same sense in which save_report tests it.
  return pca::ErrorCluster{true, r.eigen_code, pca::kEigenvectorsErrorMessage};
}

// Gathers the warnings in a fixed order: unread frames, listing and pixels, names and order,
// decomposition, palette, components that are zero, and files of earlier runs. Each block has its
// own condition, so one run can give several of them. They do not touch the exit code, which
// judge_run settles on its own.
std::vector<std::string> collect_warnings(const pca::RunReport& r, const CliOptions& o) {
  std::vector<std::string> w;
  const std::string prefix = std::string(kMessagePrefix) + "warning: ";
  // This also holds for a run that was only asked to survey the folder. judge_run reports no
  // errors for such a run, so the test on RunStatus::surveyed below keeps the warnings about its
  // selected frames.
  const bool stopped = r.outcome.at_check_point();
  for (const auto& f : r.frames) {
    // Tested before the status, because a frame that was read successfully can still have such
    // pixels and the next test moves on from it.
    if (f.past_palette > 0) {
      w.push_back(prefix + "frame " + std::to_string(f.position) + " " +
                  in_quotes(frame_path(r, f.name)) + ": " +
                  plural(static_cast<int64_t>(f.past_palette), "pixel has", "pixels have") +
                  " a palette index past the file's palette (read as black)");
    }
    if (f.status == pca::FrameStatus::read) continue;
    // A run that stopped names the selected ones in its errors.
    if (stopped && f.selected && r.outcome.status != pca::RunStatus::surveyed) continue;
    const std::string path = frame_path(r, f.name);
    const FrameCause cause = frame_cause(r, f);
    // A top-down file gets wording of its own, chosen by the key of its cause, in place of the
    // general status text.
    const std::string status = cause.key == "top-down" ? "top-down files are not supported"
                                                       : pca::frame_status_text(f.status);
    std::string line = prefix;
    line += "frame " + std::to_string(f.position) + " " + in_quotes(path);
    line += " not read: " + status + " (" + error_detail(f.error) + ")";
    // What the frame counts as in the result is told only for a selected frame, and only when the
    // run did not end at a check point.
    if (f.selected && !stopped) line += "; " + cause.effect;
    w.push_back(std::move(line));
  }
  if (r.listed_past_end > 0) {
    w.push_back(prefix + plural(r.listed_past_end, "position", "positions") + " of --frames " +
                in_quotes(o.frames_text) + (r.listed_past_end == 1 ? " is" : " are") +
                " past the last listed frame (position " +
                std::to_string(static_cast<int64_t>(r.frames.size()) - 1) + ") and not used");
  }
  if (!r.non_finite_positions.empty() && r.height > 0) {
    const std::string first = first_pixels(r.non_finite_positions, r.height);
    w.push_back(
        prefix +
        plural(static_cast<int64_t>(r.non_finite_positions.size()), "pixel holds", "pixels hold") +
        " a NaN or an infinity in a selected frame, left out as if masked: (x,y) " + first +
        "; the float outputs hold NaN there");
  }
  if (!r.bad_pixels.empty() && r.height > 0) {
    const std::string first = first_pixels(r.bad_pixels, r.height);
    std::string line = prefix +
                       plural(static_cast<int64_t>(r.bad_pixels.size()), "hot or noisy pixel",
                              "hot or noisy pixels") +
                       " (temporal variance far above the neighbours') at (x,y) " + first;
    if (o.bad_pixels == pca::BadPixels::mask) {
      line += ": left out as if masked (--bad-pixels mask)";
    } else if (r.bad_pixel_components.empty()) {
      line += "; they dominate no component (--bad-pixels mask leaves them out)";
    } else {
      line += "; they hold ";
      for (std::size_t i = 0; i < r.bad_pixel_components.size(); ++i) {
        // Each pair holds a component number and the share as a fraction, printed in whole
        // percent: 0.347 becomes 35 %.
        const auto& [k, share] = r.bad_pixel_components[i];
        if (i > 0) line += ", ";
        line += std::to_string(static_cast<int>(std::lround(share * 100.0))) + " % of component " +
                std::to_string(k) + "'s energy";
      }
      line += " (--bad-pixels mask leaves them out)";
    }
    w.push_back(std::move(line));
  }
  if (r.excluded_names > 0) {
    w.push_back(prefix + "left out " +
                plural(r.excluded_names, "frame that cannot", "frames that cannot") +
                " be decoded (--bad-frames skip); the positions after them moved down");
  }
  // A second pass over the frames, so that these warnings follow those about unread frames. It
  // covers read frames too, which the first loop leaves early.
  for (const auto& f : r.frames) {
    if (!looks_like_output_name(f.name)) continue;
    w.push_back(prefix + in_quotes(frame_path(r, f.name)) + " at position " +
                std::to_string(f.position) +
                " looks like a component image of an earlier run; it counts as a frame and "
                "shifts the positions of the files listed after it (--out writes elsewhere)");
  }
  // Only when the order was left to its default and it changes which files are analysed.
  if (!o.order_given && o.order == NameOrder::natural && orders_select_different_frames(r)) {
    w.push_back(prefix +
                "positions follow natural order (numbers in names compared by value), which "
                "differs from the library's order on this folder; --order bytes gives the "
                "library's positions");
  }
  // With nothing selected there was nothing to decompose, and a numerical library that could not
  // be opened is reported by judge_run as an error, so neither case gets this warning.
  if (r.eigen_code != 0 && r.selection_count > 0 &&
      r.outcome.status != pca::RunStatus::library_unavailable) {
    w.push_back(prefix + "the eigen decomposition failed: " + error_detail(eigen_record(r)) +
                "; the component images may be meaningless");
  }
  // Only an explicit --palette last is looked at, since the automatic choice takes a palette only
  // when it has 256 entries. Without outputs there is no image to warn about, and the test for
  // listed frames makes back() valid.
  if (o.palette == PaletteChoice::last && r.palette_entries == 0 && !r.outputs.empty() &&
      !r.frames.empty()) {
    w.push_back(prefix + "the last listed file " + in_quotes(frame_path(r, r.frames.back().name)) +
                " has no palette, so every component image is black; use --palette grey");
  } else if (o.palette == PaletteChoice::last && r.palette_entries != 256 && !r.outputs.empty() &&
             !r.frames.empty()) {
    w.push_back(prefix + "the last listed file " + in_quotes(frame_path(r, r.frames.back().name)) +
                " has a palette of " + std::to_string(r.palette_entries) +
                " entries, so the component images show only its colours; use --palette grey");
  }
  std::vector<int32_t> zero;
  for (const auto& out : r.outputs) {
    if (out.numerically_zero) zero.push_back(out.component);
  }
  if (!zero.empty()) {
    // Only the first and the last number are printed, so 4, 5 and 6 become "components 4 to 6".
    // The wording relies on the zero components being consecutive.
    std::string which = zero.size() == 1 ? "component " + std::to_string(zero.front())
                                         : "components " + std::to_string(zero.front()) + " to " +
                                               std::to_string(zero.back());
    w.push_back(
        prefix + which + (zero.size() == 1 ? " is" : " are") +
        " numerically zero (eigenvalue at most " + format("%.3g", r.zero_threshold) +
        ", rounding of 0): " + (zero.size() == 1 ? "its image shows" : "their images show") +
        " rounding noise, not structure");
  }
  // The number of outputs is the highest component number this run accounts for, and it is what
  // stale_outputs compares against. A run without outputs does not scan the folder at all.
  if (!r.outputs.empty()) {
    const std::vector<std::string> stale = stale_outputs(r.output_folder, r.outputs.size());
    if (!stale.empty()) {
      w.push_back(prefix + quoted_list(stale) + " in " + in_quotes(output_folder(o)) +
                  (stale.size() == 1 ? " is" : " are") +
                  " left from an earlier run with more components and not part of this run "
                  "(not deleted)");
    }
  }
  return w;
}

namespace {

// A run refused for want of memory before anything was allocated: which frames, what they
// need, what the process may have and the options that need less.
std::string memory_refusal_text(const pca::RunReport& r, const CliOptions& o) {
  // Dereferenced without a test: judge_run calls this only for RunStatus::memory_refused, and that
  // status has to come with the shortage filled in.
  const pca::MemoryShortage& m = *r.outcome.shortage;
  const auto n = static_cast<int64_t>(r.selected_positions.size());
  std::string frames = plural(n, "selected frame", "selected frames");
  if (n > 0) {
    frames += " (positions " + std::to_string(r.selected_positions.front());
    if (n > 1) frames += " to " + std::to_string(r.selected_positions.back());
    frames += ")";
  }
  // The advice at the end depends on what the memory was needed for. For the covariance, a region
  // or a mask is not offered as a remedy; for any other need both are.
  return std::string(kMessagePrefix) + "not enough memory for the run on " + in_quotes(o.folder) +
         ", nothing was read or written: the " + frames + " of " + std::to_string(r.width) + " x " +
         std::to_string(r.height) + " pixels need " + pca::detail::byte_text(m.needed) + " for " +
         m.needed_for + ", and the process may have " + pca::detail::byte_text(m.ceiling) + " (" +
         m.ceiling_from + "); " +
         (m.needed_for == "the covariance"
              ? "fewer frames (--step, --frames) or fewer components (--count) need less"
              : "a region (--roi) or a mask (--mask), fewer frames (--step, --frames) or fewer "
                "components (--count) need less");
}

}  // namespace

// The frames whose size is not the most common one, each with its size (those of one size
// together), and which of them sets the padded width or height.
std::string odd_sized_frames(const pca::RunReport& r, const pca::RunStop& st, bool selected_only) {
  constexpr std::size_t kShown = 5;
  std::vector<const pca::FrameReport*> odd;
  // Cleared as soon as two of the odd frames differ in size. While it holds, the size is given
  // once at the end, as in "'a' (position 1) and 'b' (position 2) are 640 x 480", instead of after
  // each name.
  bool one_size = true;
  for (const auto& f : r.frames) {
    // A frame of 0 x 0 has no size to compare and is passed over; stop_errors leaves such frames
    // out of its count as well.
    if ((f.width == 0 && f.height == 0) || (selected_only && !f.selected)) continue;
    if (f.width == st.common_width && f.height == st.common_height) continue;
    if (!odd.empty() && (f.width != odd[0]->width || f.height != odd[0]->height)) {
      one_size = false;
    }
    odd.push_back(&f);
  }
  const auto item = [&](const pca::FrameReport& f, bool with_size) {
    std::string s = in_quotes(f.name) + " (position " + std::to_string(f.position) + ")";
    const bool w = f.position == st.sets_width;
    const bool h = f.position == st.sets_height;
    // The wording about padding is for a frame that sets exactly one of the two dimensions. An 800
    // x 600 frame that sets only the width gives "sets the padded width 800 (800 x 600)". A frame
    // that sets both is described by its size like the others.
    if (w != h) {
      s += w ? " sets the padded width " + std::to_string(f.width)
             : " sets the padded height " + std::to_string(f.height);
      s += " (" + size_text(f.width, f.height) + ")";
    } else if (with_size) {
      s += " is " + size_text(f.width, f.height);
    }
    return s;
  };
  std::string s;
  const bool together = one_size && odd.size() > 1;
  for (std::size_t i = 0; i < odd.size() && i < kShown; ++i) {
    // "and" stands before the last name only when every name is shown: three names give "a, b and
    // c", while seven give five names separated by commas and then "and 2 more".
    if (i > 0) s += i + 1 == std::min(odd.size(), kShown) && odd.size() <= kShown ? " and " : ", ";
    s += item(*odd[i], !together);
  }
  if (odd.size() > kShown) {
    s += " and " + std::to_string(odd.size() - kShown) + " more (--list shows them all)";
  }
  if (together) s += " are " + size_text(odd[0]->width, odd[0]->height);
  return s;
}

// Why a run stopped at a check point: every finding, one line each.
void stop_errors(const pca::RunReport& r, const CliOptions& o,
                 const std::function<void(std::string)>& say) {
  // The three findings below are tested independently, so undecodable frames, a size set by a bad
  // frame and mixed sizes can be reported together. The exit code is not touched here; it comes
  // from the run status in judge_run.
  const pca::RunStop& st = r.outcome.stop;
  for (const CauseGroup& g : group_causes(r, st.undecodable)) {
    const auto n = static_cast<int64_t>(g.names.size());
    say(std::string(kMessagePrefix) + plural(n, "selected frame", "selected frames") +
        " cannot be decoded: " + g.cause.found + "; " + g.cause.fix + ": " + quoted_list(g.names));
  }
  // Said once after the groups, because these two options apply whatever the cause was.
  if (!st.undecodable.empty()) {
    say(std::string(kMessagePrefix) +
        "nothing written; --bad-frames skip leaves such frames out, --bad-frames keep "
        "keeps them as the library does");
  }
  // A negative position means that no bad frame set the size. Position 0 is a real frame, so the
  // test has to include it.
  if (st.size_set_by_bad_frame >= 0) {
    const pca::FrameReport bad = frame_at(r, st.size_set_by_bad_frame);
    say(std::string(kMessagePrefix) + "the padded frame size " + size_text(r.width, r.height) +
        " is set by " + in_quotes(bad.name) + " (position " + std::to_string(bad.position) + "), " +
        (bad.status == pca::FrameStatus::truncated ? "whose pixel data ends early"
                                                   : "whose header is rejected") +
        ", which declares " + size_text(bad.width, bad.height) +
        "; nothing written; --size-from-bad-frames lets such a file set the size as the "
        "library does");
  }
  if (st.mixed_sizes) {
    // Only the selected frames were compared (sizes are checked without --pad alone);
    // --pad pads to every listed file, as the library does, a bad one only when it may
    // set the size.
    int64_t sized = 0;
    uint32_t pad_width = 0, pad_height = 0;
    for (const auto& f : r.frames) {
      // Counts the selected frames with a known size, the total in "most frames (7 of 10)". The
      // padded size below is taken over the unselected frames too.
      if (f.selected) sized += (f.width != 0 || f.height != 0) ? 1 : 0;
      const bool bad =
          f.status == pca::FrameStatus::header_rejected || f.status == pca::FrameStatus::truncated;
      if (bad && !o.size_from_bad_frames) continue;
      // Width and height are maximised separately, so the padded size may belong to no single
      // frame: 800 x 600 and 640 x 720 give 800 x 720.
      pad_width = std::max(pad_width, f.width);
      pad_height = std::max(pad_height, f.height);
    }
    const std::string who = odd_sized_frames(r, st, true);
    say(std::string(kMessagePrefix) + "the listed frames do not all have one size: " + who +
        ", while most frames (" + std::to_string(st.common_count) + " of " + std::to_string(sized) +
        ") are " + size_text(st.common_width, st.common_height) +
        "; nothing written; --pad pads every frame to " + size_text(pad_width, pad_height) +
        " as the library does");
  }
}

// Turns the run status into an exit code and error messages. A run that ended early returns from
// within the switch. The three statuses that break out of it are judged by what was selected,
// whether the library opened, and what was written, in that order, so that a cause is reported
// before its consequences. A failed decomposition adds no message here; collect_warnings names it.
Outcome judge_run(const pca::RunReport& r, const CliOptions& o) {
  Outcome out;
  const pca::RunOutcome& ended = r.outcome;
  out.exit_code = exit_status_of(ended.status);
  const auto say = [&out](std::string message) { out.errors.push_back(std::move(message)); };
  // A run that went through fails by its files.
  auto fail = [&out](int code, std::string message) {
    // Only a success code is replaced, so a failure code that came from the run status is kept.
    // say, in contrast, leaves the code alone.
    if (out.exit_code == exit_status::kSuccess) out.exit_code = code;
    out.errors.push_back(std::move(message));
  };
  switch (ended.status) {
    case pca::RunStatus::resource_shortage:
      // Not a property of the folder or of a frame: the system was short of descriptors or
      // memory for opening files, also when they were opened one at a time.
      say(std::string(kMessagePrefix) + "the run on " + in_quotes(o.folder) +
          " ended early, nothing written: " + ended.cause.source +
          " (the files were opened again on fewer threads and one at a time; raise the "
          "limit of open files, ulimit -n, or end what holds them)");
      return out;
    case pca::RunStatus::folder_not_listed:
      say(std::string(kMessagePrefix) + "cannot read folder " + in_quotes(o.folder));
      return out;
    case pca::RunStatus::input_refused:
      say(std::string(kMessagePrefix) + "cannot analyse " + in_quotes(o.folder) + ": " +
          ended.message);
      return out;
    case pca::RunStatus::option_refused:
      say(std::string(kMessagePrefix) + ended.message);
      return out;
    case pca::RunStatus::memory_refused:
      say(memory_refusal_text(r, o));
      return out;
    case pca::RunStatus::out_of_memory:
      say(std::string(kMessagePrefix) + "out of memory: the run on " + in_quotes(o.folder) +
          " ended early (" + plural(static_cast<int64_t>(r.frames.size()), "frame", "frames") +
          " listed, " + std::to_string(r.width) + " x " + std::to_string(r.height) +
          " pixels each)");
      return out;
    case pca::RunStatus::too_many_components:
      // %.12g prints 0.95 as "0.95", where std::to_string would give "0.950000".
      say(std::string(kMessagePrefix) + "--variance " + format("%.12g", o.variance.value_or(0.0)) +
          " needs " + std::to_string(ended.components_needed) +
          " components, more than --max-count " + std::to_string(o.max_count) +
          "; nothing written (--max-count " + std::to_string(ended.components_needed) +
          " writes them)");
      return out;
    // A survey adds no error message; its exit code is the one exit_status_of gives for the
    // status.
    case pca::RunStatus::surveyed:
      return out;
    case pca::RunStatus::stopped:
      stop_errors(r, o, say);
      return out;
    case pca::RunStatus::library_unavailable:
    case pca::RunStatus::completed:
    case pca::RunStatus::eigen_failed:
      break;
  }
  // An empty selection leaves no outputs either, so it is tested before them; otherwise the
  // message would say only that nothing was written and not why.
  if (r.selection_count == 0) {
    fail(exit_status::kFailure, empty_selection_message(r, o));
    return out;
  }
  if (ended.status == pca::RunStatus::library_unavailable) {
    fail(exit_status::kFailure,
         std::string(kMessagePrefix) + "cannot open the numerical library " +
             in_quotes(ended.cause.source) +
             " (BLAS/LAPACK), so nothing was computed; install the Debian packages libopenblas0 "
             "and liblapacke (apt-get install libopenblas0 liblapacke)");
    return out;
  }
  if (r.outputs.empty()) {
    fail(exit_status::kFailure, std::string(kMessagePrefix) + "no component image written into " +
                                    in_quotes(output_folder(o)));
    return out;
  }
  // The component images (components.npy once for all of them), then the other files.
  std::string last_failed;
  for (const auto& w : r.outputs) {
    // Components kept in one file share its path, and comparing with the last failure reports that
    // file once. This works as long as such outputs stand next to each other in the list.
    if (w.written || w.path == last_failed) continue;
    last_failed = w.path;
    fail(exit_status::kFailure, std::string(kMessagePrefix) + "cannot write " + in_quotes(w.path) +
                                    ": " + error_detail(w.error));
  }
  for (const auto& f : r.files) {
    // Failures of these two kinds were reported by the loop above, through r.outputs.
    if (f.written || f.kind == pca::FileKind::component_image ||
        f.kind == pca::FileKind::components_npy) {
      continue;
    }
    fail(exit_status::kFailure, std::string(kMessagePrefix) + "cannot write " + in_quotes(f.path) +
                                    ": " + error_detail(f.error));
  }
  return out;
}

// Blue is returned after the switch, so a value outside the enum still gives a name. As there is
// no default label, a compiler with -Wswitch can point out a channel added later.
const char* channel_name(pca::Channel c) {
  switch (c) {
    case pca::Channel::red:
      return "red";
    case pca::Channel::green:
      return "green";
    case pca::Channel::luminance:
      return "luminance";
    case pca::Channel::blue:
      break;
  }
  return "blue";
}

// Used for the "Frames:" line of the summary and for the "summary" field in the JSON, so a change
// of wording shows in both. The channel is named only for colour frames, and the layout only when
// there is one.
std::string frames_text(const pca::RunReport& r) {
  std::string s =
      std::to_string(r.selection_count) + " x " + pca::sample_type_name(r.sample_type) + " ";
  s += r.colour ? std::string("colour (") + channel_name(r.channel) + " channel) " : "grey ";
  s += pca::frame_kind_name(r.frame_kind);
  if (r.stack)
    s += r.frame_kind == pca::FrameKind::tiff ? " pages of one file" : " frames of one file";
  s += " (" + r.reader;
  if (!r.layout.empty()) s += "; " + r.layout;
  s += ")";
  return s;
}

// A multi-page TIFF's frames are its pages; a container's are frames.
static bool pages_of_tiff(const pca::RunReport& r) {
  return r.stack && r.frame_kind == pca::FrameKind::tiff;
}

// Builds the summary line by line and leaves out the lines that do not apply to the run. One pass
// over r.outputs gives the component rows, and one over r.files sorts the other written files into
// groups. The labels carry their own padding, with 12 characters as the common width, so a new
// label has to bring its spaces along.
std::string format_summary(const pca::RunReport& r, const CliOptions& o, double elapsed_seconds) {
  std::string s;
  s += (r.stack ? "Stack:      " : "Folder:     ") + display_name(o.folder) + " (" +
       plural(static_cast<int64_t>(r.frames.size()), pages_of_tiff(r) ? "page" : "frame",
              pages_of_tiff(r) ? "pages" : "frames") +
       (r.stack ? "" : " listed");
  if (r.skipped_output_names > 0) {
    s += "; " + plural(r.skipped_output_names, "component image", "component images") +
         " of an earlier run not listed";
  }
  if (r.excluded_names > 0) {
    s += "; " + plural(r.excluded_names, "undecodable frame", "undecodable frames") + " left out";
  }
  if (r.other_files > 0) {
    s += "; " + plural(r.other_files, "other file", "other files") +
         " (no BMP, PNG or TIFF) left out";
  }
  s += ")\n";
  // With --frames or a step above 1 the positions can have gaps, so they are printed from
  // selected_positions. A plain range needs only its start and count.
  const bool listed = o.frames || o.step > 1;
  if (r.selection_count > 0 && listed) {
    s += "Selected:   " + plural(r.selection_count, "frame", "frames") + ", position" +
         (r.selection_count == 1 ? " " : "s ") + positions_text(r.selected_positions);
    if (o.step > 1) {
      s += " (--step " + std::to_string(o.step) + (o.frames ? " of the listed ones)" : ")");
    }
    s += "\n";
  } else if (r.selection_count > 0) {
    const auto first = static_cast<std::size_t>(r.selection_start);
    // A start of 10 and a count of 5 give last = 14. The count is above 0 in this branch, so the
    // subtraction cannot wrap, and the test that follows guards the lookups of the names.
    const auto last = first + static_cast<std::size_t>(r.selection_count) - 1;
    s += "Selected:   " + plural(r.selection_count, "frame", "frames");
    if (last < r.frames.size()) {
      if (first == last) {
        s += ", position " + std::to_string(first) + ": " + display_name(r.frames[first].name);
      } else {
        s += ", positions " + std::to_string(first) + " to " + std::to_string(last) + ": " +
             display_name(r.frames[first].name) + " to " + display_name(r.frames[last].name);
      }
    }
    // The end is exclusive, so with 20 frames --end 20 is within the listing and adds nothing,
    // while --end 21 is shown as lowered to 20.
    if (o.end && static_cast<int64_t>(*o.end) > static_cast<int64_t>(r.frames.size())) {
      s += " (--end " + std::to_string(*o.end) + " is past the last frame: lowered to " +
           std::to_string(r.frames.size()) + ")";
    }
    s += "\n";
  } else {
    s += "Selected:   no frames\n";
  }
  s += "Frame size: " + std::to_string(r.width) + " x " + std::to_string(r.height) + " pixels\n";
  // Only these options bring up the line. Pixels left out for another reason, such as a NaN, lower
  // the count in it but do not make it appear.
  if (o.normalise != pca::Normalise::none || o.roi || o.mask) {
    // The width is widened to std::size_t before the multiplication, so on a 64-bit system the
    // product is not cut to 32 bits.
    s += "Analysed:   " + std::to_string(r.pixels_analysed) + " of " +
         std::to_string(std::size_t{r.width} * r.height) + " pixels";
    if (o.roi) s += ", --roi " + roi_text(*o.roi);
    if (o.mask) s += ", --mask " + in_quotes(*o.mask);
    s += ", --normalise ";
    s += pca::normalise_name(o.normalise);
    s += "\n";
  }
  if (r.input == pca::FrameInput::by_content) s += "Frames:     " + frames_text(r) + "\n";
  if (r.out_of_core_bands > 0) {
    s += "Out of core: read twice in " +
         plural(static_cast<int64_t>(r.out_of_core_bands), "band", "bands") + " of " +
         plural(static_cast<int64_t>(r.out_of_core_band_rows), "row", "rows") +
         " (--out-of-core never holds them in memory)\n";
  }
  // PNG and TIFF frames have no palette to speak of: the grey ramp goes without saying.
  const bool palettes = r.frame_kind == pca::FrameKind::bmp && !r.stack;
  // The test for listed frames has to come before back() is used. A last_palette_entries of 0
  // means the file has no palette; another number is printed beside the 256 that the rule asks
  // for.
  if (r.palette_grey_by_rule && !r.frames.empty() && palettes) {
    s += "Palette:    grey ramp: the last listed file " + in_quotes(r.frames.back().name) +
         (r.last_palette_entries == 0
              ? std::string(" has no palette")
              : " has " + std::to_string(r.last_palette_entries) + " palette entries, not 256") +
         " (--palette last uses it)\n";
  }

  std::string line = "Components: " + std::to_string(r.outputs.size());
  // With --variance the number of components follows from the share asked for, so the line
  // compares the share reached with it. With a count, the number asked is named only when it
  // differs from the number of outputs, as when 5 are asked of 3 frames.
  if (o.variance) {
    double carried = 0.0;
    for (const auto& w : r.outputs) carried += w.variance_share;
    const auto [reached, asked] = reached_and_asked(carried, *o.variance);
    line += ", carrying " + reached + " of the variance (" + asked + " asked)";
  } else {
    const int32_t asked = o.count.value_or(kDefaultComponents);
    if (static_cast<std::size_t>(asked) != r.outputs.size()) {
      line += " (" + std::to_string(asked) + " asked, " +
              plural(r.selection_count, "frame", "frames") + " selected)";
    }
  }
  if (!r.outputs.empty()) line += ", in " + display_name(output_folder(o));
  s += line + "\n";

  double cumulative = 0.0;
  for (const auto& w : r.outputs) {
    // Added before the row is formatted, so each row includes its own share: shares of 0.6 and
    // 0.25 give cumulative values of 0.6 and 0.85.
    cumulative += w.variance_share;
    const auto [share_text, cumulative_text] = share_and_cumulative(w.variance_share, cumulative);
    // With npy the components share one file, so the row is labelled by the component number and
    // not by a file name. The temporary string behind c_str() lives until the whole call has
    // returned, which is long enough for snprintf.
    s += format("  %-12s eigenvalue %-12.6g %9s  cumulative %9s",
                (o.format == pca::ImageFormat::npy ? "component " + std::to_string(w.component)
                                                   : display_name(file_name_of(w.path)))
                    .c_str(),
                w.eigenvalue, share_text.c_str(), cumulative_text.c_str());
    if (w.numerically_zero) s += "  numerically zero";
    if (!w.written) s += "  NOT WRITTEN";
    s += "\n";
  }
  // A format that stores the projected values has no levels, so --stretch is not mentioned for it.
  // Another such format would have to be added to this test.
  if (!r.outputs.empty()) {
    s += "Levels:     " +
         (o.format == pca::ImageFormat::tiff_float || o.format == pca::ImageFormat::npy
              ? std::string("none: the values as projected (") + pca::image_format_name(o.format) +
                    ")"
              : "--stretch " + pca::stretch_name(o.stretch) +
                    (o.stretch.kind == pca::StretchKind::minmax
                         ? std::string(" (the library's)")
                         : std::string(" (--stretch minmax gives the library's levels)"))) +
         "\n";
  }
  // The files besides the component images, in the order written.
  std::vector<std::string> curves, plots, pages, others;
  std::size_t rebuilt = 0;
  std::string first_rebuilt, last_rebuilt;
  for (const auto& f : r.files) {
    // A file that could not be written is left out of the groups; judge_run has an error for it.
    if (!f.written) continue;
    const std::string name = display_name(file_name_of(f.path));
    switch (f.kind) {
      case pca::FileKind::component_image:
        break;
      case pca::FileKind::weights_csv:
      case pca::FileKind::eigenvalues_csv:
        curves.push_back(name);
        break;
      case pca::FileKind::scree_plot:
      case pca::FileKind::weights_plot:
        plots.push_back(name);
        break;
      case pca::FileKind::html_report:
      case pca::FileKind::contact_sheet:
        pages.push_back(name);
        break;
      case pca::FileKind::reconstruction_stack:
        // One file holds every rebuilt frame, so the number comes from the selection and not from
        // counting files. The empty last_rebuilt keeps " to ..." out of the line.
        rebuilt = static_cast<std::size_t>(r.selection_count);
        first_rebuilt = name + " (one page per frame)";
        last_rebuilt.clear();
        break;
      case pca::FileKind::reconstruction:
        // Here each frame has its own file. The post-increment is 0 for the first one only, so
        // first_rebuilt keeps that name while last_rebuilt moves on to the latest.
        if (rebuilt++ == 0) first_rebuilt = name;
        last_rebuilt = name;
        break;
      // Kinds without a case of their own, components.npy among them, end up in the "Arrays:"
      // line. A kind added later does too until it gets a case.
      default:
        others.push_back(name);
    }
  }
  const auto joined = [](const std::vector<std::string>& names) {
    std::string t;
    for (const auto& n : names) t += (t.empty() ? "" : ", ") + n;
    return t;
  };
  if (!others.empty()) s += "Arrays:     " + joined(others) + "\n";
  if (!curves.empty())
    s += "Curves:     " + joined(curves) + " (written by default; --no-curves leaves them out)\n";
  if (!plots.empty()) s += "Plots:      " + joined(plots) + "\n";
  for (const auto& page : pages) {
    // The HTML report and the contact sheet share one list, and the file name tells them apart.
    s += page == pca::kContactSheetName ? "Sheet:      " + page + "\n"
                                        : "Page:       " + page + " (open it in a browser)\n";
  }
  if (rebuilt > 0) {
    // The number asked is capped at the number of selected frames: --reconstruct 10 on 6 frames
    // says "6 components".
    s += "Rebuilt:    " + plural(static_cast<int64_t>(rebuilt), "frame", "frames") + " from " +
         plural(std::min<int64_t>(o.reconstruct, r.selection_count), "component", "components") +
         ", " + first_rebuilt +
         (rebuilt > 1 && !last_rebuilt.empty() ? " to " + last_rebuilt : std::string()) + "\n";
  }
  // This line follows the option alone. Whether the file could be stored is known only from the
  // result of save_report.
  if (o.report_file) s += "Report:     " + std::string(kReportFileName) + "\n";
  // A negative time leaves the line out, so a caller without a measurement can pass one.
  if (elapsed_seconds >= 0.0) s += format("Elapsed:    %.3g s\n", elapsed_seconds);
  return s;
}

// Gives a head line, one row for each listed frame, selected or not, and the number selected. The
// column widths stand in both format strings, for the headings and for the rows, and have to be
// changed together.
std::string format_list(const pca::RunReport& r, const CliOptions& o) {
  std::string s = (r.stack ? "Stack:      " : "Folder:     ") + display_name(o.folder) + " (" +
                  plural(static_cast<int64_t>(r.frames.size()), pages_of_tiff(r) ? "page" : "frame",
                         pages_of_tiff(r) ? "pages" : "frames") +
                  (r.stack ? "" : " listed");
  if (r.skipped_output_names > 0) {
    s += "; " + plural(r.skipped_output_names, "component image", "component images") +
         " of an earlier run not listed";
  }
  s += ")\n";
  s += format("%8s  %-8s  %-13s  %-22s  %s\n", "Position", "Selected", "Size", "Status", "Name");
  for (const auto& f : r.frames) {
    std::string status =
        f.status == pca::FrameStatus::read ? "ok" : pca::frame_status_text(f.status);
    if (f.status != pca::FrameStatus::read) {
      const FrameCause c = cause_of(f, inspect_header(frame_path(r, f.name)));
      if (c.key == "top-down") status = "top-down, not read";
    }
    // The name is the last column, so its length does not shift the others. A row longer than the
    // buffer of format is printed again at its full length.
    s += format("%8d  %-8s  %-13s  %-22s  %s\n", f.position, f.selected ? "yes" : "no",
                size_text(f.width, f.height).c_str(), status.c_str(), display_name(f.name).c_str());
  }
  s += "Selected:   " + plural(r.selection_count, "frame", "frames") + "\n";
  return s;
}

// Returns the report as text. describe_report does the same work on a JsonWriter that the caller
// already has.
std::string format_json(const pca::RunReport& r, const CliOptions& o,
                        const std::vector<std::string>& warnings, const Outcome& outcome) {
  JsonWriter j;
  describe_report(j, r, o, warnings, outcome);
  return j.str();
}

// Writes the report as one JSON object. The top-level keys written here appear in every run: what
// does not apply becomes null or an empty array, so a reader can rely on finding them. The
// "request" object repeats the options, and the rest comes from the run, with the warnings and
// errors as the caller passed them in.
void describe_report(JsonWriter& j, const pca::RunReport& r, const CliOptions& o,
                     const std::vector<std::string>& warnings, const Outcome& outcome) {
  j.begin_object();
  j.key("folder").value(r.folder);
  j.key("folder_listed").value(r.outcome.status != pca::RunStatus::folder_not_listed);
  j.key("output_folder").value(r.output_folder);

  j.key("request").begin_object();
  j.key("start").value(o.start);
  if (o.end) {
    j.key("end").value(*o.end);
  } else {
    // An end that was not given is written as the number of listed frames, the exclusive end it
    // amounts to: 20 frames give 20.
    j.key("end").value(static_cast<uint64_t>(r.frames.size()));
  }
  // One of the two keys holds the request and the other is null, so a reader can tell which way
  // the components were chosen. The default count is filled in when none was given.
  if (o.variance) {
    j.key("components").null();
    j.key("variance").value(*o.variance);
  } else {
    j.key("components").value(o.count.value_or(kDefaultComponents));
    j.key("variance").null();
  }
  j.key("palette").value(o.palette == PaletteChoice::grey   ? "grey"
                         : o.palette == PaletteChoice::last ? "last"
                                                            : "auto");
  j.key("bad_frames")
      .value(o.bad_frames == BadFrames::fail   ? "fail"
             : o.bad_frames == BadFrames::keep ? "keep"
                                               : "skip");
  j.key("order").value(o.order == NameOrder::natural ? "natural" : "bytes");
  j.key("pad").value(o.pad);
  j.key("size_from_bad_frames").value(o.size_from_bad_frames);
  j.key("list_outputs").value(o.list_outputs);
  j.key("list").value(o.list);
  j.key("format").value(pca::image_format_name(o.format));
  j.key("stretch").value(pca::stretch_name(o.stretch));
  j.key("curves").value(o.curves);
  j.key("plot").value(o.plot);
  j.key("report").value(o.report_file);
  j.key("reconstruct").value(o.reconstruct);
  j.key("reconstruct_format")
      .value(o.reconstruct_format == pca::ReconstructFormat::u16 ? "u16" : "float");
  j.key("step").value(o.step);
  j.key("frames");
  if (o.frames) {
    j.value(o.frames_text);
  } else {
    j.null();
  }
  j.key("normalise").value(pca::normalise_name(o.normalise));
  j.key("roi");
  if (o.roi) {
    j.value(roi_text(*o.roi));
  } else {
    j.null();
  }
  j.key("mask");
  if (o.mask) {
    j.value(*o.mask);
  } else {
    j.null();
  }
  j.end_object();
  j.key("pixels_analysed").value(static_cast<uint64_t>(r.pixels_analysed));
  j.key("non_finite_pixels").value(static_cast<uint64_t>(r.non_finite_positions.size()));
  j.key("bad_pixels").value(static_cast<uint64_t>(r.bad_pixels.size()));
  j.key("bad_pixel_components").begin_array();
  // Only the component numbers are written; the shares appear in the text of the warning.
  for (const auto& c : r.bad_pixel_components) j.value(static_cast<int64_t>(c.first));
  j.end_array();
  j.key("input").begin_object();
  j.key("by_content").value(r.input == pca::FrameInput::by_content);
  j.key("kind").value(pca::frame_kind_name(r.frame_kind));
  j.key("reader").value(r.reader);
  j.key("sample_type").value(pca::sample_type_name(r.sample_type));
  j.key("channel").value(channel_name(r.channel));
  j.key("colour").value(r.colour);
  j.key("stack").value(r.stack);
  j.key("out_of_core_bands").value(uint64_t{r.out_of_core_bands});
  j.key("out_of_core_band_rows").value(uint64_t{r.out_of_core_band_rows});
  j.key("layout").value(r.layout);
  j.key("summary").value(frames_text(r));
  j.key("other_files").begin_array();
  for (const auto& name : r.other_file_names) j.value(name);
  j.end_array();
  j.key("error");
  // Filled only for a refused input. Other failures are found under "outcome" and "errors".
  if (r.outcome.status == pca::RunStatus::input_refused) {
    j.value(r.outcome.message);
  } else {
    j.null();
  }
  j.end_object();
  j.key("skipped_output_names").value(r.skipped_output_names);
  j.key("excluded_names").value(r.excluded_names);
  j.key("orders_differ").value(r.orders_differ);
  j.key("components_needed").value(static_cast<int64_t>(r.outcome.components_needed));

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
  // The positions may be empty, in which case the last one is worked out from start and count.
  // With a count of 0 the unsigned subtraction can wrap around, but the value is then not used,
  // because the next test asks for a positive count first.
  const std::size_t last = r.selected_positions.empty()
                               ? first + static_cast<std::size_t>(r.selection_count) - 1
                               : static_cast<std::size_t>(r.selected_positions.back());
  if (r.selection_count > 0 && last < r.frames.size()) {
    j.key("first").value(r.frames[first].name);
    j.key("last").value(r.frames[last].name);
  } else {
    j.key("first").null();
    j.key("last").null();
  }
  j.key("positions").begin_array();
  for (const int32_t p : r.selected_positions) j.value(p);
  j.end_array();
  j.key("listed_past_end").value(r.listed_past_end);
  j.end_object();

  j.key("width").value(r.width);
  j.key("height").value(r.height);
  j.key("palette_entries").value(static_cast<uint64_t>(r.palette_entries));
  j.key("last_palette_entries").value(static_cast<uint64_t>(r.last_palette_entries));
  j.key("palette_grey_by_rule").value(r.palette_grey_by_rule);
  j.key("stop");
  if (r.outcome.at_check_point()) {
    const pca::RunStop& st = r.outcome.stop;
    j.begin_object();
    j.key("point").value(st.point == pca::RunStop::Point::survey ? "survey" : "decoded");
    // Tells a survey that was asked for from a run that stopped because of its findings; both fill
    // this object.
    j.key("survey_only").value(r.outcome.status == pca::RunStatus::surveyed);
    j.key("undecodable").begin_array();
    for (const int32_t p : st.undecodable) j.value(p);
    j.end_array();
    j.key("mixed_sizes").value(st.mixed_sizes);
    j.key("common_width").value(st.common_width);
    j.key("common_height").value(st.common_height);
    j.key("common_count").value(st.common_count);
    j.key("sets_width").value(st.sets_width);
    j.key("sets_height").value(st.sets_height);
    // Negative when no bad frame set the size, the same test that stop_errors makes.
    j.key("size_set_by_bad_frame").value(st.size_set_by_bad_frame);
    j.end_object();
  } else {
    j.null();
  }
  // With 11 frames, an explained variance of 2.5 in scikit-learn corresponds to an eigenvalue of
  // 25 here.
  j.key("eigenvalue_meaning")
      .value(
          "the squared singular value of the mean-free frame data along the component (the sum "
          "of its squared projections); scikit-learn's explained_variance_ times (frames - 1)");
  j.key("components").value(r.components);
  j.key("eigenvalues").begin_array();
  for (const double v : r.eigenvalues) j.value(v);
  j.end_array();
  j.key("eigenvalue_sum").value(r.eigenvalue_sum);
  j.key("zero_threshold").value(r.zero_threshold);
  j.key("eigenvectors").begin_array();
  for (const auto& vec : r.eigenvectors) {
    j.begin_array();
    for (const double v : vec) j.value(v);
    j.end_array();
  }
  j.end_array();
  j.key("eigen_error");
  if (r.eigen_code != 0) {
    write_error(j, eigen_record(r));
  } else {
    j.null();
  }
  // outcome.cause serves two statuses, and the status decides which key it is written under. At
  // most one of "library_error" and "resource_error" is therefore not null.
  j.key("library_error");
  if (r.outcome.status == pca::RunStatus::library_unavailable) {
    write_error(j, r.outcome.cause);
  } else {
    j.null();
  }
  j.key("resource_error");
  if (r.outcome.status == pca::RunStatus::resource_shortage) {
    write_error(j, r.outcome.cause);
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
    j.key("numerically_zero").value(w.numerically_zero);
    j.key("error");
    write_error(j, w.error);
    j.end_object();
  }
  j.end_array();

  // Listed by file, where "outputs" is listed by component: with components.npy several outputs
  // can name the same path.
  j.key("files").begin_array();
  for (const auto& f : r.files) {
    j.begin_object();
    j.key("path").value(f.path);
    j.key("kind").value(pca::file_kind_text(f.kind));
    j.key("written").value(f.written);
    j.key("error");
    write_error(j, f.error);
    j.end_object();
  }
  j.end_array();

  j.key("seconds").begin_object();
  j.key("read").value(r.seconds_read);
  j.key("decompose").value(r.seconds_decompose);
  j.key("write").value(r.seconds_write);
  j.end_object();
  j.key("out_of_memory").value(r.outcome.out_of_memory());

  // Called while the top-level object is open and between two of its keys, so it has to add
  // complete pairs of key and value and close whatever it opens.
  write_method_json(j, r);  // the method beside the components, the defect contrast
  j.key("warnings").begin_array();
  for (const auto& w : warnings) j.value(w);
  j.end_array();
  j.key("errors").begin_array();
  for (const auto& e : outcome.errors) j.value(e);
  j.end_array();
  // The status describes how the run ended and the exit code is the verdict of judge_run. They can
  // differ: a completed run with a file that could not be written still has a failing code.
  j.key("outcome").value(pca::run_status_name(r.outcome.status));
  j.key("exit_code").value(int32_t{outcome.exit_code});
  j.end_object();
}

// Stores the text in the run's output folder, or in the one output_folder works out from the
// options when the report names none. Returns nothing on success and the error message otherwise.
// The text is complete before this write, so a failure here cannot appear in it, and the caller
// has to act on the message.
std::optional<std::string> save_report(const pca::RunReport& r, const CliOptions& o,
                                       const std::string& json) {
  const std::filesystem::path path =
      std::filesystem::path(r.output_folder.empty() ? output_folder(o) : r.output_folder) /
      kReportFileName;
  const std::vector<uint8_t> bytes(json.begin(), json.end());
  const pca::ErrorCluster e = pca::store_output_file(path, bytes, "Write JSON File");
  if (!e.status) return std::nullopt;
  return std::string(kMessagePrefix) + "cannot write " + in_quotes(path.string()) + ": " +
         error_detail(e);
}

// Joins neighbouring positions into ranges: 0, 1, 2, 5, 7, 8 gives "0 to 2, 5, 7 to 8". A range
// counts as one item towards the limit, but the rest is counted in positions: with a limit of 2
// the same list ends in " and 2 more". An empty list gives an empty string. Ranges are found only
// between adjacent entries, so the list should be ascending.
std::string positions_text(const std::vector<int32_t>& positions, std::size_t shown) {
  std::string s;
  std::size_t items = 0;
  for (std::size_t i = 0; i < positions.size();) {
    // j moves to the last position of the range that starts at i and stays at i for a lone
    // position.
    std::size_t j = i;
    while (j + 1 < positions.size() && positions[j + 1] == positions[j] + 1) ++j;
    if (items == shown) {
      s += " and " + std::to_string(positions.size() - i) + " more";
      break;
    }
    if (items > 0) s += ", ";
    s += std::to_string(positions[i]);
    if (j > i) s += " to " + std::to_string(positions[j]);
    ++items;
    // Continues after the whole range. j is never below i, so each round moves forward and the
    // loop ends.
    i = j + 1;
  }
  return s;
}

}  // namespace pcaframes
