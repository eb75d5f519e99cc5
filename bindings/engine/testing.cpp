/*
 * Binds a test helper that keeps a parallel loop polling for a chosen time, so that a Python test
 * can interrupt an engine call while it runs through run_released(), as the real entries do.
 */
#include <pybind11/pybind11.h>

#include "bindings/engine/arrays.h"
#include "bindings/engine/register.h"
#include "core/engine/interrupt_probe.h"

namespace dorquin::engine {

void register_testing(py::module_& m) {
    m.def(
        "_poll_until_interrupted",
        [](double seconds, std::size_t n_tasks, int n_threads) {
            return run_released(n_threads,
                                [&] { return poll_until_interrupted(seconds, n_tasks); });
        },
        py::arg("seconds"), py::arg("n_tasks"), py::arg("n_threads") = 0,
        "Test support: a parallel loop of n_tasks tasks that only poll for Ctrl-C until `seconds` "
        "have passed; returns the number of tasks that finished.");
}

}  // namespace dorquin::engine
