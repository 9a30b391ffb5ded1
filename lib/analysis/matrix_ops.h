#pragma once
// The eigen decomposition. Failures are reported through the `error` code only (0 = success)
// with well-formed, possibly empty, outputs; nothing throws. The mean, transpose and
// products of the described steps are in analysis/units/analysis_units.h.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/matrix.h"

namespace pca {

enum class MatrixType : uint32_t { General = 0, Symmetric = 1 };

struct EigenResult {
  std::vector<std::complex<double>> Eigenvalues;  // eigenvalue k belongs to column k
  ComplexMatrix Eigenvectors;
  int32_t error = 0;
};

struct SymEigenResult {
  std::vector<double> Eigenvalue;  // eigenvalue k belongs to column k of Eigenvector
  RealMatrix Eigenvector;
  int32_t error = 0;
};

// Eigen decomposition of a real symmetric matrix, read from its upper triangle. Eigenvectors
// have unit length and a fixed sign: each is flipped so that its entry of largest magnitude
// is positive (the first such entry when several tie; magnitudes within a relative 1e-9 of
// the largest count as tied, so rounding noise cannot pick the sign), and a component image
// does not invert from one run or machine to the next. The order of the eigenvalues is the
// solver's (ascending). output_option 1 delivers both results, 0 the eigenvalues alone.
// Errors, with empty outputs: an empty, non-square or non-finite matrix, another
// output_option, or a solver that does not converge.
SymEigenResult SymMatrixEigenVectorsAndValues(const RealMatrix& Input_Matrix,
                                              int32_t output_option = 1);

// Symmetric: the symmetric solver's results widened to complex, without reordering.
// General: the general (non-symmetric) solver's complex results: right eigenvectors, a
// complex-conjugate pair in two neighbouring columns (positive imaginary part first).
EigenResult RealEigenValuesAndVectors(const RealMatrix& Input_Matrix, MatrixType matrix_type,
                                      int32_t output_option = 1);

namespace detail {
// The sign rule of SymMatrixEigenVectorsAndValues applied to column k of v.
void fix_eigenvector_sign(RealMatrix& v, std::size_t k);
}  // namespace detail

}  // namespace pca
