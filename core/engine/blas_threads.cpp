/*
 * Holds OpenBLAS at one thread while scopes are open, counting them under a mutex because the
 * library's thread count is process-wide.
 */
#include "core/engine/blas_threads.h"

#include <cblas.h>

#include <mutex>

namespace dorquin {

namespace {

std::mutex scope_mutex;
int open_scopes = 0;
int saved_threads = 1;

}  // namespace

SingleThreadedBlas::SingleThreadedBlas() {
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (open_scopes++ == 0) {
        // Read before it is lowered; a nested scope would only see 1.
        saved_threads = openblas_get_num_threads();
        if (saved_threads != 1) {
            openblas_set_num_threads(1);
        }
    }
}

SingleThreadedBlas::~SingleThreadedBlas() {
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (--open_scopes == 0 && saved_threads != 1) {
        openblas_set_num_threads(saved_threads);
    }
}

}  // namespace dorquin
