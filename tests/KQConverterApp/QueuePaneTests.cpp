// The queue pane: which commands it offers and when, what they do to the model,
// the list and its selection, the totals footer and dropped files.
#include "Looks.hpp"
#include "QueuePane.hpp"
#include "QueueRow.hpp"

#include "ModelFixture.hpp"
#include "RenderGate.hpp"

#include "raw/Estimator.hpp"
#include "raw/Profiles.hpp"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace kq;
using namespace kq::test;

namespace {

// Runs the pane on a live model and checks both directions between them. Changes to the model are
// followed by settle() before the widgets are read, while clicks, keys and drops go in through the
// widgets and are checked on the model. Widgets are looked up by object name, so those names are
// part of what the tests rely on. Conversions are not started: startControl() and endControl()
// stand in for a run where the running face is wanted. The later groups check what layout and
// painting produce: row heights, column positions and colours.
class QueuePaneTest : public ModelTest {
protected:
    // Overriding SetUp() replaces the base's, so it has to be called here, before the model is
    // made.
    void SetUp() override {
        ModelTest::SetUp();
        model = makeModel();
        pane = std::make_unique<QueuePane>(*model);
    }

    QPushButton* button(const char* name) const { return pane->findChild<QPushButton*>(name); }
    // The name must belong to a label in the pane, since the result of findChild() is used without
    // a null check; shown() has the same condition.
    QString text(const char* name) const { return pane->findChild<QLabel*>(name)->text(); }
    // isHidden() speaks of the widget's own flag. isVisible() would be false for every child until
    // the pane itself is shown, and many tests don't show it.
    bool shown(const char* name) const { return !pane->findChild<QWidget*>(name)->isHidden(); }
    QListWidget* list() const { return pane->findChild<QListWidget*>("queueList"); }
    // The cast is unchecked: it relies on the list holding a QueueRow for each item, and the index
    // must be below count().
    QueueRow* rowWidget(int at) const { return static_cast<QueueRow*>(list()->itemWidget(list()->item(at))); }

    // Manual clips a.NEV, b.NEV, … of 1000 bytes and 4 s each.
    std::vector<Path> queue(int count) {
        std::vector<QueueItem> items;
        std::vector<Path> ids;
        for (int i = 0; i < count; ++i) {
            // The names just have to differ. A queue of 40 runs past the letter z, which is fine
            // as long as a test does not read those names.
            ids.push_back(dir / (std::string(1, char('a' + i)) + ".NEV"));
            items.push_back(row(fakeClip(ids.back())));
        }
        // Replaces the whole queue, so a second call in one test starts over with rows from a.NEV
        // on.
        model->items.set(items);
        settle();
        return ids;
    }
    void select(const std::set<Path>& ids) {
        model->selection.set(ids);
        settle();
    }
    // Key presses and focus need an active window, so tests that send keys call this first. It
    // returns void because ASSERT_TRUE can't be used in a function that returns a value.
    void activate() {
        pane->show();
        QApplication::setActiveWindow(pane.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(pane.get(), int(std::chrono::milliseconds(hangDeadline).count())));
    }

    // The pane holds on to the model by reference. Members are destroyed in reverse order, so the
    // model has to be declared first to outlive it.
    std::unique_ptr<AppModel> model;
    std::unique_ptr<QueuePane> pane;
};

TEST_F(QueuePaneTest, EmptyQueue) {
    settle();
    EXPECT_EQ(text("queueTitle"), "Queue · 0 clips");
    // With no rows each of these commands would have nothing to act on, the preview included.
    for (const char* name :
         {"previewButton", "removeSelectedButton", "clearButton", "runSelectedButton", "runAllButton"})
        EXPECT_FALSE(button(name)->isEnabled()) << name;
    EXPECT_EQ(button("runSelectedButton")->text(), "Convert selected (0)");
    EXPECT_TRUE(shown("dropHint"));
    EXPECT_EQ(text("dropHint"), "Drop .R3D or .NEV files, or whole folders");
    EXPECT_FALSE(shown("pauseButton"));
    EXPECT_FALSE(shown("stopButton"));
    EXPECT_EQ(list()->count(), 0);
}

TEST_F(QueuePaneTest, ConvertButtonsNeedAnOutputFolderOrAWaitingAutomaticItem) {
    const auto ids = queue(3);
    EXPECT_EQ(text("queueTitle"), "Queue · 3 clips");
    EXPECT_FALSE(shown("dropHint"));
    EXPECT_FALSE(button("runSelectedButton")->isEnabled());
    EXPECT_FALSE(button("runAllButton")->isEnabled());

    // Convert all needs just the folder, while Convert selected needs a selected manual clip as
    // well.
    model->outputFolder.set(dir.path());
    settle();
    EXPECT_FALSE(button("runSelectedButton")->isEnabled());  // nothing selected
    EXPECT_TRUE(button("runAllButton")->isEnabled());
    select({ids[0], ids[2]});
    EXPECT_EQ(button("runSelectedButton")->text(), "Convert selected (2)");
    EXPECT_TRUE(button("runSelectedButton")->isEnabled());

    // An automatic item counts for neither button's manual targets, but while it
    // waits Convert all stays open without a folder.
    auto items = model->items();
    for (auto& item : items) item.autoSettings = RawSettings{};
    // One item is done and two still wait, so Convert all is open although the folder is taken
    // away below.
    items[0].state = QueueItem::State::done;
    model->items.set(items);
    model->outputFolder.set(std::nullopt);
    select({ids[0]});
    EXPECT_EQ(button("runSelectedButton")->text(), "Convert selected (0)");
    EXPECT_FALSE(button("runSelectedButton")->isEnabled());
    EXPECT_TRUE(button("runAllButton")->isEnabled());
    // With the last two done nothing waits any more, and without a folder Convert all closes.
    items[1].state = items[2].state = QueueItem::State::done;
    model->items.set(items);
    settle();
    EXPECT_FALSE(button("runAllButton")->isEnabled());
}

TEST_F(QueuePaneTest, ListSelectionIsTheModelSelection) {
    const auto ids = queue(3);
    EXPECT_EQ(list()->count(), 3);
    // Selecting in the list reaches the model at once: it is checked before settle(), which just
    // the buttons need.
    list()->item(1)->setSelected(true);
    EXPECT_EQ(model->selection(), std::set<Path>{ids[1]});
    settle();
    EXPECT_TRUE(button("removeSelectedButton")->isEnabled());

    select({ids[0], ids[2]});
    EXPECT_TRUE(list()->item(0)->isSelected());
    EXPECT_FALSE(list()->item(1)->isSelected());
    EXPECT_TRUE(list()->item(2)->isSelected());
    EXPECT_EQ(model->selection(), (std::set<Path>{ids[0], ids[2]}));  // setting the list did not write back less
}

TEST_F(QueuePaneTest, PreviewOpensTheFirstSelectedOrFirstItem) {
    Gate gate;  // renders the sheet asks for pass at once
    gate.release();
    // The renderer has to be swapped before the first click, or that preview would go to the
    // model's own one.
    model->previews.render = gate.renderer();
    auto rendered = [&] { return waitUntil([&] { return !model->previewBusy(); }); };
    const auto ids = queue(3);
    QTest::mouseClick(button("previewButton"), Qt::LeftButton);
    ASSERT_TRUE(rendered());
    ASSERT_TRUE(model->previewItem());
    EXPECT_EQ(model->previewItem()->id(), ids[0]);
    EXPECT_TRUE(model->showPreview());

    select({ids[2], ids[1]});
    settle();
    QTest::mouseClick(button("previewButton"), Qt::LeftButton);
    EXPECT_EQ(model->previewItem()->id(), ids[1]);  // queue order, not order of choosing
    ASSERT_TRUE(rendered());

    // A busy preview closes the button, but double click and Return take another way to the
    // preview and are tried while the flag is set.
    model->previewBusy.set(true);
    settle();
    EXPECT_FALSE(button("previewButton")->isEnabled());
    // A double click still opens, and Return does too.
    model->previewItem.set(std::nullopt);
    select({ids[2]});
    // The signal is emitted directly, so this covers the pane's handler alone; real mouse events
    // on a row are tested further down.
    emit list()->itemDoubleClicked(list()->item(2));
    ASSERT_TRUE(model->previewItem());
    EXPECT_EQ(model->previewItem()->id(), ids[2]);
    select({ids[1]});
    activate();
    list()->setFocus();
    QTest::keyClick(list(), Qt::Key_Return);
    EXPECT_EQ(model->previewItem()->id(), ids[1]);
    model->showPreview.set(false);
}

TEST_F(QueuePaneTest, RemovingKeepsTheClipBeingConverted) {
    auto ids = queue(4);
    select({ids[1]});
    // Removing the selected clip also empties the selection, so no path without a row stays behind
    // in it.
    QTest::mouseClick(button("removeSelectedButton"), Qt::LeftButton);
    settle();
    ASSERT_EQ(model->items().size(), 3u);
    EXPECT_EQ(list()->count(), 3);
    EXPECT_TRUE(model->selection().empty());

    // The row's own button.
    rowWidget(2)->findChild<QToolButton*>("removeButton")->click();
    settle();
    ASSERT_EQ(model->items().size(), 2u);
    EXPECT_EQ(model->items()[0].id(), ids[0]);
    EXPECT_EQ(model->items()[1].id(), ids[2]);

    // The clip under conversion can't be removed: its own button is disabled, and the Delete key
    // and Clear pass over it even when it is selected.
    model->currentID.set(ids[0]);
    settle();
    EXPECT_FALSE(rowWidget(0)->findChild<QToolButton*>("removeButton")->isEnabled());
    EXPECT_TRUE(rowWidget(1)->findChild<QToolButton*>("removeButton")->isEnabled());
    select({ids[0], ids[2]});
    activate();
    list()->setFocus();
    QTest::keyClick(list(), Qt::Key_Delete);
    settle();
    ASSERT_EQ(model->items().size(), 1u);
    EXPECT_EQ(model->items()[0].id(), ids[0]);
    queue(2);
    // Clear must keep the current clip wherever it stands, so this time it is the second row and
    // b.NEV is what remains.
    model->currentID.set(model->items()[1].id());
    QTest::mouseClick(button("clearButton"), Qt::LeftButton);
    settle();
    ASSERT_EQ(model->items().size(), 1u);
    EXPECT_EQ(list()->count(), 1);
    EXPECT_EQ(rowWidget(0)->findChild<QLabel*>("clipName")->text(), "b.NEV");
}

TEST_F(QueuePaneTest, RunningFaceWithPauseResumeAndStop) {
    queue(2);
    activate();
    // This puts the model in its running state without a conversion, which is what swaps the
    // convert buttons for pause and stop.
    model->startControl();
    settle();
    EXPECT_TRUE(shown("pauseButton"));
    EXPECT_TRUE(shown("stopButton"));
    EXPECT_FALSE(shown("runSelectedButton"));
    EXPECT_FALSE(shown("runAllButton"));
    // Just the end is compared, since the button may show a symbol ahead of the word.
    EXPECT_TRUE(button("pauseButton")->text().endsWith("Pause"));

    QTest::mouseClick(button("pauseButton"), Qt::LeftButton);
    EXPECT_TRUE(model->isPaused());
    settle();
    EXPECT_TRUE(button("pauseButton")->text().endsWith("Resume"));
    // Space does the same as the button and works in both directions: the click paused, this
    // resumes, and the next one pauses again.
    QTest::keyClick(pane.get(), Qt::Key_Space);
    EXPECT_FALSE(model->isPaused());
    QTest::keyClick(pane.get(), Qt::Key_Space);
    EXPECT_TRUE(model->isPaused());

    // Ctrl and the full stop ask for a stop, here while paused. The run is marked as cancelled and
    // the status line says so, but it ends with endControl().
    QTest::keyClick(pane.get(), Qt::Key_Period, Qt::ControlModifier);
    EXPECT_TRUE(model->control->isCancelled());
    EXPECT_EQ(model->statusLine(), "Stopping…");
    model->endControl();
    settle();
    EXPECT_FALSE(shown("pauseButton"));
    EXPECT_TRUE(shown("runAllButton"));

    // Idle, the keys do nothing.
    const auto status = model->statusLine();
    QTest::keyClick(pane.get(), Qt::Key_Space);
    QTest::keyClick(pane.get(), Qt::Key_Period, Qt::ControlModifier);
    EXPECT_FALSE(model->isPaused());
    EXPECT_EQ(model->statusLine(), status);
}

TEST_F(QueuePaneTest, FooterTotalsOfQueueAndSelection) {
    const auto ids = queue(3);  // rewrap: the output is as large as the source
    const std::string bytes3 = Estimator::format(uint64_t(3000)), bytes1 = Estimator::format(uint64_t(1000));
    EXPECT_EQ(text("totalNow"), QString::fromStdString("3 clips · 00:12 · " + bytes3));
    // Three clips of 4 s make 00:12, and as the expected size equals the present one the saving is
    // 0%.
    EXPECT_EQ(text("totalAfter"), QString::fromStdString("00:12 · ~" + bytes3 + " · saving 0%"));
    EXPECT_FALSE(shown("selNow"));
    EXPECT_FALSE(shown("selAfter"));
    EXPECT_EQ(text("nowCaption"),
              "Current total: duration and space used · Click to select, Ctrl or Shift for several");
    EXPECT_EQ(text("etaLine"), "After conversion: duration and estimated space");

    select({ids[1]});
    EXPECT_TRUE(shown("selNow"));
    EXPECT_EQ(text("selNow"), QString::fromStdString("Selected: 1 clips · 00:04 · " + bytes1));
    EXPECT_EQ(text("selAfter"), QString::fromStdString("Selected: 00:04 · ~" + bytes1 + " · saving 0%"));
    // The hint about clicking goes away once something is selected.
    EXPECT_EQ(text("nowCaption"), "Current total: duration and space used");

    // H.265 at 100 Mbit/s makes these tiny sources much larger.
    model->tab.set(Tab::h265);
    settle();
    EXPECT_TRUE(text("totalAfter").contains("saving -")) << text("totalAfter").toStdString();
    EXPECT_EQ(text("etaLine"), "After conversion: duration and estimated space");
}

TEST(QueuePaneSaving, WholePercentTruncatedTowardZero) {
    struct Case {
        uint64_t bytes, after;
        // Signed, because a larger output is a negative saving.
        long long saving;
    } cases[] = {
        {0, 500, 0}, {1000, 1000, 0}, {1000, 250, 75}, {3, 2, 34}, {1000, 2500, -150}, {3, 4, -33}, {1000, 0, 100},
    };
    // The results equal 100 less the truncated percentage that remains: 3 → 2 keeps 66%, giving
    // 34, and 3 → 4 keeps 133%, giving −33. An empty source gives 0, where a division would fail.
    for (const auto& c : cases) {
        AppModel::Totals totals;
        totals.bytes = c.bytes;
        totals.after = c.after;
        EXPECT_EQ(QueuePane::saving(totals), c.saving) << c.bytes << " → " << c.after;
    }
}

TEST_F(QueuePaneTest, EtaLineOnTheRawTab) {
    queue(2);
    model->tab.set(Tab::raw);
    settle();
    EXPECT_EQ(text("etaLine"), "After conversion · time: run the benchmark");
    // The speed is filed under the class of clip and settings, so the key has to be built from the
    // settings the model uses now.
    Throughput::record(Throughput::classKey(model->items()[0].clip, model->rawSettings()), 50);
    // The record goes to Throughput, not through the model. Changing the version is what tells the
    // pane to work out its line again.
    model->throughputVersion.set(1);
    settle();
    const auto seconds = model->estimatedRawSeconds();
    ASSERT_TRUE(seconds);
    EXPECT_EQ(text("etaLine"),
              QString::fromStdString("After conversion · estimated time " + Estimator::format(*seconds)));
}

TEST_F(QueuePaneTest, DroppedFilesGoToTheModel) {
    const Path clip = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 1);
    writeFile(dir / "notes.txt", "x");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(clip.string())),
                  QUrl::fromLocalFile(QString::fromStdString((dir / "notes.txt").string()))});
    // Events are sent straight to the pane, with no real drag. Entering is accepted for local
    // files even if some are no clips; sorting those out is left to the drop.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // The clip does not have to be in the queue when the drop returns, so the test waits for it.
    // The text file must not become a second row.
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    settle();
    EXPECT_EQ(list()->count(), 1);
    EXPECT_EQ(rowWidget(0)->findChild<QLabel*>("clipName")->text(), "A.NEV");

    QMimeData web;
    // An address that is no local file is turned down on entry.
    web.setUrls({QUrl("https://example.com/A.NEV")});
    QDragEnterEvent refused(QPoint(5, 5), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());
}

TEST_F(QueuePaneTest, ListFollowsTheCurrentClip) {
    const auto ids = queue(40);
    // The height is too small for 40 rows, so the scroll bar has a range to move in.
    pane->resize(900, 300);
    activate();
    QScrollBar* bar = list()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    auto* scroll = pane->findChild<QPropertyAnimation*>();
    ASSERT_NE(scroll, nullptr);
    model->currentID.set(ids[30]);
    settle();
    // The scroll is animated and its end position counts. settle() comes first, as an animation
    // that has not begun is also in the stopped state.
    ASSERT_TRUE(waitUntil([&] { return scroll->state() == QAbstractAnimation::Stopped; }));
    const int centred = bar->value();
    const QRect row = list()->visualItemRect(list()->item(30));
    // visualItemRect() is relative to the viewport, so its middle is compared with half the
    // viewport's height, give or take one row.
    EXPECT_NEAR(row.center().y(), list()->viewport()->height() / 2, row.height());

    // Losing the current clip must not scroll the list back; it stays where the user last saw it.
    model->currentID.set(std::nullopt);
    settle();
    EXPECT_EQ(scroll->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(bar->value(), centred);
}

} // namespace

namespace {

TEST_F(QueuePaneTest, RowsTakeTheHeightOfTheirStepLines) {
    activate();
    queue(2);
    const int plain = list()->item(0)->sizeHint().height();
    ASSERT_GT(plain, 0);
    auto items = model->items();
    items[1].autoSettings = RawSettings{};
    items[1].steps.resize(3);
    items[1].progress = 0.5;
    model->items.set(items);
    settle();
    const int withSteps = list()->item(1)->sizeHint().height();
    // Each of the three step lines has to add more than 10 pixels on average, so lines drawn over
    // each other would fail.
    EXPECT_GT(withSteps, plain + 3 * 10);
    // The height has to shrink again as well, not just grow with the most steps seen so far.
    items[1].steps.resize(1);
    model->items.set(items);
    settle();
    EXPECT_LT(list()->item(1)->sizeHint().height(), withSteps);

    // A clip under way shows a bar and its time left in the status column.
    items[0].progress = 0.5;
    items[0].eta = Text("~01:20");
    model->items.set(items);
    settle();
    const int underWay = list()->item(0)->sizeHint().height();
    EXPECT_GT(underWay, plain);
    settle();
    // The height the list was given must equal what the row asks for now; a hint taken before the
    // row's new contents were laid out would differ.
    EXPECT_EQ(rowWidget(0)->sizeHint().height(), underWay);  // was not stale
}

} // namespace

namespace {

// Labels on the list's base draw with the Text role, not WindowText.
TEST_F(QueuePaneTest, RowColoursHoldOnTheList) {
    queue(1);
    auto items = model->items();
    items[0].status = Text("error: disk full");
    model->items.set(items);
    settle();
    const auto* status = rowWidget(0)->findChild<QLabel*>("status");
    // Asks for the colour by the role the label really draws with. A red set under another role
    // would be in the palette but not on the screen.
    EXPECT_EQ(status->palette().color(status->foregroundRole()), systemRed);
}

} // namespace

namespace {

// Clicks land on a row's labels; the list beneath still selects and opens.
TEST_F(QueuePaneTest, ClicksOnARowSelectAndOpenIt) {
    const auto ids = queue(3);
    pane->resize(900, 400);
    activate();
    auto* name = rowWidget(1)->findChild<QLabel*>("clipName");
    QTest::mouseClick(name, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(model->selection(), std::set<Path>{ids[1]});
    // Ctrl adds this row to the selection. The click goes to another label, so that more than the
    // name column is covered.
    QTest::mouseClick(rowWidget(2)->findChild<QLabel*>("after"), Qt::LeftButton, Qt::ControlModifier, QPoint(5, 5));
    EXPECT_EQ(model->selection(), (std::set<Path>{ids[1], ids[2]}));
    // A double click is a press, a release, then the second press.
    QTest::mouseClick(name, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseDClick(name, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(model->previewItem());
    // The plain click replaced the selection of two rows by this one, and the double click opened
    // that same clip.
    EXPECT_EQ(model->previewItem()->id(), ids[1]);
}

} // namespace

namespace {

// The mean colour of a widget as drawn.
QColor meanColour(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    double r = 0, g = 0, b = 0;
    // Leaves out a 3-pixel edge so the border does not colour the mean. The image must be more
    // than 6 pixels wide and high, or n stays 0 and the division has no meaning.
    const int inset = 3;
    int n = 0;
    for (int y = inset; y < image.height() - inset; ++y)
        for (int x = inset; x < image.width() - inset; ++x, ++n) {
            const QColor c = image.pixelColor(x, y);
            r += c.redF(), g += c.greenF(), b += c.blueF();
        }
    return QColor::fromRgbF(float(r / n), float(g / n), float(b / n));
}

TEST_F(QueuePaneTest, ColumnsLineUpWithTheirHeadingsWhateverTheNamesAndTheScrollBar) {
    std::vector<QueueItem> items;
    for (int i = 0; i < 12; ++i) {
        // The fourth name has 120 letters and the others 8, so a column sized by its contents
        // would move in that row.
        ClipInfo clip = fakeClip(dir / (std::string(i == 3 ? 120 : 8, char('a' + i)) + ".NEV"));
        items.push_back(row(clip));
    }
    items[5].status = Text::key("common.error") + Text(": " + std::string(200, 'x'));
    model->items.set(items);
    pane->resize(760, 320);  // too low for every row: the list scrolls
    pane->show();
    ASSERT_TRUE(waitUntil([&] { return list()->verticalScrollBar()->isVisible() && list()->count() == 12; }));
    settle();
    // Headings and rows have different parents, so positions are compared in the pane's
    // coordinates.
    auto x = [&](const QWidget* w) { return w->mapTo(pane.get(), QPoint(0, 0)).x(); };
    const int after = x(pane->findChild<QLabel*>("headingAfter"));
    const int status = x(pane->findChild<QLabel*>("headingStatus"));
    for (int i = 0; i < list()->count(); ++i) {
        QueueRow* row = rowWidget(i);
        // The scroll bar takes its width from the viewport. Rows must fill just what is left, and
        // the headings must allow for the same loss to stay in line.
        EXPECT_EQ(row->width(), list()->viewport()->width()) << i;
        EXPECT_EQ(x(row->findChild<QLabel*>("after")), after) << i;
        EXPECT_EQ(x(row->findChild<QLabel*>("status")), status) << i;
        auto* remove = row->findChild<QToolButton*>("removeButton");
        // The right edge of the remove button has to lie within the viewport, or a long name or
        // status would have pushed it out of reach.
        EXPECT_LE(x(remove) + remove->width(), x(list()->viewport()) + list()->viewport()->width()) << i;
    }
}

TEST_F(QueuePaneTest, ADisabledConvertAllLooksDisabled) {
    queue(1);
    pane->resize(900, 300);
    pane->show();
    settle();
    QPushButton* runAll = button("runAllButton");
    ASSERT_FALSE(runAll->isEnabled());  // no output folder
    // Taken before the folder is set: the same button is measured in both states, so its text and
    // size play no part in the difference.
    const QColor disabled = meanColour(runAll);
    model->outputFolder.set(dir.path());
    settle();
    ASSERT_TRUE(runAll->isEnabled());
    const QColor enabled = meanColour(runAll);
    // Enabled it is filled in the accent colour; disabled it is as grey as any other disabled button.
    EXPECT_GT(enabled.hsvSaturationF(), 0.4);
    EXPECT_LT(disabled.hsvSaturationF(), 0.15);
}

} // namespace
