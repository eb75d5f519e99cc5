#pragma once

#include <cstddef>

namespace dorquin {

/// A parallel loop that does nothing but poll: `n_tasks` tasks, each calling check_interrupt()
/// until `seconds` have passed. Returns how many tasks ran to the end; throws Interrupted when
/// stopped. It exists to exercise the interrupt path (scope on the calling thread, cancellation
/// on the workers) end to end, from native tests and from Python through the engine.
std::size_t poll_until_interrupted(double seconds, std::size_t n_tasks);

}  // namespace dorquin
