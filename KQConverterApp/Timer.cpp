/*
 * Runs an action after a period, on a QTimer or on the installed Clock, which start() picks and
 * keeps until stop() or a single expiry. Both routes end in expire().
 */
#include "Timer.hpp"

#include <QTimer>

#include <utility>

namespace kq {

namespace {
Timer::Clock* installed = nullptr;  // main thread only, as the timers
}

void Timer::useClock(Clock* clock) { installed = clock; }

std::chrono::system_clock::time_point Timer::now() {
    return installed ? installed->now() : std::chrono::system_clock::now();
}

Timer::Timer(QObject* parent, std::function<void()> action, bool repeating)
    : QObject(parent), action_(std::move(action)), repeating_(repeating), qt_(new QTimer(this)) {
    qt_->setSingleShot(!repeating);
    connect(qt_, &QTimer::timeout, this, [this] { expire(); });
}

Timer::~Timer() { stop(); }

void Timer::start(std::chrono::milliseconds period) {
    stop();
    period_ = period;
    active_ = true;
    clock_ = installed;
    if (clock_) clock_->arm(*this, period_);
    else qt_->start(period_);
}

void Timer::stop() {
    active_ = false;
    // Disarms on the clock that was armed, even when another was installed since.
    if (clock_) std::exchange(clock_, nullptr)->disarm(*this);
    qt_->stop();
}

void Timer::expire() {
    if (!repeating_) {
        active_ = false;
        clock_ = nullptr;
    } else if (clock_) {
        clock_->arm(*this, period_);
    }
    // Runs last, so an action that calls start() or stop() has the final word on the state.
    action_();
}

} // namespace kq
