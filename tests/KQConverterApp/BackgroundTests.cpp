// The model's background tasks: each has a stop token that quit cancels, and
// results reach the main thread in the order they were posted.
#include "Background.hpp"
#include "ModelFixture.hpp"

#include "container/KQError.hpp"

#include <atomic>
#include <thread>

using namespace kq;
using namespace kq::test;

namespace {

// Waits on its token until it is cancelled, as a long job waits at its checkpoints.
void waitForStop(JobControl& stop) {
    stop.pause();
    try {
        stop.checkpoint();
    } catch (const KQError&) {
    }
}

TEST(BackgroundTest, StoppingEndsEveryTaskThroughItsToken) {
    QObject home;
    Background background(home);
    std::atomic<int> ended = 0;
    std::vector<std::shared_ptr<JobControl>> tokens;
    for (int i = 0; i < 3; ++i)
        tokens.push_back(background.spawn([&](JobControl& stop) {
            waitForStop(stop);
            ++ended;
        }));
    // One task stops on its own token; the others go on.
    tokens[1]->cancel();
    ASSERT_TRUE(waitUntil([&] { return ended == 1; }));
    background.stopAll();  // waits for every task: without their tokens it would never return
    EXPECT_EQ(ended, 3);
    for (const auto& token : tokens) EXPECT_TRUE(token->isCancelled());
}

TEST(BackgroundTest, ResultsArriveOnTheMainThreadInTheOrderTheyWerePosted) {
    QObject home;
    Background background(home);
    std::vector<int> arrived;
    const auto main = std::this_thread::get_id();
    bool onMain = true;
    background.spawn([&](JobControl&) {
        for (int i = 0; i < 50; ++i)
            background.post([&, i] {
                onMain = onMain && std::this_thread::get_id() == main;
                arrived.push_back(i);
            });
    });
    ASSERT_TRUE(waitUntil([&] { return arrived.size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(arrived[size_t(i)], i);
    EXPECT_TRUE(onMain);
}

} // namespace
