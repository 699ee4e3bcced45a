#pragma once
// The pause, resume and stop token a batch shares with the long jobs it runs.
// Jobs call checkpoint() between units of work: it blocks while paused and
// throws KQError.cancelled once stopped. Any thread may call any member.
#include <condition_variable>
#include <mutex>

namespace kq {

class JobControl {
public:
    JobControl() = default;
    JobControl(const JobControl&) = delete;
    JobControl& operator=(const JobControl&) = delete;

    void checkpoint();
    void pause();
    void resume();
    // Final: a stopped token stays stopped, and every later checkpoint throws.
    void cancel();

    bool isPaused() const;
    bool isCancelled() const;
    // Threads held in checkpoint() by a pause now.
    int waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool paused_ = false;
    bool cancelled_ = false;
    int waiting_ = 0;
};

} // namespace kq
