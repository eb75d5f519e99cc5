#include "linear/regularised_model.h"


#include <stdexcept>

#include "core/feature_matrix.h"
#include "linear/admm.h"
#include "linear/bias_augmentation.h"
#include "linear/fista.h"

namespace dorquin {

DesignShape check_fit_arguments(const std::vector<double>& X, const std::vector<double>& y,
                                std::size_t n_samples, std::size_t n_features) {
    if (n_samples == 0 || n_features == 0) {
        throw std::invalid_argument("Invalid dimensions for X");
    }
    if (X.size() != n_samples * n_features || y.size() != n_samples) {
        throw std::invalid_argument("Input size does not match dimensions");
    }
    // The bias column makes n_features + 1 columns; that count must fit as well.
    to_lapack_int(n_features + 1, "n_features + 1");
    return {to_lapack_int(n_samples, "n_samples"), static_cast<int>(n_features)};
}

void check_predict_arguments(std::size_t n_samples, std::size_t n_features,
                             std::size_t n_fitted_features) {
    if (n_samples == 0 || n_features == 0) {
        throw std::invalid_argument("Invalid dimensions for X");
    }
    if (n_features != n_fitted_features) {
        throw std::invalid_argument("Feature dimension does not match the trained model");
    }
}

std::vector<double> fit_sparse_model(const std::vector<double>& X, DesignShape shape,
                                     const double* y, int solver, const SparseObjective& objective,
                                     const SparseSolverSettings& settings) {
    if (solver != static_cast<int>(SparseSolver::FISTA) &&
        solver != static_cast<int>(SparseSolver::ADMM)) {
        throw std::runtime_error("Unsupported solver mode");
    }
    const std::vector<double> A =
        augment_with_bias(X.data(), static_cast<std::size_t>(shape.n_samples),
                          static_cast<std::size_t>(shape.n_features));
    const int n_columns = shape.n_features + 1;
    if (solver == static_cast<int>(SparseSolver::FISTA)) {
        return fista(A, shape.n_samples, n_columns, y, objective, settings);
    }
    return admm(A, shape.n_samples, n_columns, y, objective, settings);
}

}  // namespace dorquin
