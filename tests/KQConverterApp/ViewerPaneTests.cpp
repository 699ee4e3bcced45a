// The viewer pane: its header, which content it shows, and when it asks the
// model to follow the selection and to render.
#include "ModelFixture.hpp"
#include "RenderGate.hpp"

#include "Controls.hpp"
#include "ViewerPane.hpp"

#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

using namespace kq;
using namespace kq::test;
using namespace std::chrono_literals;

namespace {

// Tests fill the queue first and then call show(), so the pane starts with its clips already
// there. The gate stands in for the renderer, which lets a test count renders, hold them back or
// make them fail.
class ViewerPaneTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        model = makeModel();
        model->previews.render = gate.renderer();
        // Opened here so that renders finish by themselves; a test that wants to see a render
        // under way closes it with release(false).
        gate.release();
    }
    void TearDown() override {
        // A test that ended early may have left the gate closed, so it is opened before anything
        // is destroyed.
        gate.release();
        // The pane was built on a reference to the model and must go before it.
        pane.reset();
        model.reset();
    }

    ViewerPane& show() {
        pane = std::make_unique<ViewerPane>(*model);
        pane->resize(600, 400);
        pane->show();
        return *pane;
    }

    // Lets the pane take in the model's changes, the given time pass, and the
    // renders it started finish.
    void settle(std::chrono::milliseconds passing = {}) {
        // The qualified name is needed: inside this member a plain settle() would find the member
        // itself and call it without end.
        kq::test::settle();
        clock.advance(passing);
        // A failed ASSERT returns from this helper only; the calling test carries on with its own
        // checks.
        ASSERT_TRUE(waitUntil([&] { return !model->viewerBusy(); }));
        kq::test::settle();
    }

    template <typename W>
    W* find(const char* name) {
        W* widget = pane->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    QString title() { return find<ElidedLabel>("viewerTitle")->text(); }
    // The shown page; a dashboard's, not the scroll area it stands in.
    QString page() {
        QWidget* shown = find<QStackedWidget>("viewerContent")->currentWidget();
        if (auto* scroll = qobject_cast<QScrollArea*>(shown)) shown = scroll->widget();
        return shown->objectName();
    }

    Gate gate;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<ViewerPane> pane;
};

TEST_F(ViewerPaneTest, EmptyQueueShowsTheHint) {
    show();
    // Ten seconds is far beyond the quarter second a render waits, so a count of zero below means
    // that no render was due, not that it was still to come.
    settle(10s);
    EXPECT_EQ(title(), "Viewer");
    EXPECT_FALSE(find<QToolButton>("viewerCompare")->isEnabled());
    EXPECT_EQ(page(), "viewerEmpty");
    // Compares just the first 34 characters, the length of the expected text including its last
    // space; the rest of the hint may vary.
    EXPECT_EQ(find<QLabel>("viewerEmpty")->text().left(34), "Select a clip in the queue to see ");
    EXPECT_EQ(gate.count(), 0u);
}

TEST_F(ViewerPaneTest, FollowsTheSelectionAndRendersItsMiddleFrame) {
    // The last argument is the frame count: 7 and 40 frames give the middle frames 3 and 20
    // expected below.
    model->items.set({row(fakeClip("/clips/A_0001.NEV", 1000, 7)), row(fakeClip("/clips/B_0002.NEV", 1000, 40))});
    show();
    settle();
    EXPECT_EQ(title(), "A_0001.NEV");  // chosen when the pane came on screen
    EXPECT_EQ(gate.count(), 0u);  // rendered a moment later
    settle(250ms);
    EXPECT_EQ(page(), "viewerPicture");
    ASSERT_EQ(gate.count(), 1u);
    // 7 / 2 rounded down, counting frames from 0.
    EXPECT_EQ(gate.last().frame, 3);
    EXPECT_TRUE(gate.last().viewer);

    // With the gate closed B's render cannot finish, which keeps the rendering page on screen long
    // enough to be checked.
    gate.release(false);
    model->selection.set({"/clips/B_0002.NEV"});
    settle();
    EXPECT_EQ(title(), "B_0002.NEV");  // at once
    EXPECT_EQ(page(), "viewerRendering");
    // The clock is moved directly from here on, because settle() also waits for the viewer to stop
    // being busy and the gate holds the render that starts at 250 ms.
    clock.advance(249ms);
    EXPECT_EQ(gate.count(), 1u);
    clock.advance(1ms);  // a quarter of a second after the change
    ASSERT_TRUE(waitUntil([&] { return gate.count() == 2; }));
    EXPECT_EQ(gate.last().frame, 20);
    gate.release();
    settle();
    EXPECT_EQ(page(), "viewerPicture");

    // A zoom set on one item stays on the next.
    pane->zoom().setZoom(4);
    // Going back to A renders it anew, which makes the third render.
    model->selection.set({"/clips/A_0001.NEV"});
    settle(250ms);
    EXPECT_EQ(gate.count(), 3u);
    EXPECT_EQ(pane->zoom().zoom(), 4);
}

TEST_F(ViewerPaneTest, LongNamesAreShortenedInTheMiddle) {
    // 9 + 200 + 8 = 217 characters, too long for a pane 600 pixels wide.
    const std::string name = "DSC_0001_" + std::string(200, 'x') + "_end.NEV";
    model->items.set({row(fakeClip("/clips/" + name))});
    show();
    settle();
    const QString shown = find<ElidedLabel>("viewerTitle")->shownText();
    EXPECT_LT(shown.size(), int(name.size()));
    EXPECT_TRUE(shown.startsWith("DSC_0")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("end.NEV")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…")));
}

TEST_F(ViewerPaneTest, LookChoiceFollowsTheModeAndRerenders) {
    model->items.set({row(fakeClip("/clips/A_0001.NEV"))});
    model->tab.set(Tab::h265);
    show();
    settle(250ms);
    auto* look = find<SegmentedPicker>("viewerLook");
    EXPECT_FALSE(look->isVisible());  // Rec.709 output has no look to choose
    model->h265.edit().colorSpace = OutputColorSpace::nlog;
    settle();
    EXPECT_TRUE(look->isVisible());
    // RAW mode is combined with the very colour space that hid the picker in H.265 mode, so its
    // being visible comes from the mode.
    model->tab.set(Tab::raw);
    model->h265.edit().colorSpace = OutputColorSpace::rec709;
    settle(250ms);
    EXPECT_TRUE(look->isVisible());

    // Taken as a baseline, because the changes above have already caused renders of their own.
    const size_t renders = gate.count();
    QTest::mouseClick(look->segment(1), Qt::LeftButton);
    EXPECT_EQ(model->previewLook(), PreviewLook::rec709);
    settle(250ms);
    EXPECT_EQ(gate.count(), renders + 1);
    EXPECT_EQ(gate.last().look, PreviewLook::rec709);
}

TEST_F(ViewerPaneTest, DashboardsTakePrecedenceAndCompareStillWorks) {
    model->items.set({row(fakeClip("/clips/A_0001.NEV"))});
    show();
    settle(250ms);
    EXPECT_EQ(page(), "viewerPicture");

    // Only the flag is set and no batch runs: the pane chooses its page from the model's values
    // alone.
    model->isRunning.set(true);
    settle();
    EXPECT_EQ(page(), "convertDashboard");
    QTest::mouseClick(find<QToolButton>("viewerCompare"), Qt::LeftButton);
    EXPECT_TRUE(model->showPreview());
    EXPECT_EQ(model->previewItem()->id(), Path("/clips/A_0001.NEV"));

    model->isRunning.set(false);
    // The presence of a summary brings up the done page, and clearing it below uncovers the
    // picture again.
    model->summary.set(AppModel::BatchSummary{1, 0, 1000, {}, {}, 0, 0});
    settle();
    EXPECT_EQ(page(), "doneDashboard");
    model->summary.set(std::nullopt);
    settle();
    EXPECT_EQ(page(), "viewerPicture");
}

TEST_F(ViewerPaneTest, FailedRenderKeepsTheEarlierPicture) {
    model->items.set({row(fakeClip("/clips/A_0001.NEV"))});
    show();
    settle(250ms);
    ASSERT_EQ(page(), "viewerPicture");
    gate.fail("no decoder");
    // A new look asks for a new render, and this one fails.
    model->previewLook.set(PreviewLook::rec709);
    settle(250ms);
    ASSERT_TRUE(model->viewerError());
    EXPECT_EQ(page(), "viewerPicture");

    // With the picture gone the error that was already set is all that is left to show, so the
    // page changes without another render.
    model->viewerImage.set(std::nullopt);
    settle();
    EXPECT_EQ(page(), "viewerFailed");  // the warning symbol over the error's text
    EXPECT_NE(find<QLabel>("viewerError")->text().indexOf("no decoder"), -1);
}

} // namespace
