#pragma once

#include <cstddef>
#include <optional>

namespace dorquin {

/// While alive, BLAS calls run on one thread each. Algorithms that call BLAS on small blocks
/// from several oneTBB tasks at once hold one, so that the BLAS library does not start its own
/// threads inside every task (2 tasks x 2 BLAS threads on 2 cores).
///
/// Scopes may be held by several calls at once (nested or on other threads): the first one
/// saves the library's thread count, the last one to end restores it. BLAS calls made meanwhile
/// by other computations of this module also run on one thread; results are unaffected.
class SingleThreadedBlas {
  public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

/// A SingleThreadedBlas for dense linear algebra on a matrix of order at most kMaxOrder, none
/// for larger ones: threads gain little on small factorisations, and the threads such a call
/// wakes keep spinning for a while after it, competing with the next pass over the samples.
class SmallProblemBlas {
  public:
    static constexpr std::size_t kMaxOrder = 512;
    explicit SmallProblemBlas(std::size_t order) {
        if (order <= kMaxOrder) {
            scope_.emplace();
        }
    }

  private:
    std::optional<SingleThreadedBlas> scope_;
};

}  // namespace dorquin
