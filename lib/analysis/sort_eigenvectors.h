#pragma once

#include <complex>
#include <span>

#include "common/matrix.h"

namespace pca {

// The eigenvectors (columns of Eigenvectors) as rows of a real matrix, ordered by the real
// part of their eigenvalues, largest first (NaN before everything). Tied keys all take the
// column of the lowest-indexed of them. N rows (one per eigenvalue) of R columns (the rows of
// Eigenvectors); an eigenvalue without a column gives a row of zeros.
RealMatrix sort_eigenvectors(const ComplexMatrix& Eigenvectors,
                             std::span<const std::complex<double>> Eigenvalues);

}  // namespace pca
