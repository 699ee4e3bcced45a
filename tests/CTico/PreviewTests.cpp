/*
 * Checks the colour mapping from planes to 8-bit RGBA and to float RGB, mostly on pixels whose
 * results can be worked out by hand. Plane 0 holds the square root of green light above kBlack;
 * planes 1 and 2 hold the roots of red and blue as differences from green's, centred on 8192, and
 * a root of 1033 is light 1. The preview takes this light through gains, matrix, tone, transfer
 * and an optional LUT to bytes, while the develop stops at floats and can pass them through a
 * look.
 */
#include "TestPlanes.hpp"
#include "tico.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

using kq::test::TestPlanes;

namespace {

constexpr int32_t kBlack = 7158;
using Matrix = std::array<float, 9>;
constexpr Matrix kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
using Rgb = std::array<int, 3>;

struct Sample {
    const char* name;
    uint16_t p0, p1, p2;
    Matrix matrix;
    // Going by the cases, tone 0 leaves the light alone, 1 and 2 are filmic (2 on luminance), and
    // 3 and 4 are log curves; transfer 0 is sRGB, 1 is gamma 2.4 and 2 is linear.
    int32_t tone, transfer;
    float wbR, exposure;
    Rgb expected;
};

std::vector<uint8_t> previewOf(TestPlanes& p, const Matrix& m, int32_t tone, int32_t transfer, float wbR,
                               float exposure, const float* lut = nullptr, int32_t lutSize = 0) {
    // Filled with 7, a value that none of the expected pixels contains, so a byte left unwritten
    // fails the comparison.
    std::vector<uint8_t> rgba(size_t(p.get()->w) * size_t(p.get()->rows) * 4, 7);
    tico_preview_rgba_lut(p.get(), kBlack, m.data(), nullptr, tone, transfer, lut, lutSize, wbR, 1.0f, exposure,
                          rgba.data(), 2);
    return rgba;
}

// A LUT of edge n whose entries are f(r, g, b) at the grid points.
template <class F> std::vector<float> makeLut(int n, F f) {
    std::vector<float> lut;
    // Red varies fastest and blue slowest, with three floats per entry. n must be at least 2,
    // since the grid position divides by n - 1; n = 3 gives the points 0, 0.5 and 1.
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const auto v = f(float(r) / float(n - 1), float(g) / float(n - 1), float(b) / float(n - 1));
                lut.insert(lut.end(), v.begin(), v.end());
            }
    return lut;
}

} // namespace

TEST(Preview, ColourMappingOfKnownSamples) {
    const Matrix swapRB = {0, 0, 1, 0, 1, 0, 1, 0, 0};
    // The reddish sample worked through: 516 above black gives green (516 / 1033)² = 0.2495, or 64
    // of 255. With 300 added, red is (816 / 1033)² = 0.624, or 159, and the -516 brings blue to 0.
    // The sRGB transfer lifts 0.2495 to 0.537, which is 137.
    const Sample cases[] = {
        {"black level", kBlack, 8192, 8192, kIdentity, 0, 0, 1, 1, {0, 0, 0}},
        {"below black", kBlack - 500, 8192, 8192, kIdentity, 0, 0, 1, 1, {0, 0, 0}},
        {"unit white", kBlack + 1033, 8192, 8192, kIdentity, 0, 2, 1, 1, {255, 255, 255}},
        {"quarter light, sRGB", kBlack + 516, 8192, 8192, kIdentity, 0, 0, 1, 1, {137, 137, 137}},
        {"quarter light, gamma 2.4", kBlack + 516, 8192, 8192, kIdentity, 0, 1, 1, 1, {143, 143, 143}},
        {"reddish, linear", kBlack + 516, 8192 + 300, 8192 - 516, kIdentity, 0, 2, 1, 1, {159, 64, 0}},
        {"red white balance 2", kBlack + 516, 8192 + 300, 8192 - 516, kIdentity, 0, 2, 2, 1, {255, 64, 0}},
        {"matrix swaps red and blue", kBlack + 516, 8192 + 300, 8192 - 516, swapRB, 0, 2, 1, 1, {0, 64, 159}},
        {"clipped highlight turns grey", kBlack + 3095, 8192 + 500, 8192 - 500, kIdentity, 0, 2, 1, 1,
         {255, 255, 255}},
        {"highlight pulled 0.4 toward the largest", kBlack + 2858, 8192 + 500, 8192 - 500, kIdentity, 0, 2, 1,
         0.05f, {135, 112, 94}},
        {"filmic tone", kBlack + 1033, 8192, 8192, kIdentity, 1, 2, 1, 1, {172, 172, 172}},
        {"filmic on luminance", kBlack + 1033, 8192, 8192, kIdentity, 2, 2, 1, 1, {172, 172, 172}},
        {"saturated blue outside the display gamut stays blue", kBlack + 326, 8192 - 326 + 50, 8192 + 707,
         {1.2f, -0.2f, -0.5f, -0.1f, 1.3f, -0.3f, 0, -0.1f, 1.1f}, 2, 2, 1, 1, {0, 0, 143}},
        {"log tone", kBlack + 1033, 8192, 8192, kIdentity, 3, 2, 1, 1, {154, 154, 154}},
        {"second log tone", kBlack + 516, 8192, 8192, kIdentity, 4, 2, 1, 1, {93, 93, 93}},
        {"second log tone below 0 limited", kBlack + 1033, 8192, 8192, {-0.03f, 0, 0, 0, 1, 0, 0, 0, 1}, 4, 2, 1,
         1, {0, 126, 126}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlanes p(1, 1);
        p.at(0, 0, 0) = c.p0;
        p.at(1, 0, 0) = c.p1;
        p.at(2, 0, 0) = c.p2;
        p.at(3, 0, 0) = 16383;  // not read
        const auto rgba = previewOf(p, c.matrix, c.tone, c.transfer, c.wbR, c.exposure);
        // In the case pulled 0.4 toward the largest, the roots 3358, 2858 and 2358 give light
        // 10.57, 7.65 and 5.21. Green moves to 7.65 + 0.4 · (10.57 - 7.65) = 8.82, and times 0.05
        // · 255 that is 112; red is already the largest and gives 135.
        EXPECT_EQ((Rgb{rgba[0], rgba[1], rgba[2]}), c.expected);
        EXPECT_EQ(rgba[3], 255);
    }
}

// Every fully saturated hue of camera light stays lit in the display tone through the
// camera-to-Rec.709 matrix of an N-RAW preview, also where the matrix leaves the gamut.
TEST(Preview, EverySaturatedHueStaysVisibleInTheDisplayTone) {
    const double camera[9] = {0.6056, 0.3813, -0.0364, 0.2282, 1.0483, -0.2766, 0.0063, -0.1731, 1.2559};
    const double toRec709[9] = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.204, 1.057};
    Matrix m{};
    // The row-major product toRec709 · camera, so the camera matrix acts on the light first.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[size_t(3 * i + j)] = float(toRec709[3 * i] * camera[j] + toRec709[3 * i + 1] * camera[3 + j] +
                                         toRec709[3 * i + 2] * camera[6 + j]);
    for (int hue = 0; hue < 360; hue += 5) {
        SCOPED_TRACE(hue);
        // Fully saturated camera light of the hue at full value, coded as the planes code it.
        const double h = hue / 60.0;
        // The component that rises or falls between two primaries: hue 90 gives h = 1.5, x = 0.5
        // and, from row 1, the light {0.5, 1, 0}.
        const double x = 1 - std::abs(std::fmod(h, 2.0) - 1);
        const double rgb[6][3] = {{1, x, 0}, {x, 1, 0}, {0, 1, x}, {0, x, 1}, {x, 0, 1}, {1, 0, x}};
        const double* light = rgb[int(h) % 6];
        const double g = std::sqrt(light[1]) * 1033;
        TestPlanes p(1, 1);
        p.at(0, 0, 0) = uint16_t(std::lround(kBlack + g));
        // Hue 120 is pure green: plane 0 gets 7158 + 1033 = 8191, and planes 1 and 2 get 8192 -
        // 1033 = 7159, which cancels green's root out of red and blue.
        p.at(1, 0, 0) = uint16_t(std::lround(8192 + std::sqrt(light[0]) * 1033 - g));
        p.at(2, 0, 0) = uint16_t(std::lround(8192 + std::sqrt(light[2]) * 1033 - g));
        const auto rgba = previewOf(p, m, 2, 1, 1, 2);
        EXPECT_GE(std::max({rgba[0], rgba[1], rgba[2]}), 96);
    }
}

TEST(Preview, LutAndLayout) {
    // Two rows: a reddish pixel and unit white, then black and quarter light.
    TestPlanes p(2, 2, 8192);
    const uint16_t p0[] = {kBlack + 516, kBlack + 1033, kBlack, kBlack + 516};
    for (int i = 0; i < 4; ++i) p.plane(0)[size_t(i)] = p0[i];
    p.plane(1)[0] = 8192 + 300;
    p.plane(2)[0] = 8192 - 516;
    const std::vector<uint8_t> plain = {159, 64, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 64, 64, 64, 255};
    std::vector<uint8_t> out(16);
    // This entry point takes no LUT, and its gains and exposure come last; previewOf has to give
    // the same bytes when its LUT is ignored.
    tico_preview_rgba_ex(p.get(), kBlack, kIdentity.data(), nullptr, 0, 2, out.data(), 1, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(out, plain);

    // A LUT of edge 1 is not applied.
    const float one[3] = {0.5f, 0.5f, 0.5f};
    EXPECT_EQ(previewOf(p, kIdentity, 0, 2, 1, 1, one, 1), plain);
    // A cube that swaps red and blue is interpolated exactly.
    const auto swap = makeLut(2, [](float r, float g, float b) { return std::array<float, 3>{b, g, r}; });
    EXPECT_EQ(previewOf(p, kIdentity, 0, 2, 1, 1, swap.data(), 2),
              (std::vector<uint8_t>{0, 64, 159, 255, 255, 255, 255, 255, 0, 0, 0, 255, 64, 64, 64, 255}));
    // A constant cube: 0.5 → index 2048 → 2048 / 4095 · 255 = 127.5 → 128.
    const auto grey = makeLut(3, [](float, float, float) { return std::array<float, 3>{0.5f, 0.5f, 0.5f}; });
    std::vector<uint8_t> mid(16, 128);
    for (size_t i = 3; i < 16; i += 4) mid[i] = 255;
    EXPECT_EQ(previewOf(p, kIdentity, 0, 2, 1, 1, grey.data(), 3), mid);
}

TEST(Preview, DevelopedLightOfKnownSamples) {
    const Matrix swapRB = {0, 0, 1, 0, 1, 0, 1, 0, 0};
    // Gains and exposure multiply the light, not its root: in their case, light 1 becomes 1 · 2 ·
    // 3 = 6 in red and 1 · 0.5 · 3 = 1.5 in blue.
    const struct {
        const char* name;
        uint16_t p0, p1, p2;
        Matrix matrix;
        int32_t tone;
        float wbR, wbB, exposure;
        std::array<float, 3> expected;
    } cases[] = {
        {"black", kBlack, 8192, 8192, kIdentity, 0, 1, 1, 1, {0, 0, 0}},
        {"one unit", kBlack + 1033, 8192, 8192, kIdentity, 0, 1, 1, 1, {1, 1, 1}},
        {"squares of the samples", kBlack + 1033, 8192 + 1033, 8192 - 1033, kIdentity, 0, 1, 1, 1, {4, 1, 0}},
        {"gains and exposure", kBlack + 1033, 8192, 8192, kIdentity, 0, 2, 0.5f, 3, {6, 3, 1.5f}},
        {"matrix", kBlack + 1033, 8192 + 1033, 8192, swapRB, 0, 1, 1, 1, {1, 1, 4}},
        {"highlight pulled toward the largest", kBlack + 3095, 8192 + 500, 8192 - 500, kIdentity, 0, 1, 1, 1,
         {12.11147f, 12.11147f, 12.11147f}},
        {"N-Log", kBlack + 1033, 8192, 8192, kIdentity, 3, 1, 1, 1, {0.60508f, 0.60508f, 0.60508f}},
        {"Log3G10", kBlack + 1033, 8192, 8192, kIdentity, 4, 1, 1, 1, {0.49345f, 0.49345f, 0.49345f}},
        {"display tones stay linear", kBlack + 1033, 8192, 8192, kIdentity, 2, 1, 1, 2, {2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlanes p(2, 1);
        for (int x = 0; x < 2; ++x) {
            p.at(0, x, 0) = c.p0;
            p.at(1, x, 0) = c.p1;
            p.at(2, x, 0) = c.p2;
        }
        std::vector<float> rgb(6, -7.0f);
        tico_develop_rgb(p.get(), kBlack, c.matrix.data(), c.tone, c.wbR, c.wbB, c.exposure, nullptr, rgb.data(), 2);
        // Both pixels are held to the same colour through i % 3. The tolerance grows with the
        // value: 0.0001 at 0, 0.0005 at 4.
        for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(rgb[i], c.expected[i % 3], 1e-4f * (1 + c.expected[i % 3])) << i;
    }
}

TEST(Preview, DevelopAppliesALookReadOnTheSquareRootOfLight) {
    // The squares of 0 … 4 over light up to 16: light 1 reads entry 1, light 4 entry 2,
    // light 2.25 lies halfway between them, light above 16 reads the last entry, and
    // light below 0 (the negated red) becomes 0. Rows of 19 pixels: vectors and a tail.
    const float squares[] = {0, 1, 4, 9, 16, 16};
    const tico_look look{squares, 4, 16.0f};
    const Matrix negateRed = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
    const struct {
        const char* name;
        Matrix matrix;
        float exposure;
        std::array<float, 3> expected;
    } cases[] = {
        {"on an entry", kIdentity, 1, {1, 1, 1}},
        {"on another", kIdentity, 4, {4, 4, 4}},
        {"between entries", kIdentity, 2.25f, {2.5f, 2.5f, 2.5f}},
        {"above the limit", kIdentity, 100, {16, 16, 16}},
        {"below 0", negateRed, 4, {0, 4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlanes p(19, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 19; ++x) {
                p.at(0, x, y) = kBlack + 1033;
                p.at(1, x, y) = 8192;
                p.at(2, x, y) = 8192;
            }
        std::vector<float> rgb(19 * 2 * 3, -7.0f);
        tico_develop_rgb(p.get(), kBlack, c.matrix.data(), 0, 1, 1, c.exposure, &look, rgb.data(), 2);
        for (size_t i = 0; i < rgb.size(); ++i) EXPECT_EQ(rgb[i], c.expected[i % 3]) << i;
    }

    // Light of every kind (negative through a matrix, beyond the limit) takes the same
    // bits in the develop's look, in vectors where the processor has them, as in the
    // look applied on its own.
    std::vector<float> curve(4098);
    // The i % 7 term makes neighbouring entries uneven, so that a read from the wrong entry would
    // show in the result.
    for (size_t i = 0; i < curve.size(); ++i) curve[i] = std::sqrt(float(i)) / 64.0f + float(i % 7) * 1e-3f;
    const tico_look wide{curve.data(), 4096, 3.0f};
    const Matrix mixing = {1.5f, -0.4f, -0.1f, -0.2f, 1.3f, -0.1f, 0.0f, -0.5f, 1.5f};
    TestPlanes p(37, 5);
    uint32_t seed = 12345;
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 37; ++x) {
                // Unsigned arithmetic wraps, so the fixed seed gives the same samples on every
                // run; the shift by 18 keeps the top 14 bits, 0 to 16383.
                seed = seed * 1664525u + 1013904223u;
                p.at(k, x, y) = uint16_t(seed >> 18);
            }
    std::vector<float> plain(37 * 5 * 3), looked(plain.size());
    tico_develop_rgb(p.get(), kBlack, mixing.data(), 0, 1.2f, 0.8f, 1.5f, nullptr, plain.data(), 2);
    tico_develop_rgb(p.get(), kBlack, mixing.data(), 0, 1.2f, 0.8f, 1.5f, &wide, looked.data(), 2);
    // Works in place on the light developed without a look; the length counts floats, 37 · 5 · 3 =
    // 555, not pixels.
    tico_look_apply(&wide, plain.data(), int64_t(plain.size()));
    // memcmp compares the bits, so even 0 and -0 would count as different.
    EXPECT_TRUE(std::memcmp(plain.data(), looked.data(), plain.size() * sizeof(float)) == 0);
}
