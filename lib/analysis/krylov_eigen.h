#pragma once
// The leading eigenpairs of a large symmetric matrix by block Krylov iteration: a block of
// fixed start vectors, each new block the matrix times the last one, orthogonalised twice
// against the whole basis, and the Rayleigh-Ritz pairs of the basis taken once their
// residuals ‖C·u − θ·u‖ are at the rounding level of a dense solver (kKrylovResidual times
// the matrix's norm). Costs about one product of the matrix with a block per block of the
// basis, against the dense reduction's (4/3)·n³ mostly memory-bound work: it pays where the
// wanted eigenvalues stand apart from the rest, and less on a spectrum with tiny gaps at the
// top (the covariance of white noise), where the basis must grow large.
//
// Deterministic: the start vectors are fixed, every product is split into fixed pieces, each
// summed on one thread as a whole, so the bits depend neither on the thread count nor on the
// machine's load. It reports that it did not converge (and the caller takes the dense solver)
// when the basis reaches its budget first, when two of the wanted eigenvalues, or the last
// wanted one and the next, are closer than kLeadingGap (the dense solver then orders them and
// chooses their vectors), or when a wanted eigenvalue is not clearly above the rounding level
// (a null space, whose basis is the dense solver's).

#include <cstddef>
#include <vector>

#include "common/matrix.h"

namespace pca {

// Largest residual ‖C·u − θ·u‖ accepted, relative to the largest |eigenvalue| found. A dense
// solver's residuals are a few times the machine epsilon (2.2e-16) at n in the thousands.
inline constexpr double kKrylovResidual = 32 * 2.220446049250313e-16;

struct KrylovEigen {
  bool converged = false;
  std::vector<double> values;  // m eigenvalues, largest first (only when converged)
  RealMatrix vectors;          // m rows of n, row k the unit eigenvector of values[k]
  double trace = 0.0;          // the sum of C's diagonal: the sum of all its eigenvalues
  std::size_t basis = 0;       // the basis's size when it stopped
  double residual = 0.0;       // the largest relative residual of the pairs at that point
};

// C is n x n, symmetric, both triangles stored. Vectors follow the dense solver's sign rule
// (fix_eigenvector_sign). m >= 1 and m + 1 < n; threads as thread_count has it (0: all).
KrylovEigen krylov_leading_eigen(const RealMatrix& C, std::size_t m, unsigned threads);

// Which solver gives the leading eigenvectors of a decomposition: the dense reduction (every
// eigenvalue, the default), the Krylov solver (only the leading eigenvalues and their sum;
// the dense one where it does not converge), or the Krylov solver where krylov_eigen_pays.
enum class EigenSolver { dense, krylov, automatic };

// Whether the Krylov solver is worth trying for m vectors of an n x n matrix: large n,
// few vectors.
bool krylov_eigen_pays(std::size_t n, std::size_t m);

}  // namespace pca
