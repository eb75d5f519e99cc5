#pragma once

#include <cstddef>
#include <vector>

// Distance bounds of Elkan's and Hamerly's k-means: they skip distance computations that the
// triangle inequality proves useless, and label every sample exactly as Lloyd's scan does (the
// nearest centre in exact arithmetic, the lowest index among exactly equal ones).
//
// Bounds are on true Euclidean distances and kept conservative against rounding: an upper bound
// is rounded up and a lower bound down whenever it is set or moved, and a test skips a centre
// only when the bounds separate the distances by more than the rounding of the exact sums, so a
// skipped centre is strictly farther also in exact squared distance.

namespace dorquin {

enum class BoundKind {
    Elkan,    ///< one lower bound per sample and centre (n_samples x k doubles)
    Hamerly,  ///< one lower bound per sample, on the second-nearest centre
};

/// Lower bounds on half the distances between centres, for the current centres.
struct CentreGeometry {
    std::vector<double> half;      ///< k x k, Elkan only: half of d(c_a, c_j)
    std::vector<double> half_min;  ///< k: half of the distance to the nearest other centre
};

/// centres: k x n_features, row-major. Adds the k (k - 1) / 2 distances to `evaluations`.
CentreGeometry centre_geometry(const std::vector<double>& centres, std::size_t k,
                               std::size_t n_features, BoundKind kind,
                               unsigned long long& evaluations);

/// Upper bounds on how far each centre moved in one update.
struct CentreShifts {
    std::vector<double> shift;  ///< k values
    std::size_t largest = 0;    ///< index of the largest shift
    double second = 0.0;        ///< the largest shift of the other centres

    double largest_except(std::size_t a) const { return a == largest ? second : shift[largest]; }
};

/// Shifts from old to new centres (both k x n_features, row-major).
CentreShifts centre_shifts(const std::vector<double>& old_centres,
                           const std::vector<double>& new_centres, std::size_t k,
                           std::size_t n_features);

/// Per-sample bounds of one k-means run.
class DistanceBounds {
  public:
    DistanceBounds(BoundKind kind, std::size_t n_samples, std::size_t k, std::size_t n_features);

    /// Sets sample i's bounds from a full evaluation: `label` is its nearest centre at exact
    /// squared distance `label_exact`; scores[j] + centred_norm is within `margin` of the
    /// squared distance to centre j.
    void initialise(std::size_t i, std::size_t label, double label_exact, const double* scores,
                    double centred_norm, double margin);

    /// Moves sample i's bounds by the shifts of the last update, then returns its nearest centre
    /// (row: its n_features values; centres: k x n_features row-major), computing only the
    /// distances the bounds cannot rule out (counted in `evaluations`). Sets `exact` to the
    /// winner's exact squared distance when it was computed, else to -1.
    std::size_t nearest(std::size_t i, std::size_t label, const double* row,
                        const std::vector<double>& centres, const CentreGeometry& geometry,
                        const CentreShifts& shifts, double& exact, unsigned long long& evaluations);

    /// Hamerly's bounds only: moves sample i's bounds by the shifts of the last update and
    /// tells whether they prove `label` still the nearest centre, computing at most the
    /// distance to it (counted in `evaluations`; `exact` as in nearest()). When they do not,
    /// the caller evaluates every centre and sets the bounds again with initialise(): in bulk,
    /// rows that fail go through one blocked product instead of a distance at a time.
    bool keeps_label(std::size_t i, std::size_t label, const double* row,
                     const std::vector<double>& centres, const CentreGeometry& geometry,
                     const CentreShifts& shifts, double& exact, unsigned long long& evaluations);

  private:
    /// Whether a distance bounded above by `upper` is certainly below one bounded below by
    /// `lower`, also after rounding the exact sums of squares.
    bool surely_nearer(double upper, double lower) const;

    std::size_t elkan(std::size_t i, std::size_t label, const double* row,
                      const std::vector<double>& centres, const CentreGeometry& geometry,
                      double& exact, unsigned long long& evaluations);
    /// Hamerly's search of every centre once keeps_label() failed, with `label_exact` the
    /// distance to the label it computed.
    std::size_t hamerly_search(std::size_t i, std::size_t label, double label_exact,
                               const double* row, const std::vector<double>& centres, double& exact,
                               unsigned long long& evaluations);

    BoundKind kind_;
    std::size_t k_;
    std::size_t n_features_;
    double up_;                  ///< factor rounding an upper bound up
    double down_;                ///< factor rounding a lower bound down
    std::vector<double> upper_;  ///< n_samples: bound on the distance to the labelled centre
    std::vector<double> lower_;  ///< n_samples x k (Elkan) or n_samples (Hamerly)
};

}  // namespace dorquin
