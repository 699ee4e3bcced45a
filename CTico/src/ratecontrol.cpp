/*
 * Prices a precinct in bytes at a rate index and bisects for an index that fits a budget.
 * searchRate calls PrecinctSizer::size for each trial; size derives a truncation level per
 * segment, gets count-code bits from codeCounts called without writers, and works out data and
 * sign bits from the histograms. Count-code totals are memoised by level, so a trial that meets a
 * known level skips the group scan.
 */
#include "ratecontrol.hpp"

#include <algorithm>
#include <cstring>

namespace tico {

namespace {

// Count code of one group against its predictor, and whether it differs from it.
template <bool kTop>
inline int countCode(int m, int top, int T, int base, int& differs) {
    const int stored = std::max(m, T);
    if (!kTop) {
        differs |= stored - T;
        return stored - T;
    }
    const int pi = std::max(top, base);
    // stored is at least T, so delta cannot fall below -theta. Up to theta the signs interleave;
    // beyond it only positive values remain and the codes run on. With T=2 and pi=5, theta is 3
    // and deltas -1, 1, -3, 3, 4 give 1, 2, 5, 6, 7.
    const int theta = pi - T, delta = stored - pi;
    differs |= delta;
    return delta > theta ? delta + theta : delta >= 0 ? 2 * delta : -2 * delta - 1;
}

// Count-code bits only, for size trials: whole significance groups in a loop the
// compiler can vectorise.
template <bool kTop>
int64_t countBits(const uint8_t* M, int groups, int T, Top top) {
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

template <bool kTop>
int64_t codeCountsT(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt) {
    if (!sig) return countBits<kTop>(M, groups, T, top);
    int64_t bits = 0;
    const int base = kTop ? std::max(T, top.T) : T;
    for (int g0 = 0; g0 < groups; g0 += 8) {
        const int n = std::min(8, groups - g0);
        int code[8];
        int any = 0, sum = 0;
        for (int i = 0; i < n; ++i) {
            code[i] = countCode<kTop>(M[g0 + i], kTop ? top.counts[g0 + i] : 0, T, base, any);
            sum += code[i] + 1;
        }
        const bool flag = any == 0;
        sig->put(flag ? 1 : 0, 1);
        if (flag) continue;
        bits += sum;
        if (sum < 64) {  // the usual case: all codes of the group in one word
            uint64_t word = 0;
            // Unary: as many ones as the code, then a zero, so code 3 becomes 1110.
            for (int i = 0; i < n; ++i) word = (word << (code[i] + 1) | ((uint64_t(1) << (code[i] + 1)) - 2));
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

}  // namespace

int64_t codeCounts(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt) {
    return top.counts ? codeCountsT<true>(M, groups, T, top, sig, cnt) : codeCountsT<false>(M, groups, T, top, sig, cnt);
}

PrecinctSizer::PrecinctSizer(const Layout& l, const uint8_t* M, const uint32_t* hist, const PrecinctHistory& prev)
    : l_(l), M_(M), hist_(hist), prev_(prev) {
    // Sets every entry to -1, meaning not yet computed, because 0 is a valid bit count.
    std::memset(memo_, 0xFF, sizeof memo_);
    std::memset(memo6_, 0xFF, sizeof memo6_);
}

int64_t PrecinctSizer::size(int k) {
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
                // The predictor is a row of this same precinct, whose level also moves with k, so
                // both levels form the key.
                memo = &memo6_[T][top.T];
            } else {
                if (prev_.M) {
                    const int ts = j == 2 ? kSegP6 : s;
                    top.counts = prev_.M + l_.seg[ts].firstGroup;
                    top.T = prev_.T[ts];
                }
                // Here the predictor's level comes from prev_, not from k, so s and T suffice.
                memo = &memo_[s][T];
            }
            if (*memo < 0) *memo = int32_t(codeCounts(M_ + sg.firstGroup, sg.groups, T, top, nullptr, nullptr));
            cbits += *memo;
            const uint32_t* h = hist_ + s * kHistPerSeg;
            // Each group with count 7 at T=3 adds 4 * (7 - 3) = 16 data bits.
            for (int m = T + 1; m < kHistBins; ++m) dbits += int64_t(4) * (m - T) * h[m];
            for (int d = T + 1; d < kHistBins; ++d) sbits += h[kHistBins + d];
        }
        // The three bit totals round up to bytes separately, so 9 bits take 2 bytes.
        total += 7 + l_.sigBytes[j] + (cbits + 7) / 8 + (dbits + 7) / 8 + (sbits + 7) / 8;
    }
    return total;
}

int searchRate(PrecinctSizer& sizer, int64_t budget, int k0) {
    if (sizer.size(k0) <= budget) return k0;
    if (k0 > kMaxRate - 1) return -1;
    int lo = k0, hi = kMaxRate, last = -1;
    // Bisection relies on size not growing as k rises; hi drops only to indices that fit.
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (sizer.size(mid) > budget) {
            lo = mid + 1;
        } else {
            hi = mid;
            last = mid;
        }
    }
    // If no midpoint fitted, lo has reached kMaxRate, which the loop never sizes, so it is tested
    // here.
    if (last != lo && sizer.size(lo) > budget) return -1;
    return lo;
}

}  // namespace tico
