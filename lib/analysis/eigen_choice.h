#pragma once
// How a decomposition picks the eigenvectors it returns: the rule for runs of equal
// eigenvalues and, where the frames outnumber the positions, the solver of the positions'
// covariance. Every decomposition takes it as an argument, so two runs at once, on any
// threads, each get their own.

#include "analysis/eigenbasis.h"
#include "analysis/krylov_eigen.h"

namespace pca {

struct EigenChoice {
  TieRule ties = TieRule::library;
  EigenSolver solver = EigenSolver::dense;
};

}  // namespace pca
