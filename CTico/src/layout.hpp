#pragma once
// Frame layout shared by the decoder and the encoder: bands, packets, segments.
#include "tico.h"

#include <cstdint>

namespace tico {

constexpr int kPackets = 8;
constexpr int kSegments = 26;
constexpr int kSliceHeight = 16;  // precincts per slice
constexpr int kMaxRate = 415;     // largest rate index, Q 15 and R 0
constexpr int PK_COMP[kPackets] = {0, 1, 3, 2, 0, 1, 3, 2};
constexpr int WGT_OFF[kPackets] = {0, 6, 12, 13, 19, 21, 12, 23};
constexpr int kPacketSeg[kPackets + 1] = {0, 6, 12, 13, 19, 21, 23, 24, 26};  // first segment
constexpr int kSegP2 = 12;  // plane 3's even row
constexpr int kSegP6 = 23;  // plane 3's odd row

// One line kind of a precinct. The first seven fields follow the segment table
// that the GPU path exchanges; arr and shift locate the line in a tico_coeffs.
struct Segment {
    int32_t base, stride, width, firstGroup, groups, gain, prio;
    int32_t arr, shift;
};

struct Layout {
    int32_t w = 0, nprec = 0;
    int32_t width[8] = {};
    int64_t offset[25] = {};
    int64_t total = 0;
    Segment seg[kSegments] = {};
    int32_t gp = 0;           // code groups per precinct
    int32_t sigBytes[kPackets] = {};
    int32_t maxPacketGroups = 0;
};

// wgt may be null (weights 0).
Layout makeLayout(int32_t w, int32_t nprec, const uint8_t* wgt);

inline int gtli(int q, int r, int gain, int prio) {
    int t = q - gain - (prio < r ? 1 : 0);
    return t < 0 ? 0 : t > 15 ? 15 : t;
}

// Line p of segment s inside a coefficient set.
inline int32_t* segmentLine(const tico_coeffs& c, const Segment& s, int64_t p) {
    return c.band[s.arr] + s.shift + p * s.stride;
}

inline int32_t slicesOf(int32_t nprec) { return (nprec + kSliceHeight - 1) / kSliceHeight; }

inline bool planeSizeOk(int64_t w, int64_t h) {
    return w >= 0 && h >= 0 && w <= TICO_MAX_PLANE_W && h <= TICO_MAX_PLANE_H;
}

}  // namespace tico
