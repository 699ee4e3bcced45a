// Header walk: the CAP text, PIH and WGT rules, size limits and refusals.
#include "CodecFixtures.hpp"

#include <gtest/gtest.h>

using namespace tico_test;

namespace {

Bytes withSegment(Bytes h, uint8_t marker, const Bytes& payload) {
    append(h, {0xFF, marker});
    put16(h, int(payload.size()) + 2);
    append(h, payload);
    return h;
}

Bytes capSegment(size_t textBytes) {
    Bytes b = {0xFF, 0x10, 0xFF, 0x50};
    put16(b, int(textBytes) + 2);
    for (char c : std::string_view("CONTACT_INTOPIX\0", 16).substr(0, textBytes)) b.push_back(uint8_t(c));
    return b;
}

// The header of makeHeader without its SOC and CAP: PIH and WGT only.
Bytes pihAndWgt(int wf, int hf, int qpihByte = 0) {
    Bytes h = makeHeader(wf, hf, flatWeights(1, 2), 0, false);
    h.erase(h.begin(), h.begin() + 2);
    h[27] = uint8_t(qpihByte);
    return h;
}

}  // namespace

TEST(TicoHeader, ReadsSizesAndQuantiser) {
    struct Case {
        const char* name;
        Bytes cs;
        int cfaW, cfaH, w, h, qpih;
    };
    auto join = [](Bytes a, const Bytes& b) {
        append(a, b);
        return a;
    };
    const Case cases[] = {
        {"Bayer sizes with the CAP text", join(capSegment(16), pihAndWgt(8256, 4644, 0x10)), 8256, 4644, 4128, 2322, 1},
        {"CAP text one byte short: plane sizes", join(capSegment(15), pihAndWgt(4128, 2322)), 8256, 4644, 4128, 2322, 0},
        {"no CAP: plane sizes, odd height", join({0xFF, 0x10}, pihAndWgt(70, 5, 0xEF)), 140, 10, 70, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tico_header hd;
        ASSERT_EQ(tico_parse_header(c.cs.data(), c.cs.size(), &hd), 0);
        EXPECT_EQ(hd.cfa_w, c.cfaW);
        EXPECT_EQ(hd.cfa_h, c.cfaH);
        EXPECT_EQ(hd.w, c.w);
        EXPECT_EQ(hd.h, c.h);
        EXPECT_EQ(hd.nprec, (c.h + 1) / 2);
        EXPECT_EQ(hd.qpih, c.qpih);
        EXPECT_EQ(hd.hdr_len, int(c.cs.size()));
        EXPECT_EQ(0, memcmp(hd.hdr, c.cs.data(), c.cs.size()));
        EXPECT_EQ(hd.wgt[0], 1);
        EXPECT_EQ(hd.wgt[49], 2);
    }
}

TEST(TicoHeader, WalkEndsAtTheFirstSliceAndSkipsOtherSegments) {
    Bytes h = withSegment(makeHeader(64, 8, flatWeights(), 0), 0x60, Bytes(9, 0xAB));
    const size_t headerLen = h.size();
    append(h, sliceHeader(0));
    append(h, Bytes(40, 0));
    tico_header hd;
    ASSERT_EQ(tico_parse_header(h.data(), h.size(), &hd), 0);
    EXPECT_EQ(hd.hdr_len, int(headerLen));
    EXPECT_EQ(hd.w, 32);
    EXPECT_EQ(hd.nprec, 2);
}

TEST(TicoHeader, RefusesMalformedHeaders) {
    const Bytes good = makeHeader(64, 8, flatWeights(), 0);
    auto padTo = [&](size_t total) {
        return withSegment(good, 0x60, Bytes(total - good.size() - 4, 0));
    };
    Bytes noSoc = good;
    noSoc[1] = 0x11;
    Bytes notFF = good;
    notFF[2] = 0xFE;
    Bytes wgt36 = makeHeader(64, 8, flatWeights(), 0);
    wgt36[wgt36.size() - 51] = 0x36;
    Bytes pihOnly(good.begin(), good.end() - 54);
    Bytes pastEnd = withSegment(good, 0x60, Bytes(10, 0));
    pastEnd.resize(pastEnd.size() - 1);
    Bytes pihCut = withSegment({0xFF, 0x10}, 0x14, flatWeights());
    append(pihCut, {0xFF, 0x12, 0x00, 0x04, 0, 0});
    const Bytes huge = makeHeader(2 * (TICO_MAX_PLANE_W + 1), 8, flatWeights(), 0);
    struct Case {
        const char* name;
        Bytes cs;
        int32_t code;
    } const cases[] = {
        {"no SOC", noSoc, -1},
        {"three bytes", Bytes(good.begin(), good.begin() + 3), -1},
        {"five bytes", Bytes(good.begin(), good.begin() + 5), -4},
        {"marker without FF", notFF, -2},
        {"WGT length 0x36", wgt36, -3},
        {"PIH but no WGT", pihOnly, -4},
        {"segment past the buffer", pastEnd, -4},
        {"PIH fields past the buffer", pihCut, -4},
        {"header of 256 bytes", padTo(256), 0},
        {"header of 257 bytes", padTo(257), -4},
        {"plane wider than any sensor", huge, -6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tico_header hd;
        EXPECT_EQ(tico_parse_header(c.cs.data(), c.cs.size(), &hd), c.code);
    }
}
