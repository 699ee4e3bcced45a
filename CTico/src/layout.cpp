/*
 * Builds the table that ties a precinct's segments to lines of a coefficient set and to a running
 * numbering of code groups. Packets are walked in coding order, so one packet's segments are
 * adjacent and its groups contiguous, which the packet tables of the GPU path rely on.
 */
#include "layout.hpp"

namespace tico {

Layout makeLayout(int32_t w, int32_t nprec, const uint8_t* wgt) {
    Layout l;
    l.w = w;
    l.nprec = nprec;
    tico_coeffs_layout(w, nprec, l.offset, l.width);
    l.total = int64_t(8) * w * nprec;
    int32_t group = 0, si = 0;
    for (int j = 0; j < kPackets; ++j) {
        const int plane = PK_COMP[j];
        const int count = kPacketSeg[j + 1] - kPacketSeg[j];
        int32_t sigGroups = 0, packetGroups = 0;
        for (int k = 0; k < count; ++k, ++si) {
            Segment& s = l.seg[si];
            if (plane == 3) {
                s.arr = 24;
                s.shift = j == 6 ? w : 0;
                s.stride = 2 * w;
                s.width = w;
            } else {
                const int band = (j < 4 ? 0 : 6) + k;
                s.arr = plane * 8 + band;
                s.shift = 0;
                s.stride = l.width[band];
                s.width = l.width[band];
            }
            s.base = int32_t(l.offset[s.arr] + s.shift);
            s.firstGroup = group;
            s.groups = (s.width + 3) / 4;
            const int entry = WGT_OFF[j] + k;
            s.gain = wgt ? wgt[2 * entry] : 0;
            s.prio = wgt ? wgt[2 * entry + 1] : 0;
            group += s.groups;
            // One significance flag covers up to eight groups and no flag spans two segments: 33
            // groups take 5 flags. The packet's sum is then rounded up to bytes.
            sigGroups += (s.groups + 7) / 8;
            packetGroups += s.groups;
        }
        l.sigBytes[j] = (sigGroups + 7) / 8;
        if (packetGroups > l.maxPacketGroups) l.maxPacketGroups = packetGroups;
    }
    l.gp = group;
    return l;
}

}  // namespace tico
