#pragma once
// Precinct sizes and the rate search. Both work only from the raw bit-plane count
// of every code group and the two per-segment histograms, so any path that
// supplies those (processor or GPU) gets the same rate for the same precinct.
#include "bits.hpp"
#include "layout.hpp"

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

// Count coding of one segment: significance flags and count codes. Writes them
// when the writers are given (both or neither); returns the number of count-code bits.
int64_t codeCounts(const uint8_t* M, int groups, int T, Top top, BitWriter* sig, BitWriter* cnt);

// Previous precinct of the slice as the predictor of the next: its raw counts
// (dense, by each segment's first group) and the truncation level of each segment.
struct PrecinctHistory {
    const uint8_t* M = nullptr;  // null: no previous precinct
    uint8_t T[kSegments] = {};
};

class PrecinctSizer {
public:
    // M: raw counts of this precinct's groups, dense; hist: kHistPerSeg counters per segment.
    PrecinctSizer(const Layout& l, const uint8_t* M, const uint32_t* hist, const PrecinctHistory& prev);
    // Bytes of the precinct after its 12-byte header at rate index k.
    int64_t size(int k);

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
int searchRate(PrecinctSizer& sizer, int64_t budget, int k0);

}  // namespace tico
