// pcaframes: principal-component images of a folder of frames, with a report of the run.

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "job.h"
#include "options.h"
#include "output/plots.h"
#include "output/write_bmp_file.h"
#include "report_format.h"

namespace {

// SIGINT and SIGTERM remove the temporary files being written and end a plot being drawn
// (its gnuplot child and private folder), then end the program by the same signal, so that its
// status is the usual 128 + signal.
extern "C" void on_stop_signal(int sig) {
  pca::remove_unfinished_files();
  pca::end_unfinished_plots();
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

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    pcaframes::JobStreams streams;
    streams.terminal = ::isatty(STDERR_FILENO) == 1;
    streams.before_run = remove_temporary_files_on_stop;
    return pcaframes::run_job(args, streams);
  } catch (const std::bad_alloc&) {
    std::fputs("pcaframes: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pcaframes: %s\n", e.what());
  }
  return pcaframes::exit_status::kFailure;
}
