/*
 * Blocks worker threads while a pause lasts and releases them on resume or cancel, with one mutex
 * guarding both flags and the waiting count.
 */
#include "raw/JobControl.hpp"

#include "container/KQError.hpp"

namespace kq {

void JobControl::checkpoint() {
    std::unique_lock lock(mutex_);
    // The lock is given up only inside the wait, so a thread that passes straight through never
    // shows in waiting().
    ++waiting_;
    cond_.wait(lock, [this] { return !paused_ || cancelled_; });
    --waiting_;
    if (cancelled_) throw KQError::cancelled();
}

void JobControl::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void JobControl::resume() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    cond_.notify_all();
}

void JobControl::cancel() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
        cancelled_ = true;
    }
    cond_.notify_all();
}

bool JobControl::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

int JobControl::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool JobControl::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

} // namespace kq
