#include "../../CTico/src/aexp.hpp"
#include "CodecFixtures.hpp"
#include "TestPlanes.hpp"
#include "tico.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <vector>

using kq::test::TestPlanes;

namespace {

std::vector<uint16_t> resample(const std::vector<uint16_t>& src, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
                               int32_t threads = 1) {
    std::vector<uint16_t> dst(size_t(dw) * size_t(dh), 0xFFFF);
    tico_resample(src.data(), sw, sh, dst.data(), dw, dh, threads);
    return dst;
}

#if TICO_SIMD
TICO_AVX2 void wideExp(const float* in, float* out) { _mm256_storeu_ps(out, tico::tg_aexpf8(_mm256_loadu_ps(in))); }
#endif

} // namespace

TEST(Resample, KernelTapsAndNormalisedWeights) {
    struct Case { int32_t in, out, taps; };
    for (const Case c : {Case{3024, 1920, 13}, Case{2, 1, 15}, Case{1920, 3840, 9}, Case{100, 100, 9},
                         Case{4134, 2070, 15}}) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        ASSERT_EQ(tico_resample_kernel(c.in, c.out, nullptr, nullptr), c.taps);
        std::vector<int32_t> first(size_t(c.out));
        std::vector<float> w(size_t(c.out) * size_t(c.taps));
        ASSERT_EQ(tico_resample_kernel(c.in, c.out, first.data(), w.data()), c.taps);
        for (int32_t i = 0; i < c.out; i += 7) {
            double sum = 0;
            for (int32_t j = 0; j < c.taps; ++j) sum += w[size_t(i * c.taps + j)];
            EXPECT_NEAR(sum, 1.0, 1e-6);
        }
    }
    // Equal sizes: the centre tap is exactly 1, the others vanish.
    std::vector<int32_t> first(5);
    std::vector<float> w(5 * 9);
    tico_resample_kernel(5, 5, first.data(), w.data());
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(first[size_t(i)], i - 4);
        EXPECT_EQ(w[size_t(i * 9 + 4)], 1.0f);
        for (int32_t j = 0; j < 9; ++j) {
            if (j != 4) {
                EXPECT_LT(std::fabs(w[size_t(i * 9 + j)]), 1e-15f);
            }
        }
    }
    EXPECT_EQ(tico_resample_kernel(0, 5, nullptr, nullptr), 0);
    EXPECT_EQ(tico_resample_kernel(5, 0, nullptr, nullptr), 0);
}

TEST(Resample, SmallPlanes) {
    struct Case {
        int32_t sw, sh;
        std::vector<uint16_t> src;
        int32_t dw, dh;
        std::vector<uint16_t> expected;
    };
    const std::vector<Case> cases = {
        // Same size returns the input.
        {3, 2, {1, 16383, 7, 0, 8192, 12345}, 3, 2, {1, 16383, 7, 0, 8192, 12345}},
        // 2 × 2 → 1 × 1: 15 taps per axis, all indices clamped, the mean.
        {2, 2, {100, 300, 500, 700}, 1, 1, {400}},
        // A step halved: ringing below 0 is clamped.
        {8, 1, {0, 0, 0, 0, 1000, 1000, 1000, 1000}, 4, 1, {0, 54, 946, 1015}},
        // A full-range step enlarged: overshoot clamped at both ends.
        {4, 1, {0, 0, 16383, 16383}, 8, 1, {493, 0, 0, 3447, 12936, 16383, 16383, 15890}},
        {3, 1, {1000, 2000, 3000}, 5, 1, {937, 1284, 2000, 2716, 3063}},
        {1, 4, {5000, 6000, 7000, 8000}, 1, 2, {5472, 7528}},
        {2, 2, {10, 20, 30, 40}, 3, 3, {8, 13, 19, 19, 25, 31, 31, 37, 42}},
        // A single sample enlarged: every tap reads it.
        {1, 1, {4321}, 3, 2, {4321, 4321, 4321, 4321, 4321, 4321}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        EXPECT_EQ(resample(c.src, c.sw, c.sh, c.dw, c.dh), c.expected);
    }
}

// Every target of the RAW job's resolutions, along each axis: a constant stays constant
// to the edges and every output sample is written.
TEST(Resample, ResolutionTargetsKeepConstantPlanes) {
    struct Case { const char* name; int32_t sw, sh, dw, dh; };
    const Case cases[] = {
        {"8K from 6K", 3030, 1705, 4134, 2326}, {"6K from 8K", 4134, 2326, 3030, 1705},
        {"4K DCI from 8K", 4134, 2326, 2054, 1156}, {"UHD from 8K", 4134, 2326, 2070, 1165},
        {"UHD from 6K", 3030, 1705, 1926, 1084}, {"2K from 8K", 4134, 2326, 1030, 580},
        {"1080p from 8K", 4134, 2326, 966, 544}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wide = resample(std::vector<uint16_t>(size_t(c.sw) * 3, 9876), c.sw, 3, c.dw, 3, 0);
        EXPECT_EQ(wide, std::vector<uint16_t>(size_t(c.dw) * 3, 9876));
        const auto tall = resample(std::vector<uint16_t>(size_t(c.sh) * 2, 9876), 2, c.sh, 2, c.dh, 0);
        EXPECT_EQ(tall, std::vector<uint16_t>(size_t(c.dh) * 2, 9876));
    }
}

TEST(Gain, RootOfGainAroundBlackAndCentre) {
    struct Case { double gain; uint16_t in0, out0, in1, out1; };
    const Case cases[] = {
        {4.0, 7258, 7358, 8292, 8392},    // twice the distance
        {4.0, 10000, 10253, 16000, 16383}, // clamped to white and to 16383
        {4.0, 7000, 6842, 100, 0},         // clamped at 0 on the colour planes
        {4.0, 0, 0, 0, 0},                 // below black: clamped at 0
        {0.25, 7159, 7158, 8193, 8192},    // 7158.5 and 8192.5: ties to even
        {0.25, 7161, 7160, 8195, 8194},    // 7159.5 and 8193.5
        {2.0, 7258, 7299, 8292, 8333},     // √2 · 100 = 141.4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        TestPlanes p(1, 1);
        p.at(0, 0, 0) = c.in0;
        for (int k = 1; k < 4; ++k) p.at(k, 0, 0) = c.in1;
        tico_apply_gain(p.get(), 7158, 10253, c.gain);
        EXPECT_EQ(p.at(0, 0, 0), c.out0);
        for (int k = 1; k < 4; ++k) EXPECT_EQ(p.at(k, 0, 0), c.out1);
    }
}

TEST(Denoise, StrengthZeroOrNothingToBlendLeavesPlanes) {
    TestPlanes p(23, 9);
    p.noise(8000, 300, 1);
    TestPlanes prev(23, 9);
    prev.noise(8000, 300, 2);
    const TestPlanes before(p);
    tico_denoise(p.get(), nullptr, 0, 50, 2);
    tico_denoise(p.get(), prev.get(), 0, 0, 2);
    tico_denoise(p.get(), prev.get(), -5, -5, 2);
    TestPlanes other(22, 9);  // a previous frame of another size is not blended
    tico_denoise(p.get(), other.get(), 0, 100, 2);
    tico_chroma_denoise(p.get(), 0, 2);
    tico_chroma_denoise(p.get(), -10, 2);
    EXPECT_TRUE(p == before);
}

TEST(Denoise, SpatialPullsAnOutlierTowardItsNeighbours) {
    // σ = 1 (flat samples), strength 100: D = 18, a 7 × 7 window, the centre's 48
    // neighbours weigh e^−2 each: 1000 + 6 / (1 + 48 e^−2) = 1000.8.
    TestPlanes p(7, 7, 1000);
    for (int k = 0; k < 4; ++k) p.at(k, 3, 3) = 1006;
    tico_denoise(p.get(), nullptr, 100, 0, 3);
    TestPlanes expected(7, 7, 1000);
    for (int k = 0; k < 4; ++k) expected.at(k, 3, 3) = 1001;
    EXPECT_TRUE(p == expected);

    TestPlanes flat(9, 8, 4321);
    tico_denoise(flat.get(), nullptr, 50, 0, 2);
    EXPECT_TRUE(flat == TestPlanes(9, 8, 4321));

    // The window reaches 3 samples above strength 60, else 2: only the wider one sees
    // the two outliers of this row (σ = 4 / 0.6745 / √2, each weighing e^(−16/D)).
    for (const auto& [strength, centre] : {std::pair{100, 1001}, std::pair{60, 1000}}) {
        TestPlanes row(7, 1, 1000);
        row.at(0, 0, 0) = row.at(0, 6, 0) = 1004;
        tico_denoise(row.get(), nullptr, strength, 0, 1);
        EXPECT_EQ(row.at(0, 3, 0), centre) << strength;
    }
}

TEST(Denoise, TemporalBlendsTowardThePreviousFrame) {
    // σ = 1, temporal 100: T = 6, wmax = 0.5; m = (1 − |h − f| / 6) · 0.5.
    const std::vector<uint16_t> previous = {1004, 998, 1010, 1000};
    const std::vector<uint16_t> expected = {1001, 999, 1000, 1000};
    TestPlanes p(4, 1, 1000), prev(4, 1);
    for (int k = 0; k < 4; ++k) prev.plane(k) = previous;
    tico_denoise(p.get(), prev.get(), 0, 100, 1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(p.plane(k), expected);

    // Without a previous frame only the spatial pass runs.
    TestPlanes a(7, 7, 1000), b(7, 7, 1000);
    a.at(0, 3, 3) = b.at(0, 3, 3) = 1006;
    tico_denoise(a.get(), nullptr, 100, 100, 1);
    tico_denoise(b.get(), nullptr, 100, 0, 1);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.at(0, 3, 3), 1001);
}

TEST(ChromaDenoise, ParamsFollowStrengthAndNoise) {
    float out[5] = {-1, -1, -1, -1, -1};
    TestPlanes flat(12, 8, 8192);
    EXPECT_EQ(tico_chroma_params(flat.get(), 0, out), 0);
    EXPECT_EQ(out[0], -1.0f);
    // Flat planes: σ = 1. Strength 100: u = 4, v = 6.
    for (int32_t strength : {100, 150}) {
        ASSERT_EQ(tico_chroma_params(flat.get(), strength, out), 1);
        EXPECT_EQ(out[0], 0.03125f);
        EXPECT_EQ(out[1], float(1.0 / 72));
        EXPECT_EQ(out[2], 0.03125f);
        EXPECT_EQ(out[3], float(1.0 / 72));
        EXPECT_EQ(out[4], 6.0f);
    }
    tico_chroma_params(flat.get(), 49, out);
    EXPECT_EQ(out[4], 4.0f);
    tico_chroma_params(flat.get(), 50, out);
    EXPECT_EQ(out[4], 6.0f);

    // The noise estimate reads rows 0, 7, … at columns 1, 6, 11, …: differences of 20
    // there give σ = 20 / 0.6745 / √2; differences elsewhere are not seen.
    TestPlanes p(flat);
    for (int32_t y : {0, 7})
        for (int32_t x : {1, 6, 11}) p.at(1, x, y) = 8212;
    for (int32_t x : {2, 3, 8}) p.at(2, x, 0) = 9000;
    ASSERT_EQ(tico_chroma_params(p.get(), 100, out), 1);
    const double v = 6 * (20 / 0.6745 / 1.4142135);
    EXPECT_EQ(out[1], float(1 / (v * (v + v))));
    EXPECT_EQ(out[3], float(1.0 / 72));
}

TEST(ChromaDenoise, FiltersColourPlanesGuidedByPlaneZero) {
    // A colour outlier of +12 among flat samples, strength 100 (radius 6, step 2): the
    // centre keeps 8192 + 12 / (1 + 48 e^−2) = 8193.6.
    TestPlanes p(13, 13, 8192);
    p.plane(0).assign(p.plane(0).size(), 1000);
    p.plane(3).assign(p.plane(3).size(), 1003);
    for (int k : {1, 2}) p.at(k, 6, 6) = 8204;
    const TestPlanes before(p);
    tico_chroma_denoise(p.get(), 100, 3);
    EXPECT_EQ(p.plane(0), before.plane(0));
    EXPECT_EQ(p.plane(3), before.plane(3));
    for (int k : {1, 2}) {
        std::vector<uint16_t> expected(13 * 13, 8192);
        expected[6 * 13 + 6] = 8194;
        EXPECT_EQ(p.plane(k), expected);
    }

    // A colour step of 6 between columns 6 and 7 blends across (e = 0.5) unless the
    // guide plane has an edge there too; a guide step of 4 adds 0.5 to e. With the colour
    // plane made noisy at columns 1 and 11 (σ ≈ 2090, outside column 6's taps) the colour
    // term vanishes: 8192 + 18 / 7 with a flat guide.
    struct Case { uint16_t guideRight; bool noisy; uint16_t col6, col7; };
    for (const Case c : {Case{1000, false, 8194, 8196}, Case{1004, false, 8193, 8197}, Case{1300, false, 8192, 8198},
                         Case{1000, true, 8195, 0}, Case{1004, true, 8194, 0}, Case{1300, true, 8192, 0}}) {
        SCOPED_TRACE(std::to_string(c.guideRight) + (c.noisy ? " noisy" : ""));
        TestPlanes q(13, 3);
        for (int32_t y = 0; y < 3; ++y) {
            for (int32_t x = 0; x < 13; ++x) {
                q.at(0, x, y) = x < 7 ? 1000 : c.guideRight;
                q.at(1, x, y) = x < 7 ? 8192 : 8198;
            }
            if (c.noisy) q.at(1, 1, y) = q.at(1, 11, y) = 10195;
        }
        tico_chroma_denoise(q.get(), 100, 1);
        EXPECT_EQ(q.at(1, 6, 1), c.col6);
        if (!c.noisy) {
            EXPECT_EQ(q.at(1, 7, 1), c.col7);
        }
    }

    // Radius 6 from strength 50, else 4: only the wider window reaches both ends.
    for (const auto& [strength, centre] : {std::pair{50, 8193}, std::pair{49, 8192}}) {
        TestPlanes row(13, 1, 8192);
        row.at(1, 0, 0) = row.at(1, 12, 0) = 8198;
        tico_chroma_denoise(row.get(), strength, 1);
        EXPECT_EQ(row.at(1, 6, 0), centre) << strength;
    }
}

// The AVX2 forms and the thread count change nothing in the results.
TEST(PlaneProcessing, WideFormsAndThreadsGiveTheSameSamples) {
    TestPlanes src(61, 19);
    src.noise(8192, 400, 7);
    TestPlanes prev(61, 19);
    prev.noise(8192, 400, 8);
    TestPlanes quiet(61, 19);  // low noise: the chroma weights come from a table
    quiet.noise(8192, 12, 9);
    auto inPlace = [&](const std::function<void(tico_planes*, int)>& op, const TestPlanes& from) {
        return [&from, op](int threads) {
            TestPlanes p(from);
            op(p.get(), threads);
            std::vector<uint16_t> all;
            for (int k = 0; k < 4; ++k) all.insert(all.end(), p.plane(k).begin(), p.plane(k).end());
            return all;
        };
    };
    struct Op { const char* name; std::function<std::vector<uint16_t>(int)> run; };
    const Op ops[] = {
        {"spatial 50", inPlace([](tico_planes* p, int t) { tico_denoise(p, nullptr, 50, 0, t); }, src)},
        {"spatial 80 temporal 40",
         inPlace([&](tico_planes* p, int t) { tico_denoise(p, prev.get(), 80, 40, t); }, src)},
        {"temporal only", inPlace([&](tico_planes* p, int t) { tico_denoise(p, prev.get(), 0, 70, t); }, src)},
        {"chroma 30", inPlace([](tico_planes* p, int t) { tico_chroma_denoise(p, 30, t); }, src)},
        {"chroma 60", inPlace([](tico_planes* p, int t) { tico_chroma_denoise(p, 60, t); }, src)},
        {"chroma 60 quiet", inPlace([](tico_planes* p, int t) { tico_chroma_denoise(p, 60, t); }, quiet)},
        {"gain", inPlace([](tico_planes* p, int) { tico_apply_gain(p, 7158, 10253, 0.5); }, src)},
        {"resample", [&](int t) {
             auto all = resample(src.plane(0), 61, 19, 37, 29, t);
             const auto up = resample(src.plane(1), 61, 19, 90, 40, t);
             all.insert(all.end(), up.begin(), up.end());
             return all;
         }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        std::vector<std::vector<uint16_t>> results;
        for (tico::Level level : tico_test::simdLevels()) {
            const tico_test::SimdLevel form(level);
            for (int threads : {1, 3}) results.push_back(op.run(threads));
        }
        for (const auto& r : results) EXPECT_EQ(r, results[0]);
    }
}

TEST(WeightExp, TablesAreThePowersOfTwo) {
    for (int j = 0; j < 128; ++j) {
        const long double e = exp2l(j / 128.0L);
        EXPECT_EQ(tico::CNR_SHI[j], float(e)) << j;
        EXPECT_EQ(tico::CNR_SLO[j], float(e - (long double)tico::CNR_SHI[j])) << j;
    }
}

TEST(WeightExp, PinnedArgumentsGiveTheirReferenceResults) {
    struct Case { uint32_t arg, result; };
    for (const Case c : {Case{855638001u, 1065353215u}, Case{868220917u, 1065353215u},
                         Case{952439379u, 1065351639u}, Case{1044489567u, 1062462461u},
                         Case{1071783985u, 1043268483u}}) {
        const float x = -std::bit_cast<float>(c.arg);
        EXPECT_EQ(std::bit_cast<uint32_t>(tico::tg_aexpf(x)), c.result) << x;
        // The neighbouring arguments are not pinned.
        const float next = -std::bit_cast<float>(c.arg + 1);
        EXPECT_LE(std::fabs(tico::tg_aexpf(next) - tico::tg_aexpf(x)), 1.2e-7f) << next;
    }
    EXPECT_EQ(tico::tg_aexpf(0.0f), 1.0f);
    EXPECT_EQ(tico::tg_aexpf(-0.0f), 1.0f);
}

// Within one unit in the last place of e^x over [−87.33, 0], sampled; 0 below; the
// eight-lane form equals the scalar one.
TEST(WeightExp, AccurateOverItsRangeAndWideFormAgrees) {
    auto ulps = [](float a, float b) {
        return std::abs(int64_t(std::bit_cast<uint32_t>(a)) - int64_t(std::bit_cast<uint32_t>(b)));
    };
    const uint32_t end = std::bit_cast<uint32_t>(87.33f);
    std::vector<float> args;
    for (uint32_t u = 0; u <= end; u += 1009) args.push_back(-std::bit_cast<float>(u));
    args.push_back(-87.33f);
    for (uint32_t pinned : tico::CNR_EXC_K) args.push_back(-std::bit_cast<float>(pinned));
    int64_t worst = 0;
    for (float x : args) worst = std::max(worst, ulps(tico::tg_aexpf(x), float(std::exp(double(x)))));
    EXPECT_LE(worst, 1);
    for (float x : {-87.34f, -100.0f, -1e30f, -INFINITY}) EXPECT_EQ(tico::expWeight(x), 0.0f) << x;
#if TICO_SIMD
    if (tico::kMaxLevel < tico::Level::avx2) GTEST_SKIP() << "no AVX2";
    args.resize(args.size() / 8 * 8);
    for (size_t i = 0; i < args.size(); i += 8) {
        float lanes[8];
        wideExp(&args[i], lanes);
        for (size_t l = 0; l < 8; ++l)
            ASSERT_EQ(std::bit_cast<uint32_t>(lanes[l]), std::bit_cast<uint32_t>(tico::tg_aexpf(args[i + l])))
                << args[i + l];
    }
#endif
}
