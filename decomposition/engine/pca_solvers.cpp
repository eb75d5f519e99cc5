#include "decomposition/engine/pca_solvers.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checks.h"
#include "core/engine/blas_threads.h"
#include "core/engine/centred_block.h"
#include "core/engine/column_moments.h"
#include "core/engine/row_blocks.h"
#include "core/engine/scatter_matrix.h"
#include "core/engine/tall_qr.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

// A block (block_rows x n_features doubles) stays in a core's cache for the product or fold
// that consumes it; a task takes several blocks, so its n_features^2 partial costs little.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kMinBlockRows = 64;
constexpr std::size_t kRowsPerTask = 16384;

void require_two_samples(MatrixView X) {
    if (X.n_rows < 2) {
        throw std::invalid_argument("n_samples = " + std::to_string(X.n_rows) +
                                    ": PCA needs at least 2 samples");
    }
}

/// scikit-learn's svd_flip on the rows of `components` (r x p, row-major): each row is
/// negated unless its entry of largest magnitude (the first of equal ones) is positive.
void flip_signs(std::vector<double>& components, std::size_t r, std::size_t p) {
    for (std::size_t i = 0; i < r; ++i) {
        double* row = components.data() + i * p;
        std::size_t largest = 0;
        for (std::size_t f = 1; f < p; ++f) {
            if (std::fabs(row[f]) > std::fabs(row[largest])) {
                largest = f;
            }
        }
        if (row[largest] < 0.0) {
            for (std::size_t f = 0; f < p; ++f) {
                row[f] = -row[f];
            }
        }
    }
}

/// The first `r` rows of a column-major matrix with leading dimension ld, as an r x p
/// row-major matrix.
std::vector<double> leading_rows(const std::vector<double>& matrix, std::size_t ld, std::size_t r,
                                 std::size_t p) {
    std::vector<double> rows(r * p);
    for (std::size_t i = 0; i < r; ++i) {
        for (std::size_t f = 0; f < p; ++f) {
            rows[i * p + f] = matrix[i + f * ld];
        }
    }
    return rows;
}

/// Finite X whose centring, scaling or power iterations overflowed: LAPACKE would refuse the
/// matrix as an argument error; this says what scikit-learn says, a ValueError on the values.
void require_decomposable(const std::vector<double>& A) {
    if (!std::all_of(A.begin(), A.end(), [](double value) { return std::isfinite(value); })) {
        throw NonFiniteInputError(
            "PCA: the centred X holds NaN or infinity (values too large to decompose)");
    }
}

/// Singular values and right singular vectors (as rows) of an m x n column-major matrix,
/// destroyed; scipy.linalg.svd's default driver (divide and conquer).
void thin_svd(std::vector<double>& A, std::size_t m, std::size_t n, std::vector<double>& s,
              std::vector<double>& U, std::vector<double>& Vt) {
    const std::size_t q = std::min(m, n);
    s.assign(q, 0.0);
    U.assign(m * q, 0.0);
    Vt.assign(q * n, 0.0);
    const int mi = to_lapack_int(m, "rows"), ni = to_lapack_int(n, "columns");
    const int qi = static_cast<int>(q);
    require_decomposable(A);
    check_lapack(LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'S', mi, ni, A.data(), std::max(mi, 1), s.data(),
                                U.data(), std::max(mi, 1), Vt.data(), std::max(qi, 1)),
                 "LAPACKE_dgesdd");
}

/// Fills explained variance and singular values from singular values of the centred X.
void from_singular_values(PcaDecomposition& fit, const std::vector<double>& s,
                          std::size_t n_samples) {
    const double dof = static_cast<double>(n_samples - 1);
    fit.singular = s;
    fit.explained_variance.resize(s.size());
    fit.total_variance = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        fit.explained_variance[i] = s[i] * s[i] / dof;
        fit.total_variance += fit.explained_variance[i];
    }
}

// -- the randomized range finder -----------------------------------------------------------------

/// Rows per block of the products of the randomized solver; fixed, so that each product gives
/// the same bits whatever the thread count (each block's BLAS call runs on one thread).
std::size_t product_block_rows(MatrixView X) {
    return rows_per_block(X.n_rows, X.n_cols, kBlockBytes, kMinBlockRows);
}

/// Y (n_samples x c, column-major) = (X - 1 mean^T) Q for Q (n_features x c, column-major),
/// block of rows by block of rows.
std::vector<double> centred_times(MatrixView X, const std::vector<double>& mean,
                                  const std::vector<double>& Q, std::size_t c) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    std::vector<double> Y(n * c, 0.0);
    std::vector<double> offset(c, 0.0);
    for (std::size_t j = 0; j < c; ++j) {
        for (std::size_t f = 0; f < p; ++f) {
            offset[j] += mean[f] * Q[f + j * p];
        }
    }
    const int ni = to_lapack_int(n, "n_samples");
    for_each_row_block(
        X, product_block_rows(X), [&](std::size_t first, std::size_t count, const double* block) {
            if (p > 0 && c > 0) {
                // The block is row-major count x p: column-major p x count.
                cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(count),
                            static_cast<int>(c), static_cast<int>(p), 1.0, block,
                            static_cast<int>(p), Q.data(), static_cast<int>(p), 0.0,
                            Y.data() + first, ni);
            }
            for (std::size_t j = 0; j < c; ++j) {
                double* column = Y.data() + j * n + first;
                for (std::size_t r = 0; r < count; ++r) {
                    column[r] -= offset[j];
                }
            }
        });
    return Y;
}

/// Z (n_features x c, column-major) = (X - 1 mean^T)^T Y for Y (n_samples x c, column-major),
/// summed over blocks of rows in a fixed order.
std::vector<double> centred_transposed_times(MatrixView X, const std::vector<double>& mean,
                                             const std::vector<double>& Y, std::size_t c) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    const std::size_t rows = product_block_rows(X);
    // Partials hold Z and, in c extra values, the column sums of Y.
    std::vector<double> Z = reduce_row_blocks<std::vector<double>>(
        n, rows, std::max<std::size_t>(1, kRowsPerTask / rows),
        [p, c] { return std::vector<double>(p * c + c, 0.0); },
        [&](std::size_t first, std::size_t count, std::vector<double>& partial) {
            check_interrupt();
            thread_local std::vector<double> buffer;
            const double* block = row_block(X, first, count, buffer);
            if (p > 0 && c > 0) {
                cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(p),
                            static_cast<int>(c), static_cast<int>(count), 1.0, block,
                            static_cast<int>(p), Y.data() + first, to_lapack_int(n, "n"), 1.0,
                            partial.data(), static_cast<int>(p));
            }
            for (std::size_t j = 0; j < c; ++j) {
                const double* column = Y.data() + j * n + first;
                for (std::size_t r = 0; r < count; ++r) {
                    partial[p * c + j] += column[r];
                }
            }
        },
        [](std::vector<double>& left, const std::vector<double>& right) {
            for (std::size_t v = 0; v < left.size(); ++v) {
                left[v] += right[v];
            }
        });
    for (std::size_t j = 0; j < c; ++j) {
        const double total = Z[p * c + j];
        for (std::size_t f = 0; f < p; ++f) {
            Z[f + j * p] -= mean[f] * total;
        }
    }
    Z.resize(p * c);
    return Z;
}

/// scipy.linalg.qr(A, mode="economic")[0] of an m x c column-major matrix; updates c.
std::vector<double> economic_q(std::vector<double> A, std::size_t m, std::size_t& c) {
    const std::size_t q = std::min(m, c);
    if (q == 0) {
        c = 0;
        return {};
    }
    const int mi = static_cast<int>(m), qi = static_cast<int>(q);
    std::vector<double> tau(q);
    require_decomposable(A);
    check_lapack(
        LAPACKE_dgeqrf(LAPACK_COL_MAJOR, mi, static_cast<int>(c), A.data(), mi, tau.data()),
        "LAPACKE_dgeqrf");
    check_lapack(LAPACKE_dorgqr(LAPACK_COL_MAJOR, mi, qi, qi, A.data(), mi, tau.data()),
                 "LAPACKE_dorgqr");
    A.resize(m * q);
    c = q;
    return A;
}

/// scipy.linalg.lu(A, permute_l=True)[0] of an m x c column-major matrix: P L, with L unit lower
/// trapezoidal m x min(m, c); updates c.
std::vector<double> permuted_l(std::vector<double> A, std::size_t m, std::size_t& c) {
    const std::size_t q = std::min(m, c);
    if (q == 0) {
        c = 0;
        return {};
    }
    std::vector<lapack_int> pivots(q);
    require_decomposable(A);
    const lapack_int info =
        LAPACKE_dgetrf(LAPACK_COL_MAJOR, static_cast<int>(m), static_cast<int>(c), A.data(),
                       static_cast<int>(m), pivots.data());
    if (info < 0) {
        check_lapack(info, "LAPACKE_dgetrf");
    }
    std::vector<double> L(m * q, 0.0);
    for (std::size_t j = 0; j < q; ++j) {
        L[j + j * m] = 1.0;
        for (std::size_t i = j + 1; i < m; ++i) {
            L[i + j * m] = A[i + j * m];
        }
    }
    // A = S_0 S_1 ... S_{q-1} L U for the interchanges S_i of rows i and pivots[i] - 1.
    for (std::size_t i = q; i-- > 0;) {
        const std::size_t other = static_cast<std::size_t>(pivots[i] - 1);
        if (other != i) {
            for (std::size_t j = 0; j < q; ++j) {
                std::swap(L[i + j * m], L[other + j * m]);
            }
        }
    }
    c = q;
    return L;
}

std::vector<double> normalise(std::vector<double> A, std::size_t m, std::size_t& c,
                              PowerNormalizer normalizer) {
    switch (normalizer) {
        case PowerNormalizer::None:
            return A;
        case PowerNormalizer::LU:
            return permuted_l(std::move(A), m, c);
        case PowerNormalizer::QR:
            return economic_q(std::move(A), m, c);
    }
    return A;
}

}  // namespace

PcaDecomposition pca_by_covariance(MatrixView X) {
    require_two_samples(X);
    const std::size_t n = X.n_rows, p = X.n_cols;
    PcaDecomposition fit;
    if (p == 0) {
        fit.mean = column_means(X);
        return fit;
    }
    const int pi = to_lapack_int(p, "n_features");
    // Means and scatter in one pass; NaN and infinity show on its diagonal.
    Scatter scatter =
        scatter_matrix({X, MatrixView{X.data, n, 0, X.layout}, nullptr, nullptr, true},
                       "PCA: X holds NaN or infinity, or values too large to square");
    fit.mean = std::move(scatter.mean);
    std::vector<double> covariance = std::move(scatter.matrix);
    // Also the eigensolver: a threaded BLAS would change its rounding with the thread count.
    const SingleThreadedBlas single_threaded_blas;
    const double scale = 1.0 / static_cast<double>(n - 1);
    for (double& value : covariance) {
        value *= scale;
    }
    std::vector<double> eigenvalues(p);
    check_lapack(
        LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', pi, covariance.data(), pi, eigenvalues.data()),
        "LAPACKE_dsyevd");
    fit.components.resize(p * p);
    fit.explained_variance.resize(p);
    fit.singular.resize(p);
    for (std::size_t r = 0; r < p; ++r) {
        const std::size_t column = p - 1 - r;
        std::copy_n(covariance.data() + column * p, p, fit.components.data() + r * p);
        const double variance = std::max(eigenvalues[column], 0.0);
        fit.explained_variance[r] = variance;
        fit.singular[r] = std::sqrt(variance * static_cast<double>(n - 1));
        fit.total_variance += variance;
    }
    flip_signs(fit.components, p, p);
    return fit;
}

PcaDecomposition pca_by_svd(MatrixView X) {
    require_two_samples(X);
    const std::size_t n = X.n_rows, p = X.n_cols;
    PcaDecomposition fit;
    fit.mean = column_means(X);
    if (p == 0) {
        return fit;
    }
    const SingleThreadedBlas single_threaded_blas;
    std::vector<double> s, U, Vt;
    std::size_t ld = 0;
    if (n >= p) {
        // R of the centred X, folded block by block (TSQR).
        std::vector<double> R = tall_r_factor(
            n, p, product_block_rows(X),
            [&](std::size_t first, std::size_t count, double* block, std::size_t block_ld) {
                centred_block(X, fit.mean.data(), nullptr, first, count, block, block_ld);
            });
        thin_svd(R, p, p, s, U, Vt);
        ld = p;
    } else {
        std::vector<double> A(n * p);
        centred_block(X, fit.mean.data(), nullptr, 0, n, A.data(), n);
        thin_svd(A, n, p, s, U, Vt);
        ld = n;
    }
    from_singular_values(fit, s, n);
    fit.components = leading_rows(Vt, ld, s.size(), p);
    flip_signs(fit.components, s.size(), p);
    return fit;
}

PowerNormalizer parse_power_normalizer(const std::string& name) {
    if (name == "none") {
        return PowerNormalizer::None;
    }
    if (name == "LU") {
        return PowerNormalizer::LU;
    }
    if (name == "QR") {
        return PowerNormalizer::QR;
    }
    throw std::invalid_argument("power_iteration_normalizer = '" + name +
                                "' is not one of 'none', 'LU', 'QR'");
}

namespace {

/// M = X - mean (rows x cols), or its transpose, read through X in place.
struct CentredOperator {
    MatrixView X;
    const std::vector<double>& mean;
    bool transpose;

    std::size_t rows() const { return transpose ? X.n_cols : X.n_rows; }
    std::size_t cols() const { return transpose ? X.n_rows : X.n_cols; }
    /// M Q for Q cols x c.
    std::vector<double> times(const std::vector<double>& Q, std::size_t c) const {
        return transpose ? centred_transposed_times(X, mean, Q, c) : centred_times(X, mean, Q, c);
    }
    /// M^T Q for Q rows x c.
    std::vector<double> transposed_times(const std::vector<double>& Q, std::size_t c) const {
        return transpose ? centred_times(X, mean, Q, c) : centred_transposed_times(X, mean, Q, c);
    }
};

/// Orthonormal basis Q (rows x c, column-major) of the range of M, from `omega` through
/// n_iter normalised power iterations; updates c.
std::vector<double> range_basis(const CentredOperator& M, const double* omega, std::size_t n_random,
                                std::size_t n_iter, PowerNormalizer normalizer, std::size_t& c) {
    const std::size_t rows = M.rows(), cols = M.cols();
    c = n_random;
    std::vector<double> Q(cols * c);
    for (std::size_t i = 0; i < cols; ++i) {
        for (std::size_t j = 0; j < c; ++j) {
            Q[i + j * cols] = omega[i * n_random + j];
        }
    }
    for (std::size_t it = 0; it < n_iter; ++it) {
        check_interrupt();
        Q = normalise(M.times(Q, c), rows, c, normalizer);
        Q = normalise(M.transposed_times(Q, c), cols, c, normalizer);
    }
    return economic_q(M.times(Q, c), rows, c);
}

/// The leading k components (k x p, row-major) from the SVD B = Uhat diag(s) Vt of
/// B = Q^T M (c x cols): the rows of Vt, or for the transposed M the columns of Q Uhat.
std::vector<double> randomized_components(const CentredOperator& M, const std::vector<double>& Q,
                                          std::size_t c, const std::vector<double>& Uhat,
                                          const std::vector<double>& Vt, std::size_t k) {
    const std::size_t cols = M.cols(), p = M.X.n_cols;
    if (!M.transpose) {
        return leading_rows(Vt, std::min(c, cols), k, p);
    }
    // Components are the leading columns of U = Q Uhat (p x q), as rows.
    const std::size_t q = std::min(c, cols);
    std::vector<double> U(p * q, 0.0);
    if (p > 0 && q > 0) {
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(p),
                    static_cast<int>(q), static_cast<int>(c), 1.0, Q.data(), static_cast<int>(p),
                    Uhat.data(), static_cast<int>(c), 0.0, U.data(), static_cast<int>(p));
    }
    std::vector<double> components(k * p);
    for (std::size_t i = 0; i < k; ++i) {
        std::copy_n(U.data() + i * p, p, components.data() + i * p);
    }
    return components;
}

}  // namespace

PcaDecomposition pca_randomized(MatrixView X, std::size_t n_components, const double* omega,
                                std::size_t n_random, std::size_t n_iter,
                                PowerNormalizer normalizer, bool transpose) {
    require_two_samples(X);
    const std::size_t n = X.n_rows, p = X.n_cols;
    // Products run block by block on every thread; the factorisations of the thin matrices on
    // one, so that their rounding does not follow the thread count.
    const SingleThreadedBlas single_threaded_blas;
    PcaDecomposition fit;
    const ColumnMoments moments = column_moments(X);
    fit.mean = moments.mean;
    const CentredOperator M{X, fit.mean, transpose};
    const std::size_t cols = M.cols();
    std::size_t c = 0;
    const std::vector<double> Q = range_basis(M, omega, n_random, n_iter, normalizer, c);
    // B = Q^T M = (M^T Q)^T, c x cols.
    const std::vector<double> Z = M.transposed_times(Q, c);
    std::vector<double> B(c * cols);
    for (std::size_t i = 0; i < c; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            B[i + j * c] = Z[j + i * cols];
        }
    }
    std::vector<double> s, Uhat, Vt;
    thin_svd(B, c, cols, s, Uhat, Vt);
    const std::size_t k = std::min(n_components, s.size());
    s.resize(k);
    from_singular_values(fit, s, n);
    fit.components = randomized_components(M, Q, c, Uhat, Vt, k);
    flip_signs(fit.components, k, p);
    fit.total_variance = 0.0;
    const double dof_scale = static_cast<double>(n) / static_cast<double>(n - 1);
    for (const double v : moments.variance) {
        fit.total_variance += v * dof_scale;
    }
    return fit;
}

}  // namespace dorquin
