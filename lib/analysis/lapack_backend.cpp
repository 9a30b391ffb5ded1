#include "analysis/lapack_backend.h"

#include <cblas.h>
#include <dlfcn.h>
#include <lapacke.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "analysis/gram.h"
#include "common/parallel.h"

namespace pca::detail::lapack {
namespace {

static_assert(sizeof(blasint) == sizeof(int), "sizes are narrowed to a 32-bit BLAS integer");
static_assert(sizeof(lapack_int) == sizeof(int32_t),
              "sizes are narrowed to a 32-bit LAPACK integer");

constexpr std::size_t kMaxIndex = static_cast<std::size_t>(INT_MAX);

bool fits(std::initializer_list<std::size_t> sizes) {
  return std::all_of(sizes.begin(), sizes.end(), [](std::size_t s) { return s <= kMaxIndex; });
}

int to_int(std::size_t s) { return static_cast<int>(s); }  // callers have checked fits()

// Elements a row-major rows x cols operand with leading dimension ld spans.
bool buffer_holds(std::size_t have, std::size_t rows, std::size_t cols, std::size_t ld) {
  if (rows == 0 || cols == 0) return true;
  if (ld < cols) return false;
  return have >= (rows - 1) * ld + cols;  // each factor <= INT_MAX, so no overflow
}

// The libraries store matrices column by column; this is the one place where their storage
// is turned into ours. src holds a column-major rows x cols matrix.
RealMatrix from_column_major(std::span<const double> src, std::size_t rows, std::size_t cols) {
  RealMatrix out(rows, cols);
  constexpr std::size_t kTile = 32;
  for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
      const std::size_t j1 = std::min(cols, j0 + kTile);
      const std::size_t i1 = std::min(rows, i0 + kTile);
      for (std::size_t j = j0; j < j1; ++j) {
        for (std::size_t i = i0; i < i1; ++i) out.data[i * cols + j] = src[j * rows + i];
      }
    }
  }
  return out;
}

std::vector<double> to_column_major(const RealMatrix& a) {
  const RealMatrix t = from_column_major(a.data, a.cols, a.rows);  // a read as its transpose
  return t.data;
}

// A workspace the library could not allocate is the same failure as one of ours.
void check_memory(lapack_int info) {
  if (info == LAPACK_WORK_MEMORY_ERROR || info == LAPACK_TRANSPOSE_MEMORY_ERROR) {
    throw std::bad_alloc();
  }
}

// The solver reports its workspace size as a double; a size past the integer range comes
// back as kMaxIndex + 1 so that the caller's fits() refuses it.
std::size_t workspace_size(double query) {
  if (query > static_cast<double>(kMaxIndex)) return kMaxIndex + 1;
  if (!(query >= 1.0)) return 1;
  return static_cast<std::size_t>(query);
}

bool square_and_whole(const RealMatrix& a) {
  return a.rows == a.cols && a.data.size() == a.rows * a.cols;
}

// ---- Loading the libraries -------------------------------------------------------------------
// OpenBLAS is opened on first use rather than linked: when it loads it starts one worker per
// core, and when a thread cannot be started (a process under an address-space limit) it ends
// the whole process. Loading it late lets us ask for a single worker in that case, and a
// process that never computes never pays for it.

struct Library {
  const char* missing = nullptr;  // the first library file that could not be opened
  // It could not be mapped for want of address space: a failure to get memory, tried
  // again at the next use.
  bool short_of_memory = false;
  decltype(&cblas_dgemm) dgemm = nullptr;
  decltype(&cblas_dsyrk) dsyrk = nullptr;
  decltype(&openblas_get_num_threads) get_num_threads = nullptr;
  decltype(&openblas_set_num_threads) set_num_threads = nullptr;
  decltype(&LAPACKE_dsyevd_work) dsyevd_work = nullptr;
  decltype(&LAPACKE_dgeev_work) dgeev_work = nullptr;
  decltype(&cblas_ssyrk) ssyrk = nullptr;
  decltype(&LAPACKE_dsytrd_work) dsytrd_work = nullptr;
  decltype(&LAPACKE_dsterf_work) dsterf_work = nullptr;
  decltype(&LAPACKE_dstemr_work) dstemr_work = nullptr;
  decltype(&LAPACKE_dormtr_work) dormtr_work = nullptr;
  decltype(&LAPACKE_dstedc_work) dstedc_work = nullptr;

  bool complete() const {
    return dgemm && dsyrk && get_num_threads && set_num_threads && dsyevd_work && dgeev_work &&
           ssyrk && dsytrd_work && dsterf_work && dstemr_work && dormtr_work && dstedc_work;
  }
};

// The loader says why a file did not open only in words: these are its words for a mapping
// or an allocation that failed.
bool loader_short_of_memory(const char* message) {
  if (message == nullptr) return false;
  const std::string_view m(message);
  return m.find("failed to map segment") != std::string_view::npos ||
         m.find("Cannot allocate memory") != std::string_view::npos ||
         m.find("cannot allocate memory") != std::string_view::npos;
}

void* open_first(std::initializer_list<const char*> names, bool& short_of_memory) {
  for (const char* name : names) {
    if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return handle;
    if (loader_short_of_memory(::dlerror())) short_of_memory = true;
  }
  return nullptr;
}

template <class F>
void bind(void* handle, const char* name, F& fn) {
  if (handle != nullptr) fn = reinterpret_cast<F>(::dlsym(handle, name));
}

Library load_library() {
  // The worker count is read once, when the library loads; a setting the user made stands.
  if ((address_space_limited() || thread_count_limited()) &&
      std::getenv("OPENBLAS_NUM_THREADS") == nullptr &&
      std::getenv("GOTO_NUM_THREADS") == nullptr && std::getenv("OMP_NUM_THREADS") == nullptr) {
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
  }
  // Idle library threads poll for work for 2^28 cycles (about 0.1 s) before they sleep,
  // taking the cores from the run's own threads after every multi-threaded call and right
  // after loading; 2^20 cycles (well under a millisecond) still keeps them awake between the
  // calls of one decomposition. A setting the user made stands.
  ::setenv("OPENBLAS_THREAD_TIMEOUT", "20", 0);
  Library lib;
  void* blas = open_first({"libopenblas.so.0", "libopenblas.so"}, lib.short_of_memory);
  void* lapacke = open_first({"liblapacke.so.3", "liblapacke.so"}, lib.short_of_memory);
  if (blas == nullptr) {
    lib.missing = "libopenblas.so.0";
  } else if (lapacke == nullptr) {
    lib.missing = "liblapacke.so.3";
  }
  bind(blas, "cblas_dgemm", lib.dgemm);
  bind(blas, "cblas_dsyrk", lib.dsyrk);
  bind(blas, "openblas_get_num_threads", lib.get_num_threads);
  bind(blas, "openblas_set_num_threads", lib.set_num_threads);
  bind(lapacke, "LAPACKE_dsyevd_work", lib.dsyevd_work);
  bind(lapacke, "LAPACKE_dgeev_work", lib.dgeev_work);
  bind(blas, "cblas_ssyrk", lib.ssyrk);
  bind(lapacke, "LAPACKE_dsytrd_work", lib.dsytrd_work);
  bind(lapacke, "LAPACKE_dsterf_work", lib.dsterf_work);
  bind(lapacke, "LAPACKE_dstemr_work", lib.dstemr_work);
  bind(lapacke, "LAPACKE_dormtr_work", lib.dormtr_work);
  bind(lapacke, "LAPACKE_dstedc_work", lib.dstedc_work);
  return lib;  // the handles stay open for the life of the process
}

// Set once a call has returned or the buffer was taken: the library then holds its work
// buffer.
std::atomic<bool> buffer_held{false};

// The library as loaded. A load that failed for want of memory is made again at the next
// use, and throws std::bad_alloc meanwhile; any other outcome is kept for the life of the
// process.
const Library& loaded_library() {
  static std::mutex mutex;
  static Library lib;
  static std::atomic<bool> settled{false};
  if (settled.load(std::memory_order_acquire)) return lib;
  std::lock_guard<std::mutex> lock(mutex);
  if (!settled.load(std::memory_order_relaxed)) {
    Library loaded = load_library();
    if (loaded.short_of_memory) throw std::bad_alloc();
    lib = loaded;
    settled.store(true, std::memory_order_release);
  }
  return lib;
}

// The library for one call. Under an address-space limit the calls run one at a time on the
// library's own single thread: each concurrent call, and each of the library's threads,
// takes a work buffer of its own, and a buffer the library cannot get it waits for for ever.
struct Use {
  const Library* lib = nullptr;
  std::unique_lock<std::mutex> one_at_a_time;

  const Library* operator->() const { return lib; }
  explicit operator bool() const { return lib != nullptr; }
};

std::mutex limited_calls;

// The library's functions, or none when it cannot be loaded (every operation then fails with
// an error status). Until a first call has returned, a process under an address-space limit
// must have room for the library's work buffer; the buffer is then taken at once, before
// the caller's own allocations can take the room, and kept for the calls that follow (one at
// a time, they need no other). Without room the lack is reported as what it is, a failure
// to get memory (std::bad_alloc).
Use library() {
  const Library& lib = loaded_library();
  if (!lib.complete()) return {};
  // A limit on threads set after the library loaded (or a forked child, which has to start
  // the library's threads again): it may not start any.
  if (thread_count_limited()) lib.set_num_threads(1);
  Use use{&lib, {}};
  if (!address_space_limited()) return use;
  use.one_at_a_time = std::unique_lock<std::mutex>(limited_calls);
  lib.set_num_threads(1);
  if (!buffer_held.load(std::memory_order_relaxed)) {
    constexpr std::size_t kBufferRoom = std::size_t{192} << 20;
    void* probe = ::mmap(nullptr, kBufferRoom, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) throw std::bad_alloc();
    ::munmap(probe, kBufferRoom);
    // The smallest call that takes the buffer.
    const double a = 0.0;
    double c = 0.0;
    lib.dsyrk(CblasRowMajor, CblasUpper, CblasNoTrans, 1, 1, 1.0, &a, 1, 0.0, &c, 1);
    buffer_held.store(true, std::memory_order_relaxed);
  }
  return use;
}

void call_returned() { buffer_held.store(true, std::memory_order_relaxed); }

// ---- Threads per call ------------------------------------------------------------------------
// The library's thread count is one setting for the whole process, whoever loaded the library
// (numpy does, in Python). Every call made here sets it to the count chosen for that call and
// puts the caller's setting back when the call returns, so the library's threads work only
// in the calls where they pay and otherwise stay asleep (its idle threads poll for work for
// a while after each call that woke them, and on a busy machine a call spread over threads
// waits for the slowest of them).
//
// The count depends on the call and the caller's settings only, never on the load of the
// machine or on other calls: the library's sums are split by thread count, so its results
// (an eigen solve's last bits) depend on it. A call on several threads therefore runs alone
// among the engine's calls; calls on one thread run side by side.

thread_local int wished_threads = 0;  // set by a ScopedCallThreads of this thread
thread_local int last_call_threads = 0;

std::shared_mutex call_gate;  // shared: calls on one thread; exclusive: a call on more
std::mutex lease_mutex;
int leases = 0;          // calls running now
int caller_setting = 1;  // the library's setting when the first of them began

// One call's thread count, set while it lives.
class CallThreads {
 public:
  CallThreads(const Library& lib, int wish) : lib_(lib) {
    if (wished_threads != 0) wish = wished_threads;
    const int budget = static_cast<int>(std::min<unsigned>(thread_count(0), INT_MAX));
    wish = std::clamp(wish, 1, std::max(budget, 1));
    if (wish > 1) {
      wide_ = std::unique_lock<std::shared_mutex>(call_gate);
    } else {
      narrow_ = std::shared_lock<std::shared_mutex>(call_gate);
    }
    const std::lock_guard<std::mutex> lock(lease_mutex);
    if (leases == 0) caller_setting = std::max(lib.get_num_threads(), 1);
    ++leases;
    threads_ = std::min(wish, caller_setting);
    lib.set_num_threads(threads_);
    last_call_threads = threads_;
  }
  ~CallThreads() {
    const std::lock_guard<std::mutex> lock(lease_mutex);
    if (--leases == 0) lib_.set_num_threads(caller_setting);
  }
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

 private:
  const Library& lib_;
  std::unique_lock<std::shared_mutex> wide_;
  std::shared_lock<std::shared_mutex> narrow_;
  int threads_ = 1;
};

// Kernels (products) are called from the engine's own parallel loops: one thread each unless
// the caller asked for more.
constexpr int kKernelThreads = 1;

}  // namespace

bool address_space_limited() {
  rlimit limit{};
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

bool thread_count_limited() {
  // The superuser is not held to the limit.
  if (::geteuid() == 0) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // The limit counts every process and thread of the user; one that leaves less than a few
  // hundred beside the library's threads (one per core) is low.
  const rlim_t cores = std::max(std::thread::hardware_concurrency(), 1u);
  return limit.rlim_cur < 256 + 8 * cores;
}

const char* unavailable_library() { return loaded_library().missing; }

Status gemm(const GemmShape& s, std::span<const double> a, std::span<const double> b,
            std::span<double> c, bool accumulate) {
  if (!fits({s.m, s.n, s.k, s.lda, s.ldb, s.ldc})) return Status::kTooLarge;
  const std::size_t a_rows = s.trans_a ? s.k : s.m, a_cols = s.trans_a ? s.m : s.k;
  const std::size_t b_rows = s.trans_b ? s.n : s.k, b_cols = s.trans_b ? s.k : s.n;
  if (!buffer_holds(a.size(), a_rows, a_cols, s.lda) ||
      !buffer_holds(b.size(), b_rows, b_cols, s.ldb) || !buffer_holds(c.size(), s.m, s.n, s.ldc)) {
    return Status::kBadBuffer;
  }
  if (s.m == 0 || s.n == 0) return Status::kOk;
  if (s.k == 0) {
    if (!accumulate) {
      for (std::size_t i = 0; i < s.m; ++i) std::fill_n(c.data() + i * s.ldc, s.n, 0.0);
    }
    return Status::kOk;
  }
  const Use lib = library();
  if (!lib) return Status::kFailed;
  const CallThreads threads(*lib.lib, kKernelThreads);
  lib->dgemm(CblasRowMajor, s.trans_a ? CblasTrans : CblasNoTrans,
             s.trans_b ? CblasTrans : CblasNoTrans, to_int(s.m), to_int(s.n), to_int(s.k), 1.0,
             a.data(), to_int(s.lda), b.data(), to_int(s.ldb), accumulate ? 1.0 : 0.0, c.data(),
             to_int(s.ldc));
  call_returned();
  return Status::kOk;
}

namespace {

// C += AᵀA (a_transposed: A is k x n) or A·Aᵀ (A is n x k), upper triangle only.
Status syrk_upper(bool a_transposed, std::size_t n, std::size_t k, std::span<const double> a,
                  std::size_t lda, std::span<double> c, std::size_t ldc) {
  if (!fits({n, k, lda, ldc})) return Status::kTooLarge;
  const bool a_fits =
      a_transposed ? buffer_holds(a.size(), k, n, lda) : buffer_holds(a.size(), n, k, lda);
  if (!a_fits || !buffer_holds(c.size(), n, n, ldc)) return Status::kBadBuffer;
  if (n == 0 || k == 0) return Status::kOk;
  const Use lib = library();
  if (!lib) return Status::kFailed;
  const CallThreads threads(*lib.lib, kKernelThreads);
  lib->dsyrk(CblasRowMajor, CblasUpper, a_transposed ? CblasTrans : CblasNoTrans, to_int(n),
             to_int(k), 1.0, a.data(), to_int(lda), 1.0, c.data(), to_int(ldc));
  call_returned();
  return Status::kOk;
}

}  // namespace

Status syrk_upper_ata(std::size_t n, std::size_t k, std::span<const double> a, std::size_t lda,
                      std::span<double> c, std::size_t ldc) {
  return syrk_upper(true, n, k, a, lda, c, ldc);
}

Status syrk_upper_aat(std::size_t n, std::size_t k, std::span<const double> a, std::size_t lda,
                      std::span<double> c, std::size_t ldc) {
  return syrk_upper(false, n, k, a, lda, c, ldc);
}

Status syrk_upper_aat_f32(std::size_t n, std::size_t k, std::span<const float> a, std::size_t lda,
                          std::span<float> c, std::size_t ldc, bool accumulate) {
  if (!fits({n, k, lda, ldc})) return Status::kTooLarge;
  if (!buffer_holds(a.size(), n, k, lda) || !buffer_holds(c.size(), n, n, ldc)) {
    return Status::kBadBuffer;
  }
  if (n == 0) return Status::kOk;
  if (k == 0) {
    if (!accumulate) {
      for (std::size_t i = 0; i < n; ++i) std::fill_n(c.data() + i * ldc + i, n - i, 0.0F);
    }
    return Status::kOk;
  }
  const Use lib = library();
  if (!lib) return Status::kFailed;
  const CallThreads threads(*lib.lib, kKernelThreads);
  lib->ssyrk(CblasRowMajor, CblasUpper, CblasNoTrans, to_int(n), to_int(k), 1.0F, a.data(),
             to_int(lda), accumulate ? 1.0F : 0.0F, c.data(), to_int(ldc));
  call_returned();
  return Status::kOk;
}

ScopedCallThreads::ScopedCallThreads(int threads) : saved_(wished_threads) {
  wished_threads = threads;
}

ScopedCallThreads::~ScopedCallThreads() { wished_threads = saved_; }

int threads_of_last_call() { return last_call_threads; }

// While calls run, the caller's setting is the one they will put back.
int blas_threads() {
  const Use lib = library();
  if (!lib) return 1;
  const std::lock_guard<std::mutex> lock(lease_mutex);
  return leases > 0 ? caller_setting : lib->get_num_threads();
}

void set_blas_threads(int threads) {
  const Use lib = library();
  if (!lib) return;
  const std::lock_guard<std::mutex> lock(lease_mutex);
  if (leases > 0) {
    caller_setting = std::max(threads, 1);
  } else {
    lib->set_num_threads(std::max(threads, 1));
  }
}

namespace {

// The checks both solvers begin with. A solver runs when `lib` is set; otherwise `status` is
// its outcome (kOk for an empty matrix: nothing to decompose).
struct SolverStart {
  Status status = Status::kOk;
  Use lib;
};

SolverStart start_solver(const RealMatrix& a) {
  if (!square_and_whole(a)) return {Status::kBadBuffer, {}};
  if (a.rows == 0) return {};
  if (!fits({a.rows, a.rows * a.rows})) return {Status::kTooLarge, {}};
  Use lib = library();
  if (!lib) return {Status::kFailed, {}};
  return {Status::kOk, std::move(lib)};
}

}  // namespace

SymmetricEigen symmetric_eigen(const RealMatrix& a, bool want_vectors) {
  SymmetricEigen out;
  const SolverStart start = start_solver(a);
  if (!start.lib) {
    out.status = start.status;
    return out;
  }
  const Use& lib = start.lib;
  const std::size_t n = a.rows;
  const CallThreads threads(*lib.lib, eigen_solver_threads(n));
  const lapack_int ni = to_int(n);
  const char jobz = want_vectors ? 'V' : 'N';
  // Our row-major buffer, read column-major, is the transpose: its lower triangle is the
  // input's upper triangle. No conversion is needed on the way in.
  std::vector<double> work_matrix = a.data;
  std::vector<double> values(n);

  double lwork_query = 0.0;
  lapack_int liwork_query = 0;
  lapack_int info = lib->dsyevd_work(LAPACK_COL_MAJOR, jobz, 'L', ni, work_matrix.data(), ni,
                                     values.data(), &lwork_query, -1, &liwork_query, -1);
  check_memory(info);
  if (info == 0) {
    const std::size_t lwork = workspace_size(lwork_query);
    const std::size_t liwork = workspace_size(static_cast<double>(liwork_query));
    if (!fits({lwork, liwork})) {
      out.status = Status::kTooLarge;
      return out;
    }
    std::vector<double> work(lwork);
    std::vector<lapack_int> iwork(liwork);
    info = lib->dsyevd_work(LAPACK_COL_MAJOR, jobz, 'L', ni, work_matrix.data(), ni, values.data(),
                            work.data(), to_int(lwork), iwork.data(), to_int(liwork));
    check_memory(info);
  }
  call_returned();
  if (info != 0) {
    out.status = Status::kFailed;
    out.info = info;
    return out;
  }
  out.values = std::move(values);
  if (want_vectors) out.vectors = from_column_major(work_matrix, n, n);
  return out;
}

Tridiagonal tridiagonalize(const RealMatrix& a) {
  Tridiagonal out;
  const SolverStart start = start_solver(a);
  if (!start.lib) {
    out.status = start.status;
    return out;
  }
  const Use& lib = start.lib;
  const std::size_t n = a.rows;
  const CallThreads threads(*lib.lib, eigen_solver_threads(n));
  const lapack_int ni = to_int(n);
  // As in symmetric_eigen: the row-major upper triangle is the column-major lower one.
  out.reflectors = a.data;
  out.diagonal.resize(n);
  out.off_diagonal.resize(n);  // n - 1 used; the last slot is dstemr's workspace
  out.tau.resize(std::max<std::size_t>(n, 2) - 1);
  double lwork_query = 0.0;
  lapack_int info =
      lib->dsytrd_work(LAPACK_COL_MAJOR, 'L', ni, out.reflectors.data(), ni, out.diagonal.data(),
                       out.off_diagonal.data(), out.tau.data(), &lwork_query, -1);
  check_memory(info);
  if (info == 0) {
    const std::size_t lwork = workspace_size(lwork_query);
    if (!fits({lwork})) {
      out = Tridiagonal{};
      out.status = Status::kTooLarge;
      return out;
    }
    std::vector<double> work(lwork);
    info =
        lib->dsytrd_work(LAPACK_COL_MAJOR, 'L', ni, out.reflectors.data(), ni, out.diagonal.data(),
                         out.off_diagonal.data(), out.tau.data(), work.data(), to_int(lwork));
    check_memory(info);
  }
  if (info == 0) {
    out.values = out.diagonal;
    std::vector<double> e(out.off_diagonal);
    info = lib->dsterf_work(ni, out.values.data(), e.data());
  }
  call_returned();
  if (info != 0) {
    out = Tridiagonal{};
    out.status = Status::kFailed;
    out.info = info;
  }
  return out;
}

SymmetricEigen symmetric_eigen_from(const RealMatrix& a, const Tridiagonal& t) {
  SymmetricEigen out;
  const std::size_t n = t.diagonal.size();
  if (t.status != Status::kOk || n < 2 || a.rows != n || !square_and_whole(a) ||
      t.reflectors.size() != n * n || t.off_diagonal.size() != n || t.tau.size() != n - 1) {
    out.status = Status::kBadBuffer;
    return out;
  }
  // dsyevd scales a matrix whose largest element lies beyond about 1e+-146 before reducing
  // it, which the reduction t holds did not: such a matrix is refused here (with a margin).
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) largest = std::max(largest, std::abs(a.at(i, j)));
  }
  if (largest > 0.0 && (largest < 1e-140 || largest > 1e140)) {
    out.status = Status::kBadBuffer;
    return out;
  }
  const Use lib = library();
  if (!lib) {
    out.status = Status::kFailed;
    return out;
  }
  const CallThreads threads(*lib.lib, eigen_solver_threads(n));
  const lapack_int ni = to_int(n);
  // dsyevd's own workspace, as its query gives it: the tridiagonal eigenvectors at
  // 2n, then the rest for the divide and conquer and the back transformation, so that both
  // choose the blocks they choose inside dsyevd.
  double lwork_query = 0.0;
  lapack_int liwork_query = 0;
  std::vector<double> probe(1);
  lapack_int info = lib->dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', ni, probe.data(), ni, probe.data(),
                                     &lwork_query, -1, &liwork_query, -1);
  check_memory(info);
  std::vector<double> values(t.diagonal);
  if (info == 0) {
    const std::size_t lwork = workspace_size(lwork_query);
    const std::size_t liwork = workspace_size(static_cast<double>(liwork_query));
    if (!fits({lwork, liwork}) || lwork < 2 * n + n * n + 1) {
      out.status = Status::kTooLarge;
      return out;
    }
    std::vector<double> work(lwork);
    std::vector<lapack_int> iwork(liwork);
    std::copy_n(t.off_diagonal.begin(), n, work.begin());
    double* z = work.data() + 2 * n;
    double* rest = z + n * n;
    const std::size_t rest_size = lwork - 2 * n - n * n;
    info = lib->dstedc_work(LAPACK_COL_MAJOR, 'I', ni, values.data(), work.data(), z, ni, rest,
                            to_int(rest_size), iwork.data(), to_int(liwork));
    check_memory(info);
    if (info == 0) {
      info = lib->dormtr_work(LAPACK_COL_MAJOR, 'L', 'L', 'N', ni, ni, t.reflectors.data(), ni,
                              t.tau.data(), z, ni, rest, to_int(rest_size));
      check_memory(info);
    }
    if (info == 0) out.vectors = from_column_major(std::span<const double>(z, n * n), n, n);
  }
  call_returned();
  if (info != 0) {
    out = SymmetricEigen{};
    out.status = Status::kFailed;
    out.info = info;
    return out;
  }
  out.values = std::move(values);
  return out;
}

TridiagonalVectors tridiagonal_vectors(const Tridiagonal& t, std::size_t first, std::size_t count) {
  TridiagonalVectors out;
  const std::size_t n = t.diagonal.size();
  if (t.status != Status::kOk || first > n || count > n - first || t.reflectors.size() != n * n ||
      t.off_diagonal.size() != n) {
    out.status = Status::kBadBuffer;
    return out;
  }
  if (count == 0) {
    out.vectors = RealMatrix(n, 0);
    return out;
  }
  const Use lib = library();
  if (!lib) {
    out.status = Status::kFailed;
    return out;
  }
  const CallThreads threads(*lib.lib, eigen_solver_threads(n));
  const lapack_int ni = to_int(n);
  const lapack_int il = to_int(first + 1), iu = to_int(first + count);
  std::vector<double> d(t.diagonal), e(t.off_diagonal);
  std::vector<double> w(n);
  std::vector<double> z(n * count);
  std::vector<lapack_int> isuppz(2 * count);
  lapack_logical tryrac = 1;
  lapack_int found = 0;
  double lwork_query = 0.0;
  lapack_int liwork_query = 0;
  lapack_int info = lib->dstemr_work(LAPACK_COL_MAJOR, 'V', 'I', ni, d.data(), e.data(), 0.0, 0.0,
                                     il, iu, &found, w.data(), z.data(), ni, to_int(count),
                                     isuppz.data(), &tryrac, &lwork_query, -1, &liwork_query, -1);
  check_memory(info);
  if (info == 0) {
    const std::size_t lwork = workspace_size(lwork_query);
    const std::size_t liwork = workspace_size(static_cast<double>(liwork_query));
    if (!fits({lwork, liwork})) {
      out.status = Status::kTooLarge;
      return out;
    }
    std::vector<double> work(lwork);
    std::vector<lapack_int> iwork(liwork);
    tryrac = 1;
    info = lib->dstemr_work(LAPACK_COL_MAJOR, 'V', 'I', ni, d.data(), e.data(), 0.0, 0.0, il, iu,
                            &found, w.data(), z.data(), ni, to_int(count), isuppz.data(), &tryrac,
                            work.data(), to_int(lwork), iwork.data(), to_int(liwork));
    check_memory(info);
  }
  if (info == 0 && static_cast<std::size_t>(found) != count) info = -1000;
  if (info == 0 && n > 1) {
    const lapack_int ci = to_int(count);
    lwork_query = 0.0;
    info = lib->dormtr_work(LAPACK_COL_MAJOR, 'L', 'L', 'N', ni, ci, t.reflectors.data(), ni,
                            t.tau.data(), z.data(), ni, &lwork_query, -1);
    check_memory(info);
    if (info == 0) {
      const std::size_t lwork = workspace_size(lwork_query);
      if (!fits({lwork})) {
        out.status = Status::kTooLarge;
        return out;
      }
      std::vector<double> work(lwork);
      info = lib->dormtr_work(LAPACK_COL_MAJOR, 'L', 'L', 'N', ni, ci, t.reflectors.data(), ni,
                              t.tau.data(), z.data(), ni, work.data(), to_int(lwork));
      check_memory(info);
    }
  }
  call_returned();
  if (info != 0) {
    out.status = Status::kFailed;
    out.info = info;
    return out;
  }
  out.vectors = from_column_major(z, n, count);
  return out;
}

GeneralEigen general_eigen(const RealMatrix& a, bool want_vectors) {
  GeneralEigen out;
  const SolverStart start = start_solver(a);
  if (!start.lib) {
    out.status = start.status;
    return out;
  }
  const Use& lib = start.lib;
  const std::size_t n = a.rows;
  const CallThreads threads(*lib.lib, eigen_solver_threads(n));
  const lapack_int ni = to_int(n);
  const char jobvr = want_vectors ? 'V' : 'N';
  std::vector<double> work_matrix = to_column_major(a);
  std::vector<double> wr(n), wi(n);
  std::vector<double> vr(want_vectors ? n * n : 1);
  double vl_unused = 0.0;
  const lapack_int ldvr = want_vectors ? ni : 1;

  double lwork_query = 0.0;
  lapack_int info =
      lib->dgeev_work(LAPACK_COL_MAJOR, 'N', jobvr, ni, work_matrix.data(), ni, wr.data(),
                      wi.data(), &vl_unused, 1, vr.data(), ldvr, &lwork_query, -1);
  check_memory(info);
  if (info == 0) {
    const std::size_t lwork = workspace_size(lwork_query);
    if (!fits({lwork})) {
      out.status = Status::kTooLarge;
      return out;
    }
    std::vector<double> work(lwork);
    info = lib->dgeev_work(LAPACK_COL_MAJOR, 'N', jobvr, ni, work_matrix.data(), ni, wr.data(),
                           wi.data(), &vl_unused, 1, vr.data(), ldvr, work.data(), to_int(lwork));
    check_memory(info);
  }
  call_returned();
  if (info != 0) {
    out.status = Status::kFailed;
    out.info = info;
    return out;
  }
  out.values_re = std::move(wr);
  out.values_im = std::move(wi);
  if (want_vectors) out.vectors = from_column_major(vr, n, n);
  return out;
}

}  // namespace pca::detail::lapack
