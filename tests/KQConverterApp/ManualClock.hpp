#pragma once
// The clock the model and its views read in tests: time passes only when the
// test advances it, so a debounce, a poll period or a figure of elapsed time
// never depends on how fast the machine is.
#include "Timer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace kq::test {

class ManualClock : public Timer::Clock {
public:
    using ms = std::chrono::milliseconds;

    ManualClock() { Timer::useClock(this); }
    ~ManualClock() override {
        Timer::useClock(nullptr);
        for (const Armed& a : std::exchange(armed_, {})) a.timer->stop();
    }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void arm(Timer& timer, ms in) override {
        disarm(timer);
        armed_.push_back({&timer, now_ + in, next_++});
    }
    void disarm(Timer& timer) override {
        std::erase_if(armed_, [&](const Armed& a) { return a.timer == &timer; });
    }

    std::chrono::system_clock::time_point now() const override { return start_ + now_; }

    // Lets the time pass: every timer due meanwhile fires at its own moment, in order.
    void advance(ms by) {
        const ms end = now_ + by;
        for (;;) {
            auto due = std::min_element(armed_.begin(), armed_.end(), [](const Armed& a, const Armed& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (due == armed_.end() || due->due > end) break;
            now_ = due->due;
            Timer* timer = due->timer;
            armed_.erase(due);
            timer->expire();
        }
        now_ = end;
    }
    // Timers waiting for their moment.
    size_t pending() const { return armed_.size(); }

private:
    struct Armed {
        Timer* timer;
        ms due;
        uint64_t order;
    };
    std::vector<Armed> armed_;
    const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
    ms now_{0};
    uint64_t next_ = 0;
};

} // namespace kq::test
