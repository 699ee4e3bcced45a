#include "wavelet.hpp"

#include "parallel.hpp"
#include "scratch.hpp"

#include <algorithm>
#include <memory>

namespace tico {
namespace {

constexpr int kStrip = 128;  // columns per vertical unit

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

void forwardPlane(const uint16_t* in, const Layout& l, int32_t* const* band, int32_t* vlow,
                  int32_t* vhigh, int threads) {
    const int w = l.w, nprec = l.nprec, rows = 2 * nprec;
    // Vertical: every column lifted over the plane's rows, 128 columns a unit.
    parallelFor((w + kStrip - 1) / kStrip, threads, [&](int64_t unit) {
        const int c0 = int(unit) * kStrip, c1 = std::min(w, c0 + kStrip);
        for (int k = 0; k < nprec; ++k) {
            const uint16_t* r0 = in + int64_t(2 * k) * w;
            const uint16_t* r1 = r0 + w;
            int32_t* hrow = vhigh + int64_t(k) * w;
            int32_t* lrow = vlow + int64_t(k) * w;
            if (2 * k + 2 < rows) {
                const uint16_t* r2 = r1 + w;
                for (int c = c0; c < c1; ++c) {
                    const int32_t x0 = 16 * r0[c] - 131072, x1 = 16 * r1[c] - 131072,
                                  x2 = 16 * r2[c] - 131072;
                    hrow[c] = x1 - ((x0 + x2) >> 1);
                }
            } else {
                for (int c = c0; c < c1; ++c) hrow[c] = (16 * r1[c] - 131072) - (16 * r0[c] - 131072);
            }
            if (k == 0) {
                for (int c = c0; c < c1; ++c) lrow[c] = (16 * r0[c] - 131072) + ((hrow[c] + 1) >> 1);
            } else {
                const int32_t* hprev = hrow - w;
                for (int c = c0; c < c1; ++c)
                    lrow[c] = (16 * r0[c] - 131072) + ((hprev[c] + hrow[c] + 2) >> 2);
            }
        }
    });
    // Horizontal: one precinct row a unit.
    parallelFor(nprec, threads, [&](int64_t p) {
        int32_t scratch[TICO_MAX_PLANE_W + 8];
        int32_t* a = scratch;
        int32_t* b = a + (w + 1) / 2 + 2;
        int32_t hi[TICO_MAX_PLANE_W / 2 + 1];
        const int32_t* x = vlow + p * w;
        int n = w;
        for (int level = 5; level >= 1; --level) {
            const int nh = n / 2;
            liftForward(x, n, a, hi);
            int32_t* dst = band[level] + p * l.width[level];
            for (int k = 0; k < nh; ++k) dst[k] = roundCoeff(hi[k]);
            n -= nh;
            x = a;
            std::swap(a, b);
        }
        int32_t* low = band[0] + p * l.width[0];
        for (int k = 0; k < n; ++k) low[k] = roundCoeff(x[k]);
        if (w > 0) {
            liftForward(vhigh + p * w, w, a, hi);
            int32_t* b6 = band[6] + p * l.width[6];
            int32_t* b7 = band[7] + p * l.width[7];
            for (int k = 0; k < l.width[6]; ++k) b6[k] = roundCoeff(a[k]);
            for (int k = 0; k < l.width[7]; ++k) b7[k] = roundCoeff(hi[k]);
        }
    });
}

void inversePlane(int32_t* const* band, const Layout& l, uint16_t* out, int32_t* vlow, int32_t* vhigh,
                  int threads) {
    const int w = l.w, nprec = l.nprec;
    // Horizontal: band 0 merged with bands 1..5, and band 6 with band 7.
    parallelFor(w > 0 ? nprec : 0, threads, [&](int64_t p) {
        int32_t scratch[2 * TICO_MAX_PLANE_W + 8];
        int32_t* a = scratch;
        int32_t* even = a + w + 4;
        int32_t* dstRow = vlow + p * w;
        int n = l.width[0];
        const int32_t* lo = band[0] + p * l.width[0];
        int32_t* cur = a;
        for (int b = 1; b <= 5; ++b) {
            const int nh = l.width[b];
            int32_t* dst = b == 5 ? dstRow : cur;
            if (b == 1)
                liftInverse<true>(lo, n, band[b] + p * nh, nh, dst, even);
            else
                liftInverse<false>(lo, n, band[b] + p * nh, nh, dst, even);
            lo = dst;
            n += nh;
            cur = cur == a ? a + (w + 2) / 2 + 2 : a;
        }
        liftInverse<true>(band[6] + p * l.width[6], l.width[6], band[7] + p * l.width[7], l.width[7],
                          vhigh + p * w, even);
    });
    // Vertical: low and high rows merged into the plane's rows, 128 columns a unit.
    parallelFor((w + kStrip - 1) / kStrip, threads, [&](int64_t unit) {
        const int c0 = int(unit) * kStrip, c1 = std::min(w, c0 + kStrip), n = c1 - c0;
        int32_t e0[kStrip], e1[kStrip];
        int32_t* cur = e0;
        int32_t* next = e1;
        {
            const int32_t* L = vlow + c0;
            const int32_t* H = vhigh + c0;
            for (int c = 0; c < n; ++c) cur[c] = L[c] - ((H[c] + 1) >> 1);
        }
        for (int k = 0; k < nprec; ++k) {
            const int32_t* H = vhigh + int64_t(k) * w + c0;
            uint16_t* even = out + int64_t(2 * k) * w + c0;
            uint16_t* odd = even + w;
            if (k + 1 < nprec) {
                const int32_t* L1 = vlow + int64_t(k + 1) * w + c0;
                const int32_t* H1 = H + w;
                for (int c = 0; c < n; ++c) next[c] = L1[c] - ((H[c] + H1[c] + 2) >> 2);
                for (int c = 0; c < n; ++c) {
                    even[c] = toSample(cur[c]);
                    odd[c] = toSample(H[c] + ((cur[c] + next[c]) >> 1));
                }
            } else {
                for (int c = 0; c < n; ++c) {
                    even[c] = toSample(cur[c]);
                    odd[c] = toSample(H[c] + cur[c]);
                }
            }
            std::swap(cur, next);
        }
    });
}

}  // namespace

bool forwardFrame(const tico_planes& in, const Layout& l, const tico_coeffs& out, int threads) {
    const int64_t plane = int64_t(l.w) * l.nprec;
    Scratch work(sizeof(int32_t) * (size_t(2 * plane) + 1));
    int32_t* buf = work.as<int32_t>();
    if (!buf) return false;
    for (int k = 0; k < 3; ++k) forwardPlane(in.p[k], l, out.band + 8 * k, buf, buf + plane, threads);
    const int64_t rows = 2 * int64_t(l.nprec);
    parallelFor(rows, threads, [&](int64_t r) {
        const uint16_t* src = in.p[3] + r * l.w;
        int32_t* dst = out.band[24] + r * l.w;
        for (int c = 0; c < l.w; ++c) dst[c] = int32_t(src[c]) - 8192;
    });
    return true;
}

bool inverseFrame(const tico_coeffs& in, const Layout& l, const tico_planes& out, int threads) {
    const int64_t plane = int64_t(l.w) * l.nprec;
    Scratch work(sizeof(int32_t) * (size_t(2 * plane) + 1));
    int32_t* buf = work.as<int32_t>();
    if (!buf) return false;
    for (int k = 0; k < 3; ++k) inversePlane(in.band + 8 * k, l, out.p[k], buf, buf + plane, threads);
    const int64_t rows = 2 * int64_t(l.nprec);
    parallelFor(rows, threads, [&](int64_t r) {
        const int32_t* src = in.band[24] + r * l.w;
        uint16_t* dst = out.p[3] + r * l.w;
        for (int c = 0; c < l.w; ++c) dst[c] = uint16_t(std::clamp(src[c] + 8192, 0, 16383));
    });
    return true;
}

}  // namespace tico
