#pragma once
// Stage 2: per-pixel mean removal, the frame-by-frame covariance, its eigen decomposition
// and the projection, worked straight from the frame bytes so that the P x n matrix of
// deviations never exists. The frames are the [n][P] matrix the frame stage
// decoded into pages, column q = x * H + y.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include "analysis/eigen_choice.h"
#include "analysis/eigenbasis.h"
#include "common/matrix.h"
#include "input/page_buffer.h"
#include "pipeline/schedule.h"

namespace pca::detail {

using FramePages = PageBuffer<uint8_t>;

// Each position's mean over the frames, summed in frame order and divided by n, as
// Subtract_DC_vorel does: the deviations' definition, which the covariance and the
// projection below follow without forming them. For frames of 8 and 16 bits and of floats.
template <class T>
std::vector<double> position_means(const PageBuffer<T>& frames, unsigned threads);

// How the exact Gram sum is shared out: `partials` sums over equal shares of the positions,
// each filled by `bands` bands of its rows (0: schedule::gram_partials / gram_bands choose).
struct GramSplit {
  std::size_t partials = 0;
  std::size_t bands = 0;
};

// C = Dᵀ·D (n x n), D the deviation matrix [P][n] of the frames, from the exact integer sums
// of the frames (covariance_from_gram): every element is the exact value rounded once, so
// neither the split nor the thread count changes a bit of it. The engine's sums
// (exact_gram in engine.h) over 8-bit pages, with the split set by the caller.
RealMatrix covariance_exact(const FramePages& frames, unsigned threads, GramSplit split = {});

struct EigenStage {
  std::vector<double> eigenvalues;  // real parts, sorted as the rows of sorted_eigenvectors
  RealMatrix sorted_eigenvectors;   // rows, largest eigenvalue first
  int32_t error = 0;
  // Set when only the leading eigenvalues were found (the Krylov solver): the sum of all.
  std::optional<double> eigenvalue_sum;
};
// All eigenvalues and only the eigenvectors of the m = choose_components(...) leading ones, or
// of the first at_least (as many as there are) where that is more, through the partial solver
// where it pays (leading_symmetric_eigen): the one decomposition of every run. The
// eigenvalues, the error and, on failure, the empty outputs are those of the full
// decomposition; the vectors are its leading rows up to rounding (to the bit when the full
// solver is taken, as it is for every vector). With TieRule::orthonormal the rows are the
// solver's orthonormal vectors, one for each of a run of exactly equal eigenvalues (those of
// zero eigenvalues too: the solver's basis of the null space).
EigenStage decompose_leading(const RealMatrix& C, int32_t requested,
                             std::optional<double> variance_target, int32_t at_least = 0,
                             TieRule ties = TieRule::library);

// Whether a run of n frames of P positions wanting `requested` components (or a share of the
// variance) and at least at_least eigenvectors decomposes the P x P covariance of the
// positions instead of the n x n one: when the frames outnumber the positions and, with the
// library's tie rule, the vectors wanted do not. With TieRule::orthonormal any count stays on
// the positions' route: the components past S's rank carry no variance and their weights are
// the orthonormal completion of the others.
bool decompose_by_positions(std::size_t n, std::size_t P, int32_t requested,
                            std::optional<double> variance_target, int32_t at_least = 0,
                            TieRule ties = TieRule::library);

// The weights of n frames on eigenvectors of the positions' covariance: for U (m x P, one
// eigenvector of S a row) the n x m matrix W with W[j][k] = sum_q D[q][j]·U[k][q], Dᵀ·u_k.
using FrameWeights = std::function<RealMatrix(const RealMatrix& U)>;

// The route every kind of frame shares when the frames outnumber their positions:
// decompose_leading of the frames' covariance made from S = D·Dᵀ (P x P), which has its
// non-zero eigenvalues. The n eigenvalues are S's and n - P zeros, largest first, the count
// chosen from all of them; the weights of component k (`weights`) are normalised and given
// the sign rule of the frame-by-frame decomposition. On failure (an empty S fails) the error
// and no eigenvalues nor vectors. At most P components with TieRule::library. With
// TieRule::orthonormal the weights of numerically zero eigenvalues (S's rank below P) and of
// the components past P, as many as asked, are the orthonormal completion of the others
// (orthonormal_eigenbasis) instead of Dᵀ·u_k of rounding noise. Where choice.solver asks for
// the Krylov solver (and a count is asked for, not a share of the variance) the eigenvalues
// are only the m leading ones, with eigenvalue_sum, whenever it converges; its products run
// on up to `threads` threads (0: all), which change no bit.
EigenStage decompose_through_positions(RealMatrix S, std::size_t n, const FrameWeights& weights,
                                       unsigned threads, int32_t requested,
                                       std::optional<double> variance_target, int32_t at_least = 0,
                                       EigenChoice choice = {});

// Fills out[r * P + q] with the deviation of frame j0 + r at position q, for rows frames: the
// values whose products the covariance sums, after whatever normalisation the route made.
using FrameDeviations = std::function<void(std::size_t j0, std::size_t rows, double* out)>;

// Called on the calling thread before, between rounds of and after the work of the
// functions below, never on their workers; it ends the work by throwing.
using Checkpoint = std::function<void()>;

// S = D·Dᵀ (P x P) of n frames' deviations, summed in double over blocks of frames whose
// partition depends on n and P alone, added in order: the same for every `threads`, and
// the same whether the work is split into rounds for the checkpoint or not.
RealMatrix deviation_position_covariance(std::size_t n, std::size_t P,
                                         const FrameDeviations& deviations, unsigned threads,
                                         const Checkpoint& checkpoint = {});

// W = Dᵀ·Uᵀ (n x m) from the deviations, as FrameWeights makes it.
RealMatrix deviation_frame_weights(std::size_t n, const RealMatrix& U,
                                   const FrameDeviations& deviations, unsigned threads,
                                   const Checkpoint& checkpoint = {});

// decompose_through_positions of deviations formed in double. `deviations` is called on
// worker threads, `checkpoint` only on the calling one.
EigenStage decompose_deviations_by_positions(
    std::size_t n, std::size_t P, const FrameDeviations& deviations, unsigned threads,
    int32_t requested, std::optional<double> variance_target, int32_t at_least = 0,
    const Checkpoint& checkpoint = {}, EigenChoice choice = {});

// W for integer frames x' = x - offset (rows[j] holds P samples) with a_q = sum_j x'_jq:
// W[j][k] = x'_j·u_k - (a/n)·u_k.
RealMatrix offset_frame_weights(std::span<const uint8_t* const> rows, std::size_t P,
                                std::span<const int64_t> a, double offset, const RealMatrix& U,
                                unsigned threads);
RealMatrix offset_frame_weights(std::span<const uint16_t* const> rows, std::size_t P,
                                std::span<const int64_t> a, double offset, const RealMatrix& U,
                                unsigned threads);

// A zero P x P matrix for the positions' covariance, made on a thread of its own when
// `threads` allows more than one: zeroing it faults in all its pages, so it is started before
// the sums it will hold, its pages asked of the system as large pages (far fewer faults).
// Without threads to spare the future is empty and the division makes its own.
std::future<RealMatrix> blank_positions_matrix(std::size_t P, unsigned threads);

// S = D·Dᵀ (P x P) of 8- or 16-bit frames (T) through H = X'ᵀ·X', x' = x - 128 or x - 32768,
// and the sums a_q = sum_j x'_jq, returned in `a`: the triangle of H in t x t rectangles of
// kPairGroup-aligned positions, each summed over all frames in a block of its own on one
// thread (exact integer sums, so the split changes no bit) and divided straight into its
// entries of S and their mirror images, each rounded once. H is never held whole: no P x P
// sums to zero, fault in and free. The rectangles off the diagonal (the most work) go first,
// then the triangles on it, each as a square and two triangles of half its side; `checkpoint` is
// asked on the calling thread between them. S comes from `blank` (see blank_positions_matrix) or is
// made here; blocks finished before it is there wait for it in a list of their thread's. Empty when
// a rectangle cannot be summed.
template <class T>
RealMatrix position_covariance_by_rectangles(std::span<const T* const> rows, std::size_t P,
                                             std::vector<int64_t>& a, unsigned threads,
                                             const Checkpoint& checkpoint,
                                             std::future<RealMatrix> blank);

// decompose_through_positions of integer frames x' = x - offset (T: 8 or 16 bits) from their
// positions' covariance S and a_q = sum_j x'_jq, the weights by offset_frame_weights;
// `checkpoint` is asked before the weights and at the end.
template <class T>
EigenStage decompose_offset_positions(RealMatrix S, std::span<const T* const> rows, std::size_t P,
                                      std::span<const int64_t> a, double offset, unsigned threads,
                                      int32_t requested, std::optional<double> variance_target,
                                      int32_t at_least, const Checkpoint& checkpoint,
                                      EigenChoice choice = {});

// decompose_leading for n = rows.size() 8-bit frames that outnumber their positions, rows[j]
// holding P samples, from the P x P covariance S of the positions, which has the same non-zero
// eigenvalues: the n eigenvalues are S's and n - P zeros, largest first; the weights of
// component k over the frames are Dᵀ·u_k (u_k the eigenvector of S) normalised, with the sign
// rule of the frame-by-frame decomposition applied to them; at most P components. S from the
// exact sums of H = X'ᵀ·X' (x' = x - 128) by rectangles (position_covariance_by_rectangles):
// the same bits whatever the threads. `checkpoint` is called on the calling thread before,
// between rectangles of and after the sum.
EigenStage decompose_rows_by_positions_u8(std::span<const uint8_t* const> rows, std::size_t P,
                                          unsigned threads, int32_t requested,
                                          std::optional<double> variance_target,
                                          int32_t at_least = 0, const Checkpoint& checkpoint = {},
                                          EigenChoice choice = {});

// m: `requested` clamped into [0, rows], or, with a variance target, the fewest leading
// eigenvalues whose sum (negatives as 0) reaches that share of the total.
int32_t choose_components(const EigenStage& eigen, int32_t requested,
                          std::optional<double> variance_target);
// The same for `available` eigenvectors and the eigenvalues alone.
int32_t choose_count(std::span<const double> eigenvalues, std::size_t available, int32_t requested,
                     std::optional<double> variance_target);

// The first m rows of the sorted eigenvectors.
RealMatrix leading_eigenvectors(const EigenStage& eigen, int32_t m);

}  // namespace pca::detail
