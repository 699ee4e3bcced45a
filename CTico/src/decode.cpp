// Precinct decoding: slices, precinct and packet headers, significance, bit-plane
// counts with vertical prediction, data and sign bits, reconstruction.
#include "bits.hpp"
#include "entropy.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace tico {
namespace {

// Bits 0, 4, 8, ... of x gathered into the low 16 bits.
inline uint32_t compact4(uint64_t x) {
    x &= 0x1111111111111111ull;
    x = (x | (x >> 3)) & 0x0303030303030303ull;
    x = (x | (x >> 6)) & 0x000F000F000F000Full;
    x = (x | (x >> 12)) & 0x000000FF000000FFull;
    x = (x | (x >> 24)) & 0xFFFFull;
    return uint32_t(x);
}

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

// Decodes one segment's counts, data and signs into dst (the segment's line).
int decodeSegment(const Segment& sg, int T, const uint8_t* top, int Tt, Readers& rd, int qpih,
                  uint8_t* counts, int32_t* dst) {
    const int G = sg.groups, width = sg.width;
    const int base = top ? std::max(T, Tt) : T;
    for (int g0 = 0; g0 < G; g0 += 8) {
        const bool flag = rd.sig.bit() != 0;
        const int g1 = std::min(G, g0 + 8);
        for (int g = g0; g < g1; ++g) {
            int gcli;
            if (top) {
                const int pi = std::max<int>(top[g], base);
                if (flag) {
                    gcli = pi;
                } else {
                    const int m = rd.cnt.run(64);
                    if (m > 64) return -4;
                    const int theta = pi - T;
                    gcli = m > 2 * theta ? pi + m - theta : (m & 1) ? pi - (m + 1) / 2 : pi + m / 2;
                }
            } else if (flag) {
                gcli = T;
            } else {
                const int m = rd.cnt.run(64);
                if (m > 64) return -4;
                gcli = T + m;
            }
            if (gcli > TICO_MAX_COUNT) return -5;
            counts[g] = uint8_t(gcli);

            const int n = gcli - T;
            uint32_t mag[4];
            if (n == 0) {
                mag[0] = mag[1] = mag[2] = mag[3] = 0;
            } else if (n <= 14) {
                rd.dat.refill();
                const uint64_t w = rd.dat.peek() >> (64 - 4 * n);
                rd.dat.skip(4 * n);
                for (int i = 0; i < 4; ++i) mag[i] = compact4(w >> (3 - i));
            } else {
                mag[0] = mag[1] = mag[2] = mag[3] = 0;
                for (int b = 0; b < n; ++b) {
                    rd.dat.refill();
                    const uint32_t nib = uint32_t(rd.dat.peek() >> 60);
                    rd.dat.skip(4);
                    for (int i = 0; i < 4; ++i) mag[i] = mag[i] << 1 | (nib >> (3 - i) & 1);
                }
            }
            const int nz = (mag[0] ? 8 : 0) | (mag[1] ? 4 : 0) | (mag[2] ? 2 : 0) | (mag[3] ? 1 : 0);
            int neg = 0;
            if (nz) {
                rd.sgn.refill();
                neg = kSignTable[size_t(nz * 16 + int(rd.sgn.peek() >> 60))];
                rd.sgn.skip(__builtin_popcount(unsigned(nz)));
            }
            int32_t v[4];
            for (int i = 0; i < 4; ++i) {
                uint32_t m = mag[i] << T;
                if (m != 0 && T > 0) {
                    if (qpih == 1) {
                        const int zeta = n + 1;
                        uint32_t sum = m;
                        for (int s = zeta; s < 32 && (m >> s) != 0; s += zeta) sum += m >> s;
                        m = sum;
                    } else {
                        m |= 1u << (T - 1);
                    }
                }
                v[i] = (neg >> (3 - i) & 1) ? -int32_t(m) : int32_t(m);
            }
            const int x = 4 * g;
            if (x + 4 <= width) {
                dst[x] = v[0];
                dst[x + 1] = v[1];
                dst[x + 2] = v[2];
                dst[x + 3] = v[3];
            } else {
                for (int i = 0; x + i < width; ++i) dst[x + i] = v[i];
            }
        }
    }
    return 0;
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
