#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/checks.h"
#include "core/matrix_view.h"

namespace dorquin {

/// Kernel chosen by name. Names are compared exactly: "RBF" is Unsupported.
enum class KernelKind { Linear, Poly, Rbf, Sigmoid, Unsupported };

/// SVMClassification's kernel names: "linear", "poly" and "rbf"; anything else (including
/// "sigmoid", which only the package offers) is Unsupported.
KernelKind parse_kernel(const std::string& name);

/// The package's kernel names: those of parse_kernel() and "sigmoid".
KernelKind parse_package_kernel(const std::string& name);

/// What training needs of a kernel, in one place. A new kind gets its row here (the switch
/// has no default, so the compiler points at it) instead of predicates spread over the files.
struct KernelTraits {
    bool needs_gram;           ///< K is read from the n x n Gram matrix built before training
    bool needs_squared_norms;  ///< K(i, j) from the dot product needs ||x_i||^2 and ||x_j||^2
    bool is_linear;            ///< K is the dot product itself: the model keeps primal weights
};

constexpr KernelTraits kernel_traits(KernelKind kind) {
    switch (kind) {
        case KernelKind::Linear:
            return {false, false, true};
        case KernelKind::Poly:
            return {true, false, false};
        case KernelKind::Rbf:
            return {true, true, false};
        case KernelKind::Sigmoid:
            return {true, false, false};
        case KernelKind::Unsupported:
            break;
    }
    // Nothing to prepare: the first kernel evaluation reports the unknown kernel.
    return {false, false, false};
}

constexpr bool needs_gram(KernelKind kind) {
    return kernel_traits(kind).needs_gram;
}
constexpr bool needs_squared_norms(KernelKind kind) {
    return kernel_traits(kind).needs_squared_norms;
}
constexpr bool is_linear(KernelKind kind) {
    return kernel_traits(kind).is_linear;
}

/// Everything a kernel evaluation needs besides the rows themselves.
struct KernelParams {
    KernelKind kind = KernelKind::Unsupported;
    double gamma = 0.0;  ///< rbf width and sigmoid slope; poly's only with scale_poly_by_gamma
    double coef0 = 0.0;  ///< poly and sigmoid additive constant
    int degree = 3;      ///< poly exponent, applied with pow(double, double)
    /// Poly as (gamma x.x' + coef0)^degree, scikit-learn's form, rather than SVMClassification's
    /// (x.x' + coef0)^degree, which ignores gamma.
    bool scale_poly_by_gamma = false;
};

/// 1 / (n_features * v) with v the variance pooled over every entry of X
/// (n_samples x n_features, column-major); v falls back to 1.0 when it is not positive
/// or X is empty.
double pooled_variance_gamma(const std::vector<double>& X, std::size_t n_samples,
                             std::size_t n_features);

/// Variance of all n_rows x n_cols entries of X taken together (numpy's X.var()), in two
/// passes over X where it lies, summed in fixed blocks of rows: the same value whatever the
/// layout or the threads.
double entry_variance(MatrixView X);

/// Squared Euclidean norm of every row of X (n_samples x n_features, column-major),
/// accumulated in column order.
std::vector<double> squared_row_norms(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features);

/// Training-time kernel from the dot product of two rows (and their squared norms for rbf).
/// Throws std::invalid_argument "Unsupported kernel type" for an unknown kernel.
double kernel_from_dot(const KernelParams& params, double dot, double sq_norm_i, double sq_norm_j);

/// kernel_from_dot() over a block, in place: values[k] holds the dot product of row i with
/// row k on entry and K(i, k) on return, for k < count; sq_norms_k[k] is row k's squared norm
/// (read for rbf only, may be null otherwise). Same formulas as kernel_from_dot(), but the rbf
/// exponential is exp_values() (within two or three units in the last place of std::exp) of an
/// exponent clamped at 0.
void kernels_from_dots(const KernelParams& params, double sq_norm_i, const double* sq_norms_k,
                       double* values, std::size_t count);

/// Test-time kernel between two contiguous rows of n_features values: rbf from the
/// differences directly, poly from the dot product, linear the dot product; an unknown kernel
/// contributes 0.0 so that prediction reduces to the intercept.
double test_kernel(const KernelParams& params, const double* x, const double* x_train,
                   std::size_t n_features);

/// Raised when the n x n Gram matrix cannot be held: a MemoryError in Python whose message
/// names the size.
using GramAllocationError = AllocationError;

/// Fills `gram` with the symmetric n_samples x n_samples kernel matrix of the rows of X
/// (n_samples x n_features, column-major); K(i, j) sits at i + j * n_samples. `sq_norms`
/// (one per row) is read only for rbf. Throws GramAllocationError naming the size when the
/// matrix would not fit in memory, std::invalid_argument for an unknown kernel.
void build_gram_matrix(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                       const KernelParams& params, const std::vector<double>& sq_norms,
                       std::vector<double>& gram);

}  // namespace dorquin
