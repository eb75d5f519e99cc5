#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cluster/engine/centre_distances.h"
#include "core/matrix_view.h"

// The package's k-means: scikit-learn's KMeans iteration (Lloyd's E and M steps with empty
// clusters moved to far samples, its convergence tests and its final E-step) over X read in
// place, with distances from blocked BLAS products (Lloyd) or pruned by Elkan's or Hamerly's
// bounds. All three label every sample with its nearest centre by exact squared distance (the
// lowest index among equal ones), and the centre sums are formed block by block in one fixed
// order, so for the same initial centres they give the same labels and centres bit for bit,
// whatever the thread count.

namespace dorquin {

enum class KMeansMethod { Lloyd, Elkan, Hamerly };

/// "lloyd", "elkan" or "hamerly"; std::invalid_argument otherwise.
KMeansMethod parse_kmeans_method(const std::string& name);

struct KMeansOptions {
    std::size_t n_clusters = 8;
    int max_iter = 300;
    /// Stop when the squared centre shifts of an update sum to at most this (scikit-learn's
    /// tol already scaled by the mean feature variance).
    double tol = 0.0;
    KMeansMethod method = KMeansMethod::Lloyd;
    std::size_t n_local_trials = 1;  ///< k-means++ candidates per centre
};

/// One k-means run from given centres.
struct KMeansRun {
    std::vector<double> centres;  ///< n_clusters x n_features, row-major
    std::vector<int> labels;      ///< n_samples, consistent with `centres`
    double inertia = 0.0;         ///< sum of w_i ||x_i - c_label||^2 (exact distances)
    int n_iter = 0;
    bool converged_strictly = false;          ///< the labels stopped changing
    unsigned long long sample_distances = 0;  ///< sample-centre distances computed
    unsigned long long centre_distances = 0;  ///< centre-centre distances (bounds only)
};

/// Runs k-means from `centres` (n_clusters x n_features, row-major). Extra memory: n_samples
/// ints and doubles, a few blocks per thread, and for Elkan n_samples x n_clusters doubles,
/// for Hamerly 2 n_samples doubles. Polls for interrupts in every iteration and block.
KMeansRun run_kmeans(const KMeansData& data, std::vector<double> centres,
                     const KMeansOptions& options);

/// Initialisations of the runs of one fit: either given centre sets, or the uniform draws of
/// greedy k-means++ for each run (see greedy_kmeans_plus_plus).
struct KMeansStarts {
    std::vector<std::vector<double>> centres;
    std::vector<std::vector<double>> uniforms;
    std::size_t count() const { return centres.empty() ? uniforms.size() : centres.size(); }
};

/// The runs of a fit, the best kept as scikit-learn keeps it: a later run replaces the best so
/// far when its inertia is smaller and its labels are not the same clustering.
/// `run_inertias` receives every run's inertia.
KMeansRun fit_kmeans(const KMeansData& data, const KMeansStarts& starts,
                     const KMeansOptions& options, std::vector<double>& run_inertias);

/// Whether two labellings are the same clustering up to renaming the clusters (as
/// scikit-learn's _is_same_clustering: a map from the first labels to the second exists).
bool same_clustering(const std::vector<int>& a, const std::vector<int>& b, std::size_t k);

/// Nearest centre of each sample of X (either layout, read in place) and, when `inertia` is
/// not null, sum_i w_i ||x_i - c_label||^2 into it. centres: k x n_features row-major. When
/// `finite` is not null it is set to false if a sample's squared norm is not finite, as any
/// NaN or infinity in it makes it (and so may a huge finite value): a cheap hint for callers
/// that look for one in X only then.
std::vector<int> nearest_centres(MatrixView X, const double* sample_weight,
                                 const std::vector<double>& centres, std::size_t k, double* inertia,
                                 bool* finite = nullptr,
                                 ScoreKernel score_kernel = ScoreKernel::Automatic);

/// Euclidean distances of every sample to every centre into out (n_samples x k, row-major),
/// from block products clipped at 0. Returns false when a sample's squared norm is not finite,
/// as any NaN or infinity in it makes it, so callers can look for one in X only then.
bool centre_distances(MatrixView X, const std::vector<double>& centres, std::size_t k,
                      MutableMatrixView out);

}  // namespace dorquin
