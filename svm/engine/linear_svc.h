#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.h"

namespace dorquin {

/// scikit-learn's LinearSVC problem: one-vs-rest over n_classes classes (one problem for
/// two), each a linear SVM in liblinear's form (see LinearSvmProblem).
struct LinearSvcProblem {
    MatrixView X;                           ///< n_samples x n_features, either layout
    const std::int32_t* classes = nullptr;  ///< class of each row, 0 .. n_classes - 1
    std::size_t n_classes = 0;
    const double* sample_weight = nullptr;  ///< per row, scaling its C; null for ones
    double C = 1.0;
    std::vector<double> class_weight;  ///< per class
    double bias = 0.0;                 ///< intercept_scaling with an intercept, 0 without
    bool squared_hinge = true;
    bool dual = true;  ///< dual coordinate descent, else the primal Newton solver
    double tol = 1e-4;
    std::int64_t max_iter = 1000;
    std::uint64_t seed = 0;
};

struct LinearSvcFit {
    std::vector<double> coef;          ///< n_models x n_features, row-major
    std::vector<double> intercept;     ///< n_models: bias times the extra weight
    std::vector<std::int64_t> n_iter;  ///< per model
};

/// Trains LinearSVC's models, as liblinear assigns them: with two classes one model, class 1
/// positive, each row's C = C * weight * class_weight[its class]; with more, model c has
/// class c positive and C * weight * class_weight[c] for its rows, C * weight for the others.
/// Dual problems of several classes run in parallel (each solver is sequential); the primal
/// solver parallelises its own passes. Seeds of the classes are independent streams of `seed`,
/// so results do not depend on the thread count. On mostly-zero X the solvers share one view
/// of its nonzeros (built here, no larger than X): the dual gives the same bits faster, the
/// primal takes conjugate-gradient Newton steps over it (the same optimum up to tol).
LinearSvcFit fit_linear_svc(const LinearSvcProblem& problem);

}  // namespace dorquin
