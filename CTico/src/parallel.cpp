#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tico {

int threadCount(int threads) {
    if (threads > 0) return std::min(threads, 64);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(std::min(online, 64L)) : 4;
}

int workerCount(int64_t units, int threads) { return int(std::clamp<int64_t>(units, 1, threadCount(threads))); }

void parallelFor(int64_t units, int threads, const std::function<void(int64_t, int)>& body) {
    if (units <= 0) return;
    const int n = workerCount(units, threads);
    std::atomic<int64_t> next{0};
    auto worker = [&](int id) {
        for (int64_t unit; (unit = next.fetch_add(1, std::memory_order_relaxed)) < units;) body(unit, id);
    };
    if (n == 1) {
        worker(0);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(size_t(n - 1));
    for (int i = 1; i < n; ++i) pool.emplace_back(worker, i);
    worker(0);
    for (auto& t : pool) t.join();
}

void parallelFor(int64_t units, int threads, const std::function<void(int64_t)>& body) {
    parallelFor(units, threads, [&](int64_t unit, int) { body(unit); });
}

} // namespace tico
