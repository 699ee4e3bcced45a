/*
 * Checks the H.265 preview at three levels: the colour matrices and rate formula as plain numbers,
 * the view cubes as sampled tables, and whole renders of synthetic clips. The render tests write
 * an encoded clip into a temporary directory, read it back through NikonRaw::info and pass the
 * resulting ClipInfo to H265Preview. The last test also runs a real H265Job on the same clip and
 * settings, so the preview's bitrate is judged against an actual export.
 */
#include "develop/H265Preview.hpp"

#include "develop/H265Job.hpp"
#include "develop/HEVCWriter.hpp"
#include "develop/Lut3D.hpp"

#include "CoreHelpers.hpp"
#include "FFprobe.hpp"
#include "EncodedClip.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kq;
namespace fs = std::filesystem;

TEST(H265Preview, ViewMatricesAndRate) {
    const Develop::Matrix rwg{1.981756,  -0.900307, -0.081606, -0.177934, 1.500370,
                              -0.322337, -0.101753, -0.535288, 1.637116};
    const Develop::Matrix r2020{1.660303,  -0.587570, -0.072890, -0.124376, 1.132835,
                                -0.008360, -0.018112, -0.100584, 1.118770};
    // The expected values carry six decimals, so their rounding error is at most 5e-7 and the 5e-6
    // tolerance leaves ten times that.
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(H265Preview::rwgToRec709()[i], rwg[i], 5e-6) << i;
        EXPECT_NEAR(H265Preview::rec2020ToRec709()[i], r2020[i], 5e-6) << i;
    }
    // 500000 bytes per frame * 8 bits * 25 frames per second = 100,000,000 bits per second, or 100
    // Mbps.
    EXPECT_DOUBLE_EQ(H265Preview::measuredMbps(500000, 25), 100);
}

TEST(H265Preview, ViewCubes) {
    const auto nlog = H265Preview::viewFilter(OutputColorSpace::nlog, nullptr);
    ASSERT_TRUE(nlog);
    EXPECT_EQ(nlog->size, 48);
    EXPECT_EQ(nlog->rgb.size(), size_t(48 * 48 * 48 * 3));
    // Log black stays near black, log white is brighter than mid grey, grey stays neutral.
    EXPECT_LT(nlog->rgb[0], 0.05f);
    // Index of the first component at node (24, 24, 24): (24 * 48 + 24) * 48 + 24 = 56472, times 3
    // = 169416. Equal coordinates make the axis order irrelevant.
    const size_t grey = ((size_t(24) * 48 + 24) * 48 + 24) * 3;
    EXPECT_NEAR(nlog->rgb[grey], nlog->rgb[grey + 1], 1e-3);
    EXPECT_GT(nlog->rgb.back(), nlog->rgb[grey]);
    // An identity cube with red varying fastest; a supplied LUT must come through with its own
    // size and data, not resampled to 48.
    const Lut3D lut("look.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
    const auto given = H265Preview::viewFilter(OutputColorSpace::nlog, &lut);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->size, 2);
    EXPECT_EQ(given->rgb, lut.data());
    // Pictures too small for quarter-size images give the fallback.
    PixelBufferPool pool(2, 2);
    const auto fallback = H265Preview::fittedCube(pool.make(), pool.make(), nlog, true);
    EXPECT_EQ(fallback->size, 48);
}

TEST(H265Preview, RendersAroundTheFrameAndLeavesNoMovie) {
    test::ScopedEnv allow("KQ_GPU_ALLOW_CPU", "1");
    test::TempDir dir;
    // Temporary files go into the test's own directory, where the scan at the end can find any
    // left behind.
    test::ScopedEnv tmp("TMPDIR", dir.path().string());
    const fs::path path = dir.path() / "A001.R3D";
    test::writeClip(path, test::encodedClip(RawFlavor::r3dne, 3, 128, 64));
    const ClipInfo clip = NikonRaw::info(path);
    H265Settings settings;
    settings.resolution = OutputResolution::source;
    settings.colorSpace = OutputColorSpace::log3g10;
    settings.megabitsPerSecond = 10;
    // The clip has 3 frames, so asking for 40 must clamp to the last index, 2, while 0 stays 0.
    for (const auto& [asked, shown] : {std::pair{40, 2}, std::pair{0, 0}}) {
        const PreviewResult r = H265Preview::render(clip, asked, settings, 0, true, nullptr);
        EXPECT_EQ(r.frame, shown);
        EXPECT_EQ(r.after.width, 128);
        EXPECT_EQ(r.before.pixels.size(), size_t(128 * 64 * 4));
        // The source frame size is the whole file's size averaged over its 3 frames, rounded down.
        EXPECT_EQ(r.beforeBytes, int64_t(clip.fileSize / 3));
        EXPECT_GT(r.afterBytes, 0);
        // The encoded frame is close to the frame before encoding.
        double error = 0;
        for (size_t i = 0; i < r.after.pixels.size(); ++i) error += std::abs(r.after.pixels[i] - r.before.pixels[i]);
        EXPECT_LT(error / double(r.after.pixels.size()), 6.0) << asked;
    }
    const RGBAImage look = H265Preview::renderLook(clip, 9, settings, 0, true, nullptr);
    EXPECT_EQ(look.width, 128);
    EXPECT_EQ(look.height, 64);
    // rfind with position 0 matches only at the start of the name, so npos means the prefix is
    // absent.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind("kqpreview265-", 0), std::string::npos) << e.path();
}

// The measured rate is the one the export settles at, not that of the encoder's
// first frames, which start far below the asked rate.
TEST(H265Preview, MeasuresTheRateTheExportSettlesAt) {
    test::ScopedEnv allow("KQ_GPU_ALLOW_CPU", "1");
    test::TempDir dir;
    const fs::path path = dir.path() / "A001.R3D";
    // Twice settleFrames leaves a second half of equal length to average once the first is
    // dropped.
    test::writeClip(path, test::encodedClip(RawFlavor::r3dne, 2 * H265Preview::settleFrames, 1280, 720));
    const ClipInfo clip = NikonRaw::info(path);
    H265Settings settings;
    settings.resolution = OutputResolution::source;
    settings.megabitsPerSecond = 4;
    const double previewMbps =
        H265Preview::measuredMbps(double(H265Preview::render(clip, 30, settings, 0, false, nullptr).afterBytes), clip.fps);

    const fs::path movie = dir.path() / "A001.mov";
    H265Job(clip, settings, movie).run();
    const auto probed = test::ffprobe(movie);
    if (!probed) GTEST_SKIP() << "no ffprobe";
    const auto packets = probed->packetsOf("video");
    // Must stop here on a mismatch, because the average below divides by the packet count less
    // settleFrames.
    ASSERT_EQ(packets.size(), size_t(clip.frameCount));
    uint64_t settled = 0;
    for (size_t i = size_t(H265Preview::settleFrames); i < packets.size(); ++i) settled += packets[i].size;
    const double exportMbps =
        H265Preview::measuredMbps(double(settled) / double(packets.size() - size_t(H265Preview::settleFrames)), clip.fps);
    // Comparing the ratio makes the tolerance relative: for an export at 4 Mbps the preview may
    // read 3 to 5.
    EXPECT_NEAR(previewMbps / exportMbps, 1.0, 0.25) << previewMbps << " against " << exportMbps;
}
