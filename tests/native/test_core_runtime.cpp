// Matrix views, the interrupt poll and the thread arenas: the runtime every engine call uses.

#include <cblas.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/interrupt.h"
#include "core/engine/interrupt_probe.h"
#include "core/matrix_view.h"
#include "core/thread_limit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The 2 x 3 matrix [[1, 2, 3], [4, 5, 6]] in both storage orders.
const std::vector<double> kRowMajor = {1, 2, 3, 4, 5, 6};
const std::vector<double> kColMajor = {1, 4, 2, 5, 3, 6};

TEST(MatrixView, BothLayoutsReadTheSameMatrix) {
    const dorquin::MatrixView c{kRowMajor.data(), 2, 3, dorquin::Layout::RowMajor};
    const dorquin::MatrixView f{kColMajor.data(), 2, 3, dorquin::Layout::ColMajor};
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            SCOPED_TRACE(testing::Message() << "(" << i << ", " << j << ")");
            EXPECT_EQ(c(i, j), 1.0 + 3.0 * i + j);
            EXPECT_EQ(f(i, j), c(i, j));
            EXPECT_EQ(c.transposed()(j, i), c(i, j));
            EXPECT_EQ(f.transposed()(j, i), c(i, j));
        }
    }
    EXPECT_EQ(c.leading_dimension(), 3u);
    EXPECT_EQ(f.leading_dimension(), 2u);
    EXPECT_EQ(c.transposed().layout, dorquin::Layout::ColMajor);
}

TEST(MatrixView, BlasReadsEitherLayoutInPlace) {
    // X v and X^T u computed by BLAS from the view's own layout flags, against hand products.
    const std::vector<double> v = {1, -1, 2}, u = {2, -1};
    for (const auto& view :
         {dorquin::MatrixView{kRowMajor.data(), 2, 3, dorquin::Layout::RowMajor},
          dorquin::MatrixView{kColMajor.data(), 2, 3, dorquin::Layout::ColMajor}}) {
        SCOPED_TRACE(view.layout == dorquin::Layout::RowMajor ? "C order" : "F order");
        std::vector<double> Xv(2), Xtu(3), XXt(4);
        const int ld = static_cast<int>(view.leading_dimension());
        cblas_dgemv(view.cblas_layout(), CblasNoTrans, 2, 3, 1.0, view.data, ld, v.data(), 1, 0.0,
                    Xv.data(), 1);
        cblas_dgemv(view.cblas_layout(), CblasTrans, 2, 3, 1.0, view.data, ld, u.data(), 1, 0.0,
                    Xtu.data(), 1);
        EXPECT_EQ(Xv, (std::vector<double>{5, 11}));
        EXPECT_EQ(Xtu, (std::vector<double>{-2, -1, 0}));
        // X X^T in a row-major call, whatever the view's layout.
        cblas_dgemm(CblasRowMajor, view.transpose_for(CblasRowMajor),
                    view.transpose_for(CblasRowMajor) == CblasNoTrans ? CblasTrans : CblasNoTrans,
                    2, 2, 3, 1.0, view.data, ld, view.data, ld, 0.0, XXt.data(), 2);
        EXPECT_EQ(XXt, (std::vector<double>{14, 32, 32, 77}));
    }
}

TEST(InterruptPoll, DoesNothingWithoutAScope) {
    for (int i = 0; i < 1000; ++i) {
        dorquin::check_interrupt();
    }
}

TEST(InterruptPoll, CallsTheCallbackAtMostOncePerPeriod) {
    int calls = 0;
    long polls = 0;
    const auto period = 20ms;
    const auto start = Clock::now();
    {
        dorquin::InterruptScope scope([&] { return ++calls, false; }, period);
        while (Clock::now() - start < 120ms) {
            dorquin::check_interrupt();
            ++polls;
        }
    }
    const auto elapsed = Clock::now() - start;
    // Consecutive calls are at least one period apart, the first one period after the start.
    EXPECT_LE(calls, elapsed / period);
    EXPECT_GE(calls, 1);
    EXPECT_GT(polls, 10 * calls);
}

TEST(InterruptPoll, SlowPollsAfterFastOnesStillReachTheCallback) {
    // After a burst of fast polls, polls that come slowly (long blocks of work) must still
    // notice the time that passed within a few of them.
    bool stop = false;
    dorquin::InterruptScope scope([&] { return stop; }, 5ms);
    const auto start = Clock::now();
    while (Clock::now() - start < 50ms) {
        dorquin::check_interrupt();
    }
    stop = true;
    int slow_polls = 0;
    try {
        for (; slow_polls < 1000; ++slow_polls) {
            std::this_thread::sleep_for(1ms);
            dorquin::check_interrupt();
        }
    } catch (const dorquin::Interrupted&) {
    }
    EXPECT_LE(slow_polls, 20);
}

TEST(InterruptPoll, ThrowsOnceAskedAndKeepsThrowingWithoutAskingAgain) {
    int calls = 0;
    dorquin::InterruptScope scope([&] { return ++calls, true; }, 0ms);
    EXPECT_THROW(dorquin::check_interrupt(), dorquin::Interrupted);
    EXPECT_THROW(dorquin::check_interrupt(), dorquin::Interrupted);
    EXPECT_EQ(calls, 1);
}

TEST(InterruptPoll, NestedScopeRestoresTheOuterOne) {
    int outer_calls = 0, inner_calls = 0;
    dorquin::InterruptScope outer([&] { return ++outer_calls, false; }, 0ms);
    {
        dorquin::InterruptScope inner([&] { return ++inner_calls, false; }, 0ms);
        dorquin::check_interrupt();
    }
    dorquin::check_interrupt();
    EXPECT_EQ(inner_calls, 1);
    EXPECT_EQ(outer_calls, 1);
}

TEST(InterruptPoll, OtherThreadsNeverCallTheCallback) {
    std::atomic<int> calls{0};
    dorquin::InterruptScope scope([&] { return ++calls, true; }, 0ms);
    std::thread other([] {
        for (int i = 0; i < 1000; ++i) {
            dorquin::check_interrupt();  // no scope there: must neither ask nor throw
        }
    });
    other.join();
    EXPECT_EQ(calls.load(), 0);
}

TEST(InterruptPoll, CancelsWorkerTasksOfAParallelLoop) {
    const int threads = tbb::info::default_concurrency();
    if (threads < 2) {
        GTEST_SKIP() << "one hardware thread: no worker to cancel";
    }
    // Tasks spin on the poll until interrupted (with a far deadline as a guard against a hang).
    // The callback stops the loop once two threads are inside it, so a worker is always running
    // when the calling thread throws, and must leave through its own poll.
    std::mutex mutex;
    std::set<std::thread::id> inside;
    std::atomic<int> interrupted_tasks{0}, timed_out_tasks{0};
    const auto guard = Clock::now() + 30s;
    const auto caller = std::this_thread::get_id();
    auto stop_when_shared = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return inside.size() >= 2;
    };
    auto spin_task = [&](int) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            inside.insert(std::this_thread::get_id());
        }
        try {
            while (Clock::now() < guard) {
                dorquin::check_interrupt();
            }
            ++timed_out_tasks;
        } catch (const dorquin::Interrupted&) {
            ++interrupted_tasks;
            throw;
        }
    };
    dorquin::InterruptScope scope(stop_when_shared, 1ms);
    EXPECT_THROW(dorquin::run_with_threads(2, [&] { tbb::parallel_for(0, 64, spin_task); }),
                 dorquin::Interrupted);
    EXPECT_EQ(timed_out_tasks.load(), 0);
    EXPECT_GE(interrupted_tasks.load(), 2);  // the caller's task and at least one worker's
    EXPECT_EQ(inside.size(), 2u);
    EXPECT_TRUE(inside.count(caller));
}

TEST(InterruptPoll, ProbeRunsToTheEndWhenNobodyInterrupts) {
    EXPECT_EQ(dorquin::run_with_threads(2, [] { return dorquin::poll_until_interrupted(0.01, 4); }),
              4u);
}

struct ThreadCase {
    const char* name;
    int cap;        // set_max_threads argument
    int requested;  // run_with_threads argument
    int expected;   // -1: the machine's default concurrency
};

TEST(ThreadLimit, ArenaSizeIsTheRequestWithinTheProcessCap) {
    const int machine = tbb::info::default_concurrency();
    const ThreadCase cases[] = {
        {"default cap, all", 0, 0, -1},     {"default cap, one", 0, 1, 1},
        {"default cap, more", 0, 1000, -1}, {"cap one, all", 1, 0, 1},
        {"cap one, two", 1, 2, 1},          {"negative request means all", 1, -3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dorquin::set_max_threads(c.cap);
        const int expected = c.expected < 0 ? machine : c.expected;
        EXPECT_EQ(dorquin::resolve_threads(c.requested), expected);
        EXPECT_EQ(dorquin::run_with_threads(c.requested,
                                            [] { return tbb::this_task_arena::max_concurrency(); }),
                  expected);
    }
    dorquin::set_max_threads(0);
    EXPECT_EQ(dorquin::max_threads(), machine);
}

TEST(ThreadLimit, OneThreadArenaRunsEveryTaskOnTheCaller) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    dorquin::run_with_threads(1, [&] {
        tbb::parallel_for(0, 256, [&](int) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(std::this_thread::get_id());
        });
    });
    EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
