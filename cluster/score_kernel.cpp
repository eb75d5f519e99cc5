#include "cluster/score_kernel.h"

#include <immintrin.h>

#include <algorithm>

#include "core/cpu_features.h"
#include "core/prefetch.h"

// GCC 12's AVX-512 headers set some intrinsics' unused pass-through operand to an undefined
// value, which -W(maybe-)uninitialized reports inside the header (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace dorquin {

namespace {

// Up to 8 rows x 3 vectors of 8 centres per tile: 24 accumulators, 3 centre vectors and a
// broadcast stay in the 32 registers, and with a single vector of centres 8 independent
// chains still hide the latency of the FMAs.
constexpr int kTileRows = 8;
constexpr int kTileVectors = 3;
constexpr std::size_t kLanes = 8;

// Up to here the kernel beat one BLAS product by 1.1 to 2.5 times for 8 to 100 centres; wider
// rows stream from memory either way and the two took about the same time.
constexpr std::size_t kMaxPackedFeatures = 64;

// Tiles of rows ahead of the current one whose rows are prefetched.
constexpr std::size_t kPrefetchTiles = 2;

/// Scores of `Rows` rows against `Vectors` x 8 centres from `first`; the last vector's stores
/// are masked by `last` (the centres past the count are padding).
template <int Rows, int Vectors>
DORQUIN_AVX512 void score_tile(const double* rows, std::size_t p, const PackedCentres& centres,
                               std::size_t first, __mmask8 last, double* table) {
    const std::size_t padded = centres.padded, k = centres.count;
    __m512d sum[Rows][Vectors];
    for (int v = 0; v < Vectors; ++v) {
        const __m512d bias = _mm512_loadu_pd(centres.bias.data() + first + kLanes * v);
        for (int r = 0; r < Rows; ++r) {
            sum[r][v] = bias;
        }
    }
    const double* terms = centres.terms.data() + first;
    for (std::size_t f = 0; f < p; ++f, terms += padded) {
        __m512d c[Vectors];
        for (int v = 0; v < Vectors; ++v) {
            c[v] = _mm512_loadu_pd(terms + kLanes * v);
        }
        for (int r = 0; r < Rows; ++r) {
            const __m512d x = _mm512_set1_pd(rows[r * p + f]);
            for (int v = 0; v < Vectors; ++v) {
                sum[r][v] = _mm512_fmadd_pd(x, c[v], sum[r][v]);
            }
        }
    }
    for (int r = 0; r < Rows; ++r) {
        double* out = table + r * k + first;
        for (int v = 0; v + 1 < Vectors; ++v) {
            _mm512_storeu_pd(out + kLanes * v, sum[r][v]);
        }
        _mm512_mask_storeu_pd(out + kLanes * (Vectors - 1), last, sum[r][Vectors - 1]);
    }
}

/// A tile of `Rows` rows: the centres `Vectors` x 8 at a time, the remainder by a narrower tile.
template <int Rows>
DORQUIN_AVX512 void score_rows(const double* rows, std::size_t p, const PackedCentres& centres,
                               double* table) {
    const std::size_t k = centres.count;
    std::size_t first = 0;
    // Full tiles only while a full tile remains after them: the last one masks its stores.
    for (; first + kTileVectors * kLanes < k; first += kTileVectors * kLanes) {
        score_tile<Rows, kTileVectors>(rows, p, centres, first, 0xff, table);
    }
    const std::size_t left = k - first;
    const std::size_t vectors = (left + kLanes - 1) / kLanes;
    const std::size_t in_last = left - (vectors - 1) * kLanes;
    const __mmask8 last = static_cast<__mmask8>((1u << in_last) - 1u);
    static_assert(kTileVectors == 3, "the remainder below covers one to three vectors");
    if (vectors == 1) {
        score_tile<Rows, 1>(rows, p, centres, first, last, table);
    } else if (vectors == 2) {
        score_tile<Rows, 2>(rows, p, centres, first, last, table);
    } else {
        score_tile<Rows, 3>(rows, p, centres, first, last, table);
    }
}

/// The last rows of a block, fewer than a tile: a tile of exactly that many.
template <int Rows>
DORQUIN_AVX512 void score_last_rows(const double* rows, std::size_t n_rows, std::size_t p,
                                    const PackedCentres& centres, double* table) {
    if constexpr (Rows > 0) {
        if (n_rows == Rows) {
            score_rows<Rows>(rows, p, centres, table);
        } else {
            score_last_rows<Rows - 1>(rows, n_rows, p, centres, table);
        }
    }
}

DORQUIN_AVX512 void packed_scores_avx512(const double* rows, std::size_t n_rows,
                                         const PackedCentres& centres, double* table) {
    const std::size_t p = centres.n_features, k = centres.count;
    std::size_t r = 0;
    for (; r + kTileRows <= n_rows; r += kTileRows) {
        // With few centres a tile's arithmetic is short against the time its rows take to come
        // from memory: ask for the rows two tiles ahead while this one runs.
        const std::size_t ahead = r + kPrefetchTiles * kTileRows;
        if (ahead + kTileRows <= n_rows) {
            prefetch_range(rows + ahead * p, kTileRows * p * sizeof(double));
        }
        score_rows<kTileRows>(rows + r * p, p, centres, table + r * k);
    }
    score_last_rows<kTileRows - 1>(rows + r * p, n_rows - r, p, centres, table + r * k);
}

}  // namespace

PackedCentres::PackedCentres(const double* centres, const double* bias_values,
                             std::size_t n_centres, std::size_t features)
    : count(n_centres),
      padded((n_centres + kLanes - 1) / kLanes * kLanes),
      n_features(features),
      terms(features * padded, 0.0),
      bias(padded, 0.0) {
    std::copy(bias_values, bias_values + count, bias.begin());
    // Scaling by -2 is exact, so each step of a score rounds once, as an FMA does.
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t f = 0; f < n_features; ++f) {
            terms[f * padded + j] = -2.0 * centres[j * n_features + f];
        }
    }
}

bool packed_scores_apply(std::size_t n_features) {
    return n_features <= kMaxPackedFeatures && cpu_has_avx512();
}

void packed_scores(const double* rows, std::size_t n_rows, const PackedCentres& centres,
                   double* table) {
    if (centres.count == 0) {
        return;
    }
    packed_scores_avx512(rows, n_rows, centres, table);
}

}  // namespace dorquin
