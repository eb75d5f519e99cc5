#include "linear/least_squares.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/feature_matrix.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

// The Cholesky solve works on the Gram matrix, whose condition number is that of Xc squared.
// Its error depends on the condition number of the Gram matrix scaled to unit diagonal
// (Cholesky does not see diagonal scaling), so features on very different scales stay on the
// fast path; up to this scaled condition number it stays within about 1e-10 of the SVD answer,
// beyond it the QR path takes over.
constexpr double kCholeskyMaxScaledCondition = 1e6;

// Singular values within this factor of the cut-off go to the QR path, whose singular values
// are accurate enough to decide which side of the cut-off they fall on.
constexpr double kCutoffMargin = 1.01;

// Column panel width of the blocked triangular-pentagonal QR.
constexpr std::size_t kQrPanel = 32;

void check_lapack(lapack_int info, const char* routine) {
    if (info != 0) {
        throw std::runtime_error(std::string(routine) + " failed (info = " + std::to_string(info) +
                                 ")");
    }
}

int kept_count(const std::vector<double>& singular, double tol) {
    if (singular.empty()) {
        return 0;
    }
    const double cutoff = tol * singular.front();
    return static_cast<int>(
        std::count_if(singular.begin(), singular.end(), [cutoff](double s) { return s > cutoff; }));
}

/// Ascending eigenvalues of the top-left p x p block of the augmented Gram matrix (m x m,
/// lower triangle), or of that block scaled to unit diagonal when `unit_diagonal` is set (a
/// zero diagonal entry makes the scaled matrix singular: all eigenvalues are then zero).
std::vector<double> gram_eigenvalues(const std::vector<double>& gram, std::size_t m, std::size_t p,
                                     bool unit_diagonal) {
    std::vector<double> block(p * p), eigenvalues(p, 0.0);
    std::vector<double> scale(p, 1.0);
    for (std::size_t j = 0; j < p && unit_diagonal; ++j) {
        const double diagonal = gram[j + j * m];
        if (!(diagonal > 0.0)) {
            return eigenvalues;
        }
        scale[j] = 1.0 / std::sqrt(diagonal);
    }
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = j; i < p; ++i) {
            block[i + j * p] = gram[i + j * m] * scale[i] * scale[j];
        }
    }
    const int pi = static_cast<int>(p);
    check_lapack(
        LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'N', 'L', pi, block.data(), pi, eigenvalues.data()),
        "LAPACKE_dsyevd");
    return eigenvalues;
}

/// Descending singular values of Xc from the ascending eigenvalues of Xc^T Xc.
std::vector<double> singular_values(const std::vector<double>& gram_eigenvalues) {
    std::vector<double> singular(gram_eigenvalues.size());
    std::transform(gram_eigenvalues.rbegin(), gram_eigenvalues.rend(), singular.begin(),
                   [](double eigenvalue) { return std::sqrt(std::max(eigenvalue, 0.0)); });
    return singular;
}

/// Whether the Cholesky solve of the Gram matrix gives the SVD answer: no singular value near
/// or below the cut-off, and a scaled condition number within kCholeskyMaxScaledCondition.
bool cholesky_suits(const std::vector<double>& gram, std::size_t m, std::size_t p,
                    const std::vector<double>& singular, double tol) {
    if (!(singular.back() > kCutoffMargin * tol * singular.front())) {
        return false;
    }
    const std::vector<double> scaled = gram_eigenvalues(gram, m, p, true);
    return scaled.front() * kCholeskyMaxScaledCondition > scaled.back();
}

/// Solves Xc^T Xc coef = Xc^T Yc from the augmented Gram matrix by Cholesky; coef is p x k
/// column-major. False when the factorisation fails.
bool cholesky_solve(const std::vector<double>& gram, std::size_t m, std::size_t p, std::size_t k,
                    std::vector<double>& coef) {
    std::vector<double> factor(p * p);
    for (std::size_t j = 0; j < p; ++j) {
        std::copy_n(gram.data() + j * m, p, factor.data() + j * p);
    }
    // Xc^T Yc is the transpose of the bottom-left block Yc^T Xc.
    coef.assign(p * k, 0.0);
    for (std::size_t t = 0; t < k; ++t) {
        for (std::size_t j = 0; j < p; ++j) {
            coef[j + t * p] = gram[(p + t) + j * m];
        }
    }
    const int pi = static_cast<int>(p);
    if (LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', pi, factor.data(), pi) != 0) {
        return false;
    }
    check_lapack(LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', pi, static_cast<int>(k), factor.data(), pi,
                                coef.data(), pi),
                 "LAPACKE_dpotrs");
    return true;
}

/// Upper-triangular R (m x m, column-major) of the QR factorisation of an n_rows x m matrix
/// that `fill(first, count, block, ld)` writes row block by row block (column-major count x m).
/// Each block is folded into R by DTPQRT, so the matrix itself is never held.
template <class Fill>
std::vector<double> blocked_r_factor(std::size_t n_rows, std::size_t m, std::size_t block_rows,
                                     const Fill& fill) {
    const int mi = to_lapack_int(m, "columns");
    const std::size_t rows = std::min(n_rows, block_rows);
    const int panel = static_cast<int>(std::min(m, kQrPanel));
    std::vector<double> R(m * m, 0.0);
    std::vector<double> block(rows * m);
    std::vector<double> T(static_cast<std::size_t>(panel) * m);
    for (std::size_t first = 0; first < n_rows; first += rows) {
        check_interrupt();
        const std::size_t count = std::min(rows, n_rows - first);
        fill(first, count, block.data(), rows);
        check_lapack(
            LAPACKE_dtpqrt(LAPACK_COL_MAJOR, static_cast<int>(count), mi, 0, panel, R.data(), mi,
                           block.data(), static_cast<int>(rows), T.data(), panel),
            "LAPACKE_dtpqrt");
    }
    return R;
}

/// Full SVD of a square n x n column-major matrix (destroyed): A = U diag(s) Vt.
struct SquareSvd {
    std::vector<double> U, s, Vt;
};

SquareSvd square_svd(std::vector<double> A, std::size_t n) {
    const int ni = static_cast<int>(n);
    SquareSvd svd{std::vector<double>(n * n), std::vector<double>(n), std::vector<double>(n * n)};
    const std::vector<double> original = A;
    // Divide and conquer first; the QR-iteration routine decides should it fail to converge.
    if (LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'A', ni, ni, A.data(), ni, svd.s.data(), svd.U.data(), ni,
                       svd.Vt.data(), ni) != 0) {
        A = original;
        std::vector<double> superb(std::max<std::size_t>(n, 2) - 1);
        check_lapack(LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'A', 'A', ni, ni, A.data(), ni, svd.s.data(),
                                    svd.U.data(), ni, svd.Vt.data(), ni, superb.data()),
                     "LAPACKE_dgesvd");
    }
    return svd;
}

/// Multiplies row i of the n x k column-major `M` by 1 / s_i^power, or by 0 when s_i is at or
/// below the cut-off (a direction the minimum-norm answer leaves out).
void scale_by_inverse_singular(std::vector<double>& M, std::size_t n, std::size_t k,
                               const std::vector<double>& s, double cutoff, int power) {
    for (std::size_t i = 0; i < n; ++i) {
        const double factor = s[i] > cutoff ? 1.0 / std::pow(s[i], power) : 0.0;
        for (std::size_t t = 0; t < k; ++t) {
            M[i + t * n] *= factor;
        }
    }
}

/// Tall path for ill-conditioned or rank-deficient Xc: R of [Xc | Yc] gives R_x (p x p) and
/// C = Q^T Yc (p x k), and coef = V diag(1/s) U^T C with R_x = U diag(s) V^T.
std::vector<double> tall_svd_solve(const LeastSquaresProblem& problem, const Centring& centring,
                                   double tol, std::vector<double>& singular) {
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    const std::size_t m = p + k;
    const std::vector<double> R =
        blocked_r_factor(n, m, sample_block_rows(m),
                         [&](std::size_t first, std::size_t count, double* block, std::size_t ld) {
                             fill_sample_block(problem, centring, first, count, block, ld);
                         });
    std::vector<double> Rx(p * p), C(p * k);
    for (std::size_t j = 0; j < p; ++j) {
        std::copy_n(R.data() + j * m, p, Rx.data() + j * p);
    }
    for (std::size_t t = 0; t < k; ++t) {
        std::copy_n(R.data() + (p + t) * m, p, C.data() + t * p);
    }
    const SquareSvd svd = square_svd(std::move(Rx), p);
    singular = svd.s;
    const int pi = static_cast<int>(p), ki = static_cast<int>(k);
    std::vector<double> W(p * k);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pi, ki, pi, 1.0, svd.U.data(), pi,
                C.data(), pi, 0.0, W.data(), pi);
    scale_by_inverse_singular(W, p, k, svd.s, tol * svd.s.front(), 1);
    std::vector<double> coef(p * k);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pi, ki, pi, 1.0, svd.Vt.data(), pi,
                W.data(), pi, 0.0, coef.data(), pi);
    return coef;
}

/// Wide path (n <= p): R of Xc^T = QR (n x n) over feature blocks; with R = U diag(s) V^T,
/// Xc = V diag(s) (QU)^T, so coef = Xc^T z with z = V diag(1/s^2) V^T Yc, computed in a second
/// pass over the same feature blocks. Q is never formed.
std::vector<double> wide_svd_solve(const LeastSquaresProblem& problem, const Centring& centring,
                                   double tol, std::vector<double>& singular) {
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    const std::size_t block_features = sample_block_rows(n);
    auto fill = [&](std::size_t first, std::size_t count, double* block, std::size_t ld) {
        fill_feature_block(problem, centring, first, count, block, ld);
    };
    const SquareSvd svd = square_svd(blocked_r_factor(p, n, block_features, fill), n);
    singular = svd.s;

    const int ni = to_lapack_int(n, "n_samples"), ki = static_cast<int>(k);
    std::vector<double> Yc(n * k);
    fill_target_block(problem, centring, 0, n, Yc.data(), n);
    std::vector<double> W(n * k), z(n * k);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ni, ki, ni, 1.0, svd.Vt.data(), ni,
                Yc.data(), ni, 0.0, W.data(), ni);
    scale_by_inverse_singular(W, n, k, svd.s, tol * svd.s.front(), 2);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, ni, ki, ni, 1.0, svd.Vt.data(), ni,
                W.data(), ni, 0.0, z.data(), ni);

    std::vector<double> coef(p * k);
    const std::size_t rows = std::min(p, block_features);
    std::vector<double> block(rows * n);
    for (std::size_t first = 0; first < p; first += rows) {
        check_interrupt();
        const std::size_t count = std::min(rows, p - first);
        fill(first, count, block.data(), rows);
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(count), ki, ni, 1.0,
                    block.data(), static_cast<int>(rows), z.data(), ni, 0.0, coef.data() + first,
                    static_cast<int>(p));
    }
    return coef;
}

}  // namespace

LinearFit fit_least_squares(const LeastSquaresProblem& problem, double tol) {
    if (!(tol >= 0.0) || !std::isfinite(tol)) {
        throw std::invalid_argument("tol = " + std::to_string(tol) + " must be finite and >= 0");
    }
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    LinearFit fit;
    Centring centring;
    std::vector<double> coef;  // p x k column-major, which is k x p row-major
    if (n > p) {
        CentredGram gram = centred_gram(problem);
        centring = std::move(gram.centring);
        fit.singular = singular_values(gram_eigenvalues(gram.gram, p + k, p, false));
        if (!cholesky_suits(gram.gram, p + k, p, fit.singular, tol) ||
            !cholesky_solve(gram.gram, p + k, p, k, coef)) {
            coef = tall_svd_solve(problem, centring, tol, fit.singular);
        }
    } else {
        centring = centre(problem);
        coef = wide_svd_solve(problem, centring, tol, fit.singular);
    }
    fit.rank = kept_count(fit.singular, tol);
    fit.intercept.assign(k, 0.0);
    if (problem.fit_intercept) {
        for (std::size_t t = 0; t < k; ++t) {
            double offset = 0.0;
            for (std::size_t j = 0; j < p; ++j) {
                offset += coef[j + t * p] * centring.x_mean[j];
            }
            fit.intercept[t] = centring.y_mean[t] - offset;
        }
    }
    fit.coef = std::move(coef);
    return fit;
}

void predict_linear(MatrixView X, const double* coef, const double* intercept,
                    std::size_t n_targets, MutableMatrixView out) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    if (out.n_rows != n || out.n_cols != n_targets || out.layout != Layout::RowMajor) {
        throw std::invalid_argument("the prediction buffer must be a row-major " +
                                    std::to_string(n) + " x " + std::to_string(n_targets) +
                                    " matrix");
    }
    if (n == 0 || n_targets == 0) {
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::copy_n(intercept, n_targets, out.data + i * n_targets);
    }
    if (p == 0) {
        return;
    }
    const int ni = to_lapack_int(n, "n_samples"), pi = to_lapack_int(p, "n_features");
    const int ld = to_lapack_int(X.leading_dimension(), "leading dimension");
    if (n_targets == 1) {
        cblas_dgemv(X.cblas_layout(), CblasNoTrans, ni, pi, 1.0, X.data, ld, coef, 1, 1.0, out.data,
                    1);
        return;
    }
    const int ki = to_lapack_int(n_targets, "n_targets");
    cblas_dgemm(CblasRowMajor, X.transpose_for(CblasRowMajor), CblasTrans, ni, ki, pi, 1.0, X.data,
                ld, coef, pi, 1.0, out.data, ki);
}

}  // namespace dorquin
