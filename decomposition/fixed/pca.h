#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/fixed/estimator.h"

namespace dorquin {

/// Principal component analysis by eigen-decomposition of the sample covariance matrix.
class PCA : public UnsupervisedEstimatorBase {
  public:
    /// Stores n_components as given; fit refuses a value outside 0..n_features.
    explicit PCA(int n_components);

    using UnsupervisedEstimatorBase::fit;

    /// Learns the per-feature mean and the n_components leading eigenvectors of the covariance.
    /// X: n_samples x n_features, column-major, exactly n_samples * n_features values.
    /// Throws std::invalid_argument for a bad shape or n_components (model left as it was),
    /// std::runtime_error "Eigen decomposition failed" when the eigensolver reports an error.
    void fit(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features) override;

    /// Projections of the centred samples onto the components: n_samples x n_components,
    /// row-major. Needs a successful fit with the same n_features (std::invalid_argument).
    std::vector<double> transform(const std::vector<double>& X, std::size_t n_samples,
                                  std::size_t n_features) override;

    /// The same values as transform, flattened sample by sample.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    int get_n_components() const { return n_components_; }
    const std::vector<double>& get_mean() const { return mean_; }
    /// n_components * n_features values, component-major.
    const std::vector<double>& get_components() const { return components_; }
    bool check_initialize() const { return initialized_; }

  private:
    /// Checks, centres and projects X for transform and predict (named by `operation`).
    std::vector<double> project(const char* operation, const std::vector<double>& X,
                                std::size_t n_samples, std::size_t n_features) const;

    /// Refuses a transform-like call before a successful fit (NotFittedError) or with another
    /// feature count (std::invalid_argument).
    void check_predict_input(const char* operation, std::size_t n_features) const;

    std::int32_t n_components_;  ///< k, fixed at construction
    /// Per-feature mean of the training data; n_features values after fit.
    std::vector<double> mean_;
    /// k * n_features values; component c is entries [c * n_features, (c + 1) * n_features),
    /// a unit eigenvector. Stored ascending by eigenvalue: the largest-variance one is last.
    std::vector<double> components_;
    bool initialized_ = false;  ///< set when a fit starts, even one that fails later
    /// True only after a fit that completed; mean and components are then consistent.
    bool fitted_ = false;
};

}  // namespace dorquin
