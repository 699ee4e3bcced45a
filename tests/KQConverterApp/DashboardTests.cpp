// The running and finished batch dashboards: which figures they show, from
// which model state, and what their buttons do to the model.
#include "AzulejoBar.hpp"
#include "ConvertDashboard.hpp"
#include "Dashboard.hpp"
#include "DoneDashboard.hpp"
#include "ModelFixture.hpp"

#include "raw/Estimator.hpp"

#include <QProgressBar>
#include <QPushButton>
#include <QtTest/QTest>

using namespace kq;
using namespace kq::test;
using namespace std::chrono_literals;

namespace {

// Hands the label's text over as std::string, so the checks can compare it with literals and gtest
// can print it when they fail.
std::string text(const QLabel* label) {
    return label->text().toStdString();
}

// Each test fills the model first and then builds the dashboard on it, so the first checks cover
// what the constructor draws. After a later change to the model, tests call settle() before they
// read the widgets again.
class DashboardTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        model = makeModel();
    }

    // Looks the widget up by object name and by type, through all levels of the view. gtest's
    // ASSERT macros need a function returning void, so a missing widget is reported with EXPECT
    // and its name, and the null pointer is still returned.
    template <typename T = QWidget>
    static T* child(const QWidget& view, const char* name) {
        T* found = view.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // A running automatic item with its three steps: backup done, RAW half way.
    static QueueItem runningAuto(const Path& url) {
        // The step fractions 1, 0.5 and 0 average 0.5, so the item as a whole is as far along as
        // its running step. The batch percentage test relies on that figure.
        QueueItem item = row(fakeClip(url));
        item.autoSettings = RawSettings{};
        item.steps = {{Text::key("wf.stepBackup"), {}, 1, AutoStep::State::done, {}},
                      {Text::key("wf.stepRaw"), {}, 0.5, AutoStep::State::running, {}},
                      {Text::key("wf.stepProxy"), {}, 0, AutoStep::State::waiting, {}}};
        return item;
    }

    // Held by the fixture, so it outlives the dashboards. Those are locals of the test bodies and
    // are built on a reference to it.
    std::unique_ptr<AppModel> model;
};

TEST_F(DashboardTest, AManualBatchShowsItsFractionAndTheCurrentClip) {
    QueueItem item = row(fakeClip("/clips/A001_C002_0412XY.NEV"));
    item.status = Text("12/100 · 12%");
    item.progress = 0.12;
    model->items.set({item});
    model->currentID.set(item.id());
    model->isRunning.set(true);
    // 0.999 tells the two ways of rounding apart: to the nearest it would read 100% with the batch
    // still running, rounded down it reads 99%. The tile bar is given the unrounded fraction.
    model->batchProgress.set(0.999);
    model->batchStarted.set(clock.now() - 3s);
    ConvertDashboard dash(*model);

    EXPECT_EQ(child<SymbolLabel>(dash, "title")->text(), "Converting");
    EXPECT_EQ(text(child<QLabel>(dash, "percent")), "99%");  // rounded down
    // isHidden() reports the widget's own hidden flag, not whether it is on screen, so these
    // checks work although the dashboard itself is not shown here.
    EXPECT_TRUE(child(dash, "clips")->isHidden());
    EXPECT_DOUBLE_EQ(child<AzulejoBar>(dash, "tiles")->fraction(), 0.999);
    // Before the first estimate: "measuring" and no finish time; no speed in the first 5 s.
    EXPECT_EQ(child<StatCell>(dash, "left")->value(), "measuring speed…");
    EXPECT_TRUE(child(dash, "finish")->isHidden());
    EXPECT_EQ(child<StatCell>(dash, "elapsed")->value(), "00:03");
    EXPECT_TRUE(child(dash, "speed")->isHidden());
    EXPECT_FALSE(child(dash, "current")->isHidden());
    EXPECT_EQ(text(child<QLabel>(dash, "clipName")), "A001_C002_0412XY.NEV");
    EXPECT_TRUE(child(dash, "step")->isHidden());
    // The bar counts in thousandths: a progress of 0.12 becomes 120.
    EXPECT_EQ(child<QProgressBar>(dash, "currentBar")->value(), 120);
    // The row has no eta yet, so the note falls back to its status text. Once an eta is set
    // further down, the note shows that instead.
    EXPECT_EQ(text(child<QLabel>(dash, "note")), item.status);
    EXPECT_EQ(text(child<QLabel>(dash, "footnote")),
              "The viewer comes back when the queue finishes or you press Stop.");

    // An estimate arrives and bytes finish: time left, finish time and speed show.
    const auto now = clock.now();
    // 125 s is two minutes and five seconds, hence "02:05". Added to the same instant that the
    // start time is counted from, it also gives the expected finish time.
    model->secondsLeft.set(125);
    model->batchStarted.set(now - 65s);
    // 1,000,000,000 bytes in 65 s are about 15.38 million bytes per second, shown with one decimal
    // as 15.4 MB/s. Sizes and speeds here use decimal units.
    model->batchDoneBytes.set(1'000'000'000);
    model->items.edit()[0].eta = Text("≈ 02:05");
    settle();
    EXPECT_EQ(child<StatCell>(dash, "left")->caption(), "Time left");
    EXPECT_EQ(child<StatCell>(dash, "left")->value(), "02:05");
    ASSERT_FALSE(child(dash, "finish")->isHidden());
    EXPECT_EQ(child<StatCell>(dash, "finish")->caption(), "Done around");
    EXPECT_EQ(child<StatCell>(dash, "finish")->value().toStdString(), timeOfDay(now + 125s));
    EXPECT_EQ(child<StatCell>(dash, "elapsed")->value(), "01:05");
    ASSERT_FALSE(child(dash, "speed")->isHidden());
    EXPECT_EQ(child<StatCell>(dash, "speed")->value(), "15.4 MB/s");  // 1 GB / 65 s
    EXPECT_EQ(text(child<QLabel>(dash, "note")), "≈ 02:05");
}

// While an automatic item is current, the percentage comes from the items: the finished clip
// counts 1, the running one 0.5, and 1.5 of 2 is 75%. The batch figure of 0.1 must not show
// through until there is no current clip.
TEST_F(DashboardTest, AnAutomaticRunCountsClipsAndShowsTheRunningStep) {
    QueueItem first = row(fakeClip("/card/A.NEV"));
    first.autoSettings = RawSettings{};
    first.state = QueueItem::State::done;
    const QueueItem second = runningAuto("/card/B.NEV");
    model->items.set({first, second});
    model->currentID.set(second.id());
    model->isRunning.set(true);
    model->batchProgress.set(0.1);  // a manual figure does not count while automatic items run
    ConvertDashboard dash(*model);

    EXPECT_EQ(text(child<QLabel>(dash, "percent")), "75%");  // one done, the other half way
    ASSERT_FALSE(child(dash, "clips")->isHidden());
    EXPECT_EQ(text(child<QLabel>(dash, "clips")), "1 of 2 clips");
    ASSERT_FALSE(child(dash, "step")->isHidden());
    EXPECT_EQ(text(child<QLabel>(dash, "stepLabel")), model->pipeline.currentStep()->label);
    // The check above compares the view with the pipeline, so both could agree on the wrong step.
    // This one pins the label to the RAW step, the one in the running state.
    EXPECT_NE(text(child<QLabel>(dash, "stepLabel")).find("RAW"), std::string::npos);
    EXPECT_EQ(text(child<QLabel>(dash, "stepPercent")), "50%");
    EXPECT_EQ(child<QProgressBar>(dash, "currentBar")->value(), 500);

    // Between two clips the current block goes and the manual figure takes over.
    model->currentID.set(std::nullopt);
    settle();
    EXPECT_TRUE(child(dash, "current")->isHidden());
    EXPECT_TRUE(child(dash, "clips")->isHidden());
    EXPECT_EQ(text(child<QLabel>(dash, "percent")), "10%");
    // With neither a current automatic clip nor a batch figure the percentage drops to zero; it
    // must not keep the last 10%.
    model->batchProgress.set(std::nullopt);
    settle();
    EXPECT_EQ(text(child<QLabel>(dash, "percent")), "0%");
}

TEST_F(DashboardTest, PausingTurnsTheTitleAndTheCurrentCellOrange) {
    QueueItem item = row(fakeClip("/clips/A.NEV"));
    model->items.set({item});
    model->currentID.set(item.id());
    model->isRunning.set(true);
    ConvertDashboard dash(*model);
    // The pointers are fetched once and read again after every change, so the dashboard has to
    // update these widgets in place; rebuilding them would leave the pointers dangling.
    auto* title = child<SymbolLabel>(dash, "title");
    auto* bar = child<AzulejoBar>(dash, "tiles");
    EXPECT_FALSE(bar->paused());
    // The normal title colour is taken from the palette rather than fixed, so the check holds
    // under whatever style the tests run with.
    EXPECT_EQ(title->colour(), dash.palette().color(QPalette::Highlight));

    model->isPaused.set(true);
    settle();
    EXPECT_EQ(title->text(), "Paused");
    EXPECT_EQ(title->colour(), systemOrange);
    EXPECT_TRUE(bar->paused());

    model->isPaused.set(false);
    settle();
    EXPECT_EQ(title->text(), "Converting");
    EXPECT_FALSE(bar->paused());
}

TEST_F(DashboardTest, TheClockFiguresMoveOnWhileTheModelIsQuiet) {
    model->isRunning.set(true);
    // 4.2 s lies between two whole seconds, so "00:04" shows that the fraction is cut off. The
    // first tick then carries the batch past the 5 s from which a speed is shown, and the second
    // one into the sixth second.
    model->batchStarted.set(clock.now() - 4200ms);
    model->batchDoneBytes.set(50'000'000);
    ConvertDashboard dash(*model);
    // The clock figures move on only while the dashboard is visible, so unlike the other tests
    // this one has to show it.
    dash.show();
    EXPECT_EQ(child<StatCell>(dash, "elapsed")->value(), "00:04");
    EXPECT_TRUE(child(dash, "speed")->isHidden());
    clock.advance(ConvertDashboard::tick);  // the speed shows once the batch has run for 5 s
    EXPECT_EQ(child<StatCell>(dash, "elapsed")->value(), "00:05");
    EXPECT_FALSE(child(dash, "speed")->isHidden());
    clock.advance(ConvertDashboard::tick);
    EXPECT_EQ(child<StatCell>(dash, "elapsed")->value(), "00:06");
    dash.hide();
    // Ten ticks would move the figure well past 00:06 if the dashboard still followed the clock,
    // so an unchanged reading means that hiding it stopped the updates.
    clock.advance(10 * ConvertDashboard::tick);  // no ticks while hidden
    EXPECT_EQ(child<StatCell>(dash, "elapsed")->value(), "00:06");
}

// The share of the sources is rounded first and then taken from 100. For 995 MB of 1 GB that is
// 99.5 %, rounded to 100, leaving 0; rounding the reduction of 0.5 % itself would give 1. Growth
// comes out negative, 120 % giving -20, and sources of zero bytes give 0 instead of a division by
// zero.
TEST(DoneDashboardMaths, ReductionIsRoundedHalvesAwayFromZero) {
    struct Case {
        uint64_t raw, sources;
        int r;
    } cases[] = {
        {400'000'000, 1'000'000'000, 60},
        {994'000'000, 1'000'000'000, 1},  // 99.4 % of the sources
        {995'000'000, 1'000'000'000, 0},  // 99.5 % rounds up to 100
        {1'200'000'000, 1'000'000'000, -20},
        {5, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(DoneDashboard::reduction(c.raw, c.sources), c.r) << c.raw;
}

TEST_F(DashboardTest, TheSummaryShowsDurationVolumeSpeedSizesAndSavings) {
    // Savings are about RAW alone: proxies have a size but no saving, and a RAW file that grew
    // shows its plain size. At 996 MB of 1 GB the reduction rounds to 0 %, so the percentage goes,
    // but the 4 MB saved still show.
    struct Case {
        const char* what;
        int clips, errors;
        uint64_t bytes, raw, proxy;
        // Duration in seconds. The speed is the source bytes divided by it: 1 GB in 100 s and 500
        // MB in 50 s both give 10.0 MB/s.
        double took;
        // Expected: the figures' values, empty for a hidden cell.
        std::string speed, rawSize, proxies, saved;
        // Whether the block of sizes shows as a whole. In the rows it is false where neither RAW
        // nor proxy bytes were counted.
        bool sizes;
    } cases[] = {
        {"RAW to 40 %", 3, 0, 1'000'000'000, 400'000'000, 0, 100, "10.0 MB/s", "400 MB  (\u221260%)", "", "600 MB",
         true},
        {"RAW larger than the sources", 1, 0, 1'000'000'000, 1'200'000'000, 0, 100, "10.0 MB/s", "1.20 GB", "", "",
         true},
        {"reduction below half a percent", 1, 0, 1'000'000'000, 996'000'000, 0, 100, "10.0 MB/s", "996 MB", "",
         "4.00 MB", true},
        {"proxies only", 2, 0, 500'000'000, 0, 200'000'000, 50, "10.0 MB/s", "", "200 MB", "", true},
        {"no outputs counted", 2, 0, 500'000'000, 0, 0, 5, "", "", "", "", false},
        {"every clip failed", 0, 2, 0, 0, 0, 30, "", "", "", "", false},
    };
    for (const auto& c : cases) {
        // Adds the row's description to every failure in this pass, since the checks below are
        // shared by all rows.
        SCOPED_TRACE(c.what);
        AppModel::BatchSummary s;
        s.clips = c.clips;
        s.errors = c.errors;
        s.bytes = c.bytes;
        s.rawBytes = c.raw;
        s.proxyBytes = c.proxy;
        s.finished = std::chrono::system_clock::now();
        // The start is counted back from the finish, so their difference is the wanted duration.
        // The cast is needed because seconds held as a double do not convert implicitly to the
        // clock's integer ticks.
        s.started = s.finished - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(c.took));
        // The model's own summary stays unset here: the figures have to come from the summary
        // handed to the constructor.
        DoneDashboard dash(*model, s);

        EXPECT_EQ(child<SymbolLabel>(dash, "title")->text(), "All done");
        EXPECT_EQ(child<SymbolLabel>(dash, "title")->colour(), systemGreen);
        EXPECT_EQ(text(child<QLabel>(dash, "percent")), "100%");
        EXPECT_EQ(child<AzulejoBar>(dash, "tiles")->fraction(), 1);
        EXPECT_EQ(text(child<QLabel>(dash, "converted")), std::to_string(c.clips) + " clips converted");
        EXPECT_EQ(child<StatCell>(dash, "took")->value().toStdString(), Estimator::format(c.took));
        EXPECT_EQ(child<StatCell>(dash, "finishedAt")->value().toStdString(), timeOfDay(s.finished));
        EXPECT_EQ(child<StatCell>(dash, "processed")->value().toStdString(), Estimator::format(c.bytes));
        // Turns a hidden cell into an empty string, so one comparison per figure covers both its
        // visibility and its value.
        auto shown = [&](const char* name) -> std::string {
            auto* cell = child<StatCell>(dash, name);
            return cell->isHidden() ? "" : cell->value().toStdString();
        };
        EXPECT_EQ(shown("speed"), c.speed);
        EXPECT_EQ(child(dash, "sizes")->isHidden(), !c.sizes);
        EXPECT_EQ(shown("rawSize"), c.rawSize);
        EXPECT_EQ(shown("proxySize"), c.proxies);
        EXPECT_EQ(shown("saved"), c.saved);
        auto* errors = child<SymbolLabel>(dash, "errors");
        EXPECT_EQ(errors->isHidden(), c.errors == 0);
        // The text below can name a fixed count because the one row with errors has two of them.
        if (c.errors) {
            EXPECT_EQ(errors->text(), "2 clips with errors (see the queue)");
            EXPECT_EQ(errors->colour(), systemOrange);
        }
    }
}

TEST_F(DashboardTest, TheButtonsReturnToTheViewerOrClearTheQueue) {
    model->items.set({row(fakeClip("/clips/A.NEV")), row(fakeClip("/clips/B.NEV"))});
    AppModel::BatchSummary s;
    s.clips = 2;
    s.started = std::chrono::system_clock::now() - 10s;
    s.finished = std::chrono::system_clock::now();
    // The summary goes to the model as well as to the dashboard: the view draws its own copy of
    // the figures, while the buttons are judged by what happens to the model's.
    model->summary.set(s);
    DoneDashboard dash(*model, s);
    auto* clear = child<QPushButton>(dash, "clearQueue");
    auto* viewer = child<QPushButton>(dash, "showViewer");
    EXPECT_EQ(clear->text(), "Clear queue");
    EXPECT_EQ(viewer->text(), "Show viewer");
    EXPECT_EQ(text(child<QLabel>(dash, "footnote")),
              "The viewer comes back when you clear the queue or add new clips.");

    // Going back to the viewer drops the summary but must leave both rows in the queue.
    QTest::mouseClick(viewer, Qt::LeftButton);
    EXPECT_FALSE(model->summary());
    EXPECT_EQ(model->items().size(), 2u);

    // The first click has cleared the summary, so it is put back; otherwise the last check would
    // pass whatever the second button did.
    model->summary.set(s);
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(model->items().empty());
    EXPECT_FALSE(model->summary());
}

TEST_F(DashboardTest, ALanguageChangeShowsAtOnce) {
    AppModel::BatchSummary s;
    s.clips = 1;
    s.started = s.finished = std::chrono::system_clock::now();
    // Both dashboards are built before the language changes, so the check is about texts already
    // on screen being replaced, not about new widgets picking up the language.
    DoneDashboard done(*model, s);
    model->isRunning.set(true);
    ConvertDashboard running(*model);
    model->setLanguage(AppLanguage::pt);
    settle();
    EXPECT_EQ(child<SymbolLabel>(done, "title")->text(), "Tudo concluído");
    EXPECT_EQ(child<QPushButton>(done, "clearQueue")->text(), "Limpar fila");
    EXPECT_EQ(child<SymbolLabel>(running, "title")->text(), "A converter");
    EXPECT_EQ(child<StatCell>(running, "left")->value(), "a medir velocidade…");
    // Goes back to English, the language the other tests here expect their texts in.
    model->setLanguage(AppLanguage::en);
}

} // namespace
