#pragma once
// Every parallel step of the codec: n threads take units from a shared counter
// until none are left; the step joins them all before it returns.
#include <cstdint>
#include <functional>
#include <thread>

namespace tico {

// min(threads, 64) when threads > 0, else the online processor count capped at 64
// (4 when unknown).
int threadCount(int threads);

// Threads a step of `units` units runs on: threadCount(threads), at most one per unit.
int workerCount(int64_t units, int threads);

// Runs body(unit) for unit in [0, units) on workerCount(units, threads) threads.
void parallelFor(int64_t units, int threads, const std::function<void(int64_t)>& body);
// The same, telling each unit which thread runs it (0 .. workerCount - 1), so that
// working memory can be set up per thread before the step.
void parallelFor(int64_t units, int threads, const std::function<void(int64_t, int)>& body);

// Parked helpers still spinning for a next step rather than asleep (tests wait for 0).
int awakeIdleHelpers();

// A hint to the processor inside a spin loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits for another worker of the same step, a wait short by design: spins, then
// yields the processor so that the awaited worker runs on a crowded machine.
template <class Ready>
void spinUntil(Ready ready) {
    for (int spins = 0; !ready(); ++spins) {
        if (spins < 4096)
            cpuRelax();
        else
            std::this_thread::yield();
    }
}

} // namespace tico
