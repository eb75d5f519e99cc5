#include "core/interrupt.h"

#include <oneapi/tbb/task_group.h>

#include <ctime>
#include <utility>

namespace dorquin {

namespace {

// The scope installed on this thread, if any; worker threads never have one.
thread_local InterruptScope* active_scope = nullptr;

// The coarse clock costs a few nanoseconds per read even where the precise one costs tens (a
// virtual machine without a fast clock source), so every poll can read it: a poll that comes
// after a long block of work sees the time that passed.
std::chrono::nanoseconds coarse_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Its lag behind real time, at most one step; added to every period so that two calls of the
// callback stay at least a period apart.
std::chrono::nanoseconds coarse_step() {
    static const std::chrono::nanoseconds step = [] {
        timespec resolution{};
        clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
        return std::chrono::seconds(resolution.tv_sec) +
               std::chrono::nanoseconds(resolution.tv_nsec);
    }();
    return step;
}

}  // namespace

InterruptScope::InterruptScope(std::function<bool()> should_stop,
                               std::chrono::steady_clock::duration period)
    : should_stop_(std::move(should_stop)),
      wait_(period > period.zero()
                ? std::chrono::duration_cast<std::chrono::nanoseconds>(period) + coarse_step()
                : std::chrono::nanoseconds::zero()),
      next_check_(coarse_now() + wait_),
      previous_(active_scope) {
    active_scope = this;
}

InterruptScope::~InterruptScope() {
    active_scope = previous_;
}

bool InterruptScope::poll() {
    if (stopped_) {
        return true;
    }
    if (coarse_now() < next_check_) {
        return false;
    }
    stopped_ = should_stop_();
    // Measured after the callback, so a slow callback cannot take most of the time.
    next_check_ = coarse_now() + wait_;
    return stopped_;
}

void check_interrupt() {
    if (active_scope != nullptr && active_scope->poll()) {
        throw Interrupted();
    }
    // Also on the installing thread: another task of the same algorithm may have failed.
    if (tbb::is_current_task_group_canceling()) {
        throw Interrupted();
    }
}

}  // namespace dorquin
