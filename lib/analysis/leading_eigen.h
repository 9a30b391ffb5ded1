#pragma once
// The eigen decomposition of a covariance when only its leading eigenvectors are used: all
// eigenvalues, and the eigenvectors of the m largest. For m small against n it reduces the
// matrix to tridiagonal form, takes every eigenvalue from that form and only the wanted
// vectors (relatively robust representations, then the reflectors applied back), which
// costs a fraction of the full decomposition. Results match the full decomposition
// (SymMatrixEigenVectorsAndValues, then sort_eigenvectors) in everything but rounding:
// eigenvalues sorted largest first; the sign rule of SymMatrixEigenVectorsAndValues; a run of
// exactly equal eigenvalues takes, in every row, the eigenvector of the lowest-indexed of
// them in ascending order (as sort_eigenvectors does); errors with empty outputs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "analysis/eigenbasis.h"
#include "common/matrix.h"

namespace pca {

struct LeadingEigen {
  std::vector<double> eigenvalues;  // all n, largest first
  RealMatrix vectors;               // min(m, n) rows of n: row k belongs to eigenvalues[k]
  int32_t error = 0;                // error_code; with an error both outputs are empty
  bool partial = false;             // the vectors came from the partial path
};

enum class EigenPath { kAuto, kFull, kPartial };

// The one order of eigenvalues: largest first, NaN before everything (as sort_eigenvectors
// orders its rows). For std::stable_sort.
bool eigenvalue_before(double a, double b);

// Whether kAuto takes the partial path for m vectors of an n x n matrix.
bool partial_eigen_pays(std::size_t n, std::size_t m);

// Relative gap (against the largest eigenvalue) below which two of the wanted eigenvalues, or
// the last wanted one and the next, count as close: the partial path then hands over to the
// full one, so that near-ties and exact ties are ordered, and their vectors chosen, exactly as
// the full decomposition does. Above it the two paths' vectors agree to about
// 1e-16 / gap, at worst 1e-8: each solver's own error in a vector is of that size, so
// either rounds a component to the same level but at about 1 pixel in 10^5 at worst, far
// fewer for wider gaps. (The frames of a run often have their fifth and sixth eigenvalues
// within 1e-7 of the first: a wider threshold would hand them over to the full solver.)
inline constexpr double kLeadingGap = 1e-8;

// C is read from its upper triangle. m <= 0 gives no rows (of n columns). With
// TieRule::orthonormal a run of exactly equal eigenvalues keeps the solver's own orthonormal
// vectors, one per row, instead of the first of them in every row.
LeadingEigen leading_symmetric_eigen(const RealMatrix& C, int32_t m,
                                     EigenPath path = EigenPath::kAuto,
                                     TieRule ties = TieRule::library);

// The same with m chosen from the eigenvalues (largest first) once they are known, e.g. for a
// share of the variance. choose is called once, and only on success.
LeadingEigen leading_symmetric_eigen(const RealMatrix& C,
                                     const std::function<int32_t(std::span<const double>)>& choose,
                                     EigenPath path = EigenPath::kAuto,
                                     TieRule ties = TieRule::library);

}  // namespace pca
