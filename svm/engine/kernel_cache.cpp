#include "svm/engine/kernel_cache.h"

#include <algorithm>
#include <new>
#include <utility>

namespace dorquin {

KernelColumnCache::KernelColumnCache(std::size_t n, std::size_t budget_bytes)
    : entries_(n + 1), capacity_(std::max(budget_bytes / sizeof(float), 2 * n)) {
    Entry& head = entries_[n];
    head.prev = head.next = n;
}

void KernelColumnCache::unlink(std::size_t index) {
    Entry& entry = entries_[index];
    entries_[entry.prev].next = entry.next;
    entries_[entry.next].prev = entry.prev;
}

void KernelColumnCache::link_most_recent(std::size_t index) {
    // The list is circular through the head: head.next is the least recently used column,
    // head.prev the most recently used one.
    const std::size_t head = entries_.size() - 1;
    Entry& entry = entries_[index];
    entry.next = head;
    entry.prev = entries_[head].prev;
    entries_[entry.prev].next = index;
    entries_[head].prev = index;
}

void KernelColumnCache::evict(std::size_t index) {
    Entry& entry = entries_[index];
    unlink(index);
    used_ -= entry.length;
    entry.data.reset();
    entry.length = 0;
}

KernelColumnCache::Column KernelColumnCache::column(std::size_t index, std::size_t length) {
    const std::size_t head = entries_.size() - 1;
    Entry& entry = entries_[index];
    if (entry.length > 0) {
        unlink(index);
    }
    std::size_t filled = std::min(entry.length, length);
    if (entry.length < length) {
        const std::size_t extra = length - entry.length;
        while (used_ + extra > capacity_ && entries_[head].next != head) {
            evict(entries_[head].next);
        }
        void* grown = std::realloc(entry.data.get(), length * sizeof(float));
        if (grown == nullptr) {
            if (entry.length > 0) {
                link_most_recent(index);
            }
            throw std::bad_alloc();
        }
        entry.data.release();
        entry.data.reset(static_cast<float*>(grown));
        filled = entry.length;
        entry.length = length;
        used_ += extra;
    }
    link_most_recent(index);
    return {entry.data.get(), filled};
}

void KernelColumnCache::swap_indices(
    const std::vector<std::pair<std::size_t, std::size_t>>& swaps) {
    // Moving columns between positions and permuting the entries inside each column commute,
    // so the columns move first and then each cached column gets all entry swaps at once,
    // which touches each column's memory once rather than once per swap.
    for (auto [i, j] : swaps) {
        if (i == j) {
            continue;
        }
        for (const std::size_t index : {i, j}) {
            if (entries_[index].length > 0) {
                unlink(index);
            }
        }
        std::swap(entries_[i].data, entries_[j].data);
        std::swap(entries_[i].length, entries_[j].length);
        for (const std::size_t index : {i, j}) {
            if (entries_[index].length > 0) {
                link_most_recent(index);
            }
        }
    }
    const std::size_t head = entries_.size() - 1;
    for (std::size_t h = entries_[head].next; h != head;) {
        Entry& entry = entries_[h];
        const std::size_t next = entry.next;
        float* data = entry.data.get();
        for (auto [i, j] : swaps) {
            const std::size_t low = std::min(i, j), high = std::max(i, j);
            if (entry.length > high) {
                std::swap(data[low], data[high]);
            } else if (entry.length > low) {
                evict(h);  // one of the two entries was never computed
                break;
            }
        }
        h = next;
    }
}

}  // namespace dorquin
