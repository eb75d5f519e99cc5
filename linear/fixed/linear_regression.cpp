#include "linear/fixed/linear_regression.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/checks.h"
#include "core/feature_matrix.h"
#include "core/fixed/linear_algebra.h"
#include "linear/fixed/bias_augmentation.h"

namespace dorquin {

namespace {

// Above this many features the block copies of the augmentation are worth a parallel loop.
constexpr int kSequentialAugmentLimit = 9;

// Singular values at or below this absolute cut-off are treated as zero.
constexpr double kSingularValueCutoff = 1e-12;

// Return codes LAPACKE gives for the cases refused before calling it. dormqr refuses k = p
// columns of reflectors on fewer than p rows as its argument 6 (k, counting the layout
// argument); dgesvd refuses a NaN in A as its argument 6. LAPACK also prints its own message on
// stdout for the first, and dgesdd never returns on an infinity, which the NaN check lets pass.
constexpr lapack_int kDormqrReflectorCount = -6;
constexpr lapack_int kDgesvdMatrix = -6;

// c_dorquin_core's surface requires these exact texts (here and in the messages below).
constexpr const char* kDormqrFailed = "Q^T * Y の計算に失敗しました (LAPACKE_dormqr returned ";
constexpr const char* kSvdFailed = "SVD に失敗しました (LAPACKE_dgesvd returned ";

/// Normal equations A^T A theta = A^T y by Cholesky, on A itself.
std::vector<double> solve_cholesky(const std::vector<double>& A, int n, int p, const double* y) {
    std::vector<double> gram(static_cast<std::size_t>(p) * p, 0.0);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, p, p, n, 1.0, A.data(), n, A.data(), n,
                0.0, gram.data(), p);
    std::vector<double> theta(p, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, A.data(), n, y, 1, 0.0, theta.data(), 1);
    check_lapack(LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, gram.data(), p),
                 "Cholesky 分解に失敗しました (LAPACKE_dpotrf returned ",
                 LapackMessage::AppendInfo);
    check_lapack(LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, gram.data(), p, theta.data(), p),
                 "線形方程式の解法に失敗しました (LAPACKE_dpotrs returned ",
                 LapackMessage::AppendInfo);
    return theta;
}

/// Householder QR of A, c = Q^T y, then R theta = c. A is overwritten by its factors: it is a
/// work buffer rebuilt before every use, so factoring in place saves an n x p copy.
std::vector<double> solve_qr(std::vector<double>& A, int n, int p, const double* y) {
    if (n < p) {
        check_lapack(kDormqrReflectorCount, kDormqrFailed, LapackMessage::AppendInfo);
    }
    std::vector<double>& factors = A;
    std::vector<double> tau(p, 0.0);
    check_lapack(LAPACKE_dgeqrf(LAPACK_COL_MAJOR, n, p, factors.data(), n, tau.data()),
                 "QR 分解に失敗しました (LAPACKE_dgeqrf returned ", LapackMessage::AppendInfo);
    std::vector<double> c(y, y + n);
    check_lapack(LAPACKE_dormqr(LAPACK_COL_MAJOR, 'L', 'T', n, 1, p, factors.data(), n, tau.data(),
                                c.data(), n),
                 kDormqrFailed, LapackMessage::AppendInfo);
    // n >= p here, so R lies within the factors.
    std::vector<double> R(static_cast<std::size_t>(p) * p, 0.0);
    copy_upper_triangle(factors.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(p),
                        R.data());
    check_lapack(LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', p, 1, R.data(), p, c.data(), p),
                 "上三角系の解法に失敗しました (LAPACKE_dtrtrs returned ",
                 LapackMessage::AppendInfo);
    return std::vector<double>(c.begin(), c.begin() + p);
}

/// theta = V diag(1/s) U^T y with singular values at or below the cut-off dropped.
/// U: rows x k (leading dimension rows), s: k values, Vt: k x p (leading dimension k).
std::vector<double> minimum_norm_solution(const std::vector<double>& U, int rows,
                                          const std::vector<double>& s,
                                          const std::vector<double>& Vt, int k, int p,
                                          const double* rhs) {
    std::vector<double> c(k, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, rows, k, 1.0, U.data(), rows, rhs, 1, 0.0, c.data(), 1);
    for (int j = 0; j < k; ++j) {
        c[j] = s[j] > kSingularValueCutoff ? c[j] / s[j] : 0.0;
    }
    std::vector<double> theta(p, 0.0);
    for (int i = 0; i < p; ++i) {
        double sum = 0.0;
        for (int j = 0; j < k; ++j) {
            sum += Vt[j + static_cast<std::size_t>(i) * k] * c[j];
        }
        theta[i] = sum;
    }
    return theta;
}

/// Tall A (n >= 2p): with A = QR, A and the p x p factor R share their singular values and
/// right vectors, and U^T y = U_R^T (Q^T y), so the n x p left factor is never formed.
/// Returns false when any routine reports a problem; the caller then takes the direct path,
/// which reports it.
bool solve_svd_through_qr(const std::vector<double>& A, int n, int p, const double* y,
                          std::vector<double>& theta) {
    std::vector<double> factors(A);
    std::vector<double> tau(p, 0.0);
    if (LAPACKE_dgeqrf(LAPACK_COL_MAJOR, n, p, factors.data(), n, tau.data()) != 0) {
        return false;
    }
    std::vector<double> qty(y, y + n);
    if (LAPACKE_dormqr(LAPACK_COL_MAJOR, 'L', 'T', n, 1, p, factors.data(), n, tau.data(),
                       qty.data(), n) != 0) {
        return false;
    }
    std::vector<double> R(static_cast<std::size_t>(p) * p, 0.0);
    copy_upper_triangle(factors.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(p),
                        R.data());
    std::vector<double> U(static_cast<std::size_t>(p) * p, 0.0);
    std::vector<double> s(p, 0.0);
    std::vector<double> Vt(static_cast<std::size_t>(p) * p, 0.0);
    if (LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'S', p, p, R.data(), p, s.data(), U.data(), p, Vt.data(),
                       p) != 0) {
        return false;
    }
    theta = minimum_norm_solution(U, p, s, Vt, p, p, qty.data());
    return true;
}

/// Minimum-norm least squares through the thin SVD of A.
std::vector<double> solve_svd(const std::vector<double>& A, int n, int p, const double* y) {
    if (!std::all_of(A.begin(), A.end(), [](double value) { return std::isfinite(value); })) {
        check_lapack(kDgesvdMatrix, kSvdFailed, LapackMessage::AppendInfo);
    }
    std::vector<double> theta;
    if (n >= 2 * p && solve_svd_through_qr(A, n, p, y, theta)) {
        return theta;
    }
    const int k = std::min(n, p);
    // With fewer samples than columns the thin factors have k = n columns; U and Vt are
    // sized for that so the solver never writes past them.
    std::vector<double> U(static_cast<std::size_t>(n) * k, 0.0);
    std::vector<double> s(k, 0.0);
    std::vector<double> Vt(static_cast<std::size_t>(k) * p, 0.0);
    std::vector<double> factors(A);
    // Divide and conquer gives the same factors up to rounding, several times faster on wide
    // matrices. Should it fail, the QR-iteration routine decides and reports.
    if (LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'S', n, p, factors.data(), n, s.data(), U.data(), n,
                       Vt.data(), k) != 0) {
        factors = A;
        std::vector<double> superb(std::max(k - 1, 1), 0.0);
        check_lapack(LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'S', 'S', n, p, factors.data(), n, s.data(),
                                    U.data(), n, Vt.data(), k, superb.data()),
                     kSvdFailed, LapackMessage::AppendInfo);
    }
    return minimum_norm_solution(U, n, s, Vt, k, p, y);
}

}  // namespace

LinearRegression::LinearRegression(LinearDecompositionMode mode) : mode_(mode) {}

std::vector<double>& LinearRegression::augmentWithBias(const double* X, int n_samples,
                                                       int n_features) {
    bias_column_appended(
        X, static_cast<std::size_t>(n_samples), static_cast<std::size_t>(n_features), augmented_,
        n_features > kSequentialAugmentLimit ? BlockCopy::Parallel : BlockCopy::Sequential);
    return augmented_;
}

void LinearRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                           std::size_t n_samples, std::size_t n_features) {
    // c_dorquin_core's surface requires these exact texts.
    if (n_samples == 0 || n_features == 0) {
        throw std::invalid_argument("X の次元が不正です");
    }
    if (X.size() != checked_product("fit", "n_samples * n_features", {n_samples, n_features}) ||
        y.size() != n_samples) {
        throw std::invalid_argument("入力サイズが次元と一致しません");
    }
    const int n = to_lapack_int(n_samples, "n_samples");
    // The bias column makes n_features + 1 columns; that count must fit as well.
    to_lapack_int(n_features + 1, "n_features + 1");
    solve(X.data(), n, static_cast<int>(n_features), y.data());
}

void LinearRegression::solve(const double* X, int n_samples, int n_features, const double* y) {
    std::vector<double>& A = augmentWithBias(X, n_samples, n_features);
    const int p = n_features + 1;
    std::vector<double> theta;
    switch (mode_) {
        case LinearDecompositionMode::LU:
            theta = solve_cholesky(A, n_samples, p, y);
            break;
        case LinearDecompositionMode::QR:
            theta = solve_qr(A, n_samples, p, y);
            break;
        case LinearDecompositionMode::SVD:
            theta = solve_svd(A, n_samples, p, y);
            break;
        default:
            // c_dorquin_core's surface requires this exact text.
            throw std::runtime_error("未対応の分解モード");
    }
    weights_.assign(theta.begin(), theta.begin() + n_features);
    bias_ = theta[n_features];
}

std::vector<double> LinearRegression::predict(const std::vector<double>& X, std::size_t n_samples,
                                              std::size_t n_features) {
    // c_dorquin_core's surface requires these exact texts.
    if (n_samples == 0 || n_features == 0) {
        throw std::invalid_argument("X の次元が不正です");
    }
    if (n_features != weights_.size()) {
        throw std::invalid_argument("特徴量の次元が学習済みモデルと一致しません");
    }
    const int n = to_lapack_int(n_samples, "n_samples");
    const int m = static_cast<int>(n_features);
    const std::vector<double>& A = augmentWithBias(X.data(), n, m);
    std::vector<double> theta(weights_);
    theta.push_back(bias_);
    std::vector<double> out(n_samples, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, n, m + 1, 1.0, A.data(), n, theta.data(), 1, 0.0,
                out.data(), 1);
    return out;
}

}  // namespace dorquin
