#include "core/thread_limit.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace dorquin {

namespace {

// The default arena's size (the process's CPU mask), not tbb::info::default_concurrency():
// that one loads the NUMA topology library (tbbbind with hwloc), which oneTBB unloads from a
// worker at exit while the main thread may still run its code.
int default_threads() {
    return std::max(1, tbb::this_task_arena::max_concurrency());
}

// 0 stands for "the default", so the cap follows the machine without a static initialiser.
std::atomic<int> thread_cap{0};

}  // namespace

int max_threads() {
    const int cap = thread_cap.load(std::memory_order_relaxed);
    return cap > 0 ? cap : default_threads();
}

void set_max_threads(int n) {
    thread_cap.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

bool join_worker_threads() {
    oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
    return oneapi::tbb::finalize(handle, std::nothrow);
}

int resolve_threads(int requested) {
    const int cap = max_threads();
    return requested <= 0 ? cap : std::min(requested, cap);
}

}  // namespace dorquin
