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

void parallelFor(int64_t units, int threads, const std::function<void(int64_t)>& body) {
    if (units <= 0) return;
    const int n = int(std::min<int64_t>(threadCount(threads), units));
    std::atomic<int64_t> next{0};
    auto worker = [&] {
        for (int64_t unit; (unit = next.fetch_add(1, std::memory_order_relaxed)) < units;) body(unit);
    };
    if (n == 1) {
        worker();
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(size_t(n - 1));
    for (int i = 1; i < n; ++i) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
}

} // namespace tico
