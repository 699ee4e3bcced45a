#include "codec/TicoGPU.hpp"

#include "tico.h"

#include <atomic>
#include <cstdlib>

namespace kq {

namespace {
// -1 until the first access reads the environment.
std::atomic<int> enabledState{-1};
} // namespace

bool TicoGPU::enabled() {
    int state = enabledState.load();
    if (state < 0) {
        int expected = -1;
        enabledState.compare_exchange_strong(expected, std::getenv("KQ_CPU_ONLY") ? 0 : 1);
        state = enabledState.load();
    }
    return state == 1;
}

void TicoGPU::setEnabled(bool on) { enabledState.store(on ? 1 : 0); }

TicoGPU* TicoGPU::shared() { return nullptr; }

void TicoGPU::enableCPUProfile() { tico_prof_enable(1); }

void TicoGPU::setRateSearch(bool warm, bool check) { tico_rc_mode(warm ? 1 : 0, check ? 1 : 0); }

} // namespace kq
