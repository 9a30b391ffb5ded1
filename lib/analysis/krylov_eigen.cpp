#include "analysis/krylov_eigen.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>

#include "analysis/gram.h"
#include "analysis/lapack_backend.h"
#include "analysis/leading_eigen.h"
#include "analysis/matrix_ops.h"
#include "common/parallel.h"

namespace pca {
namespace {

namespace lapack = detail::lapack;

// Columns (or rows) per piece of a product: each piece is one library call on one thread,
// and the pieces are the same for any thread count.
constexpr std::size_t kPiece = 128;
// Rows of the basis per piece of its products with a block: the basis has few rows.
constexpr std::size_t kRowPiece = 32;

// Fixed pseudo-random start vectors, uniform in [-1, 1).
class StartValues {
 public:
  double next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
  }

 private:
  uint64_t state_ = 0x5DEECE66DULL;
};

// Multiply-adds worth a thread of their own: below, starting one costs more than it adds.
constexpr std::size_t kWorkPerThread = std::size_t{1} << 22;

// Threads for `pieces` pieces of `work` multiply-adds in all (the pieces stay the same).
unsigned threads_for(unsigned threads, std::size_t pieces, std::size_t work) {
  return blas_calling_threads(threads, std::min(pieces, work / kWorkPerThread + 1));
}

void check(lapack::Status s) {
  if (s != lapack::Status::kOk) throw std::bad_alloc();
}

// c (rows x n, leading dimension n) = a (rows x k, leading dimension lda) · b (k x n, leading
// dimension n), b and c split into pieces of columns.
void product_by_columns(std::size_t rows, std::size_t k, std::size_t n, const double* a,
                        std::size_t lda, bool trans_a, const double* b, double* c, bool accumulate,
                        unsigned threads) {
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  const unsigned workers = threads_for(threads, pieces, rows * k * n);
  detail::run_parallel(pieces, workers, [&](std::size_t p, unsigned) {
    const std::size_t c0 = p * kPiece, len = std::min(kPiece, n - c0);
    lapack::GemmShape s;
    s.m = rows;
    s.n = len;
    s.k = k;
    s.trans_a = trans_a;
    s.lda = lda;
    s.ldb = n;
    s.ldc = n;
    const std::size_t a_size = trans_a ? (k - 1) * lda + rows : (rows - 1) * lda + k;
    check(lapack::gemm(s, std::span<const double>(a, a_size),
                       std::span<const double>(b + c0, (k - 1) * n + len),
                       std::span<double>(c + c0, (rows - 1) * n + len), accumulate));
  });
}

// c (rows x cols) = a (rows x k) · bᵀ (b: cols x k), all leading dimension their own width
// except a and b (k), split into pieces of rows of a.
void product_by_rows(std::size_t rows, std::size_t cols, std::size_t k, const double* a,
                     const double* b, double* c, unsigned threads) {
  const std::size_t pieces = (rows + kRowPiece - 1) / kRowPiece;
  const unsigned workers = threads_for(threads, pieces, rows * cols * k);
  detail::run_parallel(pieces, workers, [&](std::size_t p, unsigned) {
    const std::size_t r0 = p * kRowPiece, len = std::min(kRowPiece, rows - r0);
    lapack::GemmShape s;
    s.m = len;
    s.n = cols;
    s.k = k;
    s.trans_b = true;
    s.lda = k;
    s.ldb = k;
    s.ldc = cols;
    check(lapack::gemm(s, std::span<const double>(a + r0 * k, len * k),
                       std::span<const double>(b, cols * k),
                       std::span<double>(c + r0 * cols, len * cols), false));
  });
}

// Vectors handled together by times_matrix: the block size is a multiple of it.
constexpr std::size_t kLanes = 8;

// Sums of pieces of kSum terms, then of the pieces: the rounding grows with the square
// root of kSum and of n / kSum, not of n.
constexpr std::size_t kSum = 64;

// out[l·n + i] = row · x's column l, for kLanes columns of x (n rows of stride b).
void row_times_lanes(const double* row, const double* x, std::size_t n, std::size_t b, double* out,
                     std::size_t i) {
  std::array<double, kLanes> acc{};
  for (std::size_t k0 = 0; k0 < n; k0 += kSum) {
    std::array<double, kLanes> part{};
    const std::size_t k1 = std::min(n, k0 + kSum);
    for (std::size_t k = k0; k < k1; ++k) {
      const double c = row[k];
      for (std::size_t l = 0; l < kLanes; ++l) part[l] += c * x[k * b + l];
    }
    for (std::size_t l = 0; l < kLanes; ++l) acc[l] += part[l];
  }
  for (std::size_t l = 0; l < kLanes; ++l) out[l * n + i] = acc[l];
}

// The same for four rows at once (rows[r] = row + r·n), with fused multiply-adds: each x
// read serves four rows. Only to be called where the processor has AVX2 and FMA.
__attribute__((target("avx2,fma"))) void four_rows_times_lanes(const double* row, const double* x,
                                                               std::size_t n, std::size_t b,
                                                               double* out, std::size_t i) {
  static_assert(kLanes == 8);
  __m256d acc[4][2];
  for (auto& a : acc) a[0] = a[1] = _mm256_setzero_pd();
  for (std::size_t k0 = 0; k0 < n; k0 += kSum) {
    __m256d part[4][2];
    for (auto& p : part) p[0] = p[1] = _mm256_setzero_pd();
    const std::size_t k1 = std::min(n, k0 + kSum);
    for (std::size_t k = k0; k < k1; ++k) {
      const __m256d x0 = _mm256_loadu_pd(x + k * b), x1 = _mm256_loadu_pd(x + k * b + 4);
      for (std::size_t r = 0; r < 4; ++r) {
        const __m256d c = _mm256_broadcast_sd(row + r * n + k);
        part[r][0] = _mm256_fmadd_pd(c, x0, part[r][0]);
        part[r][1] = _mm256_fmadd_pd(c, x1, part[r][1]);
      }
    }
    for (std::size_t r = 0; r < 4; ++r) {
      acc[r][0] = _mm256_add_pd(acc[r][0], part[r][0]);
      acc[r][1] = _mm256_add_pd(acc[r][1], part[r][1]);
    }
  }
  for (std::size_t r = 0; r < 4; ++r) {
    alignas(32) double lanes[kLanes];
    _mm256_store_pd(lanes, acc[r][0]);
    _mm256_store_pd(lanes + 4, acc[r][1]);
    for (std::size_t l = 0; l < kLanes; ++l) out[l * n + i + r] = lanes[l];
  }
}

bool fused_kernel() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// out (b rows of n) = v (b rows of n) · C, C symmetric n x n: each row of C is read once for
// every kLanes vectors, each sum taken in one fixed order on one thread.
void times_matrix(const RealMatrix& C, const std::vector<double>& v, std::size_t b, double* out,
                  unsigned threads) {
  const std::size_t n = C.rows;
  std::vector<double> vt(n * b);  // v transposed: n rows of b
  for (std::size_t r = 0; r < b; ++r) {
    for (std::size_t i = 0; i < n; ++i) vt[i * b + r] = v[r * n + i];
  }
  constexpr std::size_t kRows = 32;
  const std::size_t pieces = (n + kRows - 1) / kRows;
  const bool fused = fused_kernel();
  const auto rows = [&](std::size_t p, unsigned) {
    const std::size_t i1 = std::min(n, (p + 1) * kRows);
    for (std::size_t g = 0; g < b; g += kLanes) {
      std::size_t i = p * kRows;
      if (fused) {
        for (; i + 4 <= i1; i += 4)
          four_rows_times_lanes(C.row(i), vt.data() + g, n, b, out + g * n, i);
      }
      for (; i < i1; ++i) row_times_lanes(C.row(i), vt.data() + g, n, b, out + g * n, i);
    }
  };
  detail::run_parallel(pieces, detail::worker_threads(threads, pieces), rows);
}

double dot(const double* x, const double* y, std::size_t n) {
  double s = 0.0;
  for (std::size_t i0 = 0; i0 < n; i0 += kSum) {
    double part = 0.0;
    for (std::size_t i = i0; i < std::min(n, i0 + kSum); ++i) part += x[i] * y[i];
    s += part;
  }
  return s;
}

// The basis: rows of n, orthonormal, and the matrix times each of them.
struct Basis {
  std::size_t n = 0, size = 0;
  std::vector<double> q, cq;
};

// Makes the b rows of z (n wide) orthonormal to the basis and to each other. Each round
// projects the block off the basis, then each row off the rows before it in the block, and
// makes it a unit vector; rounds repeat while a row loses more than half of its length in
// one (a row that lost much carries the rounding of what was taken off it, which the next
// round removes). A row that loses nearly all of its length lies in the space already
// spanned and is replaced by a fresh start vector, and the block is made again. `first`, when
// given, holds the first round's coefficients (the basis times z's rows, d x b).
bool orthonormalise(std::vector<double>& z, std::size_t b, const Basis& basis, StartValues& start,
                    unsigned threads, const std::vector<double>* first) {
  const std::size_t n = basis.n, d = basis.size;
  constexpr int kRounds = 4;
  std::vector<double> coef(d * b), before(b), kept(b);
  for (int attempt = 0;; ++attempt) {
    std::fill(kept.begin(), kept.end(), 1.0);
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t r = 0; r < b; ++r) before[r] = std::sqrt(dot(&z[r * n], &z[r * n], n));
      if (d > 0) {
        if (round == 0 && attempt == 0 && first != nullptr) {
          std::copy_n(first->begin(), d * b, coef.begin());
        } else {
          product_by_rows(d, b, n, basis.q.data(), z.data(), coef.data(), threads);
        }
        for (double& c : coef) c = -c;
        product_by_columns(b, d, n, coef.data(), b, true, basis.q.data(), z.data(), true, threads);
      }
      bool again = false;
      for (std::size_t row = 0; row < b; ++row) {
        double* v = z.data() + row * n;
        for (std::size_t r = 0; r < row; ++r) {
          const double* u = z.data() + r * n;
          const double c = dot(u, v, n);
          for (std::size_t i = 0; i < n; ++i) v[i] -= c * u[i];
        }
        const double after = std::sqrt(dot(v, v, n));
        const double ratio = before[row] > 0.0 ? after / before[row] : 0.0;
        kept[row] *= ratio;
        if (after > 0.0) {
          for (std::size_t i = 0; i < n; ++i) v[i] /= after;
        }
        if (ratio < 0.5) again = true;
      }
      if (!again) break;
    }
    bool lost = false;
    for (std::size_t row = 0; row < b; ++row) {
      if (kept[row] > 1e-12) continue;
      lost = true;
      for (std::size_t i = 0; i < n; ++i) z[row * n + i] = start.next();
    }
    if (!lost) return true;
    if (attempt > 4) return false;
  }
}

}  // namespace

bool krylov_eigen_pays(std::size_t n, std::size_t m) { return n >= 1024 && m * 16 <= n; }

KrylovEigen krylov_leading_eigen(const RealMatrix& C, std::size_t m, unsigned threads) {
  KrylovEigen out;
  const std::size_t n = C.rows;
  if (m == 0 || m + 1 >= n || C.cols != n || C.data.size() != n * n) return out;
  for (std::size_t i = 0; i < n; ++i) out.trace += C.at(i, i);
  const std::size_t b = (m + 3 + kLanes - 1) / kLanes * kLanes;
  // Past about a third of n the dense reduction costs less than the products.
  const std::size_t budget = std::min(n / 3, std::max<std::size_t>(4 * b, 2048)) / b * b;
  if (budget < 2 * b) return out;

  Basis basis;
  basis.n = n;
  // Grown block by block (only the pages used are touched).
  basis.q.reserve(budget * n);
  basis.cq.reserve(budget * n);
  // The Rayleigh quotients qᵢ·C·vⱼ of each block v, for i below the block's end.
  std::vector<std::vector<double>> quotients;
  StartValues start;
  std::vector<double> block(b * n);
  for (double& v : block) v = start.next();
  if (!orthonormalise(block, b, basis, start, threads, nullptr)) return out;

  std::size_t next_check = 6 * b;
  std::vector<double> coef(budget * b);
  for (;;) {
    const std::size_t d0 = basis.size, d1 = d0 + b;
    basis.q.insert(basis.q.end(), block.begin(), block.end());
    basis.cq.resize(d1 * n);
    basis.size = d1;
    double* cq = basis.cq.data() + d0 * n;
    // C·V as V·C (C symmetric): rows of V times C, split into pieces of C's columns.
    times_matrix(C, block, b, cq, threads);
    // Every qᵢ·(C·vⱼ) with i below d1: the new columns of the Rayleigh quotients.
    product_by_rows(d1, b, n, basis.q.data(), cq, coef.data(), threads);
    quotients.emplace_back(coef.begin(), coef.begin() + static_cast<std::ptrdiff_t>(d1 * b));

    const bool last = d1 + b > budget;
    if (d1 >= next_check || last) {
      RealMatrix td(d1, d1);  // upper triangle
      for (std::size_t j = 0; j < quotients.size(); ++j) {
        for (std::size_t c = j * b; c < (j + 1) * b; ++c) {
          for (std::size_t i = 0; i <= c; ++i) td.at(i, c) = quotients[j][i * b + c - j * b];
        }
      }
      const LeadingEigen ritz = leading_symmetric_eigen(td, static_cast<int32_t>(m + 1),
                                                        EigenPath::kPartial, TieRule::orthonormal);
      if (ritz.error != 0 || ritz.vectors.rows != m + 1) return out;
      // Ritz vectors u = Yᵀ·Q and C·u = Yᵀ·(C·Q), one row each.
      RealMatrix u(m + 1, n), cu(m + 1, n);
      product_by_columns(m + 1, d1, n, ritz.vectors.data.data(), d1, false, basis.q.data(),
                         u.data.data(), false, threads);
      product_by_columns(m + 1, d1, n, ritz.vectors.data.data(), d1, false, basis.cq.data(),
                         cu.data.data(), false, threads);
      const double scale =
          std::max(std::abs(ritz.eigenvalues.front()), std::abs(ritz.eigenvalues.back()));
      // The wanted pairs' residuals, and the next one's (which only has to place its
      // eigenvalue well within kLeadingGap).
      std::vector<double> residual(m + 1);
      std::vector<double> theta(ritz.eigenvalues.begin(),
                                ritz.eigenvalues.begin() + static_cast<std::ptrdiff_t>(m + 1));
      const auto measure = [&] {
        for (std::size_t k = 0; k <= m; ++k) {
          double r = 0.0;
          for (std::size_t i = 0; i < n; ++i) {
            const double e = cu.at(k, i) - theta[k] * u.at(k, i);
            r += e * e;
          }
          residual[k] = scale > 0.0 ? std::sqrt(r) / scale : 0.0;
        }
        return *std::max_element(residual.begin(),
                                 residual.begin() + static_cast<std::ptrdiff_t>(m));
      };
      double worst = measure();
      if (worst <= 4 * kKrylovResidual) {
        // The residuals from the stored products carry the rounding of the whole basis's
        // sums, and the Ritz values that of the quotients': the pairs' own products and
        // Rayleigh quotients decide.
        std::vector<double> unit(b * n, 0.0);
        for (std::size_t k = 0; k <= m; ++k) {
          const double norm = std::sqrt(dot(u.row(k), u.row(k), n));
          for (std::size_t i = 0; i < n; ++i) u.at(k, i) /= norm;
          std::copy_n(u.row(k), n, unit.begin() + static_cast<std::ptrdiff_t>(k * n));
        }
        std::vector<double> product(b * n);
        times_matrix(C, unit, b, product.data(), threads);
        for (std::size_t k = 0; k <= m; ++k) {
          std::copy_n(product.begin() + static_cast<std::ptrdiff_t>(k * n), n, cu.row(k));
          theta[k] = dot(u.row(k), cu.row(k), n);
        }
        worst = measure();
      }
      out.basis = d1;
      out.residual = worst;
      // Checks every quarter of the basis's size, more often once the residuals are near.
      next_check = d1 + std::max(b, worst < 1e-6 ? d1 / 16 : d1 / 4);
      if (worst <= kKrylovResidual) {
        const double gap = kLeadingGap * scale;
        for (std::size_t k = 0; k < m; ++k) {
          // Ritz values lie below the eigenvalues of their rank: a gap already closed
          // between them stays closed. A wanted eigenvalue at the rounding level belongs to
          // a null space, whose basis is the dense solver's.
          if (!(theta[k] - theta[k + 1] > gap)) return out;
          if (!(theta[k] > 64 * kKrylovResidual * scale)) return out;
        }
        // The next eigenvalue lies within the next pair's residual of its Ritz value (the
        // fixed start block leaves no eigenvector out): the last gap holds once that
        // bound is below it.
        if (!(theta[m - 1] - (theta[m] + residual[m] * scale) > gap)) {
          if (last) return out;
          std::copy(cq, cq + b * n, block.begin());
          if (!orthonormalise(block, b, basis, start, threads, &coef)) return out;
          continue;
        }
        RealMatrix columns(n, m);
        for (std::size_t k = 0; k < m; ++k) {
          const double norm = std::sqrt(dot(u.row(k), u.row(k), n));
          for (std::size_t i = 0; i < n; ++i) columns.at(i, k) = u.at(k, i) / norm;
          detail::fix_eigenvector_sign(columns, k);
        }
        out.vectors = RealMatrix(m, n);
        for (std::size_t k = 0; k < m; ++k) {
          for (std::size_t i = 0; i < n; ++i) out.vectors.at(k, i) = columns.at(i, k);
        }
        out.values.assign(theta.begin(), theta.begin() + static_cast<std::ptrdiff_t>(m));
        out.converged = true;
        return out;
      }
    }
    if (last) return out;
    std::copy(cq, cq + b * n, block.begin());
    if (!orthonormalise(block, b, basis, start, threads, &coef)) return out;
  }
}

}  // namespace pca
