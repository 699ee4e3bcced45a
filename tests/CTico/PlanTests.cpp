// The plans of the GPU path, with the GPU's part (raw counts, zero-limits, data and
// sign bits) done here by a plain loop: the bytes must be the processor coder's.
#include "CodecFixtures.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace tico_test;

namespace {

// Negating in unsigned arithmetic keeps the most negative value defined: INT32_MIN gives
// 2147483648, where -c would overflow.
uint32_t magnitude(int32_t c) { return c < 0 ? 0u - uint32_t(c) : uint32_t(c); }
// __builtin_clz is undefined for 0, hence the separate case; 5 has 29 leading zeros and gives 3.
int bitLength(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// Below which truncation level magnitude v keeps a sign bit, by counting: the level
// at which the quantised magnitude becomes 0.
uint32_t quantise(uint32_t v, int M, int T, int qpih) {
    if (T == 0) return v;
    // Rounds instead of cutting off: for v = 3, M = 3, T = 2 this is (8 + 12 - 3) >> 4 = 1, where
    // the plain shift below gives 0.
    if (qpih == 1) return ((1u << M) + (v << (M - T + 1)) - v) >> (M + 1);
    return v >> T;
}
// M is the largest answer needed, because planEncode drops a group whole once its count does not
// exceed the level. With M = 3, magnitude 3 gets limit 2 by the plain shift but 3 with qpih 1.
int zeroLimit(uint32_t v, int M, int qpih) {
    if (v == 0) return 0;
    for (int t = 1; t < M; ++t)
        if (quantise(v, M, t, qpih) == 0) return t;
    return M;
}

// counts and limits hold gp entries for each precinct in turn; groupSeg names the row of seg,
// seven numbers long, that a group belongs to.
struct GpuSide {
    int gp;
    std::vector<int32_t> seg;
    std::vector<int16_t> groupSeg;
    std::vector<uint8_t> counts;
    std::vector<uint32_t> limits;
};

GpuSide measure(const std::vector<int32_t>& c, int w, int nprec, const tico_header& tpl) {
    GpuSide s;
    s.gp = tico_enc_tables(w, nprec, &tpl, nullptr, nullptr);
    s.seg.resize(26 * 7);
    s.groupSeg.resize(size_t(s.gp));
    tico_enc_tables(w, nprec, &tpl, s.seg.data(), s.groupSeg.data());
    s.counts.resize(size_t(s.gp) * size_t(nprec));
    s.limits.resize(s.counts.size());
    for (int p = 0; p < nprec; ++p)
        for (int g = 0; g < s.gp; ++g) {
            // The segment's row: offset of its first coefficient, distance between precincts,
            // width, first group, group count and two weights.
            const int32_t* t = &s.seg[size_t(7 * s.groupSeg[size_t(g)])];
            uint32_t m[4], top = 0;
            for (int i = 0; i < 4; ++i) {
                const int x = 4 * (g - t[3]) + i;
                // The last group may reach past the width, and the missing coefficients count as
                // 0: width 6 leaves two coefficients and two zeros in the second group.
                m[i] = x < t[2] ? magnitude(c[size_t(t[0] + p * t[1] + x)]) : 0;
                // The OR has the bit length of the largest magnitude: 5 | 2 = 7, three bits like 5
                // itself.
                top |= m[i];
            }
            const size_t idx = size_t(p) * size_t(s.gp) + size_t(g);
            s.counts[idx] = uint8_t(bitLength(top));
            // One byte per coefficient, the first in the lowest. The limit is taken against the
            // group's count, not the coefficient's own bit length.
            for (int i = 0; i < 4; ++i) s.limits[idx] |= uint32_t(zeroLimit(m[i], s.counts[idx], tpl.qpih)) << (8 * i);
        }
    return s;
}

// Bits most significant first into a zeroed byte buffer.
void put(std::vector<uint8_t>& buf, int64_t pos, uint32_t v, int n) {
    for (int b = n - 1; b >= 0; --b, ++pos)
        if (v >> b & 1) buf[size_t(pos >> 3)] |= uint8_t(0x80 >> (pos & 7));
}

// The encode through the plan, the data and sign bits written at the group positions.
Bytes planEncode(const std::vector<int32_t>& c, int w, int nprec, const tico_header& tpl, const tico_rc& rc,
                 size_t cap) {
    const GpuSide s = measure(c, w, nprec, tpl);
    std::vector<int32_t> groupBits(2 * s.counts.size()), qr(2 * size_t(nprec));
    // The run fixes each precinct's pair in qr and each group's data and sign positions in
    // groupBits; the loop below fills the staging buffer at those positions, and finishing turns
    // it into the output.
    tico_encplan* plan = tico_encplan_run(w, nprec, &tpl, &rc, s.counts.data(), s.limits.data(), nullptr,
                                          groupBits.data(), nullptr, qr.data(), 2);
    EXPECT_NE(plan, nullptr);
    if (!tico_encplan_ok(plan)) {
        EXPECT_EQ(tico_encplan_finish(plan, nullptr, nullptr, 0), 0u);
        return {};
    }
    // Has to start at zero, because put only sets ones and skips zero bits.
    std::vector<uint8_t> staging(size_t(nprec) * size_t(tico_enc_stage_per_prec(w)), 0);
    for (int p = 0; p < nprec; ++p)
        for (int g = 0; g < s.gp; ++g) {
            const int32_t* t = &s.seg[size_t(7 * s.groupSeg[size_t(g)])];
            // The first weight lowers the precinct's level, and the level drops once more if the
            // second weight is below qr's second value: a pair of 3 and 12 with weights 1 and 5
            // gives 3 - 1 - 1 = 1.
            const int T = std::clamp(qr[size_t(2 * p)] - t[5] - (t[6] < qr[size_t(2 * p + 1)] ? 1 : 0), 0, 15);
            const size_t idx = size_t(p) * size_t(s.gp) + size_t(g);
            const int M = s.counts[idx];
            if (M <= T) continue;
            uint32_t q[4];
            int64_t sign = groupBits[2 * idx + 1];
            for (int i = 0; i < 4; ++i) {
                const int x = 4 * (g - t[3]) + i;
                const int32_t v = x < t[2] ? c[size_t(t[0] + p * t[1] + x)] : 0;
                q[i] = quantise(magnitude(v), M, T, tpl.qpih);
                // Only a coefficient that is still nonzero after quantising gets a sign bit, so
                // the position advances for those alone.
                if (q[i]) put(staging, sign++, v < 0 ? 1 : 0, 1);
            }
            // Bit planes from the top down, four bits each with the first coefficient highest; M =
            // 5 and T = 2 give three planes, 12 bits.
            for (int b = M - T - 1, at = 0; b >= 0; --b, at += 4)
                put(staging, groupBits[2 * idx] + at,
                    (q[0] >> b & 1) << 3 | (q[1] >> b & 1) << 2 | (q[2] >> b & 1) << 1 | (q[3] >> b & 1), 4);
        }
    Bytes out(cap);
    out.resize(tico_encplan_finish(plan, staging.data(), out.data(), out.size()));
    return out;
}

} // namespace

TEST(TicoPlan, TablesOfTheLayout) {
    // Three planes of eight bands, plus plane 3's two rows of 6000 / 4 = 1500 groups: 3 · 3001 +
    // 3000 = 12003.
    EXPECT_EQ(tico_enc_tables(6000, 1, nullptr, nullptr, nullptr), 3 * (47 + 47 + 94 + 188 + 375 + 750 + 750 + 750) + 2 * 1500);
    EXPECT_EQ(tico_enc_stage_per_prec(6000), 24 * 6000 + 4096);
    const tico_header tpl = makeTemplate(100, 4, bandWeights(), 0);
    std::vector<int32_t> seg(26 * 7);
    std::vector<int16_t> groupSeg(size_t(tico_enc_tables(100, 2, &tpl, nullptr, nullptr)));
    const int gp = tico_enc_tables(100, 2, &tpl, seg.data(), groupSeg.data());
    int32_t packets[16];
    tico_enc_packets(100, packets);
    int64_t offsets[25];
    int32_t widths[8];
    tico_coeffs_layout(100, 2, offsets, widths);
    // Packet 2 is plane 3's even rows, packet 6 its odd rows, both 2·w apart.
    EXPECT_EQ(seg[7 * 12 + 0], offsets[24]);
    EXPECT_EQ(seg[7 * 23 + 0], offsets[24] + 100);
    EXPECT_EQ(seg[7 * 23 + 1], 200);
    // Packet 0 holds plane 0's bands 0..5 with the first six weight pairs.
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(seg[size_t(7 * k)], offsets[k]);
        EXPECT_EQ(seg[size_t(7 * k + 2)], widths[k]);
        EXPECT_EQ(seg[size_t(7 * k + 5)], tpl.wgt[2 * k]);
        EXPECT_EQ(seg[size_t(7 * k + 6)], tpl.wgt[2 * k + 1]);
    }
    int total = 0;
    for (int j = 0; j < 8; ++j) {
        // Each pair is a packet's first group and its group count; the packets must follow one
        // another without gaps and together cover all gp groups.
        EXPECT_EQ(packets[2 * j], total);
        total += packets[2 * j + 1];
    }
    EXPECT_EQ(total, gp);
    for (int s = 0; s < 26; ++s)
        for (int g = seg[size_t(7 * s + 3)]; g < seg[size_t(7 * s + 3)] + seg[size_t(7 * s + 4)]; ++g)
            EXPECT_EQ(groupSeg[size_t(g)], s);
}

TEST(TicoPlan, EncodeThroughThePlanGivesTheProcessorsBytes) {
    const struct Case {
        int w, nprec, qpih;
        tico_rc rc;
        int noise;
    } cases[] = {
        {64, 8, 0, fixedRate(3, 12), 40},    {75, 17, 1, budgetRate(260), 40}, {33, 5, 1, fixedRate(0, 25), 3000},
        {120, 20, 0, budgetRate(400, 1, 3), 200}, {48, 3, 1, budgetRate(40), 40},  // too small a budget fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.nprec << " qpih " << c.qpih << " mode " << c.rc.mode);
        const Planes in = naturalPlanes(c.w, 2 * c.nprec, uint32_t(c.w), c.noise);
        int32_t r = 0;
        // The first encode and decode only supply realistic coefficients. Both coders under test
        // then start from these same values, with the band weights and the case's own rate.
        std::vector<int32_t> coeffs =
            decodeCoeffs(encode(*in, makeTemplate(c.w, 2 * c.nprec, flatWeights(), 0), fixedRate(0, 0)), r);
        ASSERT_EQ(r, 0);
        const tico_header tpl = makeTemplate(c.w, 2 * c.nprec, bandWeights(), c.qpih);
        const Bytes want = encodeCoeffs(coeffs, c.w, c.nprec, tpl, c.rc);
        const size_t cap = size_t(c.w) * size_t(c.nprec) * 64 + 100000;
        EXPECT_EQ(planEncode(coeffs, c.w, c.nprec, tpl, c.rc, cap), want);
        // An empty result is skipped, as size() - 1 would wrap around to the largest size_t.
        // Otherwise room that is one byte short must make the encode fail.
        if (!want.empty()) {
            EXPECT_TRUE(planEncode(coeffs, c.w, c.nprec, tpl, c.rc, want.size() - 1).empty());
        }
    }
}

TEST(TicoPlan, FinishingWithoutRoomReleasesThePlan) {
    const int w = 40, nprec = 4;
    const tico_header tpl = makeTemplate(w, 2 * nprec, flatWeights(), 0);
    const int gp = tico_enc_tables(w, nprec, &tpl, nullptr, nullptr);
    const std::vector<uint8_t> counts(size_t(gp) * nprec, 0);
    const std::vector<uint32_t> limits(counts.size(), 0);
    const tico_rc rc = fixedRate(2, 2);
    tico_encplan* plan = tico_encplan_run(w, nprec, &tpl, &rc, counts.data(), limits.data(), nullptr, nullptr,
                                          nullptr, nullptr, 1);
    ASSERT_EQ(tico_encplan_ok(plan), 1);
    const std::vector<uint8_t> staging(size_t(nprec * tico_enc_stage_per_prec(w)), 0);
    // Gives a valid address to go with size 0, so the pointer itself is not null.
    uint8_t none = 0;
    EXPECT_EQ(tico_encplan_finish(plan, staging.data(), &none, 0), 0u);
}

TEST(TicoPlan, DecodePlanReportsTheDecodersErrors) {
    const Planes in = naturalPlanes(64, 20, 5);
    const Bytes cs = encode(*in, makeTemplate(64, 20, bandWeights(), 0), fixedRate(2, 4));
    tico_header hd{};
    ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
    const int gp = tico_enc_tables(hd.w, hd.nprec, &hd, nullptr, nullptr);
    std::vector<uint8_t> counts(size_t(gp) * size_t(hd.nprec));
    std::vector<int32_t> qr(2 * size_t(hd.nprec)), packets(16 * size_t(hd.nprec));
    const struct {
        size_t len;
        int32_t error;
    } cases[] = {{cs.size(), 0}, {size_t(hd.hdr_len) + 3, -20}, {cs.size() - 40, -12}};
    for (const auto& c : cases) {
        tico_decplan* plan =
            tico_decplan_run(cs.data(), c.len, &hd, counts.data(), nullptr, qr.data(), packets.data(), 1);
        EXPECT_EQ(tico_decplan_error(plan), c.error) << c.len;
        tico_decplan_free(plan);
    }
    // Every precinct was coded at the fixed rate; each packet's signs follow its data.
    for (int p = 0; p < hd.nprec; ++p) {
        // The three runs share these buffers, so the values must also be in place after the two
        // shortened ones.
        EXPECT_EQ(qr[size_t(2 * p)], 2);
        EXPECT_EQ(qr[size_t(2 * p + 1)], 4);
        for (int j = 0; j < 8; ++j) EXPECT_LE(packets[size_t(16 * p + 2 * j)], packets[size_t(16 * p + 2 * j + 1)]);
    }
}
