#include "pcaframes.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "common/parallel.h"
#include "job.h"
#include "pipeline/stack_pca.h"

namespace pcaframes {
namespace {

pca::StackView internal(const Stack& s) {
  pca::StackSample sample = pca::StackSample::u8;
  switch (s.sample) {
    case Sample::u8:
      sample = pca::StackSample::u8;
      break;
    case Sample::u16:
      sample = pca::StackSample::u16;
      break;
    case Sample::f32:
      sample = pca::StackSample::f32;
      break;
  }
  return pca::StackView{s.data,  sample,         s.frames,     s.height,
                        s.width, s.frame_stride, s.row_stride, s.column_stride};
}

pca::Normalise internal(Normalise n) {
  switch (n) {
    case Normalise::pixel:
      return pca::Normalise::pixel;
    case Normalise::frame:
      return pca::Normalise::frame;
    case Normalise::none:
      break;
  }
  return pca::Normalise::none;
}

pca::RealMatrix internal(Matrix m) {
  if (m.data.size() != m.rows * m.cols) throw Error("a matrix's data do not match its sizes");
  return pca::RealMatrix(m.rows, m.cols, std::move(m.data));
}

Matrix external(pca::RealMatrix m) { return Matrix{m.rows, m.cols, std::move(m.data)}; }

// The engine's own exceptions as the library's.
template <class F>
auto translated(F f) -> decltype(f()) {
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
  const std::ptrdiff_t bytes = sample == Sample::u8 ? 1 : sample == Sample::u16 ? 2 : 4;
  const auto row = static_cast<std::ptrdiff_t>(width) * bytes;
  return Stack{data, sample, frames, height, width, row * static_cast<std::ptrdiff_t>(height),
               row,  bytes};
}

Result pca(const Stack& stack, const Options& options) {
  return translated([&] {
    pca::StackOptions o;
    o.components = options.components;
    o.normalise = internal(options.normalise);
    if (options.roi) {
      o.roi = pca::Region{options.roi->x, options.roi->y, options.roi->width, options.roi->height};
    }
    o.mask = options.mask;
    o.threads = options.threads;
    o.should_stop = options.should_stop;
    pca::StackResult r = pca::stack_pca(internal(stack), o);
    Result out;
    out.frames = r.frames;
    out.height = r.height;
    out.width = r.width;
    out.components = r.components;
    out.component_data = std::move(r.component_data);
    out.eigenvalues = std::move(r.eigenvalues);
    out.weights = std::move(r.weights);
    out.mean = std::move(r.mean);
    out.pixels_used = r.pixels_used;
    out.eigen_error = r.eigen_error;
    return out;
  });
}

Matrix frame_sums(const Stack& block) {
  return translated([&] { return external(pca::stack_frame_sums(internal(block))); });
}

Matrix partial_covariance(const Stack& block, Normalise normalise, const Matrix& sums) {
  return translated([&] {
    return external(
        pca::stack_partial_covariance(internal(block), internal(normalise), internal(sums)));
  });
}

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

Matrix covariance_from_gram(const Gram& total) {
  return translated([&] {
    return external(pca::stack_covariance_from_gram(pca::StackGram{total.n, total.upper}));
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
    return pca::stack_project_block(internal(block), internal(leading), internal(normalise),
                                    internal(sums));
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
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_ != nullptr ? data_ : "", size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, const std::function<bool()>& should_stop) {
  MemoryStream out, err;
  JobStreams streams;
  streams.out = out.file();
  streams.err = err.file();
  streams.should_stop = should_stop;
  ToolRun run;
  try {
    run.exit_code = run_job(args, streams);
  } catch (const JobStopped&) {
    throw Cancelled();
  }
  run.out = out.text();
  run.err = err.text();
  return run;
}

}  // namespace pcaframes
