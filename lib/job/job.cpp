// The whole job of pcaframes, from its arguments to its exit status, on the streams given.

#include "job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/file_descriptor.h"
#include "input/array_stack.h"
#include "input/folder_handle.h"
#include "input/frame_source.h"
#include "mask_file.h"
#include "method_report.h"
#include "options.h"
#include "pipeline/PCA.h"
#include "progress.h"
#include "report_format.h"

namespace pcaframes {
namespace {

namespace fs = std::filesystem;

void print_error(std::FILE* err, const std::string& line) {
  std::fprintf(err, "%s\n", line.c_str());
}

std::string in_quotes(const std::string& s) {
  std::string q(1, '\'');
  q += display_name(s);
  q += '\'';
  return q;
}

// Whether `path` names a regular file whose first bytes are a TIFF, .npy or HDF5 signature
// (any regular file when it is read as raw). The file is opened in its folder, so that a
// path of any length will do.
bool is_stack_file(const std::string& path, bool raw) {
  const fs::path p(path);
  const std::string base = p.filename().string();
  if (base.empty() || base == "." || base == "..") return false;
  const pca::OpenedFolder parent = pca::open_folder(
      p.has_parent_path() ? p.parent_path().string() : std::string("."), pca::FolderAccess::search);
  if (!parent.folder.is_open()) return false;
  const int fd = ::openat(parent.folder.fd(), base.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const pca::detail::FileDescriptor file(fd);
  struct stat st {};
  std::array<uint8_t, 1032> head{};
  ssize_t got = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (raw) return true;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  const std::span<const uint8_t> bytes(head.data(), static_cast<std::size_t>(got));
  return pca::detect_frame_kind(bytes) == pca::FrameKind::tiff ||
         pca::detect_array_kind(bytes) != pca::FrameKind::unknown;
}

// Exit status 2 with a message when FOLDER cannot serve as a frame folder. It is opened as
// the run opens it (a path of any length); a folder that may be read but not searched
// cannot be used.
int check_folder(std::FILE* err, const std::string& folder, bool by_content, bool raw) {
  // "FILE.h5:/data": a dataset of an HDF5 file.
  if (by_content) {
    if (const auto split = pca::split_dataset_path(folder)) {
      if (is_stack_file(split->first, raw)) return exit_status::kSuccess;
    }
  }
  const pca::OpenedFolder opened = pca::open_folder(folder);
  if (opened.error == ENOENT) {
    print_error(err,
                std::string(kMessagePrefix) + "folder " + in_quotes(folder) + " does not exist");
    return exit_status::kUsage;
  }
  if (opened.error == ENOTDIR) {
    // By content one multi-page TIFF file stands for its pages.
    if (by_content && is_stack_file(folder, raw)) {
      return exit_status::kSuccess;
    }
    print_error(err, std::string(kMessagePrefix) + in_quotes(folder) + " is not a folder" +
                         (by_content ? " or a multi-page TIFF file, nor a .npy, HDF5 or MATLAB "
                                       "v7.3 stack (a raw stack needs --raw-shape and --raw-dtype)"
                                     : ""));
    return exit_status::kUsage;
  }
  const int why = opened.error != 0 ? opened.error : pca::folder_search_error(opened.folder);
  if (why != 0) {
    print_error(err, std::string(kMessagePrefix) + "cannot read folder " + in_quotes(folder) +
                         ": " + std::strerror(why) +
                         (opened.error == 0 ? " (no permission to search it)" : ""));
    return exit_status::kUsage;
  }
  return exit_status::kSuccess;
}

// Creates the --out folder with its parents (of any path length); exit status 1 when that
// fails.
int prepare_output_folder(std::FILE* err, const std::string& out) {
  const pca::OpenedFolder made = pca::create_folders(out);
  if (made.error == 0) return exit_status::kSuccess;
  print_error(err, std::string(kMessagePrefix) + "cannot write into " + in_quotes(out) + ": " +
                       (made.error == ENOTDIR ? "not a folder" : std::strerror(made.error)));
  return exit_status::kFailure;
}

// When the frames' headers give a size other than the mask's: the run's message for it. A run
// whose survey finds no frame size leaves the verdict to the run itself.
std::optional<std::string> mask_size_misfit(const pca::RunOptions& run_options,
                                            const pca::PixelMask& size) {
  pca::RunOptions survey = run_options;
  survey.survey_only = true;
  survey.mask.reset();
  survey.roi.reset();
  const pca::RunReport surveyed = pca::run_pca(survey);
  if (surveyed.width == 0 || surveyed.height == 0 || surveyed.selected_positions.empty()) {
    return std::nullopt;
  }
  if (surveyed.width == size.width && surveyed.height == size.height) return std::nullopt;
  return "the mask is " + std::to_string(size.width) + "x" + std::to_string(size.height) +
         ", the frames " + std::to_string(surveyed.width) + "x" + std::to_string(surveyed.height);
}

}  // namespace

int run_job(const std::vector<std::string>& args, const JobStreams& streams) {
  const ParseOutcome parsed = parse_arguments(args);
  switch (parsed.action) {
    case ParseAction::help:
      std::fputs(help_text().c_str(), streams.out);
      return exit_status::kSuccess;
    case ParseAction::version:
      std::fputs(version_text().c_str(), streams.out);
      return exit_status::kSuccess;
    case ParseAction::usage_error:
      print_error(streams.err, std::string(kMessagePrefix) + parsed.error);
      print_error(streams.err, "Try 'pcaframes --help' for more information.");
      return exit_status::kUsage;
    case ParseAction::run:
      break;
  }
  return run_job(parsed.options, streams);
}

int run_job(const CliOptions& o, const JobStreams& streams) {
  std::FILE* const out = streams.out;
  std::FILE* const err = streams.err;
  const auto print_error = [err](const std::string& line) {
    std::fprintf(err, "%s\n", line.c_str());
  };

  if (const int rc = check_folder(err, o.folder, o.input == pca::FrameInput::by_content,
                                  o.stack.raw_shape.has_value());
      rc != exit_status::kSuccess)
    return rc;
  const auto started = std::chrono::steady_clock::now();
  if (o.out && !o.list) {
    if (const int rc = prepare_output_folder(err, *o.out); rc != exit_status::kSuccess) return rc;
  }

  pca::RunOptions run_options = to_run_options(o);
  if (o.mask) {
    // The mask's size from its header is checked against the frames' (from their headers)
    // before the mask is decoded.
    const pca::ParseResult<pca::PixelMask> size = read_mask_size(*o.mask);
    if (!size.ok()) {
      print_error(std::string(kMessagePrefix) + size.error);
      return exit_status::kUsage;
    }
    if (const std::optional<std::string> misfit = mask_size_misfit(run_options, *size.value)) {
      print_error(std::string(kMessagePrefix) + *misfit);
      return exit_status::kUsage;
    }
    pca::ParseResult<pca::PixelMask> mask = read_mask_file(*o.mask);
    if (!mask.ok()) {
      print_error(std::string(kMessagePrefix) + mask.error);
      return exit_status::kUsage;
    }
    run_options.mask = std::move(mask.value);
  }
  if (const auto error = apply_method_options(o.methods, run_options)) {
    print_error(std::string(kMessagePrefix) + *error);
    return exit_status::kUsage;
  }
  if (o.bad_pixels_file) {
    // --bad-pixels FILE: its non-zero pixels are left out, beside those --mask leaves out.
    pca::ParseResult<pca::PixelMask> bad = read_mask_file(*o.bad_pixels_file);
    if (!bad.ok()) {
      print_error(std::string(kMessagePrefix) + "--bad-pixels: " + bad.error);
      return exit_status::kUsage;
    }
    pca::PixelMask kept = std::move(*bad.value);
    for (uint8_t& v : kept.values) v = v != 0 ? 0 : 255;
    if (run_options.mask) {
      if (run_options.mask->width != kept.width || run_options.mask->height != kept.height) {
        print_error(std::string(kMessagePrefix) + "the --bad-pixels image is " +
                    std::to_string(kept.width) + "x" + std::to_string(kept.height) +
                    ", the --mask image " + std::to_string(run_options.mask->width) + "x" +
                    std::to_string(run_options.mask->height));
        return exit_status::kUsage;
      }
      for (std::size_t i = 0; i < kept.values.size(); ++i) {
        if (run_options.mask->values[i] == 0) kept.values[i] = 0;
      }
    }
    run_options.mask = std::move(kept);
  }

  if (streams.before_run) streams.before_run();
  pca::RunReport report;
  try {
    ProgressDisplay progress(err, !o.quiet && streams.terminal);
    const auto observe = [&progress, &streams](const pca::ProgressEvent& e) {
      progress.update(e);
      if (streams.progress) {
        streams.progress(
            e.kind == pca::ProgressEvent::Kind::frame_read ? "frames read" : "components written",
            e.done, e.total);
      }
      if (streams.should_stop && streams.should_stop()) throw JobStopped();
    };
    report = pca::run_pca(run_options, observe);
    // --bad-frames skip: the run is made again without the frames it stopped for, the end
    // lowered by as many so that the same other files stay selected. Truncated frames show
    // only when decoding, so a second stop can name more. A size check that stopped the run
    // with them is made again without them too: a frame left out sets no size.
    for (int round = 0; round < 3 && o.bad_frames == BadFrames::skip &&
                        report.outcome.at_check_point() && !report.outcome.stop.undecodable.empty();
         ++round) {
      const std::vector<int32_t> undecodable = report.outcome.stop.undecodable;
      for (const int32_t p : undecodable) {
        run_options.exclude_names.push_back(report.frames[static_cast<std::size_t>(p)].name);
      }
      if (o.end) {
        run_options.end =
            static_cast<int32_t>(run_options.end - static_cast<int32_t>(undecodable.size()));
      }
      if (run_options.frame_list) {
        run_options.frame_list = without_positions(*run_options.frame_list, undecodable);
      }
      report = pca::run_pca(run_options, observe);
    }
  } catch (const std::bad_alloc&) {
    print_error(std::string(kMessagePrefix) + "out of memory while processing " +
                in_quotes(o.folder));
    return exit_status::kFailure;
  }

  if (streams.ended) streams.ended(report.outcome.status);
  // A refused option is told alone, without the run's warnings or report.
  if (report.outcome.status == pca::RunStatus::option_refused) {
    print_error(std::string(kMessagePrefix) + report.outcome.message);
    return exit_status_of(report.outcome.status);
  }

  const std::vector<std::string> warnings = collect_warnings(report, o);
  // --quiet: nothing but errors (and what --json or --list asks for).
  if (!o.quiet) {
    for (const auto& w : warnings) print_error(w);
  }
  const Outcome outcome = judge_run(report, o);

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string json = o.json || o.report_file ? format_json(report, o, warnings, outcome) : "";
  if (streams.report) streams.report(report, o, warnings, outcome);
  int report_status = exit_status::kSuccess;
  if (o.report_file && !o.list) {
    if (const auto error = save_report(report, o, json)) {
      print_error(*error);
      report_status = exit_status::kFailure;
    }
  }
  if (o.json) {
    std::fputs(json.c_str(), out);
  } else if (o.list && report.outcome.status == pca::RunStatus::surveyed) {
    std::fputs(format_list(report, o).c_str(), out);
  } else if (!report.outputs.empty() && !o.quiet) {
    std::fputs(report.method ? format_method_summary(report, o).c_str()
                             : format_summary(report, o, elapsed).c_str(),
               out);
    std::fputs(format_contrast_table(report).c_str(), out);
  }
  for (const auto& e : outcome.errors) print_error(e);
  if (report.defect_error) {
    print_error(std::string(kMessagePrefix) + "cannot rate the images: " + *report.defect_error);
    if (outcome.exit_code == exit_status::kSuccess) report_status = exit_status::kUsage;
  }

  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    print_error(std::string(kMessagePrefix) + "cannot write to standard output");
    return exit_status::kFailure;
  }
  return outcome.exit_code != exit_status::kSuccess ? outcome.exit_code : report_status;
}

}  // namespace pcaframes
