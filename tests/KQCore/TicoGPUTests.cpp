#include "../CTico/CodecFixtures.hpp"
#include "EncodedClip.hpp"
#include "TestSupport.hpp"
#include "codec/TicoGPU.hpp"
#include "container/KQError.hpp"
#include "platform/OpenCL.hpp"
#include "platform/System.hpp"
#include "raw/RawJob.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

using namespace kq;
using tico_test::Bytes;
using namespace tico_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The transcoder on the OpenCL CPU device, compiled once per test process; the
// driver's compiled kernels are kept in the build tree across test processes.
TicoGPU* gpu() {
    setenv("KQ_GPU_ALLOW_CPU", "1", 1);
    setenv("POCL_CACHE_DIR", KQ_BINARY_DIR "/pocl-cache", 0);
    return TicoGPU::shared();
}

// One transcode's request: a codestream of w × rows planes to ow × orows.
struct Case {
    const char* name;
    int w, rows, ow, orows;
    int qpih;
    tico_rc rc;
    int chroma = 0;
    bool before = false;  // a hook that changes the decoded planes
    double gain = 1.0;    // an after-resample hook applying this gain
    int noise = 40;
};

Bytes sourceFrame(const Case& c) {
    const Planes in = naturalPlanes(c.w, c.rows, uint32_t(c.w * 131 + c.rows), c.noise);
    const tico_header tpl = makeTemplate(c.w, c.rows, bandWeights(), c.qpih);
    return encode(*in, tpl, fixedRate(1, 20));
}

void touch(tico_planes* p) {
    for (int k = 0; k < 4; ++k) p->p[k][size_t(p->w) + 1] = uint16_t(1000 + 3 * k);
}

// The processor path of the same request.
Bytes processorPath(const Case& c, const Bytes& cs, const tico_header& hd, const tico_header& tpl) {
    int32_t r = 0;
    Planes planes = decode(cs, r);
    EXPECT_EQ(r, 0);
    if (c.before) touch(planes.get());
    tico_chroma_denoise(planes.get(), c.chroma, 2);
    Planes out = allocPlanes(c.ow, c.orows);
    if (c.ow != hd.w || c.orows != 2 * hd.nprec) {
        for (int k = 0; k < 4; ++k)
            tico_resample(planes->p[k], hd.w, 2 * hd.nprec, out->p[k], c.ow, c.orows, 2);
    } else {
        out = std::move(planes);
    }
    if (c.gain != 1.0) tico_apply_gain(out.get(), 7158, 10253, c.gain);
    return encode(*out, tpl, c.rc);
}

Bytes gpuPath(TicoGPU& g, const Case& c, const Bytes& cs, const tico_header& hd, const tico_header& tpl,
              size_t cap = 0) {
    Bytes out(cap ? cap : size_t(c.ow) * size_t(c.orows) * 16 + 100000);
    TicoGPU::PlaneHook before, after;
    if (c.before) before = touch;
    if (c.gain != 1.0) after = [&](tico_planes* p) { tico_apply_gain(p, 7158, 10253, c.gain); };
    const uint64_t n = g.transcode(cs.data(), cs.size(), hd, c.ow, c.orows, tpl, c.rc, out.data(), out.size(), 2,
                                   before, c.chroma, after);
    out.resize(n);
    return out;
}

} // namespace

TEST(TicoGPU, SwitchesStartFromTheEnvironmentAndNoDeviceMeansNoTranscoder) {
    if (!test::freshProcess()) return;  // it forks, which must happen before a device starts
    struct Case {
        std::optional<std::string> cpuOnly;
        bool enabled;
    } cases[] = {{std::nullopt, true}, {"", false}, {"0", false}, {"1", false}};
    for (const Case& c : cases) {
        // The switch reads the environment once per process. The only OpenCL device
        // here is a processor one, which the transcoder takes only when allowed.
        EXPECT_EQ(test::runInChild([&] {
                      test::ScopedEnv env("KQ_CPU_ONLY", c.cpuOnly);
                      test::ScopedEnv allow("KQ_GPU_ALLOW_CPU", "no");
                      EXPECT_EQ(TicoGPU::enabled(), c.enabled);
                      TicoGPU::setEnabled(!c.enabled);
                      EXPECT_EQ(TicoGPU::enabled(), !c.enabled);
                      EXPECT_EQ(TicoGPU::shared(), nullptr);
                      EXPECT_EQ(TicoGPU::active(), nullptr);
                  }),
                  0)
            << c.cpuOnly.value_or("(absent)");
    }
}

// Work that needs a device runs on a processor one without any switch; the RAW
// transcoder takes it only when KQ_GPU_ALLOW_CPU says so.
TEST(TicoGPU, AProcessorDeviceServesTheTranscoderOnlyWhenAllowed) {
    opencl::Device& d = opencl::device();
    ASSERT_TRUE(d.processor()) << "this machine has a GPU";
    const struct {
        std::optional<std::string> value;
        bool allowed;
    } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"no", false}, {"2", false},
                 {"1", true},           {"yes", true}, {"true", true}, {"TRUE", true}, {"Yes", true}};
    for (const auto& c : cases) {
        test::ScopedEnv allow("KQ_GPU_ALLOW_CPU", c.value);
        EXPECT_EQ(opencl::transcoderMayUse(d), c.allowed) << c.value.value_or("(absent)");
    }
}

TEST(TicoGPU, TranscodesByteForByteAsTheProcessorPath) {
    TicoGPU* g = gpu();
    ASSERT_NE(g, nullptr);
    const Case cases[] = {
        {"same size, fixed rate", 64, 32, 64, 32, 0, fixedRate(3, 10)},
        {"odd width, downscale, budget, uniform", 75, 34, 50, 20, 1, budgetRate(300, 0, 25)},
        {"upscale with chroma", 40, 16, 57, 22, 0, budgetRate(500), 60},
        {"two slices, exact coefficients", 48, 40, 48, 40, 1, fixedRate(0, 25), 0, false, 1.0, 2000},
        {"hooks and gain", 64, 32, 64, 32, 1, fixedRate(2, 5), 0, true, 2.0},
        {"chroma and hooks with resample", 66, 36, 44, 24, 0, budgetRate(200), 30, true, 0.5},
        // Wavelet levels of a single value, and random samples with the most bit planes.
        {"narrow planes", 9, 6, 5, 4, 1, fixedRate(0, 25), 0, false, 1.0, 0},
        {"random samples, exact", 40, 18, 40, 18, 1, fixedRate(0, 0), 0, false, 1.0, 20000},
    };
    // Every kernel variant gives the same bytes.
    const TicoGPU::Variants variants[] = {{true, true, true, true, true, false, false},
                                          {false, false, false, false, false, false, false},
                                          {true, false, true, true, false, true, false},
                                          {true, true, false, false, false, true, false},
                                          {true, true, true, true, true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes cs = sourceFrame(c);
        tico_header hd{};
        ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
        tico_header tpl = makeTemplate(c.ow, c.orows, bandWeights(), c.qpih);
        const Bytes want = processorPath(c, cs, hd, tpl);
        ASSERT_GT(want.size(), 0u);
        for (const TicoGPU::Variants& v : variants) {
            TicoGPU::setVariants(v);
            EXPECT_EQ(gpuPath(*g, c, cs, hd, tpl), want) << v.fused << v.v19 << v.cnrTiles << v.rsTile4 << v.rsSpecial << v.idwtRows << v.rsTile5;
        }
    }
    TicoGPU::setVariants({});
}

// Once over every argument the chroma filter can use (about a billion): the
// kernels' exponential is the codec's. The kernels are never instrumented, so the
// sanitizer tree, whose processor side runs several times slower, checks every 13th
// argument: the same code over two batches, the last one partial.
TEST(TicoGPU, TheKernelsExponentialIsTheCodecsOnEveryArgument) {
    ASSERT_NE(gpu(), nullptr);
    const std::string arguments = kSanitized ? "83966740" : "1091567617";
    EXPECT_EQ(gpu()->expCheck(kSanitized ? 13 : 1),
              "exp da Chroma NR: " + arguments + " valores, 0 diferentes da exponencial do codec");
}

TEST(TicoGPU, EachStageGivesTheProcessorsPlanes) {
    TicoGPU* g = gpu();
    ASSERT_NE(g, nullptr);
    // Odd output sizes and an upscale leave partial tiles and one-sided lifting steps.
    const Case cases[] = {
        {"decode and inverse wavelet, resample down", 75, 34, 41, 18, 1, fixedRate(1, 3), 40},
        {"decode and inverse wavelet, resample up", 37, 18, 70, 30, 0, budgetRate(400), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes cs = sourceFrame(c);
        tico_header hd{};
        ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
        int32_t r = 0;
        const Planes decoded = decode(cs, r);
        ASSERT_EQ(r, 0);
        Planes filtered = decode(cs, r);
        tico_chroma_denoise(filtered.get(), c.chroma, 2);
        Planes resampled = allocPlanes(c.ow, c.orows);
        for (int k = 0; k < 4; ++k)
            tico_resample(filtered->p[k], hd.w, 2 * hd.nprec, resampled->p[k], c.ow, c.orows, 2);

        std::optional<bool> sameDecoded, sameOutput;
        const TicoGPU::PlaneHook before = [&](tico_planes* p) { sameDecoded = samePlanes(*p, *decoded); };
        const TicoGPU::PlaneHook after = [&](tico_planes* p) { sameOutput = samePlanes(*p, *resampled); };
        const tico_header tpl = makeTemplate(c.ow, c.orows, bandWeights(), c.qpih);
        Bytes out(size_t(c.ow) * size_t(c.orows) * 16 + 100000);
        const uint64_t n = g->transcode(cs.data(), cs.size(), hd, c.ow, c.orows, tpl, c.rc, out.data(), out.size(), 2,
                                        before, c.chroma, after);
        EXPECT_EQ(sameDecoded, std::optional<bool>(true));
        EXPECT_EQ(sameOutput, std::optional<bool>(true));
        out.resize(n);
        EXPECT_EQ(out, encode(*resampled, tpl, c.rc));
    }
}

TEST(TicoGPU, ACapacityTooSmallGivesZeroAfterBothEncoders) {
    TicoGPU* g = gpu();
    ASSERT_NE(g, nullptr);
    const Case c{"fits exactly", 64, 32, 64, 32, 0, fixedRate(3, 10)};
    const Bytes cs = sourceFrame(c);
    tico_header hd{};
    ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
    const tico_header tpl = makeTemplate(c.ow, c.orows, bandWeights(), c.qpih);
    const Bytes want = processorPath(c, cs, hd, tpl);
    EXPECT_EQ(gpuPath(*g, c, cs, hd, tpl, want.size()), want);
    EXPECT_TRUE(gpuPath(*g, c, cs, hd, tpl, want.size() - 1).empty());
}

TEST(TicoGPU, AFailingSubmissionFailsTheFrameAndTheNextFrameRuns) {
    TicoGPU* g = gpu();
    ASSERT_NE(g, nullptr);
    const Case c{"frame", 64, 32, 48, 20, 0, budgetRate(250)};
    const Bytes cs = sourceFrame(c);
    tico_header hd{};
    ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
    const tico_header tpl = makeTemplate(c.ow, c.orows, bandWeights(), c.qpih);
    const Bytes want = processorPath(c, cs, hd, tpl);
    g->takeProfile();
    // The codestream's copy to the device, the resample, a map of the encode plan's
    // inputs, and the packet-writing kernel.
    for (int n : {1, 28, 53, 58}) {
        g->failSubmissionAfter(n);
        try {
            gpuPath(*g, c, cs, hd, tpl);
            ADD_FAILURE() << "submission " << n << " failed silently";
        } catch (const KQError& e) {
            EXPECT_EQ(e.kind(), KQError::Kind::io);
            EXPECT_EQ(e.detail(), "OpenCL: submissão (CL_OUT_OF_RESOURCES)");
        }
    }
    g->failSubmissionAfter(0);
    EXPECT_EQ(gpuPath(*g, c, cs, hd, tpl), want);
    const TicoGPU::Profile p = g->takeProfile();
    EXPECT_EQ(p.frames, 1);
    EXPECT_GT(p.gpuWait, 0.0);
    EXPECT_LE(p.gpuBusy, p.gpuWait);  // the wait runs from submission to completion
    EXPECT_EQ(g->takeProfile().frames, 0);
    EXPECT_TRUE(g->takeStageTimes().empty());  // kept only with KQ_GPU_STAGES
}

// A GPU gets more frames than there are processors, a processor device at most two;
// either stays within half the device's memory, and at least one frame runs.
TEST(TicoGPU, FramesInFlightSuitTheDevice) {
    constexpr uint64_t GB = uint64_t(1) << 30, MB = uint64_t(1) << 20;
    const struct {
        int wanted, processors;
        bool processorDevice;
        uint64_t frame, device;
        int frames;
    } cases[] = {
        {8, 8, false, 10 * MB, 4 * GB, 13},  {13, 8, false, 10 * MB, 4 * GB, 13}, {20, 8, false, 10 * MB, 4 * GB, 20},
        {4, 8, false, 10 * MB, 4 * GB, 4},   {8, 8, false, GB / 2, 4 * GB, 4},    {13, 8, false, 3 * GB, 4 * GB, 1},
        {0, 8, false, GB, 8 * GB, 1},        {13, 8, false, 0, 0, 13},            {8, 8, true, 10 * MB, 4 * GB, 2},
        {1, 8, true, 10 * MB, 4 * GB, 1},    {8, 8, true, 3 * GB, 4 * GB, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TicoGPU::framesInFlight(c.wanted, c.processors, c.processorDevice, c.frame, c.device), c.frames)
            << c.wanted << " on " << (c.processorDevice ? "a processor device, " : "a GPU, ") << c.frame << " B";
    // This machine's device is a processor one.
    ASSERT_NE(gpu(), nullptr);
    EXPECT_EQ(gpu()->framesInFlight(8, 8, 4134, 1163, 4134, 2326), 2);
    EXPECT_EQ(gpu()->framesInFlight(1, 8, 1030, 290, 1030, 580), 1);
}

// The RAW job's frame step takes the GPU path while the transcoder is in use, with
// the same bytes; without a usable device it stays on the processor.
TEST(TicoGPU, FrameStepGivesTheSameBytesOnBothPaths) {
    constexpr int kW = 96, kH = 64;
    const test::ClipSpec clip = test::encodedClip(RawFlavor::nraw, 2, kW, kH);
    const Bytes& prev = clip.samples[0];
    const Bytes& sample = clip.samples[1];
    const struct Case {
        std::optional<RawGeometry> geometry;
        RawCompression mode;
        double gain;
        NoiseReduction nr;
        int chroma;
    } cases[] = {
        {RawGeometry{66, 38, 60, 30}, RawCompression::constantQuality(2), 2.0, {50, 30}, 60},
        {std::nullopt, RawCompression::constantBitrate(3), 1.0, {}, 0},
        {RawGeometry{kW, kH, 8, 8}, RawCompression::constantBitrate(2), 0.5, {0, 40}, 30},
    };
    ASSERT_NE(gpu(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.label());
        TicoGPU::setEnabled(false);
        const Bytes want = RawJob::process(sample, ByteView(prev), c.geometry, c.mode, c.gain, c.nr, c.chroma, false, 2);
        TicoGPU::setEnabled(true);
        gpu()->takeProfile();
        const Bytes got = RawJob::process(sample, ByteView(prev), c.geometry, c.mode, c.gain, c.nr, c.chroma, false, 2);
        EXPECT_EQ(gpu()->takeProfile().frames, 1);
        EXPECT_EQ(got, want);
    }
}

// What the device refuses, the processor does: the frame keeps the processor path's
// bytes and says why it left the device.
TEST(TicoGPU, AFrameTheDeviceRefusesIsTranscodedOnTheProcessor) {
    ASSERT_NE(gpu(), nullptr);
    const test::ClipSpec clip = test::encodedClip(RawFlavor::nraw, 1, 96, 256);
    const Bytes& sample = clip.samples[0];
    const struct Case {
        const char* name;
        std::function<void()> inject;
        std::optional<RawGeometry> geometry;
        std::string reason;
    } cases[] = {
        {"a submission", [] { gpu()->failSubmissionAfter(1); }, std::nullopt, "OpenCL: submissão (CL_OUT_OF_RESOURCES)"},
        {"a buffer",
         [] {
             gpu()->trim();
             gpu()->failAllocationAfter(1);
         },
         std::nullopt, "memória da GPU (0 MB)"},
        // 128 plane rows to 8: more taps than the kernels' tables hold.
        {"a vertical downscale of 16", [] {}, RawGeometry{96, 16, 96, 16},
         "reamostragem: fator demasiado grande para o dispositivo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NoiseReduction nr{40, 0};
        TicoGPU::setEnabled(false);
        const Bytes want = RawJob::process(sample, std::nullopt, c.geometry, RawCompression::constantQuality(3), 1.0,
                                           nr, 60, false, 2);
        TicoGPU::setEnabled(true);
        c.inject();
        FramePath path;
        const Bytes got = RawJob::process(sample, std::nullopt, c.geometry, RawCompression::constantQuality(3), 1.0,
                                          nr, 60, false, 2, nullptr, &path);
        EXPECT_EQ(got, want);
        EXPECT_FALSE(path.gpu);
        EXPECT_EQ(path.fallback, c.reason);
        // The next frame is the device's again.
        if (!c.geometry) {
            RawJob::process(sample, std::nullopt, c.geometry, RawCompression::constantQuality(3), 1.0, nr, 60, false,
                            2, nullptr, &path);
            EXPECT_TRUE(path.gpu);
        }
    }
    TicoGPU::setEnabled(false);
}

TEST(TicoGPU, GpuCheckComparesEveryFrameAndRestoresTheSwitch) {
    ASSERT_NE(gpu(), nullptr);
    test::TempDir dir;
    const auto path = dir.path() / "A001.NEV";
    test::writeClip(path, test::encodedClip(RawFlavor::nraw, 3, 96, 64));
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    settings.mode = RawCompression::constantBitrate(3);
    settings.chromaNR = true;
    for (bool enabled : {true, false}) {
        TicoGPU::setEnabled(enabled);
        const std::string report = RawJob::gpuCheck(path, settings, 10);
        EXPECT_EQ(report.rfind("A001.NEV: 3/3 frames idênticos · CPU ", 0), 0u) << report;
        EXPECT_EQ(report.find('\n'), std::string::npos) << report;
        EXPECT_EQ(TicoGPU::enabled(), enabled);
    }
    TicoGPU::setEnabled(false);
    EXPECT_THROW(RawJob::gpuCheck(dir.path() / "missing.NEV", settings, 1), KQError);
    EXPECT_FALSE(TicoGPU::enabled());
}

// A whole job with several frames in flight writes the same file on both paths.
TEST(TicoGPU, RawJobWritesTheSameClipOnBothPaths) {
    ASSERT_NE(gpu(), nullptr);
    test::TempDir dir;
    const auto source = dir.path() / "A001.NEV";
    test::writeClip(source, test::encodedClip(RawFlavor::nraw, 6, 128, 64));
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    settings.mode = RawCompression::constantBitrate(4);
    settings.nrEnabled = true;
    settings.nrTemporal = 30;
    settings.chromaNR = true;
    settings.framesInFlight = 3;
    std::vector<std::string> outputs;
    // The processor, the GPU, and the GPU refusing one frame's submission.
    const struct Run {
        const char* folder;
        bool enabled;
        int refused;
    } runs[] = {{"cpu", false, 0}, {"gpu", true, 0}, {"refused", true, 1}};
    for (const Run& r : runs) {
        TicoGPU::setEnabled(r.enabled);
        const auto destination = dir.path() / r.folder / "A001.NEV";
        gpu()->takeProfile();
        gpu()->failSubmissionAfter(r.refused ? 5 : 0);
        const RawReport report = RawJob(NikonRaw::info(source), settings, destination).run();
        EXPECT_EQ(gpu()->takeProfile().frames, r.enabled ? 6 - r.refused : 0) << r.folder;
        EXPECT_EQ(report.gpu, r.enabled) << r.folder;
        EXPECT_EQ(report.processorFrames, r.refused) << r.folder;
        EXPECT_EQ(report.fallback, r.refused ? "OpenCL: submissão (CL_OUT_OF_RESOURCES)" : "") << r.folder;
        outputs.push_back(test::readFile(destination));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
}
