#pragma once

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

}  // namespace dorquin
