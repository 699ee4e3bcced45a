/*
 * Compares the size estimate with frames processed directly, and drives the benchmark through
 * normal, damaged and cancelled runs. Each test writes a synthetic clip into a temporary folder
 * and reads it back, so the calls work on a real file that must outlive them. Failures are told
 * apart by the KQError detail or its cancelled state.
 */
#include "EncodedClip.hpp"
#include "TestSupport.hpp"

#include "container/KQError.hpp"
#include "raw/JobControl.hpp"
#include "raw/RawJob.hpp"
#include "raw/SizeProbe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

using namespace kq;

namespace {

ClipInfo writeAndProbe(const std::filesystem::path& path, const test::ClipSpec& spec) {
    test::writeClip(path, spec);
    return NikonRaw::info(path);
}

} // namespace

TEST(SizeProbe, MeansEvenlySpacedFrames) {
    test::TempDir dir;
    const test::ClipSpec spec = test::encodedClip(RawFlavor::nraw, 5, 64, 32);
    const ClipInfo clip = writeAndProbe(dir / "A001.NEV", spec);
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    settings.mode = RawCompression::constantQuality(1);
    // The expected size of one frame is its processed sample less 1024 bytes, which the probe does
    // not count. The subtraction happens on unsigned sizes, so a sample must hold at least 1024
    // bytes.
    const auto codestreamBytes = [&](int i) {
        return double(RawJob::process(spec.samples[size_t(i)], std::nullopt, std::nullopt, settings.mode, 1.0, {}, 0,
                                      false, 0)
                          .size() -
                      1024);
    };
    // Five frames, three probes: frames 1, 2 and 3.
    EXPECT_DOUBLE_EQ(SizeProbe::bytesPerFrame(clip, settings, 3),
                     (codestreamBytes(1) + codestreamBytes(2) + codestreamBytes(3)) / 3);
    // More probes than frames: every frame once.
    double all = 0;
    for (int i = 0; i < 5; ++i) all += codestreamBytes(i);
    EXPECT_DOUBLE_EQ(SizeProbe::bytesPerFrame(clip, settings, 40), all / 5);

    const ClipInfo single = writeAndProbe(dir / "A002.NEV", test::encodedClip(RawFlavor::nraw, 1, 64, 32));
    // The expected value comes from the five-frame spec, so encodedClip must make the same first
    // frame for either length.
    EXPECT_DOUBLE_EQ(SizeProbe::bytesPerFrame(single, settings, 4), codestreamBytes(0));

    test::ClipSpec none = spec;
    none.samples.clear();
    // Only the path is swapped, so NikonRaw::info never opens the frameless file and the error has
    // to come from bytesPerFrame.
    ClipInfo empty = single;  // the probe itself refuses a clip without frames
    empty.url = test::writeClip(dir / "A003.NEV", none).path;
    try {
        SizeProbe::bytesPerFrame(empty, settings, 3);
        ADD_FAILURE() << "no error";
    } catch (const KQError& e) {
        EXPECT_EQ(e.detail(), "clip vazio");
    }
}

TEST(SizeProbe, BenchmarkRunsEveryFrameAndReportsTheFirstError) {
    test::TempDir dir;
    test::ClipSpec spec = test::encodedClip(RawFlavor::r3dne, 6, 64, 32);
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    settings.framesInFlight = 3;
    settings.nrEnabled = true;
    const ClipInfo clip = writeAndProbe(dir / "A001.R3D", spec);
    std::mutex lock;
    std::vector<int> done;
    const auto record = [&](int d, int total) {
        std::lock_guard guard(lock);
        EXPECT_EQ(total, 6);
        done.push_back(d);
    };
    // Asking for 100 frames of a six-frame clip is cut to six, which is also the total that record
    // sees.
    EXPECT_GT(RawJob::benchmark(clip, settings, 100, record), 0);
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5, 6}));

    // The third frame keeps valid camera entries but loses its codestream, so the clip still opens
    // and fails only when that frame is processed.
    spec.samples[2] = test::frameSample(test::cameraEntries(RawFlavor::r3dne, 64, 32), Bytes(300, 0x55));
    const ClipInfo damaged = writeAndProbe(dir / "A002.R3D", spec);
    done.clear();
    try {
        RawJob::benchmark(damaged, settings, 6, record);
        ADD_FAILURE() << "no error";
    } catch (const KQError& e) {
        EXPECT_EQ(e.detail(), "cabeçalho JPEG XS (-1)");
    }
    // The damaged frame neither stops the others nor goes uncounted: all six report before the
    // error is thrown.
    EXPECT_EQ(done.size(), 6u);
}

// Probes and benchmarks stop at the next frame once their control is cancelled.
TEST(SizeProbe, ProbesAndBenchmarksStopWhenCancelled) {
    test::TempDir dir;
    const ClipInfo clip = writeAndProbe(dir / "A001.NEV", test::encodedClip(RawFlavor::nraw, 6, 64, 32));
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    // With one frame in flight no second frame can already be running when the first one cancels,
    // which makes the final count of 1 exact.
    settings.framesInFlight = 1;
    const auto cancelled = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const KQError& e) {
            return e.isCancelled();
        }
        return false;
    };
    JobControl stopped;
    stopped.cancel();
    EXPECT_TRUE(cancelled([&] { SizeProbe::bytesPerFrame(clip, settings, 3, &stopped); }));
    EXPECT_TRUE(cancelled([&] { RawJob::benchmark(clip, settings, 6, {}, &stopped); }));

    // Cancelled after the first frame: that frame is the last.
    JobControl control;
    int done = 0;
    EXPECT_TRUE(cancelled([&] {
        RawJob::benchmark(clip, settings, 6, [&](int d, int) {
            done = d;
            control.cancel();
        }, &control);
    }));
    EXPECT_EQ(done, 1);
}
