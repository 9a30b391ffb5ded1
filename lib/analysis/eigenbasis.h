#pragma once
// Eigenvectors of a covariance as an orthonormal basis of the frames' space.
//
// The library's unit sorts the eigenvectors with its own rule for ties: a run of exactly
// equal eigenvalues takes, in every row, the eigenvector of the lowest-indexed of them
// (sort_eigenvectors). A run that keeps that rule (libPCA.so, the tool's --like-library)
// asks for TieRule::library; every other one for TieRule::orthonormal, where each tied
// eigenspace keeps the solver's own orthonormal basis and the eigenvectors of numerically
// zero eigenvalues are an orthonormal completion (orthonormal_completion below).

#include <cstddef>
#include <span>

#include "common/matrix.h"

namespace pca {

enum class TieRule { library, orthonormal };

// Below this an eigenvalue counts as zero: 16·n·ε of the largest magnitude, n the number of
// eigenvalues (the solver's own error is of a few n·ε of it). 0 when none is finite.
double null_eigenvalue_tolerance(std::span<const double> eigenvalues);

// The index of the first of `eigenvalues` (largest first) at or below the tolerance, or
// eigenvalues.size() when none is.
std::size_t eigen_rank(std::span<const double> eigenvalues);

// `rows` rows of vectors.cols entries: the first `kept` rows of `vectors` as they are (they
// must be orthonormal), then an orthonormal completion of them, made one vector at a time
// from the unit vector e_i that the basis so far leaves the largest part of (the lowest i
// among equals), that part normalised, orthogonalised once more and given the sign rule of
// the symmetric eigen solver (largest magnitude positive). Only arithmetic in a fixed
// order: the same bits on every machine thread count. rows is clamped to vectors.cols.
RealMatrix orthonormal_completion(const RealMatrix& vectors, std::size_t kept, std::size_t rows);

// The rows of sorted eigenvectors (one per eigenvalue, largest first; as many rows as
// wanted) with the rows of numerically zero eigenvalues, and any row up to `rows`, made the
// orthonormal completion of the rows before them: the weights of the frames on components
// that carry no variance, which are then exact null vectors of the covariance.
RealMatrix orthonormal_eigenbasis(std::span<const double> eigenvalues, const RealMatrix& vectors,
                                  std::size_t rows);

}  // namespace pca
