#pragma once
// The speed presets of RAW runs: frames in flight for this machine's processors.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kq {

class SpeedLevel {
public:
    enum Code : uint8_t { low, normal, high, ultra };

    constexpr SpeedLevel(Code code) : code_(code) {}
    constexpr Code code() const { return code_; }
    constexpr bool operator==(const SpeedLevel&) const = default;

    static constexpr std::array<Code, 4> allCases{low, normal, high, ultra};

    std::string_view rawValue() const;  // "low" … "ultra", also the id
    std::string_view id() const { return rawValue(); }
    std::string label() const;  // text of "speed.<raw>"
    std::string note() const;   // text of "speed.<raw>.note"

    // From the processor count at the time of asking.
    int framesInFlight() const;
    int threadsPerFrame() const { return 1; }

    static std::optional<SpeedLevel> fromRawValue(std::string_view raw);
    // The preset a (frames in flight, threads per frame) pair corresponds to;
    // none for a custom pair. Where two presets give the same frames on a small
    // machine, the first in order wins.
    static std::optional<SpeedLevel> matching(int framesInFlight, int threadsPerFrame);

private:
    Code code_;
};

} // namespace kq
