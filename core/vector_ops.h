#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// Dot products and squared distances between contiguous vectors (rows gathered row-major,
// weight vectors, centres). Each fixes its order of summation, which the callers rely on for
// reproducible results.

namespace dorquin {

/// a . b over n values, summed left to right.
inline double dot(const double* a, const double* b, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

/// a . b over n values in four interleaved partial sums (entry f of the first 4 floor(n / 4)
/// goes to sum f mod 4, the rest to the first), added as (s0 + s1) + (s2 + s3): the compiler can
/// keep the sums in vector registers without reassociation flags, and the order is still fixed. For
/// long vectors in hot loops.
inline double dot_unrolled(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t f = 0;
    for (; f + 3 < n; f += 4) {
        s0 += a[f] * b[f];
        s1 += a[f + 1] * b[f + 1];
        s2 += a[f + 2] * b[f + 2];
        s3 += a[f + 3] * b[f + 3];
    }
    for (; f < n; ++f) {
        s0 += a[f] * b[f];
    }
    return (s0 + s1) + (s2 + s3);
}

/// Sum of term(k) over k < nnz in dot_unrolled's partial sums, term k going to the sum of
/// column columns[k] (increasing, all < n) there.
template <class Term>
double sum_in_unrolled_lanes(const std::uint32_t* columns, std::size_t nnz, std::size_t n,
                             const Term& term) {
    const std::size_t unrolled = n - n % 4;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < nnz; ++k) {
        const std::size_t f = columns[k];
        sums[f < unrolled ? f % 4 : 0] += term(k);
    }
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

/// dot_unrolled(a, b, n) for an a given by its `nnz` nonzeros (`values` at increasing
/// `columns`, all < n), bit for bit when b is finite: the zero products left out would not
/// change a partial sum.
inline double sparse_dot_unrolled(const std::uint32_t* columns, const double* values,
                                  std::size_t nnz, const double* b, std::size_t n) {
    return sum_in_unrolled_lanes(columns, nnz, n,
                                 [&](std::size_t k) { return values[k] * b[columns[k]]; });
}

/// dot_unrolled(a, a, n) for an a given as in sparse_dot_unrolled().
inline double sparse_squared_norm_unrolled(const std::uint32_t* columns, const double* values,
                                           std::size_t nnz, std::size_t n) {
    return sum_in_unrolled_lanes(columns, nnz, n,
                                 [&](std::size_t k) { return values[k] * values[k]; });
}

/// a . b over the length of a, which b must match.
inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
    return dot(a.data(), b.data(), a.size());
}

/// max_i |v_i|.
inline double max_abs(const std::vector<double>& v) {
    double top = 0.0;
    for (const double value : v) {
        top = std::max(top, std::fabs(value));
    }
    return top;
}

/// sum_i |v_i|, summed left to right.
inline double sum_abs(const std::vector<double>& v) {
    double sum = 0.0;
    for (const double value : v) {
        sum += std::fabs(value);
    }
    return sum;
}

/// Squared Euclidean distance between two contiguous points of `dim` coordinates.
/// Two independent accumulators (even and odd coordinates) let the compiler use two-lane
/// vector arithmetic; every coordinate is counted exactly once.
inline double squared_distance(const double* a, const double* b, std::size_t dim) {
    double even = 0.0;
    double odd = 0.0;
    std::size_t f = 0;
    for (; f + 1 < dim; f += 2) {
        const double d0 = a[f] - b[f];
        const double d1 = a[f + 1] - b[f + 1];
        even += d0 * d0;
        odd += d1 * d1;
    }
    if (f < dim) {
        const double d = a[f] - b[f];
        even += d * d;
    }
    return even + odd;
}

}  // namespace dorquin
