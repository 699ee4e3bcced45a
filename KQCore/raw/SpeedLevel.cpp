/*
 * Maps a preset to its text id, localised texts and number of frames in flight, and finds the
 * preset again from an id or from a pair of settings.
 */
#include "raw/SpeedLevel.hpp"

#include "loc/L10n.hpp"
#include "platform/System.hpp"

#include <algorithm>

namespace kq {

namespace {
// Indexed by the Code value, so the order must be that of the enum.
constexpr std::string_view rawValues[] = {"low", "normal", "high", "ultra"};
}

std::string_view SpeedLevel::rawValue() const { return rawValues[code_]; }

std::string SpeedLevel::label() const { return L("speed." + std::string(rawValue())); }

std::string SpeedLevel::note() const { return L("speed." + std::string(rawValue()) + ".note"); }

int SpeedLevel::framesInFlight() const {
    const int p = platform::processorCount();
    // Every branch gives at least 1, even for a count of 0. With 8 processors the presets give 2,
    // 4, 8 and 16.
    switch (code_) {
    case low: return p < 5 ? 1 : p / 4;
    case normal: return p <= 1 ? 1 : p / 2;
    case high: return std::max(2, p);
    case ultra: return std::max(4, 2 * std::max(1, p));
    }
    return 1;
}

std::optional<SpeedLevel> SpeedLevel::fromRawValue(std::string_view raw) {
    for (Code code : allCases)
        if (rawValues[code] == raw) return SpeedLevel(code);
    return std::nullopt;
}

std::optional<SpeedLevel> SpeedLevel::matching(int framesInFlight, int threadsPerFrame) {
    // The settings' defaults (automatic threads, frames for every processor) are "high".
    if (threadsPerFrame == 0 && framesInFlight == SpeedLevel(high).framesInFlight()) return SpeedLevel(high);
    // Automatic threads (0) match like the presets' own 1.
    if (threadsPerFrame != 0 && threadsPerFrame != 1) return std::nullopt;
    for (Code code : allCases)
        if (SpeedLevel(code).framesInFlight() == framesInFlight) return SpeedLevel(code);
    return std::nullopt;
}

} // namespace kq
