// The RAW settings pane: which controls apply, what they write into the model,
// the level tiles' data rates and the per-clip estimates.
#include "ModelFixture.hpp"
#include "RawView.hpp"

#include "raw/Estimator.hpp"
#include "raw/SpeedLevel.hpp"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <cmath>

namespace kq::test {
namespace {

// Runs the RAW settings pane against a real model and checks both directions: clicks and typing
// must arrive in the model, and model changes must show in the widgets. A click writes to the
// model at once, but widgets follow only after pending events are handled, so settle() stands
// between a model change and a look at the pane. Widgets are found by object name, which makes
// those names part of what the tests fix. Profiles and measured speeds live outside the model, so
// tests that use them also deal with that shared state.
class RawViewTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        model = makeModel();
        view = std::make_unique<RawView>(*model);
        view->resize(1300, 900);
        // The pane is shown at a fixed size so that its controls are laid out and mouse clicks
        // land on them.
        view->show();
    }
    void TearDown() override {
        // The view was built on a reference to the model, so it has to go first.
        view.reset();
        model.reset();
    }

    // Names the missing widget in the failure and still returns the null pointer. EXPECT is used
    // because an ASSERT cannot stand in a function that returns a value.
    template <typename W>
    W* find(const char* name) const {
        W* widget = view->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    std::string text(const char* name) const { return find<QLabel>(name)->text().toStdString(); }
    // A check box takes clicks on its box and text only, not across its whole width.
    static void tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }
    // Tiles are named after their title, such as "tile.Q3" or "tile.12:1". A wrong title gives
    // null with no message of its own.
    LevelTile* tile(const std::string& title) const {
        return view->findChild<LevelTile*>(QString::fromStdString("tile." + title));
    }
    // Looks at direct children only, so nothing nested inside a row is counted. Fetch the list
    // again after each settle(), as a change of the queue, selection or mode may replace the rows.
    QList<QWidget*> clipRows() const {
        return view->findChild<QWidget*>("clips")->findChildren<QWidget*>("clipRow", Qt::FindDirectChildrenOnly);
    }
    // Takes the first menu entry that has a submenu, so another submenu placed ahead of the delete
    // menu would be returned instead.
    QMenu* deleteMenu() const {
        for (QAction* action : find<QToolButton>("profileMenu")->menu()->actions())
            if (action->menu()) return action->menu();
        return nullptr;
    }

    std::unique_ptr<AppModel> model;
    std::unique_ptr<RawView> view;
};

TEST_F(RawViewTest, ContainerDecidesWhichExposureControlsApply) {
    // The first three fields are set, the rest are expected. Both exposure options need the R3D NE
    // container, matching the gain locks out the RED option, and the stepper also needs the RED
    // option ticked. The third case has gain off and RED on, so everything is enabled; the fourth
    // unticks RED and loses only the stepper.
    struct Case {
        std::optional<RawFlavor> container;
        bool gain, red;
        bool gainEnabled, redEnabled, stepperEnabled, autoNote;
    } cases[] = {
        {std::nullopt, false, true, false, false, false, false},
        {RawFlavor::r3dne, true, true, true, false, false, true},
        {RawFlavor::r3dne, false, true, true, true, true, true},
        {RawFlavor::r3dne, false, false, true, true, false, true},
        {RawFlavor::nraw, false, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        model->rawContainer.set(c.container);
        model->rawMatchCameraGain.set(c.gain);
        model->rawMatchRedExposure.set(c.red);
        settle();
        // The case's index, worked out from its address; this needs the loop variable to be a
        // reference into the array and not a copy.
        const int row = int(&c - cases);
        EXPECT_EQ(find<QCheckBox>("matchGain")->isEnabled(), c.gainEnabled) << row;
        EXPECT_EQ(find<QCheckBox>("matchRed")->isEnabled(), c.redEnabled) << row;
        // A disabled box keeps showing the stored choice, as in the first case, where it is ticked
        // but cannot be changed.
        EXPECT_EQ(find<QCheckBox>("matchRed")->isChecked(), c.red) << row;
        EXPECT_EQ(find<QDoubleSpinBox>("redEV")->isEnabled(), c.stepperEnabled) << row;
        EXPECT_EQ(!find<QLabel>("forceRedNote")->isHidden(), c.autoNote) << row;
        EXPECT_FALSE(find<QLabel>("gainNote")->isHidden()) << row;
    }

    auto* picker = find<SegmentedPicker>("container");
    QTest::mouseClick(picker->segment(1), Qt::LeftButton);
    EXPECT_EQ(model->rawContainer(), RawFlavor::r3dne);
    // The first segment stands for no container at all, so it empties the optional instead of
    // choosing a flavour.
    QTest::mouseClick(picker->segment(0), Qt::LeftButton);
    EXPECT_EQ(model->rawContainer(), std::nullopt);
    EXPECT_EQ(picker->segment(0)->text(), "Same as source");
}

TEST_F(RawViewTest, ExposureStepperStaysInRangeAndShowsTheSign) {
    model->rawContainer.set(RawFlavor::r3dne);
    auto* stepper = find<QDoubleSpinBox>("redEV");
    // Steps are 0.1 and the range is -1.0 to 2.0: a step beyond either end leaves the value where
    // it is. 0.1 - 0.1 has to read "+0.0", without a minus sign.
    struct Case {
        double start;
        int steps;
        double expected;
        const char* shown;
    } cases[] = {{1.0, 1, 1.1, "+1.1"}, {2.0, 1, 2.0, "+2.0"}, {-1.0, -1, -1.0, "-1.0"}, {0.1, -1, 0.0, "+0.0"}};
    for (const Case& c : cases) {
        // The start value goes through the model, and settle() has to bring it into the spin box
        // before stepping.
        model->rawRedEV.set(c.start);
        settle();
        stepper->stepBy(c.steps);
        settle();
        // Tenths have no exact binary form, hence the tolerance.
        EXPECT_NEAR(model->rawRedEV(), c.expected, 1e-9) << c.start;
        EXPECT_EQ(text("redEVLabel"), L("raw.redEVauto", {std::string(c.shown)})) << c.start;
    }
    // The loop builds its expected text from the same translation as the pane; this literal makes
    // sure that the value and its unit really appear in it.
    EXPECT_NE(text("redEVLabel").find("+0.0 EV"), std::string::npos);
}

TEST_F(RawViewTest, CompressionKindResetsTheLevelAndTilesChooseIt) {
    auto* kind = find<SegmentedPicker>("compressionKind");
    EXPECT_TRUE(tile("Q3")->isSelected());
    EXPECT_TRUE(tile("12:1")->isHidden());

    // Goes from quality to ratio. The level must not carry over: Q3 does not become 3:1 but the
    // ratio starts at 12:1.
    QTest::mouseClick(kind->segment(1), Qt::LeftButton);
    EXPECT_EQ(model->rawMode(), RawCompression::constantBitrate(12));
    // The model had the new kind right after the click; the tiles swap only once events are
    // handled.
    settle();
    EXPECT_TRUE(tile("Q3")->isHidden());
    EXPECT_FALSE(tile("12:1")->isHidden());
    EXPECT_TRUE(tile("12:1")->isSelected());

    QTest::mouseClick(tile("5:1"), Qt::LeftButton);
    EXPECT_EQ(model->rawMode(), RawCompression::constantBitrate(5));
    QTest::mouseClick(kind->segment(1), Qt::LeftButton);  // the active kind keeps its level
    EXPECT_EQ(model->rawMode(), RawCompression::constantBitrate(5));

    QTest::mouseClick(kind->segment(0), Qt::LeftButton);
    EXPECT_EQ(model->rawMode(), RawCompression::constantQuality(5));  // not the earlier Q3
    settle();
    QTest::mouseClick(tile("Q2"), Qt::LeftButton);
    EXPECT_EQ(model->rawMode(), RawCompression::constantQuality(2));
    settle();
    EXPECT_TRUE(tile("Q2")->isSelected());
    EXPECT_FALSE(tile("Q5")->isSelected());
    EXPECT_EQ(tile("Q1")->sub(), "≈ High");
    EXPECT_EQ(tile("Q3")->sub(), "Archive");
    EXPECT_EQ(tile("Q5")->sub(), "Proxy");
}

TEST_F(RawViewTest, RatioTilesShowTheDataRateOfTheFirstClip) {
    model->rawMode.set(RawCompression::constantBitrate(12));
    settle();
    // The rate falls in proportion to the ratio, and decimals are cut: four times 622 is about
    // 2488 Mbps, so 5:1 gives 497.6, shown as 497, and 24:1 gives 103.7, shown as 103. With no
    // clip queued the pane still has figures to show.
    const std::vector<std::pair<const char*, const char*>> emptyUHD{
        {"4:1", "= High · 622 Mbps"}, {"5:1", "~497 Mbps"},  {"8:1", "= Normal · 311 Mbps"},
        {"12:1", "~207 Mbps"},        {"18:1", "~138 Mbps"}, {"24:1", "~103 Mbps"}};
    for (const auto& [title, sub] : emptyUHD) EXPECT_EQ(tile(title)->sub().toStdString(), sub) << title;

    model->rawResolution.set(OutputResolution::source);
    settle();
    // Keeping the source size also works on an empty queue, with a higher rate than UHD at the
    // same ratio: 771 against 311 Mbps.
    EXPECT_EQ(tile("8:1")->sub(), "= Normal · 771 Mbps");

    model->rawResolution.set(OutputResolution::uhd);
    ClipInfo fast = fakeClip(dir.path() / "A.NEV");
    // At 50 fps the rates are twice those of the empty queue: 622 becomes 1244 at 4:1 and 311
    // becomes 622 at 8:1. The second clip keeps the fixture's frame rate and must not affect them.
    fast.fps = 50;
    model->items.set({row(fast), row(fakeClip(dir.path() / "B.NEV"))});
    settle();
    EXPECT_EQ(tile("4:1")->sub(), "= High · 1244 Mbps");
    EXPECT_EQ(tile("8:1")->sub(), "= Normal · 622 Mbps");
}

TEST_F(RawViewTest, ResolutionPickerAndItsNote) {
    EXPECT_EQ(text("resolutionNote"), "3840×2160 · full sensor, no crop");
    auto* picker = find<SegmentedPicker>("resolution");
    // Stops here if the count is off, because the segments are reached by index below.
    ASSERT_EQ(picker->count(), 7);
    EXPECT_EQ(picker->segment(3)->text(), "4K DCI");
    // Index 4 is UHD, in line with the 3840×2160 note above.
    EXPECT_EQ(picker->selected(), 4);
    QTest::mouseClick(picker->segment(0), Qt::LeftButton);
    EXPECT_EQ(model->rawResolution(), OutputResolution::source);
    settle();
    EXPECT_EQ(text("resolutionNote"), "Keeps the clip's resolution: recompress only.");
    QTest::mouseClick(picker->segment(2), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->rawResolution(), OutputResolution::r6k);
    EXPECT_EQ(text("resolutionNote"), "6048×3400 · full sensor, no crop");
}

TEST_F(RawViewTest, NoiseReductionSlidersFollowTheToggle) {
    auto* sliders = find<QWidget>("nrSliders");
    EXPECT_FALSE(sliders->isEnabled());
    tick(find<QCheckBox>("nrEnabled"));
    EXPECT_TRUE(model->rawNREnabled());
    settle();
    EXPECT_TRUE(sliders->isEnabled());

    // One slider position is worth five units, so position 7 stores 35.0.
    find<QSlider>("nrSpatial")->setValue(7);
    EXPECT_EQ(model->rawNRSpatial(), 35.0);
    // The value lies between two slider positions. The label must come from the model with its
    // decimals cut, giving 37, and neither the rounded 38 nor the slider's 35.
    model->rawNRTemporal.set(37.9);  // as a profile may hold it
    settle();
    EXPECT_EQ(text("nrSpatialValue"), "35");
    EXPECT_EQ(text("nrTemporalValue"), "37");

    tick(find<QCheckBox>("chromaNR"));
    EXPECT_TRUE(model->rawChromaNR());
}

TEST_F(RawViewTest, SpeedPickerShowsTheMatchingLevelOrNone) {
    auto* speed = find<SegmentedPicker>("speed");
    // The model holds two numbers and no level, so the picker's position is worked out from them.
    // 3 frames with 7 threads fit no level, which leaves nothing selected and the general note in
    // place.
    model->rawFramesInFlight.set(3);
    model->rawThreadsPerFrame.set(7);
    settle();
    EXPECT_EQ(speed->selected(), std::nullopt);
    EXPECT_EQ(text("speedNote"), L("raw.perfNote"));

    QTest::mouseClick(speed->segment(3), Qt::LeftButton);
    EXPECT_EQ(model->rawFramesInFlight(), SpeedLevel(SpeedLevel::ultra).framesInFlight());
    EXPECT_EQ(model->rawThreadsPerFrame(), 1);
    settle();
    // Looks the level up from the stored pair, as the selection and the note have to agree with
    // whatever level those numbers match.
    const auto level = SpeedLevel::matching(model->rawFramesInFlight(), 1);
    ASSERT_TRUE(level);
    EXPECT_EQ(speed->selected(), int(level->code()));
    EXPECT_EQ(text("speedNote"), level->note());
    EXPECT_EQ(speed->segment(0)->text(), "Low");
}

TEST_F(RawViewTest, BenchmarkButtonNeedsAClipAndAnIdleModel) {
    auto* button = find<QPushButton>("benchmark");
    EXPECT_FALSE(button->isEnabled());  // empty queue
    // 250 frames, which at the 2.0 frames per second recorded below take 125 seconds.
    const ClipInfo clip = fakeClip(dir.path() / "A.NEV", 1000, 250);
    model->items.set({row(clip)});
    settle();
    EXPECT_TRUE(button->isEnabled());  // nothing selected: the first clip is measured
    EXPECT_EQ(text("eta"), L("raw.etaNone"));
    // The speed is filed under a key made from the clip and the settings, so it has to be recorded
    // with the model's present settings to apply to this clip.
    Throughput::record(Throughput::classKey(clip, model->rawSettings()), 2.0);
    // The speed is recorded outside the model; raising the version makes the pane read it again.
    model->throughputVersion.set(model->throughputVersion() + 1);
    settle();
    EXPECT_EQ(text("eta"), L("raw.eta", {Estimator::format(125.0)}));
    model->isRunning.set(true);
    settle();
    EXPECT_FALSE(button->isEnabled());
    model->isRunning.set(false);
    // A running benchmark blocks its own button just as a conversion does, and in addition changes
    // the button's text and shows the progress line.
    model->isBenchmarking.set(true);
    model->benchmarkResult.set("Measuring… 3/48");
    settle();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), "Measuring…");
    EXPECT_EQ(text("benchmarkResult"), "Measuring… 3/48");
    EXPECT_FALSE(find<QLabel>("benchmarkResult")->isHidden());
    model->isBenchmarking.set(false);
}

TEST_F(RawViewTest, PerClipLinesShowSizesAndHowTheyWereFound) {
    EXPECT_TRUE(clipRows().empty());

    const ClipInfo big = fakeClip(dir.path() / "A.NEV", 4'000'000'000);
    // A size of zero would make the percentage divide by zero. The expected text below treats the
    // source as one byte, so the percentage is the expected size times 100.
    const ClipInfo empty = fakeClip(dir.path() / "B.NEV", 0);
    model->rawMode.set(RawCompression::constantBitrate(12));
    model->items.set({row(big), row(empty)});
    settle();
    auto rows = clipRows();
    ASSERT_EQ(rows.size(), 2);
    const RawSettings cbr = model->rawSettings();
    const uint64_t expected = model->rawBytes(empty, cbr);
    auto label = [](QWidget* row, const char* name) {
        return row->findChild<QLabel*>(name)->text().toStdString();
    };
    EXPECT_EQ(label(rows[0], "clipName"), "A.NEV");
    EXPECT_EQ(label(rows[1], "clipSizes"), Estimator::format(uint64_t(0)) + " → ~" + Estimator::format(expected) +
                                               " (" + std::to_string(std::llround(double(expected) * 100)) + "%)");
    // At a constant bitrate the size follows from the settings, so no frames have to be measured.
    EXPECT_EQ(label(rows[1], "clipStatus"), "exact");

    model->rawMode.set(RawCompression::constantQuality(3));
    // A selection narrows the list to the selected clips, leaving one row of two.
    model->selection.set({big.url});
    settle();
    rows = clipRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(label(rows[0], "clipStatus"), "measuring…");

    const RawSettings cq = model->rawSettings();
    // The key combines clip and settings, which is why the settings are read again after the
    // switch to constant quality. Once a value of bytes per frame is stored under it, the row
    // leaves "measuring…".
    model->measuredPerFrame.edit()[AppModel::probeKey(big, cq)] = 2'000'000;
    settle();
    rows = clipRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(label(rows[0], "clipStatus"), "measured on 3 frames");
    // The size is now built from the measured 2'000'000 bytes per frame, and the percentage is
    // taken against the source file's size.
    EXPECT_EQ(label(rows[0], "clipSizes"), Estimator::format(big.fileSize) + " → ~" +
                                               Estimator::format(Estimator::rawBytes(big, 2'000'000.0)) + " (" +
                                               std::to_string(std::llround(Estimator::rawBytes(big, 2'000'000.0) *
                                                                           100.0 / double(big.fileSize))) +
                                               "%)");
}

TEST_F(RawViewTest, ProfilesSaveLoadAndDelete) {
    // Only the built-ins to begin with, whatever earlier tests saved.
    for (const RawProfile& profile : std::vector<RawProfile>(ProfileStore::shared().profiles()))
        if (!ProfileStore::isDefault(profile.name)) ProfileStore::shared().remove(profile.id);
    // The removals above went past the model, so its list has to be brought in line by hand.
    model->profiles.set(ProfileStore::shared().profiles());
    auto* name = find<QLineEdit>("profileName");
    auto* save = find<QPushButton>("saveProfile");
    EXPECT_FALSE(save->isEnabled());
    // Spaces alone do not count as a name.
    for (const char* refused : {"   ", "UHD Q3 (recomendado)"}) {
        model->newProfileName.set(refused);
        settle();
        EXPECT_FALSE(save->isEnabled()) << refused;
    }
    name->clear();
    model->newProfileName.set("");
    QTest::keyClicks(name, "  Night  ");
    // The model keeps the typed spaces; they are trimmed only on saving, where the profile becomes
    // "Night".
    EXPECT_EQ(model->newProfileName(), "  Night  ");
    settle();
    ASSERT_TRUE(save->isEnabled());
    // Set before saving so that the stored profile can be told by its resolution.
    model->rawResolution.set(OutputResolution::r2k);
    QTest::mouseClick(save, Qt::LeftButton);
    settle();
    EXPECT_EQ(name->text(), "");
    ASSERT_TRUE(ProfileStore::shared().profile("Night"));
    EXPECT_EQ(ProfileStore::shared().profile("Night")->settings.resolution, OutputResolution::r2k);

    // The delete submenu lists only the user's own profiles.
    QMenu* remove = deleteMenu();
    ASSERT_NE(remove, nullptr);
    ASSERT_EQ(remove->actions().size(), 1);
    EXPECT_EQ(remove->actions()[0]->text(), "Night");

    // Loading a built-in writes its settings and shows the RAW mode.
    const RawProfile first = model->profiles().front();
    QAction* load = find<QToolButton>("profileMenu")->menu()->actions().front();
    EXPECT_EQ(load->text().toStdString(), first.displayName());
    // Leaves the RAW tab first, otherwise the switch back to it would prove nothing.
    model->tab.set(Tab::rewrap);
    load->trigger();
    EXPECT_EQ(model->tab(), Tab::raw);
    EXPECT_EQ(model->rawResolution(), first.settings.resolution);
    EXPECT_EQ(model->rawMode(), first.settings.mode);

    // Deleting takes effect in the store at once, while the model's list and the menu are checked
    // after settle().
    remove->actions()[0]->trigger();
    EXPECT_FALSE(ProfileStore::shared().profile("Night"));
    settle();
    for (const RawProfile& profile : model->profiles()) EXPECT_NE(profile.name, "Night");
    // The submenu is looked up afresh, as its entries have changed. With no user profiles left it
    // holds one disabled line in place of a name.
    remove = deleteMenu();
    ASSERT_EQ(remove->actions().size(), 1);
    EXPECT_EQ(remove->actions()[0]->text(), "No custom profiles yet");
    EXPECT_FALSE(remove->actions()[0]->isEnabled());
}

TEST_F(RawViewTest, TextsFollowTheLanguage) {
    model->setLanguage(AppLanguage::de);
    settle();
    EXPECT_EQ(find<QPushButton>("benchmark")->text().toStdString(), L("raw.benchmark"));
    EXPECT_EQ(find<QToolButton>("profileMenu")->text().toStdString(), L("raw.loadProfile"));
    EXPECT_EQ(deleteMenu()->title().toStdString(), L("raw.delete"));
    // L() takes the language from outside the model, so English is put back for whatever test runs
    // next.
    model->setLanguage(AppLanguage::en);
}

} // namespace
} // namespace kq::test
