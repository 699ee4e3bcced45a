#include "wavelet.hpp"

#include "simd.hpp"

#include <algorithm>
#include <vector>

// The row loops are written once and compiled for the baseline, AVX2 and AVX-512
// (integer arithmetic: the same results); entry points pick one by the level in use.

namespace tico {
namespace {

// sign(c) * ((|c| + 8) >> 4), written without branches so that it vectorises:
// for negative c, -((8 - c) >> 4) equals (c + 7) >> 4.
TICO_INLINE int32_t roundCoeff(int32_t c) { return (c + 8 + (c >> 31)) >> 4; }

TICO_INLINE void roundInto(int32_t* __restrict band, const int32_t* __restrict c, int n) {
    for (int k = 0; k < n; ++k) band[k] = roundCoeff(c[k]);
}

TICO_INLINE uint16_t toSample(int32_t v) {
    return uint16_t(std::clamp((v + 131080) >> 4, 0, 16383));
}

// Forward lifting of x[0..n) into lo[0..n - n/2) and hi[0..n/2), in place after
// splitting x into its even and odd positions: loops of element-wise arithmetic,
// which the compiler vectorises.
TICO_INLINE void liftForward(const int32_t* __restrict x, int n, int32_t* __restrict lo, int32_t* __restrict hi) {
    const int nh = n / 2, nl = n - nh;
    for (int k = 0; k < nh; ++k) {
        lo[k] = x[2 * k];
        hi[k] = x[2 * k + 1];
    }
    if (nl > nh) lo[nh] = x[n - 1];
    if (nh == 0) return;
    const int full = (n - 1) / 2;  // high outputs with both even neighbours
    for (int k = 0; k < full; ++k) hi[k] -= (lo[k] + lo[k + 1]) >> 1;
    if (full < nh) hi[full] -= lo[full];
    lo[0] += (hi[0] + 1) >> 1;
    const int both = std::min(nl, nh);
    for (int i = 1; i < both; ++i) lo[i] += (hi[i - 1] + hi[i] + 2) >> 2;
    if (nl > nh) lo[nl - 1] += (hi[nl - 2] + 1) >> 1;
}

// Inverse of one level: lo[0..nl) (already in the wavelet domain when !kScaleLo,
// else band coefficients) and band coefficients hi[0..nh) into out[0..nl + nh), nl
// being nh or nh + 1. Each even output is made twice, once beside its odd neighbour
// on either side, so that one pass of element-wise arithmetic writes every output
// without a row of even values in between.
template <bool kScaleLo>
TICO_INLINE void liftInverse(const int32_t* __restrict lo, int nl, const int32_t* __restrict hi, int nh,
                             int32_t* __restrict out) {
    auto L = [&](int j) { return kScaleLo ? lo[j] * 16 : lo[j]; };
    auto H = [&](int j) { return hi[j] * 16; };
    if (nh == 0) {
        out[0] = L(0);
        return;
    }
    // Even output j; at either end the missing high neighbour mirrors the other.
    auto E = [&](int j) {
        if (j == 0) return L(0) - ((H(0) + 1) >> 1);
        if (j < nh) return L(j) - ((H(j - 1) + H(j) + 2) >> 2);
        return L(j) - ((H(j - 1) + 1) >> 1);
    };
    auto pair = [&](int k) {
        const int32_t e = E(k);
        out[2 * k] = e;
        out[2 * k + 1] = H(k) + (k + 1 < nl ? (e + E(k + 1)) >> 1 : e);
    };
    pair(0);
    for (int k = 1; k < nh - 1; ++k) {
        const int32_t e = L(k) - ((H(k - 1) + H(k) + 2) >> 2);
        const int32_t next = L(k + 1) - ((H(k) + H(k + 1) + 2) >> 2);
        out[2 * k] = e;
        out[2 * k + 1] = H(k) + ((e + next) >> 1);
    }
    if (nh > 1) pair(nh - 1);
    if (nl > nh) out[2 * nh] = E(nh);
}

// Horizontal forward of one precinct row: the vertical-low row into bands 0..5, the
// vertical-high row into bands 6 and 7 (line[b] is the precinct's line of band b).
TICO_INLINE void forwardRows(const int32_t* low, const int32_t* high, const Layout& l, int32_t* const line[8]) {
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
        roundInto(line[level], hi, nh);
        n -= nh;
        x = a;
        std::swap(a, b);
    }
    roundInto(line[0], x, n);
    liftForward(high, w, a, hi);
    roundInto(line[6], a, l.width[6]);
    roundInto(line[7], hi, l.width[7]);
}

// Horizontal inverse of one precinct row: bands 0..5 into the vertical-low row.
TICO_INLINE void inverseLow(const int32_t* const* line, const Layout& l, int32_t* low) {
    const int w = l.w;
    if (w == 0) return;
    int32_t scratch[TICO_MAX_PLANE_W + 8];
    int32_t* a = scratch;
    int n = l.width[0];
    const int32_t* lo = line[0];
    int32_t* cur = a;
    for (int b = 1; b <= 5; ++b) {
        const int nh = l.width[b];
        int32_t* dst = b == 5 ? low : cur;
        if (b == 1)
            liftInverse<true>(lo, n, line[b], nh, dst);
        else
            liftInverse<false>(lo, n, line[b], nh, dst);
        lo = dst;
        n += nh;
        cur = cur == a ? a + (w + 2) / 2 + 2 : a;
    }
}

// Bands 6 and 7 into the vertical-high row.
TICO_INLINE void inverseHigh(const int32_t* const* line, const Layout& l, int32_t* high) {
    if (l.w == 0) return;
    liftInverse<true>(line[6], l.width[6], line[7], l.width[7], high);
}

TICO_INLINE int32_t wave(uint16_t x) { return 16 * int32_t(x) - 131072; }

}  // namespace

// A seam holds, for each plane, five rows: the even row (after its vertical step) and
// the vertical high of the precinct above it, the low row (before its vertical step)
// and the vertical high of the precinct below it, and the even row of the one after.
enum SeamRow { kEvenAbove, kHighAbove, kLowBelow, kHighBelow, kEvenNext };

InverseBand::InverseBand(const Layout& l, const tico_planes& out, int64_t a, int64_t b, int32_t* work, int32_t* above,
                         int32_t* below)
    : l_(l),
      out_(out),
      a_(a),
      b_(b),
      above_(a > 0 ? above : nullptr),
      below_(b < l.nprec ? below : nullptr),
      stream_(size_t(out.w) * size_t(out.rows) * sizeof(uint16_t) >= kStreamBytes) {
    const size_t w = size_t(l.w);
    for (int k = 0; k < 3; ++k) {
        e_[k] = work + (4 * k) * w;
        h_[k] = work + (4 * k + 1) * w;
        ne_[k] = work + (4 * k + 2) * w;
        nh_[k] = work + (4 * k + 3) * w;
    }
}

// Output rows of samples: plain stores.
struct PlainRows {
    TICO_INLINE static void even(uint16_t* __restrict dst, const int32_t* __restrict e, int w) {
        for (int c = 0; c < w; ++c) dst[c] = toSample(e[c]);
    }
    TICO_INLINE static void odd(uint16_t* __restrict dst, const int32_t* __restrict h, const int32_t* __restrict e,
                                const int32_t* __restrict next, int w) {
        if (next) {
            for (int c = 0; c < w; ++c) dst[c] = toSample(h[c] + ((e[c] + next[c]) >> 1));
        } else {
            for (int c = 0; c < w; ++c) dst[c] = toSample(h[c] + e[c]);
        }
    }
    // The vertical step of a precinct's even row e (low row in, even row out) from the
    // vertical highs above (hp) and its own (h), with the rows of the precinct above:
    // its even row prev and the odd row between.
    TICO_INLINE static void vertical(uint16_t* __restrict evenRow, uint16_t* __restrict oddRow, int32_t* __restrict e,
                                     const int32_t* __restrict hp, const int32_t* __restrict h,
                                     const int32_t* __restrict prev, int w) {
        for (int c = 0; c < w; ++c) {
            const int32_t E = e[c] - ((hp[c] + h[c] + 2) >> 2);
            e[c] = E;
            evenRow[c] = toSample(prev[c]);
            oddRow[c] = toSample(hp[c] + ((prev[c] + E) >> 1));
        }
    }
    static void done() {}
};

#if TICO_SIMD
TICO_INTRINSICS_BEGIN
// The same with streaming stores past the caches, for planes far larger than they
// are, whose rows are read again only by later steps.
struct StreamRows {
    TICO_AVX512 static __m512i samples(__m512i v) {
        const __m512i s = _mm512_srai_epi32(_mm512_add_epi32(v, _mm512_set1_epi32(131080)), 4);
        return _mm512_min_epi32(_mm512_max_epi32(s, _mm512_setzero_si512()), _mm512_set1_epi32(16383));
    }
    TICO_AVX512 static __m512i pack(__m512i lo, __m512i hi) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(lo)), _mm512_cvtepi32_epi16(hi), 1);
    }
    TICO_AVX512 static void store(uint16_t* dst, __m512i lo, __m512i hi) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), pack(lo, hi));
    }
    // Samples before the first 64-byte boundary of dst (all of them when it is never reached).
    static int head(const uint16_t* dst, int w) {
        const int before = int((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) / 2;
        return reinterpret_cast<uintptr_t>(dst) & 1 ? w : std::min(before, w);
    }
    TICO_AVX512 static void even(uint16_t* __restrict dst, const int32_t* __restrict e, int w) {
        int c = head(dst, w);
        PlainRows::even(dst, e, c);
        for (; c + 32 <= w; c += 32)
            store(dst + c, samples(_mm512_loadu_si512(e + c)), samples(_mm512_loadu_si512(e + c + 16)));
        PlainRows::even(dst + c, e + c, w - c);
    }
    TICO_AVX512 static void vertical(uint16_t* __restrict evenRow, uint16_t* __restrict oddRow,
                                     int32_t* __restrict e, const int32_t* __restrict hp, const int32_t* __restrict h,
                                     const int32_t* __restrict prev, int w) {
        int c = head(evenRow, w);
        PlainRows::vertical(evenRow, oddRow, e, hp, h, prev, c);
        const bool oddAligned = (reinterpret_cast<uintptr_t>(oddRow + c) & 63) == 0;
        const __m512i two = _mm512_set1_epi32(2);
        for (; c + 32 <= w; c += 32) {
            __m512i even[2], odd[2];
            for (int i = 0; i < 2; ++i) {
                const int at = c + 16 * i;
                const __m512i up = _mm512_loadu_si512(hp + at), above = _mm512_loadu_si512(prev + at);
                const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(up, _mm512_loadu_si512(h + at)), two);
                const __m512i E = _mm512_sub_epi32(_mm512_loadu_si512(e + at), _mm512_srai_epi32(sum, 2));
                _mm512_storeu_si512(e + at, E);
                even[i] = samples(above);
                odd[i] = samples(_mm512_add_epi32(up, _mm512_srai_epi32(_mm512_add_epi32(above, E), 1)));
            }
            store(evenRow + c, even[0], even[1]);
            if (oddAligned)
                store(oddRow + c, odd[0], odd[1]);
            else
                _mm512_storeu_si512(oddRow + c, pack(odd[0], odd[1]));
        }
        PlainRows::vertical(evenRow + c, oddRow + c, e + c, hp + c, h + c, prev + c, w - c);
    }
    TICO_AVX512 static void done() { _mm_sfence(); }
};
TICO_INTRINSICS_END
#endif

template <class Rows>
TICO_INLINE void InverseBand::pushRows(int k, int64_t j, const int32_t* const* line) {
    const int w = l_.w;
    int32_t* e = ne_[k];
    int32_t* h = nh_[k];
    inverseLow(line, l_, e);
    inverseHigh(line, l_, h);
    if (j == a_ && above_) {  // the vertical high above is the other band's: leave the rows to the seam
        std::copy(e, e + w, seamRow(above_, k, kLowBelow));
        std::copy(h, h + w, seamRow(above_, k, kHighBelow));
    } else if (j == 0) {
        for (int c = 0; c < w; ++c) e[c] -= (h[c] + 1) >> 1;
    } else if (j == a_ + 1 && above_) {  // the rows above are the seam's
        const int32_t* hp = h_[k];
        for (int c = 0; c < w; ++c) e[c] -= (hp[c] + h[c] + 2) >> 2;
        std::copy(e, e + w, seamRow(above_, k, kEvenNext));
    } else {  // this even row, and the rows of the precinct above
        uint16_t* rows = out_.p[k] + 2 * (j - 1) * w;
        Rows::vertical(rows, rows + w, e, h_[k], h, e_[k], w);
    }
    std::swap(e_[k], ne_[k]);
    std::swap(h_[k], nh_[k]);
}

// Rows of the frame's last precinct, of plane k.
template <class Rows>
TICO_INLINE void InverseBand::emitLast(int k) {
    const int w = l_.w;
    uint16_t* even = out_.p[k] + 2 * (b_ - 1) * w;
    Rows::even(even, e_[k], w);
    PlainRows::odd(even + w, h_[k], e_[k], nullptr, w);
}

template <class Rows>
TICO_INLINE void InverseBand::finishRows() {
    const int w = l_.w;
    if (b_ > a_)
        for (int k = 0; k < 3; ++k) {
            if (below_) {  // the odd row needs the band below
                Rows::even(out_.p[k] + 2 * (b_ - 1) * w, e_[k], w);
                std::copy(e_[k], e_[k] + w, seamRow(below_, k, kEvenAbove));
                std::copy(h_[k], h_[k] + w, seamRow(below_, k, kHighAbove));
            } else if (!(b_ - 1 == a_ && above_)) {  // a lone first precinct is the seam's
                emitLast<Rows>(k);
            }
        }
    Rows::done();
}

void InverseBand::stitch(const Layout& l, const tico_planes& out, int64_t a, const int32_t* seam) {
    const int w = l.w;
    std::vector<int32_t> even(size_t(w) + 1);
    for (int k = 0; k < 3; ++k) {
        auto row = [&](int r) { return seam + (5 * size_t(k) + size_t(r)) * size_t(w); };
        const int32_t *eAbove = row(kEvenAbove), *hAbove = row(kHighAbove), *h = row(kHighBelow);
        const int32_t* low = row(kLowBelow);
        for (int c = 0; c < w; ++c) even[size_t(c)] = low[c] - ((hAbove[c] + h[c] + 2) >> 2);
        uint16_t* rows = out.p[k] + (2 * a - 1) * w;
        PlainRows::odd(rows, hAbove, eAbove, even.data(), w);
        PlainRows::even(rows + w, even.data(), w);
        PlainRows::odd(rows + 2 * w, h, even.data(), a + 1 < l.nprec ? row(kEvenNext) : nullptr, w);
    }
}

namespace {
void pushPortable(InverseBand& b, int k, int64_t j, const int32_t* const* line) { b.pushRows<PlainRows>(k, j, line); }
void finishPortable(InverseBand& b) { b.finishRows<PlainRows>(); }
void forwardPortable(ForwardPrecincts& f, int64_t p, const tico_coeffs& dst) { f.runRows(p, dst); }
#if TICO_SIMD
TICO_AVX2 void pushAvx2(InverseBand& b, int k, int64_t j, const int32_t* const* line) {
    b.pushRows<PlainRows>(k, j, line);
}
TICO_AVX2 void finishAvx2(InverseBand& b) { b.finishRows<PlainRows>(); }
TICO_AVX2 void forwardAvx2(ForwardPrecincts& f, int64_t p, const tico_coeffs& dst) { f.runRows(p, dst); }
TICO_AVX512 void pushAvx512(InverseBand& b, int k, int64_t j, const int32_t* const* line) {
    b.pushRows<PlainRows>(k, j, line);
}
TICO_AVX512 void finishAvx512(InverseBand& b) { b.finishRows<PlainRows>(); }
TICO_AVX512 void pushAvx512Stream(InverseBand& b, int k, int64_t j, const int32_t* const* line) {
    b.pushRows<StreamRows>(k, j, line);
}
TICO_AVX512 void finishAvx512Stream(InverseBand& b) { b.finishRows<StreamRows>(); }
TICO_AVX512 void forwardAvx512(ForwardPrecincts& f, int64_t p, const tico_coeffs& dst) { f.runRows(p, dst); }
#endif
}  // namespace

void InverseBand::push(int k, int64_t j, const int32_t* const* line) {
#if TICO_SIMD
    if (useAvx512()) return stream_ ? pushAvx512Stream(*this, k, j, line) : pushAvx512(*this, k, j, line);
    if (useAvx2()) return pushAvx2(*this, k, j, line);
#endif
    pushPortable(*this, k, j, line);
}

void InverseBand::finish() {
#if TICO_SIMD
    if (useAvx512()) return stream_ ? finishAvx512Stream(*this) : finishAvx512(*this);
    if (useAvx2()) return finishAvx2(*this);
#endif
    finishPortable(*this);
}

ForwardPrecincts::ForwardPrecincts(const tico_planes& in, const Layout& l, int32_t* work)
    : in_(in), l_(l), rows_(work) {}

TICO_INLINE void ForwardPrecincts::verticalHigh(int k, int64_t p, int32_t* h) const {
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

TICO_INLINE void ForwardPrecincts::runRows(int64_t p, const tico_coeffs& dst) {
    const int w = l_.w;
    int32_t* const low = rows_;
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
    // The rows the next precinct reads first, fetched while this one is coded.
    if (2 * p + 4 < 2 * int64_t(l_.nprec))
        for (int k = 0; k < 4; ++k) {
            const char* from = reinterpret_cast<const char*>(in_.p[k] + (2 * p + (k < 3 ? 3 : 2)) * w);
            for (size_t b = 0; b < 4 * size_t(w); b += 64) __builtin_prefetch(from + b);
        }
}

}  // namespace tico

namespace tico {

void ForwardPrecincts::run(int64_t p, const tico_coeffs& dst) {
#if TICO_SIMD
    if (useAvx512()) return forwardAvx512(*this, p, dst);
    if (useAvx2()) return forwardAvx2(*this, p, dst);
#endif
    forwardPortable(*this, p, dst);
}

}  // namespace tico
