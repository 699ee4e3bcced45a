// The codec's thread rule.
#include "../../CTico/src/parallel.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

TEST(TicoThreads, CountFollowsTheRequestWithinLimits) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int processors = online > 0 ? int(std::min(online, 64L)) : 4;
    EXPECT_EQ(tico::threadCount(0), processors);
    EXPECT_EQ(tico::threadCount(-5), processors);
    EXPECT_EQ(tico::threadCount(100), 64);
    EXPECT_EQ(tico::threadCount(3), 3);
}

TEST(TicoThreads, EveryUnitRunsOnce) {
    std::vector<std::atomic<int>> seen(1000);
    tico::parallelFor(1000, 7, [&](int64_t u) { seen[size_t(u)]++; });
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}
