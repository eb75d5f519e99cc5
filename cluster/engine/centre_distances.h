#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "cluster/engine/packed_scores.h"
#include "core/matrix_view.h"

// Squared Euclidean distances between samples and a few points (centres, seeding candidates)
// for the package's k-means: blocked products for the bulk (a packed AVX-512 kernel for narrow
// data, BLAS otherwise), exact sums where it matters.
//
// Every k-means algorithm of the package labels a sample with the point of smallest distance in
// exact arithmetic (compare_distances of cluster/engine/exact_order.h), the lowest index among exactly
// equal ones; exact_squared_distance (the rounded sum of squares) serves as the distance
// wherever a value is needed (inertia, bounds). The products give
// ||x - c||^2 = ||x - s||^2 + bias_c - 2 x.(c - s), with s the column means of X (so that the
// terms stay small for data far from the origin); where rounding could make the product's
// winner differ from the exact one, the close candidates are compared exactly.

namespace dorquin {

/// How block_scores() forms its products: `Automatic` takes the packed AVX-512 kernel where
/// the CPU has it and the data are narrow, one BLAS product otherwise; `Blas` always the latter
/// (the portable path, which tests check on any CPU).
enum class ScoreKernel { Automatic, Blas };

/// A k-means problem as the package's algorithms read it, with what every pass needs.
struct KMeansData {
    MatrixView X;                           ///< n_samples x n_features, either layout, in place
    const double* sample_weight = nullptr;  ///< n_samples non-negative values, or null for ones
    std::vector<double> shift;              ///< column means of X
    double shift_norm = 0.0;                ///< ||shift||
    std::vector<double> centred_norms;      ///< ||x_i - shift||^2 for each sample
    ScoreKernel score_kernel = ScoreKernel::Automatic;

    std::size_t n_samples() const { return X.n_rows; }
    std::size_t n_features() const { return X.n_cols; }
    double weight(std::size_t i) const { return sample_weight ? sample_weight[i] : 1.0; }
};

/// One pass over X for the shift and the centred norms. X must have at least one row.
KMeansData prepare_kmeans_data(MatrixView X, const double* sample_weight);

/// Points (count x n_features, row-major) prepared for block_scores().
struct ShiftedPoints {
    std::size_t count = 0;
    std::size_t n_features = 0;
    std::vector<double> points;   ///< the points as given, row-major
    std::vector<double> shifted;  ///< points - shift, row-major
    std::vector<double> bias;     ///< ||c - s||^2 + 2 s.(c - s) per point
    double max_shifted_norm = 0.0;
    std::optional<PackedCentres> packed;  ///< the shifted points, when the packed kernel applies
    /// score_margin() is margin_unit * (centred_norm + margin_offset)
    double margin_unit = 0.0, margin_offset = 0.0;

    ShiftedPoints(const double* rows, std::size_t n_points, const KMeansData& data);
    const double* point(std::size_t j) const { return points.data() + j * n_features; }
};

/// Scores of a block of rows (count x n_features, row-major) against the points:
/// table[r * points.count + j] = bias_j - 2 row_r.(c_j - s), so that ||x_r - c_j||^2 is about
/// ||x_r - s||^2 + table[r, j]. The packed kernel when `points` hold one, else one BLAS product
/// (call it under SingleThreadedBlas when several tasks call it at once). Either way a row's
/// scores do not depend on the other rows of the block.
void block_scores(const double* rows, std::size_t count, const ShiftedPoints& points,
                  double* table);

/// How far a score of a sample with centred norm ||x - s||^2 = centred_norm may be from its
/// exact value, widened so that two scores further apart than twice this also order the exact
/// distances (rounded sums of squares) the same way. Once per sample: no square root.
inline double score_margin(double centred_norm, const ShiftedPoints& points) {
    return points.margin_unit * (centred_norm + points.margin_offset);
}

/// The nearest point to `row` in exact arithmetic, lowest index among equal ones, from
/// its scores (points.count values): points within 2 * margin of the best score are compared
/// exactly. Sets `exact` to the winner's exact squared distance when it was computed, else to
/// -1, and adds the exact distances computed to `evaluations`.
std::size_t nearest_by_scores(const double* scores, const double* row, double margin,
                              const ShiftedPoints& points, double& exact,
                              unsigned long long& evaluations);

/// Exact squared distance between two rows of n_features values: the rounded sum of squares,
/// feature f going to partial sum f mod 8, the sums added as ((s0 + s4) + (s2 + s6)) + ((s1 +
/// s5) + (s3 + s7)): the same bits on every vector level. Eight independent chains cost the
/// adder's throughput rather than its latency, and any order keeps the (n_features + 4)
/// rounding units that compare_distances allows for.
double exact_squared_distance(const double* a, const double* b, std::size_t n_features);

/// exact_squared_distance() of each of `count` rows (count x n_features, row-major) to b into
/// out[0 .. count - 1], the same bits as one call per row.
void exact_squared_distances(const double* rows, std::size_t count, const double* b,
                             std::size_t n_features, double* out);

}  // namespace dorquin
