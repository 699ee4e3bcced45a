// Precinct decoding: slices, precinct and packet headers, significance, bit-plane
// counts with vertical prediction, data and sign bits, reconstruction.
#include "bits.hpp"
#include "entropy.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace tico {
namespace {

// A byte of data bits (two bit planes, the higher in the high nibble) spread to the
// four coefficients: two bits in each 16-bit lane, lane i for coefficient i.
constexpr std::array<uint64_t, 256> makeSpreadTable() {
    std::array<uint64_t, 256> t{};
    for (int x = 0; x < 256; ++x)
        for (int i = 0; i < 4; ++i) {
            const uint64_t lo = uint64_t(x >> (3 - i) & 1), hi = uint64_t(x >> (7 - i) & 1);
            t[size_t(x)] |= (hi << 1 | lo) << (16 * i);
        }
    return t;
}
constexpr std::array<uint64_t, 256> kSpread = makeSpreadTable();

constexpr uint8_t kOnes[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// For a mask of non-zero coefficients (bit 3 = first coefficient) and the next four
// sign bits (first bit highest), the mask of negative coefficients.
constexpr std::array<uint8_t, 256> makeSignTable() {
    std::array<uint8_t, 256> t{};
    for (int nz = 0; nz < 16; ++nz)
        for (int s = 0; s < 16; ++s) {
            int next = 3, neg = 0;
            for (int bit = 3; bit >= 0; --bit)
                if (nz >> bit & 1) neg |= ((s >> next--) & 1) << bit;
            t[size_t(nz * 16 + s)] = uint8_t(neg);
        }
    return t;
}
constexpr std::array<uint8_t, 256> kSignTable = makeSignTable();

struct PrecState {
    std::vector<uint8_t> counts;  // per segment slot: groups + 8 room
    uint8_t T[kSegments] = {};
    bool complete = false;
};

struct Readers {
    BitReader sig, cnt, dat, sgn;
};

typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef uint16_t u16x4 __attribute__((vector_size(8)));

// Lanes set to all ones where bit 3 - i of the mask is set.
#define TICO_LANE(m, i) ((m) >> (3 - (i)) & 1 ? ~0u : 0u)
#define TICO_LANES(m) u32x4{TICO_LANE(m, 0), TICO_LANE(m, 1), TICO_LANE(m, 2), TICO_LANE(m, 3)}
const u32x4 kLanes[16] = {TICO_LANES(0),  TICO_LANES(1),  TICO_LANES(2),  TICO_LANES(3),
                          TICO_LANES(4),  TICO_LANES(5),  TICO_LANES(6),  TICO_LANES(7),
                          TICO_LANES(8),  TICO_LANES(9),  TICO_LANES(10), TICO_LANES(11),
                          TICO_LANES(12), TICO_LANES(13), TICO_LANES(14), TICO_LANES(15)};
#undef TICO_LANES
#undef TICO_LANE

// The 4n data bits of one group (n <= 16), first bit highest.
inline uint64_t readPlanes(BitReader& dat, int n) {
    if (n <= 14) {
        dat.ensure(4 * n);
        const uint64_t w = dat.peek() >> (64 - 4 * n);
        dat.skip(4 * n);
        return w;
    }
    dat.ensure(32);
    uint64_t w = dat.peek() >> 32;
    dat.skip(32);
    dat.ensure(4 * n - 32);
    w = w << (4 * n - 32) | dat.peek() >> (96 - 4 * n);
    dat.skip(4 * n - 32);
    return w;
}

// Bit planes of a group (plane 0 in the low nibble) to the four magnitudes.
inline u32x4 magnitudes(uint64_t w, int n) {
    uint64_t acc = kSpread[w & 0xFF] | kSpread[w >> 8 & 0xFF] << 2;
    if (n > 4) acc |= kSpread[w >> 16 & 0xFF] << 4 | kSpread[w >> 24 & 0xFF] << 6;
    if (n > 8)
        acc |= kSpread[w >> 32 & 0xFF] << 8 | kSpread[w >> 40 & 0xFF] << 10 | kSpread[w >> 48 & 0xFF] << 12 |
               kSpread[w >> 56] << 14;
    u16x4 lanes;
    std::memcpy(&lanes, &acc, sizeof lanes);
    return __builtin_convertvector(lanes, u32x4);
}

// Which of the four coefficients have a non-zero magnitude, bit 3 for the first.
inline int nonZero(uint64_t w) {
    w |= w >> 32;
    w |= w >> 16;
    w |= w >> 8;
    w |= w >> 4;
    return int(w & 0xF);
}

// Decodes one segment's counts, data and signs into dst (the segment's line).
template <bool kTop, bool kUniform>
int decodeSegment(const Segment& sg, int T, const uint8_t* top, int Tt, Readers& rd, uint8_t* counts,
                  int32_t* dst) {
    const int G = sg.groups, width = sg.width;
    const int base = kTop ? std::max(T, Tt) : T;
    const uint32_t half = T > 0 ? 1u << (T - 1) : 0;
    for (int g0 = 0; g0 < G; g0 += 8) {
        const bool flag = rd.sig.bit() != 0;
        const int g1 = std::min(G, g0 + 8);
        for (int g = g0; g < g1; ++g) {
            int gcli;
            if (kTop) {
                const int pi = std::max<int>(top[g], base);
                gcli = pi;
                if (!flag) {
                    const int m = rd.cnt.run(64);
                    if (m > 64) return -4;
                    const int theta = pi - T;
                    const int small = (m >> 1) ^ -(m & 1);  // odd m: -(m + 1) / 2
                    gcli += m > 2 * theta ? m - theta : small;
                }
            } else {
                gcli = T;
                if (!flag) {
                    const int m = rd.cnt.run(64);
                    if (m > 64) return -4;
                    gcli += m;
                }
            }
            if (gcli > TICO_MAX_COUNT) return -5;
            counts[g] = uint8_t(gcli);

            const int x = 4 * g;
            const int n = gcli - T;
            u32x4 v = {0, 0, 0, 0};
            if (n > 0) {
                u32x4 mag;
                int nz;
                if (n <= 16) {
                    const uint64_t w = readPlanes(rd.dat, n);
                    mag = magnitudes(w, n);
                    nz = nonZero(w);
                } else {
                    mag = u32x4{0, 0, 0, 0};
                    for (int b = 0; b < n; ++b) {
                        rd.dat.ensure(4);
                        const uint32_t nib = uint32_t(rd.dat.peek() >> 60);
                        rd.dat.skip(4);
                        mag = mag << 1 | (u32x4{nib >> 3, nib >> 2, nib >> 1, nib} & 1u);
                    }
                    nz = (mag[0] ? 8 : 0) | (mag[1] ? 4 : 0) | (mag[2] ? 2 : 0) | (mag[3] ? 1 : 0);
                }
                rd.sgn.ensure(4);
                const int neg = kSignTable[size_t(nz * 16 + int(rd.sgn.peek() >> 60))];
                rd.sgn.skip(kOnes[nz]);
                const u32x4 q = mag << T;
                u32x4 m = q;
                if (kUniform) {
                    // Terms shifted by gcli or more are zero (q is below 2^gcli): four
                    // terms cover T up to 3n + 5, a loop the rest.
                    if (T > 0) {
                        const int z = n + 1;
                        m += q >> std::min(z, 31);
                        m += q >> std::min(2 * z, 31);
                        m += q >> std::min(3 * z, 31);
                        m += q >> std::min(4 * z, 31);
                        for (int s = 5 * z; s < gcli; s += z) m += q >> s;
                    }
                } else {
                    m |= half & kLanes[size_t(nz)];
                }
                const u32x4 sgn = kLanes[size_t(neg)];
                v = (m ^ sgn) - sgn;
            }
            if (x + 4 <= width) {
                std::memcpy(dst + x, &v, sizeof v);
            } else {
                for (int i = 0; x + i < width; ++i) dst[x + i] = int32_t(v[i]);
            }
        }
    }
    return 0;
}

int decodeSegment(const Segment& sg, int T, const uint8_t* top, int Tt, Readers& rd, int qpih, uint8_t* counts,
                  int32_t* dst) {
    if (qpih == 1)
        return top ? decodeSegment<true, true>(sg, T, top, Tt, rd, counts, dst)
                   : decodeSegment<false, true>(sg, T, top, Tt, rd, counts, dst);
    return top ? decodeSegment<true, false>(sg, T, top, Tt, rd, counts, dst)
               : decodeSegment<false, false>(sg, T, top, Tt, rd, counts, dst);
}

inline uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

int decodeSlice(const uint8_t* cs, size_t len, size_t start, int64_t first, int count, const tico_header& hd,
                const Layout& l, const tico_coeffs& out, uint8_t* qr, PrecState (&st)[2]) {
    if (start > len || len - start < 6 || cs[start] != 0xFF || cs[start + 1] != 0x20) return -10;
    size_t pos = start + 6;
    st[0].complete = st[1].complete = false;
    int cur = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t p = first + i;
        if (len - pos < 12) return -11;
        const uint32_t lprc = be24(cs + pos);
        if (lprc > len - pos - 12) return -12;
        const int Q = cs[pos + 3], R = cs[pos + 4];
        qr[2 * p] = uint8_t(Q);
        qr[2 * p + 1] = uint8_t(R);
        const uint8_t* pk = cs + pos + 12;
        uint64_t budget = lprc;
        PrecState& now = st[cur];
        const PrecState& prev = st[cur ^ 1];
        for (int j = 0; j < kPackets; ++j) {
            if (budget < 7) return -1;
            if (pk[0] & 0x80) return -2;
            const uint64_t h = uint64_t(pk[0]) << 48 | uint64_t(pk[1]) << 40 | uint64_t(pk[2]) << 32 |
                               uint64_t(pk[3]) << 24 | uint64_t(pk[4]) << 16 | uint64_t(pk[5]) << 8 | pk[6];
            const uint64_t ldat = h >> 35 & 0xFFFFF, lcnt = h >> 15 & 0xFFFFF, lsgn = h & 0x7FFF;
            const uint64_t sbytes = uint64_t(l.sigBytes[j]);
            const uint64_t need = 7 + sbytes + lcnt + ldat + lsgn;
            if (need > budget) return -3;
            Readers rd;
            const uint8_t* q = pk + 7;
            rd.sig = BitReader(q, sbytes);
            q += sbytes;
            rd.cnt = BitReader(q, lcnt);
            q += lcnt;
            rd.dat = BitReader(q, ldat);
            q += ldat;
            rd.sgn = BitReader(q, lsgn);
            for (int s = kPacketSeg[j]; s < kPacketSeg[j + 1]; ++s) {
                const Segment& sg = l.seg[s];
                const int T = gtli(Q, R, sg.gain, sg.prio);
                now.T[s] = uint8_t(T);
                const uint8_t* top = nullptr;
                int Tt = 0;
                if (j == 6) {
                    top = now.counts.data() + l.seg[kSegP2].slot;
                    Tt = now.T[kSegP2];
                } else if (prev.complete) {
                    const int ts = j == 2 ? kSegP6 : s;
                    top = prev.counts.data() + l.seg[ts].slot;
                    Tt = prev.T[ts];
                }
                const int rc = decodeSegment(sg, T, top, Tt, rd, hd.qpih, now.counts.data() + sg.slot,
                                             segmentLine(out, sg, p));
                if (rc) return rc;
            }
            pk += need;
            budget -= need;
        }
        now.complete = true;
        cur ^= 1;
        pos += 12 + size_t(lprc);
    }
    return 0;
}

}  // namespace

int32_t decodeSlices(const uint8_t* cs, size_t len, const tico_header& hd, const Layout& l,
                     const tico_coeffs& out, uint8_t* qr, int threads) {
    const int slices = slicesOf(l.nprec);
    std::vector<size_t> offset(size_t(slices) + 1);
    size_t pos = size_t(std::max(hd.hdr_len, 0));
    for (int s = 0; s < slices; ++s) {
        if (pos > len || len - pos < 6 || cs[pos] != 0xFF || cs[pos + 1] != 0x20) return -20;
        offset[size_t(s)] = pos;
        pos += 6;
        const int count = std::min(kSliceHeight, l.nprec - kSliceHeight * s);
        for (int i = 0; i < count; ++i) {
            if (pos > len || len - pos < 12) return -21;
            pos += 12 + size_t(be24(cs + pos));
        }
    }
    std::mutex mu;
    int32_t error = 0;
    parallelFor(slices, threads, [&](int64_t s) {
        PrecState st[2];
        st[0].counts.resize(size_t(l.slots));
        st[1].counts.resize(size_t(l.slots));
        const int count = std::min<int>(kSliceHeight, l.nprec - kSliceHeight * int(s));
        const int rc = decodeSlice(cs, len, offset[size_t(s)], s * kSliceHeight, count, hd, l, out, qr, st);
        if (rc) {
            std::lock_guard<std::mutex> lock(mu);
            error = rc;
        }
    });
    return error;
}

}  // namespace tico
