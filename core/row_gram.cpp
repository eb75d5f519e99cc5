#include "core/row_gram.h"

#include <immintrin.h>

#include <algorithm>

#include "core/cpu_features.h"

namespace dorquin {

namespace {

// Rows summed in registers before a tile is added to G: they stay in cache across the tiles
// (runs of 8 to 192 rows were measured; 96 was fastest).
constexpr std::size_t kChunkRows = 96;
// A tile is up to kTileVectors x 8 rows of G by kTileColumns columns: 24 accumulators.
constexpr std::size_t kTileVectors = 3;
constexpr std::size_t kTileColumns = 8;

/// Where a tile's eight broadcast columns come from: eight consecutive columns of R itself from
/// `first` (kOwn), or any GramColumns.
struct TileColumns {
    std::size_t first = 0;  ///< R's own columns first .. first + 7
    const GramColumn* columns = nullptr;
};

// One broadcast column of a tile times the tile's row vectors. Accumulators are named one by
// one, and unused ones compiled out, so that they stay in registers.
#define DORQUIN_GRAM_COLUMN(b)                                                                  \
    {                                                                                           \
        const __m512d xj = _mm512_set1_pd(                                                      \
            kOwn ? x[source.first + b] : source.columns[b].base[r * source.columns[b].stride]); \
        acc0##b = _mm512_fmadd_pd(x0, xj, acc0##b);                                             \
        if constexpr (NI > 1)                                                                   \
            acc1##b = _mm512_fmadd_pd(x1, xj, acc1##b);                                         \
        if constexpr (NI > 2)                                                                   \
            acc2##b = _mm512_fmadd_pd(x2, xj, acc2##b);                                         \
    }

template <bool kMasked>
DORQUIN_AVX512 inline __m512d tile_load(__mmask8 mask, const double* from) {
    if constexpr (kMasked) {
        return _mm512_maskz_loadu_pd(mask, from);
    } else {
        return _mm512_loadu_pd(from);
    }
}

/// out[i0 .. i0 + 8 NI, 0 .. nj] (column-major, leading dimension ldo) += sum over `rows` rows
/// of x[i] times the tile's columns. masks[a] marks the rows of vector a inside the output;
/// columns past nj repeat the last one and are not stored. Without kMasked every mask is full.
template <std::size_t NI, bool kOwn, bool kMasked>
DORQUIN_AVX512 void gram_tile(const double* R, std::size_t rows, std::size_t p, std::size_t i0,
                              TileColumns source, std::size_t nj, const __mmask8* masks,
                              double* out, std::size_t ldo) {
    const __m512d zero = _mm512_setzero_pd();
    __m512d acc00 = zero, acc01 = zero, acc02 = zero, acc03 = zero, acc04 = zero, acc05 = zero,
            acc06 = zero, acc07 = zero;
    __m512d acc10 = zero, acc11 = zero, acc12 = zero, acc13 = zero, acc14 = zero, acc15 = zero,
            acc16 = zero, acc17 = zero;
    __m512d acc20 = zero, acc21 = zero, acc22 = zero, acc23 = zero, acc24 = zero, acc25 = zero,
            acc26 = zero, acc27 = zero;
#pragma GCC unroll 2
    for (std::size_t r = 0; r < rows; ++r) {
        const double* x = R + r * p;
        const __m512d x0 = tile_load<kMasked>(masks[0], x + i0);
        __m512d x1 = zero, x2 = zero;
        if constexpr (NI > 1)
            x1 = tile_load<kMasked>(masks[1], x + i0 + 8);
        if constexpr (NI > 2)
            x2 = tile_load<kMasked>(masks[2], x + i0 + 16);
        DORQUIN_GRAM_COLUMN(0)
        DORQUIN_GRAM_COLUMN(1)
        DORQUIN_GRAM_COLUMN(2)
        DORQUIN_GRAM_COLUMN(3)
        DORQUIN_GRAM_COLUMN(4)
        DORQUIN_GRAM_COLUMN(5)
        DORQUIN_GRAM_COLUMN(6)
        DORQUIN_GRAM_COLUMN(7)
    }
    const __m512d acc[kTileVectors][kTileColumns] = {
        {acc00, acc01, acc02, acc03, acc04, acc05, acc06, acc07},
        {acc10, acc11, acc12, acc13, acc14, acc15, acc16, acc17},
        {acc20, acc21, acc22, acc23, acc24, acc25, acc26, acc27},
    };
    for (std::size_t b = 0; b < nj; ++b) {
        for (std::size_t a = 0; a < NI; ++a) {
            double* o = out + b * ldo + i0 + 8 * a;
            const __m512d sum = _mm512_add_pd(_mm512_maskz_loadu_pd(masks[a], o), acc[a][b]);
            _mm512_mask_storeu_pd(o, masks[a], sum);
        }
    }
}

#undef DORQUIN_GRAM_COLUMN

template <bool kOwn, bool kMasked>
void tile_of(std::size_t ni, const double* R, std::size_t rows, std::size_t p, std::size_t i0,
             TileColumns source, std::size_t nj, const __mmask8* masks, double* out,
             std::size_t ldo) {
    if (ni == 3) {
        gram_tile<3, kOwn, kMasked>(R, rows, p, i0, source, nj, masks, out, ldo);
    } else if (ni == 2) {
        gram_tile<2, kOwn, kMasked>(R, rows, p, i0, source, nj, masks, out, ldo);
    } else {
        gram_tile<1, kOwn, kMasked>(R, rows, p, i0, source, nj, masks, out, ldo);
    }
}

/// Row vectors [first, n_vectors) of the output against one tile's columns, up to three at a time.
template <bool kOwn>
void tile_column_run(const double* R, std::size_t rows, std::size_t p, std::size_t first,
                     TileColumns source, std::size_t nj, double* out, std::size_t ldo) {
    const std::size_t n_vectors = (p + 7) / 8;
    for (std::size_t v = first, ni = 0; v < n_vectors; v += ni) {
        // Four vectors left go as two tiles of two: a tile of one loads as much per product
        // as it multiplies.
        const std::size_t left = n_vectors - v;
        ni = left == 4 ? 2 : std::min(kTileVectors, left);
        __mmask8 masks[kTileVectors] = {0, 0, 0};
        for (std::size_t a = 0; a < ni; ++a) {
            const std::size_t lanes = p - 8 * (v + a);
            masks[a] = lanes >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << lanes) - 1);
        }
        const std::size_t i0 = 8 * v;
        if (i0 + 8 * ni <= p) {
            tile_of<kOwn, false>(ni, R, rows, p, i0, source, nj, masks, out, ldo);
        } else {
            tile_of<kOwn, true>(ni, R, rows, p, i0, source, nj, masks, out, ldo);
        }
    }
}

}  // namespace

bool row_gram_available(std::size_t p) {
    return p >= 1 && p <= kMaxRowGramColumns && cpu_has_avx512();
}

void row_gram_accumulate(const double* R, std::size_t count, std::size_t p, double* G,
                         std::size_t ldg, const GramColumn* extra, std::size_t n_extra, double* E,
                         std::size_t lde) {
    for (std::size_t start = 0; start < count; start += kChunkRows) {
        const std::size_t rows = std::min(kChunkRows, count - start);
        const double* chunk = R + start * p;
        for (std::size_t j0 = 0; j0 < p; j0 += kTileColumns) {
            const std::size_t nj = std::min(kTileColumns, p - j0);
            // The lower triangle: rows of G from j0 on. A full group reads its columns at
            // fixed offsets in the row; the last, narrower one repeats its last column.
            if (nj == kTileColumns) {
                tile_column_run<true>(chunk, rows, p, j0 / 8, {j0, nullptr}, nj, G + j0 * ldg, ldg);
                continue;
            }
            GramColumn columns[kTileColumns];
            for (std::size_t b = 0; b < kTileColumns; ++b) {
                columns[b] = {chunk + j0 + std::min(b, nj - 1), p};
            }
            tile_column_run<false>(chunk, rows, p, j0 / 8, {0, columns}, nj, G + j0 * ldg, ldg);
        }
        for (std::size_t e0 = 0; e0 < n_extra; e0 += kTileColumns) {
            const std::size_t nj = std::min(kTileColumns, n_extra - e0);
            GramColumn columns[kTileColumns];
            for (std::size_t b = 0; b < kTileColumns; ++b) {
                const GramColumn& c = extra[e0 + std::min(b, nj - 1)];
                columns[b] = {c.base + start * c.stride, c.stride};
            }
            tile_column_run<false>(chunk, rows, p, 0, {0, columns}, nj, E + e0 * lde, lde);
        }
    }
}

}  // namespace dorquin
