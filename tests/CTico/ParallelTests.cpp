// The codec's thread rule.
#include "../../CTico/src/parallel.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

TEST(TicoThreads, CountFollowsTheRequestWithinLimits) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown, so the expected value falls back to 4; otherwise
    // it is capped at 64, the same cap that turns the request for 100 below into 64.
    const int processors = online > 0 ? int(std::min(online, 64L)) : 4;
    EXPECT_EQ(tico::threadCount(0), processors);
    EXPECT_EQ(tico::threadCount(-5), processors);
    EXPECT_EQ(tico::threadCount(100), 64);
    EXPECT_EQ(tico::threadCount(3), 3);
    EXPECT_EQ(tico::workerCount(2, 8), 2);
    // Without any unit the answer is still one worker, not zero.
    EXPECT_EQ(tico::workerCount(0, 8), 1);
}

TEST(TicoThreads, EveryUnitRunsOnceAndAWorkerIdOnOneThreadAtATime) {
    for (int step = 0; step < 20; ++step) {
        // Steps in quick succession find the helpers awake; the later ones start only
        // once every parked helper has gone to sleep.
        if (step >= 10) {
            ASSERT_TRUE(kq::test::waitFor([] { return tico::awakeIdleHelpers() == 0; }));
        }
        std::vector<std::atomic<int>> seen(1000);
        std::vector<std::atomic<int>> busy(7);
        std::atomic<bool> overlap{false};
        tico::parallelFor(1000, 7, [&](int64_t u, int id) {
            // The post-increment returns the old value, so anything but 0 means another unit is
            // running under the same id at this moment; the decrement comes last to keep the id
            // marked until the unit has done its work.
            if (id < 0 || id >= 7 || busy[size_t(id)]++ != 0) overlap = true;
            seen[size_t(u)]++;
            busy[size_t(id)]--;
        });
        for (auto& s : seen) ASSERT_EQ(s.load(), 1);
        ASSERT_FALSE(overlap);
    }
}

TEST(TicoThreads, ConcurrentCallsAndForkedChildren) {
    std::vector<std::thread> callers;
    std::atomic<int64_t> total{0};
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            for (int step = 0; step < 10; ++step) tico::parallelFor(100, 3, [&](int64_t) { total++; });
        });
    for (auto& t : callers) t.join();
    // Four callers times 10 steps times 100 units makes 4000, so a lost or repeated unit shifts
    // the sum.
    EXPECT_EQ(total.load(), 4000);
    // A child has none of the parent's parked threads and starts its own.
    EXPECT_EQ(kq::test::runInChild([] {
                  std::atomic<int> n{0};
                  tico::parallelFor(50, 4, [&](int64_t) { n++; });
                  EXPECT_EQ(n.load(), 50);
              }),
              0);
}
