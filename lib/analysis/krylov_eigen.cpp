#include "analysis/krylov_eigen.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "analysis/leading_eigen.h"
#include "analysis/matrix_ops.h"
#include "common/parallel.h"

namespace pca {
namespace {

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

// Vectors handled together by the kernels below: the block size is a multiple of it.
constexpr std::size_t kLanes = 8;

// Sums of pieces of kSum terms, then of the pieces: the rounding grows with the square
// root of kSum and of n / kSum, not of n.
constexpr std::size_t kSum = 64;

// Where the result of row i and lane l goes: out[l·lane + i·row].
struct Strides {
  std::size_t lane, row;
};

// out[l·lane + i·row] = row · x's column l, for kLanes columns of x (n rows of stride b).
void row_times_lanes(const double* row, const double* x, std::size_t n, std::size_t b, double* out,
                     Strides o, std::size_t i) {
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
  for (std::size_t l = 0; l < kLanes; ++l) out[l * o.lane + i * o.row] = acc[l];
}

// The same for four rows at once (rows[r] = row + r·n), with fused multiply-adds: each x
// read serves four rows. Only to be called where the processor has AVX2 and FMA.
__attribute__((target("avx2,fma"))) void four_rows_times_lanes(const double* row, const double* x,
                                                               std::size_t n, std::size_t b,
                                                               double* out, Strides o,
                                                               std::size_t i) {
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
    for (std::size_t l = 0; l < kLanes; ++l) out[l * o.lane + (i + r) * o.row] = lanes[l];
  }
}

bool fused_kernel() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// Multiply-adds worth a thread of their own in the kernels below (memory-bound: each
// thread adds its share of the bandwidth).
constexpr std::size_t kKernelWork = std::size_t{1} << 20;

// out[l·o.lane + i·o.row] = a's row i · v's row l for the rows i < rows of a (rows of n) and
// the b rows of v (n wide, b a multiple of kLanes): each row of a is read once for every
// kLanes rows of v, pieces of 32 rows of a on the threads, each sum taken in one fixed order
// on one thread.
void rows_times_block(const double* a, std::size_t rows, std::size_t n, const double* v,
                      std::size_t b, double* out, Strides o, unsigned threads) {
  std::vector<double> vt(n * b);  // v transposed: n rows of b
  for (std::size_t r = 0; r < b; ++r) {
    for (std::size_t i = 0; i < n; ++i) vt[i * b + r] = v[r * n + i];
  }
  constexpr std::size_t kRows = 32;
  const std::size_t pieces = (rows + kRows - 1) / kRows;
  const bool fused = fused_kernel();
  const auto piece = [&](std::size_t p, unsigned) {
    const std::size_t i1 = std::min(rows, (p + 1) * kRows);
    for (std::size_t g = 0; g < b; g += kLanes) {
      double* dst = out + g * o.lane;
      std::size_t i = p * kRows;
      if (fused) {
        for (; i + 4 <= i1; i += 4)
          four_rows_times_lanes(a + i * n, vt.data() + g, n, b, dst, o, i);
      }
      for (; i < i1; ++i) row_times_lanes(a + i * n, vt.data() + g, n, b, dst, o, i);
    }
  };
  const std::size_t work = rows * n * b / kKernelWork + 1;
  detail::run_parallel(pieces, detail::worker_threads(threads, std::min(pieces, work)), piece);
}

// out (b rows of n) = v (b rows of n) · C, C symmetric n x n (C·vᵀ row by row).
void times_matrix(const RealMatrix& C, const std::vector<double>& v, std::size_t b, double* out,
                  unsigned threads) {
  rows_times_block(C.data.data(), C.rows, C.rows, v.data(), b, out, {C.rows, 1}, threads);
}

// Columns of z per piece of add_combination.
constexpr std::size_t kColumnPiece = 256;

// z[l][k] += Σᵢ coef[i·b + l]·a[i][k] over columns [c0, c1) of z (b rows of n, b a multiple
// of kLanes), a d rows of n: sums of pieces of kSum rows of a, then of the pieces.
void combination_columns(const double* a, std::size_t d, std::size_t n, const double* coef,
                         std::size_t b, double* z, std::size_t c0, std::size_t c1) {
  for (std::size_t g = 0; g < b; g += kLanes) {
    for (std::size_t k = c0; k < c1; ++k) {
      std::array<double, kLanes> acc{};
      for (std::size_t i0 = 0; i0 < d; i0 += kSum) {
        std::array<double, kLanes> part{};
        for (std::size_t i = i0; i < std::min(d, i0 + kSum); ++i) {
          const double x = a[i * n + k];
          for (std::size_t l = 0; l < kLanes; ++l) part[l] += coef[i * b + g + l] * x;
        }
        for (std::size_t l = 0; l < kLanes; ++l) acc[l] += part[l];
      }
      for (std::size_t l = 0; l < kLanes; ++l) z[(g + l) * n + k] += acc[l];
    }
  }
}

// Adds rows [i0, i1) of a (columns [c0, c0 + 4·quads)), each times its coefficient of lane
// g + l, to part[l] in the order of the rows: four rows and two lanes at a time, the four
// rows' columns read once for each pair of lanes.
__attribute__((target("avx2,fma"))) void add_rows_fused(const double* a, std::size_t n,
                                                        const double* coef, std::size_t b,
                                                        std::size_t g, std::size_t i0,
                                                        std::size_t i1, std::size_t c0,
                                                        std::size_t quads, double* part) {
  std::size_t i = i0;
  for (; i + 4 <= i1; i += 4) {
    const double* x = a + i * n + c0;
    for (std::size_t l = 0; l < kLanes; l += 2) {
      __m256d c[4][2];
      for (std::size_t r = 0; r < 4; ++r) {
        c[r][0] = _mm256_broadcast_sd(coef + (i + r) * b + g + l);
        c[r][1] = _mm256_broadcast_sd(coef + (i + r) * b + g + l + 1);
      }
      double* p0 = part + l * kColumnPiece;
      double* p1 = p0 + kColumnPiece;
      for (std::size_t q = 0; q < quads; ++q) {
        const __m256d x0 = _mm256_loadu_pd(x + 4 * q), x1 = _mm256_loadu_pd(x + n + 4 * q);
        const __m256d x2 = _mm256_loadu_pd(x + 2 * n + 4 * q);
        const __m256d x3 = _mm256_loadu_pd(x + 3 * n + 4 * q);
        __m256d s0 = _mm256_load_pd(p0 + 4 * q), s1 = _mm256_load_pd(p1 + 4 * q);
        s0 = _mm256_fmadd_pd(c[0][0], x0, s0);
        s1 = _mm256_fmadd_pd(c[0][1], x0, s1);
        s0 = _mm256_fmadd_pd(c[1][0], x1, s0);
        s1 = _mm256_fmadd_pd(c[1][1], x1, s1);
        s0 = _mm256_fmadd_pd(c[2][0], x2, s0);
        s1 = _mm256_fmadd_pd(c[2][1], x2, s1);
        s0 = _mm256_fmadd_pd(c[3][0], x3, s0);
        s1 = _mm256_fmadd_pd(c[3][1], x3, s1);
        _mm256_store_pd(p0 + 4 * q, s0);
        _mm256_store_pd(p1 + 4 * q, s1);
      }
    }
  }
  for (; i < i1; ++i) {
    const double* x = a + i * n + c0;
    for (std::size_t l = 0; l < kLanes; ++l) {
      const __m256d c = _mm256_broadcast_sd(coef + i * b + g + l);
      double* p = part + l * kColumnPiece;
      for (std::size_t q = 0; q < quads; ++q) {
        _mm256_store_pd(p + 4 * q,
                        _mm256_fmadd_pd(c, _mm256_loadu_pd(x + 4 * q), _mm256_load_pd(p + 4 * q)));
      }
    }
  }
}

// The same as combination_columns for the first 4·quads columns from c0, with fused
// multiply-adds, in the same order of sums.
__attribute__((target("avx2,fma"))) void combination_columns_fused(
    const double* a, std::size_t d, std::size_t n, const double* coef, std::size_t b, double* z,
    std::size_t c0, std::size_t quads) {
  static_assert(kLanes == 8);
  alignas(32) std::array<double, kLanes * kColumnPiece> part;
  alignas(32) std::array<double, kLanes * kColumnPiece> acc;
  for (std::size_t g = 0; g < b; g += kLanes) {
    acc.fill(0.0);
    for (std::size_t i0 = 0; i0 < d; i0 += kSum) {
      part.fill(0.0);
      add_rows_fused(a, n, coef, b, g, i0, std::min(d, i0 + kSum), c0, quads, part.data());
      for (std::size_t j = 0; j < kLanes * kColumnPiece; j += 4) {
        _mm256_store_pd(&acc[j], _mm256_add_pd(_mm256_load_pd(&acc[j]), _mm256_load_pd(&part[j])));
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      double* dst = z + (g + l) * n + c0;
      const double* sum = acc.data() + l * kColumnPiece;
      for (std::size_t q = 0; q < quads; ++q) {
        _mm256_storeu_pd(dst + 4 * q,
                         _mm256_add_pd(_mm256_loadu_pd(dst + 4 * q), _mm256_load_pd(sum + 4 * q)));
      }
    }
  }
}

// z (b rows of n) += coefᵀ·a: row l of z gets Σᵢ coef[i·b + l]·(a's row i), a d rows of n,
// coef d x b, b a multiple of kLanes. Pieces of kColumnPiece columns on the threads, each
// sum in one fixed order on one thread.
void add_combination(const double* a, std::size_t d, std::size_t n, const double* coef,
                     std::size_t b, double* z, unsigned threads) {
  if (d == 0) return;
  const std::size_t pieces = (n + kColumnPiece - 1) / kColumnPiece;
  const bool fused = fused_kernel();
  const auto piece = [&](std::size_t p, unsigned) {
    const std::size_t c0 = p * kColumnPiece, c1 = std::min(n, c0 + kColumnPiece);
    std::size_t k = c0;
    if (fused) {
      const std::size_t quads = (c1 - c0) / 4;
      combination_columns_fused(a, d, n, coef, b, z, c0, quads);
      k += 4 * quads;
    }
    combination_columns(a, d, n, coef, b, z, k, c1);
  };
  const std::size_t work = d * n * b / kKernelWork + 1;
  detail::run_parallel(pieces, detail::worker_threads(threads, std::min(pieces, work)), piece);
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
          rows_times_block(basis.q.data(), d, n, z.data(), b, coef.data(), {1, b}, threads);
        }
        for (double& c : coef) c = -c;
        add_combination(basis.q.data(), d, n, coef.data(), b, z.data(), threads);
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

// Residuals below this fall about geometrically as the basis grows, a little faster at
// every step: the rate between two checks predicts the basis that reaches kKrylovResidual,
// or somewhat more.
constexpr double kFalling = 1e-3;

// How far the basis grows before the next check (a multiple of b): every quarter of its
// size while the residuals are large; once they fall (from fall_residual at a basis of
// fall_from to `worst` at d), half the way the rate between the two predicts, the whole way
// once that is short; a sixteenth once they are at the rounding level and only the next
// eigenvalue's bound is missing. Each check solves the basis's Rayleigh-Ritz matrix (d³
// work): few checks on a large basis, at the price of a few blocks past where it converged.
std::size_t next_check_after(std::size_t d, double worst, std::size_t fall_from,
                             double fall_residual, std::size_t b) {
  // Converged but for the next eigenvalue's bound: a little more.
  std::size_t step = worst <= kKrylovResidual ? d / 16 : d / 4;
  if (fall_from > 0 && worst < fall_residual && worst > kKrylovResidual) {
    const double rate = std::log(fall_residual / worst) / static_cast<double>(d - fall_from);
    const double need = std::log(worst / kKrylovResidual) / rate;
    const double size = static_cast<double>(d);
    const double go = std::ceil(std::min(need > size / 8 ? need / 2 : need, 4.0 * size));
    step = static_cast<std::size_t>(go);
  }
  return std::max(b, (step + b - 1) / b * b);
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
  // The last check's basis and residual, once the residuals fall geometrically.
  std::size_t fall_from = 0;
  double fall_residual = 0.0;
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
    rows_times_block(basis.q.data(), d1, n, cq, b, coef.data(), {1, b}, threads);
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
      // The coefficients as b lanes (m + 1 <= b), the rest zero.
      std::vector<double> y(d1 * b, 0.0);
      for (std::size_t k = 0; k <= m; ++k) {
        for (std::size_t i = 0; i < d1; ++i) y[i * b + k] = ritz.vectors.at(k, i);
      }
      RealMatrix u(b, n), cu(b, n);
      add_combination(basis.q.data(), d1, n, y.data(), b, u.data.data(), threads);
      add_combination(basis.cq.data(), d1, n, y.data(), b, cu.data.data(), threads);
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
      next_check = d1 + next_check_after(d1, worst, fall_from, fall_residual, b);
      if (worst < kFalling) {
        fall_from = d1;
        fall_residual = worst;
      }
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
