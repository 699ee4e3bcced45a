#pragma once
// The R3D bridge outside frame-by-frame development: the engine's status, a clip's
// as-shot white balance and single developed stills. The bridge's develop engine is
// built in, so no library is searched for or loaded.
#include "platform/Image.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace kq::RedSDK {

struct WhiteBalance {
    double kelvin = 0;
    double tint = 0;
    int iso = 0;
    double exposure = 0;     // exposure adjustment in stops
    bool rmdPresent = false;  // a .RMD sidecar was read for the clip
};

// Decided once per process, thread-safely.
bool isAvailable();
// What the status bar shows: the engine, its version and the path it develops on.
std::string statusNote();

// Develops one frame (clamped to the clip) into an 8-bit still: full size, or half
// with half set (sizes truncated); Log3G10 or Rec.709 with medium contrast and
// roll-off; ev stops of exposure. Throws KQError.
RGBAImage decode(const std::filesystem::path& url, int frame, bool half, double ev, bool rec709);

// The clip's as-shot white balance (withRMD: with its .RMD sidecar applied); none
// when the clip cannot be read.
std::optional<WhiteBalance> whiteBalance(const std::filesystem::path& url, bool withRMD);

} // namespace kq::RedSDK
