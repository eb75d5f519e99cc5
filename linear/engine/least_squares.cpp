#include "linear/engine/least_squares.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/engine/blas_threads.h"
#include "core/engine/block_products.h"
#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "linear/engine/direct_solvers.h"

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

}  // namespace

LinearFit fit_least_squares(const LeastSquaresProblem& problem, double tol) {
    if (!(tol >= 0.0) || !std::isfinite(tol)) {
        throw std::invalid_argument("tol = " + std::to_string(tol) + " must be finite and >= 0");
    }
    const std::size_t n = problem.n_samples(), p = problem.n_features(), k = problem.n_targets();
    LinearFit fit;
    Centring centring;
    SpectralFilter filter;
    filter.relative_cutoff = tol;
    std::vector<double> coef;  // p x k column-major, which is k x p row-major
    if (n > p) {
        CentredGram gram = centred_gram(problem);
        centring = std::move(gram.centring);
        bool solved = false;
        {
            const SmallProblemBlas blas(p + k);
            fit.singular = singular_values(gram_eigenvalues(gram.gram, p + k, p, false));
            coef.resize(p * k);
            solved = cholesky_suits(gram.gram, p + k, p, fit.singular, tol) &&
                     gram_cholesky_solve(gram.gram, p, k, 0.0, 0, k, coef.data());
        }
        if (!solved) {
            coef = tall_svd_solve(problem, centring, filter, fit.singular);
        }
    } else {
        // The Gram pass finds NaN and infinity on the tall path; here nothing would.
        require_finite("least squares", problem.X, "X");
        require_finite("least squares", problem.Y, "y");
        centring = centre(problem);
        coef = wide_svd_solve(problem, centring, filter, fit.singular);
    }
    fit.rank = kept_count(fit.singular, tol);
    fit.intercept = intercepts(problem, centring, coef);
    fit.coef = std::move(coef);
    return fit;
}

bool predict_linear(MatrixView X, const double* coef, const double* intercept,
                    std::size_t n_targets, MutableMatrixView out) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    if (out.n_rows != n || out.n_cols != n_targets || out.layout != Layout::RowMajor) {
        throw std::invalid_argument("the prediction buffer must be a row-major " +
                                    std::to_string(n) + " x " + std::to_string(n_targets) +
                                    " matrix");
    }
    // BLAS takes int extents; the blocks stay far below, but the full shape must fit.
    to_lapack_int(p, "n_features");
    to_lapack_int(n_targets, "n_targets");
    to_lapack_int(X.leading_dimension(), "leading dimension");
    return affine_row_scores(X, coef, intercept, n_targets, out.data);
}

}  // namespace dorquin
