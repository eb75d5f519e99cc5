#include <pybind11/pybind11.h>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "core/thread_limit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#ifndef DORQUIN_VERSION
#error "DORQUIN_VERSION must be defined by the build"
#endif

namespace dorquin::engine {

namespace {

// A process pool with one worker per core (joblib's loky, dask's nanny, ...) gives each worker
// its share of the cores in OMP_NUM_THREADS; without following it, n workers would each start
// a thread per core. Of a nested list ("4,2") the outer level counts; anything else is ignored.
int thread_limit_from_environment() {
    const char* value = std::getenv("OMP_NUM_THREADS");
    if (value == nullptr) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    if (end == value || errno != 0 || n <= 0 || (*end != '\0' && *end != ',')) {
        return 0;
    }
    return static_cast<int>(std::min<long>(n, max_threads()));
}

// Read once, when the module loads: the cap that set_num_threads(0) restores.
int default_cap = 0;

void set_thread_cap(int n_threads) {
    set_max_threads(n_threads > 0 ? n_threads : default_cap);
}

}  // namespace

}  // namespace dorquin::engine

// Plain C entry points for threadpoolctl, which finds this module by its file name and calls
// them through ctypes; exported despite the module's hidden default visibility.
extern "C" {

__attribute__((visibility("default"))) int dorquin_engine_get_num_threads(void) {
    return dorquin::max_threads();
}

__attribute__((visibility("default"))) void dorquin_engine_set_num_threads(int n_threads) {
    dorquin::engine::set_thread_cap(n_threads);
}

__attribute__((visibility("default"))) const char* dorquin_engine_version(void) {
    return DORQUIN_VERSION;
}
}

namespace dorquin::engine {

void register_threads(py::module_& m) {
    default_cap = thread_limit_from_environment();
    set_thread_cap(0);
    m.def("get_num_threads", &max_threads,
          "Process cap on the threads of one engine call (what threadpoolctl reports).");
    m.def("set_num_threads", &set_thread_cap, py::arg("n_threads"),
          "Sets the process cap; n_threads <= 0 restores the default: the machine's cores, or "
          "OMP_NUM_THREADS when the process started with it set.");
    m.def(
        "effective_num_threads",
        [](int n_threads) {
            return run_released(n_threads, [] { return tbb::this_task_arena::max_concurrency(); });
        },
        py::arg("n_threads") = 0,
        "Threads an engine call asking for n_threads gets, measured inside its arena.");
    m.attr("__version__") = DORQUIN_VERSION;
}

}  // namespace dorquin::engine
