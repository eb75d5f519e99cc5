#include <pybind11/pybind11.h>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "core/thread_limit.h"

#ifndef DORQUIN_VERSION
#error "DORQUIN_VERSION must be defined by the build"
#endif

// Plain C entry points for threadpoolctl, which finds this module by its file name and calls
// them through ctypes; exported despite the module's hidden default visibility.
extern "C" {

__attribute__((visibility("default"))) int dorquin_engine_get_num_threads(void) {
    return dorquin::max_threads();
}

__attribute__((visibility("default"))) void dorquin_engine_set_num_threads(int n_threads) {
    dorquin::set_max_threads(n_threads);
}

__attribute__((visibility("default"))) const char* dorquin_engine_version(void) {
    return DORQUIN_VERSION;
}
}

namespace dorquin::engine {

void register_threads(py::module_& m) {
    m.def("get_num_threads", &max_threads,
          "Process cap on the threads of one engine call (what threadpoolctl reports).");
    m.def("set_num_threads", &set_max_threads, py::arg("n_threads"),
          "Sets the process cap; n_threads <= 0 restores the machine's default.");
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
