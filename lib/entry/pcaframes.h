#ifndef PCAFRAMES_PCAFRAMES_H
#define PCAFRAMES_PCAFRAMES_H
// The engine library: principal components of frame stacks for C++ programs, the pcaframes
// tool, the benchmarks and the Python module.
//
// A stack is n frames of H x W samples (8-bit, 16-bit or 32-bit float). Each pixel's mean over
// the frames is removed, the n x n covariance of the frames decomposed, and the frames
// projected onto its leading eigenvectors:
//   eigenvalue k  = the k-th squared singular value of the mean-free data [n][H*W]
//                   (scikit-learn's explained_variance_[k] times n - 1);
//   weights[j][k] = entry j of the unit eigenvector k (frame j's weight in component k);
//   component k   = sum over frames j of weights[j][k] times mean-free frame j
//                   (scikit-learn's components_[k] times sqrt(eigenvalue k), up to sign).
// Eigenvectors are signed so that their entry of largest magnitude is positive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/frame_types.h"
#include "common/run_status.h"

#if defined(_WIN32)
#define PCAFRAMES_API __declspec(dllexport)
#else
#define PCAFRAMES_API __attribute__((visibility("default")))
#endif

namespace pcaframes {

// The engine's own types (common/frame_types.h), under the names of this interface. 8/16-bit
// and signed 16-bit samples are summed exactly (these offset by 32768) without normalisation;
// 32-bit integers, floats and doubles in double.
using Sample = pca::SampleType;  // u8, u16, f32, i16, i32, u32, f64

// A [frames][height][width] array of samples; strides in bytes, any sign. Nothing is copied.
struct Stack {
  const void* data = nullptr;
  Sample sample = Sample::u8;
  std::size_t frames = 0, height = 0, width = 0;
  std::ptrdiff_t frame_stride = 0, row_stride = 0, column_stride = 0;
};
PCAFRAMES_API Stack contiguous(const void* data, Sample sample, std::size_t frames,
                               std::size_t height, std::size_t width);

// none: each pixel's mean over the frames removed; pixel: and each pixel's series divided by
// its standard deviation (over n) over the frames; frame: each frame first standardised over
// its pixels, then each pixel's mean removed.
using Normalise = pca::Normalise;
// x, y, width, height.
using Region = pca::Region;

// The solver of the leading eigenvectors where the frames outnumber the pixels: the dense
// reduction (every eigenvalue), a block Krylov solver (only the leading eigenvalues, with
// their sum; exact to rounding as the dense one, which it hands over to where it cannot
// promise that), or the Krylov solver where it pays (many pixels, few components).
enum class EigenSolver { dense, krylov, automatic };

struct Options {
  int32_t components = 5;
  Normalise normalise = Normalise::none;
  std::optional<Region> roi;  // only these pixels are analysed
  std::vector<uint8_t> mask;  // empty, or height x width; pixels where it is 0 are left out
  unsigned threads = 0;       // 0: all hardware threads
  EigenSolver eigen_solver = EigenSolver::dense;
  // Asked between blocks of work on the calling thread; returning true ends the run with
  // Cancelled.
  std::function<bool()> should_stop;
};

// Arguments that describe no run; the message says which and why.
class PCAFRAMES_API Error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class PCAFRAMES_API Cancelled : public std::runtime_error {
 public:
  Cancelled();
};

struct Result {
  std::size_t frames = 0, height = 0, width = 0;
  std::size_t components = 0;         // m: the components asked for, at most n
  std::vector<float> component_data;  // [m][height][width]; NaN at pixels left out
  std::vector<double> eigenvalues;    // all n, largest first (the m leading: eigenvalue_sum)
  // Set when only the leading eigenvalues were found (the Krylov solver): the sum of all n.
  std::optional<double> eigenvalue_sum;
  std::vector<double> weights;  // [frames][m]
  std::vector<double> mean;     // [height][width]; NaN at pixels left out
  std::size_t pixels_used = 0;
  // Positions y * width + x (ascending) of the pixels left out, as if masked, because one of
  // their samples is NaN or infinite.
  std::vector<std::size_t> non_finite_pixels;
  int32_t eigen_error = 0;  // non-zero: the eigen decomposition failed
};

// Throws Error, Cancelled, or std::bad_alloc when the memory cannot be had.
PCAFRAMES_API Result pca(const Stack& stack, const Options& options);

// ---- Pieces of the same run, for stacks spread over several holders ---------------------
// The covariance is a sum over pixels: make it block by block, add the blocks' matrices in a
// fixed order, decompose once, project each block. For Normalise::frame, first join the
// frame_sums of every block with merge_frame_sums and pass the total on.

struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> data;  // row-major
};
// frames x 3: count, mean, sum of squared deviations from the mean (two passes)
PCAFRAMES_API Matrix frame_sums(const Stack& block);
// The frame sums of the union of two blocks' pixels.
PCAFRAMES_API Matrix merge_frame_sums(const Matrix& a, const Matrix& b);
PCAFRAMES_API Matrix partial_covariance(const Stack& block, Normalise normalise,
                                        const Matrix& frame_sums);
// For 8-bit and 16-bit samples without normalisation, the exact form: add the blocks' G
// element by element in 64-bit integers, then covariance_from_gram gives the covariance
// rounded once, the same bits whatever the blocks were.
struct Gram {
  std::size_t n = 0;
  std::vector<int64_t> upper;  // n x n, entries below the diagonal 0
};
PCAFRAMES_API Gram partial_gram(const Stack& block);
// The block's G added into total (n x n for the block's n frames), in place: a run of
// blocks summed one by one.
PCAFRAMES_API void add_partial_gram(const Stack& block, Gram& total);
PCAFRAMES_API Matrix covariance_from_gram(Gram total);
struct Eigen {
  std::vector<double> eigenvalues;  // all, largest first
  Matrix leading;                   // m x n, one eigenvector per row
  int32_t error = 0;
};
PCAFRAMES_API Eigen decompose(Matrix covariance, int32_t components);
// [m][height][width] of the block.
PCAFRAMES_API std::vector<float> project_block(const Stack& block, const Matrix& leading,
                                               Normalise normalise, const Matrix& frame_sums);

// While it lives, the block functions above called from this thread, and runs with
// threads = 0, use `threads` threads of this process (0: every processor it may run on). A
// task of a scheduler that runs several tasks at once (Dask) sets 1 and lets the scheduler
// share the processors out.
class PCAFRAMES_API ThreadBudget {
 public:
  explicit ThreadBudget(unsigned threads);
  ~ThreadBudget();
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

 private:
  unsigned saved_;
};

// Hot and noisy pixels: positions y * width + x (ascending) of the pixels whose variance over
// the frames stands out of their neighbours' (the rule of the tool's --bad-pixels, stated in
// the README). variance: [height][width], NaN at pixels not analysed.
PCAFRAMES_API std::vector<std::size_t> bad_pixels(const std::vector<double>& variance,
                                                  std::size_t width, std::size_t height);

// ---- The pcaframes tool's whole job, in this process ------------------------------------

// The job on `source` (a folder of frames or a multi-page TIFF file) with the tool's options
// by name, without the dashes ("count", "out", "no-curves"; an underscore stands for a
// hyphen) and with their values (none for a flag): the same checks, run, files and report
// as the program's, nothing read from argument text, the source never taken for an option.
// The report goes to `report`, element by element, as the document the program prints with
// --json (given when the run got as far as a report). should_stop is asked at each frame
// read and component written; true ends the run there with Cancelled.
class PCAFRAMES_API ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(const std::string& name) = 0;
  virtual void string(const std::string& s) = 0;
  virtual void number(double v) = 0;  // NaN and infinities included
  virtual void integer(int64_t v) = 0;
  virtual void unsigned_integer(uint64_t v) = 0;
  virtual void boolean(bool v) = 0;
  virtual void null() = 0;
};
// How a run ended (common/run_status.h): completed, stopped at a check point, refused for
// want of memory, ...
using RunStatus = pca::RunStatus;
struct JobRun {
  int exit_code = 0;    // as the program's: 0 success, 1 nothing written or a write failed,
                        // 2 refused options or folder
  std::string message;  // what the job said about it (warnings and errors), one per line
  // How the run ended; none when the job refused its options or folder before running.
  std::optional<RunStatus> status;
};
using JobOption = std::pair<std::string, std::optional<std::string>>;
PCAFRAMES_API JobRun
run(const std::string& source, const std::vector<JobOption>& options, ReportSink* report = nullptr,
    const std::function<bool()>& should_stop = {},
    const std::function<void(const char* stage, int done, int total)>& progress = {});

// What a job's end means for a caller that takes failures as exceptions.
enum class JobFailure {
  none,           // exit code 0
  refused,        // exit code 2: options, folder, input or an option that does not fit
  out_of_memory,  // the run ended for want of memory
  failed,         // any other end with nothing written or a write failed
};
PCAFRAMES_API JobFailure failure_of(int exit_code, std::optional<RunStatus> status);
// The program's exit status for a run that ended so, before its files are judged (a file
// not written makes a run that went through fail with 1); -1 for a value that names no
// status.
PCAFRAMES_API int exit_code_of(RunStatus status);

// The run ended for want of memory; what() is the job's message.
class PCAFRAMES_API OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
// The job wrote nothing or a write failed; what() is the job's message.
class PCAFRAMES_API RunFailed : public std::runtime_error {
 public:
  RunFailed(const std::string& message, int exit_code, std::optional<RunStatus> status)
      : std::runtime_error(message), exit_code_(exit_code), status_(status) {}
  int exit_code() const { return exit_code_; }
  std::optional<RunStatus> status() const { return status_; }

 private:
  int exit_code_;
  std::optional<RunStatus> status_;
};
// A job's end as an exception, by failure_of: nothing for success, Error when refused,
// OutOfMemory, or RunFailed.
PCAFRAMES_API void throw_on_failure(const JobRun& run);

struct ToolRun {
  int exit_code = 0;  // as the program's: 0 success, 1 nothing written or a write failed,
                      // 2 usage or folder errors
  std::string out;    // what it wrote to standard output (with --json: the report)
  std::string err;    // its warnings and errors
};
// args as on pcaframes' command line, without the program's name. should_stop is asked at
// each frame read and component written; true ends the run there with Cancelled. progress,
// when given, is told each of these events first: its stage ("frames read" or "components
// written"), how many are done and how many there are.
PCAFRAMES_API ToolRun
run_tool(const std::vector<std::string>& args, const std::function<bool()>& should_stop = {},
         const std::function<void(const char* stage, int done, int total)>& progress = {});

}  // namespace pcaframes

#endif  // PCAFRAMES_PCAFRAMES_H
