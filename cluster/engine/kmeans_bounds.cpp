/*
 * Decides which sample-to-centre distances k-means still has to measure, using bounds carried per
 * sample from one set of centres to the next, and compares the measured ones exactly. A sample
 * first gets its bounds from initialise(). After a centre update the caller builds half distances
 * for the new centres with centre_geometry() and moves with centre_shifts(), then hands both to
 * nearest() or keeps_label(). The stored upper bound belongs to one centre, so the label passed in
 * must be the one settled last for that sample. Each sample has its own entries in the bound
 * arrays, so calls for different samples do not share state there.
 */
#include "cluster/engine/kmeans_bounds.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "cluster/engine/centre_distances.h"
#include "cluster/engine/exact_order.h"
#include "core/interrupt.h"

namespace dorquin {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

/// Relative slack of a bound: covers the rounding of an exact sum of n_features squares
/// against the true squared distance, of its square root, and of moving a bound by a shift.
double relative_slack(std::size_t n_features) {
    // Grows with the number of summed terms: 2 features give 4 * 10 * 2.2e-16, about 8.9e-15.
    return 4.0 * static_cast<double>(n_features + 8) * DBL_EPSILON;
}

}  // namespace

CentreGeometry centre_geometry(const std::vector<double>& centres, std::size_t k,
                               std::size_t n_features, BoundKind kind,
                               unsigned long long& evaluations) {
    const double down = 1.0 - relative_slack(n_features);
    CentreGeometry geometry;
    // With k = 1 this stays infinite, so the half_min test then proves a label with a finite upper
    // bound without measuring it.
    geometry.half_min.assign(k, kInfinity);
    if (kind == BoundKind::Elkan) {
        geometry.half.assign(k * k, 0.0);
    }
    for (std::size_t a = 0; a < k; ++a) {
        check_interrupt();  // k^2 / 2 exact distances: long for many clusters
        for (std::size_t j = a + 1; j < k; ++j) {
            const double d = exact_squared_distance(centres.data() + a * n_features,
                                                    centres.data() + j * n_features, n_features);
            ++evaluations;
            // Rounded down because the tests use it as a lower bound. Centres 6 apart give 3, so a
            // sample within 2 of one is at least 2 * 3 - 2 = 4 from the other.
            const double half = 0.5 * std::sqrt(d) * down;
            if (kind == BoundKind::Elkan) {
                geometry.half[a * k + j] = geometry.half[j * k + a] = half;
            }
            geometry.half_min[a] = std::min(geometry.half_min[a], half);
            geometry.half_min[j] = std::min(geometry.half_min[j], half);
        }
    }
    return geometry;
}

CentreShifts centre_shifts(const std::vector<double>& old_centres,
                           const std::vector<double>& new_centres, std::size_t k,
                           std::size_t n_features) {
    // Shifts are rounded up: one that is too small would leave the moved bounds too tight and
    // could skip the true nearest centre.
    const double up = 1.0 + relative_slack(n_features);
    CentreShifts shifts;
    shifts.shift.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
        shifts.shift[j] =
            std::sqrt(exact_squared_distance(old_centres.data() + j * n_features,
                                             new_centres.data() + j * n_features, n_features)) *
            up;
        // The strict test keeps the first of equal shifts. Shifts 1, 5, 3 give largest = 1 and
        // second = 3, so bounds of samples in cluster 1 loosen by 3 and the others by 5.
        if (shifts.shift[j] > shifts.shift[shifts.largest]) {
            shifts.largest = j;
        }
    }
    for (std::size_t j = 0; j < k; ++j) {
        if (j != shifts.largest) {
            shifts.second = std::max(shifts.second, shifts.shift[j]);
        }
    }
    return shifts;
}

// An infinite upper bound and zero lower bounds prove nothing, so a sample without initialise()
// fails the tests and is measured.
DistanceBounds::DistanceBounds(BoundKind kind, std::size_t n_samples, std::size_t k,
                               std::size_t n_features)
    : kind_(kind),
      k_(k),
      n_features_(n_features),
      up_(1.0 + relative_slack(n_features)),
      down_(1.0 - relative_slack(n_features)),
      upper_(n_samples, kInfinity),
      lower_(kind == BoundKind::Elkan ? n_samples * k : n_samples, 0.0) {}

void DistanceBounds::initialise(std::size_t i, std::size_t label, double label_exact,
                                const double* scores, double centred_norm, double margin) {
    upper_[i] = std::sqrt(label_exact) * up_;
    const auto bound = [&](std::size_t j) {
        // Subtracting the margin gives the least value the squared distance can have. Near a
        // centre that can be negative, and the clamp keeps the square root from returning NaN.
        return std::sqrt(std::max(0.0, centred_norm + scores[j] - margin)) * down_;
    };
    if (kind_ == BoundKind::Elkan) {
        for (std::size_t j = 0; j < k_; ++j) {
            lower_[i * k_ + j] = j == label ? std::sqrt(label_exact) * down_ : bound(j);
        }
        return;
    }
    // The bound grows with the score, so the smallest score gives the smallest bound: one
    // square root instead of one per centre.
    double lowest = kInfinity;
    std::size_t at = k_;
    for (std::size_t j = 0; j < k_; ++j) {
        if (j != label && !(scores[j] >= lowest)) {
            lowest = scores[j];
            at = j;
        }
    }
    // With a single cluster there is no other centre to bound, and infinity states that none can
    // be nearer.
    lower_[i] = at == k_ ? kInfinity : bound(at);
}

std::size_t DistanceBounds::nearest(std::size_t i, std::size_t label, const double* row,
                                    const std::vector<double>& centres,
                                    const CentreGeometry& geometry, const CentreShifts& shifts,
                                    double& exact, unsigned long long& evaluations) {
    upper_[i] = (upper_[i] + shifts.shift[label]) * up_;
    if (kind_ == BoundKind::Elkan) {
        double* lower = lower_.data() + i * k_;
        for (std::size_t j = 0; j < k_; ++j) {
            // A centre that moved by s came nearer by at most s: a bound of 5 and a shift of 2
            // leave 3, a shift of 7 leaves 0.
            lower[j] = std::max(0.0, (lower[j] - shifts.shift[j]) * down_);
        }
        return elkan(i, label, row, centres, geometry, exact, evaluations);
    }
    if (keeps_label(i, label, row, centres, geometry, shifts, exact, evaluations)) {
        return label;
    }
    // keeps_label() has left the label's exact distance in `exact`. It is passed by value as well,
    // so the search can reuse it before overwriting `exact`.
    return hamerly_search(i, label, exact, row, centres, exact, evaluations);
}

bool DistanceBounds::keeps_label(std::size_t i, std::size_t label, const double* row,
                                 const std::vector<double>& centres, const CentreGeometry& geometry,
                                 const CentreShifts& shifts, double& exact,
                                 unsigned long long& evaluations) {
    // Elkan's array holds k entries per sample, so lower_[i] below would address another sample's
    // bound.
    if (kind_ == BoundKind::Elkan) {
        throw std::logic_error("keeps_label: Hamerly's bounds only");
    }
    upper_[i] = (upper_[i] + shifts.shift[label]) * up_;
    lower_[i] = std::max(0.0, (lower_[i] - shifts.largest_except(label)) * down_);
    // l bounds the distance to every centre but the labelled one from below, and so does
    // 2 half_min(a) - u by the triangle inequality.
    exact = -1.0;
    // First try without measuring: u = 2, l = 1 and half_min = 3 compare 2 with max(1, 4) and keep
    // the label.
    if (surely_nearer(upper_[i], std::max(lower_[i], 2.0 * geometry.half_min[label] - upper_[i]))) {
        return true;
    }
    exact = exact_squared_distance(row, centres.data() + label * n_features_, n_features_);
    ++evaluations;
    // Replaces a loosened bound by the measured distance. With l = 1 and half_min = 3, u = 5 fails
    // against max(1, 1), but a measured 2 passes against max(1, 4).
    upper_[i] = std::sqrt(exact) * up_;
    return surely_nearer(upper_[i],
                         std::max(lower_[i], 2.0 * geometry.half_min[label] - upper_[i]));
}

bool DistanceBounds::surely_nearer(double upper, double lower) const {
    // Equal bounds fail the strict test, so possible ties go on to the exact comparison, where the
    // lower index can win.
    return upper * up_ < lower * down_;
}

std::size_t DistanceBounds::elkan(std::size_t i, std::size_t label, const double* row,
                                  const std::vector<double>& centres,
                                  const CentreGeometry& geometry, double& exact,
                                  unsigned long long& evaluations) {
    // u and the lower bounds l_j hold d(x, c_a) <= u and d(x, c_j) >= l_j; by the triangle
    // inequality also d(x, c_j) >= 2 half(a, j) - u.
    double* lower = lower_.data() + i * k_;
    std::size_t a = label;
    double u = upper_[i];
    exact = -1.0;
    // One test against the nearest other centre settles the sample before the loop over k.
    if (surely_nearer(u, 2.0 * geometry.half_min[a] - u)) {
        return a;
    }
    bool tight = false;
    double best = kInfinity;
    for (std::size_t j = 0; j < k_; ++j) {
        // Uses the current winner a, not the original label: once a changes, both u and the row of
        // half distances change with it.
        if (j == a || surely_nearer(u, std::max(lower[j], 2.0 * geometry.half[a * k_ + j] - u))) {
            continue;
        }
        // The label's own distance is measured at most once, when the first centre survives the
        // loose bound. The tighter u may then rule that centre out after all.
        if (!tight) {
            best = exact_squared_distance(row, centres.data() + a * n_features_, n_features_);
            ++evaluations;
            u = std::sqrt(best) * up_;
            lower[a] = std::sqrt(best) * down_;
            tight = true;
            if (surely_nearer(u, std::max(lower[j], 2.0 * geometry.half[a * k_ + j] - u))) {
                continue;
            }
        }
        const double d = exact_squared_distance(row, centres.data() + j * n_features_, n_features_);
        ++evaluations;
        // Stored even when j loses or later gets beaten, so a replaced winner already has a valid
        // lower bound.
        lower[j] = std::sqrt(d) * down_;
        const int order = compare_distances(row, centres.data() + j * n_features_, d,
                                            centres.data() + a * n_features_, best, n_features_);
        // An exact tie moves to the lower index: from label 3, centre 1 at the same distance wins.
        if (order < 0 || (order == 0 && j < a)) {
            a = j;
            best = d;
            u = std::sqrt(d) * up_;
        }
    }
    upper_[i] = u;
    if (tight) {
        exact = best;
    }
    return a;
}

std::size_t DistanceBounds::hamerly_search(std::size_t i, std::size_t label, double label_exact,
                                           const double* row, const std::vector<double>& centres,
                                           double& exact, unsigned long long& evaluations) {
    std::size_t a = 0;
    double first = kInfinity, second = kInfinity;
    for (std::size_t j = 0; j < k_; ++j) {
        // The label's distance is reused, so the search adds k - 1 evaluations.
        double d = label_exact;
        if (j != label) {
            d = exact_squared_distance(row, centres.data() + j * n_features_, n_features_);
            ++evaluations;
        }
        // In increasing index order: an exact tie keeps the lower index first.
        if (j == 0 || compare_distances(row, centres.data() + j * n_features_, d,
                                        centres.data() + a * n_features_, first, n_features_) < 0) {
            // The beaten winner becomes a candidate for second. Squared distances 9, 4, 6 give
            // first = 4, with second going from 9 to 6.
            second = std::min(second, first);
            first = d;
            a = j;
        } else {
            second = std::min(second, d);
        }
    }
    upper_[i] = std::sqrt(first) * up_;
    lower_[i] = std::sqrt(second) * down_;
    exact = first;
    return a;
}

}  // namespace dorquin
