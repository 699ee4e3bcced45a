// Expected sizes and labels of queue rows, size probes learned in the
// background, time estimates and the speed benchmark.
#include "ModelFixture.hpp"

#include "raw/Estimator.hpp"

using namespace kq;
using namespace kq::test;
namespace fs = std::filesystem;

namespace {

using EstimateTest = ModelTest;

// The key joins path, byte size, resolution, compression mode, noise reduction and gain with bars.
// With noise reduction off its field is a dash, followed by "c" for chroma; with it on, the field
// holds spatial and temporal strength, as in "20/10". A final "g" stands for matched camera gain.
TEST_F(EstimateTest, ProbeKeysNameTheClipAndTheSettingsThatChangeTheSize) {
    const ClipInfo clip = fakeClip("/Volumes/CARD/A001.NEV", 1000);
    RawSettings s;
    s.chromaNR = true;
    EXPECT_EQ(AppModel::probeKey(clip, s), "/Volumes/CARD/A001.NEV|1000|uhd|Q3|-c|");
    s.chromaNR = false;
    s.nrEnabled = true;
    s.nrSpatial = 20;
    s.nrTemporal = 10;
    s.matchCameraGain = true;
    s.container = RawFlavor::r3dne;
    s.mode = RawCompression::constantBitrate(12);
    s.resolution = OutputResolution::dci4k;
    s.framesInFlight = 7;  // not part of the key
    EXPECT_EQ(AppModel::probeKey(clip, s), "/Volumes/CARD/A001.NEV|1000|dci4k|12:1|20/10|g");
    s.container = RawFlavor::nraw;  // gain applies only to a container change
    EXPECT_EQ(AppModel::probeKey(clip, s), "/Volumes/CARD/A001.NEV|1000|dci4k|12:1|20/10|");
}

TEST_F(EstimateTest, ConstantQualitySizesAreMeasuredOnceAndReused) {
    const Path a = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 4);
    auto model = makeModel();
    addAndWait(*model, {a});
    model->tab.set(Tab::raw);
    model->rawResolution.set(OutputResolution::source);
    const QueueItem item = model->items()[0];
    const RawSettings q3 = model->rawSettings();

    // afterBytes() answers at once with the calculated estimate and, as a side effect, asks for a
    // probe of the clip. The measurement arrives later, which is why the test waits for its key.
    EXPECT_EQ(model->afterBytes(item), Estimator::rawBytes(item.clip, q3.resolution, q3.mode));
    const std::string key = AppModel::probeKey(item.clip, q3);
    ASSERT_TRUE(waitUntil([&] { return model->measuredPerFrame().count(key) > 0; }));
    const double perFrame = model->measuredPerFrame().at(key);
    EXPECT_GT(perFrame, 0);
    EXPECT_EQ(model->afterBytes(item), Estimator::rawBytes(item.clip, perFrame));

    model->rawMode.set(RawCompression::constantQuality(2));  // a new key: the estimate again, and a new probe
    EXPECT_EQ(model->afterBytes(item), Estimator::rawBytes(item.clip, OutputResolution::source, model->rawMode()));
    ASSERT_TRUE(waitUntil([&] { return model->measuredPerFrame().size() == 2; }));
    // Going back to the first quality gives the first key again, so the kept measurement is used
    // at once and no third probe is needed.
    model->rawMode.set(RawCompression::constantQuality(3));
    EXPECT_EQ(model->afterBytes(item), Estimator::rawBytes(item.clip, perFrame));

    model->rawMode.set(RawCompression::constantBitrate(8));  // never probed
    EXPECT_EQ(model->afterBytes(item), Estimator::rawBytes(item.clip, OutputResolution::source, model->rawMode()));
    settle();
    // Constant bitrate asks for no probe at all: nothing is running or waiting, and the two
    // measurements are still the only ones.
    EXPECT_FALSE(model->probing);
    EXPECT_TRUE(model->probeQueue.empty());
    EXPECT_EQ(model->measuredPerFrame().size(), 2u);
}

TEST_F(EstimateTest, ProbesWaitForRunsKeepTheNewestTwoHundredAndDropStaleOnes) {
    auto model = makeModel();
    model->tab.set(Tab::raw);
    // A running batch holds the probes back, so requests pile up in the queue where they can be
    // counted.
    model->isRunning.set(true);
    std::vector<QueueItem> rows;
    // One row more than the queue keeps: the request for C0 is pushed out, and C1 is then at the
    // front.
    for (int i = 0; i < 201; ++i) rows.push_back(row(fakeClip(dir / ("C" + std::to_string(i) + ".NEV"))));
    model->items.set(rows);
    for (const QueueItem& r : rows) model->afterBytes(r);
    settle();
    ASSERT_EQ(model->probeQueue.size(), 200u);
    EXPECT_EQ(model->probeQueue.front().clip.url, rows[1].id());
    EXPECT_FALSE(model->probing);

    // Settings changed and clips removed: every waiting probe is dropped unmeasured.
    model->rawMode.set(RawCompression::constantQuality(1));
    // Leaves C0 to C99 in the queue. Of the 200 waiting probes, 101 now belong to removed clips,
    // and the other 99 carry the key of the old quality.
    model->items.edit().resize(100);
    model->isRunning.set(false);
    model->pumpProbe();
    EXPECT_TRUE(model->probeQueue.empty());
    EXPECT_FALSE(model->probing);
    // The clip files were not written, so a probe that had run would have been recorded as failed.
    // Empty results on both sides mean that none was started.
    EXPECT_TRUE(model->measuredPerFrame().empty());
    EXPECT_TRUE(model->probeFailed.empty());
}

TEST_F(EstimateTest, AFailedProbeIsNotRetried) {
    auto model = makeModel();
    model->tab.set(Tab::raw);
    // The file is not created, so the probe has nothing to read and must fail.
    const QueueItem gone = row(fakeClip(dir / "gone.NEV"));
    model->items.set({gone});
    model->afterBytes(gone);
    const std::string key = AppModel::probeKey(gone.clip, model->rawSettings());
    ASSERT_TRUE(waitUntil([&] { return model->probeFailed.count(key) > 0; }));
    EXPECT_FALSE(model->probing);
    // The failure is remembered under the probe key, so asking again with the same settings queues
    // nothing.
    model->afterBytes(gone);
    settle();
    EXPECT_TRUE(model->probeQueue.empty());
    EXPECT_FALSE(model->probing);
}

TEST_F(EstimateTest, RowLabelsAndSizesFollowTheModeAndTheAutomaticSteps) {
    auto model = makeModel();
    // The clips have 5000 and 7000 bytes and 250 frames each; the totals at the end add up to
    // 12000 bytes and 20 s.
    const ClipInfo nraw = fakeClip("/c/A.NEV", 5000, 250), r3d = fakeClip("/c/B.R3D", 7000, 250, RawFlavor::r3dne);
    model->rawContainer.set(RawFlavor::r3dne);
    model->rawChromaNR.set(true);
    model->rawMode.set(RawCompression::constantBitrate(12));
    H265Settings h;
    h.colorSpace = OutputColorSpace::nlog;
    model->h265.set(h);
    // Only the N-RAW clip gets a white balance, so the other clip's label must end after the
    // colour space. The fraction of 5600.7 is cut off in the label, not rounded up.
    model->setWB({nraw.url}, std::optional<double>(5600.7), std::optional<double>(3.0));

    model->tab.set(Tab::raw);
    EXPECT_EQ(model->afterLabel(row(nraw)), "UHD · 12:1 · R3D NE · CNR");
    model->tab.set(Tab::h265);
    EXPECT_EQ(model->afterLabel(row(nraw)), "UHD · H.265 100 Mbps · N-Log · 5600 K tint +3");
    EXPECT_EQ(model->afterLabel(row(r3d)), "UHD · H.265 100 Mbps · N-Log");
    EXPECT_EQ(model->afterBytes(row(r3d)), Estimator::h265Bytes(r3d, 100));
    model->tab.set(Tab::rewrap);
    EXPECT_EQ(model->afterLabel(row(r3d)), "already R3D NE");
    // Rewrapping changes the container and leaves the picture alone, so the label names the
    // source's 6K rather than the UHD of the other modes, and the size stays that of the source.
    EXPECT_EQ(model->afterLabel(row(nraw)), "6K · R3D NE");
    EXPECT_EQ(model->afterBytes(row(r3d)), 7000u);

    QueueItem backup = row(nraw);
    backup.autoSettings = RawSettings{};
    backup.steps = {AutoStep{Text::key("wf.stepBackup"), {}, 0, AutoStep::State::waiting, {}}};
    // An automatic item goes by its own steps and not by the open tab, which is still rewrap. A
    // backup alone is a copy and adds no converted bytes.
    EXPECT_EQ(model->afterLabel(backup), "Copy");
    EXPECT_EQ(model->afterBytes(backup), 0u);
    QueueItem both = backup;
    both.autoHasRaw = true;
    both.autoSettings->mode = RawCompression::constantBitrate(8);
    both.autoProxy = H265Settings{};
    both.autoProxy->resolution = OutputResolution::hd;
    // The label cuts the rate to 40 Mbps, while the size estimate goes on using the full 40.9.
    both.autoProxy->megabitsPerSecond = 40.9;
    EXPECT_EQ(model->afterLabel(both), "UHD · 8:1 · N-RAW + H.265 1080p · 40 Mbps");
    EXPECT_EQ(model->afterBytes(both), Estimator::rawBytes(nraw, OutputResolution::uhd, RawCompression::constantBitrate(8)) +
                                           Estimator::h265Bytes(nraw, 40.9));

    AppModel::Totals t = model->totals({row(nraw), row(r3d)});
    EXPECT_EQ(t.count, 2);
    EXPECT_DOUBLE_EQ(t.seconds, 20);
    EXPECT_EQ(t.bytes, 12000u);
    EXPECT_EQ(t.after, 12000u);
    t = model->totals({});
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.after, 0u);
}

TEST_F(EstimateTest, BenchmarkMeasuresTheFirstSelectedClipAndFeedsTimeEstimates) {
    const Path a = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 4);
    auto model = makeModel();
    // With an empty queue there is no clip to measure, so the call must return without entering
    // the benchmarking state.
    model->runBenchmark();  // empty queue
    EXPECT_FALSE(model->isBenchmarking());
    addAndWait(*model, {a});
    model->rawResolution.set(OutputResolution::source);
    EXPECT_FALSE(model->estimatedRawSeconds());

    model->runBenchmark();
    EXPECT_TRUE(model->isBenchmarking());
    EXPECT_EQ(model->benchmarkResult(), "Measuring on A.NEV…");
    ASSERT_TRUE(waitUntil([&] { return !model->isBenchmarking(); }));
    ASSERT_TRUE(model->benchmarkResult());
    // The speed depends on the machine, so only the text around the number is compared.
    EXPECT_NE(model->benchmarkResult()->find(" fps in this class (" + model->items()[0].clip.resolutionLabel() +
                                             " → Original, Q3)"),
              std::string::npos)
        << *model->benchmarkResult();
    // Goes up with a stored measurement. The failed run further down must leave it at 1.
    EXPECT_EQ(model->throughputVersion(), 1);
    ASSERT_TRUE(model->estimatedRawSeconds());
    EXPECT_GT(*model->estimatedRawSeconds(), 0);

    // With its file gone the clip is still in the queue, so the second benchmark starts and then
    // fails on reading it.
    fs::remove(a);
    model->runBenchmark();
    ASSERT_TRUE(waitUntil([&] { return !model->isBenchmarking(); }));
    EXPECT_EQ(model->benchmarkResult()->rfind("error: ", 0), 0u) << *model->benchmarkResult();
    EXPECT_EQ(model->throughputVersion(), 1);
}

// The benchmark has the machine to itself, and a speed the store cannot keep is
// still a measurement, not an error.
TEST_F(EstimateTest, BenchmarkRunsAloneAndShowsItsSpeedWhenTheStoreRefusesIt) {
    const Path a = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 4);
    auto model = makeModel();
    addAndWait(*model, {a});
    model->outputFolder.set(dir / "out");
    model->tab.set(Tab::rewrap);
    struct RefusingStore {  // every write to the store fails while it lasts
        // A directory is put where the store's lock file belongs, so the lock cannot be opened as
        // a file. A leftover lock file has to go first, or the directory could not be created.
        Path lock = Defaults::standard().file().string() + ".lock";
        RefusingStore() {
            fs::remove(lock);
            fs::create_directories(lock);
        }
        ~RefusingStore() { fs::remove(lock); }
    };
    // Kept in an optional so that the block can be lifted before the test ends; if an assertion
    // returns early, the destructor still removes the directory.
    auto refusing = std::make_optional<RefusingStore>();

    model->runBenchmark();
    // Both kinds of run are tried while the benchmark is busy. Neither may start, and the output
    // folder that is still absent at the end confirms it.
    model->run(false);
    model->run(true);
    EXPECT_FALSE(model->isRunning());
    ASSERT_TRUE(waitUntil([&] { return !model->isBenchmarking(); }));
    refusing.reset();
    ASSERT_TRUE(model->benchmarkResult());
    EXPECT_NE(model->benchmarkResult()->find(" fps in this class ("), std::string::npos) << *model->benchmarkResult();
    // The speed was shown but not kept, which proves that the store really did refuse the write.
    EXPECT_FALSE(Throughput::hasData());
    EXPECT_FALSE(fs::exists(dir / "out"));
}

} // namespace
