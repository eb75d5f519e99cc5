#pragma once

#include <oneapi/tbb/task_arena.h>

#include <utility>

namespace dorquin {

/// Process-wide cap on the threads of one computation; starts at the machine's default
/// concurrency. This is what threadpoolctl reads and limits for our pool.
int max_threads();

/// Sets the cap; n <= 0 restores the machine's default concurrency.
void set_max_threads(int n);

/// Threads a computation asking for `requested` gets: min(requested, cap), or the cap when
/// requested <= 0. Always at least 1.
int resolve_threads(int requested);

/// Waits for oneTBB's worker threads to end; false when another user of the runtime still holds
/// it (they then end as oneTBB decides). Called at interpreter exit: left to themselves, the
/// last worker to leave unloads oneTBB's topology library while the exiting main thread may
/// still run its code.
bool join_worker_threads();

/// Runs body() in a oneTBB arena of resolve_threads(n_threads) threads, on the calling thread
/// (which takes the arena's reserved slot), and returns its result. Parallel algorithms inside
/// use at most that many threads. The limit is per call: other computations and libraries
/// sharing the TBB runtime are not affected, unlike with tbb::global_control.
template <class F>
auto run_with_threads(int n_threads, F&& body) -> decltype(body()) {
    tbb::task_arena arena(resolve_threads(n_threads));
    return arena.execute(std::forward<F>(body));
}

}  // namespace dorquin
