#pragma once
// The model's debounces and poll periods: a timer on the main thread. It runs on
// Qt's clock unless another clock is installed (tests install one they advance
// by hand, so they never wait for real time to pass).
#include <QObject>

#include <chrono>
#include <functional>

class QTimer;

namespace kq {

class Timer : public QObject {
public:
    // A clock that runs timers in place of Qt's: once `in` has passed on it, it
    // forgets the timer and calls expire(). Arming an armed timer replaces the
    // earlier expiry.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual void arm(Timer& timer, std::chrono::milliseconds in) = 0;
        virtual void disarm(Timer& timer) = 0;
    };
    // Timers started from now on run on this clock; none returns them to Qt's.
    static void useClock(Clock* clock);

    // A repeating timer fires every period until stopped, any other once per start.
    Timer(QObject* parent, std::function<void()> action, bool repeating = false);
    ~Timer() override;

    // Starts the period anew; an expiry still pending is dropped.
    void start(std::chrono::milliseconds period);
    void stop();
    bool isActive() const { return active_; }
    void expire();

private:
    std::function<void()> action_;
    bool repeating_;
    bool active_ = false;
    std::chrono::milliseconds period_{0};
    Clock* clock_ = nullptr;  // the clock it is armed on, none while on Qt's
    QTimer* qt_;
};

} // namespace kq
