#pragma once
// Precinct sizes and the rate search. Both work only from the raw bit-plane count
// of every code group and the two per-segment histograms, so any path that
// supplies those (processor or GPU) gets the same rate for the same precinct.
// Inline, so that each form of the slice coder compiles them in.
#include "bits.hpp"
#include "layout.hpp"
#include "simd.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <cstdint>

namespace tico {

constexpr int kHistBins = 33;            // values 0..32
constexpr int kHistPerSeg = 2 * kHistBins;  // raw counts, then zero-limits

inline int rateQ(int k) { return k / 26; }
inline int rateR(int k) { return 25 - k % 26; }

// The top segment of a segment: raw counts (or stored counts, which predict the
// same) of the line above and its truncation level.
struct Top {
    const uint8_t* counts = nullptr;
    int T = 0;
};

// Count code of one group against its predictor, and whether it differs from it.
template <bool kTop>
TICO_INLINE int countCode(int m, int top, int T, int base, int& differs) {
    const int stored = std::max(m, T);
    if (!kTop) {
        differs |= stored - T;
        return stored - T;
    }
    const int pi = std::max(top, base);
    const int theta = pi - T, delta = stored - pi;
    differs |= delta;
    return delta > theta ? delta + theta : delta >= 0 ? 2 * delta : -2 * delta - 1;
}

// Count-code bits only, for size trials: each group's code length as a byte (a
// loop the compiler turns into vector code), then each significance group's eight
// lengths summed as one word.
template <bool kTop>
TICO_INLINE int64_t countBits(const uint8_t* M, int groups, int T, Top top) {
    const int base = kTop ? std::max(T, top.T) : T;
    constexpr int kMaxGroups = (TICO_MAX_PLANE_W + 3) / 4 + 8;
    uint8_t length[kMaxGroups], differs[kMaxGroups];
    const int padded = (groups + 7) / 8 * 8;
    for (int g = 0; g < groups; ++g) {
        int d = 0;
        length[g] = uint8_t(countCode<kTop>(M[g], kTop ? top.counts[g] : 0, T, base, d) + 1);
        differs[g] = uint8_t(d != 0);
    }
    std::fill(length + groups, length + padded, uint8_t(0));
    std::fill(differs + groups, differs + padded, uint8_t(0));
    int64_t bits = 0;
    for (int g0 = 0; g0 < padded; g0 += 8) {
        uint64_t len, any;
        std::memcpy(&len, length + g0, 8);
        std::memcpy(&any, differs + g0, 8);
        len = (len & 0x00FF00FF00FF00FFull) + (len >> 8 & 0x00FF00FF00FF00FFull);  // four 16-bit sums
        bits += any ? int64_t(len * 0x0001000100010001ull >> 48) : 0;
    }
    return bits;
}

// Codes of up to eight groups (all eight in a loop of fixed length, which the
// compiler turns into vector code); returns whether any differs from its predictor.
template <bool kTop>
TICO_INLINE bool groupCodes(const uint8_t* M, const uint8_t* top, int n, int T, int base, int (&code)[8], int& sum) {
    int any = 0;
    sum = 0;
    if (n == 8) {
        for (int i = 0; i < 8; ++i) {
            code[i] = countCode<kTop>(M[i], kTop ? top[i] : 0, T, base, any);
            sum += code[i] + 1;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            code[i] = countCode<kTop>(M[i], kTop ? top[i] : 0, T, base, any);
            sum += code[i] + 1;
        }
    }
    return any != 0;
}

// The count codes of one significance group of n groups, their lengths summing to sum.
TICO_INLINE void putCodes(const int* code, int n, int sum, BitWriter* cnt) {
    if (sum < 64) {  // the usual case: all codes of the group in one word, each in its place
        uint64_t word = 0;
        int end = 0;
        for (int i = 0; i < n; ++i) {
            end += code[i] + 1;
            word |= ((uint64_t(2) << code[i]) - 2) << (sum - end);
        }
        cnt->putLong(word, sum);
        return;
    }
    for (int i = 0; i < n; ++i) {
        int ones = code[i];
        while (ones > 31) {
            cnt->put(0xFFFFFFFFu, 32);
            ones -= 32;
        }
        cnt->put((uint64_t(1) << (ones + 1)) - 2, ones + 1);
    }
}

template <bool kTop>
TICO_INLINE int64_t codeCountsT(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt) {
    if (!sig) return countBits<kTop>(M, groups, T, top);
    int64_t bits = 0;
    const int base = kTop ? std::max(T, top.T) : T;
    for (int g0 = 0; g0 < groups; g0 += 8) {
        const int n = std::min(8, groups - g0);
        int code[8], sum;
        const bool differs = groupCodes<kTop>(M + g0, kTop ? top.counts + g0 : nullptr, n, T, base, code, sum);
        sig->put(differs ? 0 : 1, 1);
        if (!differs) continue;
        bits += sum;
        putCodes(code, n, sum, cnt);
    }
    return bits;
}

// Count coding of one segment: significance flags and count codes. Writes them
// when the writers are given (both or neither); returns the number of count-code bits.
struct PortableCounts {
    TICO_INLINE static int64_t code(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt) {
        return top.counts ? codeCountsT<true>(M, groups, T, top, sig, cnt)
                          : codeCountsT<false>(M, groups, T, top, sig, cnt);
    }
};

#if TICO_SIMD
TICO_INTRINSICS_BEGIN
// The same, 64 groups at a time: codes as bytes, the flags of eight significance
// groups at once, and each significance group's codes built into one word in its
// own 64-bit lane. Chunks whose codes do not fit those words go the portable way.
struct WideCounts {
    // The codes of the significance group from `from` the portable way; returns their bits.
    template <bool kTop>
    static int putGroup(const uint8_t* M, int groups, int from, int T, Top top, BitWriter* cnt) {
        const int n = std::min(8, groups - from);
        int code[8], sum;
        groupCodes<kTop>(M + from, kTop ? top.counts + from : nullptr, n, T, kTop ? std::max(T, top.T) : T, code, sum);
        putCodes(code, n, sum, cnt);
        return sum;
    }

    template <bool kTop>
    TICO_AVX512 static int64_t codeT(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt) {
        const __m512i vT = _mm512_set1_epi8(char(T));
        const __m512i base = _mm512_set1_epi8(char(kTop ? std::max(T, top.T) : T));
        const __m512i one = _mm512_set1_epi8(1);
        int64_t bits = 0;
        for (int g0 = 0; g0 < groups; g0 += 64) {
            const int n = std::min(64, groups - g0);
            const __mmask64 valid = n == 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1;
            const __m512i stored = _mm512_max_epu8(_mm512_maskz_loadu_epi8(valid, M + g0), vT);
            __m512i code, delta;
            if (kTop) {
                const __m512i pi = _mm512_max_epu8(_mm512_maskz_loadu_epi8(valid, top.counts + g0), base);
                const __m512i theta = _mm512_sub_epi8(pi, vT);
                delta = _mm512_sub_epi8(stored, pi);  // counts stay below 32: no byte overflows
                const __m512i twice = _mm512_add_epi8(delta, delta);
                code = _mm512_mask_sub_epi8(twice, _mm512_movepi8_mask(delta), _mm512_set1_epi8(-1), twice);
                code = _mm512_mask_add_epi8(code, _mm512_cmpgt_epi8_mask(delta, theta), delta, theta);
            } else {
                code = _mm512_sub_epi8(stored, vT);
                delta = code;
            }
            const uint64_t differs = _mm512_test_epi8_mask(delta, delta) & valid;
            // Byte i of codedGroups is all ones when significance group i is coded.
            const uint64_t codedGroups = ~uint64_t(_mm_cvtsi128_si64(
                _mm_cmpeq_epi8(_mm_cvtsi64_si128(int64_t(differs)), _mm_setzero_si128())));
            const __m512i len = _mm512_maskz_add_epi8(codedGroups & valid, code, one);
            if (!sig) {
                const __m512i sums = _mm512_sad_epu8(len, _mm512_setzero_si512());
                bits += _mm512_reduce_add_epi64(sums);
                continue;
            }
            const int nsig = (n + 7) / 8;
            const unsigned flags = ~unsigned(_pext_u64(codedGroups, 0x0101010101010101ull)) & ((1u << nsig) - 1);
            sig->put(kReverse8[flags] >> (8 - nsig), nsig);  // first significance group first
            if (!codedGroups) continue;
            // Code lengths below 32: eight of them sum to less than 256 in each byte of a prefix
            // sum. Longer ones (rare) take the portable way.
            if (_mm512_cmpgt_epu8_mask(len, _mm512_set1_epi8(31))) {
                for (int from = g0; from < g0 + n; from += 8)
                    if (codedGroups >> (from - g0) & 1) bits += putGroup<kTop>(M, groups, from, T, top, cnt);
                continue;
            }
            __m512i ends = _mm512_add_epi8(len, _mm512_slli_epi64(len, 8));
            ends = _mm512_add_epi8(ends, _mm512_slli_epi64(ends, 16));
            ends = _mm512_add_epi8(ends, _mm512_slli_epi64(ends, 32));
            const __m512i total = _mm512_srli_epi64(ends, 56);
            __m512i word = _mm512_setzero_si512();
            const __m512i byte = _mm512_set1_epi64(0xFF), lowBit = _mm512_set1_epi64(1);
            for (int b = 0; b < 8; ++b) {  // each code: its length less one one-bits, then a zero
                const __m512i l = _mm512_and_si512(_mm512_srli_epi64(len, 8 * b), byte);
                const __m512i ones = _mm512_andnot_si512(
                    lowBit, _mm512_sub_epi64(_mm512_sllv_epi64(lowBit, l), lowBit));
                word = _mm512_or_si512(_mm512_sllv_epi64(word, l), ones);
            }
            alignas(64) uint64_t words[8], lengths[8];
            _mm512_store_si512(words, word);
            _mm512_store_si512(lengths, total);
            for (int i = 0; i < nsig; ++i) {
                const int length = int(lengths[i]);
                if (length == 0) continue;
                bits += length;
                if (length <= 56)
                    cnt->put(words[i], length);
                else  // a word of more than 56 bits: put piecewise
                    putGroup<kTop>(M, groups, g0 + 8 * i, T, top, cnt);
            }
        }
        return bits;
    }

    TICO_AVX512 static int64_t code(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt) {
        return top.counts ? codeT<true>(M, groups, T, top, sig, cnt) : codeT<false>(M, groups, T, top, sig, cnt);
    }
};
TICO_INTRINSICS_END
#endif

// Previous precinct of the slice as the predictor of the next: its raw counts
// (dense, by each segment's first group) and the truncation level of each segment.
struct PrecinctHistory {
    const uint8_t* M = nullptr;  // null: no previous precinct
    uint8_t T[kSegments] = {};
};

// Counts: the count coder of the form in use (PortableCounts or WideCounts).
template <class Counts>
class PrecinctSizer {
public:
    // M: raw counts of this precinct's groups, dense; hist: kHistPerSeg counters per segment.
    PrecinctSizer(const Layout& l, const uint8_t* M, const uint32_t* hist, const PrecinctHistory& prev)
        : l_(l), M_(M), hist_(hist), prev_(prev) {
        std::memset(memo_, 0xFF, sizeof memo_);
        std::memset(memo6_, 0xFF, sizeof memo6_);
        std::memset(bits_, 0xFF, sizeof bits_);
    }

    // Bytes of the precinct after its 12-byte header at rate index k.
    TICO_INLINE int64_t size(int k) {
        const int Q = rateQ(k), R = rateR(k);
        int64_t total = 0;
        for (int j = 0; j < kPackets; ++j) {
            int64_t cbits = 0, dbits = 0, sbits = 0;
            for (int s = kPacketSeg[j]; s < kPacketSeg[j + 1]; ++s) {
                const Segment& sg = l_.seg[s];
                const int T = gtli(Q, R, sg.gain, sg.prio);
                int32_t* memo;
                Top top;
                if (j == 6) {
                    const Segment& even = l_.seg[kSegP2];
                    top.counts = M_ + even.firstGroup;
                    top.T = gtli(Q, R, even.gain, even.prio);
                    memo = &memo6_[T][top.T];
                } else {
                    if (prev_.M) {
                        const int ts = j == 2 ? kSegP6 : s;
                        top.counts = prev_.M + l_.seg[ts].firstGroup;
                        top.T = prev_.T[ts];
                    }
                    memo = &memo_[s][T];
                }
                if (*memo < 0) *memo = int32_t(Counts::code(M_ + sg.firstGroup, sg.groups, T, top, nullptr, nullptr));
                cbits += *memo;
                Bits& b = bits_[s][T];
                if (b.data < 0) {
                    const uint32_t* h = hist_ + s * kHistPerSeg;
                    b.data = b.sign = 0;
                    for (int m = T + 1; m < kHistBins; ++m) b.data += int64_t(4) * (m - T) * h[m];
                    for (int d = T + 1; d < kHistBins; ++d) b.sign += h[kHistBins + d];
                }
                dbits += b.data;
                sbits += b.sign;
            }
            total += 7 + l_.sigBytes[j] + (cbits + 7) / 8 + (dbits + 7) / 8 + (sbits + 7) / 8;
        }
        return total;
    }

private:
    const Layout& l_;
    const uint8_t* M_;
    const uint32_t* hist_;
    const PrecinctHistory& prev_;
    int32_t memo_[kSegments][16];
    int32_t memo6_[16][16];  // plane 3's odd row, keyed by its level and the even row's
    struct Bits {
        int64_t data, sign;  // data and sign bits of a segment at a level, from the histograms
    } bits_[kSegments][16];
};

// The smallest rate index from k0 whose size fits the budget (binary search over
// [k0, 415)); -1 when none does.
template <class Counts>
TICO_INLINE int searchRate(PrecinctSizer<Counts>& sizer, int64_t budget, int k0) {
    if (sizer.size(k0) <= budget) return k0;
    if (k0 > kMaxRate - 1) return -1;
    int lo = k0, hi = kMaxRate, last = -1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (sizer.size(mid) > budget) {
            lo = mid + 1;
        } else {
            hi = mid;
            last = mid;
        }
    }
    if (last != lo && sizer.size(lo) > budget) return -1;
    return lo;
}

}  // namespace tico
