/*
 * Tells the rest of the program which deliverable is running and whether developer mode is on.
 * Both answers live in atomics, and choosing the deliverable also picks the defaults file, so
 * setDeliverable has to run before the developer-mode calls that read those defaults.
 */
#include "loc/AppInfo.hpp"

#include "platform/Defaults.hpp"
#include "platform/System.hpp"

#include <atomic>

namespace kq::AppInfo {

namespace {
std::atomic<Deliverable> current{Deliverable::application};
// -1 until the tool's first access decides it.
std::atomic<int> devState{-1};
} // namespace

// Going back to -1 drops a developer mode cached for the previous deliverable, so the next
// devMode() reads the defaults again.
void setDeliverable(Deliverable d) {
    current.store(d);
    devState.store(-1);
    Defaults::setStandardFileName(d == Deliverable::tool ? "kqconv.json" : "app.json");
}

Deliverable deliverable() { return current.load(); }

std::string version() {
#ifdef KQ_VERSION
    return KQ_VERSION;
#else
    return "dev";
#endif
}

bool devAvailable() {
    if (deliverable() == Deliverable::application) return false;
    return Defaults::standard().boolean("tavoDevAvailable").value_or(false);
}

// The application answers false without touching the cache. The tool keeps its first answer, so a
// later change to the defaults file has no effect while it runs; setDevMode does change it.
bool devMode() {
    if (deliverable() == Deliverable::application) return false;
    int state = devState.load(std::memory_order_relaxed);
    if (state < 0) {
        auto& defaults = Defaults::standard();
        state = defaults.boolean("tavoDevAvailable").value_or(false) &&
                        defaults.boolean("tavoDevMode").value_or(false)
                    ? 1
                    : 0;
        int expected = -1;
        // Replaces only -1: if setDevMode stored a value meanwhile, that value stays and the
        // reload returns it.
        devState.compare_exchange_strong(expected, state);
        state = devState.load();
    }
    return state == 1;
}

// Asking for on while it is unavailable stores false, both in the cache and in the defaults.
void setDevMode(bool on) {
    const bool mode = on && devAvailable();
    devState.store(mode ? 1 : 0);
    Defaults::standard().setBoolean("tavoDevMode", mode);
}

std::filesystem::path supportFolder() { return platform::dataHome() / std::string(name); }

} // namespace kq::AppInfo
