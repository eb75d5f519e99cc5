#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.h"
#include "svm/kernels.h"
#include "svm/engine/smo_solver.h"

namespace dorquin {

/// A multiclass C-SVM trained one-vs-one, as scikit-learn's SVC (libsvm) does.
struct OneVsOneProblem {
    /// n_samples x n_features in either layout, read in place; with `precomputed`, the
    /// n_samples x n_samples kernel matrix.
    MatrixView X;
    bool precomputed = false;
    const std::int32_t* classes = nullptr;  ///< class of each row, 0 .. n_classes - 1
    std::size_t n_classes = 0;
    /// Weight of each row, scaling its C; null for all ones. Rows of weight 0 are left out.
    const double* sample_weight = nullptr;
    std::vector<double> class_C;  ///< C of each class (C times the class weight), > 0
    KernelParams kernel;
    WorkingSetSettings settings;
    /// Fit Platt's sigmoid to each pair's decision values, from a five-fold cross-validation
    /// of the pair as libsvm does; the folds are drawn from `seed`.
    bool probability = false;
    std::uint64_t seed = 0;
};

/// Fitted state in scikit-learn's layout. Pairs are (a, b), a < b, in the order
/// (0, 1), (0, 2), ..., (1, 2), ...; in pair (a, b) class a is the positive side.
struct OneVsOneFit {
    /// Rows that are a support vector of some pair, by class, ascending within a class.
    std::vector<std::int32_t> support;
    std::vector<std::int32_t> n_support;  ///< per class
    /// (n_classes - 1) x support.size(), row-major: the coefficients (y alpha) of a support
    /// vector of class c in pair (c, b) sit in row b - 1, in pair (a, c) in row a.
    std::vector<double> dual_coef;
    std::vector<double> intercept;       ///< per pair: -rho
    std::vector<double> prob_a, prob_b;  ///< per pair, with probability only
    std::vector<std::int64_t> n_iter;    ///< pair updates per pair
    std::vector<double> objective;       ///< dual objective per pair
    bool reached_max_iter = false;
};

/// Trains the n_classes (n_classes - 1) / 2 pairs. Each pair's rows are class a's then class
/// b's, in row order. Pairs small enough to run their loops on one thread are trained in
/// parallel with the cache budget split between them; larger ones one after another. Results
/// do not depend on the thread count. Throws std::invalid_argument for inconsistent input
/// (a class without rows of positive weight, a non-positive C).
OneVsOneFit fit_one_vs_one(const OneVsOneProblem& problem);

/// A fitted model as the package keeps it: scikit-learn's arrays.
struct OneVsOneModel {
    /// n_support_total x n_features (either layout); unused with `precomputed`.
    MatrixView support_vectors;
    /// Training rows of the support vectors: the columns a precomputed kernel is read from.
    const std::int32_t* support = nullptr;
    const std::int32_t* n_support = nullptr;  ///< per class
    std::size_t n_classes = 0;
    MatrixView dual_coef;               ///< (n_classes - 1) x n_support_total
    const double* intercept = nullptr;  ///< per pair
    KernelParams kernel;
    bool precomputed = false;
};

/// Checks a model before its arrays are followed, for inputs of `n_columns` columns (features,
/// or training rows of a precomputed kernel): at least 2 classes, dual_coef row-major with
/// n_classes - 1 rows, n_support non-negative and summing to dual_coef's columns, support
/// within the kernel's columns (precomputed) or the support vectors n_SV x n_columns. Throws
/// std::invalid_argument naming the first fault; returns the first support vector of each
/// class and the total at the end.
std::vector<std::size_t> check_one_vs_one_model(const OneVsOneModel& model, std::size_t n_columns);

/// Decision values of every pair for the rows of X (n_samples x n_features, or with a
/// precomputed kernel n_samples x n_train, either layout, read in place): out is
/// n_samples x n_pairs, row-major, positive for the pair's first class. Kernel values against
/// the support vectors come by blocks of rows through DGEMM, then the kernel's formula and the
/// pair sums run in parallel over rows.
void one_vs_one_decision(const OneVsOneModel& model, MatrixView X, MutableMatrixView out);

/// Class probabilities from pair decision values (n_samples x n_pairs, row-major) and the pairs'
/// Platt sigmoids: each pair gives r(a, b) = P(a | a or b), clipped to [1e-7, 1 - 1e-7], and
/// pairwise coupling turns them into out (n_samples x n_classes, row-major).
void one_vs_one_probabilities(MatrixView decision, const double* prob_a, const double* prob_b,
                              std::size_t n_classes, MutableMatrixView out);

}  // namespace dorquin
