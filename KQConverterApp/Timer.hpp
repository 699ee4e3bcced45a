#pragma once
// The clock the model and its views read: main-thread timers for debounces, poll
// periods and tickers, and the wall-clock time. It is Qt's timers and the system
// clock unless another clock is installed (tests install one they advance by
// hand, so they never wait for real time to pass).
#include <QObject>

#include <chrono>
#include <functional>

class QTimer;

namespace kq {

class Timer : public QObject {
public:
    // A clock in place of Qt's timers and the system clock: once `in` has passed
    // on it, it forgets the timer and calls expire(). Arming an armed timer
    // replaces the earlier expiry.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual void arm(Timer& timer, std::chrono::milliseconds in) = 0;
        virtual void disarm(Timer& timer) = 0;
        virtual std::chrono::system_clock::time_point now() const = 0;
    };
    // Timers started from now on, and now(), run on this clock; none returns them to Qt's.
    static void useClock(Clock* clock);
    // The wall-clock time.
    static std::chrono::system_clock::time_point now();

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
