#include "core/interrupt.h"

#include <oneapi/tbb/task_group.h>

#include <utility>

namespace dorquin {

namespace {

// The scope installed on this thread, if any; worker threads never have one.
thread_local InterruptScope* active_scope = nullptr;

}  // namespace

InterruptScope::InterruptScope(std::function<bool()> should_stop,
                               std::chrono::steady_clock::duration period)
    : should_stop_(std::move(should_stop)),
      period_(period),
      next_check_(std::chrono::steady_clock::now() + period),
      last_read_(next_check_ - period),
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
    // Reading the clock can cost more than the loop body between two polls (70 ns in a virtual
    // machine without a fast clock source), so it is read once every `stride_` polls: the
    // stride doubles while that many polls take under a sixteenth of the period, and falls back
    // to 1 once they take longer than the period.
    if (--countdown_ > 0) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto since_last_read = now - last_read_;
    last_read_ = now;
    if (since_last_read > period_) {
        stride_ = 1;
    } else if (since_last_read < period_ / 16 && stride_ < kMaxStride) {
        stride_ *= 2;
    }
    countdown_ = stride_;
    if (now < next_check_) {
        return false;
    }
    stopped_ = should_stop_();
    // Measured after the callback, so a slow callback cannot take most of the time.
    next_check_ = std::chrono::steady_clock::now() + period_;
    last_read_ = next_check_ - period_;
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
