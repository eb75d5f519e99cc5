#pragma once

#include <cstddef>
#include <vector>

namespace dorquin {

// Calling contract between the Python bridge and every model.
//
// Feature matrix X: n_samples * n_features doubles, column-major (feature-major): the value of
// feature f for sample i is X[i + f * n_samples]. Results of predict_proba, transform and
// fit_transform are row-major n_samples x k. None of the bases holds data.

class EstimatorBase {
  public:
    virtual ~EstimatorBase() = default;

    /// Trains on X (n_samples x n_features, column-major) and y (n_samples values).
    virtual void fit(const std::vector<double>& X, const std::vector<double>& y,
                     std::size_t n_samples, std::size_t n_features) = 0;

    /// One value per sample (PCA returns its transform instead).
    virtual std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                        std::size_t n_features) = 0;
};

class RegressionBase : public EstimatorBase {};

class ClassificationBase : public EstimatorBase {
  public:
    /// n_samples x n_classes, row-major.
    virtual std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n_samples,
                                              std::size_t n_features) = 0;
};

class UnsupervisedEstimatorBase : public EstimatorBase {
  public:
    /// y is never read: unsupervised models train on X alone.
    void fit(const std::vector<double>& X, const std::vector<double>& /*y*/, std::size_t n_samples,
             std::size_t n_features) override {
        fit(X, n_samples, n_features);
    }

    virtual void fit(const std::vector<double>& X, std::size_t n_samples,
                     std::size_t n_features) = 0;

    /// n_samples x k, row-major.
    virtual std::vector<double> transform(const std::vector<double>& X, std::size_t n_samples,
                                          std::size_t n_features) = 0;

    virtual std::vector<double> fit_transform(const std::vector<double>& X, std::size_t n_samples,
                                              std::size_t n_features) {
        fit(X, n_samples, n_features);
        return transform(X, n_samples, n_features);
    }

    virtual std::vector<double> fit_predict(const std::vector<double>& X, std::size_t n_samples,
                                            std::size_t n_features) {
        fit(X, n_samples, n_features);
        return predict(X, n_samples, n_features);
    }
};

}  // namespace dorquin
