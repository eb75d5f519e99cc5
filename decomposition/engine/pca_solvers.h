#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/matrix_view.h"

// Solvers of the package's PCA. Each reads X (n_samples x n_features, either layout) in place,
// centres it implicitly or block by block, and returns components with scikit-learn's sign
// convention (svd_flip on the rows: the largest absolute entry of each component positive).

namespace dorquin {

/// A fitted decomposition: r components, r = min(n_samples, n_features) for the exact solvers
/// (n_features for the covariance solver), n_components for the randomized one.
struct PcaDecomposition {
    std::vector<double> mean;                ///< n_features column means
    std::vector<double> explained_variance;  ///< r values, descending (ddof = 1)
    std::vector<double> singular;            ///< r singular values of the centred X
    std::vector<double> components;          ///< r x n_features, row-major
    double total_variance = 0.0;             ///< sum of the column variances (ddof = 1)
};

/// Eigen-decomposition of the covariance matrix, summed by DSYRK over centred row blocks in a
/// fixed order (the same bits whatever the thread count); eigenvalues below 0 become 0.
/// Extra memory: one n_features^2 matrix per task plus a block per thread. Needs n_samples >= 2.
PcaDecomposition pca_by_covariance(MatrixView X);

/// Singular value decomposition of the centred X. For n_samples >= n_features the triangular
/// factor R of the centred X is formed block by block (DTPQRT; per-task factors merged in a
/// fixed tree, as in TSQR) and decomposed, so X is never copied; for wide X the centred copy
/// (n_samples x n_features) is decomposed directly. Needs n_samples >= 2.
PcaDecomposition pca_by_svd(MatrixView X);

/// How the randomized range finder normalises the power iterations.
enum class PowerNormalizer { None, LU, QR };

/// "none", "LU" or "QR"; std::invalid_argument otherwise.
PowerNormalizer parse_power_normalizer(const std::string& name);

/// scikit-learn's randomized SVD (Halko et al., algorithm 4.3 with normalised power
/// iterations) of M = X - mean, or of its transpose when `transpose`, started from the given
/// Gaussian matrix `omega` (M.shape[1] x n_random, row-major, as NumPy draws it). Products with
/// M read X in place and correct for the mean afterwards. Extra memory: two matrices of
/// max(n_samples, n_features) x n_random doubles.
PcaDecomposition pca_randomized(MatrixView X, std::size_t n_components, const double* omega,
                                std::size_t n_random, std::size_t n_iter,
                                PowerNormalizer normalizer, bool transpose);

}  // namespace dorquin
