#pragma once
// The threads of the model's background work (probes, benchmarks, batches,
// automatic runs, renders, read-aheads) and the one way their results reach
// the main thread.
#include "raw/JobControl.hpp"

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace kq {

class Background {
public:
    // Results are posted to home, on the main thread.
    explicit Background(QObject& home) : home_(home) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // Stops every task and waits for it.
    ~Background() { stopAll(); }

    // Runs work on a thread of its own. The token is the task's stop: long work
    // hands it to the jobs it calls (their checkpoints throw once it is
    // cancelled) or looks at it between units. The caller may keep the token to
    // stop this task alone.
    std::shared_ptr<JobControl> spawn(std::function<void(JobControl& stop)> work);

    // Runs f on the main thread after what was posted before it from the same
    // thread, so a clip's last progress report never lands after its result.
    // Nothing runs once home is gone.
    template <typename F>
    void post(F f) {
        QMetaObject::invokeMethod(&home_, std::move(f), Qt::QueuedConnection);
    }

    // Cancels every task's token and waits for all of them (quit).
    void stopAll();

private:
    struct Task {
        std::shared_ptr<JobControl> stop = std::make_shared<JobControl>();
        std::thread thread;
    };
    void reap(std::thread::id id);

    QObject& home_;
    std::list<Task> tasks_;
};

// Background work that is not the conversion itself (listing, reading ahead)
// yields to the conversion that runs: the calling thread's priority is lowered.
void lowerThreadPriority();

} // namespace kq
