#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace dorquin {

/// Columns of a symmetric n x n matrix (the signed kernel matrix of an SVM dual) kept in a
/// memory budget, least recently used first out.
///
/// Each column is held as a prefix: the solver asks for the entries of the rows still active
/// (the first `length` positions), and a later request for a longer prefix extends the column
/// rather than recomputing it. Entries are floats, as in libsvm: half the memory of doubles,
/// so twice the columns for the same `cache_size`, and the solver's tolerance (1e-3 by default)
/// is far above float rounding.
///
/// The budget counts column entries only; it is raised to at least two full columns, the two
/// a solver step holds at once.
class KernelColumnCache {
  public:
    /// A column's storage: `data` has room for the requested length, and its first `filled`
    /// entries are already valid (0 when the column was not cached).
    struct Column {
        float* data;
        std::size_t filled;
    };

    /// n: matrix order; budget_bytes: memory the entries may take.
    KernelColumnCache(std::size_t n, std::size_t budget_bytes);

    /// Column `index` with room for `length` entries, now the most recently used. Evicts least
    /// recently used columns to make room; the one returned by the previous call survives.
    /// The pointer stays valid until the next call of column() or swap_index().
    Column column(std::size_t index, std::size_t length);

    /// Exchanges positions i and j of the matrix: the columns swap, and so do entries i and j
    /// of every cached column. A cached column that holds only one of the two entries is
    /// dropped, since the other one was never computed.
    void swap_index(std::size_t i, std::size_t j) { swap_indices({{i, j}}); }

    /// swap_index() for each pair in turn, walking each cached column once for all of them.
    void swap_indices(const std::vector<std::pair<std::size_t, std::size_t>>& swaps);

    /// Entries the budget allows, and entries held now.
    std::size_t capacity() const { return capacity_; }
    std::size_t used() const { return used_; }
    /// Entries of column `index` currently held (0 when not cached).
    std::size_t cached_length(std::size_t index) const { return entries_[index].length; }

  private:
    struct FreeDeleter {
        void operator()(float* p) const { std::free(p); }
    };
    struct Entry {
        std::unique_ptr<float[], FreeDeleter> data;
        std::size_t length = 0;
        std::size_t prev = 0, next = 0;  // neighbours in the recency list while cached
    };

    void unlink(std::size_t index);
    void link_most_recent(std::size_t index);
    void evict(std::size_t index);

    std::vector<Entry> entries_;  // n columns and the list head at index n
    std::size_t capacity_;
    std::size_t used_ = 0;
};

}  // namespace dorquin
