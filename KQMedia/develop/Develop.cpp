/*
 * Computes the numbers behind white balance, tone look, resampling and half-float storage. For
 * white balance, gains sends two white points through the inverted camera matrix and scales the
 * as-shot gains by the ratio of the responses. For the look, roll-off, Rec. 709 transfer and
 * contrast run in that order and are sampled into tables. Look tables and resample kernels are
 * shared between threads: a table is built once per code pair and stays, while kernels sit in a
 * bounded cache behind a mutex.
 */
#include "develop/Develop.hpp"

#include "tico.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace kq::Develop {

namespace {

constexpr std::array<double, 3> d65{0.9504559270516716, 1.0, 1.0890577507598784};
constexpr WBGains defaultGains{1.32f, 1.9f};

bool plausibleGain(float g) { return std::isfinite(g) && g > 0.1f && g < 10.0f; }

} // namespace

const Matrix& xyzToRWG() {
    static const Matrix m = inv(primariesToXYZ(redWideGamut));
    return m;
}

// Adjugate divided by determinant, with matrices stored row by row. The matrix must be invertible:
// a zero determinant isn't caught here and gives infinities or NaN.
Matrix inv(const Matrix& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

Matrix mul(const Matrix& a, const Matrix& b) {
    Matrix out{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) {
            // Summed from +0, so a zero is never negative: the rewrap writes these bytes.
            double sum = 0;
            for (size_t k = 0; k < 3; ++k) sum += a[i * 3 + k] * b[k * 3 + j];
            out[i * 3 + j] = sum;
        }
    return out;
}

Matrix primariesToXYZ(const std::array<Chromaticity, 3>& primaries) {
    Matrix p{};
    // Each column is the XYZ of one primary scaled to Y = 1, so y must not be zero.
    for (size_t j = 0; j < 3; ++j) {
        const auto [x, y] = primaries[j];
        p[j] = x / y;
        p[3 + j] = 1.0;
        p[6 + j] = (1.0 - x - y) / y;
    }
    const Matrix pi = inv(p);
    Matrix out = p;
    for (size_t j = 0; j < 3; ++j) {
        // s is the amount of primary j needed for the three to add up to D65. Scaling the columns
        // by it makes RGB (1, 1, 1) land on that white.
        const double s = pi[j * 3] * d65[0] + pi[j * 3 + 1] * d65[1] + pi[j * 3 + 2] * d65[2];
        for (size_t i = 0; i < 3; ++i) out[i * 3 + j] *= s;
    }
    return out;
}

Matrix matrix(std::optional<ByteView> entry) {
    // 37 bytes are one leading byte plus nine 4-byte floats, the last at offset 33. Any other size
    // falls back to the default matrix.
    if (!entry || entry->size() != 37) return defaultCameraMatrix;
    Matrix m{};
    for (size_t k = 0; k < 9; ++k) m[k] = double(f32(*entry, 1 + 4 * k));
    return m;
}

WBGains wbGains(const FrameHeader& header) {
    const auto it = header.entries.find(FrameHeader::idWBGains);
    // The two floats fill bytes 1 to 8, so at least 9 bytes are needed. One implausible gain
    // discards both, so a pair never mixes file and default values.
    if (it == header.entries.end() || it->second.value.size() <= 8) return defaultGains;
    const float r = f32(it->second.value, 1), b = f32(it->second.value, 5);
    if (!plausibleGain(r) || !plausibleGain(b)) return defaultGains;
    return {r, b};
}

// CIE 1960 uv, the space planckian also returns; xyOf is the exact inverse. For x = y = 1/3, d is
// 6.333 and uv is (0.2105, 0.3158).
UV uvOf(Chromaticity xy) {
    const double d = -2.0 * xy.x + 12.0 * xy.y + 3.0;
    return {4.0 * xy.x / d, 6.0 * xy.y / d};
}

Chromaticity xyOf(UV uv) {
    const double d = 2.0 * uv.u - 8.0 * uv.v + 4.0;
    return {3.0 * uv.u / d, 2.0 * uv.v / d};
}

// Rational approximation of the black-body locus, meant for roughly 1000 to 15000 K.
UV planckian(double t) {
    return {(0.860117757 + 1.54118254e-4 * t + 1.28641212e-7 * t * t) /
                (1.0 + 8.42420235e-4 * t + 7.08145163e-7 * t * t),
            (0.317398726 + 4.22806245e-5 * t + 4.20481691e-8 * t * t) /
                (1.0 - 2.89741816e-5 * t + 1.61456053e-7 * t * t)};
}

// The CIE daylight locus: x from one of two cubics in 1/t, split at 7000 K, then y from x. It
// starts at 4000 K, and whitePoint uses it only above that.
Chromaticity daylight(double t) {
    const double t2 = t * t, t3 = t2 * t;
    const double x = t <= 7000 ? -4.6070e9 / t3 + 2.9678e6 / t2 + 0.09911e3 / t + 0.244063
                               : -2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748e3 / t + 0.237040;
    return {x, -3.0 * x * x + 2.87 * x - 0.275};
}

Chromaticity whitePoint(double kelvin, double tint) {
    const double t = std::clamp(kelvin, minKelvin, maxKelvin);
    UV uv = planckian(t);
    if (t > 4000) {
        const UV day = uvOf(daylight(std::max(t, 4000.0)));
        // Fades from the Planckian to the daylight locus between 4000 and 5000 K, so the white
        // doesn't jump where they differ. At 4500 K, w is 0.5.
        const double w = std::min((t - 4000) / 1000, 1.0);
        uv = {uv.u + (day.u - uv.u) * w, uv.v + (day.v - uv.v) * w};
    }
    // Across the Planckian locus: along it u falls as t rises, so (dv, -du) points to green.
    const UV a = planckian(t - 1), b = planckian(t + 1);
    // Dividing by len leaves only the direction, so a given tint shifts uv by the same distance at
    // every temperature.
    const double du = b.u - a.u, dv = b.v - a.v, len = std::hypot(du, dv);
    const double offset = tint / tintScale;
    return xyOf({uv.u + dv / len * offset, uv.v - du / len * offset});
}

namespace {

// Camera RGB of a white of luminance 1.
std::array<double, 3> response(const Matrix& xyzToCamera, Chromaticity w) {
    const double xyz[3] = {w.x / w.y, 1.0, (1.0 - w.x - w.y) / w.y};
    std::array<double, 3> c{};
    for (size_t i = 0; i < 3; ++i)
        c[i] = xyzToCamera[i * 3] * xyz[0] + xyzToCamera[i * 3 + 1] * xyz[1] + xyzToCamera[i * 3 + 2] * xyz[2];
    return c;
}

bool usable(double gain) { return std::isfinite(gain) && gain > 0.01 && gain < 100; }

} // namespace

WBGains gains(const Matrix& camera, WBGains asShot, double asShotKelvin, double kelvin,
                       double tint) {
    const Matrix toCamera = inv(camera);
    const auto shot = response(toCamera, whitePoint(asShotKelvin, 0));
    const auto want = response(toCamera, whitePoint(kelvin, tint));
    // The negated test also catches NaN, such as from a singular camera matrix, and keeps the
    // divisors below positive.
    for (size_t i = 0; i < 3; ++i)
        if (!(shot[i] > 0) || !(want[i] > 0)) return asShot;
    // Both responses are taken relative to green. With shot (0.5, 1, 0.6), want (0.4, 1, 0.8) and
    // an as-shot r of 1.32, the result is 1.32 * 0.5 / 0.4 = 1.65.
    const double r = double(asShot.r) * (shot[0] * want[1]) / (shot[1] * want[0]);
    const double b = double(asShot.b) * (shot[2] * want[1]) / (shot[1] * want[2]);
    if (!usable(r) || !usable(b)) return asShot;
    return {float(r), float(b)};
}

float rolloff(float x, int32_t code) {
    if (!(x > 0.0f)) return 0.0f;
    static constexpr float knees[] = {1.0f, 0.9f, 0.8f, 0.65f};
    const float k = knees[std::clamp(code, 0, 3)];
    if (x <= k) return x;
    // Without a knee below 1 this is a plain clip; returning here also avoids dividing by zero
    // below.
    if (k >= 1.0f) return 1.0f;
    // Leaves the knee with slope 1, so the join is smooth, and approaches 1. Code 2 at x = 1 gives
    // 0.8 + 0.2 * (1 - 1/e), about 0.926.
    return k + (1.0f - k) * (1.0f - std::exp(-(x - k) / (1.0f - k)));
}

float rec709Transfer(float l) {
    if (!(l > 0.0f)) return 0.0f;
    if (l >= 1.0f) return 1.0f;
    return l < 0.018f ? 4.5f * l : 1.099f * std::pow(l, 0.45f) - 0.099f;
}

float contrast(float v, int32_t code) {
    static constexpr float strengths[] = {0.15f, 0.3f, 0.5f};
    if (code < 0 || code > 2) return v;
    // The pivot is 18% grey after the transfer, about 0.409. It stays put while darker values fall
    // and lighter ones rise: with code 1, 0.2 becomes about 0.161 and 0.7 about 0.755.
    static const float p = rec709Transfer(0.18f);
    const float e = 1.0f + strengths[code];
    if (!(v > 0.0f)) return 0.0f;
    if (v >= 1.0f) return 1.0f;
    return v <= p ? p * std::pow(v / p, e) : 1.0f - (1.0f - p) * std::pow((1.0f - v) / (1.0f - p), e);
}

float rec709Look(float linear, int32_t rolloffCode, int32_t contrastCode) {
    return contrast(rec709Transfer(rolloff(linear, rolloffCode)), contrastCode);
}

LookTable::LookTable(int32_t rolloffCode, int32_t contrastCode)
    // Without a roll-off everything from 1 up is white; with one, the curve is
    // white to float precision long before 16.
    : limit_(rolloffCode <= 0 ? 1.0f : 16.0f), values_(size_t(steps) + 2) {
    for (int i = 0; i <= steps; ++i) {
        // Squaring u packs the entries towards black, where the curve is steepest: half the table
        // covers the lowest quarter of the range. A lookup must therefore index by the square root
        // of linear / limit_.
        const double u = double(i) / steps;
        values_[size_t(i)] = rec709Look(float(double(limit_) * u * u), rolloffCode, contrastCode);
    }
    // Repeats the last entry, so reading one past index steps stays in bounds and gives the same
    // value.
    values_[size_t(steps) + 1] = values_[size_t(steps)];
}

const LookTable& lookTable(int32_t rolloffCode, int32_t contrastCode) {
    // Codes outside the curves' ranges act as their nearest (roll-off) or as none (contrast).
    const int32_t r = std::clamp(rolloffCode, 0, 3), c = contrastCode < 0 || contrastCode > 2 ? 3 : contrastCode;
    static std::array<std::once_flag, 16> once;
    static std::array<std::unique_ptr<LookTable>, 16> tables;
    // Four roll-offs by four contrasts, with contrast 3 meaning none: r = 2, c = 1 is slot 9. The
    // clamping above keeps the index within 0 to 15.
    const size_t at = size_t(r * 4 + c);
    std::call_once(once[at], [&] { tables[at] = std::make_unique<LookTable>(r, c); });
    return *tables[at];
}

namespace {

// The codec's taps pad every output's weights with zeros on both sides (about a
// third of them); only the widest span of non-zero weights is kept, so that every
// resample does that much less work. A zero term adds nothing to a sum of finite
// values that starts at +0, so the sums stay bit for bit the same.
std::shared_ptr<const ResampleKernel> makeKernel(int32_t nIn, int32_t nOut) {
    auto k = std::make_shared<ResampleKernel>();
    // The first call, without buffers, only asks for the tap count; the second fills arrays sized
    // from it.
    const int32_t codecTaps = tico_resample_kernel(nIn, nOut, nullptr, nullptr);
    if (codecTaps <= 0) return k;
    const size_t all = size_t(codecTaps);
    std::vector<int32_t> first(static_cast<size_t>(nOut));
    std::vector<float> weights(size_t(nOut) * all);
    tico_resample_kernel(nIn, nOut, first.data(), weights.data());
    // Each output's first non-zero tap, and the widest span from there to its last.
    std::vector<size_t> from(size_t(nOut), 0);
    size_t taps = 1;
    for (size_t x = 0; x < size_t(nOut); ++x) {
        const float* w = &weights[x * all];
        size_t lo = 0, hi = all;
        while (lo < all && w[lo] == 0.0f) ++lo;
        while (hi > lo + 1 && w[hi - 1] == 0.0f) --hi;
        // An output whose weights are all zero keeps one zero tap, so its span is never empty.
        if (lo == all) lo = 0, hi = 1;
        from[x] = lo;
        taps = std::max(taps, hi - lo);
    }
    k->taps = int32_t(taps);
    k->source.resize(size_t(nOut) * taps);
    k->weights.resize(size_t(nOut) * taps);
    for (size_t x = 0; x < size_t(nOut); ++x) {
        // Kept within the codec's window, whose taps past the span are zeros.
        const size_t start = std::min(from[x], all - taps);
        // With 8 codec taps, a span of 4 and a first non-zero tap of 5, start is pulled back to 4
        // so that tap 7 is the last one read.
        for (size_t j = 0; j < taps; ++j) {
            // Taps beyond either end of the input read the edge sample, keeping their weight.
            k->source[x * taps + j] = std::clamp(first[x] + int32_t(start + j), 0, nIn - 1);
            k->weights[x * taps + j] = weights[x * all + start + j];
        }
    }
    return k;
}

} // namespace

// The kernel is built under the lock, so concurrent callers never build the same size twice.
// Shared ownership keeps a kernel alive for its holders after the cache is cleared.
std::shared_ptr<const ResampleKernel> resampleKernel(int32_t nIn, int32_t nOut) {
    static std::mutex mutex;
    static std::map<std::pair<int32_t, int32_t>, std::shared_ptr<const ResampleKernel>> cache;
    std::lock_guard lock(mutex);
    if (const auto it = cache.find({nIn, nOut}); it != cache.end()) return it->second;
    // A process sees few sizes; one that sees many keeps only the recent ones.
    if (cache.size() >= 64) cache.clear();
    return cache[{nIn, nOut}] = makeKernel(nIn, nOut);
}

} // namespace kq::Develop

uint16_t kq::Half::bits(float value) {
    uint32_t u;
    std::memcpy(&u, &value, sizeof u);
    const uint32_t s = (u >> 16) & 0x8000u, e = (u >> 23) & 0xFFu, m = u & 0x7FFFFFu;
    // Float exponents up to 112 fall below the smallest normal half. Under 102 the result is a
    // signed zero; otherwise the mantissa with its implicit 1 is shifted into a subnormal, exact
    // ties going towards zero.
    if (e <= 112) {
        if (e < 102) return uint16_t(s);
        return uint16_t(s | ((m + 0x7FFFFFu + (1u << (125 - e))) >> (126 - e)));
    }
    // Too large for a half. Infinity and NaN also land here, so NaN becomes a signed infinity.
    if (e >= 143) return uint16_t(s | 0x7C00u);
    // Rounds to 10 mantissa bits, ties away from zero; 1.0 gives 0x3C00. The bound guarantees that
    // rounding can't carry into the exponent.
    if (m < 0x7FF000u) return uint16_t(s | ((e - 112) << 10) | ((m + 0x1000u) >> 13));
    // Here rounding does carry: the mantissa becomes 0 and the exponent goes up by one. At the top
    // exponent that means infinity, which starts at 65520.
    return uint16_t(e == 142 ? s | 0x7C00u : s | ((e - 111) << 10));
}
