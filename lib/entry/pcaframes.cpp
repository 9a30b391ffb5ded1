/*
 * Puts the engine in namespace pca, and the tool's job runner, behind the library's public
 * functions. The analysis functions view the caller's samples through StackView, convert matrices
 * between the two Matrix types and run inside translated(), which turns the engine's exceptions
 * into the public ones. run() fills CliOptions from name and value pairs, while run_tool() hands
 * over command-line arguments. Both collect the job's text in memory streams and turn JobStopped
 * into Cancelled. A caller of run() can pass its JobRun to throw_on_failure() to get failures as
 * exceptions.
 */
#include "pcaframes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "analysis/bad_pixels.h"
#include "common/parallel.h"
#include "job.h"
#include "json_writer.h"
#include "options.h"
#include "pipeline/stack_pca.h"
#include "report_format.h"

namespace pcaframes {
namespace {

// Passes the caller's pointer and strides on without copying a sample, so the caller's buffer must
// stay alive and unchanged for the whole call.
pca::StackView internal(const Stack& s) {
  return pca::StackView{s.data,  s.sample,       s.frames,     s.height,
                        s.width, s.frame_stride, s.row_stride, s.column_stride};
}

// Takes the matrix by value: a caller that passes a const reference pays for a copy, while
// decompose() moves its argument in and hands the buffer over. The size check guards later
// indexing by rows and cols, so a 3 x 3 matrix with 8 values is refused here.
pca::RealMatrix internal(Matrix m) {
  if (m.data.size() != m.rows * m.cols) throw Error("a matrix's data do not match its sizes");
  return pca::RealMatrix(m.rows, m.cols, std::move(m.data));
}

Matrix external(pca::RealMatrix m) { return Matrix{m.rows, m.cols, std::move(m.data)}; }

// The engine's own exceptions as the library's.
template <class F>
auto translated(F f) -> decltype(f()) {
  // Exceptions not caught here, such as std::bad_alloc or the Error thrown by internal(Matrix),
  // pass through unchanged. Argument conversions belong inside the callable, so that whatever they
  // throw takes the same path.
  try {
    return f();
  } catch (const pca::StackError& e) {
    throw Error(e.what());
  } catch (const pca::StackCancelled&) {
    throw Cancelled();
  }
}

}  // namespace

Cancelled::Cancelled() : std::runtime_error("the run was stopped") {}

Stack contiguous(const void* data, Sample sample, std::size_t frames, std::size_t height,
                 std::size_t width) {
  // The sizes are cast to ptrdiff_t before multiplying because strides are signed. For u16 frames
  // 3 high and 4 wide, bytes is 2, row is 8 and the frame stride is 24.
  const auto bytes = static_cast<std::ptrdiff_t>(pca::sample_bytes(sample));
  const auto row = static_cast<std::ptrdiff_t>(width) * bytes;
  return Stack{data, sample, frames, height, width, row * static_cast<std::ptrdiff_t>(height),
               row,  bytes};
}

Result pca(const Stack& stack, const Options& options) {
  return translated([&] {
    pca::StackOptions o;
    o.components = options.components;
    o.normalise = options.normalise;
    if (options.roi) {
      o.roi = options.roi;
    }
    o.mask = options.mask;
    o.threads = options.threads;
    // The public and the engine's EigenSolver are separate enums, so the value is mapped by name,
    // with dense as the fallback. Normalise is an alias of the engine's type and needs no mapping.
    // A new solver has to be added here too, or it would run as dense.
    o.eigen_solver = options.eigen_solver == EigenSolver::krylov      ? pca::EigenSolver::krylov
                     : options.eigen_solver == EigenSolver::automatic ? pca::EigenSolver::automatic
                                                                      : pca::EigenSolver::dense;
    o.should_stop = options.should_stop;
    pca::StackResult r = pca::stack_pca(internal(stack), o);
    Result out;
    out.frames = r.frames;
    out.height = r.height;
    out.width = r.width;
    out.components = r.components;
    // The large arrays are moved out of the engine's result, so r must not be read for them
    // afterwards.
    out.component_data = std::move(r.component_data);
    out.eigenvalues = std::move(r.eigenvalues);
    out.eigenvalue_sum = r.eigenvalue_sum;
    out.weights = std::move(r.weights);
    out.mean = std::move(r.mean);
    out.pixels_used = r.pixels_used;
    out.non_finite_pixels = std::move(r.non_finite);
    out.eigen_error = r.eigen_error;
    return out;
  });
}

Matrix frame_sums(const Stack& block) {
  return translated([&] { return external(pca::stack_frame_sums(internal(block))); });
}

std::vector<std::size_t> bad_pixels(const std::vector<double>& variance, std::size_t width,
                                    std::size_t height) {
  return translated([&] {
    // Thrown as the engine's StackError, which translated() turns into Error for the caller.
    if (variance.size() != width * height)
      throw pca::StackError("the variance map has another size");
    return pca::find_bad_pixels(variance, width, height);
  });
}

Matrix merge_frame_sums(const Matrix& a, const Matrix& b) {
  return translated(
      [&] { return external(pca::stack_merge_frame_sums(internal(a), internal(b))); });
}

Matrix partial_covariance(const Stack& block, Normalise normalise, const Matrix& sums) {
  return translated([&] {
    return external(pca::stack_partial_covariance(internal(block), normalise, internal(sums)));
  });
}

// The old value is saved in the initialiser, before the body overwrites the slot. Nested budgets
// must end in reverse order: if the slot holds 0, an outer budget of 4 saves 0 and an inner budget
// of 1 saves 4, and their destructors then put back 4 and finally 0.
ThreadBudget::ThreadBudget(unsigned threads) : saved_(pca::detail::thread_budget_slot()) {
  pca::detail::thread_budget_slot() = threads;
}

ThreadBudget::~ThreadBudget() { pca::detail::thread_budget_slot() = saved_; }

Gram partial_gram(const Stack& block) {
  return translated([&] {
    pca::StackGram g = pca::stack_partial_gram(internal(block));
    return Gram{g.n, std::move(g.upper)};
  });
}

void add_partial_gram(const Stack& block, Gram& total) {
  translated([&] {
    // The buffer is moved into the engine's type and back rather than copied, so a long run of
    // blocks adds into the same n x n allocation.
    pca::StackGram g{total.n, std::move(total.upper)};
    try {
      pca::stack_add_partial_gram(internal(block), g);
    } catch (...) {
      // Without this, a failed call would leave the caller's total with its n but an emptied
      // upper. It returns the buffer, not the sums as they were before the call.
      total.upper = std::move(g.upper);
      throw;
    }
    total.upper = std::move(g.upper);
    return 0;
  });
}

Matrix covariance_from_gram(Gram total) {
  return translated([&] {
    return external(
        pca::stack_covariance_from_gram(pca::StackGram{total.n, std::move(total.upper)}));
  });
}

Eigen decompose(Matrix covariance, int32_t components) {
  return translated([&] {
    pca::StackEigen e = pca::stack_decompose(internal(std::move(covariance)), components);
    return Eigen{std::move(e.eigenvalues), external(std::move(e.leading)), e.error};
  });
}

std::vector<float> project_block(const Stack& block, const Matrix& leading, Normalise normalise,
                                 const Matrix& sums) {
  return translated([&] {
    return pca::stack_project_block(internal(block), internal(leading), normalise, internal(sums));
  });
}

namespace {

// A stream into memory that the text is taken from once it is closed.
class MemoryStream {
 public:
  MemoryStream() : file_(::open_memstream(&data_, &size_)) {
    if (file_ == nullptr) throw std::bad_alloc();
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  // The buffer belongs to the caller of open_memstream, so it is freed here, and only after
  // fclose, which may still write to it.
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() const { return file_; }
  std::string text() {
    // data_ and size_ are up to date only after a flush or a close, so the flush must come before
    // they are read. The stream stays open, and the returned string is a copy that outlives it.
    std::fflush(file_);
    return std::string(data_ != nullptr ? data_ : "", size_);
  }

 private:
  // data_ and size_ must stay declared before file_: members are initialised in this order, and
  // open_memstream is given the addresses of both while file_ is being initialised.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace

namespace {

// The report's document handed on to the caller's sink.
class SinkAdapter final : public JsonSink {
 public:
  explicit SinkAdapter(ReportSink& to) : to_(to) {}
  void begin_object() override { to_.begin_object(); }
  void end_object() override { to_.end_object(); }
  void begin_array() override { to_.begin_array(); }
  void end_array() override { to_.end_array(); }
  // A string_view need not end in a null character and may point at short-lived text, so the sink
  // is given a string of its own.
  void key(std::string_view name) override { to_.key(std::string(name)); }
  void string(std::string_view s) override { to_.string(std::string(s)); }
  void number(double v) override { to_.number(v); }
  void integer(int64_t v) override { to_.integer(v); }
  void unsigned_integer(uint64_t v) override { to_.unsigned_integer(v); }
  void boolean(bool v) override { to_.boolean(v); }
  void null() override { to_.null(); }

 private:
  ReportSink& to_;
};

}  // namespace

JobRun run(const std::string& source, const std::vector<JobOption>& options, ReportSink* report,
           const std::function<bool()>& should_stop,
           const std::function<void(const char* stage, int done, int total)>& progress) {
  JobRun run;
  CliOptions o;
  o.folder = source;
  for (const auto& [given, value] : options) {
    // An option named no_curves becomes --no-curves. The first name or value that apply_option
    // refuses ends the run with the usage exit code, and status stays empty because no job was
    // started.
    std::string name = "--" + given;
    std::replace(name.begin(), name.end(), '_', '-');
    if (const auto error = apply_option(o, name, value)) {
      run.exit_code = exit_status::kUsage;
      run.message = std::string(kMessagePrefix) + *error;
      return run;
    }
  }
  // Runs after the loop so that it sees the options in their final state, whatever order they were
  // given in.
  if (const auto error = check_options(o)) {
    run.exit_code = exit_status::kUsage;
    run.message = std::string(kMessagePrefix) + *error;
    return run;
  }
  // The job's standard output is collected in out and dropped; the caller gets the report through
  // the sink and the messages from err.
  MemoryStream out, err;
  JobStreams streams;
  streams.out = out.file();
  streams.err = err.file();
  streams.should_stop = should_stop;
  streams.progress = progress;
  // Writes straight into the local result. If the job never reports an end, status stays empty,
  // which failure_of() accepts.
  streams.ended = [&run](RunStatus status) { run.status = status; };
  if (report != nullptr) {
    streams.report = [report](const pca::RunReport& r, const CliOptions& with,
                              const std::vector<std::string>& warnings, const Outcome& outcome) {
      SinkAdapter sink(*report);
      JsonWriter j(sink);
      describe_report(j, r, with, warnings, outcome);
    };
  }
  try {
    // When the job is stopped, Cancelled replaces the JobRun, so messages gathered up to then are
    // not returned.
    run.exit_code = run_job(o, streams);
  } catch (const JobStopped&) {
    throw Cancelled();
  }
  run.message = err.text();
  while (!run.message.empty() && run.message.back() == '\n') run.message.pop_back();
  return run;
}

// The exit code is judged before the status: a usage exit is refused whatever the status says.
// With another non-zero code, memory_refused gives out_of_memory, while completed, as when a file
// could not be written, gives failed.
JobFailure failure_of(int exit_code, std::optional<RunStatus> status) {
  if (exit_code == exit_status::kSuccess) return JobFailure::none;
  if (exit_code == exit_status::kUsage) return JobFailure::refused;
  if (status == RunStatus::out_of_memory || status == RunStatus::memory_refused) {
    return JobFailure::out_of_memory;
  }
  return JobFailure::failed;
}

int exit_code_of(RunStatus status) { return exit_status_of(status); }

void throw_on_failure(const JobRun& run) {
  // There is no default case, so a new JobFailure value needs its own; otherwise it would return
  // quietly, just as success does.
  switch (failure_of(run.exit_code, run.status)) {
    case JobFailure::none:
      return;
    case JobFailure::refused:
      throw Error(run.message);
    case JobFailure::out_of_memory:
      throw OutOfMemory(run.message);
    case JobFailure::failed:
      throw RunFailed(run.message, run.exit_code, run.status);
  }
}

ToolRun run_tool(const std::vector<std::string>& args, const std::function<bool()>& should_stop,
                 const std::function<void(const char* stage, int done, int total)>& progress) {
  MemoryStream out, err;
  JobStreams streams;
  streams.out = out.file();
  streams.err = err.file();
  streams.should_stop = should_stop;
  streams.progress = progress;
  ToolRun run;
  try {
    run.exit_code = run_job(args, streams);
  } catch (const JobStopped&) {
    throw Cancelled();
  }
  // Unlike run(), this keeps standard output and leaves trailing newlines in place, so the caller
  // sees the text as the job wrote it.
  run.out = out.text();
  run.err = err.text();
  return run;
}

}  // namespace pcaframes
