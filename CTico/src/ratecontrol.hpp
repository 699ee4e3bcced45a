#pragma once
// Precinct sizes and the rate search. Both work only from the raw bit-plane count
// of every code group and the two per-segment histograms, so any path that
// supplies those (processor or GPU) gets the same rate for the same precinct.
// Inline, so that each form of the slice coder compiles them in.
#include "bits.hpp"
#include "layout.hpp"
#include "simd.hpp"

#include <algorithm>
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

// Count-code bits only, for size trials: whole significance groups in a loop the
// compiler can vectorise.
template <bool kTop>
TICO_INLINE int64_t countBits(const uint8_t* M, int groups, int T, Top top) {
    const int base = kTop ? std::max(T, top.T) : T;
    int64_t bits = 0;
    int g0 = 0;
    for (; g0 + 8 <= groups; g0 += 8) {
        int differs = 0, sum = 0;
        for (int i = 0; i < 8; ++i)
            sum += countCode<kTop>(M[g0 + i], kTop ? top.counts[g0 + i] : 0, T, base, differs) + 1;
        bits += differs ? sum : 0;
    }
    if (g0 < groups) {
        int differs = 0, sum = 0;
        for (int g = g0; g < groups; ++g)
            sum += countCode<kTop>(M[g], kTop ? top.counts[g] : 0, T, base, differs) + 1;
        bits += differs ? sum : 0;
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
        if (sum < 64) {  // the usual case: all codes of the group in one word, each in its place
            uint64_t word = 0;
            int end = 0;
            for (int i = 0; i < n; ++i) {
                end += code[i] + 1;
                word |= ((uint64_t(2) << code[i]) - 2) << (sum - end);
            }
            cnt->putLong(word, sum);
            continue;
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
    return bits;
}

// Count coding of one segment: significance flags and count codes. Writes them
// when the writers are given (both or neither); returns the number of count-code bits.
TICO_INLINE int64_t codeCounts(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt) {
    return top.counts ? codeCountsT<true>(M, groups, T, top, sig, cnt) : codeCountsT<false>(M, groups, T, top, sig, cnt);
}

// Previous precinct of the slice as the predictor of the next: its raw counts
// (dense, by each segment's first group) and the truncation level of each segment.
struct PrecinctHistory {
    const uint8_t* M = nullptr;  // null: no previous precinct
    uint8_t T[kSegments] = {};
};

class PrecinctSizer {
public:
    // M: raw counts of this precinct's groups, dense; hist: kHistPerSeg counters per segment.
    PrecinctSizer(const Layout& l, const uint8_t* M, const uint32_t* hist, const PrecinctHistory& prev)
        : l_(l), M_(M), hist_(hist), prev_(prev) {
        std::memset(memo_, 0xFF, sizeof memo_);
        std::memset(memo6_, 0xFF, sizeof memo6_);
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
                if (*memo < 0) *memo = int32_t(codeCounts(M_ + sg.firstGroup, sg.groups, T, top, nullptr, nullptr));
                cbits += *memo;
                const uint32_t* h = hist_ + s * kHistPerSeg;
                for (int m = T + 1; m < kHistBins; ++m) dbits += int64_t(4) * (m - T) * h[m];
                for (int d = T + 1; d < kHistBins; ++d) sbits += h[kHistBins + d];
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
};

// The smallest rate index from k0 whose size fits the budget (binary search over
// [k0, 415)); -1 when none does.
TICO_INLINE int searchRate(PrecinctSizer& sizer, int64_t budget, int k0) {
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
