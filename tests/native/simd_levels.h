#pragma once

#include <gtest/gtest.h>

#include "core/simd/level.h"

// Runs a test body at every vector level this CPU runs, so each level's kernels are compared
// with the portable one on the same machine.

namespace dorquin {

/// body(level) at each level of simd::supported_levels(), portable first, with the level
/// active and named in failures; the level in force before is restored afterwards.
template <class Body>
void at_each_level(const Body& body) {
    const simd::Level before = simd::active_level();
    for (const simd::Level level : simd::supported_levels()) {
        simd::set_level(level);
        SCOPED_TRACE(testing::Message() << "vector level " << simd::level_name(level));
        body(level);
    }
    simd::set_level(before);
}

using simd::fuses_multiply_add;

}  // namespace dorquin
