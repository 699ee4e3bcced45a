// The wavelet through the public functions: coefficients coded at level 0 are
// exact, so a coefficient set goes in and planes come out (and back).
#include "CodecFixtures.hpp"

#include <gtest/gtest.h>

using namespace tico_test;

namespace {

// One flat coefficient array with its table of band starts. The 25 offsets cover eight bands for
// each of planes 0 to 2 and a single band for plane 3, so at(3, band, i) is in range only for band
// 0.
struct Set {
    int w, nprec;
    std::vector<int64_t> offset = std::vector<int64_t>(25);
    std::vector<int32_t> c;
    Set(int width, int precincts) : w(width), nprec(precincts) {
        // The layout call fills the offsets and returns the total count, which sizes the array;
        // the widths are not needed here.
        c.assign(size_t(tico_coeffs_layout(w, nprec, offset.data(), nullptr)), 0);
    }
    int32_t& at(int plane, int band, int64_t i) { return c[size_t(offset[size_t(plane * 8 + band)] + i)]; }
};

Planes inverse(Set& s) {
    // A precinct covers two rows, hence 2 * nprec rows in the header.
    const tico_header tpl = makeTemplate(s.w, 2 * s.nprec, flatWeights(), 0);
    int32_t rc = 0;
    Planes p = decode(encodeCoeffs(s.c, s.w, s.nprec, tpl, fixedRate(0, 0)), rc);
    EXPECT_EQ(rc, 0);
    return p;
}

std::vector<int32_t> forward(const tico_planes& in) {
    int32_t rc = 0;
    auto c = decodeCoeffs(encode(in, makeTemplate(in.w, in.rows, flatWeights(), 0), fixedRate(0, 0)), rc);
    EXPECT_EQ(rc, 0);
    return c;
}

std::vector<uint16_t> plane(const tico_planes& p, int k) {
    return std::vector<uint16_t>(p.p[k], p.p[k] + size_t(p.w) * size_t(p.rows));
}

}  // namespace

TEST(TicoWavelet, BandLayout) {
    int64_t off[25];
    int32_t width[8];
    // One precinct of width 6000 holds 6000 x 2 = 12000 coefficients per plane, so four planes
    // make 48000. The eight widths below add up to the same 12000, and each offset is the sum of
    // the widths before it.
    EXPECT_EQ(tico_coeffs_layout(6000, 1, off, width), 48000);
    const int32_t widths[8] = {188, 187, 375, 750, 1500, 3000, 3000, 3000};
    const int64_t offsets[8] = {0, 188, 375, 750, 1500, 3000, 6000, 9000};
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(width[b], widths[b]);
        EXPECT_EQ(off[b], offsets[b]);
    }
    EXPECT_EQ(off[8], 12000);
    // Plane 3 starts after three planes of 12000 and keeps its samples in one band.
    EXPECT_EQ(off[24], 36000);
}

TEST(TicoWavelet, InverseOfKnownCoefficients) {
    struct Case {
        const char* name;
        int plane, band;
        int32_t value;
        std::vector<uint16_t> expect;  // 2 x 2 plane
    } const cases[] = {
        {"horizontal high", 0, 5, 1, {8192, 8193, 8192, 8193}},
        {"vertical high", 1, 6, 1, {8192, 8192, 8193, 8193}},
        {"clamped below", 2, 0, -100000, {0, 0, 0, 0}},
        {"clamped above", 2, 0, 100000, {16383, 16383, 16383, 16383}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Set s(2, 1);
        s.at(k.plane, k.band, 0) = k.value;
        Planes p = inverse(s);
        EXPECT_EQ(plane(*p, k.plane), k.expect);
        for (int other = 0; other < 4; ++other) {
            if (other == k.plane) continue;
            // A plane whose coefficients are all zero decodes to mid-grey, 8192, so this also
            // shows that the changed coefficient does not leak into other planes.
            EXPECT_EQ(plane(*p, other), std::vector<uint16_t>(4, 8192));
        }
    }
    // Plane 3 has no wavelet: a coefficient is the sample minus 8192, in row order. So 8192 + 9000
    // = 17192 clamps to 16383, 8192 + 5 gives 8197, and 8192 - 9000 clamps to 0.
    Set s(2, 1);
    s.at(3, 0, 0) = 9000;
    s.at(3, 0, 3) = -9000;
    s.at(3, 0, 1) = 5;
    EXPECT_EQ(plane(*inverse(s), 3), (std::vector<uint16_t>{16383, 8197, 8192, 0}));
}

TEST(TicoWavelet, ForwardOfKnownPlanes) {
    // One sample off mid-grey in a 2 x 2 plane: vertical and horizontal highs of 16,
    // rounded from the four fraction bits (8 rounds away from zero, 4 to zero).
    for (int sign : {1, -1}) {
        SCOPED_TRACE(sign);
        Planes in = allocPlanes(2, 2);
        for (auto* p : in->p) std::fill(p, p + 4, uint16_t(8192));
        in->p[0][3] = uint16_t(8192 + sign);
        in->p[3][1] = 100;
        const auto c = forward(*in);
        Set s(2, 1);
        s.c = c;
        EXPECT_EQ(s.at(0, 0, 0), 0);
        EXPECT_EQ(s.at(0, 5, 0), sign);
        EXPECT_EQ(s.at(0, 6, 0), sign);
        EXPECT_EQ(s.at(0, 7, 0), sign);
        EXPECT_EQ(s.at(3, 0, 1), 100 - 8192);
        for (int b = 0; b < 8; ++b) EXPECT_EQ(s.at(1, b, 0), 0);
    }
}

TEST(TicoWavelet, ForwardThenInverseStaysWithinASample) {
    // Widths from a single column up, odd and even and on both sides of 16, cover short and uneven
    // band splits. Six rows make the three precincts that Set expects.
    for (int w : {1, 15, 16, 17, 33, 70}) {
        SCOPED_TRACE(w);
        Planes in = randomPlanes(w, 6, uint32_t(w));
        Set s(w, 3);
        s.c = forward(*in);
        Planes out = inverse(s);
        // Planes 0 to 2 may differ by 2 after rounding in the transform; plane 3 skips it and must
        // come back exactly.
        for (int k = 0; k < 4; ++k)
            for (size_t i = 0; i < size_t(w) * 6; ++i)
                ASSERT_LE(std::abs(int(in->p[k][i]) - int(out->p[k][i])), k == 3 ? 0 : 2) << k << " " << i;
    }
}
