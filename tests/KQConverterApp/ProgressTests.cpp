// Progress reports as the queue shows them, the paused mark, the batch's
// remaining time, and the summary of a finished batch.
#include "ModelFixture.hpp"

#include "raw/Estimator.hpp"

using namespace kq;
using namespace kq::test;

namespace {

using ProgressTest = ModelTest;

// Drives the model's progress() by hand, with no conversion running, and reads back what the queue
// would show. A test fills items, names the current clip and, where needed, sets the batch fields
// and the speed meter itself, then sends a report for one path. That report sets the status,
// fraction and remaining time of the matching row, and the batch figures follow from the same
// call. The last test instead sets item states directly and checks how announceDone() sums them
// up.
TEST_F(ProgressTest, ReportsBecomeStatusAndProgressOfTheirItem) {
    auto model = makeModel();
    model->items.set({row(fakeClip("/c/A.NEV", 1000, 300)), row(fakeClip("/c/B.NEV"))});
    model->currentID.set(Path("/c/A.NEV"));
    model->progress("/c/A.NEV", 30, 300);
    EXPECT_EQ(model->items()[0].status, "30/300 · 10%");
    EXPECT_DOUBLE_EQ(model->items()[0].progress, 0.1);
    EXPECT_EQ(model->items()[0].eta, "measuring speed…");

    // Batch progress is the total less the frames still to do: with nothing pending and 180 of 300
    // frames left in this clip, (300 − 180) / 300 = 0.4.
    model->isRunning.set(true);
    model->batchTotalFrames = 300;
    model->progress("/c/A.NEV", 120, 300);
    // The batch moves with the clip before any speed is measured.
    EXPECT_DOUBLE_EQ(*model->batchProgress(), 0.4);
    EXPECT_EQ(model->items()[0].eta, "measuring speed…");
    model->progress("/c/A.NEV", 30, 300);
    model->isRunning.set(false);

    model->progress("/c/B.NEV", 5, 0);  // a total of 0 counts as 1
    EXPECT_EQ(model->items()[1].status, "5/0 · 500%");
    EXPECT_EQ(model->items()[1].eta, "");  // not the current clip
    model->progress("/c/gone.NEV", 1, 2);  // nothing to change
    EXPECT_EQ(model->items().size(), 2u);

    model->isPaused.set(true);
    model->progress("/c/A.NEV", 40, 300);
    EXPECT_EQ(model->items()[0].status, "⏸ 40/300 · 13%");
    // setStatus() stores the text as given even while paused; the paused mark comes from
    // progress().
    model->setStatus("/c/A.NEV", Text("✓ 12.3 MB"), 1.0);
    EXPECT_EQ(model->items()[0].status, "✓ 12.3 MB");
}

TEST_F(ProgressTest, StepPrefixesMoveTheNamedStep) {
    auto model = makeModel();
    QueueItem item = row(fakeClip("/c/A.NEV"));
    // Having autoSettings is what makes a row an automatic item, the kind that carries steps.
    item.autoSettings = RawSettings{};
    item.steps = {AutoStep{Text::key("wf.stepBackup"), {}, 1, AutoStep::State::done, {}},
                  AutoStep{Text::key("wf.stepProxy"), {}, 0, AutoStep::State::running, {}}};
    model->items.set({item});
    // The fourth argument is the step's text key. It picks the step to move, here to 12/240 =
    // 0.05, and its translation heads the status. The finished backup step keeps its 1.
    model->progress("/c/A.NEV", 12, 240, Text::key("wf.stepProxy"));
    EXPECT_EQ(model->items()[0].status, "Proxy · 12/240 · 5%");
    EXPECT_DOUBLE_EQ(model->items()[0].steps[1].progress, 0.05);
    EXPECT_EQ(model->items()[0].steps[1].state, AutoStep::State::running);
    EXPECT_DOUBLE_EQ(model->items()[0].steps[0].progress, 1);
}

TEST_F(ProgressTest, MeasuredSpeedGivesClipAndBatchRemainingTimes) {
    auto model = makeModel();
    model->items.set({row(fakeClip("/c/A.NEV", 1000, 300)), row(fakeClip("/c/B.NEV", 1000, 600))});
    model->currentID.set(Path("/c/A.NEV"));
    // The second path has no row in the queue, so it adds no frames to what is left.
    model->batchPending = {"/c/B.NEV", "/c/removed.NEV"};
    // The two rows hold 900 frames, so the other 100 count as already converted.
    model->batchTotalFrames = 1000;
    model->batchLabel = Text("RAW conversion of 3 clips…");
    // A speed of 9.96 is shown with one decimal, as 10.0, while 10.4 further down is shown as
    // plain 10.
    model->meter.fps = 9.96;
    model->meter.lastT = SteadyClock::now();  // inside the window: the speed stays
    model->progress("/c/A.NEV", 100, 300);
    EXPECT_EQ(model->items()[0].eta, "10.0 fps · " + Estimator::format(200 / 9.96) + " left");
    ASSERT_TRUE(model->batchProgress());
    EXPECT_NEAR(*model->batchProgress(), 0.2, 1e-12);  // (1000 − 600 − 200) / 1000
    // The batch's time is the 200 frames left in this clip plus the 600 of the pending one, at the
    // measured speed: about 80 s.
    EXPECT_NEAR(*model->secondsLeft(), (200 + 600) / 9.96, 1e-9);
    EXPECT_EQ(model->statusLine(), "RAW conversion of 3 clips… · ~" + Estimator::format(800 / 9.96) + " left in total");

    model->meter.fps = 10.4;
    // While paused, a report still renews the clip's own remaining time but must leave the status
    // line alone, or "Paused" would be overwritten.
    model->isPaused.set(true);
    model->statusLine.set("Paused");
    model->progress("/c/A.NEV", 110, 300);
    EXPECT_EQ(model->items()[0].eta.render().substr(0, 7), "10 fps ");
    EXPECT_EQ(model->statusLine(), "Paused");

    model->clearETA();
    EXPECT_EQ(model->items()[0].eta, "");
    EXPECT_TRUE(model->batchPending.empty());
    EXPECT_FALSE(model->batchProgress());
}

TEST_F(ProgressTest, AutomaticItemsHandTheirRemainingTimeToTheAutomaticRuns) {
    auto model = makeModel();
    QueueItem item = row(fakeClip("/c/A.NEV", 2'000'000'000));
    // Two gigabytes under the prior give 3 + 4 × 2 = 11 s.
    item.autoSettings = RawSettings{};
    model->items.set({item});
    model->currentID.set(Path("/c/A.NEV"));
    model->pipeline.queueModel = QueueTimeModel(std::nullopt, false);  // the prior: 3 s + 4 s per GB
    // The clip starts at the fixture clock's present time, so no elapsed time is taken off the 11
    // s.
    model->pipeline.autoClipStarted = clock.now();
    // At 20 fps the 90 frames left would take 4.5 s, so the 11 s expected below can't have come
    // from the meter.
    model->meter.fps = 20;
    model->meter.lastT = SteadyClock::now();
    model->statusLine.set("watching");
    model->progress("/c/A.NEV", 10, 100);
    ASSERT_TRUE(model->secondsLeft());
    EXPECT_NEAR(*model->secondsLeft(), 11, 1e-9);  // the queue's time model, not the clip's frames
    EXPECT_EQ(model->queueETA(), "~" + Estimator::format(*model->secondsLeft()) + " left in total");
    EXPECT_EQ(model->statusLine(), "watching");
}

TEST_F(ProgressTest, SummaryCountsFinishedAndFailedItemsOfTheBatch) {
    auto model = makeModel();
    const std::vector<QueueItem> rows = {row(fakeClip("/c/A.NEV", 100)), row(fakeClip("/c/B.NEV", 200)),
                                         row(fakeClip("/c/C.NEV", 400)), row(fakeClip("/c/D.NEV", 800)),
                                         row(fakeClip("/c/E.NEV", 1600))};
    model->items.set(rows);
    EXPECT_FALSE(model->makeSummary());  // no batch started
    model->batchStarted.set(std::chrono::system_clock::now());
    // The last path has no row; it must count neither as a finished clip nor as an error.
    model->batchURLs = {"/c/A.NEV", "/c/B.NEV", "/c/C.NEV", "/c/D.NEV", "/c/removed.NEV"};
    EXPECT_FALSE(model->makeSummary());  // nothing done or failed
    auto& items = model->items.edit();
    items[0].state = QueueItem::State::done;
    items[1].state = QueueItem::State::changed;
    items[2].state = QueueItem::State::failed;
    // A stopped clip is counted on neither side, which is why four batch rows give one clip and
    // two errors.
    items[3].state = QueueItem::State::stopped;
    items[4].state = QueueItem::State::done;  // not in the batch
    model->batchRawBytes = 77;

    // Counting does not depend on the interface language.
    model->setLanguage(AppLanguage::de);
    model->announceDone();
    model->setLanguage(AppLanguage::en);
    ASSERT_TRUE(model->summary());
    EXPECT_EQ(model->summary()->clips, 1);
    EXPECT_EQ(model->summary()->errors, 2);  // failed, and changed under its run
    // Just the finished clip's 100 bytes: failed, changed and stopped rows add nothing, nor does
    // the finished row outside the batch.
    EXPECT_EQ(model->summary()->bytes, 100u);
    EXPECT_EQ(model->summary()->rawBytes, 77u);
    EXPECT_EQ(model->summary()->proxyBytes, 0u);
    EXPECT_EQ(model->summary()->started, *model->batchStarted());
    EXPECT_EQ(peers->attention, 1);
}

} // namespace
