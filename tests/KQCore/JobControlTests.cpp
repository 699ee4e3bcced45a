/*
 * Checks that a JobControl token lets work pass, holds it while paused and stops it for good once
 * cancelled. A blocked thread can't report on itself, so Waiters sends other threads through
 * checkpoint() and stores how each one ended, while the test thread drives the token and then
 * joins them.
 */
#include "container/KQError.hpp"
#include "raw/JobControl.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kq;

namespace {

enum class Outcome { waiting, returned, cancelled, otherError };

// Threads that each pass one checkpoint and record how it ended.
struct Waiters {
    std::vector<std::atomic<Outcome>> outcomes;
    std::vector<std::thread> threads;

    // Every outcome is set before the first thread starts. The threads keep a pointer to this
    // object, so it must stay in place until join(), and destroying it without join() would end
    // the program.
    Waiters(JobControl& control, size_t count) : outcomes(count) {
        for (auto& o : outcomes) o = Outcome::waiting;
        for (size_t i = 0; i < count; ++i)
            threads.emplace_back([&control, this, i] {
                try {
                    control.checkpoint();
                    outcomes[i] = Outcome::returned;
                } catch (const KQError& e) {
                    outcomes[i] = e.isCancelled() ? Outcome::cancelled : Outcome::otherError;
                }
            });
    }
    void join() {
        for (auto& t : threads) t.join();
    }
    bool all(Outcome expected) const {
        for (auto& o : outcomes)
            if (o != expected) return false;
        return true;
    }
};

} // namespace

TEST(JobControl, NewTokenPassesAndStopIsFinal) {
    JobControl control;
    EXPECT_NO_THROW(control.checkpoint());
    control.cancel();
    control.resume();
    EXPECT_FALSE(control.isPaused());
    EXPECT_TRUE(control.isCancelled());
    EXPECT_THROW(control.checkpoint(), KQError);
    control.pause();  // sets the flag, but a stopped token never blocks
    EXPECT_TRUE(control.isPaused());
    try {
        control.checkpoint();
        FAIL() << "checkpoint returned after cancel";
    } catch (const KQError& e) {
        EXPECT_TRUE(e.isCancelled());
    }
}

TEST(JobControl, PausedCheckpointsBlockUntilResumeOrCancelOnOtherThreads) {
    for (bool stop : {false, true}) {
        JobControl control;
        control.pause();
        Waiters waiters(control, 3);
        EXPECT_TRUE(test::waitFor([&] { return control.waiting() == 3; })) << "checkpoint passed a paused token";
        // By now the token counts three waiting threads, so none of them may have finished its
        // checkpoint.
        EXPECT_TRUE(waiters.all(Outcome::waiting));
        if (stop) control.cancel();
        else control.resume();
        waiters.join();
        EXPECT_TRUE(waiters.all(stop ? Outcome::cancelled : Outcome::returned));
        // Both ways out clear the pause, cancel() included.
        EXPECT_FALSE(control.isPaused());
        EXPECT_EQ(control.isCancelled(), stop);
    }
}
