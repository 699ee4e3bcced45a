// The main window's content: the mode bar and its one settings pane, the
// status bar's items, the language menu and the two sheets.
#include "ContentView.hpp"
#include "Controls.hpp"
#include "Dashboard.hpp"
#include "LanguagePicker.hpp"
#include "ShellFixture.hpp"

#include "loc/AppInfo.hpp"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <utility>

using namespace kq;
using namespace kq::test;

namespace {

using ContentViewTest = ShellTest;

// An automatic item, current and halfway through its first of two steps.
QueueItem runningAuto(const Path& url) {
    QueueItem it = row(fakeClip(url));
    // The settings are what makes the row an automatic item; without them it would count as a
    // manual one.
    it.autoSettings = RawSettings{};
    // With the first step at 0.5 and the second not begun, the item as a whole stands at (0.5 + 0)
    // / 2 = 0.25.
    it.steps = {{Text::key("wf.stepRaw"), {}, 0.5, AutoStep::State::running, {}},
                {Text::key("wf.stepProxy"), {}, 0, AutoStep::State::waiting, {}}};
    return it;
}

TEST(PercentText, RoundsDownOnlyWhatLiesBelow) {
    // Plain rounding down is not enough: 29 / 100.0 times 100 gives a little less than 29 in
    // floating point and would read 28%. Yet 0.999 must stay at 99%, so that 100% appears only
    // when all is done. Values outside 0 to 1 are brought to the nearer end, and a NaN reads as
    // 0%.
    const std::pair<double, std::string> cases[] = {
        {0.999, "99%"}, {1.0, "100%"}, {0.0, "0%"},     {0.256, "25%"},       {29 / 100.0, "29%"},
        {57 / 100.0, "57%"}, {1.5, "100%"}, {-0.2, "0%"}, {std::nan(""), "0%"}, {0.0099, "0%"},
    };
    for (const auto& [fraction, text] : cases) EXPECT_EQ(percentText(fraction), text) << fraction;
}

TEST_F(ContentViewTest, StatusBarShowsOneProgressAtATime) {
    auto model = makeModel();
    // Empties the log first, as any line in it would show the last log line that is expected to be
    // hidden here.
    model->log.set({});
    ContentView view(*model);
    // The window is never shown in this test, so isVisible would be false for every child.
    // isHidden tells which ones were hidden on purpose.
    auto hidden = [&](const char* name) { return child(view, name)->isHidden(); };
    EXPECT_TRUE(hidden("autoProgress"));
    EXPECT_TRUE(hidden("batchProgress"));
    EXPECT_TRUE(hidden("update"));
    EXPECT_TRUE(hidden("lastLog"));
    EXPECT_FALSE(hidden("statusLine"));

    model->batchProgress.set(0.999);
    settle();
    EXPECT_TRUE(hidden("autoProgress"));
    EXPECT_FALSE(hidden("batchProgress"));
    EXPECT_EQ(child<QLabel>(view, "batchPercent")->text(), "99%");
    EXPECT_EQ(child(view, "batchProgress")->toolTip(), "Progress of the whole queue");

    // Automatic progress replaces the manual one.
    model->items.set({runningAuto("/c/A.NEV"), row(fakeClip("/c/B.NEV"))});
    model->currentID.set(Path("/c/A.NEV"));
    model->queueETA.set("~2 min left");
    settle();
    EXPECT_FALSE(hidden("autoProgress"));
    // The model still holds the batch progress of 0.999; the automatic item alone makes the view
    // hide it.
    EXPECT_TRUE(hidden("batchProgress"));
    // Only automatic items are counted: B is a manual row, so the total is 1 although two clips
    // are queued.
    EXPECT_EQ(child<QLabel>(view, "queueTotal")->text(), "Queue: 0 of 1 clips");
    EXPECT_EQ(child<QLabel>(view, "autoPercent")->text(), "25%");
    EXPECT_EQ(child<QLabel>(view, "stepLabel")->text(), "Step 1 of 2 · RAW");
    EXPECT_EQ(child<QLabel>(view, "queueETA")->text(), "~2 min left");
    // The bar counts in thousandths, so 0.25 stands at 250.
    EXPECT_EQ(child<QProgressBar>(view, "autoBar")->value(), 250);
}

TEST_F(ContentViewTest, StatusLineIsCutInTheMiddleAndTheLastLogLineShows) {
    auto model = makeModel();
    ContentView view(*model);
    // The view has to be wide enough and shown, since the layout gives the labels their real
    // widths only then.
    view.resize(1400, 800);
    view.show();
    // The 200 letters are far wider than the label, so the text has to be cut. Its start and its
    // end both have to survive, which a cut at the end would not allow.
    model->statusLine.set("Converting " + std::string(200, 'a') + " end");
    model->log.set({Text("first"), Text("second line")});
    settle();
    auto* status = child<ElidedLabel>(view, "statusLine");
    EXPECT_EQ(status->width(), 300);
    EXPECT_TRUE(status->shownText().endsWith(" end"));
    EXPECT_TRUE(status->shownText().startsWith("Converting"));
    EXPECT_FALSE(child(view, "lastLog")->isHidden());
    EXPECT_EQ(child<QLabel>(view, "lastLog")->text(), "second line");
}

TEST_F(ContentViewTest, UpdateButtonAppearsAtOnceAndDownloads) {
    auto model = makeModel();
    ContentView view(*model);
    model->updateAvailable.set("2.1");
    settle();
    auto* update = child<QPushButton>(view, "update");
    EXPECT_FALSE(update->isHidden());
    EXPECT_TRUE(update->text().endsWith("Update to 2.1"));
    EXPECT_EQ(update->toolTip().toStdString(), L("upd.availableInfo", {AppInfo::version()}));
    update->click();
    ASSERT_EQ(peers->opened.size(), 1u);
    EXPECT_EQ(peers->opened[0].rfind("https://", 0), 0u);
}

TEST_F(ContentViewTest, ModeBarSwitchesTheOnlySettingsPane) {
    auto model = makeModel();
    model->tab.set(Tab::raw);
    ContentView view(*model);
    auto* column = child(view, "settingsColumn");
    // Takes only the direct children, so the controls inside a pane do not count and the list
    // stands for the panes themselves.
    auto panes = [&] { return column->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly); };
    const auto before = panes();
    EXPECT_TRUE(child<QAbstractButton>(view, "tab.raw")->isChecked());
    EXPECT_EQ(child<QAbstractButton>(view, "tab.h265")->text(), "H.265");

    QTest::mouseClick(child<QAbstractButton>(view, "tab.rewrap"), Qt::LeftButton);
    // The click changes the model at once; the pane is looked at only after settle.
    EXPECT_EQ(model->tab(), Tab::rewrap);
    settle();
    const auto after = panes();
    EXPECT_EQ(after.size(), before.size());  // the old pane went, the new one came
    EXPECT_NE(after, before);

    // The other direction: a tab set in the model has to move the checked button without a click.
    model->tab.set(Tab::h265);
    settle();
    EXPECT_TRUE(child<QAbstractButton>(view, "tab.h265")->isChecked());
}

TEST_F(ContentViewTest, LanguageMenuSwitchesEveryText) {
    auto model = makeModel();
    ContentView view(*model);
    auto* button = child<QToolButton>(view, "languageMenu");
    // Only the end is compared, because other text may stand before the language's name.
    EXPECT_TRUE(button->text().endsWith("English"));
    const auto actions = button->menu()->actions();
    ASSERT_EQ(actions.size(), 6);
    EXPECT_EQ(actions[0]->text(), "&Português");
    EXPECT_FALSE(actions[0]->icon().isNull());
    EXPECT_FALSE(actions[0]->isCheckable());
    actions[4]->trigger();
    settle();
    EXPECT_EQ(model->language(), AppLanguage(AppLanguage::de));
    EXPECT_TRUE(button->text().endsWith("Deutsch"));
    // L reads in the language of the moment, so this holds only if the label was rewritten in
    // German after the switch.
    EXPECT_EQ(child<QLabel>(view, "statusLine")->text().toStdString(), L("status.ready"));
    EXPECT_EQ(AppLanguage::stored(), AppLanguage(AppLanguage::de));
}

TEST_F(ContentViewTest, SheetsFollowTheirModelFlags) {
    auto model = makeModel();
    // The flag is set before the view exists, so the view has to look at it when it is shown and
    // not just wait for a change.
    model->showLanguagePicker.set(true);
    ContentView view(*model);
    EXPECT_EQ(view.findChild<LanguagePicker*>(), nullptr);  // not before the window shows
    view.show();
    auto* picker = view.findChild<LanguagePicker*>();
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->isVisible());
    QTest::mouseClick(picker->findChild<QPushButton*>("continue"), Qt::LeftButton);
    EXPECT_FALSE(model->showLanguagePicker());
    // The click clears the flag at once, but the picker itself is gone only after the pending
    // events have run.
    settle();
    EXPECT_EQ(view.findChild<LanguagePicker*>(), nullptr);

    // Each opening makes a new preview sheet; dismissing it clears the flag.
    model->showPreview.set(true);
    settle();
    auto* sheet = view.findChild<QDialog*>();
    ASSERT_NE(sheet, nullptr);
    // The user's way out of the sheet: the dialog closes first and the flag has to follow.
    sheet->reject();
    EXPECT_FALSE(model->showPreview());
    settle();
    EXPECT_EQ(view.findChild<QDialog*>(), nullptr);
    model->showPreview.set(true);
    settle();
    ASSERT_NE(view.findChild<QDialog*>(), nullptr);
    // The reverse way: the model clears the flag and the open sheet has to go.
    model->showPreview.set(false);
    settle();
    EXPECT_EQ(view.findChild<QDialog*>(), nullptr);
}

} // namespace
