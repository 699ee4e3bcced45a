/*
 * Wraps the kq_r3d C bridge, turning its non-zero result codes into KQError or an empty optional.
 * The bridge is initialised on the first status query, and that outcome, failure included, is kept
 * for the life of the process. decode and whiteBalance check it before they touch a clip.
 */
#include "develop/RedSDK.hpp"

#include "container/KQError.hpp"
#include "kq_r3d.h"

#include <algorithm>
#include <mutex>
#include <sstream>

namespace kq::RedSDK {

namespace {

struct Status {
    bool ok = false;
    std::string note;
};

// The first word of the version text that starts with a digit, else the whole text.
std::string versionWord(const std::string& version) {
    // Splits on whitespace: "SDK 8.5 beta" gives "8.5".
    std::istringstream words(version);
    for (std::string word; words >> word;)
        if (word[0] >= '0' && word[0] <= '9') return word;
    return version;
}

const Status& status() {
    static const Status s = [] {
        if (const int32_t r = kq_r3d_init(nullptr))
            return Status{false, "R3D SDK: falha ao iniciar (" + std::to_string(r) + ")"};
        return Status{true, "Motor de revelação integrado " + versionWord(kq_r3d_version()) +
                                (kq_r3d_has_metal() == 1 ? " · GPU OpenCL" : " · CPU")};
    }();
    return s;
}

} // namespace

bool isAvailable() { return status().ok; }

std::string statusNote() { return status().note; }

RGBAImage decode(const std::filesystem::path& url, int frame, bool half, double ev, bool rec709) {
    if (!isAvailable()) throw KQError::unavailable(statusNote());
    int32_t width = 0, height = 0, frames = 0;
    if (const int32_t r = kq_r3d_clip_info(url.c_str(), &width, &height, &frames))
        throw KQError::io("R3D SDK não abriu " + url.filename().string() + " (" + std::to_string(r) + ")");
    RGBAImage image;
    // Sized for the full frame even when half is set, then cut to the size the bridge reports: an
    // 8×4 clip starts with 128 bytes and a 4×2 result keeps 32.
    image.pixels.resize(size_t(width) * size_t(height) * 4);
    // The inner max keeps the upper bound at 0 or more, as clamp needs. With 10 frames, a request
    // for 12 gives 9.
    const int32_t index = std::clamp(frame, 0, std::max(frames - 1, 0));
    if (const int32_t r = kq_r3d_decode_rgba2(url.c_str(), index, half, rec709, image.pixels.data(),
                                              image.pixels.size(), &image.width, &image.height, float(ev)))
        throw KQError::io("R3D SDK: descodificação falhou (" + std::to_string(r) + ")");
    image.pixels.resize(size_t(image.width) * size_t(image.height) * 4);
    return image;
}

// Unlike decode, a missing engine or a failed read gives an empty result, not an exception.
std::optional<WhiteBalance> whiteBalance(const std::filesystem::path& url, bool withRMD) {
    if (!isAvailable()) return std::nullopt;
    float kelvin = 0, tint = 0, exposure = 0;
    int32_t iso = 0, sidecar = 0;
    if (kq_r3d_wb(url.c_str(), withRMD ? 1 : 0, &kelvin, &tint, &iso, &exposure, &sidecar) != 0) return std::nullopt;
    return WhiteBalance{kelvin, tint, iso, exposure, sidecar == 1};
}

} // namespace kq::RedSDK
