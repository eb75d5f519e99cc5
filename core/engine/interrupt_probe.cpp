/*
 * Keeps a set of parallel tasks spinning on check_interrupt() until a shared deadline and counts
 * those that reach it.
 */
#include "core/engine/interrupt_probe.h"

#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <chrono>

#include "core/interrupt.h"

namespace dorquin {

std::size_t poll_until_interrupted(double seconds, std::size_t n_tasks) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    std::atomic<std::size_t> finished{0};
    // One task per index, so the calling thread and the workers each hold a task.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_tasks, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t task = range.begin(); task != range.end(); ++task) {
                // The deadline is fixed before the loop starts, so a task that begins after it
                // polls zero times and still counts as finished.
                while (std::chrono::steady_clock::now() < deadline) {
                    check_interrupt();
                }
                // Relaxed order is enough: parallel_for returns after its tasks are done, which
                // makes their increments visible to the load.
                finished.fetch_add(1, std::memory_order_relaxed);
            }
        },
        tbb::simple_partitioner());
    return finished.load();
}

}  // namespace dorquin
