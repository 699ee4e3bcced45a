#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tico {
namespace {

// One parallel step: its units, their counter, and the helpers still working on it.
struct Step {
    int64_t units;
    const std::function<void(int64_t, int)>* body;
    std::atomic<int64_t> next{0};
    std::mutex mu;
    std::condition_variable done;
    int running = 0;  // helpers not finished, under mu

    void work(int id) {
        for (int64_t unit; (unit = next.fetch_add(1, std::memory_order_relaxed)) < units;) (*body)(unit, id);
    }
};

// Helper threads parked between steps. Starting threads costs milliseconds on some
// systems, as much as a whole step; a step takes parked helpers (starting more when
// none are parked), so concurrent calls still each get their own threads. A helper
// that stays idle for a while ends.
class Pool {
public:
    static Pool& get() {
        static Pool* pool = [] {
            auto* p = new Pool;  // never destroyed: helpers may still be parked at exit
            pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); },
                           [] {  // the child has none of the parent's helpers
                               Pool& q = get();
                               q.idle_.clear();
                               q.mu_.unlock();
                           });
            return p;
        }();
        return *pool;
    }

    // Hands the step to `helpers` threads with ids 1..helpers.
    void start(Step& step, int helpers) {
        std::lock_guard<std::mutex> lock(mu_);
        for (int id = 1; id <= helpers; ++id) {
            Helper* h;
            if (idle_.empty()) {
                h = new Helper;
                std::thread(&Pool::park, this, h).detach();
            } else {
                h = idle_.back();
                idle_.pop_back();
            }
            h->step = &step;
            h->id = id;
            h->wake.notify_one();
        }
    }

private:
    struct Helper {
        std::condition_variable wake;
        Step* step = nullptr;  // under the pool's mutex
        int id = 0;
    };

    void park(Helper* h) {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            while (!h->step) {
                if (h->wake.wait_for(lock, std::chrono::seconds(10)) == std::cv_status::timeout && !h->step) {
                    idle_.erase(std::find(idle_.begin(), idle_.end(), h));
                    delete h;
                    return;
                }
            }
            Step* step = h->step;
            const int id = h->id;
            h->step = nullptr;
            lock.unlock();
            step->work(id);
            {
                std::lock_guard<std::mutex> stepLock(step->mu);
                if (--step->running == 0) step->done.notify_one();
            }
            lock.lock();
            idle_.push_back(h);
        }
    }

    std::mutex mu_;
    std::vector<Helper*> idle_;
};

}  // namespace

int threadCount(int threads) {
    if (threads > 0) return std::min(threads, 64);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(std::min(online, 64L)) : 4;
}

int workerCount(int64_t units, int threads) { return int(std::clamp<int64_t>(units, 1, threadCount(threads))); }

void parallelFor(int64_t units, int threads, const std::function<void(int64_t, int)>& body) {
    if (units <= 0) return;
    const int n = workerCount(units, threads);
    Step step;
    step.units = units;
    step.body = &body;
    step.running = n - 1;
    if (n > 1) Pool::get().start(step, n - 1);
    step.work(0);
    std::unique_lock<std::mutex> lock(step.mu);
    step.done.wait(lock, [&] { return step.running == 0; });
}

void parallelFor(int64_t units, int threads, const std::function<void(int64_t)>& body) {
    parallelFor(units, threads, [&](int64_t unit, int) { body(unit); });
}

}  // namespace tico
