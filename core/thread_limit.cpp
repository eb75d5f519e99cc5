#include "core/thread_limit.h"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <atomic>

namespace dorquin {

namespace {

int default_threads() {
    return std::max(1, tbb::info::default_concurrency());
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

int resolve_threads(int requested) {
    const int cap = max_threads();
    return requested <= 0 ? cap : std::min(requested, cap);
}

}  // namespace dorquin
