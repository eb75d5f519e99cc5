#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/engine/histogram_tree.h"

namespace dorquin {

// The weight of sample i of class cls in one tree, in the forms the grower is compiled for:
// the common cases skip the multiplications by one.

/// Unit weights: no sample_weight, bootstrap or class factors.
struct UnitWeight {
    double operator()(std::size_t, std::int32_t) const { return 1.0; }
};

/// Bootstrap counts only: the forest's default.
struct CountWeight {
    const std::uint8_t* counts;
    double operator()(std::size_t i, std::int32_t) const { return counts[i]; }
};

struct GeneralWeight {
    SampleWeighting weighting;
    double operator()(std::size_t i, std::int32_t cls) const {
        double w = weighting.sample_weight != nullptr ? weighting.sample_weight[i] : 1.0;
        if (weighting.counts != nullptr) {
            w *= weighting.counts[i];
        }
        if (weighting.class_factor != nullptr) {
            w *= weighting.class_factor[cls];
        }
        return w;
    }
};

}  // namespace dorquin
