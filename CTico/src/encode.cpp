// Precinct encoding: quantisation, counts with prediction, significance, data and
// signs, precinct and slice headers, rate choice and codestream assembly.
#include "bits.hpp"
#include "entropy.hpp"
#include "parallel.hpp"
#include "ratecontrol.hpp"
#include "scratch.hpp"
#include "simd.hpp"
#include "wavelet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <mutex>
#include <vector>

namespace tico {
namespace {

typedef uint32_t u32x4 __attribute__((vector_size(16)));

// Bits 0..7 of a byte spread to bits 0, 4, ..., 28.
constexpr std::array<uint32_t, 256> makeSpreadTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t x = 0; x < 256; ++x)
        for (int b = 0; b < 8; ++b) t[x] |= (x >> b & 1) << (4 * b);
    return t;
}
constexpr std::array<uint32_t, 256> kSpread = makeSpreadTable();

// For a mask of non-zero coefficients and a mask of negative ones (bit 3 for the
// first coefficient): the sign bits of the non-zero ones, first one highest, in the
// low nibble and their count in the high nibble.
constexpr std::array<uint8_t, 256> makeSignPackTable() {
    std::array<uint8_t, 256> t{};
    for (int nz = 0; nz < 16; ++nz)
        for (int neg = 0; neg < 16; ++neg) {
            int bits = 0, count = 0;
            for (int b = 3; b >= 0; --b)
                if (nz >> b & 1) {
                    bits = bits << 1 | (neg >> b & 1);
                    ++count;
                }
            t[size_t(nz * 16 + neg)] = uint8_t(count << 4 | bits);
        }
    return t;
}
constexpr std::array<uint8_t, 256> kSignPack = makeSignPackTable();

// Bits 0..15 of v spread to bits 0, 4, ..., 60.
inline uint64_t spread4(uint32_t v) { return kSpread[v & 0xFF] | uint64_t(kSpread[v >> 8 & 0xFF]) << 32; }

inline int bitLength(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// Uniform quantiser index of magnitude v in a group of raw count M at level t,
// in 32-bit unsigned arithmetic.
inline uint32_t uniformIndex(uint32_t v, int M, int t) {
    const int zeta = M - t + 1;
    const uint32_t x = uint32_t(uint64_t(1) << M) + uint32_t(uint64_t(v) << zeta) - v;
    return M + 1 < 32 ? x >> (M + 1) : 0;
}

// Level below which the coefficient keeps a sign bit: it has one at T exactly when T < d.
inline int zeroLimit(uint32_t v, int M, int qpih) {
    if (v == 0) return 0;
    const int L = bitLength(v);
    if (qpih != 1) return L;
    if (M < 16) {
        const int d = (uint32_t(v << (M - L + 1)) - v) >= (1u << M) ? L + 1 : L;
        return std::clamp(d, 1, M);
    }
    for (int t = 1; t < M; ++t)
        if (uniformIndex(v, M, t) == 0) return t;
    return M;
}

constexpr int kStreamSlack = 16;

struct SliceEncoder {
    const Layout& l;
    const FrameSource& src;
    const tico_rc& rc;
    const int qpih;
    // Working arrays, carved from one block: per precinct the magnitudes (4 per
    // group), negative-coefficient masks and raw counts (this and the previous
    // precinct's), the histograms, the four streams of a packet, and for planes the
    // wavelet rows and the current precinct's coefficients.
    struct Arrays {
        uint32_t* mag;
        uint8_t* neg;
        uint8_t* counts[2];
        uint32_t* hist;
        uint8_t *sig, *cnt, *dat, *sgn;
        int32_t *rows, *local;
    };
    // 64-byte aligned arrays from base; with a null base only `bytes` is worked out.
    static Arrays carve(const Layout& l, uint8_t* base, size_t& bytes) {
        bytes = 0;
        auto take = [&](size_t n, size_t size) {
            void* p = base ? base + bytes : nullptr;
            bytes += (n * size + 63) / 64 * 64;
            return p;
        };
        const size_t gp = size_t(l.gp) + 8, pg = size_t(l.maxPacketGroups);
        Arrays a;
        a.mag = static_cast<uint32_t*>(take(4 * gp, 4));
        a.neg = static_cast<uint8_t*>(take(gp, 1));
        a.counts[0] = static_cast<uint8_t*>(take(gp, 1));
        a.counts[1] = static_cast<uint8_t*>(take(gp, 1));
        a.hist = static_cast<uint32_t*>(take(size_t(kSegments) * kHistPerSeg, 4));
        a.sig = static_cast<uint8_t*>(take(pg / 8 + kStreamSlack, 1));
        a.cnt = static_cast<uint8_t*>(take(pg * 16 + kStreamSlack, 1));
        a.dat = static_cast<uint8_t*>(take(pg * 16 + kStreamSlack, 1));
        a.sgn = static_cast<uint8_t*>(take(pg + kStreamSlack, 1));
        a.rows = static_cast<int32_t*>(take(ForwardPrecincts::workInts(l.w), 4));
        a.local = static_cast<int32_t*>(take(size_t(tico_coeffs_layout(l.w, 1, nullptr, nullptr)) + 1, 4));
        return a;
    }
    static size_t workBytes(const Layout& l) {
        size_t bytes;
        carve(l, nullptr, bytes);
        return bytes;
    }

    Arrays a;
    PrecinctHistory prev;
    // Planes: the current precinct's coefficients, as a set of one precinct.
    std::optional<ForwardPrecincts> forward;
    tico_coeffs localSet{};

    // work: workBytes(layout) bytes, 64-byte aligned.
    SliceEncoder(const Layout& layout, const FrameSource& source, const tico_rc& request, int q, uint8_t* work)
        : l(layout), src(source), rc(request), qpih(q) {
        size_t bytes;
        a = carve(l, work, bytes);
        if (!src.set) {
            forward.emplace(*src.planes, l, a.rows);
            int64_t offsets[25];
            tico_coeffs_layout(l.w, 1, offsets, nullptr);
            localSet.w = l.w;
            localSet.nprec = 1;
            for (int i = 0; i < 25; ++i) localSet.band[i] = a.local + offsets[i];
        }
    }

    // Magnitudes, signs and raw counts of precinct p's groups; false when a count
    // exceeds what a decoder accepts.
    template <class Batch>
    TICO_INLINE bool gather(int64_t p, uint8_t* M) {
        const tico_coeffs* in = src.set;
        int64_t row = p;
        if (!in) {
            forward->run(p, localSet);
            in = &localSet;
            row = 0;
        }
        uint8_t largest = 0;
        for (const Segment& sg : l.seg) {
            const int32_t* line = segmentLine(*in, sg, row);
            uint32_t* mg = a.mag + 4 * size_t(sg.firstGroup);
            uint8_t* ng = a.neg + sg.firstGroup;
            uint8_t* mc = M + sg.firstGroup;
            const int full = sg.width / 4;
            int batched = 0;
            for (; batched + 16 <= full && Batch::gather16(line + 4 * batched, mg + 4 * batched, ng + batched,
                                                           mc + batched);
                 batched += 16) {
            }
            for (int x = 4 * batched; x < 4 * full; ++x)
                mg[x] = line[x] < 0 ? 0u - uint32_t(line[x]) : uint32_t(line[x]);
            for (int g = batched; g < full; ++g) {
                const int32_t* c = line + 4 * g;
                ng[g] = uint8_t((c[0] < 0) << 3 | (c[1] < 0) << 2 | (c[2] < 0) << 1 | int(c[3] < 0));
                mc[g] = uint8_t(bitLength(mg[4 * g] | mg[4 * g + 1] | mg[4 * g + 2] | mg[4 * g + 3]));
            }
            if (full < sg.groups) {
                uint32_t top = 0;
                int n = 0;
                for (int i = 0; i < 4; ++i) {
                    const int x = 4 * full + i;
                    const int32_t c = x < sg.width ? line[x] : 0;
                    const uint32_t v = c < 0 ? 0u - uint32_t(c) : uint32_t(c);
                    mg[4 * full + i] = v;
                    top |= v;
                    n |= (c < 0 ? 1 : 0) << (3 - i);
                }
                ng[full] = uint8_t(n);
                mc[full] = uint8_t(bitLength(top));
            }
            for (int g = 0; g < sg.groups; ++g) largest = std::max(largest, mc[g]);
        }
        return largest <= TICO_MAX_COUNT;
    }

    template <class Batch>
    TICO_INLINE void buildHistograms(const uint8_t* M) {
        std::fill(a.hist, a.hist + size_t(kSegments) * kHistPerSeg, 0u);
        for (int s = 0; s < kSegments; ++s) {
            const Segment& sg = l.seg[s];
            uint32_t* h = a.hist + s * kHistPerSeg;
            const uint8_t* mc = M + sg.firstGroup;
            const uint32_t* mg = a.mag + 4 * size_t(sg.firstGroup);
            Batch::countHistogram(mc, sg.groups, h);
            // One zero-limit histogram per coefficient position: runs of equal values
            // would otherwise wait on each other's increments. Batches count instead
            // the coefficients whose limit exceeds each level.
            uint32_t lanes[4][kHistBins] = {};
            uint32_t above[kHistBins] = {};
            int batched = 0;
            auto group = [&](int g) {
                const int m = mc[g];
                const uint32_t* v = mg + 4 * g;
                if (qpih != 1) {
                    for (int i = 0; i < 4; ++i) ++lanes[i][bitLength(v[i])];
                } else if (m < 16) {
                    // The closed form of zeroLimit, without branches (v = 0 gives 0).
                    for (int i = 0; i < 4; ++i) {
                        const int L = bitLength(v[i]);
                        const int up = (uint32_t(v[i] << (m - L + 1)) - v[i]) >= (1u << m);
                        ++lanes[i][std::min(L + up, m)];
                    }
                } else {
                    for (int i = 0; i < 4; ++i) ++lanes[i][zeroLimit(v[i], m, qpih)];
                }
            };
            int g = 0;
            for (; g + 16 <= sg.groups; g += 16) {
                if (Batch::limits16(mg + 4 * g, mc + g, qpih, above))
                    batched += 64;
                else
                    for (int i = g; i < g + 16; ++i) group(i);
            }
            for (; g < sg.groups; ++g) group(g);
            for (int d = 0; d < kHistBins; ++d)
                h[kHistBins + d] = lanes[0][d] + lanes[1][d] + lanes[2][d] + lanes[3][d] +
                                   (d == 0 ? batched : above[d - 1]) - above[d];
        }
    }

    // Data and sign bits of one code group of m bit planes at level T.
    template <int kKind>
    TICO_INLINE static void codeGroup(const uint32_t* mg, int neg, int m, int T, BitWriter& dat, BitWriter& sgn) {
        const int n = m - T;
        if (n <= 0) return;
        u32x4 v;
        std::memcpy(&v, mg, sizeof v);
        u32x4 q;
        if (kKind == 0)
            q = v;
        else if (kKind == 2)  // in 32-bit arithmetic; m <= TICO_MAX_COUNT here
            q = ((1u << m) + (v << (n + 1)) - v) >> (m + 1);
        else
            q = v >> T;
        if (n <= 8) {
            dat.put(uint64_t(kSpread[q[0]] << 3 | kSpread[q[1]] << 2 | kSpread[q[2]] << 1 | kSpread[q[3]]), 4 * n);
        } else if (n <= 16) {
            dat.putLong(spread4(q[0]) << 3 | spread4(q[1]) << 2 | spread4(q[2]) << 1 | spread4(q[3]), 4 * n);
        } else {
            for (int b = n - 1; b >= 0; --b)
                dat.put((q[0] >> b & 1) << 3 | (q[1] >> b & 1) << 2 | (q[2] >> b & 1) << 1 | (q[3] >> b & 1), 4);
        }
        const int nz = (q[0] != 0) << 3 | (q[1] != 0) << 2 | (q[2] != 0) << 1 | int(q[3] != 0);
        const int packed = kSignPack[size_t(nz * 16 + neg)];
        sgn.put(uint32_t(packed & 15), packed >> 4);
    }

    // Data and sign bits of one segment at level T; kKind 0: T = 0, 1: deadzone,
    // 2: uniform quantiser. Batch takes sixteen groups at once when it can.
    template <int kKind, class Batch>
    TICO_INLINE void codeData(const Segment& sg, const uint8_t* M, int T, BitWriter& dat, BitWriter& sgn) {
        const uint32_t* mg = a.mag + 4 * size_t(sg.firstGroup);
        const uint8_t* ng = a.neg + sg.firstGroup;
        const uint8_t* mc = M + sg.firstGroup;
        int g = 0;
        for (; g + 16 <= sg.groups; g += 16)
            if (!Batch::template code16<kKind>(mg + 4 * g, ng + g, mc + g, T, dat, sgn))
                for (int i = g; i < g + 16; ++i) codeGroup<kKind>(mg + 4 * i, ng[i], mc[i], T, dat, sgn);
        for (; g < sg.groups; ++g) codeGroup<kKind>(mg + 4 * g, ng[g], mc[g], T, dat, sgn);
    }

    template <class Batch>
    TICO_INLINE void codeData(const Segment& sg, const uint8_t* M, int T, BitWriter& dat, BitWriter& sgn) {
        if (T == 0)
            codeData<0, Batch>(sg, M, T, dat, sgn);
        else if (qpih == 1)
            codeData<2, Batch>(sg, M, T, dat, sgn);
        else
            codeData<1, Batch>(sg, M, T, dat, sgn);
    }

    // Writes the 8 packets of a precinct at rate index k into dst (room bytes);
    // returns the byte count, 0 when they do not fit.
    template <class Batch>
    TICO_INLINE size_t writePrecinct(int k, const uint8_t* M, uint8_t* dst, size_t room, uint8_t* T) {
        const int Q = rateQ(k), R = rateR(k);
        size_t pos = 0;
        for (int j = 0; j < kPackets; ++j) {
            BitWriter sig(a.sig), cnt(a.cnt), dat(a.dat), sgn(a.sgn);
            for (int s = kPacketSeg[j]; s < kPacketSeg[j + 1]; ++s) {
                const Segment& sg = l.seg[s];
                T[s] = uint8_t(gtli(Q, R, sg.gain, sg.prio));
                Top top;
                if (j == 6) {
                    top.counts = M + l.seg[kSegP2].firstGroup;
                    top.T = T[kSegP2];
                } else if (prev.M) {
                    const int ts = j == 2 ? kSegP6 : s;
                    top.counts = prev.M + l.seg[ts].firstGroup;
                    top.T = prev.T[ts];
                }
                Batch::Counts::code(M + sg.firstGroup, sg.groups, T[s], top, &sig, &cnt);
                codeData<Batch>(sg, M, T[s], dat, sgn);
            }
            const size_t S = sig.finish(), lcnt = cnt.finish(), ldat = dat.finish(), lsgn = sgn.finish();
            const size_t packet = 7 + S + lcnt + ldat + lsgn;
            if (packet > room - pos) return 0;
            const uint64_t h = uint64_t(ldat) << 35 | uint64_t(lcnt) << 15 | uint64_t(lsgn);
            uint8_t* o = dst + pos;
            for (int b = 0; b < 7; ++b) o[b] = uint8_t(h >> (48 - 8 * b));
            o += 7;
            std::memcpy(o, a.sig, S);
            o += S;
            std::memcpy(o, a.cnt, lcnt);
            o += lcnt;
            std::memcpy(o, a.dat, ldat);
            o += ldat;
            std::memcpy(o, a.sgn, lsgn);
            pos += packet;
        }
        return pos;
    }

    // Codes precincts [i0, i1) of slice s into buf (capacity bytes), after the slice
    // header when i0 is 0; returns the length or a negative code. A later part of a
    // slice (constant quality only: the rate is the same throughout) predicts its first
    // counts from the precinct before, gathered again. Compiled into each form of the
    // loops (integer arithmetic: the same bytes).
    template <class Batch>
    TICO_INLINE int64_t run(int64_t s, int i0, int i1, uint8_t* buf, size_t capacity, int64_t budget) {
        size_t pos = 0;
        prev.M = nullptr;
        if (i0 == 0) {
            buf[0] = 0xFF;
            buf[1] = 0x20;
            buf[2] = 0x00;
            buf[3] = 0x04;
            buf[4] = uint8_t(s >> 8);
            buf[5] = uint8_t(s);
            pos = 6;
        } else {
            uint8_t* M = a.counts[(i0 - 1) & 1];
            if (!gather<Batch>(s * kSliceHeight + i0 - 1, M)) return -43;
            const int k = 26 * rc.q + 25 - rc.r;
            for (int si = 0; si < kSegments; ++si)
                prev.T[si] = uint8_t(gtli(rateQ(k), rateR(k), l.seg[si].gain, l.seg[si].prio));
            prev.M = M;
        }
        for (int i = i0; i < i1; ++i) {
            const int64_t p = s * kSliceHeight + i;
            uint8_t* M = a.counts[i & 1];
            if (!gather<Batch>(p, M)) return -43;
            int k;
            if (rc.mode == 0) {
                k = 26 * rc.q + 25 - rc.r;
            } else {
                buildHistograms<Batch>(M);
                PrecinctSizer<typename Batch::Counts> sizer(l, M, a.hist, prev);
                k = searchRate(sizer, budget, 26 * rc.q0 + 25 - rc.r0);
                if (k < 0) return -41;
            }
            uint8_t T[kSegments];
            const size_t room = capacity - pos - 12;
            const size_t written = writePrecinct<Batch>(k, M, buf + pos + 12, room, T);
            size_t lprc = written;
            if (rc.mode == 0) {
                if (written == 0) return -40;
            } else {
                if (written == 0 || int64_t(written) > budget) return -42;
                lprc = size_t(budget);
                std::memset(buf + pos + 12 + written, 0, lprc - written);
            }
            uint8_t* h = buf + pos;
            h[0] = uint8_t(lprc >> 16);
            h[1] = uint8_t(lprc >> 8);
            h[2] = uint8_t(lprc);
            h[3] = uint8_t(rateQ(k));
            h[4] = uint8_t(rateR(k));
            std::memset(h + 5, 0xFF, 6);
            h[11] = 0xC0;
            pos += 12 + lprc;
            prev.M = M;
            std::memcpy(prev.T, T, sizeof T);
        }
        return int64_t(pos);
    }
};

// Sixteen groups' data and sign bits at once: the portable form has none.
struct NoBatch {
    using Counts = PortableCounts;
    template <int kKind>
    static bool code16(const uint32_t*, const uint8_t*, const uint8_t*, int, BitWriter&, BitWriter&) {
        return false;
    }
    static bool limits16(const uint32_t*, const uint8_t*, int, uint32_t*) { return false; }
    static void countHistogram(const uint8_t* mc, int groups, uint32_t* h) {
        for (int g = 0; g < groups; ++g) ++h[mc[g]];
    }
    static bool gather16(const int32_t*, uint32_t*, uint8_t*, uint8_t*) { return false; }
};

#if TICO_SIMD
TICO_INTRINSICS_BEGIN
// Quantised values as bytes, their bit planes transposed by a bit-matrix multiply
// (two groups in each 64-bit lane), the nibbles of each group gathered into its data
// word; the sign bits of the non-zero coefficients extracted as one field. Groups of
// more than eight bit planes above T are left to the group-by-group form (false).
struct WideBatch {
    using Counts = WideCounts;
    // The low nibbles of each 64-bit lane's bytes into its low 32 bits, byte t at bit 4t.
    TICO_AVX512 static __m512i gather(__m512i x) {
        x = _mm512_ternarylogic_epi64(x, _mm512_srli_epi64(x, 4), _mm512_set1_epi64(0x00FF00FF00FF00FF), 0xA8);
        x = _mm512_ternarylogic_epi64(x, _mm512_srli_epi64(x, 8), _mm512_set1_epi64(0x0000FFFF0000FFFF), 0xA8);
        return _mm512_ternarylogic_epi64(x, _mm512_srli_epi64(x, 16), _mm512_set1_epi64(0x00000000FFFFFFFF), 0xA8);
    }

    // Zero-limits of sixteen groups' coefficients (as in buildHistograms); above[t]
    // gains the number of them above t. False, with nothing counted, for groups of 16
    // or more bit planes under the uniform quantiser.
    TICO_AVX512 static bool limits16(const uint32_t* mg, const uint8_t* mc, int qpih, uint32_t* above) {
        const __m128i m8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mc));
        if (qpih == 1 && _mm_movemask_epi8(_mm_cmpgt_epi8(m8, _mm_set1_epi8(15)))) return false;
        __m128i limits[4];
        for (int k = 0; k < 4; ++k) {
            const __m512i v = _mm512_loadu_si512(mg + 16 * k);
            const __m512i L = _mm512_sub_epi32(_mm512_set1_epi32(32), _mm512_lzcnt_epi32(v));
            __m512i d = L;
            if (qpih == 1) {
                const char g0 = char(4 * k), g1 = char(4 * k + 1), g2 = char(4 * k + 2), g3 = char(4 * k + 3);
                const __m128i spread = _mm_setr_epi8(g0, g0, g0, g0, g1, g1, g1, g1, g2, g2, g2, g2, g3, g3, g3, g3);
                const __m512i m = _mm512_cvtepu8_epi32(_mm_shuffle_epi8(m8, spread));
                const __m512i one = _mm512_set1_epi32(1);
                const __m512i shift = _mm512_add_epi32(_mm512_sub_epi32(m, L), one);
                const __m512i x = _mm512_sub_epi32(_mm512_sllv_epi32(v, shift), v);
                const __mmask16 up = _mm512_cmpge_epu32_mask(x, _mm512_sllv_epi32(one, m));
                d = _mm512_min_epi32(_mm512_mask_add_epi32(L, up, L, one), m);
            }
            limits[k] = _mm512_cvtepi32_epi8(d);
        }
        const __m512i all = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_inserti128_si256(_mm256_castsi128_si256(limits[0]), limits[1], 1)),
            _mm256_inserti128_si256(_mm256_castsi128_si256(limits[2]), limits[3], 1), 1);
        countAbove(all, above);
        return true;
    }

    // Magnitudes, negative-coefficient masks and raw counts of sixteen groups.
    TICO_AVX512 static bool gather16(const int32_t* line, uint32_t* mg, uint8_t* ng, uint8_t* mc) {
        uint64_t negative = 0;  // bit i: coefficient i
        __m512i any[4];         // each lane: the OR of its group's magnitudes
        for (int k = 0; k < 4; ++k) {
            const __m512i c = _mm512_loadu_si512(line + 16 * k);
            const __m512i v = _mm512_abs_epi32(c);
            _mm512_storeu_si512(mg + 16 * k, v);
            negative |= uint64_t(_mm512_movepi32_mask(c)) << (16 * k);
            const __m512i pairs = _mm512_or_si512(v, _mm512_shuffle_epi32(v, _MM_PERM_CDAB));
            any[k] = _mm512_or_si512(pairs, _mm512_shuffle_epi32(pairs, _MM_PERM_BADC));
        }
        const __m512i firsts = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0);
        const __m512i groups = _mm512_inserti64x4(
            _mm512_permutex2var_epi32(any[0], firsts, any[1]),
            _mm512_castsi512_si256(_mm512_permutex2var_epi32(any[2], firsts, any[3])), 1);
        const __m512i counts = _mm512_sub_epi32(_mm512_set1_epi32(32), _mm512_lzcnt_epi32(groups));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mc), _mm512_cvtepi32_epi8(counts));
        // Each group's four sign bits into a byte, the first coefficient's in bit 3.
        const __m128i nibbles = _mm_set_epi64x(int64_t(_pdep_u64(negative >> 32, 0x0F0F0F0F0F0F0F0Full)),
                                               int64_t(_pdep_u64(negative & 0xFFFFFFFF, 0x0F0F0F0F0F0F0F0Full)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ng),
                         _mm_gf2p8affine_epi64_epi8(nibbles, _mm_set1_epi64x(int64_t(0x0804020100000000)), 0));
        return true;
    }

    // above[t] gains the number of bytes of x above t, for every t.
    TICO_AVX512 static void countAbove(__m512i x, uint32_t* above) {
        for (int t = 0; t < TICO_MAX_COUNT; ++t) {
            const __mmask64 over = _mm512_cmpgt_epu8_mask(x, _mm512_set1_epi8(char(t)));
            if (!over) break;
            above[t] += uint32_t(_mm_popcnt_u64(over));
        }
    }

    // h[m] gains the number of the groups with raw count m, 64 groups at a time.
    TICO_AVX512 static void countHistogram(const uint8_t* mc, int groups, uint32_t* h) {
        uint32_t above[kHistBins] = {};
        for (int g0 = 0; g0 < groups; g0 += 64) {
            const int n = std::min(64, groups - g0);
            countAbove(_mm512_maskz_loadu_epi8(n == 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1, mc + g0), above);
        }
        h[0] += uint32_t(groups) - above[0];
        for (int m = 1; m <= TICO_MAX_COUNT; ++m) h[m] += above[m - 1] - above[m];
    }

    template <int kKind>
    TICO_AVX512 static bool code16(const uint32_t* mg, const uint8_t* ng, const uint8_t* mc, int T, BitWriter& dat,
                                   BitWriter& sgn) {
        const __m128i m8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mc));
        if (_mm_movemask_epi8(_mm_cmpgt_epi8(m8, _mm_set1_epi8(char(T + 8))))) return false;
        const __m128i n8 = _mm_max_epi8(_mm_sub_epi8(m8, _mm_set1_epi8(char(T))), _mm_setzero_si128());
        const __m512i zero = _mm512_setzero_si512();
        __m128i bytes[4];
        for (int k = 0; k < 4; ++k) {
            const char g0 = char(4 * k), g1 = char(4 * k + 1), g2 = char(4 * k + 2), g3 = char(4 * k + 3);
            const __m128i spread = _mm_setr_epi8(g0, g0, g0, g0, g1, g1, g1, g1, g2, g2, g2, g2, g3, g3, g3, g3);
            const __m512i n = _mm512_cvtepu8_epi32(_mm_shuffle_epi8(n8, spread));
            const __m512i v = _mm512_loadu_si512(mg + 16 * k);
            __m512i q;
            if (kKind == 0) {
                q = v;
            } else if (kKind == 2) {
                const __m512i m = _mm512_cvtepu8_epi32(_mm_shuffle_epi8(m8, spread));
                const __m512i one = _mm512_set1_epi32(1);
                q = _mm512_add_epi32(_mm512_sllv_epi32(one, m),
                                     _mm512_sub_epi32(_mm512_sllv_epi32(v, _mm512_add_epi32(n, one)), v));
                q = _mm512_srlv_epi32(q, _mm512_add_epi32(m, one));
            } else {
                q = _mm512_srl_epi32(v, _mm_cvtsi32_si128(T));
            }
            bytes[k] = _mm512_cvtepi32_epi8(_mm512_maskz_mov_epi32(_mm512_cmpgt_epi32_mask(n, zero), q));
        }
        // Byte 4g + i: the value of coefficient i of group g (below 2^8).
        const __m512i q8 = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_inserti128_si256(_mm256_castsi128_si256(bytes[0]), bytes[1], 1)),
            _mm256_inserti128_si256(_mm256_castsi128_si256(bytes[2]), bytes[3], 1), 1);
        // Byte t of each lane: bit plane t, the first group's four bits in its high nibble
        // (first coefficient highest), the second group's in its low nibble.
        const __m512i planes = _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(int64_t(0x8040201008040201)), q8, 0);
        const __m512i nibbles = _mm512_set1_epi64(0x0F0F0F0F0F0F0F0F);
        const __m512i even = gather(_mm512_and_si512(_mm512_srli_epi64(planes, 4), nibbles));
        const __m512i odd = gather(_mm512_and_si512(planes, nibbles));
        const __m512i order = _mm512_setr_epi32(0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
        // Groups 2i and 2i + 1 joined into one word of at most 64 bits: half the puts.
        const __m512i word = _mm512_permutex2var_epi32(even, order, odd);
        const __m512i len = _mm512_slli_epi32(_mm512_cvtepu8_epi32(n8), 2);
        const __m512i low = _mm512_set1_epi64(0xFFFFFFFF);
        const __m512i oddLen = _mm512_srli_epi64(len, 32);
        alignas(64) uint64_t pair[8], pairLen[8];
        _mm512_store_si512(pair, _mm512_or_si512(_mm512_sllv_epi64(_mm512_and_si512(word, low), oddLen),
                                                 _mm512_srli_epi64(word, 32)));
        _mm512_store_si512(pairLen, _mm512_add_epi64(_mm512_and_si512(len, low), oddLen));
        for (int i = 0; i < 8; ++i) dat.putLong(pair[i], int(pairLen[i]));

        // Negative coefficients in coefficient order (the masks hold the first one in bit 3).
        const __m128i negBytes = _mm_gf2p8affine_epi64_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ng)),
                                                            _mm_set1_epi64x(int64_t(0x0804020100000000)), 0);
        const uint64_t negs = _pext_u64(uint64_t(_mm_cvtsi128_si64(negBytes)), 0x0F0F0F0F0F0F0F0Full) |
                              _pext_u64(uint64_t(_mm_extract_epi64(negBytes, 1)), 0x0F0F0F0F0F0F0F0Full) << 32;
        const uint64_t nz = _mm512_test_epi8_mask(q8, q8);
        const int count = int(_mm_popcnt_u64(nz));
        if (count > 0) {  // first sign to the highest position of the field
            const __m128i rev = _mm_gf2p8affine_epi64_epi8(
                _mm_cvtsi64_si128(int64_t(__builtin_bswap64(_pext_u64(negs, nz)))),
                _mm_set1_epi64x(int64_t(0x8040201008040201)), 0);
            sgn.putLong(uint64_t(_mm_cvtsi128_si64(rev)) >> (64 - count), count);
        }
        return true;
    }
};
TICO_INTRINSICS_END
#endif

int64_t runPortable(SliceEncoder& e, int64_t s, int i0, int i1, uint8_t* buf, size_t capacity, int64_t budget) {
    return e.run<NoBatch>(s, i0, i1, buf, capacity, budget);
}
#if TICO_SIMD
TICO_AVX2 int64_t runAvx2(SliceEncoder& e, int64_t s, int i0, int i1, uint8_t* buf, size_t capacity,
                          int64_t budget) {
    return e.run<NoBatch>(s, i0, i1, buf, capacity, budget);
}
TICO_AVX512 int64_t runAvx512(SliceEncoder& e, int64_t s, int i0, int i1, uint8_t* buf, size_t capacity,
                              int64_t budget) {
    return e.run<WideBatch>(s, i0, i1, buf, capacity, budget);
}
#endif

}  // namespace

uint64_t encodeFrame(const FrameSource& src, const Layout& l, const OutputHeader& hdr, const tico_rc& rc,
                     uint8_t* out, size_t cap, int threads) {
    const int slices = slicesOf(l.nprec);
    const int64_t budget = rc.budget;
    // Room of one precinct in a slice buffer; a budgeted precinct is padded to its budget.
    const int64_t room = std::max<int64_t>(int64_t(24) * l.w + 4096, rc.mode != 0 ? budget : 0);
    if (rc.mode != 0) {
        const int64_t total = int64_t(hdr.len) + int64_t(slices) * 6 + int64_t(l.nprec) * (12 + budget) + 2;
        if (budget < 0 || uint64_t(total) > cap) return 0;
    }
    // Every slice codes into its own region of one buffer. At constant quality the
    // last slices are coded in two parts by two threads, so that the frame does not
    // end on one thread's whole slice.
    struct Part {
        int64_t s;
        int i0, i1;  // precincts of slice s
        size_t at;   // region in the buffer
    };
    const int64_t split = rc.mode == 0 ? threadCount(threads) / 2 : 0;
    std::vector<Part> parts;
    size_t used = 0;
    for (int s = 0; s < slices; ++s) {
        const int count = std::min(kSliceHeight, l.nprec - kSliceHeight * s);
        const int mid = s >= slices - split ? count / 2 : 0;
        if (mid > 0) {
            parts.push_back({s, 0, mid, used});
            used += size_t((room + 12) * mid + 6);
        }
        parts.push_back({s, mid, count, used});
        used += size_t((room + 12) * (count - mid) + (mid > 0 ? 0 : 6));
    }
    const int64_t n = int64_t(parts.size());
    Scratch space(used + 1);
    uint8_t* base = space.as<uint8_t>();
    if (!base) return 0;
    auto regionEnd = [&](int64_t i) { return i + 1 < n ? parts[size_t(i) + 1].at : used; };
    const size_t per = SliceEncoder::workBytes(l);
    Scratch work(per * size_t(workerCount(n, threads)));
    if (!work.as<uint8_t>()) return 0;
    std::vector<int64_t> lens(size_t(n), 0);
    auto* code = runPortable;
#if TICO_SIMD
    if (useAvx512())
        code = runAvx512;
    else if (useAvx2())
        code = runAvx2;
#endif
    // Each part goes to out once every part before it is coded, by the thread that
    // completes that run, mostly while its bytes are still in a cache. A part whose
    // place is known when it starts (every part before it placed, as always on one
    // thread) is coded straight into out, when out has room for its whole region.
    std::mutex mu;
    int32_t error = 0;
    std::vector<char> coded(size_t(n), 0);
    std::vector<uint64_t> at(static_cast<size_t>(n));
    int64_t placed = 0;                // parts before this one have their place in out
    uint64_t end = uint64_t(hdr.len);  // where the next placed part goes
    parallelFor(n, threads, [&](int64_t i, int worker) {
        const Part& pt = parts[size_t(i)];
        const size_t region = regionEnd(i) - pt.at;
        uint8_t* dst = base + pt.at;
        bool direct = false;
        {
            // Nothing else places part i or moves `end` before part i is coded.
            std::lock_guard<std::mutex> lock(mu);
            if (placed == i && end + region + 2 <= cap) {
                dst = out + end;
                direct = true;
            }
        }
        SliceEncoder enc(l, src, rc, hdr.qpih, work.as<uint8_t>() + per * size_t(worker));
        const int64_t len = code(enc, pt.s, pt.i0, pt.i1, dst, region, budget);
        int64_t from, to;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (len < 0) {
                error = int32_t(len);
                return;
            }
            lens[size_t(i)] = len;
            coded[size_t(i)] = 1;
            for (from = placed; placed < n && coded[size_t(placed)]; ++placed) {
                at[size_t(placed)] = end;
                end += uint64_t(lens[size_t(placed)]);
            }
            to = placed;
        }
        for (int64_t j = direct ? from + 1 : from; j < to; ++j)
            if (at[size_t(j)] + uint64_t(lens[size_t(j)]) + 2 <= cap)  // else the frame fails below
                std::memcpy(out + at[size_t(j)], base + parts[size_t(j)].at, size_t(lens[size_t(j)]));
    });
    const uint64_t total = end + 2;
    if (error || total > cap || total > 0xFFFFFFFFu) return 0;
    std::memcpy(out, hdr.bytes, size_t(hdr.len));
    storeBE32(out + hdr.pih + 4, uint32_t(total));
    out[end] = 0xFF;
    out[end + 1] = 0x11;
    return total;
}

}  // namespace tico
