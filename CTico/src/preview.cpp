// Plane preview: every sample position becomes one RGBA pixel, without demosaicing,
// through square-root decoding, white balance and exposure, highlight softening, a
// colour matrix, a tone curve, an optional second matrix and 3D LUT, and a transfer curve.
#include "parallel.hpp"
#include "simd.hpp"
#include "tico.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>

namespace {

using Transfer = std::array<uint8_t, 4096>;

Transfer transferTable(int32_t transfer) {
    Transfer table{};
    for (int i = 0; i < 4096; ++i) {
        const float x = float(i) / 4095.0f;
        float v;
        if (transfer == 0) {
            v = x <= 0.0f        ? 0.0f
                : x >= 1.0f      ? 1.0f
                : x <= 0.0031308f ? 12.92f * x
                                 : std::fma(std::pow(x, 0.41666666f), 1.055f, -0.055f);
        } else if (transfer == 2) {
            v = x;
        } else {
            v = std::pow(x, 0.41666666f);
        }
        table[size_t(i)] = uint8_t(int(std::rint(v * 255.0f)));
    }
    return table;
}

struct Preview {
    const tico_planes* planes;
    int32_t black;
    const float* matrix;
    const float* post;
    int32_t tone;
    const float* lut;  // null when no LUT
    int32_t lutSize;
    float wbR, wbB, exposure;
    uint8_t* rgba;
    Transfer transfer;
};

inline void applyMatrix(const float* m, float& r, float& g, float& b) {
    const float r2 = std::fma(m[2], b, std::fma(m[0], r, g * m[1]));
    const float g2 = std::fma(m[5], b, std::fma(m[3], r, g * m[4]));
    const float b2 = std::fma(m[8], b, std::fma(m[6], r, g * m[7]));
    r = r2;
    g = g2;
    b = b2;
}

inline float filmic(float v) {
    const float x = 0.6f * v;
    return x * std::fma(x, 2.51f, 0.03f) / std::fma(x, std::fma(x, 2.43f, 0.59f), 0.14f);
}

// The filmic curve on luminance, with the colour pulled toward grey in the highlights and
// where a channel would pass 1. Light outside the display gamut is clipped into it first:
// the negative lobes of a saturated blue would otherwise take its luminance, and the
// colour with it, down to black.
inline void toneLuminance(float& r, float& g, float& b) {
    r = std::max(r, 0.0f);
    g = std::max(g, 0.0f);
    b = std::max(b, 0.0f);
    float l = std::fma(b, 0.0722f, std::fma(r, 0.2126f, g * 0.7152f));
    if (l < 1e-6f) l = 1e-6f;
    const float t = filmic(l);
    const float q = t / l;
    r = r * q;
    g = g * q;
    b = b * q;
    auto pull = [&](float d) {
        r = std::fma(t - r, d, r);
        g = std::fma(t - g, d, g);
        b = std::fma(t - b, d, b);
    };
    float s = t > 0.55f ? (t - 0.55f) / 0.45f : 0.0f;
    s = s > 1.0f ? 1.0f : s * s;
    pull(s);
    const float mx = std::max(r, std::max(g, b));
    if (mx > 1.0f) pull((mx - 1.0f) / ((mx - t) + 1e-6f));
}

inline float toneChannel(int32_t tone, float c) {
    switch (tone) {
    case 1:
        return c > 0.0f ? filmic(c) : 0.0f;
    case 3:
        c = std::max(c, 0.0f);
        c = c < 0.328f ? 650.0f * std::cbrt(c + 0.0075f) : std::fma(std::log(c), 150.0f, 619.0f);
        return c / 1023.0f;
    case 4:
        c = c + 0.01f;
        return c < 0.0f ? c * 15.1927f : std::log10(std::fma(c, 155.97533f, 1.0f)) * 0.224282f;
    default:
        return c;
    }
}

// Limits to 0..1; NaN gives 0.
inline float unit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

inline void applyLut(const float* lut, int32_t n, float& r, float& g, float& b) {
    const float span = float(n - 1);
    const float cr = unit(r) * span, cg = unit(g) * span, cb = unit(b) * span;
    const int ir = std::min(n - 2, int(cr)), ig = std::min(n - 2, int(cg)), ib = std::min(n - 2, int(cb));
    const float fr = cr - float(ir), fg = cg - float(ig), fb = cb - float(ib);
    const float weights[8] = {
        ((1 - fr) * (1 - fg)) * (1 - fb), (fr * (1 - fg)) * (1 - fb), ((1 - fr) * fg) * (1 - fb),
        (fr * fg) * (1 - fb),             ((1 - fr) * (1 - fg)) * fb, (fr * (1 - fg)) * fb,
        ((1 - fr) * fg) * fb,             (fr * fg) * fb};
    float out[3] = {0.0f, 0.0f, 0.0f};
    for (int c = 0; c < 8; ++c) {
        const size_t at = ((size_t(ib + (c >> 2)) * size_t(n) + size_t(ig + ((c >> 1) & 1))) * size_t(n) +
                           size_t(ir + (c & 1))) * 3;
        for (int ch = 0; ch < 3; ++ch) out[ch] = std::fma(lut[at + size_t(ch)], weights[c], out[ch]);
    }
    r = out[0];
    g = out[1];
    b = out[2];
}

inline uint8_t encode(const Transfer& t, float c) {
    const float v = std::fma(c, 4095.0f, 0.5f);
    return t[v >= 4095.0f ? 4095 : v > 0.0f ? size_t(v) : 0];
}

// The light of one sample position: square-root decoding, white balance and exposure,
// highlight softening toward the brightest channel, then the colour matrix.
// Branch-free and holding its matrix, so that a row's loop over it vectorises.
struct Light {
    float black, knee, gainR, gainG, gainB;
    std::array<float, 9> matrix;

    Light(int32_t blackLevel, const float* m, float wbR, float wbB, float exposure)
        : black(float(blackLevel)), knee(float(blackLevel + 2700)), gainR(wbR * exposure), gainG(exposure),
          gainB(exposure * wbB) {
        std::copy(m, m + 9, matrix.begin());
    }

    [[gnu::always_inline]] inline void operator()(float s0, float s1, float s2, float& cr, float& cg,
                                                   float& cb) const {
        const float r = ((s1 - 8192.0f) + s0 - black) / 1033.0f;
        const float g = (s0 - black) / 1033.0f;
        const float b = ((s2 - 8192.0f) + s0 - black) / 1033.0f;
        cr = gainR * (r < 0.0f ? 0.0f : r * r);
        cg = gainG * (g < 0.0f ? 0.0f : g * g);
        cb = gainB * (b < 0.0f ? 0.0f : b * b);
        const float k = (s0 - knee) / 395.0f;
        const bool soften = k > 0.0f;
        const float toward = std::min(k, 1.0f);
        const float m = std::max(cr, std::max(cg, cb));
        cr = soften ? std::fma(m - cr, toward, cr) : cr;
        cg = soften ? std::fma(m - cg, toward, cg) : cg;
        cb = soften ? std::fma(m - cb, toward, cb) : cb;
        applyMatrix(matrix.data(), cr, cg, cb);
    }
};

[[gnu::always_inline]] inline void previewRow(const Preview& p, int64_t y) {
    const int32_t w = p.planes->w;
    const int64_t base = y * w;
    const uint16_t *p0 = p.planes->p[0] + base, *p1 = p.planes->p[1] + base, *p2 = p.planes->p[2] + base;
    uint8_t* out = p.rgba + base * 4;
    const Light light(p.black, p.matrix, p.wbR, p.wbB, p.exposure);
    for (int32_t x = 0; x < w; ++x) {
        float cr, cg, cb;
        light(p0[x], p1[x], p2[x], cr, cg, cb);
        if (p.tone == 2) {
            toneLuminance(cr, cg, cb);
        } else {
            cr = toneChannel(p.tone, cr);
            cg = toneChannel(p.tone, cg);
            cb = toneChannel(p.tone, cb);
        }
        if (p.post) applyMatrix(p.post, cr, cg, cb);
        if (p.lut) applyLut(p.lut, p.lutSize, cr, cg, cb);
        out[4 * x] = encode(p.transfer, cr);
        out[4 * x + 1] = encode(p.transfer, cg);
        out[4 * x + 2] = encode(p.transfer, cb);
        out[4 * x + 3] = 255;
    }
}

void previewRowBase(const Preview& p, int64_t y) { previewRow(p, y); }
#if TICO_SIMD
TICO_AVX2 void previewRowWide(const Preview& p, int64_t y) { previewRow(p, y); }
#endif

// A log curve tabulated on the square root of light up to 256 and read with linear
// interpolation (within 1e-4 of the curve); other light, rare, is computed exactly.
struct ToneTable {
    static constexpr int n = 4096;
    static constexpr float top = 16.0f;  // square root of the largest light tabulated
    int32_t tone;
    std::array<float, n + 1> v;

    explicit ToneTable(int32_t t) : tone(t) {
        for (int i = 0; i <= n; ++i) {
            const float s = top * float(i) / float(n);
            v[size_t(i)] = toneChannel(t, s * s);
        }
    }

    [[gnu::always_inline]] inline float operator()(float c) const {
        if (!(c >= 0.0f && c < top * top)) return toneChannel(tone, c);
        const float p = std::sqrt(c) * (float(n) / top);
        const int i = std::min(int(p), n - 1);
        const float f = p - float(i);
        return v[size_t(i)] + (v[size_t(i) + 1] - v[size_t(i)]) * f;
    }
};

// The look over n values in place, term for term as the look's definition;
// branch-free and apart from the table, so that it is done in vectors.
[[gnu::always_inline]] inline void lookRow(float* __restrict v, int64_t n, const float* __restrict values,
                                           float steps, float limit) {
    for (int64_t i = 0; i < n; ++i) {
        const bool lit = v[i] > 0.0f;
        const float c = lit ? std::min(v[i], limit) : 0.0f;
        const float u = std::sqrt(c / limit) * steps;
        const int at = int(u);
        const float a = values[at], b = values[at + 1];
        const float r = a + (b - a) * (u - float(at));
        v[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(r) & (lit ? ~0u : 0u));
    }
}

bool usable(const tico_look& look) { return look.values && look.steps > 0 && look.limit > 0.0f; }

struct Develop {
    const tico_planes* planes;
    Light light;
    const ToneTable* curve;  // null: light stays linear
    const tico_look* look;   // null: none
    float* rgb;
};

[[gnu::always_inline]] inline void developRow(const Develop& d, int64_t y) {
    const int32_t w = d.planes->w;
    const int64_t base = y * w;
    const uint16_t *p0 = d.planes->p[0] + base, *p1 = d.planes->p[1] + base, *p2 = d.planes->p[2] + base;
    float* out = d.rgb + base * 3;
    const Light light = d.light;  // a copy the stores below cannot reach
    for (int32_t x = 0; x < w; ++x) {
        float cr, cg, cb;
        light(p0[x], p1[x], p2[x], cr, cg, cb);
        out[3 * x] = cr;
        out[3 * x + 1] = cg;
        out[3 * x + 2] = cb;
    }
    if (d.curve)
        for (int64_t i = 0; i < int64_t(w) * 3; ++i) out[i] = (*d.curve)(out[i]);
    // While the row is at hand: a pass of its own over the frame costs more.
    if (d.look) lookRow(out, int64_t(w) * 3, d.look->values, float(d.look->steps), d.look->limit);
}

void developRowBase(const Develop& d, int64_t y) { developRow(d, y); }
#if TICO_SIMD
TICO_AVX2 void developRowWide(const Develop& d, int64_t y) { developRow(d, y); }
#endif

void preview(const Preview& p, int32_t threads) {
    if (!p.planes || p.planes->w <= 0 || p.planes->rows <= 0 || !p.matrix || !p.rgba) return;
    auto row = previewRowBase;
#if TICO_SIMD
    if (tico::useAvx2()) row = previewRowWide;
#endif
    tico::parallelFor(p.planes->rows, threads, [&](int64_t y) { row(p, y); });
}

} // namespace

extern "C" {

void tico_preview_rgba_lut(const tico_planes* planes, int32_t black, const float* matrix, const float* post,
                           int32_t tone, int32_t transfer, const float* lut, int32_t lut_size, float wb_r,
                           float wb_b, float exposure, uint8_t* rgba, int32_t threads) {
    const bool useLut = lut && lut_size > 1;
    preview({planes, black, matrix, post, tone, useLut ? lut : nullptr, lut_size, wb_r, wb_b, exposure, rgba,
             transferTable(transfer)},
            threads);
}

void tico_preview_rgba_ex(const tico_planes* planes, int32_t black, const float* matrix, const float* post,
                          int32_t tone, int32_t transfer, uint8_t* rgba, int32_t threads, float wb_r, float wb_b,
                          float exposure) {
    tico_preview_rgba_lut(planes, black, matrix, post, tone, transfer, nullptr, 0, wb_r, wb_b, exposure, rgba,
                          threads);
}

void tico_develop_rgb(const tico_planes* planes, int32_t black, const float* matrix, int32_t tone, float wb_r,
                      float wb_b, float exposure, const tico_look* look, float* rgb, int32_t threads) {
    if (!planes || planes->w <= 0 || planes->rows <= 0 || !matrix || !rgb) return;
    if (look && !usable(*look)) return;
    std::optional<ToneTable> curve;
    if (tone == 3 || tone == 4) curve.emplace(tone);
    const Develop d{planes, Light(black, matrix, wb_r, wb_b, exposure), curve ? &*curve : nullptr, look, rgb};
    auto row = developRowBase;
#if TICO_SIMD
    if (tico::useAvx2()) row = developRowWide;
#endif
    tico::parallelFor(planes->rows, threads, [&](int64_t y) { row(d, y); });
}

void tico_look_apply(const tico_look* look, float* values, int64_t n) {
    if (look && values && usable(*look))
        lookRow(values, n, look->values, float(look->steps), look->limit);
}

} // extern "C"
