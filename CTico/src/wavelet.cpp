#include "wavelet.hpp"

#include "parallel.hpp"
#include "scratch.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace tico {
namespace {

// sign(c) * ((|c| + 8) >> 4), written without branches so that it vectorises:
// for negative c, -((8 - c) >> 4) equals (c + 7) >> 4.
inline int32_t roundCoeff(int32_t c) { return (c + 8 + (c >> 31)) >> 4; }

inline uint16_t toSample(int32_t v) {
    return uint16_t(std::clamp((v + 131080) >> 4, 0, 16383));
}

// Forward lifting of x[0..n) into lo[0..n - n/2) and hi[0..n/2).
void liftForward(const int32_t* __restrict x, int n, int32_t* __restrict lo, int32_t* __restrict hi) {
    const int nh = n / 2, nl = n - nh;
    if (nh == 0) {
        lo[0] = x[0];
        return;
    }
    const int full = (n - 1) / 2;  // high outputs with both even neighbours
    for (int k = 0; k < full; ++k) hi[k] = x[2 * k + 1] - ((x[2 * k] + x[2 * k + 2]) >> 1);
    if (full < nh) hi[full] = x[2 * full + 1] - x[2 * full];
    lo[0] = x[0] + ((hi[0] + 1) >> 1);
    const int both = std::min(nl, nh);
    for (int i = 1; i < both; ++i) lo[i] = x[2 * i] + ((hi[i - 1] + hi[i] + 2) >> 2);
    if (nl > nh) lo[nl - 1] = x[2 * (nl - 1)] + ((hi[nl - 2] + 1) >> 1);
}

// Inverse of one level: lo[0..nl) (already in the wavelet domain when !kScaleLo,
// else band coefficients) and band coefficients hi[0..nh) into out[0..nl + nh).
template <bool kScaleLo>
void liftInverse(const int32_t* __restrict lo, int nl, const int32_t* __restrict hi, int nh,
                 int32_t* __restrict out, int32_t* __restrict even) {
    auto L = [&](int j) { return kScaleLo ? lo[j] * 16 : lo[j]; };
    if (nh == 0) {
        out[0] = L(0);
        return;
    }
    even[0] = L(0) - ((hi[0] * 16 + 1) >> 1);
    const int both = std::min(nl, nh);
    for (int j = 1; j < both; ++j) even[j] = L(j) - ((hi[j - 1] * 16 + hi[j] * 16 + 2) >> 2);
    if (nl > nh) even[nl - 1] = L(nl - 1) - ((hi[nl - 2] * 16 + 1) >> 1);
    const int full = std::min(nh, nl - 1);  // odd outputs with both even neighbours
    for (int k = 0; k < full; ++k) {
        out[2 * k] = even[k];
        out[2 * k + 1] = hi[k] * 16 + ((even[k] + even[k + 1]) >> 1);
    }
    for (int k = full; k < nh; ++k) {
        out[2 * k] = even[k];
        out[2 * k + 1] = hi[k] * 16 + even[k];
    }
    if (nl > nh) out[2 * (nl - 1)] = even[nl - 1];
}

// Horizontal forward of one precinct row: the vertical-low row into bands 0..5, the
// vertical-high row into bands 6 and 7 (line[b] is the precinct's line of band b).
void forwardRows(const int32_t* low, const int32_t* high, const Layout& l, int32_t* const line[8]) {
    const int w = l.w;
    if (w == 0) return;
    int32_t scratch[TICO_MAX_PLANE_W + 8];
    int32_t hi[TICO_MAX_PLANE_W / 2 + 1];
    int32_t* a = scratch;
    int32_t* b = a + (w + 1) / 2 + 2;
    const int32_t* x = low;
    int n = w;
    for (int level = 5; level >= 1; --level) {
        const int nh = n / 2;
        liftForward(x, n, a, hi);
        for (int k = 0; k < nh; ++k) line[level][k] = roundCoeff(hi[k]);
        n -= nh;
        x = a;
        std::swap(a, b);
    }
    for (int k = 0; k < n; ++k) line[0][k] = roundCoeff(x[k]);
    liftForward(high, w, a, hi);
    for (int k = 0; k < l.width[6]; ++k) line[6][k] = roundCoeff(a[k]);
    for (int k = 0; k < l.width[7]; ++k) line[7][k] = roundCoeff(hi[k]);
}

// Horizontal inverse of precinct row p: bands 0..5 into the vertical-low row, bands
// 6 and 7 into the vertical-high row.
void inverseRows(int32_t* const* band, const Layout& l, int64_t p, int32_t* low, int32_t* high) {
    const int w = l.w;
    if (w == 0) return;
    int32_t scratch[2 * TICO_MAX_PLANE_W + 8];
    int32_t* a = scratch;
    int32_t* even = a + w + 4;
    int n = l.width[0];
    const int32_t* lo = band[0] + p * l.width[0];
    int32_t* cur = a;
    for (int b = 1; b <= 5; ++b) {
        const int nh = l.width[b];
        int32_t* dst = b == 5 ? low : cur;
        if (b == 1)
            liftInverse<true>(lo, n, band[b] + p * nh, nh, dst, even);
        else
            liftInverse<false>(lo, n, band[b] + p * nh, nh, dst, even);
        lo = dst;
        n += nh;
        cur = cur == a ? a + (w + 2) / 2 + 2 : a;
    }
    liftInverse<true>(band[6] + p * l.width[6], l.width[6], band[7] + p * l.width[7], l.width[7], high, even);
}

inline int32_t wave(uint16_t x) { return 16 * int32_t(x) - 131072; }

}  // namespace

// Precincts are transformed in bands of this many; each band recomputes the one
// row above and below it that its vertical step needs, so bands are independent and
// their rows stay in cache between the horizontal and the vertical step.
constexpr int kBand = 16;

bool inverseFrame(const tico_coeffs& in, const Layout& l, const tico_planes& out, int threads) {
    const int w = l.w, nprec = l.nprec;
    const int bands = (nprec + kBand - 1) / kBand;
    std::atomic<bool> complete{true};
    parallelFor(int64_t(4) * bands, threads, [&](int64_t unit) {
        const int k = int(unit / bands);
        const int a = int(unit % bands) * kBand, b = std::min(nprec, a + kBand);
        if (k == 3) {
            for (int64_t r = 2 * int64_t(a); r < 2 * int64_t(b); ++r) {
                const int32_t* src = in.band[24] + r * w;
                uint16_t* dst = out.p[3] + r * w;
                for (int c = 0; c < w; ++c) dst[c] = uint16_t(std::clamp(src[c] + 8192, 0, 16383));
            }
            return;
        }
        // Rows [j0, j1) of the vertical-low and vertical-high buffers.
        const int j0 = std::max(a - 1, 0), j1 = std::min(b + 1, nprec);
        Scratch rows(sizeof(int32_t) * size_t(2 * (j1 - j0) + 2) * size_t(w));
        int32_t* const low = rows.as<int32_t>();
        if (!low) {
            complete = false;
            return;
        }
        int32_t* const high = low + size_t(j1 - j0) * w;
        int32_t* e0 = high + size_t(j1 - j0) * w;
        int32_t* e1 = e0 + w;
        int32_t* const* band = in.band + 8 * k;
        for (int j = j0; j < j1; ++j) inverseRows(band, l, j, low + size_t(j - j0) * w, high + size_t(j - j0) * w);
        auto L = [&](int j) { return low + size_t(j - j0) * w; };
        auto H = [&](int j) { return high + size_t(j - j0) * w; };
        {
            const int32_t* l0 = L(a);
            const int32_t* h0 = H(a);
            if (a == 0) {
                for (int c = 0; c < w; ++c) e0[c] = l0[c] - ((h0[c] + 1) >> 1);
            } else {
                const int32_t* hp = H(a - 1);
                for (int c = 0; c < w; ++c) e0[c] = l0[c] - ((hp[c] + h0[c] + 2) >> 2);
            }
        }
        for (int j = a; j < b; ++j) {
            const int32_t* h = H(j);
            uint16_t* even = out.p[k] + int64_t(2 * j) * w;
            uint16_t* odd = even + w;
            if (j + 1 < nprec) {
                const int32_t* l1 = L(j + 1);
                const int32_t* h1 = H(j + 1);
                for (int c = 0; c < w; ++c) e1[c] = l1[c] - ((h[c] + h1[c] + 2) >> 2);
                for (int c = 0; c < w; ++c) {
                    even[c] = toSample(e0[c]);
                    odd[c] = toSample(h[c] + ((e0[c] + e1[c]) >> 1));
                }
            } else {
                for (int c = 0; c < w; ++c) {
                    even[c] = toSample(e0[c]);
                    odd[c] = toSample(h[c] + e0[c]);
                }
            }
            std::swap(e0, e1);
        }
    });
    return complete;
}

ForwardPrecincts::ForwardPrecincts(const tico_planes& in, const Layout& l)
    : in_(in), l_(l), rows_(size_t(5) * size_t(l.w) + 1) {}

void ForwardPrecincts::verticalHigh(int k, int64_t p, int32_t* h) const {
    const int w = l_.w;
    const uint16_t* r0 = in_.p[k] + 2 * p * w;
    const uint16_t* r1 = r0 + w;
    if (2 * p + 2 < 2 * int64_t(l_.nprec)) {
        const uint16_t* r2 = r1 + w;
        for (int c = 0; c < w; ++c) h[c] = wave(r1[c]) - ((wave(r0[c]) + wave(r2[c])) >> 1);
    } else {
        for (int c = 0; c < w; ++c) h[c] = wave(r1[c]) - wave(r0[c]);
    }
}

void ForwardPrecincts::run(int64_t p, const tico_coeffs& dst) {
    const int w = l_.w;
    int32_t* const low = rows_.data();
    int32_t* const high = low + w;
    for (int k = 0; k < 3; ++k) {
        int32_t* prev = high + size_t(1 + k) * w;  // this plane's vertical-high row of precinct p - 1
        if (p > 0 && p != held_) verticalHigh(k, p - 1, prev);
        verticalHigh(k, p, high);
        const uint16_t* r0 = in_.p[k] + 2 * p * w;
        if (p == 0) {
            for (int c = 0; c < w; ++c) low[c] = wave(r0[c]) + ((high[c] + 1) >> 1);
        } else {
            for (int c = 0; c < w; ++c) low[c] = wave(r0[c]) + ((prev[c] + high[c] + 2) >> 2);
        }
        forwardRows(low, high, l_, dst.band + 8 * k);
        std::copy(high, high + w, prev);
    }
    held_ = p + 1;
    const uint16_t* src = in_.p[3] + 2 * p * w;
    for (int c = 0; c < 2 * w; ++c) dst.band[24][c] = int32_t(src[c]) - 8192;
}

}  // namespace tico
