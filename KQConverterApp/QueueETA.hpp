#pragma once
// Timing of running work: the per-clip progress throttle, the speed meter of the
// clip being converted, and the learned time model of automatic queue items.
#include "Watch.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kq {

using SteadyClock = std::chrono::steady_clock;

// Lets one progress report per clip through every 0.16 s; final reports always
// pass. Shared by every job of the process; any thread may call it.
class UIThrottle {
public:
    static UIThrottle& shared();

    static constexpr double interval = 0.16;
    static constexpr size_t maxEntries = 64;

    bool ready(const std::filesystem::path& clip, bool final, SteadyClock::time_point now = SteadyClock::now());
    size_t size() const;

private:
    mutable std::mutex lock_;
    std::map<std::filesystem::path, SteadyClock::time_point> last_;
};

// Frames per second of the clip being converted, measured over windows of at
// least one second and smoothed. Main thread only.
class RateMeter {
public:
    double fps = 0;
    int done = 0;
    std::optional<SteadyClock::time_point> lastT;
    int lastDone = 0;

    void update(int n, SteadyClock::time_point now = SteadyClock::now());
    // After a pause: the paused time must not count as slow frames.
    void restartWindow(SteadyClock::time_point now = SteadyClock::now());
};

// Seconds an automatic queue item takes against its source size, a least-squares
// line fitted to finished items of one job kind with older items fading out.
// Fits are kept in the defaults store under kq.queueModel.
struct QueueTimeModel {
    static constexpr const char* defaultsKey = "kq.queueModel";

    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::string key;

    // The stored fit of the kind, else the prior of its steps.
    QueueTimeModel(const std::optional<WatchFolder>& source, bool staged);

    static std::string kindKey(const std::optional<WatchFolder>& source, bool staged);

    // Adds one finished item (ignored outside 0.2 s … 6 h) and stores the fit.
    void record(uint64_t bytes, double seconds);
    double predict(uint64_t bytes) const;
};

} // namespace kq
