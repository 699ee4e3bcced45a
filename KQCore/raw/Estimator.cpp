/*
 * Works out sizes as doubles from pixel counts, bit rates and durations, and clamps the totals to
 * whole bytes at the end. A RAW estimate goes from bytes per frame to a clip total that adds audio
 * and fixed allowances; a measured frame size enters at the second step and skips the quality
 * tables. The format functions then turn byte counts and seconds into display text.
 */
#include "raw/Estimator.hpp"

#include "loc/L10n.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kq::Estimator {

namespace {

// Negative, non-finite and oversized values would make the integer conversion
// undefined; they clamp instead.
uint64_t toBytes(double value) {
    // The negated test also catches NaN, which fails every ordered comparison.
    if (!(value > 0)) return 0;
    // The limit is 2^64 − 2048, the largest double below 2^64; from there on the result saturates.
    if (value >= 18446744073709549568.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(value);
}

double pixels(OutputResolution resolution, double sourcePixels) {
    return resolution == OutputResolution::source ? sourcePixels : double(resolution.pixels());
}

} // namespace

double qualityBitsPerPixel(int level) {
    switch (level) {
    case 1: return 3.0;
    case 2: return 1.8;
    case 3: return 0.83;
    case 4: return 0.54;
    case 5: return 0.33;
    default: return 0.83;
    }
}

double normalSourceFactor(int level) {
    switch (level) {
    case 1: return 0.71;
    case 2: return 0.87;
    default: return 1.0;
    }
}

double rawFrameBytes(OutputResolution resolution, RawCompression mode, double sourcePixels) {
    const double p = pixels(resolution, sourcePixels);
    if (mode.isCQ()) return qualityBitsPerPixel(mode.value()) * p * 0.125;
    // 8,000,000 pixels at a value of 4 give 8,000,000 × 12 / 8 / 4 = 3,000,000 bytes.
    return p * rawBitsPerPixel * 0.125 / mode.value();
}

double rawMbps(OutputResolution resolution, RawCompression mode, double fps, double sourcePixels) {
    return fps * rawFrameBytes(resolution, mode, sourcePixels) * 8 / 1'000'000;
}

uint64_t rawBytes(const ClipInfo& clip, OutputResolution resolution, RawCompression mode) {
    const double sourcePixels = double(clip.activeWidth()) * clip.activeHeight();
    double perFrame = rawFrameBytes(resolution, mode, sourcePixels);
    // The factor applies to constant-quality modes only, and rawMbps does not include it.
    if (mode.isCQ() && clip.quality.kind() == RawQuality::normal) perFrame *= normalSourceFactor(mode.value());
    return rawBytes(clip, perFrame);
}

uint64_t rawBytes(const ClipInfo& clip, double perFrame) {
    const double frames = clip.frameCount;
    return toBytes(frames * 1024 + 1'000'000 + perFrame * frames + audioBytes(clip));
}

double audioBytes(const ClipInfo& clip) {
    if (!clip.audioSampleRate || !clip.audioChannels) return 0;
    return *clip.audioSampleRate * *clip.audioChannels * 4 * clip.seconds;
}

uint64_t h265Bytes(const ClipInfo& clip, double mbps) {
    return toBytes(mbps * 1'000'000 * 0.125 * clip.seconds + audioBytes(clip) + 500'000);
}

std::string format(uint64_t bytes) {
    constexpr uint64_t GB = 1'000'000'000;
    if (bytes == 0) return "0 MB";
    // Starts at the first count that three digits would round up to 1000 GB, which the code below
    // could not show.
    if (bytes >= 999'500'000'000) return std::to_string(bytes / GB + (bytes % GB >= GB / 2 ? 1 : 0)) + " GB";
    // q × 10^e is bytes rounded to three significant digits, in integers so that
    // halves round up exactly.
    int digits = 0;
    for (uint64_t v = bytes; v; v /= 10) ++digits;
    int e = std::max(0, digits - 3);
    uint64_t p = 1;
    for (int i = 0; i < e; ++i) p *= 10;
    uint64_t q = (bytes + p / 2) / p;
    // 999,600 bytes round to q = 1000 with e = 3; carrying to q = 100 and e = 4 keeps three digits
    // and gives "1.00 MB".
    if (q == 1000) q = 100, ++e, p *= 10;
    const bool gigabytes = q * p >= GB;
    const int decimals = (gigabytes ? 9 : 6) - e;  // never negative below 1000 GB
    std::string text = std::to_string(q);
    if (decimals > 0) {
        // 500,000 bytes give "500" with three decimals, padded to "0500" and then split into
        // "0.500".
        if (text.size() <= size_t(decimals)) text.insert(0, size_t(decimals) + 1 - text.size(), '0');
        text.insert(text.size() - size_t(decimals), ".");
    }
    return localizedDecimal(text) + (gigabytes ? " GB" : " MB");
}

std::string format(double seconds) {
    const double rounded = std::round(seconds);
    // NaN, negative and huge values become 0, which keeps the integer conversion defined.
    const long long s = rounded > 0 && rounded < 1e15 ? (long long)rounded : 0;
    char text[32];
    if (s < 3600) std::snprintf(text, sizeof text, "%02lld:%02lld", s / 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s % 3600 / 60, s % 60);
    return text;
}

} // namespace kq::Estimator
