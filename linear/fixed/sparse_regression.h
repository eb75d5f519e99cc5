#pragma once

#include <cstddef>
#include <vector>

#include "linear/fixed/regularised_model.h"
#include "linear/sparse_objective.h"

namespace dorquin {

/// Solver of the L1-penalised models. Unsupported stands for a mode value outside the
/// model's enumeration, which fit refuses.
enum class SparseSolver { FISTA, ADMM, Unsupported };

/// The solver a LassoSolverMode or ElasticNetSolverMode names, by member name.
template <class Mode>
SparseSolver sparse_solver(Mode mode) {
    switch (mode) {
        case Mode::FISTA:
            return SparseSolver::FISTA;
        case Mode::ADMM:
            return SparseSolver::ADMM;
    }
    return SparseSolver::Unsupported;
}

/// Least squares with the SparseObjective penalty on theta = (weights, bias), trained by FISTA
/// or ADMM from zero coefficients: the one implementation behind LassoRegression (l2 = 0) and
/// ElasticnetRegression, which only translate their constructor arguments.
class SparseRegression : public RegularisedRegression {
  public:
    /// X: n_samples x n_features, column-major; y: n_samples targets. Throws
    /// std::invalid_argument for a bad shape (the messages of regularised_model.h) and
    /// std::runtime_error "Unsupported solver mode"; a failed fit leaves the previous fitted
    /// state as it was.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
             std::size_t n_features) override;

  protected:
    /// Validates settings in this order (std::invalid_argument): "max_iter must be > 0",
    /// "tol must be > 0". The objective and settings.admm_rho are stored unchecked.
    SparseRegression(const SparseObjective& objective, const SparseSolverSettings& settings,
                     SparseSolver solver);

  private:
    SparseObjective objective_;
    SparseSolverSettings settings_;
    SparseSolver solver_;
};

}  // namespace dorquin
