#include "cluster/engine/packed_scores.h"

#include <algorithm>

#include "core/engine/prefetch.h"

namespace dorquin {
namespace {

/// The packed centres as the kernels read them.
struct CentreTerms {
    const double* terms;  ///< n_features x padded
    const double* bias;   ///< padded
    std::size_t count, padded, n_features;
};

}  // namespace
}  // namespace dorquin

#define DORQUIN_SIMD_BODY "cluster/engine/packed_scores_kernels.inc"
#include "core/simd/for_each_level.h"

namespace dorquin {

namespace {

// Up to here the kernel beat one BLAS product by 1.1 to 2.5 times for 8 to 100 centres; wider
// rows stream from memory either way and the two took about the same time.
constexpr std::size_t kMaxPackedFeatures = 64;

}  // namespace

PackedCentres::PackedCentres(const double* centres, const double* bias_values,
                             std::size_t n_centres, std::size_t features)
    : count(n_centres),
      padded((n_centres + 7) / 8 * 8),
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
    return n_features <= kMaxPackedFeatures && simd::fuses_multiply_add(simd::active_level());
}

void packed_scores(const double* rows, std::size_t n_rows, const PackedCentres& centres,
                   double* table) {
    if (centres.count == 0) {
        return;
    }
    const CentreTerms terms{centres.terms.data(), centres.bias.data(), centres.count,
                            centres.padded, centres.n_features};
    DORQUIN_SIMD_PICK(packed_scores)(rows, n_rows, terms, table);
}

}  // namespace dorquin
