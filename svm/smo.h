#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "svm/kernels.h"

namespace dorquin::svm {

/// Kernel values between training rows, read from the Gram matrix when there is one and
/// computed from the rows otherwise. Borrows everything; owns nothing.
class TrainingKernel {
  public:
    /// X: n_samples x n_features, column-major. `gram`: n_samples x n_samples or empty.
    /// `sq_norms`: one per row, needed only for rbf without a Gram matrix.
    TrainingKernel(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                   const KernelParams& params, const std::vector<double>& gram,
                   const std::vector<double>& sq_norms);

    std::size_t size() const { return n_samples_; }

    /// K(i, j). Throws std::invalid_argument "Unsupported kernel type" for an unknown kernel.
    double value(std::size_t i, std::size_t j) const;

    /// K(i, k) for every row k (n_samples values): a column of the Gram matrix, or `scratch`
    /// filled with the computed values.
    const double* column(std::size_t i, std::vector<double>& scratch) const;

  private:
    const std::vector<double>& X_;
    std::size_t n_samples_;
    std::size_t n_features_;
    KernelParams params_;
    const std::vector<double>& gram_;
    const std::vector<double>& sq_norms_;
};

/// Settings of the sweep.
struct SmoSettings {
    double C = 1.0;      ///< upper bound of every alpha
    double tol = 1e-3;   ///< margin-condition tolerance, also the active-set slack
    int max_passes = 0;  ///< pass limit; values below 100 act as 100
};

/// Training state, owned by the caller and updated in place. Invariants between pair updates:
/// 0 <= alphas[k] <= C; decision[k] is the decision value of row k under the current alphas
/// and bias (kept incrementally, up to rounding); errors[k] is a cache refreshed only for the
/// rows of each update, so it may be stale for the others.
struct SmoState {
    std::vector<double>& alphas;
    double& bias;
    std::vector<double>& errors;
    std::vector<double>& active;    ///< 1.0 active, 0.0 switched off
    std::vector<double>& decision;  ///< f(x_k) for every training row
};

/// Called after every sweep; may recompute state.decision from scratch (it must keep it equal
/// to the decision values up to rounding).
using SweepCallback = std::function<void(SmoState& state)>;

/// Simplified SMO with an active-set heuristic on labels y (+1/-1) of kernel.size() rows.
/// Resets the state, then sweeps until the pass counter reaches the limit, or until a sweep
/// neither updates a pair nor performs an active-set step (it would repeat unchanged forever).
void train_smo(const TrainingKernel& kernel, const std::vector<double>& y,
               const SmoSettings& settings, SmoState state, const SweepCallback& end_of_sweep);

}  // namespace dorquin::svm
