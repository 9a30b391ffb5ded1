// pcaframes: principal-component images of a folder of BMP frames, with a report of the run.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "input/folder_handle.h"
#include "options.h"
#include "output/write_bmp_file.h"
#include "pipeline/PCA.h"
#include "progress.h"
#include "report_format.h"

namespace {

namespace fs = std::filesystem;
using pcaframes::kMessagePrefix;
namespace exit_status = pcaframes::exit_status;

void print_error(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string in_quotes(const std::string& s) {
  std::string q(1, '\'');
  q += pcaframes::display_name(s);
  q += '\'';
  return q;
}

// Exit status 2 with a message when FOLDER cannot serve as a frame folder.
int check_folder(const std::string& folder) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (st.type() == fs::file_type::not_found) {
    print_error(std::string(kMessagePrefix) + "folder " + in_quotes(folder) + " does not exist");
    return exit_status::kUsage;
  }
  if (ec) {
    print_error(std::string(kMessagePrefix) + "cannot read folder " + in_quotes(folder) + ": " +
                ec.message());
    return exit_status::kUsage;
  }
  if (st.type() != fs::file_type::directory) {
    print_error(std::string(kMessagePrefix) + in_quotes(folder) + " is not a folder");
    return exit_status::kUsage;
  }
  // Opened as the run opens it; a folder that may be read but not searched cannot be used.
  const pca::OpenedFolder opened = pca::open_folder(folder);
  const int err = opened.error != 0 ? opened.error : pca::folder_search_error(opened.folder);
  if (err != 0) {
    print_error(std::string(kMessagePrefix) + "cannot read folder " + in_quotes(folder) + ": " +
                std::strerror(err) + (opened.error == 0 ? " (no permission to search it)" : ""));
    return exit_status::kUsage;
  }
  return exit_status::kSuccess;
}

// SIGINT and SIGTERM remove the temporary files being written, then end the program by the
// same signal, so that its status is the usual 128 + signal.
extern "C" void on_stop_signal(int sig) {
  pca::remove_unfinished_files();
  ::raise(sig);  // the default action again, delivered once this handler returns
}

void remove_temporary_files_on_stop() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    // A signal the program was started to ignore stays ignored.
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

// Creates the --out folder with its parents; exit status 1 when that fails.
int prepare_output_folder(const std::string& out) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (!ec && fs::is_directory(out, ec)) return exit_status::kSuccess;
  const std::string why = ec ? ec.message() : "not a folder";
  print_error(std::string(kMessagePrefix) + "cannot write into " + in_quotes(out) + ": " + why);
  return exit_status::kFailure;
}

int run(const std::vector<std::string>& args) {
  const pcaframes::ParseOutcome parsed = pcaframes::parse_arguments(args);
  switch (parsed.action) {
    case pcaframes::ParseAction::help:
      std::fputs(pcaframes::help_text().c_str(), stdout);
      return exit_status::kSuccess;
    case pcaframes::ParseAction::version:
      std::fputs(pcaframes::version_text().c_str(), stdout);
      return exit_status::kSuccess;
    case pcaframes::ParseAction::usage_error:
      print_error(std::string(kMessagePrefix) + parsed.error);
      print_error("Try 'pcaframes --help' for more information.");
      return exit_status::kUsage;
    case pcaframes::ParseAction::run:
      break;
  }
  const pcaframes::CliOptions& o = parsed.options;

  if (const int rc = check_folder(o.folder); rc != exit_status::kSuccess) return rc;
  const auto started = std::chrono::steady_clock::now();
  if (o.out && !o.list) {
    if (const int rc = prepare_output_folder(*o.out); rc != exit_status::kSuccess) return rc;
  }

  remove_temporary_files_on_stop();
  pca::RunReport report;
  try {
    pcaframes::ProgressDisplay progress(stderr, !o.quiet && ::isatty(STDERR_FILENO) == 1);
    pca::RunOptions run_options = pcaframes::to_run_options(o);
    const auto observe = [&progress](const pca::ProgressEvent& e) { progress.update(e); };
    report = pca::run_pca(run_options, observe);
    // --bad-frames skip: the run is made again without the frames it stopped for, the end
    // lowered by as many so that the same other files stay selected. Truncated frames show
    // only when decoding, so a second stop can name more.
    for (int round = 0; round < 3 && o.bad_frames == pcaframes::BadFrames::skip && report.stop &&
                        !report.stop->undecodable.empty() && !report.stop->mixed_sizes;
         ++round) {
      for (const int32_t p : report.stop->undecodable) {
        run_options.exclude_names.push_back(report.frames[static_cast<std::size_t>(p)].name);
      }
      if (o.end) {
        run_options.end = static_cast<int32_t>(
            run_options.end - static_cast<int32_t>(report.stop->undecodable.size()));
      }
      if (run_options.frame_list) {
        run_options.frame_list =
            pcaframes::without_positions(*run_options.frame_list, report.stop->undecodable);
      }
      report = pca::run_pca(run_options, observe);
    }
  } catch (const std::bad_alloc&) {
    print_error(std::string(kMessagePrefix) + "out of memory while processing " +
                in_quotes(o.folder));
    return exit_status::kFailure;
  }

  const std::vector<std::string> warnings = pcaframes::collect_warnings(report, o);
  for (const auto& w : warnings) print_error(w);
  const pcaframes::Outcome outcome = pcaframes::judge_run(report, o);

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string json =
      o.json || o.report_file ? pcaframes::format_json(report, o, warnings, outcome) : "";
  int report_status = exit_status::kSuccess;
  if (o.report_file && !o.list) {
    if (const auto error = pcaframes::save_report(report, o, json)) {
      print_error(*error);
      report_status = exit_status::kFailure;
    }
  }
  if (o.json) {
    std::fputs(json.c_str(), stdout);
  } else if (o.list && report.stop && report.stop->survey_only) {
    std::fputs(pcaframes::format_list(report, o).c_str(), stdout);
  } else if (!report.outputs.empty()) {
    std::fputs(pcaframes::format_summary(report, o, elapsed).c_str(), stdout);
  }
  for (const auto& e : outcome.errors) print_error(e);

  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    print_error(std::string(kMessagePrefix) + "cannot write to standard output");
    return exit_status::kFailure;
  }
  return outcome.exit_code != exit_status::kSuccess ? outcome.exit_code : report_status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return run(args);
  } catch (const std::bad_alloc&) {
    std::fputs("pcaframes: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pcaframes: %s\n", e.what());
  }
  return exit_status::kFailure;
}
