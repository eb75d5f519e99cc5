#pragma once

#include <chrono>
#include <exception>
#include <functional>

namespace dorquin {

/// Thrown by check_interrupt() when the caller asked the running computation to stop.
/// Code between the throw and the binding only unwinds: no partial result is kept.
class Interrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "computation interrupted"; }
};

/// Installs a "should I stop" callback for the computation running on the constructing thread.
///
/// The callback is called only from that thread, from check_interrupt(), at most about once per
/// `period`; it may be slow (re-acquiring an interpreter lock, for instance). Scopes nest: the
/// destructor reinstates the scope that was active before. Not copyable or movable, since
/// check_interrupt() refers to the installed object.
class InterruptScope {
  public:
    static constexpr std::chrono::milliseconds kDefaultPeriod{30};

    explicit InterruptScope(std::function<bool()> should_stop,
                            std::chrono::steady_clock::duration period = kDefaultPeriod);
    ~InterruptScope();

    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    /// Calls the callback when the period has passed since the last call (or since
    /// construction); true once it has asked to stop. Reads a coarse clock (a few nanoseconds).
    bool poll();

  private:
    std::function<bool()> should_stop_;
    std::chrono::nanoseconds wait_;        ///< period plus the coarse clock's step (0 stays 0)
    std::chrono::nanoseconds next_check_;  ///< on the coarse clock
    bool stopped_ = false;
    InterruptScope* previous_;
};

/// Poll point for long loops: put one in every outer iteration and in long parallel bodies.
///
/// On the thread that installed an InterruptScope it asks the scope (throttled by its clock) and
/// throws Interrupted when told to stop. On every thread, oneTBB workers included, it also
/// throws Interrupted when the enclosing task group is being cancelled, which is what happens
/// once any task of the same parallel algorithm has thrown, so every worker unwinds within one
/// poll. Otherwise it does nothing and costs a thread-local read and a oneTBB query.
void check_interrupt();

}  // namespace dorquin
