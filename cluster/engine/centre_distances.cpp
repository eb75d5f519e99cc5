#include "cluster/engine/centre_distances.h"

#include <cblas.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "cluster/engine/exact_order.h"
#include "cluster/engine/score_scan.h"
#include "core/engine/column_moments.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/engine/row_blocks.h"
#include "core/vector_ops.h"

#define DORQUIN_SIMD_BODY "cluster/engine/centre_distances_kernels.inc"
#include "core/simd/for_each_level.h"

namespace dorquin {

namespace {

constexpr std::size_t kNormBlockBytes = std::size_t{64} << 10;

}  // namespace

KMeansData prepare_kmeans_data(MatrixView X, const double* sample_weight) {
    KMeansData data;
    data.X = X;
    data.sample_weight = sample_weight;
    data.shift = column_means(X);
    data.shift_norm = std::sqrt(dot(data.shift.data(), data.shift.data(), X.n_cols));
    data.centred_norms.resize(X.n_rows);
    const std::size_t p = X.n_cols;
    const std::size_t rows = rows_per_block(X.n_rows, p, kNormBlockBytes, 16);
    for_each_row_block(X, rows, [&](std::size_t first, std::size_t count, const double* block) {
        exact_squared_distances(block, count, data.shift.data(), p,
                                data.centred_norms.data() + first);
    });
    return data;
}

ShiftedPoints::ShiftedPoints(const double* rows, std::size_t n_points, const KMeansData& data)
    : count(n_points),
      n_features(data.n_features()),
      points(rows, rows + n_points * data.n_features()),
      shifted(n_points * data.n_features()),
      bias(n_points) {
    const std::size_t p = n_features;
    for (std::size_t j = 0; j < count; ++j) {
        double* c = shifted.data() + j * p;
        for (std::size_t f = 0; f < p; ++f) {
            c[f] = points[j * p + f] - data.shift[f];
        }
        const double norm = dot(c, c, p);
        bias[j] = norm + 2.0 * dot(data.shift.data(), c, p);
        max_shifted_norm = std::max(max_shifted_norm, std::sqrt(norm));
    }
    // Every term of a score, and the exact distance itself, is bounded by (||x|| + ||c - s||)^2
    // with ||x|| <= ||x - s|| + ||s||; each carries a relative error of at most about
    // (n_features + 4) units of rounding, whether BLAS blocks the sum or the packed kernel runs
    // it from the bias by one FMA per feature. The factor leaves room for the two scores
    // compared, and (a + b)^2 <= 2 a^2 + 2 b^2 spares a square root per sample.
    const double unit = 16.0 * static_cast<double>(p + 8) * (DBL_EPSILON / 2);
    const double far = data.shift_norm + max_shifted_norm;
    margin_unit = 2.0 * unit;
    margin_offset = far * far;
    if (data.score_kernel == ScoreKernel::Automatic && packed_scores_apply(p)) {
        packed.emplace(shifted.data(), bias.data(), count, p);
    }
}

void block_scores(const double* rows, std::size_t count, const ShiftedPoints& points,
                  double* table) {
    if (points.packed) {
        packed_scores(rows, count, *points.packed, table);
        return;
    }
    const std::size_t k = points.count;
    for (std::size_t r = 0; r < count; ++r) {
        std::copy(points.bias.begin(), points.bias.end(), table + r * k);
    }
    if (points.n_features == 0 || count == 0 || k == 0) {
        return;
    }
    const int m = to_lapack_int(count, "rows");
    const int n = to_lapack_int(k, "points");
    const int p = to_lapack_int(points.n_features, "n_features");
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, p, -2.0, rows, p,
                points.shifted.data(), p, 1.0, table, n);
}

std::size_t nearest_by_scores(const double* scores, const double* row, double margin,
                              const ShiftedPoints& points, double& exact,
                              unsigned long long& evaluations) {
    const std::size_t k = points.count;
    exact = -1.0;
    // NaN scores (an overflowing sample) compare false: one in front leaves the first point,
    // later ones are passed over.
    if (std::isnan(scores[0])) {
        return 0;
    }
    // A second score within 2 * margin of the best (the same test as second - best <= 2 margin,
    // as subtraction keeps the order) calls for exact distances.
    const ScoreScan scan = scan_scores(scores, k, 2.0 * margin);
    const double best_score = scan.best_score;
    std::size_t best = scan.best;
    if (scan.close < 2) {
        return best;
    }
    const double limit = best_score + 2.0 * margin;
    double best_exact = INFINITY;
    bool found = false;
    for (std::size_t j = 0; j < k; ++j) {
        if (!(scores[j] <= limit)) {
            continue;
        }
        const double d = exact_squared_distance(row, points.point(j), points.n_features);
        ++evaluations;
        // In increasing index order, so an exact tie keeps the lower index.
        if (!found || compare_distances(row, points.point(j), d, points.point(best), best_exact,
                                        points.n_features) < 0) {
            best_exact = d;
            best = j;
            found = true;
        }
    }
    exact = best_exact;
    return best;
}

double exact_squared_distance(const double* a, const double* b, std::size_t n_features) {
    return DORQUIN_SIMD_PICK(exact_squared_distance)(a, b, n_features);
}

void exact_squared_distances(const double* rows, std::size_t count, const double* b,
                             std::size_t n_features, double* out) {
    DORQUIN_SIMD_PICK(exact_squared_distances)(rows, count, b, n_features, out);
}

}  // namespace dorquin
