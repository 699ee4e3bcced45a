// The before/after sheet: which controls show for each mode, what they write
// into the model, the captions under the pictures and closing.
#include "ModelFixture.hpp"
#include "RenderGate.hpp"

#include "Controls.hpp"
#include "PreviewSheet.hpp"

#include <QComboBox>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

using namespace kq;
using namespace kq::test;
using namespace std::chrono_literals;

namespace {

// Drives a real PreviewSheet on a real AppModel, with only the renderer replaced by the gate's. A
// test opens the sheet with open(), clicks its widgets or sets the model's values, calls settle()
// and then compares the widgets, the model and the gate's record of requests. The members are
// declared so that the sheet goes before the model it refers to, and the model before the gate its
// renderer came from.
class PreviewSheetTest : public ModelTest {
protected:
    // The gate opens first, because a render still held there could not finish while the model is
    // being destroyed. The sheet goes next, as it was built on a reference to the model.
    void TearDown() override {
        gate.release();
        sheet.reset();
        model.reset();
    }

    // A sheet open on a clip of the given frame count, its first render done.
    PreviewSheet& open(int frames, Tab tab = Tab::raw) {
        // A test may call this several times. Assigning the new model destroys the old one, so the
        // sheet on the old one has to be gone by then.
        sheet.reset();
        model = makeModel();
        // Replaced before openPreview asks for the first render: the clip's path names no real
        // file, so the model's own renderer would have nothing to read.
        model->previews.render = gate.renderer();
        gate.release();
        model->tab.set(tab);
        model->items.set({row(fakeClip("/clips/A_0001.NEV", 1000, frames))});
        model->openPreview(model->items()[0]);
        EXPECT_TRUE(waitUntil([&] { return !model->previewBusy(); }));
        sheet = std::make_unique<PreviewSheet>(*model);
        // Qt reports a child as visible only when its window is shown too, so the isVisible checks
        // of the tests depend on this call.
        sheet->show();
        settle();
        return *sheet;
    }

    // Lets the sheet take in the model's changes, the given time pass, and the
    // renders it started finish.
    void settle(std::chrono::milliseconds passing = {}) {
        // Qualified because the member of the same name hides the fixture's helper. The order
        // matters: queued changes are taken in first, then the clock fires the debounces that are
        // due, then the renders finish, and a last pass lets the widgets show the results.
        kq::test::settle();
        clock.advance(passing);
        ASSERT_TRUE(waitUntil([&] { return !model->previewBusy(); }));
        kq::test::settle();
    }

    template <typename W>
    W* find(const char* name) {
        // A missing widget is reported by its object name. ASSERT cannot be used here, since it
        // returns without a value and this method must return one.
        W* widget = sheet->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    Gate gate;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<PreviewSheet> sheet;
};

// A clip opens at half its frame count, and one step is a twentieth of the count but at least one
// frame. 1000 frames open at 500 and step by 50 to 550; 10 frames open at 5 and step to 6. The
// label adds one to the index, so 500 reads as 501.
TEST_F(PreviewSheetTest, FrameStepperCountsFromOneAndStepsByATwentieth) {
    struct Case {
        int frames;
        int start;  // the frame after one step up
        QString label;
    };
    for (const Case& c :
         {Case{10, 6, "Frame 6 / 10"}, Case{20, 11, "Frame 11 / 20"}, Case{1000, 550, "Frame 501 / 1000"}}) {
        open(c.frames);
        auto* stepper = find<Stepper>("previewFrame");
        EXPECT_EQ(stepper->findChild<QLabel*>()->text(), c.label);
        // Taken after open(), whose own render is already counted, so the click's cost can be
        // checked as a difference.
        const size_t renders = gate.count();
        QTest::mouseClick(stepper->up(), Qt::LeftButton);
        EXPECT_EQ(model->previewFrame(), c.start) << c.frames;
        settle(300ms);
        EXPECT_EQ(gate.count(), renders + 1);  // the direct request and the debounced one meet
        EXPECT_EQ(gate.last().frame, c.start);
    }
    // The last frame is as far as it goes.
    open(10);
    auto* stepper = find<Stepper>("previewFrame");
    // From frame 5, four clicks reach index 9, the last of ten frames; the other two try to go
    // past it and must leave it there.
    for (int i = 0; i < 6; ++i) QTest::mouseClick(stepper->up(), Qt::LeftButton);
    EXPECT_EQ(model->previewFrame(), 9);
    settle();
    EXPECT_EQ(stepper->findChild<QLabel*>()->text(), "Frame 10 / 10");
    EXPECT_FALSE(stepper->up()->isEnabled());
}

// The LUT picker and its add button need the Rec.709 look and, in the H.265 mode, an N-Log export
// as well. The look picker is hidden only for an H.265 export that is already Rec.709. The white
// balance row depends on the mode alone.
TEST_F(PreviewSheetTest, LookAndLUTPickersFollowTheModeAndOutputSpace) {
    struct Case {
        Tab tab;
        OutputColorSpace space;
        PreviewLook look;
        bool lookShown, lutShown;
    };
    for (const Case& c : {Case{Tab::h265, OutputColorSpace::rec709, PreviewLook::rec709, false, false},
                          Case{Tab::h265, OutputColorSpace::nlog, PreviewLook::rec709, true, true},
                          Case{Tab::h265, OutputColorSpace::log3g10, PreviewLook::rec709, true, false},
                          Case{Tab::raw, OutputColorSpace::rec709, PreviewLook::log, true, false},
                          Case{Tab::raw, OutputColorSpace::rec709, PreviewLook::rec709, true, true}}) {
        open(10, c.tab);
        model->h265.edit().colorSpace = c.space;
        model->previewLook.set(c.look);
        settle();
        const std::string what = std::string(rawValue(c.tab)) + " " + std::string(rawValue(c.space));
        EXPECT_EQ(find<SegmentedPicker>("previewLook")->isVisible(), c.lookShown) << what;
        EXPECT_EQ(find<QComboBox>("previewLUT")->isVisible(), c.lutShown) << what;
        EXPECT_EQ(find<QToolButton>("previewAddLUT")->isVisible(), c.lutShown) << what;
        EXPECT_EQ(find<QWidget>("previewWB")->isVisible(), c.tab == Tab::h265) << what;
    }
}

TEST_F(PreviewSheetTest, LookAndLUTChoicesWriteTheModelAndRender) {
    open(10);
    model->previewLUTs.set({"/luts/N-Log_Rec709.cube", "/luts/Warm.cube"});
    auto* look = find<SegmentedPicker>("previewLook");
    // The second segment is the Rec.709 look, which also brings up the LUT picker used below. The
    // model is busy right after the click, before the clock has moved, so this render does not
    // wait for a debounce.
    QTest::mouseClick(look->segment(1), Qt::LeftButton);
    EXPECT_EQ(model->previewLook(), PreviewLook::rec709);
    EXPECT_TRUE(model->previewBusy());
    settle();
    auto* lut = find<QComboBox>("previewLUT");
    // Two LUTs give three entries, because entry 0 stands for no LUT. Index 2 is therefore the
    // second LUT, listed by its file name without the extension.
    ASSERT_EQ(lut->count(), 3);
    EXPECT_EQ(lut->itemText(0), "Approximation (no LUT)");
    EXPECT_EQ(lut->itemText(2), "Warm");
    const size_t renders = gate.count();
    lut->setCurrentIndex(2);
    // Qt sends activated only for a choice made by the user, not for setCurrentIndex, so the test
    // sends it itself.
    emit lut->activated(2);
    EXPECT_EQ(model->previewLUT(), Path("/luts/Warm.cube"));
    settle();
    EXPECT_EQ(gate.count(), renders + 1);
    EXPECT_EQ(gate.last().lut, Path("/luts/Warm.cube"));
}

TEST_F(PreviewSheetTest, AddedLUTsJoinTheLibraryAndTheFirstValidOneIsPreviewed) {
    open(10);
    // The add button shows only with the Rec.709 look in this mode.
    model->previewLook.set(PreviewLook::rec709);
    settle();
    const Path broken = dir.path() / "Broken.cube", good = dir.path() / "Sheet_Added.cube";
    writeFile(broken, "not a cube");
    writeFile(good, identityCube);
    // The broken file comes first, so taking simply the first chosen file would fail the checks
    // below.
    peers->lutsToChoose = {broken, good};
    const size_t renders = gate.count();
    QTest::mouseClick(find<QToolButton>("previewAddLUT"), Qt::LeftButton);
    EXPECT_EQ(peers->panels, std::vector<std::string>{"Add .cube LUT (N-Log Rec.2020 → Rec.709)"});
    ASSERT_TRUE(model->previewLUT());
    EXPECT_EQ(model->previewLUT()->filename(), "Sheet_Added.cube");
    settle();
    EXPECT_EQ(find<QComboBox>("previewLUT")->currentText(), "Sheet_Added");
    EXPECT_EQ(find<QComboBox>("previewLUT")->findText("Broken"), -1);
    EXPECT_EQ(gate.count(), renders + 1);
    EXPECT_EQ(gate.last().lut, model->previewLUT());

    // Cancelling the chooser changes nothing and renders nothing.
    peers->lutsToChoose.clear();
    QTest::mouseClick(find<QToolButton>("previewAddLUT"), Qt::LeftButton);
    settle();
    EXPECT_EQ(peers->panels.size(), 2u);
    EXPECT_EQ(model->previewLUT()->filename(), "Sheet_Added.cube");
    EXPECT_EQ(gate.count(), renders + 1);
    // The import leaves its file in the LUT library, which is not in the test's temporary folder
    // and would keep the file for later tests.
    std::filesystem::remove(model->previewLUT()->parent_path() / "Sheet_Added.cube");
}

TEST_F(PreviewSheetTest, ARenderOfANewKeyDimsTheEarlierResultAndDisablesTheControls) {
    open(10);
    auto* exposure = find<Stepper>("previewExposure");
    EXPECT_EQ(exposure->findChild<QLabel*>()->text(), "Viewing exposure: +0.0 EV");
    // Closes the gate, so the render asked for by the next click stays in flight while the busy
    // state is checked.
    gate.release(false);
    QTest::mouseClick(exposure->up(), Qt::LeftButton);
    EXPECT_EQ(model->previewEV(), 0.5);
    // The fixture's own settle() would wait here for a render that the closed gate holds back,
    // until the deadline. This one only lets the widgets redraw.
    kq::test::settle();
    EXPECT_EQ(exposure->findChild<QLabel*>()->text(), "Viewing exposure: +0.5 EV");
    EXPECT_EQ(find<QLabel>("beforeSub")->text(), "Updating…");
    EXPECT_TRUE(find<QWidget>("previewStale")->isVisible());
    EXPECT_TRUE(find<QWidget>("previewBusy")->isVisible());
    EXPECT_FALSE(exposure->isEnabled());
    EXPECT_TRUE(find<SegmentedPicker>("previewZoom")->isEnabled());
    gate.release();
    settle();
    EXPECT_FALSE(find<QWidget>("previewStale")->isVisible());
    EXPECT_TRUE(exposure->isEnabled());
    EXPECT_EQ(gate.last().ev, 0.5);
}

TEST_F(PreviewSheetTest, CaptionsNameSizesRatioAndView) {
    // Set before open(), because the result of its first render carries these sizes. The captions
    // count a megabyte as 1,000,000 bytes, and 4,000,000 to 1,000,000 gives the ratio 4.0:1.
    gate.beforeBytes = 4'000'000;
    gate.afterBytes = 1'000'000;
    open(10);
    EXPECT_EQ(find<QLabel>("beforeSub")->text(), "4.00 MB per frame");
    EXPECT_EQ(find<QLabel>("afterSub")->text(),
              "1.00 MB per frame · 4.0:1 vs original · shown as N-RAW, as in Resolve");
    model->rawContainer.set(RawFlavor::r3dne);
    model->tab.set(Tab::rewrap);
    // The caption functions are called directly with the model's current settings and the result
    // already there, so no new render is needed for each mode.
    EXPECT_EQ(PreviewSheet::afterSub(*model, *model->preview()),
              "same RAW, no recompression · shown as R3D NE, as in Resolve · with the .RMD (+1 stop)");
    model->tab.set(Tab::h265);
    EXPECT_EQ(PreviewSheet::beforeSub(*model, *model->preview()),
              "original, no noise reduction or sharpening, uncompressed");
    // 1,000,000 bytes of 8 bits at the fake clip's 25 frames per second make 200,000,000 bits per
    // second, the 200 Mbps of the caption.
    EXPECT_EQ(PreviewSheet::afterSub(*model, *model->preview()), "1.00 MB per frame · H.265 at 200 Mbps measured");
}

TEST_F(PreviewSheetTest, WhiteBalanceSlidersStoreTheClipsValues) {
    open(10, Tab::h265);
    auto* asShot = find<QPushButton>("previewAsShot");
    EXPECT_FALSE(asShot->isEnabled());
    EXPECT_EQ(find<QLabel>("previewKelvinText")->text(), "5600 K");
    // The slider counts in steps of 50 K, so position 80 stands for 4000 K. Only the kelvin value
    // is stored; the tint stays unset until its own slider moves.
    find<QSlider>("previewKelvin")->setValue(4000 / 50);
    const Path url = model->items()[0].id();
    ASSERT_TRUE(model->h265WB().count(url));
    EXPECT_EQ(model->h265WB().at(url).kelvin, 4000.0);
    EXPECT_FALSE(model->h265WB().at(url).tint);
    // The button is enabled when the sheet takes in the stored value. Without this the later click
    // would land on a disabled button and do nothing.
    settle();
    EXPECT_TRUE(asShot->isEnabled());
    EXPECT_EQ(find<QLabel>("previewKelvinText")->text(), "4000 K");

    find<QSlider>("previewTint")->setValue(-12);
    EXPECT_EQ(model->h265WB().at(url).tint, -12.0);
    settle();
    EXPECT_EQ(find<QLabel>("previewTintText")->text(), "-12");

    QTest::mouseClick(asShot, Qt::LeftButton);
    // Going back to as shot removes the clip's whole entry, kelvin and tint together, rather than
    // storing default values.
    EXPECT_FALSE(model->h265WB().count(url));
    settle();
    EXPECT_FALSE(asShot->isEnabled());
}

TEST_F(PreviewSheetTest, ErrorShowsOnlyWithoutAPictureAndCloseKeepsTheResult) {
    open(10);
    auto* picture = find<QStackedWidget>("previewPicture");
    // Page 0 of the stack holds the picture and page 1 the error text.
    EXPECT_EQ(picture->currentIndex(), 0);
    gate.fail("frame unreadable");
    QTest::mouseClick(find<Stepper>("previewFrame")->up(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(model->previewError());
    EXPECT_EQ(picture->currentIndex(), 0);  // the earlier picture stays, undimmed
    EXPECT_FALSE(find<QWidget>("previewStale")->isVisible());

    // Clears the result by hand, since a failed render keeps the earlier one. The error is still
    // set, and with no picture left the stack turns to its page.
    model->preview.set(std::nullopt);
    settle();
    EXPECT_EQ(picture->currentIndex(), 1);
    EXPECT_TRUE(find<QLabel>("previewError")->isVisible());
    EXPECT_NE(find<QLabel>("previewError")->text().indexOf("frame unreadable"), -1);

    auto* close = find<QPushButton>("previewClose");
    EXPECT_EQ(close->text(), "Close");
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(model->showPreview());
    EXPECT_FALSE(sheet->isVisible());
    // Closing only hides the sheet: the model still knows which clip it was open on.
    EXPECT_TRUE(model->previewItem());
}

// The opposite direction of the Close button: here the model's flag changes first and the sheet
// has to follow it.
TEST_F(PreviewSheetTest, ClosesWhenTheModelStopsShowingIt) {
    open(10);
    model->showPreview.set(false);
    settle();
    EXPECT_FALSE(sheet->isVisible());
}

} // namespace
