#pragma once
// Per-frame exposure of a clip for its H.265 export: every frame's ISO and
// shutter time from its frame header, and the correction in EV that holds
// (lock) or smooths (smooth) the exposure the camera changed while recording.
#include "container/NikonRaw.hpp"
#include "develop/H265Settings.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace kq {

struct ExposureTrack {
    // Indexed by the clip's frame number; isos and times stay empty in keep mode.
    std::vector<double> isos;
    std::vector<double> times;           // seconds
    std::vector<double> compensationEV;  // positive brightens

    // Header values of frames whose entries are missing or short.
    static constexpr double defaultISO = 800;
    static constexpr float defaultTime = 0.02f;

    // Reads the frame headers of the clip's raw video track (only the 1024 header
    // bytes of each frame, a few readers in parallel for long clips). Keep mode
    // reads no header. Throws the reader's KQError.
    static ExposureTrack read(const ClipInfo& clip, const H265Settings& settings);

    // The correction of each frame for lists of equal length. A frame whose
    // reference exposure is zero (or not a number) gets no correction.
    static std::vector<double> compensation(const std::vector<double>& isos, const std::vector<double>& times,
                                            const H265Settings& settings);

    // The frames each parallel reader takes, [first, end): one reader below 500
    // frames, one per 500 frames up to 4000, eight from 4000 on.
    static std::vector<std::pair<size_t, size_t>> readerRanges(size_t frames);
};

} // namespace kq
