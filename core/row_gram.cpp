#include "core/row_gram.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/cpu_features.h"

namespace dorquin {

namespace {

// A tile is up to kTileVectors x 8 rows of G by 8 columns: 24 accumulators, three row vectors
// and a broadcast stay in the 32 registers.
constexpr std::size_t kTileVectors = 3;
constexpr std::size_t kPanelStride = kPanelRows * 8;

// One broadcast column of a tile times the tile's row vectors. Accumulators are named one by
// one, and unused ones compiled out, so that they stay in registers.
#define DORQUIN_GRAM_COLUMN(b)                                     \
    {                                                              \
        const __m512d column = _mm512_set1_pd(columns[r * 8 + b]); \
        acc0##b = _mm512_fmadd_pd(x0, column, acc0##b);            \
        if constexpr (NI > 1)                                      \
            acc1##b = _mm512_fmadd_pd(x1, column, acc1##b);        \
        if constexpr (NI > 2)                                      \
            acc2##b = _mm512_fmadd_pd(x2, column, acc2##b);        \
    }

/// out[8 v .. 8 (v + NI), 8 g .. 8 g + nj] (column-major, leading dimension ldo) += the products
/// of panels v .. v + NI - 1 with the columns of panel g over `rows` rows. masks[a] marks the
/// rows of vector a inside the output.
template <std::size_t NI>
DORQUIN_AVX512 void panel_tile(const double* P, std::size_t rows, std::size_t v, std::size_t g,
                               std::size_t nj, const __mmask8* masks, double* out,
                               std::size_t ldo) {
    const __m512d zero = _mm512_setzero_pd();
    __m512d acc00 = zero, acc01 = zero, acc02 = zero, acc03 = zero, acc04 = zero, acc05 = zero,
            acc06 = zero, acc07 = zero;
    __m512d acc10 = zero, acc11 = zero, acc12 = zero, acc13 = zero, acc14 = zero, acc15 = zero,
            acc16 = zero, acc17 = zero;
    __m512d acc20 = zero, acc21 = zero, acc22 = zero, acc23 = zero, acc24 = zero, acc25 = zero,
            acc26 = zero, acc27 = zero;
    const double* vectors = P + v * kPanelStride;
    const double* columns = P + g * kPanelStride;
#pragma GCC unroll 2
    for (std::size_t r = 0; r < rows; ++r) {
        const __m512d x0 = _mm512_load_pd(vectors + r * 8);
        __m512d x1 = zero, x2 = zero;
        if constexpr (NI > 1)
            x1 = _mm512_load_pd(vectors + kPanelStride + r * 8);
        if constexpr (NI > 2)
            x2 = _mm512_load_pd(vectors + 2 * kPanelStride + r * 8);
        DORQUIN_GRAM_COLUMN(0)
        DORQUIN_GRAM_COLUMN(1)
        DORQUIN_GRAM_COLUMN(2)
        DORQUIN_GRAM_COLUMN(3)
        DORQUIN_GRAM_COLUMN(4)
        DORQUIN_GRAM_COLUMN(5)
        DORQUIN_GRAM_COLUMN(6)
        DORQUIN_GRAM_COLUMN(7)
    }
    const __m512d acc[kTileVectors][8] = {
        {acc00, acc01, acc02, acc03, acc04, acc05, acc06, acc07},
        {acc10, acc11, acc12, acc13, acc14, acc15, acc16, acc17},
        {acc20, acc21, acc22, acc23, acc24, acc25, acc26, acc27},
    };
    for (std::size_t b = 0; b < nj; ++b) {
        for (std::size_t a = 0; a < NI; ++a) {
            double* o = out + b * ldo + 8 * (v + a);
            const __m512d sum = _mm512_add_pd(_mm512_maskz_loadu_pd(masks[a], o), acc[a][b]);
            _mm512_mask_storeu_pd(o, masks[a], sum);
        }
    }
}

#undef DORQUIN_GRAM_COLUMN

/// Vectors per band from vector v on: up to three, but four left go as two bands of two (a
/// tile of one loads as much per product as it multiplies).
std::size_t band_vectors(std::size_t v, std::size_t n_vectors) {
    const std::size_t left = n_vectors - v;
    return left == 4 ? 2 : std::min(kTileVectors, left);
}

}  // namespace

bool row_gram_available(std::size_t p) {
    return p >= 1 && p <= kMaxRowGramColumns && cpu_has_avx512();
}

double* panel_chunk(std::vector<double>& buffer, std::size_t p) {
    constexpr std::size_t kLine = 64;
    buffer.assign(panel_chunk_size(p) + kLine / sizeof(double), 0.0);
    const std::size_t skip =
        (kLine - reinterpret_cast<std::uintptr_t>(buffer.data()) % kLine) % kLine / sizeof(double);
    return buffer.data() + skip;
}

void row_gram_panels(const double* P, std::size_t rows, std::size_t p, double* G, std::size_t ldg) {
    const std::size_t n_vectors = (p + 7) / 8;
    // A band of row vectors meets the column groups left of it in turn: the band's panels stay
    // in L1 while each group's panel streams past them.
    for (std::size_t v = 0, ni = 0; v < n_vectors; v += ni) {
        ni = band_vectors(v, n_vectors);
        __mmask8 masks[kTileVectors] = {0, 0, 0};
        for (std::size_t a = 0; a < ni; ++a) {
            const std::size_t lanes = p - 8 * (v + a);
            masks[a] = lanes >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << lanes) - 1);
        }
        for (std::size_t g = 0; g < v + ni; ++g) {
            // Rows of G from the group's own columns on: the lower triangle.
            const std::size_t first = std::max(v, g), tile = v + ni - first;
            const __mmask8* tile_masks = masks + (first - v);
            const std::size_t nj = std::min<std::size_t>(8, p - 8 * g);
            double* out = G + 8 * g * ldg;
            if (tile == 3) {
                panel_tile<3>(P, rows, first, g, nj, tile_masks, out, ldg);
            } else if (tile == 2) {
                panel_tile<2>(P, rows, first, g, nj, tile_masks, out, ldg);
            } else {
                panel_tile<1>(P, rows, first, g, nj, tile_masks, out, ldg);
            }
        }
    }
}

void row_gram_accumulate(const double* R, std::size_t count, std::size_t p, double* G,
                         std::size_t ldg) {
    thread_local std::vector<double> buffer;
    double* panels = panel_chunk(buffer, p);
    for (std::size_t start = 0; start < count; start += kPanelRows) {
        const std::size_t rows = std::min(kPanelRows, count - start);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < p; ++c) {
                panels[panel_index(r, c)] = R[(start + r) * p + c];
            }
        }
        row_gram_panels(panels, rows, p, G, ldg);
    }
}

}  // namespace dorquin
