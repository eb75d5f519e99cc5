#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <cstddef>

namespace dorquin {

/// Loops over the variables of an SVM dual: on the calling thread below
/// kVariableLoopParallelMin variables, else cut into ranges of at least kVariableLoopGrain for
/// the thread arena.
inline constexpr std::size_t kVariableLoopParallelMin = std::size_t{1} << 14;
inline constexpr std::size_t kVariableLoopGrain = 4096;

/// body(begin, end) over [0, n); each variable in exactly one call.
template <class Body>
void for_variables(std::size_t n, const Body& body) {
    if (n < kVariableLoopParallelMin) {
        body(std::size_t{0}, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kVariableLoopGrain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

/// body(begin, end, accumulated) -> accumulated over [0, n), partial results combined by join.
/// join must be associative and commutative in the exact sense (maxima, minima with ties
/// broken by index): then the result does not depend on how the range was split.
template <class T, class Body, class Join>
T reduce_variables(std::size_t n, T identity, const Body& body, const Join& join) {
    if (n < kVariableLoopParallelMin) {
        return body(std::size_t{0}, n, identity);
    }
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, kVariableLoopGrain), identity,
        [&](const tbb::blocked_range<std::size_t>& r, T acc) {
            return body(r.begin(), r.end(), acc);
        },
        join);
}

}  // namespace dorquin
