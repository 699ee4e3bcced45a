/*
 * Checks how a clip's per-frame ISO and exposure time become a correction in stops. The arithmetic
 * is tested first on plain vectors, then the splitting of frames into reader ranges, and last the
 * whole path from a clip file on disk through ExposureTrack::read. The helpers build small
 * synthetic clips whose frame headers hold chosen values, so each expected correction can be
 * worked out by hand.
 */
#include "develop/ExposureTrack.hpp"

#include "container/KQError.hpp"

#include "ClipBuilder.hpp"
#include "CoreHelpers.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

using namespace kq;

namespace {

// The defaults matter to the cases below: no lock ISO makes the first frame the reference, and the
// shutter time counts towards exposure unless switched off.
H265Settings mode(ExposureMode m, std::optional<int> lockISO = std::nullopt, bool compensateShutter = true,
                  int smoothWindow = 12) {
    H265Settings s;
    s.exposureMode = m;
    s.lockISO = lockISO;
    s.compensateShutter = compensateShutter;
    s.smoothWindow = smoothWindow;
    return s;
}

// One frame's header entries: ISO and exposure time when given, nothing else.
struct FrameValues {
    std::optional<uint32_t> iso;
    std::optional<float> time;
};

// The width entry is written for every frame, so a frame with neither ISO nor time still has a
// header to parse and tests the fallback values.
test::ClipSpec clipOf(const std::vector<FrameValues>& frames) {
    test::ClipSpec spec;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<test::HeaderEntry> entries{test::entryU32(FrameHeader::idWidth, 64)};
        if (frames[i].iso) entries.push_back(test::entryU32(FrameHeader::idISO, *frames[i].iso));
        if (frames[i].time) entries.push_back(test::entryFloat(FrameHeader::idExposureTime, *frames[i].time));
        spec.samples.push_back(test::frameSample(entries, test::fakeCodestream(64, 32, 64, uint32_t(i))));
    }
    return spec;
}

// Only url is filled in, so read has to find the frame count and the headers from the file itself.
ClipInfo written(const std::filesystem::path& path, const test::ClipSpec& spec) {
    ClipInfo clip;
    clip.url = test::writeClip(path, spec).path;
    return clip;
}

} // namespace

TEST(ExposureTrack, Compensation) {
    const double third = std::log2(3.0);
    const struct {
        const char* name;
        std::vector<double> isos, times;
        H265Settings settings;
        std::vector<double> expected;
    } cases[] = {
        {"empty", {}, {}, mode(ExposureMode::lock), {}},
        {"keep", {800, 1600}, {0.02, 0.01}, mode(ExposureMode::keep), {0, 0}},
        {"lock to first", {800, 1600, 400}, {0.02, 0.02, 0.02}, mode(ExposureMode::lock), {0, -1, 1}},
        {"lock to ISO", {800, 1600, 400}, {0.02, 0.02, 0.02}, mode(ExposureMode::lock, 1600), {1, 0, 2}},
        {"lock with shutter", {800, 800}, {1.0 / 50, 1.0 / 100}, mode(ExposureMode::lock), {0, 1}},
        {"lock without shutter", {800, 800}, {1.0 / 50, 1.0 / 100}, mode(ExposureMode::lock, {}, false), {0, 0}},
        {"lock truncates first ISO", {800.9, 800}, {0.02, 0.02}, mode(ExposureMode::lock), {std::log2(800 / 800.9), 0}},
        // Half-width 0 or 1: one frame each side; ends use the frames there are.
        {"smooth 0", {100, 200, 600, 100}, {1, 1, 1, 1}, mode(ExposureMode::smooth, {}, true, 0),
         {std::log2(150.0 / 100), std::log2(300.0 / 200), std::log2(300.0 / 600), std::log2(350.0 / 100)}},
        {"smooth 1", {100, 200, 600, 100}, {1, 1, 1, 1}, mode(ExposureMode::smooth, {}, true, 1),
         {std::log2(150.0 / 100), std::log2(300.0 / 200), std::log2(300.0 / 600), std::log2(350.0 / 100)}},
        {"smooth 2", {100, 200, 600}, {1, 1, 1}, mode(ExposureMode::smooth, {}, true, 2),
         {third, std::log2(300.0 / 200), std::log2(300.0 / 600)}},
        // ISO 0 is compared against 1e-9: large but finite.
        {"iso zero", {800, 0}, {0.02, 0.02}, mode(ExposureMode::lock), {0, std::log2(16 / 1e-9)}},
        // A reference of zero gives no correction rather than minus infinity.
        {"zero reference", {0, 800}, {0.02, 0.02}, mode(ExposureMode::lock), {0, 0}},
        {"zero window", {0, 0, 0}, {0.02, 0.02, 0.02}, mode(ExposureMode::smooth), {0, 0, 0}},
        {"damaged time", {800, 800}, {0.02, std::nan("")}, mode(ExposureMode::lock), {0, 0}},
    };
    for (const auto& c : cases) {
        // Each correction is log2(reference / own exposure), exposure being ISO times shutter
        // time. Locked to 800 at 1/50 s, a frame at 800 and 1/100 s has half the exposure and gets
        // +1. Smoothing takes the window's mean as the reference: for 100, 200, 600 with
        // half-width 1, the middle frame gets log2(300 / 200).
        const std::vector<double> got = ExposureTrack::compensation(c.isos, c.times, c.settings);
        // Must stop the test on a mismatch, because the loop below indexes expected by the size of
        // got.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.name << " " << i;
    }

    // Window 12: the first frame averages frames 0 to 12 only, frame 20 frames 8 to 32.
    std::vector<double> isos(40), times(40, 1.0);
    for (size_t i = 0; i < isos.size(); ++i) isos[i] = double(100 + i);
    const auto smooth = ExposureTrack::compensation(isos, times, mode(ExposureMode::smooth));
    // ISO rises by one a frame at constant time, so the mean is the middle of the window: 100 to
    // 112 gives 106.
    EXPECT_DOUBLE_EQ(smooth[0], std::log2(106.0 / 100));
    EXPECT_DOUBLE_EQ(smooth[20], std::log2(120.0 / 120));
    // The last frame has only earlier neighbours, frames 27 to 39, whose mean ISO is 133.
    EXPECT_DOUBLE_EQ(smooth[39], std::log2(133.0 / 139));
}

TEST(ExposureTrack, ReaderRanges) {
    using Ranges = std::vector<std::pair<size_t, size_t>>;
    // Ranges are half-open. An empty clip still gets one range, which is empty, rather than no
    // ranges.
    EXPECT_EQ(ExposureTrack::readerRanges(0), (Ranges{{0, 0}}));
    EXPECT_EQ(ExposureTrack::readerRanges(499), (Ranges{{0, 499}}));
    EXPECT_EQ(ExposureTrack::readerRanges(1000), (Ranges{{0, 500}, {500, 1000}}));
    const Ranges seven = ExposureTrack::readerRanges(3999);
    ASSERT_EQ(seven.size(), 7u);
    // The range length is rounded up: 3999 / 7 becomes 572, six ranges reach 3432 and the last
    // takes the remaining 567 frames.
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(seven[k], std::make_pair(k * 572, (k + 1) * 572));
    EXPECT_EQ(seven[6], std::make_pair(size_t(3432), size_t(3999)));
    const Ranges eight = ExposureTrack::readerRanges(10000);
    // The number of ranges stops at eight; beyond that they grow longer, here to 1250 frames each.
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight[7], std::make_pair(size_t(8750), size_t(10000)));
}

TEST(ExposureTrack, ReadsEveryFrameHeader) {
    test::TempDir dir;
    // Missing and short entries give ISO 800 and 1/50 s.
    test::ClipSpec spec = clipOf({{800, 0.02f}, {1600, 0.01f}, {std::nullopt, std::nullopt}, {400, 0.04f}});
    // Replaces the whole fourth sample, so the 400 given above is not in the file. The two fields
    // fall back separately: ISO becomes 800 while the time of 0.04 s is still read.
    spec.samples[3] = test::frameSample({{FrameHeader::idISO, {0, 0, 0, 1}}, test::entryFloat(FrameHeader::idExposureTime, 0.04f)},
                                        test::fakeCodestream(64, 32, 64, 3));
    const ClipInfo clip = written(dir / "A.NEV", spec);

    const ExposureTrack lock = ExposureTrack::read(clip, mode(ExposureMode::lock));
    EXPECT_EQ(lock.isos, (std::vector<double>{800, 1600, 800, 800}));
    EXPECT_EQ(lock.times, (std::vector<double>{double(0.02f), double(0.01f), double(0.02f), double(0.04f)}));
    ASSERT_EQ(lock.compensationEV.size(), 4u);
    // Frame 1 doubles the ISO and halves the time, so its exposure equals the first frame's. Frame
    // 3 has 800 at 0.04 s, twice the reference, hence -1. The tolerance allows for times stored as
    // float.
    EXPECT_NEAR(lock.compensationEV[1], 0, 1e-6);
    EXPECT_NEAR(lock.compensationEV[3], -1, 1e-6);

    const ExposureTrack keep = ExposureTrack::read(clip, mode(ExposureMode::keep));
    EXPECT_TRUE(keep.isos.empty());
    EXPECT_TRUE(keep.times.empty());
    // Keep mode leaves the ISO and time lists empty but still returns one zero for each frame.
    EXPECT_EQ(keep.compensationEV, std::vector<double>(4, 0.0));

    // With no frames there is no first exposure to lock to and no window to average, so each mode
    // must return empty lists.
    const ClipInfo none = written(dir / "B.NEV", clipOf({}));
    for (ExposureMode m : exposureModeCases) {
        const ExposureTrack t = ExposureTrack::read(none, mode(m));
        EXPECT_TRUE(t.isos.empty() && t.times.empty() && t.compensationEV.empty());
    }
}

TEST(ExposureTrack, ParallelReadersCoverEveryFrame) {
    test::TempDir dir;
    std::vector<FrameValues> frames;
    // Every frame gets its own ISO, so a range that is skipped, repeated or stored at the wrong
    // index shows up in the comparison below.
    for (uint32_t i = 0; i < 1200; ++i) frames.push_back({100 + i, 0.02f});
    const ClipInfo clip = written(dir / "long.NEV", clipOf(frames));
    const ExposureTrack track = ExposureTrack::read(clip, mode(ExposureMode::lock, 100));
    ASSERT_EQ(track.isos.size(), 1200u);
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(track.isos[i], double(100 + i)) << i;
    // Frame 100 has ISO 200 against the locked 100 at the same shutter time: log2(100 / 200) = -1.
    EXPECT_NEAR(track.compensationEV[100], -1, 1e-9);
}

TEST(ExposureTrack, ReadFailuresPropagate) {
    test::TempDir dir;
    std::vector<FrameValues> frames(600, FrameValues{800, 0.02f});
    // Calls writeClip directly because the cut below needs the sample offsets, which written does
    // not return.
    const test::BuiltClip built = test::writeClip(dir / "cut.NEV", clipOf(frames));
    // The last frames' bytes are gone: the reader of that range fails.
    std::filesystem::resize_file(built.path, built.sampleOffsets[590] + 100);
    ClipInfo clip;
    clip.url = built.path;
    EXPECT_EQ(test::errorOf([&] { ExposureTrack::read(clip, mode(ExposureMode::smooth)); }).kind(), KQError::Kind::io);
    // The same cut file succeeds in keep mode with all 600 entries, since that mode does not need
    // the lost frame headers.
    EXPECT_EQ(ExposureTrack::read(clip, mode(ExposureMode::keep)).compensationEV.size(), 600u);

    // Keep mode still has to open the file to learn the frame count, so a missing clip throws even
    // here.
    clip.url = dir / "missing.NEV";
    EXPECT_THROW(ExposureTrack::read(clip, mode(ExposureMode::keep)), KQError);
}
