#pragma once
// The whole job of pcaframes as a function, for the program and for the engine library's
// callers (the Python module runs it too).

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "pipeline/PCA.h"
#include "report_format.h"

namespace pcaframes {

struct JobStreams {
  std::FILE* out = stdout;  // the summary, the list or the JSON report
  std::FILE* err = stderr;  // warnings and errors, and progress when `terminal`
  bool terminal = false;    // err is a terminal: progress is shown unless --quiet
  // Called once the arguments and folders are checked, just before the run starts.
  std::function<void()> before_run;
  // Asked at each progress event (a frame read, a component written); true stops the run
  // there with JobStopped.
  std::function<bool()> should_stop;
  // Given the run's report once it is judged (also without --json), for callers that take
  // it as a document (describe_report) rather than as text.
  std::function<void(const pca::RunReport& report, const CliOptions& options,
                     const std::vector<std::string>& warnings, const Outcome& outcome)>
      report;
  // Told each progress event: the stage ("frames read" or "components written"), how many
  // are done and how many there are.
  std::function<void(const char* stage, int done, int total)> progress;
  // Told how the run ended, once it has (not when the job refused before running).
  std::function<void(pca::RunStatus status)> ended;
};

class JobStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the run was stopped"; }
};

// Runs pcaframes with these arguments (without the program name) and returns its exit
// status: 0 success, 1 nothing written or a write failed, 2 usage or folder errors. The
// arguments are parsed (parse_arguments) and the job run with the options they give.
int run_job(const std::vector<std::string>& args, const JobStreams& streams);

// The job with typed options, no argument text: the folders checked, the run with its
// report and files, what it says written to the streams; the exit status as above.
int run_job(const CliOptions& options, const JobStreams& streams);

}  // namespace pcaframes
