#pragma once

#include <cstddef>
#include <vector>

#include "core/fixed/estimator.h"

namespace dorquin {

/// Kept for reference only: every value runs the same seeding and Lloyd iteration.
enum class KMeansAlgorithm : int {
    STANDARD = 0,
    ELKAN = 1,
    HAMERLY = 2,
};

/// k-means clustering: k-means++ seeding, then Lloyd iterations until the labels stop changing,
/// the centres move less than `tol` in total, or `max_iter` updates have run.
///
/// Seeding and the repair of empty clusters draw fresh entropy from std::random_device at every
/// call, so two fits of the same data may differ.
class KMeans : public UnsupervisedEstimatorBase {
  public:
    /// Copies the arguments; nothing is checked until fit.
    KMeans(int n_clusters, int max_iter, double tol,
           KMeansAlgorithm algorithm = KMeansAlgorithm::STANDARD, bool use_kdtree = false);

    using UnsupervisedEstimatorBase::fit;

    /// X: n_samples x n_features, column-major. Throws std::invalid_argument when n_clusters < 1
    /// or n_samples is 0. A fit that throws or is interrupted leaves the model as it was.
    /// Samples whose distance to every centre is NaN or infinite get no cluster and do not move
    /// any centre.
    void fit(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features) override;

    /// n_samples nearest-centre indices as doubles, -1.0 where every distance is NaN or infinite.
    /// Ties go to the lowest centre index on the scan path, to the first visited on the tree path.
    /// Throws std::invalid_argument before fit or for another feature count than in fit.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n_samples,
                                std::size_t n_features) override;

    /// n_samples x k Euclidean distances, row-major (element i * k + j: sample i to centre j).
    /// Same checks as predict.
    std::vector<double> transform(const std::vector<double>& X, std::size_t n_samples,
                                  std::size_t n_features) override;

    /// fit, then transform on the same matrix.
    std::vector<double> fit_transform(const std::vector<double>& X, std::size_t n_samples,
                                      std::size_t n_features) override;

    /// Replaces the centres by a k-means++ seeding from a generator seeded by
    /// std::random_device (the model then counts as fitted for n_features features).
    void initialize_centroids(const std::vector<double>& X, std::size_t n_samples,
                              std::size_t n_features);

    /// k x n_features, feature-major (coordinate f of centre j at j + f * k); empty before fit.
    const std::vector<double>& get_centroids() const { return centroids_; }
    bool check_initialize() const { return initialized_; }

  private:
    /// Throws NotFittedError before the first fit, std::invalid_argument unless the model was
    /// fitted for n_features features and X holds n_samples * n_features values.
    void check_predict_input(const char* operation, const std::vector<double>& X,
                             std::size_t n_samples, std::size_t n_features) const;

    /// n_clusters k-means++ centres (k x n_features, feature-major) drawn from X.
    std::vector<double> seeded_centroids(const std::vector<double>& X, std::size_t n_samples,
                                         std::size_t n_features) const;

    /// One Lloyd update from `labels`; replaces `centroids` (k x n_features, feature-major) and
    /// returns the summed movement.
    double update_centroids(const std::vector<double>& X, std::size_t n_samples,
                            std::size_t n_features, const std::vector<int>& labels,
                            std::vector<double>& centroids) const;

    /// Nearest-centre labels (-1 where none qualifies) by scan or KD-tree.
    void assign(const std::vector<double>& X, std::size_t n_samples, std::size_t n_features,
                const std::vector<double>& centroids, std::vector<int>& labels) const;

    int n_clusters_;
    int max_iter_;
    double tol_;  ///< stop when the summed centre movement of one update is below this
    KMeansAlgorithm algorithm_;
    bool use_kdtree_;
    bool initialized_ =
        false;  ///< true from the first completed fit on, for the life of the object
    std::vector<double> centroids_;
    /// Feature count of the last completed fit; centroids holds n_clusters * this values
    /// whenever `initialized` is true.
    std::size_t fitted_features_ = 0;
};

}  // namespace dorquin
