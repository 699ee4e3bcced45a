#include "CoreHelpers.hpp"
#include "EncodedClip.hpp"
#include "TestSupport.hpp"
#include "develop/Decoder.hpp"
#include "develop/HEVCWriter.hpp"
#include "develop/MetalFilters.hpp"
#include "develop/RedSDK.hpp"
#include "kq_gpu.h"
#include "platform/OpenCL.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// A 64 × 32 clip (planes of 32 × 16) of camera-like frames, each shaded differently.
constexpr int cfaW = 64, cfaH = 32;

fs::path clipOf(const fs::path& path, int frames) {
    test::writeClip(path, test::encodedClip(RawFlavor::r3dne, frames, cfaW, cfaH));
    return path;
}

// The decode context on PoCL's processor device.
struct GPUDecode : ::testing::Test {
    test::ScopedEnv allow{"KQ_GPU_ALLOW_CPU", "1"};
    test::TempDir dir;

    GPUDecode() {
        setenv("POCL_CACHE_DIR", KQ_BINARY_DIR "/pocl-cache", 0);
        EXPECT_TRUE(RedSDK::isAvailable());
    }

    kq_gpu* open(const fs::path& clip, int depth) {
        kq_gpu* gpu = kq_gpu_open(clip.c_str(), opencl::chooseDevice(), depth, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(gpu, nullptr) << kq_gpu_open_error();
        return gpu;
    }
};

// The processor side's frame, the reference of the GPU side; at the decimation's
// size, or at an explicit one.
HalfFrame processorFrame(const fs::path& clip, int frame, const DecodeSettings& s,
                         std::optional<std::pair<int, int>> size = std::nullopt) {
    int32_t w = 0, h = 0, frames = 0;
    float fps = 0;
    kq_r3d_handle* handle = kq_r3d_open(clip.c_str(), &w, &h, &frames, &fps);
    EXPECT_NE(handle, nullptr);
    const int32_t d = REDDecoder::decimation(s);
    if (size) kq_r3d_set_size(handle, size->first, size->second);
    HalfFrame f;
    f.pixels.resize(size ? size_t(size->first) * size_t(size->second) * 4 : size_t(w / d) * size_t(h / d) * 4);
    const kq_r3d_params p = REDDecoder::params(s);
    EXPECT_EQ(kq_r3d_decode_half(handle, frame, d, &p, f.pixels.data(), f.pixels.size() / 4, &f.width, &f.height), 0);
    kq_r3d_close(handle);
    return f;
}

HalfFrame gpuFrame(kq_gpu* gpu, int frame, const DecodeSettings& s, int32_t* result = nullptr) {
    const int32_t d = REDDecoder::decimation(s);
    HalfFrame f;
    f.pixels.resize(size_t(cfaW / d) * size_t(cfaH / d) * 4);
    const kq_r3d_params p = REDDecoder::params(s);
    const int32_t r = kq_gpu_decode(gpu, frame, d, &p, f.pixels.data(), cfaW / d, cfaH / d, &f.width, &f.height);
    if (result) *result = r;
    else EXPECT_EQ(r, 0) << kq_gpu_last_error(gpu);
    return f;
}

std::vector<int32_t> pendingFrames(kq_gpu* gpu) {
    std::vector<int32_t> frames(size_t(kq_gpu_pending_frames(gpu, nullptr, 0)));
    kq_gpu_pending_frames(gpu, frames.data(), int32_t(frames.size()));
    return frames;
}

DecodeSettings settingsOf(OutputColorSpace space, int decimation) {
    DecodeSettings s;
    s.colorSpace = space;
    s.decimation = decimation;
    return s;
}

} // namespace

TEST_F(GPUDecode, FramesEqualTheProcessorSidesBitForBit) {
    const fs::path clip = clipOf(dir / "A001.R3D", 3);
    DecodeSettings warm = settingsOf(OutputColorSpace::rec709, 1);
    warm.rolloff = HighlightRolloff::hard;
    warm.contrast = FilmicContrast::high;
    warm.kelvin = 3200;
    warm.tint = 12;
    warm.exposureEV = 1.5;
    DecodeSettings pushed = settingsOf(OutputColorSpace::log3g10, 4);
    pushed.iso = 3200;
    pushed.chromaNR = true;
    // Rec.709 without a roll-off: the look's table ends at 1, not 16.
    DecodeSettings clipped = settingsOf(OutputColorSpace::rec709, 2);
    clipped.rolloff = HighlightRolloff::none;
    clipped.exposureEV = 2;
    const DecodeSettings cases[] = {settingsOf(OutputColorSpace::log3g10, 1), settingsOf(OutputColorSpace::nlog, 2),
                                    warm, pushed, clipped};
    REDDecoder decoder(clip);
    for (const DecodeSettings& s : cases)
        for (int frame = 0; frame < 3; ++frame) {
            HalfFrame got;
            decoder.decode(frame, s, got);
            EXPECT_TRUE(decoder.usingGPU()) << decoder.gpuNote().value_or("-");
            const HalfFrame want = processorFrame(clip, frame, s);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            EXPECT_TRUE(got.pixels == want.pixels) << "frame " << frame << " decimation " << s.decimation;
        }
    EXPECT_FALSE(decoder.fullGPU());
    EXPECT_FALSE(decoder.gpuNote());

    // Developed straight at a consumer's size, up or down, whatever the decimation:
    // the device resamples the planes term for term as the processor does (a tall
    // frame in several bands of rows).
    for (const auto& [w, h] : {std::pair{37, 21}, std::pair{91, 45}, std::pair{32, 16}, std::pair{24, 700}}) {
        decoder.developSize = std::pair{w, h};
        for (const DecodeSettings& s : {cases[0], cases[2]}) {
            HalfFrame got;
            decoder.decode(1, s, got);
            EXPECT_TRUE(decoder.usingGPU());
            EXPECT_EQ(got.width, w);
            EXPECT_EQ(got.height, h);
            EXPECT_TRUE(got.pixels == processorFrame(clip, 1, s, std::pair{w, h}).pixels) << w << "x" << h;
        }
    }
}

TEST_F(GPUDecode, AContextOpensWhileAnotherThreadPreparesTheKernels) {
    // The export prepares the device while libx265 opens; a context opened meanwhile
    // waits for that one build of the kernels and develops as ever.
    const fs::path clip = clipOf(dir / "A001.R3D", 2);
    std::thread preparing(kq_gpu_prepare);
    kq_gpu* gpu = open(clip, 2);
    preparing.join();
    kq_gpu_prepare();
    const DecodeSettings s = settingsOf(OutputColorSpace::rec709, 2);
    EXPECT_TRUE(gpuFrame(gpu, 1, s).pixels == processorFrame(clip, 1, s).pixels);
    kq_gpu_close(gpu);
}

TEST_F(GPUDecode, FramesDevelopedAsCodesEqualTheFiltersConversionOfTheirHalfFloats) {
    const fs::path clip = clipOf(dir / "A009.R3D", 2);
    DecodeSettings warm = settingsOf(OutputColorSpace::rec709, 1);
    warm.kelvin = 3200;
    warm.exposureEV = 2.5;  // clips highlights
    MetalFilters filters;
    const struct {
        int w, h;  // 32 × 16: the planes' own size, no resample
        DecodeSettings settings;
        bool bt2020;
    } cases[] = {
        {32, 16, settingsOf(OutputColorSpace::log3g10, 1), true},
        {30, 14, warm, false},
        {46, 22, settingsOf(OutputColorSpace::nlog, 2), true},
        {18, 10, warm, false},
        {64, 32, settingsOf(OutputColorSpace::log3g10, 1), false},
    };
    for (const auto& c : cases) {
        PixelBufferPool pool(c.w, c.h);
        REDDecoder decoder(clip);
        decoder.developSize = std::pair{c.w, c.h};
        decoder.deviceFrames = true;
        HalfFrame halves;
        decoder.decode(1, c.settings, halves);
        ASSERT_TRUE(halves.device && !halves.x420);
        const PixelBuffer want = filters.writeX420(filters.upload(halves), pool, c.bt2020);

        decoder.x420 = kq_gpu_x420{int32_t(want.stride(0)), int32_t(want.plane(1) - want.plane(0)),
                                   int32_t(want.plane(2) - want.plane(0)), int32_t(want.stride(1)), c.bt2020 ? 1 : 0};
        HalfFrame codes;
        decoder.decode(1, c.settings, codes);
        EXPECT_TRUE(decoder.usingGPU());
        ASSERT_TRUE(codes.device && codes.x420);
        EXPECT_EQ(codes.width, c.w);
        EXPECT_EQ(codes.height, c.h);
        EXPECT_THROW(filters.upload(codes), KQError);
        MetalFilters::InFlight inFlight = filters.start(std::move(codes), nullptr, c.w, c.h, {}, {}, pool, c.bt2020);
        const PixelBuffer got = filters.finish(inFlight);
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < want.planeHeight(plane); ++y)
                ASSERT_TRUE(std::equal(want.plane(plane) + size_t(y) * want.stride(plane),
                                       want.plane(plane) + size_t(y) * want.stride(plane) + size_t(want.planeWidth(plane)),
                                       got.plane(plane) + size_t(y) * got.stride(plane)))
                    << c.w << "x" << c.h << " plane " << plane << " row " << y;
    }
}

TEST_F(GPUDecode, TheWindowRunsAheadAtTheStrideAndServesFramesAskedOutOfOrder) {
    const fs::path clip = clipOf(dir / "A002.R3D", 12);
    kq_gpu* gpu = open(clip, 3);
    ASSERT_NE(gpu, nullptr);
    const DecodeSettings s = settingsOf(OutputColorSpace::log3g10, 2);
    kq_gpu_set_stride(gpu, 2);
    const struct {
        int frame;
        std::vector<int32_t> left;  // pending after the decode
    } steps[] = {
        {0, {2, 4}},
        {6, {8, 10}},      // a jump forward frees the jobs behind it
        {3, {5, 7, 8}},    // a step back keeps what still lies in the window
        {11, {}},          // the clip's end bounds the window
        {10, {}},          // a frame whose job was freed is submitted again
    };
    for (const auto& step : steps) {
        const HalfFrame got = gpuFrame(gpu, step.frame, s);
        EXPECT_TRUE(got.pixels == processorFrame(clip, step.frame, s).pixels) << step.frame;
        EXPECT_EQ(pendingFrames(gpu), step.left) << step.frame;
    }
    // A limit bounds the window; a frame at or past it is still developed.
    kq_gpu_set_stride(gpu, 1);
    kq_gpu_set_limit(gpu, 5);
    gpuFrame(gpu, 3, s);
    EXPECT_EQ(pendingFrames(gpu), std::vector<int32_t>{4});
    EXPECT_TRUE(gpuFrame(gpu, 7, s).pixels == processorFrame(clip, 7, s).pixels);
    EXPECT_EQ(pendingFrames(gpu), std::vector<int32_t>{});
    // A new decimation drains the window before it starts again.
    kq_gpu_set_limit(gpu, 0);
    gpuFrame(gpu, 0, s);
    EXPECT_EQ(pendingFrames(gpu), (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(gpuFrame(gpu, 1, settingsOf(OutputColorSpace::log3g10, 1)).pixels ==
                processorFrame(clip, 1, settingsOf(OutputColorSpace::log3g10, 1)).pixels);
    EXPECT_EQ(pendingFrames(gpu), (std::vector<int32_t>{2, 3}));
    kq_gpu_close(gpu);
}

TEST_F(GPUDecode, DamagedFramesFailClearlyAndTheDecoderFallsBackToTheProcessor) {
    test::ClipSpec spec = test::encodedClip(RawFlavor::r3dne, 3, cfaW, cfaH);
    // Frame 1 keeps its header; its codestream becomes noise.
    for (size_t i = 1024; i < spec.samples[1].size(); ++i) spec.samples[1][i] = uint8_t(i * 151u);
    const fs::path clip = dir / "A003.R3D";
    test::writeClip(clip, spec);

    kq_gpu* gpu = open(clip, 4);
    ASSERT_NE(gpu, nullptr);
    const DecodeSettings s = settingsOf(OutputColorSpace::log3g10, 1);
    int32_t r = 0;
    gpuFrame(gpu, 1, s, &r);
    EXPECT_EQ(r, -4);
    EXPECT_STREQ(kq_gpu_last_error(gpu), "DecodeForGpuSdk falhou (-4)");
    gpuFrame(gpu, 3, s, &r);
    EXPECT_EQ(r, -4);
    EXPECT_STREQ(kq_gpu_last_error(gpu), "frame fora do clip");
    std::vector<uint16_t> small(4 * 4);
    const kq_r3d_params p = REDDecoder::params(s);
    EXPECT_EQ(kq_gpu_decode(gpu, 2, 1, &p, small.data(), 2, 2, nullptr, nullptr), -6);
    EXPECT_STREQ(kq_gpu_last_error(gpu), "textura de destino pequena");
    EXPECT_TRUE(gpuFrame(gpu, 0, s).pixels == processorFrame(clip, 0, s).pixels);  // still usable
    kq_gpu_close(gpu);

    REDDecoder decoder(clip);
    HalfFrame f;
    decoder.decode(0, s, f);
    EXPECT_TRUE(decoder.usingGPU());
    EXPECT_EQ(test::errorOf([&] { decoder.decode(1, s, f); }).detail(), "R3D SDK: frame 1 falhou (-4)");
    EXPECT_EQ(decoder.gpuNote(), "GPU falhou no frame 1 (DecodeForGpuSdk falhou (-4)); a usar CPU");
    decoder.decode(2, s, f);  // the rest of the decoder's life runs on the processor
    EXPECT_FALSE(decoder.usingGPU());
    EXPECT_TRUE(f.pixels == processorFrame(clip, 2, s).pixels);
}

TEST_F(GPUDecode, AContextWhoseJobsStopAnsweringRefusesFurtherWork) {
    if (!test::freshProcess()) return;  // it forks, which must happen before a device starts
    const fs::path clip = clipOf(dir / "A004.R3D", 4);
    // In a child: the late jobs may still be working when the process ends.
    EXPECT_EQ(test::runInChild([&] {
                  kq_gpu* gpu = open(clip, 2);
                  ASSERT_NE(gpu, nullptr);
                  kq_gpu_set_wait_limit(gpu, 50);
                  const DecodeSettings s = settingsOf(OutputColorSpace::log3g10, 1);
                  kq_gpu_hold_jobs(1);
                  int32_t r = 0;
                  gpuFrame(gpu, 0, s, &r);
                  EXPECT_EQ(r, -5);
                  EXPECT_STREQ(kq_gpu_last_error(gpu), "o SDK da RED deixou de responder no frame 0");
                  // A cold start decompresses the asked frame alone before the window after it.
                  EXPECT_EQ(pendingFrames(gpu), std::vector<int32_t>{0});
                  kq_gpu_hold_jobs(0);  // the jobs answer now, too late
                  gpuFrame(gpu, 1, s, &r);
                  EXPECT_EQ(r, -5);
                  EXPECT_STREQ(kq_gpu_last_error(gpu), "o SDK da RED deixou de responder");
                  EXPECT_EQ(kq_gpu_reopen(gpu, clip.c_str()), -3);
                  EXPECT_EQ(kq_gpu_dump_host(gpu, 0, 1, (dir / "dump.bin").c_str()), -5);
                  EXPECT_FALSE(fs::exists(dir / "dump.bin"));
                  kq_gpu_close(gpu);  // stays allocated: a late answer finds its context
              }),
              0);
}

TEST_F(GPUDecode, ReopenAndDumpHost) {
    const fs::path first = clipOf(dir / "A005.R3D", 3), second = clipOf(dir / "A006.R3D", 2);
    test::writeClip(dir / "wide.R3D", test::encodedClip(RawFlavor::r3dne, 1, 2 * cfaW, cfaH));
    kq_gpu* gpu = open(first, 2);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(kq_gpu_reopen(gpu, (dir / "missing.R3D").c_str()), -2);
    EXPECT_STREQ(kq_gpu_last_error(gpu), "clip não abriu");
    EXPECT_EQ(kq_gpu_reopen(gpu, (dir / "wide.R3D").c_str()), -3);
    EXPECT_STREQ(kq_gpu_last_error(gpu), "geometria diferente");
    EXPECT_EQ(kq_gpu_reopen(gpu, second.c_str()), 0);
    const DecodeSettings s = settingsOf(OutputColorSpace::nlog, 1);
    EXPECT_TRUE(gpuFrame(gpu, 1, s).pixels == processorFrame(second, 1, s).pixels);
    int32_t r = 0;
    gpuFrame(gpu, 2, s, &r);  // the second clip is shorter
    EXPECT_EQ(r, -4);

    // The dump is the decompressed frame at the decimation: the four planes as the
    // codec decodes them, each reduced to the rounded means of its d × d blocks.
    const auto planes = test::decodeCodestream(
        ByteView(test::encodedClip(RawFlavor::r3dne, 2, cfaW, cfaH).samples[1]).subspan(1024));
    const auto want = [&](int d) {
        std::string bytes;
        for (const uint16_t* plane : planes->p)
            for (int y = 0; y < planes->rows / d; ++y)
                for (int x = 0; x < planes->w / d; ++x) {
                    unsigned sum = 0;
                    for (int j = 0; j < d; ++j)
                        for (int i = 0; i < d; ++i) sum += plane[size_t(y * d + j) * size_t(planes->w) + size_t(x * d + i)];
                    const uint16_t mean = uint16_t((sum + unsigned(d * d) / 2) / unsigned(d * d));
                    bytes.append(reinterpret_cast<const char*>(&mean), 2);
                }
        return bytes;
    };
    EXPECT_EQ(want(1).size(), size_t(planes->w) * size_t(planes->rows) * 8);
    for (const int d : {1, 4}) {
        const auto file = dir / ("d" + std::to_string(d) + ".bin");
        EXPECT_EQ(kq_gpu_dump_host(gpu, 1, d, file.c_str()), int64_t(want(d).size())) << d;
        EXPECT_EQ(test::readFile(file), want(d)) << d;
    }
    EXPECT_EQ(kq_gpu_dump_host(gpu, 1, 1, (dir / "no" / "d1.bin").c_str()), -3);
    EXPECT_EQ(kq_gpu_dump_host(gpu, 9, 1, (dir / "d1.bin").c_str()), -2);
    kq_gpu_close(gpu);

    REDDecoder decoder(second);
    EXPECT_EQ(decoder.dumpHost(1, 2, dir / "d2.bin", nullptr), -10);
    EXPECT_EQ(decoder.dumpHost(1, 2, dir / "d2.bin", opencl::chooseDevice()), int64_t(want(2).size()));
    EXPECT_EQ(test::readFile(dir / "d2.bin"), want(2));
}

TEST_F(GPUDecode, ContextsAreRecycledAfterTheirFrameCount) {
    if (!test::freshProcess()) return;  // the diagnostic log decides on its first use whether it writes
    const fs::path logFolder = fs::path(std::getenv("HOME")) / "Desktop" / "raw teste compressao";
    fs::create_directories(logFolder);
    test::writeFile(logFolder / "kq_debug.on", "");
    const fs::path clip = clipOf(dir / "A007.R3D", 4);
    const int saved = REDDecoder::gpuRecycleFrames();
    REDDecoder::setGPURecycleFrames(2);
    REDDecoder decoder(clip);
    const DecodeSettings s = settingsOf(OutputColorSpace::log3g10, 2);
    HalfFrame f;
    for (int frame : {0, 1, 2, 3}) {  // the third decode opens a fresh context
        decoder.decode(frame, s, f);
        EXPECT_TRUE(decoder.usingGPU());
        EXPECT_TRUE(f.pixels == processorFrame(clip, frame, s).pixels) << frame;
    }
    decoder.recycleIfNeeded(1);  // two frames on the new context already: closed without a log line
    decoder.decode(0, s, f);
    EXPECT_TRUE(decoder.usingGPU());
    REDDecoder::setGPURecycleFrames(saved);

    const std::string log = test::readFile(logFolder / "kq_debug.log");
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("REDDecoder: contexto GPU reciclado"), 1u) << log;
    EXPECT_EQ(count("gpu aberta: true full false nota -"), 3u) << log;
    EXPECT_EQ(count("[gpu] open "), 3u) << log;
}

TEST(GPUDecodeWithoutDevice, TheDecoderNotesWhyAndDevelopsOnTheProcessor) {
    if (!test::freshProcess()) return;  // the device is looked for once per process
    // No OpenCL driver at all.
    test::TempDir dir;
    test::ScopedEnv noDriver("OCL_ICD_VENDORS", (dir / "no-vendors").string());
    fs::create_directory(dir / "no-vendors");
    const fs::path clip = clipOf(dir / "A008.R3D", 1);
    ASSERT_EQ(kq_r3d_init(nullptr), 0);
    kq_gpu_prepare();  // nothing to prepare: the open below says why
    EXPECT_EQ(kq_r3d_has_metal(), 0);
    EXPECT_EQ(kq_gpu_open(clip.c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_STREQ(kq_gpu_open_error(), "SDK sem OpenCL");
    REDDecoder decoder(clip);
    HalfFrame f;
    decoder.decode(0, DecodeSettings(), f);
    EXPECT_FALSE(decoder.usingGPU());
    EXPECT_EQ(decoder.gpuNote(), "R3D SDK sem extensão OpenCL; a usar CPU");
}
