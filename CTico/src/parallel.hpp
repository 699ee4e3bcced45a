#pragma once
// Every parallel step of the codec: n threads take units from a shared counter
// until none are left; the step joins them all before it returns.
#include <cstdint>
#include <functional>

namespace tico {

// min(threads, 64) when threads > 0, else the online processor count capped at 64
// (4 when unknown).
int threadCount(int threads);

// Runs body(unit) for unit in [0, units) on threadCount(threads) threads.
void parallelFor(int64_t units, int threads, const std::function<void(int64_t)>& body);

} // namespace tico
