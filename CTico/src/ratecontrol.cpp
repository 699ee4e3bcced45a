#include "ratecontrol.hpp"

#include <algorithm>
#include <cstring>

namespace tico {

namespace {

template <bool kTop>
int64_t codeCountsT(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt) {
    int64_t bits = 0;
    const int base = kTop ? std::max(T, top.T) : T;
    for (int g0 = 0; g0 < groups; g0 += 8) {
        const int n = std::min(8, groups - g0);
        int code[8];
        int any = 0, sum = 0;
        for (int i = 0; i < n; ++i) {
            const int g = g0 + i;
            const int stored = std::max<int>(M[g], T);
            int c;
            if (kTop) {
                const int pi = std::max<int>(top.counts[g], base);
                const int theta = pi - T, delta = stored - pi;
                c = delta > theta ? delta + theta : delta >= 0 ? 2 * delta : -2 * delta - 1;
                any |= delta;
            } else {
                c = stored - T;
                any |= c;
            }
            code[i] = c;
            sum += c + 1;
        }
        const bool flag = any == 0;
        if (sig) sig->put(flag ? 1 : 0, 1);
        if (flag) continue;
        bits += sum;
        if (!cnt) continue;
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

int searchRate(PrecinctSizer& sizer, int64_t budget, int k0) {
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
