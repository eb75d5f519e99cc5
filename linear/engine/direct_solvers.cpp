/*
 * Solves centred least-squares and ridge systems along four routes, each leaving p x k
 * column-major coefficients. The two Cholesky routes factor a Gram or kernel matrix and return
 * false when it is numerically singular, so their callers must check the result before using the
 * coefficients. The two SVD routes first reduce the data to a small triangular factor, then weigh
 * its singular directions through apply_filter(), which lets them handle rank deficiency.
 * intercepts() comes last, on finished coefficients and the same Centring they were solved with.
 */
#include "linear/engine/direct_solvers.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/engine/tall_qr.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

// A Cholesky factor whose squared smallest-to-largest diagonal ratio (a cheap lower estimate of
// the reciprocal condition number) is at this rounding level belongs to a matrix that is
// singular in exact arithmetic: its solve would be noise, so the caller takes the SVD path.
constexpr double kMinFactorRatio = 1e-15;

/// LAPACK's lower Cholesky factorisation of the order x order column-major `A` in place; false
/// when it fails or leaves a factor of a numerically singular matrix (kMinFactorRatio).
bool cholesky_factor(std::vector<double>& A, std::size_t order) {
    const int n = static_cast<int>(order);
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', n, A.data(), n) != 0) {
        return false;
    }
    double smallest = HUGE_VAL, largest = 0.0;
    for (std::size_t i = 0; i < order; ++i) {
        smallest = std::min(smallest, A[i + i * order]);
        largest = std::max(largest, A[i + i * order]);
    }
    // Squaring both sides avoids a division. With a largest diagonal entry of 1, a smallest of
    // 1e-7 passes (1e-14 > 1e-15) and one of 1e-8 is rejected (1e-16).
    return smallest * smallest > kMinFactorRatio * largest * largest;
}

/// Full SVD of a square n x n column-major matrix (destroyed): A = U diag(s) Vt.
struct SquareSvd {
    std::vector<double> U, s, Vt;
};

SquareSvd square_svd(std::vector<double> A, std::size_t n) {
    const int ni = static_cast<int>(n);
    SquareSvd svd{std::vector<double>(n * n), std::vector<double>(n), std::vector<double>(n * n)};
    // LAPACK overwrites A even when it fails to converge, so the fallback needs an untouched copy
    // to start from.
    const std::vector<double> original = A;
    // Divide and conquer first; the QR-iteration routine decides should it fail to converge.
    if (LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'A', ni, ni, A.data(), ni, svd.s.data(), svd.U.data(), ni,
                       svd.Vt.data(), ni) != 0) {
        A = original;
        // dgesvd wants n - 1 values here; the max keeps one element for n = 1, so the pointer
        // passed stays valid.
        std::vector<double> superb(std::max<std::size_t>(n, 2) - 1);
        check_lapack(LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'A', 'A', ni, ni, A.data(), ni, svd.s.data(),
                                    svd.U.data(), ni, svd.Vt.data(), ni, superb.data()),
                     "LAPACKE_dgesvd");
    }
    return svd;
}

/// Multiplies entry (i, t) of the n x k column-major `M` by the filter weight of singular value
/// s_i for target t, times s_i when `times_singular` (the tall solve's s f(s)).
void apply_filter(std::vector<double>& M, std::size_t n, std::size_t k,
                  const std::vector<double>& s, const SpectralFilter& filter, bool times_singular) {
    // s is in descending order, so its front is the largest singular value. The stricter of the
    // two cut-offs wins: s = {4, 2, 0} with a relative cut-off of 0.5 and no absolute one gives 2,
    // and only the 4 is kept.
    const double cutoff =
        std::max(filter.relative_cutoff * (s.empty() ? 0.0 : s.front()), filter.absolute_cutoff);
    for (std::size_t t = 0; t < k; ++t) {
        const double alpha = filter.alpha.empty() ? 0.0 : filter.alpha[t];
        for (std::size_t i = 0; i < n; ++i) {
            double factor = 0.0;
            // The strict comparison also protects the division: with both cut-offs at zero, a zero
            // singular value still gets weight 0. For s = 2 the weight is 1/4 without a penalty
            // and 1/8 with alpha = 4; `times_singular` doubles these to 1/2 and 1/4.
            if (s[i] > cutoff) {
                // Least squares keeps 1 / s (and 1 / s^2) exactly as the pseudo-inverse has it.
                factor = alpha == 0.0 ? 1.0 / (times_singular ? s[i] : s[i] * s[i])
                                      : (times_singular ? s[i] : 1.0) / (s[i] * s[i] + alpha);
            }
            M[i + t * n] *= factor;
        }
    }
}

}  // namespace

// Factors a shifted copy, so `gram` stays intact for another shift or target range. `coef` first
// takes the right-hand side and is then solved in place, so after a false return it holds Xc^T Yc,
// not a solution.
bool gram_cholesky_solve(const std::vector<double>& gram, std::size_t p, std::size_t k,
                         double shift, std::size_t first_target, std::size_t count, double* coef) {
    const std::size_t m = p + k;
    std::vector<double> factor(p * p);
    for (std::size_t j = 0; j < p; ++j) {
        std::copy_n(gram.data() + j * m, p, factor.data() + j * p);
        factor[j + j * p] += shift;
    }
    // Xc^T Yc is the transpose of the bottom-left block Yc^T Xc.
    for (std::size_t t = 0; t < count; ++t) {
        for (std::size_t j = 0; j < p; ++j) {
            // Row p + first_target + t lies below the diagonal for every j < p, so the lower
            // triangle is enough. With p = 3, k = 2 and first_target = 0, feature 1 of target 1
            // reads row 4 of column 1, index 4 + 1 * 5 = 9.
            coef[j + t * p] = gram[(p + first_target + t) + j * m];
        }
    }
    const int pi = static_cast<int>(p);
    if (!cholesky_factor(factor, p)) {
        return false;
    }
    check_lapack(LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', pi, static_cast<int>(count), factor.data(),
                                pi, coef, pi),
                 "LAPACKE_dpotrs");
    return true;
}

std::vector<double> tall_svd_solve(const LeastSquaresProblem& problem, const Centring& centring,
                                   const SpectralFilter& filter, std::vector<double>& singular) {
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    const std::size_t m = p + k;
    // Factoring the targets along with the features leaves Q^T Yc in the last k columns of R, so Q
    // itself need not be kept.
    const std::vector<double> R =
        tall_r_factor(n, m, sample_block_rows(m),
                         [&](std::size_t first, std::size_t count, double* block, std::size_t ld) {
                             fill_sample_block(problem, centring, first, count, block, ld);
                         });
    std::vector<double> Rx(p * p), C(p * k);
    for (std::size_t j = 0; j < p; ++j) {
        // The SVD reads the full square, so the entries below the diagonal of R must be zeros and
        // not leftovers of the factorisation.
        std::copy_n(R.data() + j * m, p, Rx.data() + j * p);
    }
    for (std::size_t t = 0; t < k; ++t) {
        // Only the top p rows are taken: the rows below belong to the part of Yc outside the span
        // of Q's first p columns, which no coefficients can fit.
        std::copy_n(R.data() + (p + t) * m, p, C.data() + t * p);
    }
    const SquareSvd svd = square_svd(std::move(Rx), p);
    singular = svd.s;
    const int pi = static_cast<int>(p), ki = static_cast<int>(k);
    std::vector<double> W(p * k);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pi, ki, pi, 1.0, svd.U.data(), pi,
                C.data(), pi, 0.0, W.data(), pi);
    // W holds U^T C at this point. Xc contributes one factor s_i, so the weight is s_i f(s_i),
    // which is 1 / s_i without a penalty.
    apply_filter(W, p, k, svd.s, filter, true);
    std::vector<double> coef(p * k);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pi, ki, pi, 1.0, svd.Vt.data(), pi,
                W.data(), pi, 0.0, coef.data(), pi);
    return coef;
}

std::vector<double> wide_svd_solve(const LeastSquaresProblem& problem, const Centring& centring,
                                   const SpectralFilter& filter, std::vector<double>& singular) {
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    auto fill = [&](std::size_t first, std::size_t count, double* block, std::size_t ld) {
        fill_feature_block(problem, centring, first, count, block, ld);
    };
    // Xc^T is the tall matrix here: its p rows are features, so the block callback serves feature
    // ranges, and R comes out n x n.
    const SquareSvd svd = square_svd(tall_r_factor(p, n, sample_block_rows(n), fill), n);
    singular = svd.s;

    const int ni = to_lapack_int(n, "n_samples"), ki = static_cast<int>(k);
    std::vector<double> Yc(n * k);
    fill_target_block(problem, centring, 0, n, Yc.data(), n);
    std::vector<double> W(n * k), z(n * k);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ni, ki, ni, 1.0, svd.Vt.data(), ni,
                Yc.data(), ni, 0.0, W.data(), ni);
    // The weight leaves out the factor s_i because the final product with Xc^T supplies it: for
    // s_i = 2 and no penalty, 1/4 here times 2 there gives the 1/2 of the pseudo-inverse.
    apply_filter(W, n, k, svd.s, filter, false);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, ni, ki, ni, 1.0, svd.Vt.data(), ni,
                W.data(), ni, 0.0, z.data(), ni);
    std::vector<double> coef(p * k);
    centred_transpose_times(problem, centring, z.data(), k, CentredProduct::CentreFirst,
                            coef.data());
    return coef;
}

bool kernel_cholesky_solve(const LeastSquaresProblem& problem, const Centring& centring,
                           const std::vector<double>& alpha, std::vector<double>& coef) {
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    const int ni = to_lapack_int(n, "n_samples");
    std::vector<double> kernel(n * n, 0.0);
    for_each_feature_block(
        problem, centring,
        [&](std::size_t, std::size_t count, const double* block, std::size_t rows) {
            // The block has features as rows and samples as columns, so its A^T A is this block's
            // share of Xc Xc^T. The beta of 1 adds it to the earlier shares, which is why the
            // kernel starts at zero. Only the lower triangle is filled, the one the factorisation
            // reads.
            cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, ni, static_cast<int>(count), 1.0,
                        block, static_cast<int>(rows), 1.0, kernel.data(), ni);
        });
    std::vector<double> Z(n * k);
    fill_target_block(problem, centring, 0, n, Z.data(), n);
    std::vector<double> factor(n * n);
    // Targets sharing a penalty share one factorisation.
    for (std::size_t first = 0; first < k;) {
        std::size_t count = 1;
        // Only neighbouring targets are grouped: penalties {1, 1, 2, 1} take three factorisations,
        // for targets 0-1, 2 and 3.
        while (first + count < k && alpha[first + count] == alpha[first]) {
            ++count;
        }
        // The factorisation overwrites its input, so each penalty starts again from the unshifted
        // kernel; otherwise the shifts would pile up on an old factor.
        factor = kernel;
        for (std::size_t i = 0; i < n; ++i) {
            factor[i + i * n] += alpha[first];
        }
        if (!cholesky_factor(factor, n)) {
            // `coef` is resized only after every group has been solved, so a failure leaves the
            // caller's vector as it was.
            return false;
        }
        check_lapack(LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', ni, static_cast<int>(count),
                                    factor.data(), ni, Z.data() + first * n, ni),
                     "LAPACKE_dpotrs");
        first += count;
    }
    coef.resize(p * k);
    centred_transpose_times(problem, centring, Z.data(), k, CentredProduct::CentreFirst,
                            coef.data());
    return true;
}

std::vector<double> intercepts(const LeastSquaresProblem& problem, const Centring& centring,
                               const std::vector<double>& coef) {
    const std::size_t p = problem.n_features(), k = problem.n_targets();
    std::vector<double> intercept(k, 0.0);
    if (!problem.fit_intercept) {
        return intercept;
    }
    for (std::size_t t = 0; t < k; ++t) {
        double offset = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
            // Means of {3, 4} with coefficients {2, -1} give an offset of 2, so a target mean of
            // 10 yields an intercept of 8.
            offset += coef[j + t * p] * centring.x_mean[j];
        }
        intercept[t] = centring.y_mean[t] - offset;
    }
    return intercept;
}

}  // namespace dorquin
