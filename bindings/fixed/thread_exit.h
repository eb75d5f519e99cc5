#pragma once

#include <pybind11/pybind11.h>

#include "core/thread_limit.h"

namespace dorquin::bindings {

/// Registers with Python's atexit a call that waits for oneTBB's worker threads, so they are
/// gone before the interpreter exits and the process's exit handlers run.
inline void join_worker_threads_at_exit() {
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([] { dorquin::join_worker_threads(); }));
}

}  // namespace dorquin::bindings
