#include "tree/engine/feature_bins.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/interrupt.h"

namespace dorquin {

namespace {

constexpr std::size_t kRowBlock = 1024;  // rows coded together: their X stays in cache

/// Midpoint of two increasing values that is still below `upper` after rounding.
double midpoint_below(double lower, double upper) {
    const double middle = lower + (upper - lower) / 2.0;
    return middle < upper ? middle : lower;
}

/// Strided subsample of every feature, column-major m x n_features: row k is X's row
/// k * n_samples / m, so the rows spread over the whole matrix without a random draw.
std::vector<double> strided_subsample(const MatrixView& X, std::size_t m) {
    std::vector<double> sample(m * X.n_cols);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, kRowBlock),
                      [&](const tbb::blocked_range<std::size_t>& rows) {
                          check_interrupt();
                          for (std::size_t k = rows.begin(); k != rows.end(); ++k) {
                              if ((k & 63) == 0) {
                                  check_interrupt();  // many features make a block long
                              }
                              const std::size_t i = k * X.n_rows / m;
                              for (std::size_t f = 0; f < X.n_cols; ++f) {
                                  sample[f * m + k] = X(i, f);
                              }
                          }
                      });
    return sample;
}

/// Edges of one feature laid out for a branch-free search: padded with +inf to 2^levels - 1
/// entries, so the search always takes `levels` steps of a conditional add.
struct EdgeTable {
    std::vector<double> padded;
    int levels = 0;

    explicit EdgeTable(const std::vector<double>& edges) {
        while ((std::size_t{1} << levels) <= edges.size()) {
            ++levels;
        }
        padded.assign((std::size_t{1} << levels) - 1, std::numeric_limits<double>::infinity());
        std::copy(edges.begin(), edges.end(), padded.begin());
    }

    /// Number of edges below value: the bin of value.
    std::uint8_t code_of(double value) const {
        std::size_t below = 0;
        if (levels == 0) {
            return 0;
        }
        for (std::size_t step = std::size_t{1} << (levels - 1); step > 0; step >>= 1) {
            below += padded[below + step - 1] < value ? step : 0;
        }
        return static_cast<std::uint8_t>(below);
    }
};

}  // namespace

double BinnedFeatures::threshold_between(std::size_t f, std::size_t left_bin,
                                         std::size_t right_bin) const {
    return midpoint_below(highest[first_bin[f] + left_bin], lowest[first_bin[f] + right_bin]);
}

std::vector<double> bin_edges(const std::vector<double>& sorted_values, int max_bins) {
    std::vector<double> edges;
    if (sorted_values.empty()) {
        return edges;
    }
    std::vector<double> distinct;
    for (double v : sorted_values) {
        if (distinct.empty() || v != distinct.back()) {
            distinct.push_back(v);
            if (distinct.size() > static_cast<std::size_t>(max_bins)) {
                break;
            }
        }
    }
    if (distinct.size() <= static_cast<std::size_t>(max_bins)) {
        for (std::size_t k = 1; k < distinct.size(); ++k) {
            edges.push_back(midpoint_below(distinct[k - 1], distinct[k]));
        }
        return edges;
    }
    // numpy.percentile(values, 100 q / max_bins, method="midpoint"); an edge at or above the
    // largest value would only open an empty last bin.
    const std::size_t last = sorted_values.size() - 1;
    for (int q = 1; q < max_bins; ++q) {
        const double position = static_cast<double>(q) * static_cast<double>(last) / max_bins;
        const auto lo = static_cast<std::size_t>(std::floor(position));
        const auto hi = static_cast<std::size_t>(std::ceil(position));
        const double edge = sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) / 2.0;
        if (edge < sorted_values[last] && (edges.empty() || edge > edges.back())) {
            edges.push_back(edge);
        }
    }
    return edges;
}

namespace {

/// Edges of every feature from a strided subsample of `subsample` rows (at least one).
std::vector<std::vector<double>> subsample_edges(const MatrixView& X, int max_bins,
                                                 std::size_t subsample) {
    const std::size_t p = X.n_cols;
    std::vector<std::vector<double>> edges(p);
    const std::size_t m = std::min(X.n_rows, std::max<std::size_t>(subsample, 1));
    std::vector<double> sample = strided_subsample(X, m);
    tbb::parallel_for(std::size_t{0}, p, [&](std::size_t f) {
        check_interrupt();
        std::vector<double> column(sample.begin() + f * m, sample.begin() + (f + 1) * m);
        std::sort(column.begin(), column.end());
        edges[f] = bin_edges(column, max_bins);
    });
    return edges;
}

/// binned.codes, lowest and highest from the edge tables (binned.first_bin set).
void code_features(const MatrixView& X, const std::vector<EdgeTable>& tables,
                   BinnedFeatures& binned) {
    const std::size_t n = X.n_rows, p = X.n_cols;
    const std::size_t total = binned.total_bins();
    // Min and max per bin are order-free reductions, so per-thread partials merge to the same
    // result whatever the split of the rows.
    struct Extremes {
        std::vector<double> lowest, highest;
    };
    tbb::enumerable_thread_specific<Extremes> partials([total] {
        return Extremes{std::vector<double>(total, std::numeric_limits<double>::infinity()),
                        std::vector<double>(total, -std::numeric_limits<double>::infinity())};
    });
    binned.codes.resize(n * p);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowBlock),
                      [&](const tbb::blocked_range<std::size_t>& rows) {
                          check_interrupt();
                          Extremes& local = partials.local();
                          for (std::size_t f = 0; f < p; ++f) {
                              // A block of rows is long on its own when there are many features.
                              check_interrupt();
                              std::uint8_t* codes = binned.codes.data() + f * n;
                              double* lowest = local.lowest.data() + binned.first_bin[f];
                              double* highest = local.highest.data() + binned.first_bin[f];
                              for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
                                  const double value = X(i, f);
                                  const std::uint8_t code = tables[f].code_of(value);
                                  codes[i] = code;
                                  lowest[code] = std::min(lowest[code], value);
                                  highest[code] = std::max(highest[code], value);
                              }
                          }
                      });
    binned.lowest.assign(total, std::numeric_limits<double>::infinity());
    binned.highest.assign(total, -std::numeric_limits<double>::infinity());
    for (const Extremes& local : partials) {
        for (std::size_t b = 0; b < total; ++b) {
            binned.lowest[b] = std::min(binned.lowest[b], local.lowest[b]);
            binned.highest[b] = std::max(binned.highest[b], local.highest[b]);
        }
    }
}

}  // namespace

BinnedFeatures bin_features(const MatrixView& X, int max_bins, std::size_t subsample) {
    if (max_bins < 2 || max_bins > kMaxBins) {
        throw std::invalid_argument("bin_features: max_bins must be in [2, " +
                                    std::to_string(kMaxBins) + "], got " +
                                    std::to_string(max_bins));
    }
    const std::size_t p = X.n_cols;
    BinnedFeatures binned;
    binned.n_samples = X.n_rows;
    binned.n_features = p;

    const std::vector<std::vector<double>> edges = subsample_edges(X, max_bins, subsample);
    binned.first_bin.assign(p + 1, 0);
    for (std::size_t f = 0; f < p; ++f) {
        binned.first_bin[f + 1] = binned.first_bin[f] + edges[f].size() + 1;
    }
    code_features(X, std::vector<EdgeTable>(edges.begin(), edges.end()), binned);
    return binned;
}

}  // namespace dorquin
