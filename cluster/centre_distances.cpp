#include "cluster/centre_distances.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "cluster/exact_order.h"
#include "cluster/score_scan.h"
#include "core/column_moments.h"
#include "core/cpu_features.h"
#include "core/feature_matrix.h"
#include "core/interrupt.h"
#include "core/row_blocks.h"
#include "core/vector_ops.h"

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

namespace {

// The square is rounded before it is added, as in the portable loop: the empty asm keeps the
// compiler from fusing the two into one FMA.
DORQUIN_AVX512 inline __m512d add_square(__m512d part, __m512d d) {
    __m512d square = _mm512_mul_pd(d, d);
    __asm__("" : "+v"(square));
    return _mm512_add_pd(part, square);
}

/// ((p0 + p4) + (p2 + p6)) + ((p1 + p5) + (p3 + p7)), as the portable loop adds its sums.
DORQUIN_AVX512 inline double sum_of_parts(__m512d part) {
    const __m256d pairs =
        _mm256_add_pd(_mm512_castpd512_pd256(part), _mm512_extractf64x4_pd(part, 1));
    const __m128d quads =
        _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    return _mm_cvtsd_f64(quads) + _mm_cvtsd_f64(_mm_unpackhi_pd(quads, quads));
}

/// exact_squared_distance() with its eight partial sums as the lanes of one vector: the same
/// products and additions in the same order, so the same bits.
DORQUIN_AVX512 double exact_squared_distance_avx512(const double* a, const double* b,
                                                    std::size_t n_features) {
    __m512d part = _mm512_setzero_pd();
    std::size_t f = 0;
    for (; f + 8 <= n_features; f += 8) {
        part = add_square(part, _mm512_sub_pd(_mm512_loadu_pd(a + f), _mm512_loadu_pd(b + f)));
    }
    if (f < n_features) {
        // Lanes past the end add +0, which leaves their sums as they are.
        const __mmask8 tail = static_cast<__mmask8>((1u << (n_features - f)) - 1u);
        part = add_square(part, _mm512_sub_pd(_mm512_maskz_loadu_pd(tail, a + f),
                                              _mm512_maskz_loadu_pd(tail, b + f)));
    }
    return sum_of_parts(part);
}

/// exact_squared_distances() four rows at a time: one row's additions form a chain of
/// dependent steps, four chains keep the adder busy. Each row gets the single row's bits.
DORQUIN_AVX512 void exact_squared_distances_avx512(const double* rows, std::size_t count,
                                                   const double* b, std::size_t n_features,
                                                   double* out) {
    constexpr std::size_t kRows = 4;
    const std::size_t p = n_features;
    const std::size_t body = p / 8 * 8;
    const __mmask8 tail = static_cast<__mmask8>((1u << (p - body)) - 1u);
    std::size_t r = 0;
    for (; r + kRows <= count; r += kRows) {
        __m512d part[kRows];
        for (std::size_t q = 0; q < kRows; ++q) {
            part[q] = _mm512_setzero_pd();
        }
        for (std::size_t f = 0; f < body; f += 8) {
            const __m512d centre = _mm512_loadu_pd(b + f);
            for (std::size_t q = 0; q < kRows; ++q) {
                part[q] = add_square(
                    part[q], _mm512_sub_pd(_mm512_loadu_pd(rows + (r + q) * p + f), centre));
            }
        }
        if (body < p) {
            const __m512d centre = _mm512_maskz_loadu_pd(tail, b + body);
            for (std::size_t q = 0; q < kRows; ++q) {
                part[q] = add_square(
                    part[q],
                    _mm512_sub_pd(_mm512_maskz_loadu_pd(tail, rows + (r + q) * p + body), centre));
            }
        }
        for (std::size_t q = 0; q < kRows; ++q) {
            out[r + q] = sum_of_parts(part[q]);
        }
    }
    for (; r < count; ++r) {
        out[r] = exact_squared_distance_avx512(rows + r * p, b, p);
    }
}

}  // namespace

double exact_squared_distance_portable(const double* a, const double* b, std::size_t n_features) {
    // Eight partial sums: independent chains, so a row costs the adder's throughput rather than
    // its latency per feature (two of these per sample dominated a predict). Any order keeps
    // the (n_features + 4) rounding units that compare_distances allows for.
    double part[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t f = 0;
    for (; f + 8 <= n_features; f += 8) {
        for (std::size_t lane = 0; lane < 8; ++lane) {
            const double d = a[f + lane] - b[f + lane];
            part[lane] += d * d;
        }
    }
    for (std::size_t lane = 0; f < n_features; ++f, ++lane) {
        const double d = a[f] - b[f];
        part[lane] += d * d;
    }
    return ((part[0] + part[4]) + (part[2] + part[6])) +
           ((part[1] + part[5]) + (part[3] + part[7]));
}

double exact_squared_distance(const double* a, const double* b, std::size_t n_features) {
    return cpu_has_avx512() ? exact_squared_distance_avx512(a, b, n_features)
                            : exact_squared_distance_portable(a, b, n_features);
}

void exact_squared_distances(const double* rows, std::size_t count, const double* b,
                             std::size_t n_features, double* out) {
    if (cpu_has_avx512()) {
        exact_squared_distances_avx512(rows, count, b, n_features, out);
        return;
    }
    for (std::size_t r = 0; r < count; ++r) {
        out[r] = exact_squared_distance_portable(rows + r * n_features, b, n_features);
    }
}

}  // namespace dorquin
