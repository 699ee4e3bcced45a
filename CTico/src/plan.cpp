// Plans of the GPU path: everything sequential in entropy coding (rate choice, packet
// headers, significance and counts, assembly; slice walk and counts on decode) runs
// here, on the same routines as the processor coder, so that the bytes agree.
#include "bits.hpp"
#include "entropy.hpp"
#include "parallel.hpp"
#include "ratecontrol.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tico {
namespace {

// Stride of histograms handed in by the caller. Only the first kSegments slots are read; the local
// histogram of planSliceWith is packed without the spare ones.
constexpr int kHistSlots = 32;  // segment slots per precinct in the histogram array

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Slice workers add their times concurrently, hence the mutex. The entries sum over threads, so
// they can exceed the elapsed time of the step.
void addProfile(int entry, double seconds) {
    if (!g_prof_on) return;
    pthread_mutex_lock(&g_prof_mu);
    g_prof[entry] += seconds;
    pthread_mutex_unlock(&g_prof_mu);
}

// Bytes reserved per precinct for data and signs. The bit positions handed out, the fit checks and
// the copy in tico_encplan_finish all multiply by this value, so they must change together.
int64_t stagePerPrecinct(int32_t w) { return int64_t(24) * w + 4096; }

// A packet's bytes come from two places: header, significance and counts from the slice staging,
// data and signs from the GPU's buffer, where off is relative to the precinct's area.
struct PacketRecord {
    int64_t at;     // offset of its processor-coded part in the slice staging
    int32_t size;   // bytes of that part
    int32_t data;   // data bytes
    int32_t signs;  // sign bytes
    int32_t off;    // offset of its data within the precinct's staging area
};

struct PrecinctRecord {
    // Body length without the 12-byte precinct header: the sum of the packets at a fixed rate, the
    // whole budget otherwise.
    int32_t lprc = 0;
    uint8_t q = 0, r = 0;
    PacketRecord packet[kPackets] = {};
};

}  // namespace
}  // namespace tico

using namespace tico;

// Result of tico_encplan_run, consumed by tico_encplan_finish. hdr.bytes points into hdrBytes of
// the same object, so a plan has to stay where it was allocated.
struct tico_encplan {
    Layout l;
    uint8_t hdrBytes[256];
    OutputHeader hdr;
    std::vector<PrecinctRecord> prec;
    std::vector<std::unique_ptr<uint8_t[]>> staging;  // per slice
    // Guards error and the hand-over of staging while slices run in parallel. If several slices
    // fail, the code stored last remains.
    std::mutex mu;
    int32_t error = 0;
};

// Holds just the outcome; the decode tables go straight into the caller's arrays.
struct tico_decplan {
    int32_t error = 0;
};

namespace {

// Codes one slice's processor parts into its staging; 0 or a negative code. Counts:
// the count coder of the form in use.
template <class Counts>
TICO_INLINE int32_t planSliceWith(tico_encplan& plan, int64_t s, const tico_rc& rc, const uint8_t* counts,
                                  const uint32_t* limits, const uint32_t* histograms, int32_t* groupBits,
                                  int32_t* packetBits, uint8_t* staging) {
    const Layout& l = plan.l;
    // The last slice may be short: with 70 precincts, slice 4 has min(16, 70 - 64) = 6.
    const int count = std::min<int>(kSliceHeight, l.nprec - kSliceHeight * int(s));
    const int64_t per = stagePerPrecinct(l.w);
    // The processor coder's slice buffer, for the same room checks.
    const int64_t room = std::max<int64_t>(per, rc.mode != 0 ? rc.budget : 0);
    // 12 bytes of header per precinct and 6 for the slice header, which is why pos starts at 6.
    const int64_t capacity = (room + 12) * count + 6;
    const size_t gp = size_t(l.gp);
    std::vector<uint32_t> ownHist(histograms ? 0 : size_t(kSegments) * kHistPerSeg);
    const size_t streamBytes = size_t(l.maxPacketGroups) * 16 + 64;
    std::vector<uint8_t> sigBuf(streamBytes), cntBuf(streamBytes);
    double tHist = 0, tRate = 0, tCode = 0;
    // Starts afresh in each slice, so prediction never crosses a slice boundary and slices can be
    // coded in any order.
    PrecinctHistory prev;
    int64_t pos = 6, stagePos = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t p = s * kSliceHeight + i;
        const uint8_t* M = counts + size_t(p) * gp;
        // Has to precede the histogram, which is indexed by these counts.
        if (*std::max_element(M, M + gp) > TICO_MAX_COUNT) return -43;
        double t0 = now();
        const uint32_t* hist;
        if (histograms) {
            hist = histograms + size_t(p) * kHistSlots * kHistPerSeg;
        } else {
            std::fill(ownHist.begin(), ownHist.end(), 0u);
            for (int si = 0; si < kSegments; ++si) {
                const Segment& sg = l.seg[si];
                uint32_t* h = ownHist.data() + si * kHistPerSeg;
                for (int g = sg.firstGroup; g < sg.firstGroup + sg.groups; ++g) {
                    ++h[M[g]];
                    const uint32_t z = limits[size_t(p) * gp + size_t(g)];
                    // z packs one limit per coefficient, a byte each; a coefficient needs a sign
                    // while its limit exceeds the truncation level. Levels end at 15, so merging
                    // limits above 32 into one bin changes no comparison.
                    for (int c = 0; c < 4; ++c) ++h[kHistBins + std::min<uint32_t>(z >> (8 * c) & 0xFF, 32)];
                }
            }
            hist = ownHist.data();
        }
        double t1 = now();
        tHist += t1 - t0;
        int k;
        if (rc.mode == 0) {
            // Q and R as one index that grows with coarser truncation: q 3 and r 5 give 78 + 25 -
            // 5 = 98. A larger r lowers the level of more segments, so it counts downwards.
            k = 26 * rc.q + 25 - rc.r;
        } else {
            PrecinctSizer<Counts> sizer(l, M, hist, prev);
            // Sizes depend on the previous precinct's counts and levels through prev, so the
            // precincts of a slice must be settled in order. A negative index means no rate was
            // found and ends the slice.
            k = searchRate(sizer, rc.budget, 26 * rc.q0 + 25 - rc.r0);
            if (k < 0) return -41;
        }
        double t2 = now();
        tRate += t2 - t1;
        const int Q = rateQ(k), R = rateR(k);
        PrecinctRecord& rec = plan.prec[size_t(p)];
        rec.q = uint8_t(Q);
        rec.r = uint8_t(R);
        uint8_t T[kSegments];
        int64_t written = 0, off = 0;
        for (int j = 0; j < kPackets; ++j) {
            BitWriter sig(sigBuf.data()), cnt(cntBuf.data());
            int64_t dbits = 0, sbits = 0;
            for (int si = kPacketSeg[j]; si < kPacketSeg[j + 1]; ++si) {
                const Segment& sg = l.seg[si];
                T[si] = uint8_t(gtli(Q, R, sg.gain, sg.prio));
                Top top;
                // Chooses the line above as predictor. Plane 3 has two rows per precinct: the odd
                // row (packet 6) uses the even row of the same precinct, whose level packet 2 has
                // already set, and the even row uses the odd row of the precinct before. Other
                // segments use their own line one precinct up. In a slice's first precinct top
                // keeps its defaults, except for packet 6.
                if (j == 6) {
                    top.counts = M + l.seg[kSegP2].firstGroup;
                    top.T = T[kSegP2];
                } else if (prev.M) {
                    const int ts = j == 2 ? kSegP6 : si;
                    top.counts = prev.M + l.seg[ts].firstGroup;
                    top.T = prev.T[ts];
                }
                Counts::code(M + sg.firstGroup, sg.groups, T[si], top, &sig, &cnt);
                const uint32_t* h = hist + si * kHistPerSeg;
                // A group with count m sends m - T planes of 4 bits. At level 2, three groups of
                // count 5 add 4 * 3 * 3 = 36 bits, or 5 bytes if nothing else is in the packet.
                // The histogram gives this without a walk over the groups.
                for (int m = T[si] + 1; m < kHistBins; ++m) dbits += int64_t(4) * (m - T[si]) * h[m];
                for (int d = T[si] + 1; d < kHistBins; ++d) sbits += h[kHistBins + d];
            }
            const int64_t S = int64_t(sig.finish()), lcnt = int64_t(cnt.finish());
            const int64_t ldat = (dbits + 7) / 8, lsgn = (sbits + 7) / 8;
            const int64_t packet = 7 + S + lcnt + ldat + lsgn;
            // What is left of the slice after this precinct's header and its earlier packets.
            // Checked before anything of the packet is copied; the code tells a fixed rate (-40)
            // from a budget (-42).
            if (packet > capacity - pos - 12 - written) return rc.mode == 0 ? -40 : -42;
            // Two separate stores must hold the packet: the precinct's area for data and signs,
            // and the slice staging, whose size tico_encplan_run computes by the same formula.
            if (off + ldat + lsgn > per || stagePos + 7 + S + lcnt > per * count + 64) return rc.mode == 0 ? -40 : -42;
            if (groupBits) {
                // Absolute bit positions in the GPU's buffer. Signs start on the byte after the
                // data, so both cursors can advance group by group. The walk must add up to dbits
                // and sbits, which set the lengths in the packet header.
                int64_t dataAt = 8 * (p * per + off), signAt = dataAt + 8 * ldat;
                for (int si = kPacketSeg[j]; si < kPacketSeg[j + 1]; ++si) {
                    const Segment& sg = l.seg[si];
                    for (int g = sg.firstGroup; g < sg.firstGroup + sg.groups; ++g) {
                        int32_t* gb = groupBits + 2 * (size_t(p) * gp + size_t(g));
                        gb[0] = int32_t(dataAt);
                        gb[1] = int32_t(signAt);
                        // Groups at or below the level send no data, so the next group gets the
                        // same data position.
                        if (M[g] > T[si]) dataAt += 4 * (M[g] - T[si]);
                        const uint32_t z = limits[size_t(p) * gp + size_t(g)];
                        for (int c = 0; c < 4; ++c) signAt += int(z >> (8 * c) & 0xFF) > T[si] ? 1 : 0;
                    }
                }
            }
            // Seven bytes, high byte first: a zero bit, 20 bits of data length, 20 of count length
            // and 15 of sign length. A data length of 1 alone gives 00 00 08 00 00 00 00.
            const uint64_t h = uint64_t(ldat) << 35 | uint64_t(lcnt) << 15 | uint64_t(lsgn);
            uint8_t* o = staging + stagePos;
            for (int b = 0; b < 7; ++b) o[b] = uint8_t(h >> (48 - 8 * b));
            std::memcpy(o + 7, sigBuf.data(), size_t(S));
            std::memcpy(o + 7 + S, cntBuf.data(), size_t(lcnt));
            rec.packet[j] = {stagePos, int32_t(7 + S + lcnt), int32_t(ldat), int32_t(lsgn), int32_t(off)};
            if (packetBits) {
                packetBits[16 * p + 2 * j] = int32_t(8 * (p * per + off));
                packetBits[16 * p + 2 * j + 1] = int32_t(8 * (p * per + off + ldat));
            }
            stagePos += 7 + S + lcnt;
            off += ldat + lsgn;
            written += packet;
        }
        // With a budget the precinct takes exactly that many bytes; tico_encplan_finish fills the
        // gap with zeros.
        if (rc.mode == 0) {
            rec.lprc = int32_t(written);
        } else {
            if (written > rc.budget) return -42;
            rec.lprc = rc.budget;
        }
        pos += 12 + rec.lprc;
        // Keeps a pointer into the caller's counts, while the levels are copied because T ends
        // with this iteration.
        prev.M = M;
        std::memcpy(prev.T, T, sizeof T);
        tCode += now() - t2;
    }
    addProfile(0, tHist);
    addProfile(1, tRate);
    addProfile(2, tCode);
    return 0;
}

int32_t planSlicePortable(tico_encplan& plan, int64_t s, const tico_rc& rc, const uint8_t* counts,
                          const uint32_t* limits, const uint32_t* histograms, int32_t* groupBits, int32_t* packetBits,
                          uint8_t* staging) {
    return planSliceWith<PortableCounts>(plan, s, rc, counts, limits, histograms, groupBits, packetBits, staging);
}

#if TICO_SIMD
// Same body with the wide count coder; tico_encplan_run picks it at run time when useAvx512()
// holds.
TICO_AVX512 int32_t planSliceAvx512(tico_encplan& plan, int64_t s, const tico_rc& rc, const uint8_t* counts,
                                    const uint32_t* limits, const uint32_t* histograms, int32_t* groupBits,
                                    int32_t* packetBits, uint8_t* staging) {
    return planSliceWith<WideCounts>(plan, s, rc, counts, limits, histograms, groupBits, packetBits, staging);
}
#endif

}  // namespace

extern "C" {

// Fills seven values per segment and the segment index of each group; either table may be null.
// Returns the groups per precinct, or 0 with the tables untouched for a negative size. Without a
// header, gains and priorities are 0.
int32_t tico_enc_tables(int32_t w, int32_t nprec, const tico_header* hd, int32_t* segments, int16_t* group_segment) {
    if (w < 0 || nprec < 0) return 0;
    const Layout l = makeLayout(w, nprec, hd ? hd->wgt : nullptr);
    for (int s = 0; s < kSegments; ++s) {
        const Segment& sg = l.seg[s];
        if (segments) {
            const int32_t v[7] = {sg.base, sg.stride, sg.width, sg.firstGroup, sg.groups, sg.gain, sg.prio};
            std::memcpy(segments + 7 * s, v, sizeof v);
        }
        if (group_segment)
            for (int g = sg.firstGroup; g < sg.firstGroup + sg.groups; ++g) group_segment[g] = int16_t(s);
    }
    return l.gp;
}

void tico_enc_packets(int32_t w, int32_t* out) {
    if (!out) return;
    // Group numbering does not depend on the precinct count, so one precinct will do.
    const Layout l = makeLayout(std::max(w, 0), 1, nullptr);
    for (int j = 0; j < kPackets; ++j) {
        const int32_t first = l.seg[kPacketSeg[j]].firstGroup;
        const Segment& last = l.seg[kPacketSeg[j + 1] - 1];
        out[2 * j] = first;
        out[2 * j + 1] = last.firstGroup + last.groups - first;
    }
}

int64_t tico_enc_stage_per_prec(int32_t w) { return stagePerPrecinct(w); }

// Returns null only when the plan itself or its tables cannot be allocated; other failures give a
// plan carrying an error code. That plan still has to go to tico_encplan_finish, which frees it.
tico_encplan* tico_encplan_run(int32_t w, int32_t nprec, const tico_header* tpl, const tico_rc* rc,
                               const uint8_t* counts, const uint32_t* limits, const uint32_t* histograms,
                               int32_t* group_bits, int32_t* packet_bits, int32_t* qr, int32_t threads) {
    auto* plan = new (std::nothrow) tico_encplan;
    if (!plan) return nullptr;
    // Limits may be missing only if histograms stand in for them and no group positions are
    // wanted, since sign positions need the limit of each coefficient.
    if (!counts || (!limits && (!histograms || group_bits)) ||
        !prepareOutput(tpl, rc, w, nprec, plan->hdrBytes, plan->hdr)) {
        plan->error = -30;
        return plan;
    }
    plan->hdr.bytes = plan->hdrBytes;
    plan->l = makeLayout(w, nprec, tpl->wgt);
    // Every packet bit position must fit the 32-bit tables.
    if (int64_t(nprec) * stagePerPrecinct(w) * 8 > INT32_MAX) {
        plan->error = -30;
        return plan;
    }
    const int slices = slicesOf(nprec);
    try {
        plan->prec.resize(size_t(nprec));
        plan->staging.resize(size_t(slices));
    } catch (const std::bad_alloc&) {
        delete plan;
        return nullptr;
    }
    parallelFor(slices, threads, [&](int64_t s) {
        const int count = std::min<int>(kSliceHeight, nprec - kSliceHeight * int(s));
        const size_t bytes = size_t(stagePerPrecinct(w) * count + 64);
        std::unique_ptr<uint8_t[]> staging(new (std::nothrow) uint8_t[bytes]);
        auto* planSlice = planSlicePortable;
#if TICO_SIMD
        if (useAvx512()) planSlice = planSliceAvx512;
#endif
        int32_t rcode = staging ? planSlice(*plan, s, *rc, counts, limits, histograms, group_bits, packet_bits,
                                            staging.get())
                                : -31;
        // Coding runs outside the lock; only the result is stored under it. A failed slice does
        // not stop the others.
        std::lock_guard<std::mutex> lock(plan->mu);
        if (rcode) {
            plan->error = rcode;
            return;
        }
        plan->staging[size_t(s)] = std::move(staging);
    });
    if (plan->error) {
        plan->staging.clear();
        return plan;
    }
    if (qr)
        for (int64_t p = 0; p < nprec; ++p) {
            qr[2 * p] = plan->prec[size_t(p)].q;
            qr[2 * p + 1] = plan->prec[size_t(p)].r;
        }
    return plan;
}

int32_t tico_encplan_ok(const tico_encplan* plan) { return plan && plan->error == 0 ? 1 : 0; }

// Takes ownership: the plan is freed on every path, also when 0 is returned, so it must not be
// used again. A call with a null buffer thus just discards it.
uint64_t tico_encplan_finish(tico_encplan* plan, const uint8_t* gpu_bits, uint8_t* out, size_t cap) {
    const std::unique_ptr<tico_encplan> owned(plan);
    if (!plan || plan->error || !gpu_bits || !out) return 0;
    const double t0 = now();
    const Layout& l = plan->l;
    const int slices = slicesOf(l.nprec);
    // The exact length is known before a byte is written: header, 2 bytes of end marker, 6 per
    // slice, 12 plus the body per precinct. It must also fit the 32-bit length field.
    uint64_t total = uint64_t(plan->hdr.len) + 2 + uint64_t(slices) * 6;
    for (const PrecinctRecord& r : plan->prec) total += 12 + uint64_t(r.lprc);
    if (total > cap || total > 0xFFFFFFFFu) return 0;
    std::memcpy(out, plan->hdr.bytes, size_t(plan->hdr.len));
    storeBE32(out + plan->hdr.pih + 4, uint32_t(total));
    const int64_t per = stagePerPrecinct(l.w);
    uint8_t* o = out + plan->hdr.len;
    for (int s = 0; s < slices; ++s) {
        const uint8_t slh[6] = {0xFF, 0x20, 0x00, 0x04, uint8_t(s >> 8), uint8_t(s)};
        std::memcpy(o, slh, 6);
        o += 6;
        const uint8_t* staging = plan->staging[size_t(s)].get();
        const int count = std::min<int>(kSliceHeight, l.nprec - kSliceHeight * s);
        for (int i = 0; i < count; ++i) {
            const int64_t p = int64_t(s) * kSliceHeight + i;
            const PrecinctRecord& r = plan->prec[size_t(p)];
            const uint8_t head[12] = {uint8_t(r.lprc >> 16), uint8_t(r.lprc >> 8), uint8_t(r.lprc), r.q, r.r,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0};
            std::memcpy(o, head, 12);
            uint8_t* body = o + 12;
            uint8_t* b = body;
            // Restores stream order: the staged part of a packet, then its data and signs, which
            // lie back to back in the precinct's area.
            for (const PacketRecord& pk : r.packet) {
                std::memcpy(b, staging + pk.at, size_t(pk.size));
                b += pk.size;
                const size_t bits = size_t(pk.data) + size_t(pk.signs);
                std::memcpy(b, gpu_bits + p * per + pk.off, bits);
                b += bits;
            }
            // Pads to the declared length: a budget of 1000 with 940 bytes of packets gets 60
            // zeros. At a fixed rate the length is zero.
            std::memset(b, 0, size_t(r.lprc - (b - body)));
            o = body + r.lprc;
        }
    }
    o[0] = 0xFF;
    o[1] = 0x11;
    addProfile(3, now() - t0);
    return total;
}

// The caller's arrays are meaningful only if tico_decplan_error gives 0; group_bits and
// packet_bits may be null. The plan is released with tico_decplan_free.
tico_decplan* tico_decplan_run(const uint8_t* cs, size_t len, const tico_header* hd, uint8_t* counts_out,
                               int32_t* group_bits, int32_t* qr_out, int32_t* packet_bits, int32_t threads) {
    auto* plan = new (std::nothrow) tico_decplan;
    if (!plan) return nullptr;
    if (!cs || !hd || !counts_out || !qr_out) {
        plan->error = -30;
        return plan;
    }
    // A precinct covers two rows, hence the doubled height. Checked before the layout is computed
    // from these sizes.
    if (!planeSizeOk(hd->w, 2 * int64_t(hd->nprec))) {
        plan->error = -6;
        return plan;
    }
    const double t0 = now();
    const Layout l = makeLayout(hd->w, hd->nprec, hd->wgt);
    // The decoder keeps a reference to l, which must outlive it.
    FrameDecoder dec(cs, len, *hd, l);
    plan->error = dec.readCounts(threads);
    // exportPlan relies on the counts and packet positions left by a successful readCounts.
    if (!plan->error) plan->error = dec.exportPlan(counts_out, qr_out, packet_bits, group_bits);
    addProfile(4, now() - t0);
    return plan;
}

// A null plan means its allocation failed and reports the out-of-memory code.
int32_t tico_decplan_error(const tico_decplan* plan) { return plan ? plan->error : -31; }

void tico_decplan_free(tico_decplan* plan) { delete plan; }

}  // extern "C"
