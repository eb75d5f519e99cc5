#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/fixed/estimator.h"
#include "logistic/fixed/logistic_regression.h"
#include "svm/kernels.h"

namespace dorquin {

/// Two-class support vector machine (labels -1 and +1) trained on the dual soft-margin
/// problem by simplified SMO with an active-set heuristic, with Platt-scaled probabilities
/// from a LogisticRegression fitted on the decision values of the training rows.
class SVMClassification : public ClassificationBase {
  public:
    /// C: upper bound of every alpha; tol: margin-condition tolerance; max_passes: pass limit
    /// (values below 100 act as 100); kernel: "linear", "poly" or "rbf" (any other text fails
    /// at fit); gamma_scale: recompute gamma from the data at every fit; gamma: rbf width and
    /// random-feature scale; coef0, degree: poly (x . x' + coef0)^degree; approx_kernel: train
    /// and predict on 100 random Fourier features. Nothing is validated here.
    SVMClassification(double C, double tol, int max_passes, std::string kernel,
                      bool gamma_scale = true, double gamma = 0.1, double coef0 = 0.0,
                      int degree = 3, bool approx_kernel = false);

    /// X: n_samples x n_features, column-major; y: n_samples labels -1/+1. Any other label
    /// counts as its class: +1 when positive, -1 when negative; 0 and NaN rows never move.
    /// Throws std::invalid_argument "Unsupported kernel type" (with initialized already true),
    /// a MemoryError-mapped std::bad_alloc naming the size when the Gram matrix cannot be held.
    /// A fit that throws or is interrupted leaves the previous model as it was.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
             std::size_t n_features) override;

    /// n_samples decision values f(x) for X (n_samples x n_features, column-major).
    /// Refuses (std::invalid_argument) a column count other than the fitted one, and any call
    /// before a fit in the linear and approximate modes; an unfitted kernel model scores 0.
    std::vector<double> predict_score(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features);

    /// n_samples labels: +1.0 where the decision value is >= 0, else -1.0.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    /// n_samples x 2, row-major: [P(-1), P(+1)] from the calibrator once it has been fitted,
    /// from the logistic function of the decision value before.
    std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features) override;

    double getC() const { return C_; }
    double getTol() const { return tol_; }
    int getMaxPasses() const { return max_passes_; }
    const std::string& getKernel() const { return kernel_; }
    double getGamma() const { return gamma_; }
    double getCoef0() const { return coef0_; }
    int getDegree() const { return degree_; }
    bool getApproxKernel() const { return approx_kernel_; }
    bool check_initialize() const { return initialized_; }

    /// Dual coefficient of every training row and the intercept (for inspection and tests).
    const std::vector<double>& get_alphas() const { return alphas_; }
    double get_bias() const { return bias_; }

    /// K(x_i, x_j) between training rows of X_train, computed on demand (no Gram matrix).
    /// Throws std::invalid_argument "Unsupported kernel type" for an unknown kernel, and for
    /// a row outside the training set.
    double kernel_value(std::size_t i, std::size_t j) const;

    /// out (n_samples x n_random_features, column-major) = the random feature map of X
    /// (n_samples x n_features, column-major). Throws std::invalid_argument when the map was
    /// drawn for another column count.
    void compute_approx_features(const std::vector<double>& X, std::vector<double>& out,
                                 std::size_t n_samples, std::size_t n_features) const;

  private:
    /// The fit itself, on a model that holds no training data yet.
    void train(const std::vector<double>& X, const std::vector<double>& y, std::size_t n_samples,
               std::size_t n_features);
    KernelParams kernel_params() const;
    /// Linear decision function (linear kernel or random features): primal_weights is in use.
    bool uses_primal_weights() const;
    /// Primal weights (linear and approximate modes) and the calibrator, from the final
    /// alphas and bias.
    void finish_training();
    /// Refuses what the fitted vectors cannot score, before anything is read.
    void check_predict_input(const char* operation, const std::vector<double>& X,
                             std::size_t n_samples, std::size_t n_features) const;
    /// predict_score with the checks' messages naming `operation`.
    std::vector<double> decision_values(const char* operation, const std::vector<double>& X,
                                        std::size_t n_samples, std::size_t n_features);

    double C_;
    double tol_;
    int max_passes_;
    std::string kernel_;
    bool gamma_scale_;
    double gamma_;  ///< 0.0 until the first fit when gamma_scale, then the pooled-variance value
    double coef0_;
    int degree_;
    bool approx_kernel_;
    bool initialized_ = false;  ///< set at the start of every fit, even one that then fails

    std::vector<double> alphas_;  ///< n_train dual coefficients, 0 <= alpha <= C
    double bias_ = 0.0;
    std::vector<double> primal_weights_;  ///< n_features_train values; linear and approx only
    std::vector<double> errors_;          ///< cached f(x_k) - y_k, refreshed per update pair
    std::vector<double> sq_norms_;        ///< squared row norms of X_train; rbf only
    std::vector<double> kernel_cache_;    ///< n_train x n_train Gram matrix; rbf and poly only
    std::vector<double> active_;          ///< 1.0 active, 0.0 switched off
    std::vector<double> X_train_;         ///< n_train x n_features_train, column-major
    std::vector<double> y_train_;         ///< class of each label: -1, +1, or 0 for 0 and NaN
    std::size_t n_train_ = 0;
    std::size_t n_features_train_ = 0;    ///< 100 after the random feature map
    std::vector<double> random_weights_;  ///< n_random_features blocks of n_features_in values
    std::vector<double> random_offsets_;  ///< n_random_features phases in [0, 2 pi)
    std::size_t n_random_features_ = 100;
    LogisticRegression calibrator_;
    bool calibrated_ = false;

    std::size_t n_features_in_ = 0;   ///< raw column count of the last fit
    bool has_training_data_ = false;  ///< a fit has at least copied its data
};

}  // namespace dorquin
