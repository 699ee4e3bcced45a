/*
 * Hands out large aligned buffers and keeps released ones in a process-wide pool for reuse. The
 * constructor takes the smallest idle block that is big enough, or else allocates one; the
 * destructor returns the block and evicts the longest-idle ones while the pool exceeds its limit.
 * One mutex guards the list and its byte total.
 */
#include "scratch.hpp"

#include <cstdlib>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace tico {
namespace {

constexpr size_t kAlign = size_t(2) << 20;  // huge-page sized, fewer faults on first touch
constexpr size_t kIdleLimit = size_t(1) << 30;  // idle bytes kept for later calls

struct Block {
    void* data;
    size_t size;
};

struct Pool {
    std::mutex mu;
    std::vector<Block> idle;  // most recently released last
    size_t idleBytes = 0;
    ~Pool() {
        for (const Block& b : idle) std::free(b.data);
    }
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

Scratch::Scratch(size_t bytes) {
    // Rounds up to a multiple of kAlign, so 3 MiB becomes 4 MiB.
    const size_t size = (bytes + kAlign - 1) / kAlign * kAlign;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        size_t best = p.idle.size();
        for (size_t i = 0; i < p.idle.size(); ++i)
            if (p.idle[i].size >= size && (best == p.idle.size() || p.idle[i].size < p.idle[best].size)) best = i;
        if (best < p.idle.size()) {
            // A reused block still holds its last user's data and keeps its full size.
            data_ = p.idle[best].data;
            size_ = p.idle[best].size;
            p.idleBytes -= size_;
            p.idle.erase(p.idle.begin() + long(best));
            return;
        }
    }
    data_ = std::aligned_alloc(kAlign, size);
    if (!data_) return;
    size_ = size;
    madvise(data_, size_, MADV_HUGEPAGE);
}

Scratch::~Scratch() {
    if (!data_) return;
    std::vector<void*> drop;
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mu);
        p.idle.push_back({data_, size_});
        p.idleBytes += size_;
        while (p.idleBytes > kIdleLimit) {
            drop.push_back(p.idle.front().data);
            p.idleBytes -= p.idle.front().size;
            p.idle.erase(p.idle.begin());
        }
    }
    // Freed after the lock is released, so other threads need not wait.
    for (void* p : drop) std::free(p);
}

}  // namespace tico
