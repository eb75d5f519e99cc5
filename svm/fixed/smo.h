#pragma once

#include <cstddef>
#include <vector>

#include "svm/kernels.h"

namespace dorquin {

/// Kernel values between training rows, read from the Gram matrix when there is one and
/// computed from the rows otherwise. Borrows everything; owns nothing.
class TrainingKernel {
  public:
    /// X: n_samples x n_features, column-major. `gram`: n_samples x n_samples or empty.
    /// `sq_norms`: one per row, read only for a kernel with needs_squared_norms and no Gram matrix.
    TrainingKernel(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                   const KernelParams& params, const std::vector<double>& gram,
                   const std::vector<double>& sq_norms);

    std::size_t size() const { return n_samples_; }
    std::size_t n_features() const { return n_features_; }
    const std::vector<double>& X() const { return X_; }
    KernelKind kind() const { return params_.kind; }

    /// Column i of the Gram matrix (n_samples values), or nullptr when there is none.
    const double* gram_column(std::size_t i) const {
        return gram_.empty() ? nullptr : gram_.data() + i * n_samples_;
    }

    /// K(i, j). Throws std::invalid_argument "Unsupported kernel type" for an unknown kernel.
    double value(std::size_t i, std::size_t j) const;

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

/// Training state, owned by the caller and rewritten by train_smo. Invariant between pair
/// updates: 0 <= alphas[k] <= C. errors[k] caches f(x_k) - y_k and is refreshed only for the
/// two rows of each update, so it may be stale for the others (it only ranks partners).
struct SmoState {
    std::vector<double>& alphas;
    double& bias;
    std::vector<double>& errors;
    std::vector<double>& active;  ///< 1.0 active, 0.0 switched off
};

/// Simplified SMO with an active-set heuristic on labels y (+1/-1; a 0 row never moves) of
/// kernel.size() rows. Starts from zero alphas and sweeps the active rows until the pass
/// counter reaches the limit. A sweep that neither updates a pair nor performs an active-set
/// step would repeat unchanged: it counts the passes up to the next reactivation of all rows,
/// as the identical sweeps would.
/// Training ends only after a closing sweep over every row, each violator of the margin
/// conditions (beyond tol) trying every other row as partner, has moved nothing; when it
/// moves something, training goes on. So at the end every row meets its condition within
/// tol, or no step of at least the smallest counted size (1e-5 of an alpha unit, the unit
/// being 1 scaled down to C and to 1 / max |K(k, k)|) can move it.
/// Bound: at most (10 * n + 1000) * max(max_passes, 100) sweeps in all (closing sweeps
/// included), whatever the labels, C and tol. Runs that settle take a few tens of sweeps per
/// row; the bound stops those that cannot (labels other than -1/+1, which break
/// sum(alpha * y) = 0; an infinite C on overlapping classes; rounding cycles).
/// Returns the number of sweeps. A kernel whose traits ask for the Gram matrix must come with it.
/// Throws std::invalid_argument "Unsupported kernel type" before the first update when the kernel
/// is unknown and there is at least one row.
std::size_t train_smo(const TrainingKernel& kernel, const std::vector<double>& y,
                      const SmoSettings& settings, SmoState state);

}  // namespace dorquin
