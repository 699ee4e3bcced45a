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

std::mutex g_mu;
std::vector<Block> g_idle;  // most recently released last
size_t g_idleBytes = 0;

}  // namespace

Scratch::Scratch(size_t bytes) {
    const size_t size = (bytes + kAlign - 1) / kAlign * kAlign;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        size_t best = g_idle.size();
        for (size_t i = 0; i < g_idle.size(); ++i)
            if (g_idle[i].size >= size && (best == g_idle.size() || g_idle[i].size < g_idle[best].size)) best = i;
        if (best < g_idle.size()) {
            data_ = g_idle[best].data;
            size_ = g_idle[best].size;
            g_idleBytes -= size_;
            g_idle.erase(g_idle.begin() + long(best));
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
        std::lock_guard<std::mutex> lock(g_mu);
        g_idle.push_back({data_, size_});
        g_idleBytes += size_;
        while (g_idleBytes > kIdleLimit) {
            drop.push_back(g_idle.front().data);
            g_idleBytes -= g_idle.front().size;
            g_idle.erase(g_idle.begin());
        }
    }
    for (void* p : drop) std::free(p);
}

}  // namespace tico
