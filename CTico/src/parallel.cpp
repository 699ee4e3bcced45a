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

// A waiting thread checks its condition this long before it sleeps: steps follow one
// another within microseconds (a frame's decode, then its encode, then the next
// frame), while waking a sleeping thread costs tens of microseconds, and a step's
// helpers would otherwise start one wake after another.
constexpr auto kSpin = std::chrono::microseconds(300);

// Spins until ready() holds or kSpin has passed; whether it holds. It yields now and
// then, so that on a crowded machine the threads it waits for get the processor.
template <class Ready>
bool spinFor(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
        std::this_thread::yield();
    }
}

// The pool's lock is held for a few instructions; helpers finishing together would
// otherwise put each other to sleep on it.
std::unique_lock<std::mutex> lockBriefly(std::mutex& mu) {
    for (int i = 0; i < 1000; ++i) {
        if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
        cpuRelax();
    }
    return std::unique_lock<std::mutex>(mu);
}

// One parallel step: its units, their counter, and the helpers still working on it.
// It lives until the caller and every helper have let it go, so that a helper may
// signal the end after the caller has seen it.
struct Step {
    int64_t units;
    const std::function<void(int64_t, int)>* body;
    std::atomic<int64_t> next{0};
    std::atomic<int> running;  // helpers not finished
    std::atomic<int> holders;

    Step(int64_t n, const std::function<void(int64_t, int)>* b, int helpers)
        : units(n), body(b), running(helpers), holders(helpers + 1) {}
    void work(int id) {
        for (int64_t unit; (unit = next.fetch_add(1, std::memory_order_relaxed)) < units;) (*body)(unit, id);
    }
    void release() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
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

    int awakeIdle() {
        const std::lock_guard<std::mutex> lock(mu_);
        return int(std::count_if(idle_.begin(), idle_.end(), [](const Helper* h) { return !h->sleeping; }));
    }

    // Hands the step to `helpers` threads with ids 1..helpers.
    void start(Step* step, int helpers) {
        const std::unique_lock<std::mutex> lock = lockBriefly(mu_);
        for (int id = 1; id <= helpers; ++id) {
            Helper* h;
            if (idle_.empty()) {
                h = new Helper;
                std::thread(&Pool::park, this, h).detach();
            } else {
                h = idle_.back();
                idle_.pop_back();
            }
            h->id = id;
            h->step.store(step, std::memory_order_release);
            if (h->sleeping) h->wake.notify_one();
        }
    }

private:
    struct Helper {
        std::condition_variable wake;
        std::atomic<Step*> step{nullptr};  // set under the pool's mutex
        int id = 0;                        // set before step
        bool sleeping = false;             // under the pool's mutex
    };

    void park(Helper* h) {
        for (;;) {
            auto given = [h] { return h->step.load(std::memory_order_acquire) != nullptr; };
            if (!spinFor(given)) {
                std::unique_lock<std::mutex> lock = lockBriefly(mu_);
                h->sleeping = true;
                const bool woken = h->wake.wait_for(lock, std::chrono::seconds(10), given);
                h->sleeping = false;
                if (!woken) {
                    idle_.erase(std::find(idle_.begin(), idle_.end(), h));
                    delete h;
                    return;
                }
            }
            Step* step = h->step.exchange(nullptr, std::memory_order_acquire);
            step->work(h->id);
            {
                const std::unique_lock<std::mutex> lock = lockBriefly(mu_);
                idle_.push_back(h);
            }
            if (step->running.fetch_sub(1, std::memory_order_acq_rel) == 1) step->running.notify_one();
            step->release();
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
    if (n == 1) {
        for (int64_t unit = 0; unit < units; ++unit) body(unit, 0);
        return;
    }
    Step* step = new Step(units, &body, n - 1);
    Pool::get().start(step, n - 1);
    step->work(0);
    if (!spinFor([&] { return step->running.load(std::memory_order_acquire) == 0; }))
        for (int left; (left = step->running.load(std::memory_order_acquire)) != 0;) step->running.wait(left);
    step->release();
}

int awakeIdleHelpers() { return Pool::get().awakeIdle(); }

void parallelFor(int64_t units, int threads, const std::function<void(int64_t)>& body) {
    parallelFor(units, threads, [&](int64_t unit, int) { body(unit); });
}

}  // namespace tico
