// The progress throttle, the speed meter and the learned time model of
// automatic queue items.
#include "ModelFixture.hpp"

#include <cmath>

using namespace kq;
using namespace kq::test;
using namespace std::chrono_literals;

namespace {

// Checks the three parts that decide how often progress is shown and how long work is said to
// take. The throttle and the meter are handed their time points, so the tests step through seconds
// without sleeping. The time model fits seconds against gigabytes from running sums, starts from a
// prior, and keeps what it learns in Defaults under a key for the kind of work. The tests set or
// read those sums directly, and work out the expected values by hand.
TEST(UIThrottleTest, OneReportPerClipEverySixteenHundredthsAndFinalsAlways) {
    UIThrottle throttle;
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(throttle.ready("/c/A.NEV", false, t0));
    EXPECT_FALSE(throttle.ready("/c/A.NEV", false, t0 + 100ms));
    EXPECT_TRUE(throttle.ready("/c/B.NEV", false, t0 + 100ms));  // per clip
    // The refused report at 100 ms did not move the clip's time: 200 ms are counted from the first
    // one, not 100 ms from the second.
    EXPECT_TRUE(throttle.ready("/c/A.NEV", false, t0 + 200ms));
    EXPECT_TRUE(throttle.ready("/c/A.NEV", true, t0 + 210ms));
    EXPECT_FALSE(throttle.ready("/c/A.NEV", false, t0 + 300ms));  // the final one counts as let through

    UIThrottle bounded;
    for (int i = 0; i < 64; ++i) bounded.ready("/c/" + std::to_string(i), false, t0);
    EXPECT_EQ(bounded.size(), 64u);
    // The throttle remembers at most 64 clips. One more clears them all and leaves just the
    // newcomer.
    bounded.ready("/c/64", false, t0);
    EXPECT_EQ(bounded.size(), 1u);
    EXPECT_TRUE(bounded.ready("/c/0", false, t0 + 1ms));  // forgotten with the rest
}

TEST(RateMeterTest, MeasuresOverWindowsOfASecondAndSmooths) {
    RateMeter meter;
    const auto t0 = SteadyClock::now();
    meter.update(10, t0);
    EXPECT_EQ(meter.fps, 0);
    // The count is taken over, but the window still starts at the first update with 10 frames.
    meter.update(20, t0 + 500ms);  // inside the first second: nothing measured
    EXPECT_EQ(meter.fps, 0);
    EXPECT_EQ(meter.done, 20);
    // (40 − 10) frames in 1.2 s give 25. As the first measurement it is taken whole, without
    // smoothing.
    meter.update(40, t0 + 1200ms);
    EXPECT_DOUBLE_EQ(meter.fps, 25);
    // This window alone gives 24 / 1.2 = 20, and smoothing makes 0.3 × 20 + 0.7 × 25 = 23.5.
    meter.update(64, t0 + 2400ms);
    EXPECT_NEAR(meter.fps, 23.5, 1e-9);
    meter.update(64, t0 + 4000ms);  // no new frames: kept
    EXPECT_NEAR(meter.fps, 23.5, 1e-9);

    // A pause restarts the window, so the paused time does not lower the speed.
    meter.restartWindow(t0 + 60s);
    // 25 frames in the one second since the restart. Without the restart they would be spread over
    // nearly a minute and drag the speed down.
    meter.update(89, t0 + 61s);
    EXPECT_NEAR(meter.fps, 0.3 * 25 + 0.7 * 23.5, 1e-9);
}

// Fits are kept in Defaults::standard(), so these tests need a fixture that starts with nothing
// stored under the model's key.
class QueueTimeModelTest : public ModelTest {};

TEST_F(QueueTimeModelTest, KindKeysNameTheSourceAndItsSteps) {
    WatchFolder folder;
    folder.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    folder.backupEnabled = true;
    folder.profileName = "UHD Q3";
    // The id is put in capitals, so its spelling does not split one folder's records. The fields
    // after it are backup, RAW with its profile, proxy with its profile, and staging; a step that
    // is off leaves its field empty.
    EXPECT_EQ(QueueTimeModel::kindKey(folder, false), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427|b|rUHD Q3||");
    folder.rawEnabled = false;
    folder.proxyEnabled = true;
    EXPECT_EQ(QueueTimeModel::kindKey(folder, true), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427|b||p|s");
    folder.proxyProfileName = "Proxy";
    EXPECT_EQ(QueueTimeModel::kindKey(folder, false), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427|b||pProxy|");
    EXPECT_EQ(QueueTimeModel::kindKey(std::nullopt, false), "-||r||");
}

TEST_F(QueueTimeModelTest, PriorsPredictFromTheKindOfWork) {
    auto source = [](bool backup, bool raw, bool proxy) {
        WatchFolder folder;
        folder.id = "A";
        folder.backupEnabled = backup;
        folder.rawEnabled = raw;
        folder.profileName = "P";
        folder.proxyEnabled = proxy;
        return folder;
    };
    struct Case {
        std::optional<WatchFolder> source;
        uint64_t bytes;
        double seconds;
    } cases[] = {
        {std::nullopt, 10'000'000'000, 43},                   // RAW only: 3 + 4 × 10
        {source(true, true, true), 2'000'000'000, 24},        // c = 10.5
        {source(true, false, false), 2'000'000'000, 11},      // 2.5 raised to 4
        {source(true, true, false), 1'000'000'000, 9.5},      // c = 6.5
        {source(false, true, true), 0, 3},                    // the prior's intercept
    };
    for (const Case& c : cases) {
        QueueTimeModel model(c.source, false);
        // The expected values are 3 s plus c per gigabyte, with c adding 2.5 for backup, 4 for RAW
        // and 4 for proxy, and at least 4 in all. All three steps on 2 GB give 3 + 10.5 × 2 = 24.
        EXPECT_NEAR(model.predict(c.bytes), c.seconds, 1e-9) << model.key;
    }
    EXPECT_FALSE(Defaults::standard().data(QueueTimeModel::defaultsKey));  // priors are not stored
}

TEST_F(QueueTimeModelTest, RecordsDecayAreStoredAndReloaded) {
    QueueTimeModel model(std::nullopt, false);
    model.record(1'000'000'000, 0.2);    // too short
    model.record(1'000'000'000, 21600);  // too long
    EXPECT_FALSE(Defaults::standard().data(QueueTimeModel::defaultsKey));
    EXPECT_EQ(model.n, 2);

    model.record(4'000'000'000, 30);
    // Each record first shrinks the old sums by 0.985 and then adds the new sample, so the two
    // samples the prior stands for become 1.97 + 1 = 2.97.
    EXPECT_NEAR(model.n, 0.985 * 2 + 1, 1e-12);
    EXPECT_NEAR(model.sx, 0.985 * 2.1 + 4, 1e-12);
    QueueTimeModel reloaded(std::nullopt, false);
    EXPECT_EQ(reloaded.n, model.n);
    EXPECT_EQ(reloaded.sxy, model.sxy);
    EXPECT_EQ(QueueTimeModel(std::nullopt, true).n, 2);  // staged work learns apart

    for (int i = 0; i < 300; ++i) model.record(4'000'000'000, 30);
    // With each record adding 1 after the decay, n nears 1 / 0.015, about 66.7. After these 300 it
    // is about 66.
    EXPECT_NEAR(model.n, 1 / (1 - 0.985), 1.0);  // the prior's weight has faded
}

TEST_F(QueueTimeModelTest, UnusableFitsFallBackToTheMeanRateAndInterceptsAreClamped) {
    QueueTimeModel model(std::nullopt, false);
    // Every sample at one size: no slope, seconds per gigabyte of the sums.
    model.n = 5, model.sx = 10, model.sy = 100, model.sxx = 20, model.sxy = 200;
    // Here n · sxx − sx² = 5 × 20 − 10² = 0, which would be the divisor of the slope. The mean
    // rate 100 / 10 = 10 s per GB takes over.
    EXPECT_NEAR(model.predict(3'000'000'000), 30, 1e-9);
    model.sx = 0, model.sy = 0, model.n = 0, model.sxx = 0, model.sxy = 0;
    EXPECT_NEAR(model.predict(2'000'000'000), 10, 1e-9);  // nothing at all: 5 s per GB
    EXPECT_EQ(model.predict(0), 0);

    // seconds = 45 + 10 x and = −5 + 10 x fitted from two exact points.
    for (double intercept : {45.0, -5.0}) {
        // The two points lie at 1 and 3 GB; for the intercept 45 they are 55 s and 75 s, giving a
        // slope of 10.
        double y1 = intercept + 10, y2 = intercept + 30;
        model.n = 2, model.sx = 4, model.sy = y1 + y2, model.sxx = 1 + 9, model.sxy = y1 + 3 * y2;
        EXPECT_NEAR(model.predict(0), std::clamp(intercept, 0.0, 30.0), 1e-9);
        // Clamping the intercept to 0…30 leaves the slope as it is: 2 GB take 30 + 20 = 50 s in
        // the first case and 0 + 20 in the second.
        EXPECT_NEAR(model.predict(2'000'000'000), std::clamp(intercept, 0.0, 30.0) + 20, 1e-9);
    }
}

TEST_F(QueueTimeModelTest, DamagedStoredFitsGiveThePrior) {
    const std::string key = QueueTimeModel::kindKey(std::nullopt, false);
    // Too few numbers, a string among the numbers, and no array at all: each must be turned down
    // whole, not read in part.
    for (const auto& bad : {Defaults::Json::array({1, 2, 3, 4}), Defaults::Json::array({1, 2, 3, 4, "5"}),
                            Defaults::Json("x")}) {
        Defaults::standard().setData(QueueTimeModel::defaultsKey, {{key, bad}});
        EXPECT_NEAR(QueueTimeModel(std::nullopt, false).predict(10'000'000'000), 43, 1e-9);
    }
}

} // namespace
