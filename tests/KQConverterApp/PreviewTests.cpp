// The sheet's and the viewer's renders: keys, the renderer each mode gets,
// one render at a time with later requests collapsed, the batch guard, and
// the preview LUT library with its stored choice.
#include "ModelFixture.hpp"
#include "RenderGate.hpp"

#include "develop/Lut3D.hpp"

using namespace kq;
using namespace kq::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An edge of 2 needs 2 x 2 x 2 = 8 rows, with red changing fastest. Each row equals its own grid
// point, so the LUT leaves colours as they are.
const char* const cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// Tests the model's preview code without a window. The gate's renderer records each request and
// holds it until released, so a test can look at the model while a render is in flight. Tests that
// need the real renderer or no render at all make their model themselves.
class PreviewTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // The base class does not clear this key. A choice left by an earlier test would decide
        // which LUT the next model selects, and so would files left in the library folder.
        Defaults::standard().remove("kq.preview.lut");
        std::error_code ignored;
        fs::remove_all(Lut3D::userFolder(), ignored);
    }
    void TearDown() override {
        // Opened first, since destroying the model waits for its render threads and a held render
        // would never end. The LUT folder is emptied last, when no render can still be reading
        // from it.
        gate.release();
        model.reset();  // joins the render threads
        std::error_code ignored;
        fs::remove_all(Lut3D::userFolder(), ignored);
    }

    // The gate is closed at this point, unlike after the sheet fixture's open(). A test that wants
    // its renders to finish has to call gate.release() itself.
    AppModel& gated(std::vector<QueueItem> queue) {
        model = makeModel();
        model->previews.render = gate.renderer();
        model->items.set(std::move(queue));
        return *model;
    }

    // Covers the sheet's and the viewer's renders alike. It is false when the deadline passes, so
    // callers assert it.
    bool idle() {
        return waitUntil([&] { return !model->previewBusy() && !model->viewerBusy(); });
    }
    // Lets a long time pass, and what it started finish.
    void later() {
        // Used before checking that no further render came. A minute is far longer than the waits
        // of 0.05 s and 0.25 s in these tests, so a timer still running would have fired.
        settle();
        clock.advance(std::chrono::minutes(1));
        ASSERT_TRUE(idle());
    }

    // Writes straight into the library folder, so the file is listed without an import and may
    // also hold text that is no valid LUT.
    static Path lutFile(const std::string& name, const std::string& text = cube) {
        const Path url = Lut3D::userFolder() / name;
        writeFile(url, text);
        return url;
    }

    Gate gate;
    std::unique_ptr<AppModel> model;
};

TEST_F(PreviewTest, KeyNamesEveryInputOfTheModeAndNothingElse) {
    AppModel& m = gated({row(fakeClip("/clips/A.NEV", 1000, 7))});
    m.tab.set(Tab::raw);
    const QueueItem item = m.items()[0];
    const std::string base = m.previews.renderKey(item, 3, 0);
    // The parts are the mode, path, frame, exposure with one decimal, look and LUT, with a dash
    // for no LUT, followed by the mode's settings. Exposure 2 is thus written as 2.0.
    EXPECT_EQ(base.rfind("raw|/clips/A.NEV|3|0.0|log|-|{", 0), 0u) << base;
    EXPECT_NE(m.previews.renderKey(item, 3, -1.5).find("|-1.5|"), std::string::npos);
    EXPECT_NE(m.previews.renderKey(item, 3, 2).find("|2.0|"), std::string::npos);

    // Each change that the RAW render reads gives a new key; other modes' settings do not.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"look", [&] { m.previewLook.set(PreviewLook::rec709); }},
        {"lut", [&] { m.setPreviewLUT(Path("/luts/x.cube")); }},
        {"chroma", [&] { m.rawChromaNR.set(true); }},
        {"frames in flight", [&] { m.rawFramesInFlight.set(m.rawFramesInFlight() + 1); }},
        {"container", [&] { m.rawContainer.set(RawFlavor::r3dne); }},
    };
    // The changes add up, so each key is compared with the one just before it and not with the
    // first. After the loop this holds the RAW key with all five changes made.
    std::string previous = base;
    for (const auto& [what, change] : changes) {
        change();
        const std::string key = m.previews.renderKey(item, 3, 0);
        EXPECT_NE(key, previous) << what;
        previous = key;
    }
    // Settings of the other two modes: the H.265 bit rate and white balance, and the rewrap's
    // force-RED option. If they were part of the RAW key, changing them would cost a needless
    // render.
    m.h265.edit().megabitsPerSecond = 50;
    m.rewrapForceRed.set(true);
    m.setWB({item.id()}, 4000.0, std::nullopt);
    EXPECT_EQ(m.previews.renderKey(item, 3, 0), previous);

    m.tab.set(Tab::h265);
    const std::string h265 = m.previews.renderKey(item, 3, 0);
    EXPECT_EQ(h265.rfind("h265|", 0), 0u);
    m.setWB({item.id()}, 4500.0, std::nullopt);
    EXPECT_NE(m.previews.renderKey(item, 3, 0), h265);

    m.tab.set(Tab::rewrap);
    const std::string rewrap = m.previews.renderKey(item, 3, 0);
    // The expected tail is 18 characters long. The key stays the same when chroma noise reduction
    // is switched off below, so neither of the two true values stands for that setting.
    EXPECT_EQ(rewrap.substr(rewrap.size() - 18), "|r3dne|true|true|-");
    m.rawChromaNR.set(false);
    EXPECT_EQ(m.previews.renderKey(item, 3, 0), rewrap);
}

TEST_F(PreviewTest, EachModeGetsItsRendererAndSettings) {
    QueueItem manual = row(fakeClip("/clips/A.NEV", 1000, 9));
    // An item with settings of its own is rendered as RAW with those settings, whatever tab is
    // chosen. An item without them follows the tab and the model's RAW settings.
    QueueItem automatic = row(fakeClip("/clips/B.NEV", 1000, 9));
    RawSettings own;
    own.mode = RawCompression::constantBitrate(12);
    automatic.autoSettings = own;
    // Written before the model exists and with nothing stored, so the model has to find and choose
    // it by itself.
    const Path lut = lutFile("N-Log_Rec709.cube");
    AppModel& m = gated({manual, automatic});
    gate.release();
    m.templateURL.set(Path("/clips/T.R3D"));

    struct Case {
        Tab tab;
        const QueueItem& item;
        PreviewRenderer::Request::Mode mode;
    };
    // Each case differs from the one before in tab or item, so each has a new key and really
    // renders. Otherwise gate.last() would still show the request of the case before.
    for (const Case& c : {Case{Tab::rewrap, manual, PreviewRenderer::Request::Mode::rewrap},
                          Case{Tab::h265, manual, PreviewRenderer::Request::Mode::h265},
                          Case{Tab::raw, manual, PreviewRenderer::Request::Mode::raw},
                          Case{Tab::h265, automatic, PreviewRenderer::Request::Mode::raw},
                          Case{Tab::rewrap, automatic, PreviewRenderer::Request::Mode::raw}}) {
        m.tab.set(c.tab);
        m.openPreview(c.item);
        ASSERT_TRUE(idle());
        const auto r = gate.last();
        EXPECT_EQ(r.mode, c.mode) << rawValue(c.tab);
        // The key names the tab, also for automatic items.
        EXPECT_EQ(m.renderedKey()->rfind(std::string(rawValue(c.tab)) + "|", 0), 0u);
        // Half of 9 frames, rounded down.
        EXPECT_EQ(r.frame, 4);
        EXPECT_FALSE(r.viewer);
        EXPECT_EQ(r.raw, c.item.autoSettings.value_or(m.rawSettings()));
        EXPECT_EQ(r.lut, lut);  // the official LUT, chosen when nothing is stored
        EXPECT_EQ(r.templateURL, Path("/clips/T.R3D"));
    }

    // The H.265 render gets the LUT only for an N-Log export viewed as Rec.709.
    m.tab.set(Tab::h265);
    m.openPreview(manual);
    // Each of the two conditions is broken once: first the look is log, then the export is not
    // N-Log.
    for (auto [space, look, withLUT] : {std::tuple{OutputColorSpace::nlog, PreviewLook::rec709, true},
                                        std::tuple{OutputColorSpace::nlog, PreviewLook::log, false},
                                        std::tuple{OutputColorSpace::log3g10, PreviewLook::rec709, false}}) {
        m.h265.edit().colorSpace = space;
        m.previewLook.set(look);
        m.previews.renderPreview();
        ASSERT_TRUE(idle());
        EXPECT_EQ(gate.last().h265LUT.has_value(), withLUT);
        EXPECT_EQ(gate.last().h265.colorSpace, space);
    }

    // The force-RED option renders the rewrap again with the same arguments.
    m.tab.set(Tab::rewrap);
    m.previews.renderPreview();
    ASSERT_TRUE(idle());
    // The option is part of the key, so flipping it costs one render even though the target and
    // the sidecar come out the same.
    const size_t before = gate.count();
    const auto first = gate.last();
    m.rewrapForceRed.set(!m.rewrapForceRed());
    m.previews.renderPreview();
    ASSERT_TRUE(idle());
    EXPECT_EQ(gate.count(), before + 1);
    EXPECT_EQ(gate.last().rewrapTarget, first.rewrapTarget);
    EXPECT_EQ(gate.last().sidecar, first.sidecar);
}

TEST_F(PreviewTest, RequestsDuringARenderCollapseIntoOneRenderOfTheNewestKey) {
    AppModel& m = gated({row(fakeClip("/clips/A.NEV", 1000, 100))});
    m.openPreview(m.items()[0]);
    EXPECT_TRUE(m.showPreview());
    // The gate counts a render when it starts, even while holding it. Waiting for it makes sure
    // that frame 50 is in flight before the requests below arrive.
    ASSERT_TRUE(waitUntil([&] { return gate.count() == 1; }));
    EXPECT_EQ(gate.last().frame, 50);
    for (int frame : {55, 60, 65, 70}) {
        m.previewFrame.set(frame);
        m.previews.renderPreview();
    }
    gate.release();
    ASSERT_TRUE(waitUntil([&] { return m.preview() && m.preview()->frame == 70; }));
    ASSERT_TRUE(idle());
    // One render for frame 50 and one for frame 70. Frames 55, 60 and 65 were each replaced by a
    // later request before the first render ended.
    EXPECT_EQ(gate.count(), 2u);
    EXPECT_FALSE(m.previews.previewIsStale());

    // Away from the key in flight and back again: nothing further.
    gate.release(false);
    m.previewFrame.set(80);
    m.previews.renderPreview();
    ASSERT_TRUE(waitUntil([&] { return gate.count() == 3; }));
    m.previewFrame.set(81);
    m.previews.renderPreview();
    // The current key names frame 81, while the result shown is still the one of frame 70.
    EXPECT_TRUE(m.previews.previewIsStale());
    // The newest key is again the one in flight, so the waiting request for 81 is dropped and the
    // count stays at 3.
    m.previewFrame.set(80);
    m.previews.renderPreview();
    gate.release();
    ASSERT_TRUE(idle());
    EXPECT_EQ(gate.count(), 3u);

    // An answered key costs nothing.
    m.previews.renderPreview();
    EXPECT_FALSE(m.previewBusy());
    EXPECT_EQ(gate.count(), 3u);
}

TEST_F(PreviewTest, FailureIsShownOnceAndKeepsTheEarlierPicture) {
    AppModel& m = gated({row(fakeClip("/clips/A.NEV", 1000, 10))});
    gate.release();
    m.openPreview(m.items()[0]);
    ASSERT_TRUE(waitUntil([&] { return m.preview().has_value(); }));
    ASSERT_TRUE(idle());
    // The text is not plain ASCII, so this also checks that the message reaches the model
    // unharmed.
    gate.fail("quadro ilegível");
    m.previewFrame.set(1);
    m.previews.renderPreview();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(m.previewError());
    EXPECT_NE(m.previewError()->find("quadro ilegível"), std::string::npos);
    // The clip opened at 10 / 2 = 5. The failed render of frame 1 must not replace that result.
    EXPECT_EQ(m.preview()->frame, 5);
    // A failed key counts as answered, just like a rendered one. This is what keeps the request
    // below from trying it again.
    EXPECT_EQ(m.renderedKey(), m.previews.previewKey());
    const size_t calls = gate.count();
    m.previews.renderPreview();  // a failed key is not retried while it stays current
    EXPECT_FALSE(m.previewBusy());
    EXPECT_EQ(gate.count(), calls);
}

TEST_F(PreviewTest, OpeningKeepsTheClipsFrameAndExposureAndHalvesNewClips) {
    // The frame counts cover rounding down, 7 / 2 = 3, and the smallest clips: one frame and no
    // frames both open at frame 0.
    AppModel& m = gated({row(fakeClip("/clips/A.NEV", 1000, 7)), row(fakeClip("/clips/B.NEV", 1000, 1)),
                         row(fakeClip("/clips/C.NEV", 1000, 0))});
    gate.release();
    m.openPreview(m.items()[0]);
    EXPECT_EQ(m.previewFrame(), 3);
    ASSERT_TRUE(idle());
    m.previewFrame.set(5);
    m.previewEV.set(1.5);
    m.showPreview.set(false);
    m.openPreview(m.items()[0]);
    // The same clip again keeps frame 5; halving anew would give 3.
    EXPECT_EQ(m.previewFrame(), 5);
    EXPECT_EQ(m.previewEV(), 1.5);
    ASSERT_TRUE(idle());
    // Reopened with unchanged settings: the earlier result at once, no render.
    const size_t calls = gate.count();
    m.showPreview.set(false);
    m.openPreview(m.items()[0]);
    EXPECT_TRUE(m.preview().has_value());
    EXPECT_FALSE(m.previewBusy());
    EXPECT_EQ(gate.count(), calls);

    m.openPreview(m.items()[1]);
    EXPECT_EQ(m.previewFrame(), 0);
    // The exposure is carried over to another clip, while the frame starts again from the new
    // clip's own half.
    EXPECT_EQ(m.previewEV(), 1.5);
    m.openPreview(m.items()[2]);
    EXPECT_EQ(m.previewFrame(), 0);
}

TEST_F(PreviewTest, SheetRefusesWhileABatchRunsAndSchedulingNeedsTheSheet) {
    AppModel& m = gated({row(fakeClip("/clips/A.NEV"))});
    gate.release();
    // Set before opening, so the request meets a running batch. It is refused with a message and
    // leaves no rendered key behind.
    m.isRunning.set(true);
    m.openPreview(m.items()[0]);
    EXPECT_EQ(m.previewError(), L("preview.busyConverting"));
    EXPECT_FALSE(m.renderedKey());
    m.isRunning.set(false);
    later();
    EXPECT_EQ(gate.count(), 0u);  // nothing re-renders the sheet when the batch ends

    m.showPreview.set(false);
    m.previewError.set(std::nullopt);
    // With the sheet closed even a wait of zero must not lead to a render.
    m.previews.schedulePreview(0);
    later();
    EXPECT_EQ(gate.count(), 0u);
    m.showPreview.set(true);
    m.previews.schedulePreview(0.05);
    clock.advance(30ms);
    m.previews.schedulePreview(0.05);  // starts the wait anew
    // The second request came after 30 ms and started its own 50 ms, so the render is due at 80
    // ms. This reaches 79 ms, well past the 50 ms of the first request.
    clock.advance(49ms);
    EXPECT_EQ(gate.count(), 0u);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return gate.count() == 1; }));
    // Shows that the first request was replaced and does not still fire on its own.
    later();
    EXPECT_EQ(gate.count(), 1u);
}

TEST_F(PreviewTest, ViewerFollowsTheSelectionAndDefersDuringABatch) {
    const QueueItem a = row(fakeClip("/clips/A.NEV", 1000, 7));
    const QueueItem b = row(fakeClip("/clips/B.NEV", 1000, 7));
    AppModel& m = gated({a, b});
    gate.release();

    // With nothing selected and no item followed yet, the viewer takes the first in the queue.
    m.followSelection();
    EXPECT_EQ(m.viewerItem()->id(), a.id());
    m.selection.set({b.id()});
    m.followSelection();
    EXPECT_EQ(m.viewerItem()->id(), b.id());
    m.selection.set({});
    m.followSelection();  // the item it follows while still queued
    EXPECT_EQ(m.viewerItem()->id(), b.id());
    EXPECT_EQ(m.previews.viewerFrame(), 3);

    m.previews.renderViewer();
    ASSERT_TRUE(waitUntil([&] { return m.viewerImage().has_value(); }));
    EXPECT_TRUE(gate.last().viewer);
    // The viewer renders without the sheet's viewing exposure.
    EXPECT_EQ(gate.last().ev, 0.0);
    ASSERT_TRUE(idle());

    // During a batch the image stays and the request waits for the batch's end.
    m.startControl();
    m.previewLook.set(PreviewLook::rec709);
    m.previews.renderViewer();
    EXPECT_TRUE(m.previews.viewerPending);
    EXPECT_TRUE(m.viewerImage().has_value());
    later();
    EXPECT_EQ(gate.count(), 1u);
    m.endControl();  // asks again 0.25 s later
    clock.advance(249ms);
    EXPECT_EQ(gate.count(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return gate.count() == 2; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(gate.last().look, PreviewLook::rec709);
    EXPECT_FALSE(m.previews.viewerPending);

    // The followed item leaves the queue, so the viewer falls back to the first remaining one. The
    // image belonged to the removed clip and goes with it.
    m.remove({b.id()});
    m.followSelection();
    EXPECT_EQ(m.viewerItem()->id(), a.id());
    EXPECT_FALSE(m.viewerImage());
    m.clear();
    m.followSelection();
    EXPECT_FALSE(m.viewerItem());
    EXPECT_EQ(m.previews.viewerKey(), "");
}

TEST_F(PreviewTest, StoredLUTChoiceDecidesTheListedOne) {
    const Path other = lutFile("A look.cube");
    const Path official = lutFile("N-Log_BT2020_to_REC709_BT1886.cube");
    model = makeModel();
    AppModel& m = *model;
    auto stored = [] { return Defaults::standard().text("kq.preview.lut"); };

    m.refreshLUTs();  // nothing stored: the official LUT
    // The official LUT is listed first, although the other one comes before it by name.
    EXPECT_EQ(m.previewLUTs(), (std::vector<Path>{official, other}));
    EXPECT_EQ(m.previewLUT(), official);
    EXPECT_EQ(stored(), official.filename().string());

    m.setPreviewLUT(std::nullopt);
    // The dash records that no LUT was chosen on purpose. A missing entry means that no choice was
    // made yet, and then the official LUT is taken.
    EXPECT_EQ(stored(), "-");
    m.refreshLUTs();
    EXPECT_FALSE(m.previewLUT());

    Defaults::standard().setText("kq.preview.lut", "A look.cube");
    m.refreshLUTs();
    EXPECT_EQ(m.previewLUT(), other);

    fs::remove(other);
    m.refreshLUTs();  // the stored name is gone
    // A stored name whose file is gone falls back to the official LUT; when that is gone as well,
    // to none, which is stored as a dash.
    EXPECT_EQ(m.previewLUT(), official);
    fs::remove(official);
    m.refreshLUTs();
    EXPECT_FALSE(m.previewLUT());
    EXPECT_EQ(stored(), "-");
}

TEST_F(PreviewTest, ImportSelectsAChosenListedLUTAndAsksForARender) {
    const Path listed = lutFile("Warm.cube");
    AppModel& m = gated({row(fakeClip("/clips/A.NEV"))});
    gate.release();
    m.openPreview(m.items()[0]);
    ASSERT_TRUE(idle());
    // The LUT is listed but is not the official one, so it is not chosen by itself.
    EXPECT_FALSE(m.previewLUT());

    fs::create_directories(dir / "picked");
    const Path bad = dir / "picked" / "Broken.cube";
    writeFile(bad, "not a cube");
    // An invalid file is neither added to the list nor selected. It also asks for no render, since
    // the count below reaches just 2: the one from opening and the one for Warm.cube.
    m.importLUTs({bad});
    EXPECT_FALSE(m.previewLUT());
    EXPECT_EQ(m.previewLUTs(), std::vector<Path>{listed});

    // An invalid file named like a listed LUT selects that one, and the sheet renders it.
    const Path sameName = dir / "picked" / "Warm.cube";
    writeFile(sameName, "not a cube either");
    m.importLUTs({sameName});
    EXPECT_EQ(m.previewLUT(), listed);
    ASSERT_TRUE(waitUntil([&] { return gate.count() == 2; }));
    EXPECT_EQ(gate.last().lut, listed);
    // The listed file must keep its contents: only its name was matched, and the invalid file was
    // not copied over it.
    EXPECT_NE(readFile(listed), "not a cube either");

    const Path good = dir / "picked" / "Cool.cube";
    writeFile(good, cube);
    m.importLUTs({good});
    EXPECT_EQ(m.previewLUT(), Lut3D::userFolder() / "Cool.cube");
    EXPECT_EQ(Defaults::standard().text("kq.preview.lut"), "Cool.cube");

    // Chooses a look for the export, not for the preview. The broken file is passed over, and the
    // look is stored by its file name in the library.
    m.importLookLUT({bad, good});
    EXPECT_EQ(m.h265().lookLUT, "Cool.cube");
    EXPECT_FALSE(m.h265().lookInput);
    EXPECT_EQ(m.previewLUT(), Lut3D::userFolder() / "Cool.cube");
}

TEST_F(PreviewTest, RendersARealClipInEveryMode) {
    // This test uses the model's own renderer, so the clip must hold frames that can be decoded.
    // Three frames open at frame 1.
    const Path clip = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 3);
    model = makeModel();
    AppModel& m = *model;
    addAndWait(m, {clip});
    ASSERT_EQ(m.items().size(), 1u);
    m.rawResolution.set(OutputResolution::source);
    for (Tab tab : {Tab::raw, Tab::rewrap}) {
        m.tab.set(tab);
        m.openPreview(m.items()[0]);
        ASSERT_TRUE(idle());
        ASSERT_TRUE(m.preview()) << m.previewError().value_or("");
        EXPECT_FALSE(m.previewError());
        EXPECT_GT(m.preview()->after.width, 0);
        EXPECT_GT(m.preview()->beforeBytes, 0);
        EXPECT_EQ(m.preview()->frame, 1);
    }

    // The viewer's H.265 look, through a listed LUT that does not parse: rendered without it.
    m.setPreviewLUT(lutFile("N-Log_Rec709_broken.cube", "LUT_3D_SIZE 2\n0 0 0\n"));
    ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    m.tab.set(Tab::h265);
    m.h265.edit().colorSpace = OutputColorSpace::nlog;
    m.h265.edit().resolution = OutputResolution::source;
    m.previewLook.set(PreviewLook::rec709);
    m.followSelection();
    m.previews.renderViewer();
    // Waits for an error as well, so a failed render ends the wait at once and is reported below
    // with its message.
    ASSERT_TRUE(waitUntil([&] { return m.viewerImage() || m.viewerError(); }));
    EXPECT_FALSE(m.viewerError()) << *m.viewerError();
    // The output keeps the source's size, and the encoded clip is 64 pixels wide.
    EXPECT_EQ(m.viewerImage()->width, 64);
}

} // namespace
