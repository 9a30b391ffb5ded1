#pragma once
// The only door to BLAS and LAPACK. Everything here speaks row-major and std::size_t; the
// conversion to the libraries' column-major storage and 32-bit sizes happens inside, once.
// A size that does not fit the libraries' integer type is refused (Status::kTooLarge) rather
// than truncated. Empty operands are handled here without calling the libraries.

#include <cstddef>
#include <span>
#include <vector>

#include "common/matrix.h"

namespace pca::detail::lapack {

enum class Status { kOk, kTooLarge, kBadBuffer, kFailed };

// c[i][j] = sum_l op(a)[i][l] * op(b)[l][j] (+ c[i][j] when accumulate), i < m, j < n,
// l < k. op(x) is x, or its transpose when the matching trans flag is set. a, b and c are
// row-major with leading dimensions lda, ldb, ldc (elements between the starts of two rows).
struct GemmShape {
  std::size_t m = 0, n = 0, k = 0;
  bool trans_a = false, trans_b = false;
  std::size_t lda = 0, ldb = 0, ldc = 0;
};
Status gemm(const GemmShape& s, std::span<const double> a, std::span<const double> b,
            std::span<double> c, bool accumulate);

// Upper triangle (j >= i) of the n x n matrix c (row-major, leading dimension ldc) gets
// aᵀ·a added, a being k x n (row-major, leading dimension lda). The lower triangle is
// not touched.
Status syrk_upper_ata(std::size_t n, std::size_t k, std::span<const double> a, std::size_t lda,
                      std::span<double> c, std::size_t ldc);

// The same update from the other orientation: the upper triangle of c gets a·aᵀ added, a
// being n x k (row-major, leading dimension lda).
Status syrk_upper_aat(std::size_t n, std::size_t k, std::span<const double> a, std::size_t lda,
                      std::span<double> c, std::size_t ldc);

// Single precision, the other orientation: the upper triangle of the n x n matrix c gets
// a·aᵀ (a being n x k, row-major, leading dimension lda), added to it when accumulate is set,
// in place of it otherwise. The lower triangle is not touched.
Status syrk_upper_aat_f32(std::size_t n, std::size_t k, std::span<const float> a, std::size_t lda,
                          std::span<float> c, std::size_t ldc, bool accumulate);

// The number of threads the BLAS library gives one call, and changing it for the whole
// process. Callers that run BLAS calls on several threads of their own set it to 1 for the
// time being, since the library's threads would then only compete with them.
int blas_threads();

// Each call below runs with the thread count the engine chooses for it, set on the library
// for the call and put back to the caller's setting when it returns: products on one thread
// (the engine calls them from threads of its own), eigen solvers as eigen_solver_threads
// says; never more than the caller's setting or the calling thread's budget (ThreadBudget).
// The count depends on these alone (the library's results depend on it): a call on several
// threads runs alone among the engine's calls.
//
// While it lives, the calls of this thread ask for `threads` threads instead (0: the engine's
// choice again); the same limits hold.
class ScopedCallThreads {
 public:
  explicit ScopedCallThreads(int threads);
  ~ScopedCallThreads();
  ScopedCallThreads(const ScopedCallThreads&) = delete;
  ScopedCallThreads& operator=(const ScopedCallThreads&) = delete;

 private:
  int saved_;
};

// The thread count the last call of this thread ran with (0 before any call).
int threads_of_last_call();

// The file name of the first library that cannot be opened ("libopenblas.so.0" or
// "liblapacke.so.3"), or nullptr when both open. Opens them if that has not happened yet.
const char* unavailable_library();
void set_blas_threads(int threads);

// Whether the process runs under a limit on its address space or data segment, where the
// library must not start threads of its own or be called from several.
bool address_space_limited();

// Whether the process may start only few threads: a limit on the processes and threads of
// its user (RLIMIT_NPROC) that binds it (not the superuser) and is low beside the one thread
// per core that the library starts. The library then starts none of its own.
bool thread_count_limited();

// Eigen decomposition of a symmetric n x n matrix from its upper triangle (j >= i); the
// lower triangle is never read. values ascend; column k of vectors (row-major n x n) is the
// unit eigenvector of values[k]. With want_vectors false, vectors stays empty.
struct SymmetricEigen {
  std::vector<double> values;
  RealMatrix vectors;
  Status status = Status::kOk;
  int info = 0;  // the solver's own code when status is kFailed
};
SymmetricEigen symmetric_eigen(const RealMatrix& a, bool want_vectors);

// A symmetric n x n matrix, read from its upper triangle, reduced to tridiagonal form
// T = Qᵀ A Q, with all of T's eigenvalues in ascending order (the same values dsyevd gives
// when asked for no vectors). The reflectors that make Q are kept for tridiagonal_vectors.
struct Tridiagonal {
  std::vector<double> values;        // ascending
  std::vector<double> diagonal;      // of T, n
  std::vector<double> off_diagonal;  // of T, n (the last one unused)
  std::vector<double> reflectors;    // column-major n x n, as the reduction leaves them
  std::vector<double> tau;
  Status status = Status::kOk;
  int info = 0;
};
Tridiagonal tridiagonalize(const RealMatrix& a);

// What symmetric_eigen(a, true) gives, from t = tridiagonalize(a): the rest of dsyevd's own
// calls on the same reduction and the same workspace, so the same bits without reducing a
// again. kBadBuffer where that cannot hold (t not of a, fewer than two rows, a matrix dsyevd
// would scale first): call symmetric_eigen then.
SymmetricEigen symmetric_eigen_from(const RealMatrix& a, const Tridiagonal& t);

// Eigenvectors first .. first + count - 1 (0-based, in ascending order of the eigenvalues)
// of the matrix t was made from: column k of vectors (row-major n x count) is the unit
// eigenvector of eigenvalue first + k. An empty count gives n x 0.
struct TridiagonalVectors {
  RealMatrix vectors;
  Status status = Status::kOk;
  int info = 0;
};
TridiagonalVectors tridiagonal_vectors(const Tridiagonal& t, std::size_t first, std::size_t count);

// Right eigenvectors of a general n x n matrix. Eigenvalue k is values_re[k] + i·values_im[k].
// A complex pair occupies two neighbouring slots k, k+1 (positive imaginary part first);
// its eigenvectors are re ± i·im with re = column k and im = column k+1 of vectors, as the
// solver stores them. Real eigenvalues have their real eigenvector in column k.
struct GeneralEigen {
  std::vector<double> values_re;
  std::vector<double> values_im;
  RealMatrix vectors;  // row-major n x n, columns as described above
  Status status = Status::kOk;
  int info = 0;
};
GeneralEigen general_eigen(const RealMatrix& a, bool want_vectors);

}  // namespace pca::detail::lapack
