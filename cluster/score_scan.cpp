#include "cluster/score_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/cpu_features.h"

// GCC 12's AVX-512 headers set some intrinsics' unused pass-through operand to an undefined
// value, which -W(maybe-)uninitialized reports inside the header (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace dorquin {

namespace {

/// Position of the first `best_score` and the count within the window, shared by both paths.
ScoreScan finish_scan(const double* scores, std::size_t k, double best_score, double window) {
    std::size_t best = 0;
    while (best + 1 < k && !(scores[best] == best_score)) {
        ++best;
    }
    std::size_t close = 0;
    for (std::size_t i = 0; i < k; ++i) {
        close += scores[i] - best_score <= window ? 1 : 0;
    }
    return {best_score, best, close};
}

DORQUIN_AVX512 ScoreScan scan_scores_avx512(const double* scores, std::size_t k, double window) {
    const std::size_t full = k / 8 * 8;
    const __mmask8 tail = static_cast<__mmask8>((1u << (k - full)) - 1u);
    const __m512d infinity = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    // One pass keeps, lane by lane, the smallest score with its first index and the second
    // smallest. NaN scores compare false and pass by: max(low, s) is s when s is NaN, and
    // min(s, second) then keeps second.
    __m512d low = infinity, second = infinity;
    __m512i where = _mm512_setzero_si512();
    const __m512i lane_index = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    for (std::size_t j = 0; j < k; j += 8) {
        const __mmask8 lanes = j < full ? static_cast<__mmask8>(0xff) : tail;
        const __m512d s = _mm512_mask_loadu_pd(infinity, lanes, scores + j);
        const __mmask8 lower = _mm512_cmp_pd_mask(s, low, _CMP_LT_OQ);
        second = _mm512_min_pd(_mm512_max_pd(low, s), second);
        low = _mm512_mask_mov_pd(low, lower, s);
        where = _mm512_mask_mov_epi64(
            where, lower,
            _mm512_add_epi64(lane_index, _mm512_set1_epi64(static_cast<long long>(j))));
    }
    const double best_score = _mm512_reduce_min_pd(low);
    const __m512d best_lanes = _mm512_set1_pd(best_score);
    // The usual case: the best in a single lane, and every other score (the other lanes'
    // smallest and that lane's second) further than the window from it, so it is the only one
    // within the window; subtraction keeps the order, so checking the runner-up suffices.
    const __mmask8 at_best = _mm512_cmp_pd_mask(low, best_lanes, _CMP_EQ_OQ);
    if (window >= 0.0 && best_score < std::numeric_limits<double>::infinity() &&
        __builtin_popcount(at_best) == 1) {
        const double runner_up = _mm512_reduce_min_pd(_mm512_mask_blend_pd(at_best, low, second));
        if (runner_up - best_score > window) {
            alignas(64) long long index[8];
            _mm512_store_si512(index, where);
            return {best_score, static_cast<std::size_t>(index[__builtin_ctz(at_best)]), 1};
        }
    }
    // Ties or a close runner-up: the first index of the best and the count, from a second pass.
    const __m512d window_lanes = _mm512_set1_pd(window);
    std::size_t best = k, close = 0;
    for (std::size_t j = 0; j < k; j += 8) {
        const __mmask8 lanes = j < full ? static_cast<__mmask8>(0xff) : tail;
        const __m512d s = _mm512_mask_loadu_pd(infinity, lanes, scores + j);
        const __mmask8 equal = _mm512_mask_cmp_pd_mask(lanes, s, best_lanes, _CMP_EQ_OQ);
        if (best == k && equal != 0) {
            best = j + static_cast<std::size_t>(__builtin_ctz(equal));
        }
        const __mmask8 near =
            _mm512_mask_cmp_pd_mask(lanes, _mm512_sub_pd(s, best_lanes), window_lanes, _CMP_LE_OQ);
        close += static_cast<std::size_t>(__builtin_popcount(near));
    }
    return {best_score, best == k ? 0 : best, close};
}

/// settle_score_rows() for rows first .. first + 7 (all present): a lane per row, so the
/// smallest score, its first index and the runner-up come without reductions across lanes.
DORQUIN_AVX512 void settle_eight_rows(const double* table, std::size_t k, const double* windows,
                                      std::size_t* best, unsigned char* settled) {
    const auto row = [k](long long r) { return r * static_cast<long long>(k); };
    const __m512i offsets =
        _mm512_set_epi64(row(7), row(6), row(5), row(4), row(3), row(2), row(1), 0);
    const __m512d infinity = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    __m512d low = infinity, second = infinity;
    __m512i where = _mm512_setzero_si512();
    // As in scan_scores_avx512: a NaN score compares false and leaves both as they were.
    const __m512d first = _mm512_i64gather_pd(offsets, table, 8);
    const __mmask8 first_nan = _mm512_cmp_pd_mask(first, first, _CMP_UNORD_Q);
    for (std::size_t j = 0; j < k; ++j) {
        const __m512d s = j == 0 ? first : _mm512_i64gather_pd(offsets, table + j, 8);
        const __mmask8 lower = _mm512_cmp_pd_mask(s, low, _CMP_LT_OQ);
        second = _mm512_min_pd(_mm512_max_pd(low, s), second);
        low = _mm512_mask_mov_pd(low, lower, s);
        where = _mm512_mask_mov_epi64(where, lower, _mm512_set1_epi64(static_cast<long long>(j)));
    }
    const __m512d window = _mm512_loadu_pd(windows);
    // A tie leaves second equal to low, so the gap test also rules ties out.
    const __mmask8 clear =
        _mm512_cmp_pd_mask(window, _mm512_setzero_pd(), _CMP_GE_OQ) &
        _mm512_cmp_pd_mask(low, infinity, _CMP_LT_OQ) &
        _mm512_cmp_pd_mask(low, _mm512_sub_pd(_mm512_setzero_pd(), infinity), _CMP_GT_OQ) &
        _mm512_cmp_pd_mask(_mm512_sub_pd(second, low), window, _CMP_GT_OQ) &
        static_cast<__mmask8>(~first_nan);
    alignas(64) long long index[8];
    _mm512_store_si512(index, where);
    for (int r = 0; r < 8; ++r) {
        const bool done = (clear >> r) & 1u;
        settled[r] = done ? 1 : 0;
        if (done) {
            best[r] = static_cast<std::size_t>(index[r]);
        }
    }
}

}  // namespace

void settle_score_rows(const double* table, std::size_t count, std::size_t k, const double* windows,
                       std::size_t* best, unsigned char* settled) {
    std::size_t r = 0;
    if (k > 0 && k <= kMaxBulkScores && cpu_has_avx512()) {
        for (; r + 8 <= count; r += 8) {
            settle_eight_rows(table + r * k, k, windows + r, best + r, settled + r);
        }
    }
    std::fill(settled + r, settled + count, static_cast<unsigned char>(0));
}

ScoreScan scan_scores_portable(const double* scores, std::size_t k, double window) {
    // Four independent chains of selects: a branch per score mispredicts often while the
    // running minimum still moves.
    double low[4] = {scores[0], scores[0], scores[0], scores[0]};
    std::size_t j = 1;
    for (; j + 4 <= k; j += 4) {
        for (std::size_t u = 0; u < 4; ++u) {
            low[u] = scores[j + u] < low[u] ? scores[j + u] : low[u];
        }
    }
    for (; j < k; ++j) {
        low[0] = scores[j] < low[0] ? scores[j] : low[0];
    }
    const double best_score = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    return finish_scan(scores, k, best_score, window);
}

ScoreScan scan_scores(const double* scores, std::size_t k, double window) {
    return cpu_has_avx512() ? scan_scores_avx512(scores, k, window)
                            : scan_scores_portable(scores, k, window);
}

}  // namespace dorquin
