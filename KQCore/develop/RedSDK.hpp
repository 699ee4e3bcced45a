#pragma once
// Development of R3D NE clips. Until the develop engine is built in, the SDK
// reports itself unavailable and callers take their own fallback paths.
#include "platform/Image.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace kq::RedSDK {

struct WhiteBalance {
    double kelvin = 0;
    double tint = 0;
    int iso = 0;
    double exposure = 0;
    bool rmdPresent = false;
};

bool isAvailable();
std::string statusNote();

// Develops one frame into an 8-bit still (log or Rec.709 look, ev stops of exposure).
RGBAImage decode(const std::filesystem::path& url, int frame, bool half, double ev, bool rec709);

// The clip's as-shot white balance; none when it cannot be read.
std::optional<WhiteBalance> whiteBalance(const std::filesystem::path& url, bool withRMD);

} // namespace kq::RedSDK
