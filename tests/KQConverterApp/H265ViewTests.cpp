// The H.265 settings pane and its per-clip white balance section: what they show
// for the model's state and what their controls write into it.
#include "Controls.hpp"
#include "H265View.hpp"
#include "ModelFixture.hpp"

#include "develop/Lut3D.hpp"
#include "raw/Profiles.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace kq::test {
namespace {

// Each test gets a new model and a visible pane on it. Input goes through real key presses and
// clicks where possible, and settle() lets a change pass between model and view before anything is
// read.
class H265ViewTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // The profile store and the LUT folder are shared and outlast a single test. They are
        // emptied before the model and the view are built, so that neither starts with leftovers.
        H265ProfileStore& store = H265ProfileStore::shared();
        // Walks over a copy of the list, because remove() changes the store's own list during the
        // loop.
        for (const H265Profile& profile : std::vector<H265Profile>(store.profiles()))
            if (!H265ProfileStore::isDefault(profile.name)) store.remove(profile.id);
        std::filesystem::remove_all(Lut3D::userFolder());
        model = makeModel();
        view = std::make_unique<H265View>(*model);
        view->resize(1200, 800);
        view->show();
        settle();
    }
    void TearDown() override {
        // The view goes first because it was built on a reference to the model. The decoder check
        // is static, so a test that replaced it would affect the next one if it were not put back.
        view.reset();
        model.reset();
        H265View::decoderProblem = savedProblem;
    }

    template <typename T = QWidget>
    T* find(const QString& name) {
        T* child = view->findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name.toStdString();
        return child;
    }
    QAbstractButton* button(const QString& name) { return find<QAbstractButton>(name); }
    QString text(const QString& labelName) { return find<QLabel>(labelName)->text(); }
    // Asks whether the widget would show if the pane did, so a hidden row counts for everything
    // inside it, whatever the state of the window.
    bool shown(const QString& name) { return find(name)->isVisibleTo(view.get()); }
    // The pane is taller than its viewport can be relied on to show, so the control is scrolled
    // into view before the click. The final settle() lets callers check model and pane directly.
    void click(const QString& name) {
        view->ensureWidgetVisible(button(name));
        QTest::mouseClick(button(name), Qt::LeftButton);
        settle();
    }

    // The look picker's entries as shown.
    QStringList lookEntries() {
        QStringList entries;
        auto* look = find<QComboBox>("look");
        for (int i = 0; i < look->count(); ++i) entries << look->itemText(i);
        return entries;
    }
    // Picks an entry as a user would. Setting the index from code does not emit activated(), which
    // Qt keeps for user choices, so it is emitted by hand.
    void chooseLook(const QString& entry) {
        auto* look = find<QComboBox>("look");
        const int index = look->findText(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        look->setCurrentIndex(index);
        emit look->activated(index);
        settle();
    }
    // Puts a .cube into the user's LUT library.
    Path addLibraryLUT(const std::string& name) {
        // The name includes the extension, which is also how the settings store a look; the picker
        // shows it without.
        const Path url = Lut3D::userFolder() / name;
        writeFile(url, identityCube);
        return url;
    }
    // Shows the pane anew, as switching to the H.265 mode does.
    void showPane() {
        view->hide();
        view->show();
        settle();
    }

    // The submenu's current entries. With no profiles of the user's own that is one disabled
    // placeholder, so callers look at text and state and not just at the count.
    QList<QAction*> deleteEntries() {
        QMenu* menu = find<QToolButton>("loadProfile")->menu();
        auto* remove = menu->findChild<QMenu*>("deleteProfile");
        EXPECT_NE(remove, nullptr);
        return remove ? remove->actions() : QList<QAction*>{};
    }

    std::unique_ptr<AppModel> model;
    std::unique_ptr<H265View> view;
    // Copied when the fixture is constructed, before a test body can replace the check; TearDown()
    // restores it from here.
    std::function<std::optional<std::string>()> savedProblem = H265View::decoderProblem;
};

TEST_F(H265ViewTest, ShowsTheDefaultSettings) {
    settle();
    // One button from each exclusive group, plus the switch that is on by default.
    for (const char* checked : {"resolution.uhd", "colorSpace.rec709", "audio.original", "exposureMode.keep",
                                "rolloff.soft", "contrast.none", "compensateShutter"})
        EXPECT_TRUE(button(checked)->isChecked()) << checked;
    EXPECT_FALSE(button("chromaNR")->isChecked());
    EXPECT_EQ(find<QLineEdit>("bitrate")->text(), "100");
    EXPECT_EQ(find<QComboBox>("look")->currentText(), "Tavo (filmic curve, default)");
    EXPECT_TRUE(shown("lookYes"));
    EXPECT_FALSE(shown("lookNo"));
    EXPECT_FALSE(shown("lookInputRow"));
    const std::pair<const char*, const char*> values[] = {
        {"exposureEV.value", "+0.0 EV"}, {"nrSpatial.value", "0"},          {"nrTemporal.value", "0"},
        {"sharpenAmount.value", "0"},    {"sharpenRadius.value", "1.0 px"}, {"sharpenThreshold.value", "35"},
    };
    for (const auto& [name, shownText] : values) EXPECT_EQ(text(name), shownText) << name;
    const std::pair<const char*, const char*> labels[] = {
        {"audio.original", "Original (32-bit float)"},
        {"audio.pcm24", "PCM 24-bit"},
        {"audio.aac", "AAC 320 kb/s"},
        {"resolution.dci4k", "4K DCI"},
        {"resolution.hd", "1080p"},
        {"colorSpace.log3g10", "Log3G10 / RWG"},
        {"colorSpace.rec709", "Rec.709 + look"},
        {"rolloff.verySoft", "Very soft"},
        {"contrast.medium", "Medium"},
        {"exposureMode.smooth", "Smooth"},
        {"compensateShutter", "Compensate shutter"},
    };
    for (const auto& [name, label] : labels) EXPECT_EQ(button(name)->text(), label) << name;
    EXPECT_FALSE(shown("decoderWarning"));
}

TEST_F(H265ViewTest, ControlsWriteTheModelAndFollowIt) {
    settle();
    // Pairs a control with the change its click must make in the settings. The clicks add up in
    // one model, but each predicate looks at a single field, so the rows do not disturb one
    // another.
    struct Case {
        const char* control;
        std::function<bool(const H265Settings&)> written;
    } cases[] = {
        {"resolution.hd", [](auto& s) { return s.resolution == OutputResolution::hd; }},
        {"colorSpace.nlog", [](auto& s) { return s.colorSpace == OutputColorSpace::nlog; }},
        {"exposureMode.smooth", [](auto& s) { return s.exposureMode == ExposureMode::smooth; }},
        {"compensateShutter", [](auto& s) { return !s.compensateShutter; }},
        {"rolloff.hard", [](auto& s) { return s.rolloff == HighlightRolloff::hard; }},
        {"contrast.high", [](auto& s) { return s.contrast == FilmicContrast::high; }},
        {"chromaNR", [](auto& s) { return s.chromaNR; }},
    };
    for (const auto& c : cases) {
        click(c.control);
        EXPECT_TRUE(c.written(model->h265())) << c.control;
    }

    // Sliders move in their steps and show the value in their format.
    auto* exposure = find<QSlider>("exposureEV.slider");
    // One step to the left of 0.0 is -0.1. The value is compared exactly, so the slider position
    // has to convert to the same double as the literal, without a trace of rounding error.
    QTest::keyClick(exposure, Qt::Key_Left);
    settle();
    EXPECT_EQ(model->h265().exposureEV, -0.1);
    EXPECT_EQ(text("exposureEV.value"), "-0.1 EV");
    // Home jumps to the lower end of the range, which is -2 EV.
    QTest::keyClick(exposure, Qt::Key_Home);
    settle();
    EXPECT_EQ(model->h265().exposureEV, -2.0);
    EXPECT_EQ(text("exposureEV.value"), "-2.0 EV");
    // One step is 0.1 px here, from 1.0 to 1.1, and End takes the noise reduction to its upper
    // limit of 100.
    QTest::keyClick(find<QSlider>("sharpenRadius.slider"), Qt::Key_Right);
    QTest::keyClick(find<QSlider>("nrSpatial.slider"), Qt::Key_End);
    settle();
    EXPECT_EQ(model->h265().sharpenRadius, 1.1);
    EXPECT_EQ(model->h265().nrSpatial, 100);
    EXPECT_TRUE(find<QSlider>("nrTemporal.slider")->isEnabled()) << "the NR sliders stay usable";

    // A change made elsewhere shows at once.
    H265Settings other;
    other.resolution = OutputResolution::r6k;
    other.megabitsPerSecond = 42.5;
    other.sharpenThreshold = 70;
    // Replaces the whole struct, so the values clicked above are gone and the pane has to follow
    // every control back.
    model->h265.set(other);
    settle();
    EXPECT_TRUE(button("resolution.r6k")->isChecked());
    EXPECT_EQ(find<QLineEdit>("bitrate")->text(), "42.5");
    EXPECT_EQ(text("sharpenThreshold.value"), "70");
    EXPECT_EQ(find<QSlider>("sharpenThreshold.slider")->value(), 70);
}

TEST_F(H265ViewTest, OriginalAudioIsStoredAsAbsent) {
    H265Settings settings;
    settings.audio = H265Audio::aac;
    model->h265.set(settings);
    settle();
    EXPECT_TRUE(button("audio.aac")->isChecked());
    // The three audio choices map to two stored values and an absent one: original has no
    // enumerator set in the settings, so choosing it must clear the field.
    click("audio.pcm24");
    EXPECT_EQ(model->h265().audio, H265Audio::pcm24);
    click("audio.original");
    EXPECT_EQ(model->h265().audio, std::nullopt);
    EXPECT_TRUE(button("audio.original")->isChecked());
}

TEST_F(H265ViewTest, BitrateTakesOnlyRatesTheEncoderAccepts) {
    settle();
    auto* field = find<QLineEdit>("bitrate");
    // The order matters: 60 is accepted first, and each refused entry after it has to leave that
    // rate in place. 2000 is still accepted and 5000 is not, so the upper limit lies between them.
    const std::pair<const char*, double> cases[] = {
        {"60", 60}, {"not a number", 60}, {"0", 60},         {"-5", 60},
        {"5000", 60}, {"inf", 60},        {"2000", 2000}, {"12.5", 12.5},
    };
    for (const auto& [typed, expected] : cases) {
        field->setFocus();
        // Selecting everything makes the typed text replace the old rate instead of being added to
        // it.
        field->selectAll();
        QTest::keyClicks(field, typed);
        QTest::keyClick(field, Qt::Key_Return);
        settle();
        EXPECT_EQ(model->h265().megabitsPerSecond, expected) << typed;
        // After a refusal the field goes back to the model's rate, so what is shown and what is
        // stored do not drift apart.
        EXPECT_EQ(field->text(), QLocale().toString(expected, 'g', QLocale::FloatingPointShortest)) << typed;
    }

    // A rate set elsewhere while the untouched field has the focus shows, and
    // leaving the field keeps it.
    H265Settings loaded;
    loaded.megabitsPerSecond = 25;
    model->h265.set(loaded);
    settle();
    EXPECT_EQ(field->text(), "25");
    // Emitted by hand to stand for leaving the field without typing. It must not write an older
    // text back over the rate of 25.
    emit field->editingFinished();
    EXPECT_EQ(model->h265().megabitsPerSecond, 25);
    // Typed text is kept while the model changes for other reasons.
    field->selectAll();
    QTest::keyClicks(field, "33");
    // Changes a setting that has nothing to do with the bitrate; the pane refreshes, but the
    // unfinished "33" has to survive until Return commits it.
    model->h265.edit().chromaNR = true;
    settle();
    EXPECT_EQ(field->text(), "33");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(model->h265().megabitsPerSecond, 33);

    // Read and written in the user's locale.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    field->selectAll();
    // German uses a comma as the decimal sign, so "45,5" has to be read as 45.5.
    QTest::keyClicks(field, "45,5");
    QTest::keyClick(field, Qt::Key_Return);
    // The default locale applies to the whole process, so it is put back as soon as the typing is
    // done.
    QLocale::setDefault(saved);
    EXPECT_EQ(model->h265().megabitsPerSecond, 45.5);
}

TEST_F(H265ViewTest, SavesProfilesUnderTrimmedOwnNames) {
    settle();
    auto* name = find<QLineEdit>("profileName");
    // Empties the name first, so each call stands for a fresh entry, typed key by key as the user
    // would.
    auto type = [&](const QString& text) {
        name->clear();
        QTest::keyClicks(name, text);
        settle();
    };
    // Blank names are refused, and so is a built-in profile's name with spaces around it: the name
    // is trimmed before it is compared.
    for (const QString& refused : {QString("   "), QString(""), QString("  Proxy UHD Rec.709 ")}) {
        type(refused);
        EXPECT_FALSE(button("saveProfile")->isEnabled()) << refused.toStdString();
    }
    // The last refused name was that of a built-in profile, and the tooltip gives that reason.
    EXPECT_EQ(button("saveProfile")->toolTip().toStdString(), L("profile.defaultHelp"));

    H265Settings settings;
    settings.megabitsPerSecond = 77;
    model->h265.set(settings);
    model->h265WB.set({{"/clips/A.NEV", ClipWB{4000.0, 5.0}}});
    type("  Night look ");
    ASSERT_TRUE(button("saveProfile")->isEnabled());
    click("saveProfile");
    // Looked up without the surrounding spaces, so the profile must have been stored under the
    // trimmed name.
    const auto saved = H265ProfileStore::shared().profile("Night look");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->settings.megabitsPerSecond, 77);
    EXPECT_EQ(name->text(), "");
    EXPECT_EQ(model->log().back(), "Profile saved: Night look");
}

TEST_F(H265ViewTest, DeleteListsOnlyOwnProfilesAndRepairsWatchFolders) {
    settle();
    // The built-in profiles are not offered for deletion, so with no others there is just the
    // disabled placeholder.
    QList<QAction*> entries = deleteEntries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]->text(), "No custom profiles yet");
    EXPECT_FALSE(entries[0]->isEnabled());

    model->newH265ProfileName.set("Mine");
    model->saveH265Profile();
    WatchFolder folder;
    folder.id = "F";
    folder.path = dir.path().string();
    folder.proxyEnabled = true;
    // A watch folder refers to its profile by name, so deleting the profile would leave a name
    // that no longer resolves.
    folder.proxyProfileName = "Mine";
    model->watch.setFolders({folder});
    settle();

    entries = deleteEntries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]->text(), "Mine");
    entries[0]->trigger();
    settle();
    EXPECT_FALSE(H265ProfileStore::shared().profile("Mine").has_value());
    EXPECT_EQ(model->h265Profiles(), H265ProfileStore::shared().profiles());
    // The folder is moved to the first profile in the store, so its proxies still have settings to
    // use.
    EXPECT_EQ(model->watch.folders()[0].proxyProfileName, H265ProfileStore::shared().profiles()[0].name);
    EXPECT_EQ(deleteEntries()[0]->text(), "No custom profiles yet");
}

TEST_F(H265ViewTest, LoadingAProfileReplacesEverySettingButNotTheWhiteBalance) {
    H265Settings stored;
    stored.resolution = OutputResolution::r2k;
    stored.smoothWindow = 30;
    stored.nrRadius = 5;
    stored.lockISO = 800;
    stored.lookLUT = "Film.cube";
    H265ProfileStore::shared().add(H265Profile("Everything", stored));
    // The profile was added behind the model's back, so the model's list is refreshed by hand for
    // the menu to offer it.
    model->h265Profiles.set(H265ProfileStore::shared().profiles());
    const std::map<Path, ClipWB> wb{{"/clips/A.NEV", ClipWB{3200.0, std::nullopt}}};
    model->h265WB.set(wb);
    // Starts on another tab, to show that loading an H.265 profile also switches to its mode.
    model->tab.set(Tab::raw);
    settle();

    QMenu* menu = find<QToolButton>("loadProfile")->menu();
    QAction* load = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == "Everything") load = action;
    ASSERT_NE(load, nullptr);
    load->trigger();
    settle();
    // Compares the whole struct, so fields without a check of their own, such as the smoothing
    // window or the locked ISO, are covered too.
    EXPECT_EQ(model->h265(), stored);
    EXPECT_EQ(model->tab(), Tab::h265);
    EXPECT_EQ(model->h265WB(), wb);
    EXPECT_TRUE(button("resolution.r2k")->isChecked());
}

TEST_F(H265ViewTest, LookPickerListsTheLibraryAndGuessesItsInput) {
    addLibraryLUT("MyLook_NLog.cube");
    addLibraryLUT("Plain.cube");
    showPane();  // showing the section lists the library
    EXPECT_TRUE(lookEntries().contains("MyLook_NLog"));
    EXPECT_TRUE(lookEntries().contains("Plain"));
    EXPECT_EQ(lookEntries()[0], "Tavo (filmic curve, default)");

    chooseLook("MyLook_NLog");
    // The picker shows the name without its extension, while the settings keep the file name with
    // it.
    EXPECT_EQ(model->h265().lookLUT, "MyLook_NLog.cube");
    EXPECT_TRUE(shown("lookInputRow"));
    EXPECT_FALSE(shown("lookYes"));
    EXPECT_TRUE(button("lookInput.nlog")->isChecked()) << "guessed from the name";
    // The guess is shown but not stored. An absent input means "go by the name", and it stays
    // absent until the user picks something else.
    EXPECT_EQ(model->h265().lookInput, std::nullopt);
    click("lookInput.nlog");
    EXPECT_EQ(model->h265().lookInput, std::nullopt) << "choosing the guess keeps it unstored";
    click("lookInput.rec709");
    EXPECT_EQ(model->h265().lookInput, OutputColorSpace::rec709);
    // Returning to the guessed input removes the stored choice again instead of saving the same
    // value explicitly.
    click("lookInput.nlog");
    EXPECT_EQ(model->h265().lookInput, std::nullopt);

    chooseLook("Tavo (filmic curve, default)");
    EXPECT_EQ(model->h265().lookLUT, std::nullopt);
    EXPECT_TRUE(shown("lookYes"));
    EXPECT_FALSE(shown("lookInputRow"));

    // Shown again, the section lists what arrived in the library meanwhile.
    addLibraryLUT("Later.cube");
    showPane();
    EXPECT_TRUE(lookEntries().contains("Later"));
}

TEST_F(H265ViewTest, AMissingLookStaysChosenAndFallsBackToRec709Input) {
    // A look with a similar name is in the library on purpose: the missing file must not be
    // matched to it, nor may its N-Log guess be borrowed.
    addLibraryLUT("MyLook_NLog.cube");
    H265Settings settings;
    settings.lookLUT = "MyLook.cube";
    model->h265.set(settings);
    showPane();
    EXPECT_EQ(find<QComboBox>("look")->currentText(), "MyLook.cube (missing)");
    // The missing look has one entry of its own, so the settings are not silently changed to a
    // look the user did not choose.
    EXPECT_EQ(lookEntries().count("MyLook.cube (missing)"), 1);
    EXPECT_TRUE(button("lookInput.rec709")->isChecked());
}

TEST_F(H265ViewTest, LeavingRec709HidesTheLookAndComingBackShowsIt) {
    addLibraryLUT("Plain.cube");
    showPane();
    chooseLook("Plain");
    // "Plain" says nothing about its input, so this choice is stored explicitly and has to survive
    // the detour through another colour space.
    click("lookInput.log3g10");
    click("colorSpace.log3g10");
    EXPECT_TRUE(shown("lookNo"));
    EXPECT_EQ(text("lookNo"), "No look: everything left to Resolve");
    for (const char* hidden : {"lookRow", "lookInputRow", "lookYes"}) EXPECT_FALSE(shown(hidden)) << hidden;
    // Hiding the look section must not clear the settings behind it; that is what lets the same
    // look come back below.
    EXPECT_EQ(model->h265().lookLUT, "Plain.cube");
    click("colorSpace.rec709");
    EXPECT_EQ(find<QComboBox>("look")->currentText(), "Plain");
    EXPECT_TRUE(button("lookInput.log3g10")->isChecked());
}

TEST_F(H265ViewTest, ImportedLooksJoinTheLibraryAndTheFirstValidOneIsChosen) {
    settle();
    // The unusable file comes first in the selection, so choosing simply the first file would fail
    // this test.
    const Path broken = dir.path() / "Broken.cube", good = dir.path() / "Fresh_log3g10.cube";
    writeFile(broken, "not a cube");
    writeFile(good, identityCube);
    H265Settings settings;
    // An input left over from an earlier look. Importing has to clear it, or the new look would be
    // read as N-Log instead of the Log3G10 that its name suggests.
    settings.lookInput = OutputColorSpace::nlog;
    model->h265.set(settings);
    peers->lutsToChoose = {broken, good};
    click("importLook");
    EXPECT_EQ(peers->panels, std::vector<std::string>{"Choose one or more .cube looks"});
    EXPECT_EQ(model->h265().lookLUT, "Fresh_log3g10.cube");
    EXPECT_EQ(model->h265().lookInput, std::nullopt);
    EXPECT_EQ(find<QComboBox>("look")->currentText(), "Fresh_log3g10");
    EXPECT_TRUE(button("lookInput.log3g10")->isChecked());
    EXPECT_FALSE(lookEntries().contains("Broken"));

    // Cancelling the dialog changes nothing.
    peers->lutsToChoose.clear();
    // An empty answer from the file dialog stands for cancelling, and the look chosen before has
    // to stay.
    click("importLook");
    EXPECT_EQ(model->h265().lookLUT, "Fresh_log3g10.cube");
}

TEST_F(H265ViewTest, AnUnavailableDecoderIsAWarningOnly) {
    H265View::decoderProblem = [] { return std::optional<std::string>("R3D SDK: falha ao iniciar (3)"); };
    // The fixture's own pane was built before the check was replaced, so a second one is made that
    // meets the failing decoder from the start.
    H265View pane(*model);
    pane.show();
    settle();
    auto* warning = pane.findChild<SymbolLabel*>("decoderWarning");
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->text(), "R3D SDK: falha ao iniciar (3)");
    EXPECT_EQ(warning->symbol(), Symbol::warning);
    EXPECT_EQ(warning->colour(), QColor(255, 149, 0));
    // A sample of controls from across the pane: settings can still be prepared although decoding
    // is unavailable.
    for (const char* control : {"resolution.hd", "bitrate", "look", "importLook", "chromaNR", "loadProfile"}) {
        auto* widget = pane.findChild<QWidget*>(control);
        ASSERT_NE(widget, nullptr) << control;
        EXPECT_TRUE(widget->isEnabled()) << control;
    }
    EXPECT_TRUE(pane.findChild<QSlider*>("nrSpatial.slider")->isEnabled());
}

TEST_F(H265ViewTest, AChangeOfLanguageShowsAtOnce) {
    // Kept from before the switch. L() follows the current language, so a comparison with it alone
    // would also pass if the German text were the same as the English one.
    const QString english = text("wbTargets");
    model->setLanguage(AppLanguage::de);
    settle();
    EXPECT_EQ(text("wbTargets").toStdString(), L("h265.wbNoClips"));
    EXPECT_NE(text("wbTargets"), english);
    EXPECT_EQ(button("exposureMode.lock")->text().toStdString(), L("exposure.lock"));
    EXPECT_EQ(find<QComboBox>("look")->itemText(0).toStdString(), L("h265.lookOwn"));
    EXPECT_EQ(find<QMenu>("deleteProfile")->title().toStdString(), L("raw.delete"));
    model->setLanguage(AppLanguage::en);
}

// ----- White balance -----

class WhiteBalanceTest : public H265ViewTest {
protected:
    // Replaces the whole queue. A missing temperature stands for a clip without a recorded white
    // balance, and the paths match the keys the tests use in the white balance map.
    void queue(std::initializer_list<std::pair<const char*, std::optional<int>>> clips) {
        std::vector<QueueItem> items;
        for (const auto& [name, kelvin] : clips) {
            ClipInfo clip = fakeClip(Path("/clips") / name);
            clip.whiteBalanceK = kelvin;
            items.push_back(row(clip));
        }
        model->items.set(items);
        settle();
    }
    void moveSlider(const char* name, Qt::Key key) {
        QTest::keyClick(find<QSlider>(QString(name) + ".slider"), key);
        settle();
    }
    const std::map<Path, ClipWB>& wb() { return model->h265WB(); }
};

TEST_F(WhiteBalanceTest, AnEmptyQueueHasNothingToSet) {
    settle();
    EXPECT_EQ(text("wbTargets"), "Add clips to the queue to set each one's white balance.");
    EXPECT_FALSE(find("temperature")->isEnabled());
    EXPECT_FALSE(find("tint")->isEnabled());
    // With no clip to read from, the sliders show the neutral 5600 K and a tint of zero, but
    // cannot be moved.
    EXPECT_EQ(text("temperature.value"), "5600 K");
    EXPECT_EQ(text("tint.value"), "+0");
    EXPECT_FALSE(button("asShot")->isEnabled());
    EXPECT_EQ(text("wbSource"), "Using the white balance recorded by the camera.");
}

TEST_F(WhiteBalanceTest, TheNoteNamesTheTargets) {
    queue({{"A.NEV", std::nullopt}});
    EXPECT_EQ(text("wbTargets"), "Clip: A.NEV");
    // Three clips and no selection: the note has to say that a change goes to the whole queue.
    // With a selection it counts the selected clips, and a single one is named just as if it were
    // alone in the queue.
    queue({{"A.NEV", std::nullopt}, {"B.NEV", std::nullopt}, {"C.R3D", std::nullopt}});
    EXPECT_EQ(text("wbTargets"),
              "No clip selected: applies to all 3 clips in the queue. Select a clip to adjust it on its own.");
    model->selection.set({"/clips/A.NEV", "/clips/C.R3D"});
    settle();
    EXPECT_EQ(text("wbTargets"), "Applies to the 2 selected clips.");
    model->selection.set({"/clips/B.NEV"});
    settle();
    EXPECT_EQ(text("wbTargets"), "Clip: B.NEV");
}

TEST_F(WhiteBalanceTest, ShowsTheFirstTargetsRecordedTemperature) {
    const std::pair<std::optional<int>, const char*> cases[] = {{3200, "3200 K"}, {std::nullopt, "5600 K"}};
    for (const auto& [recorded, shownText] : cases) {
        // The second clip's 7000 K must not appear in either case: a first clip without a recorded
        // value shows the neutral 5600 K and does not borrow from its neighbour.
        queue({{"A.NEV", recorded}, {"B.NEV", 7000}});
        EXPECT_EQ(text("temperature.value"), shownText);
        EXPECT_TRUE(find("temperature")->isEnabled());
    }
}

TEST_F(WhiteBalanceTest, SlidersWriteTheMovedValueToEveryTarget) {
    queue({{"A.NEV", 3200}, {"B.NEV", std::nullopt}, {"C.NEV", std::nullopt}});
    // One step is 50 K. The start is the value on display, A's 3200 K, and the resulting 3250 K
    // goes to all three clips; B and C are not stepped from values of their own. Tint was not
    // touched, so it stays unset.
    moveSlider("temperature", Qt::Key_Right);  // from A's 3200 K
    for (const char* name : {"A.NEV", "B.NEV", "C.NEV"})
        EXPECT_EQ(wb().at(Path("/clips") / name), (ClipWB{3250.0, std::nullopt})) << name;
    EXPECT_EQ(text("temperature.value"), "3250 K");
    EXPECT_EQ(text("wbSource"), "White balance set by hand.");
}

TEST_F(WhiteBalanceTest, ASelectionKeepsEachTargetsOtherValue) {
    queue({{"A.NEV", std::nullopt}, {"B.NEV", std::nullopt}, {"C.NEV", std::nullopt}});
    // B has just a tint and C has both values, so the test can see which half of an entry a slider
    // touches, and that C, outside the selection, keeps both.
    model->h265WB.set({{"/clips/B.NEV", ClipWB{std::nullopt, 12.0}}, {"/clips/C.NEV", ClipWB{4000.0, -3.0}}});
    model->selection.set({"/clips/A.NEV", "/clips/B.NEV"});
    settle();
    EXPECT_EQ(text("tint.value"), "+0") << "A has no tint of its own";
    // A has no recorded temperature, so the step starts from 5600 K and gives 5550 K. B takes the
    // same temperature but keeps its own tint of 12.
    moveSlider("temperature", Qt::Key_Left);
    EXPECT_EQ(wb().at("/clips/A.NEV"), (ClipWB{5550.0, std::nullopt}));
    EXPECT_EQ(wb().at("/clips/B.NEV"), (ClipWB{5550.0, 12.0}));
    EXPECT_EQ(wb().at("/clips/C.NEV"), (ClipWB{4000.0, -3.0})) << "not a target";
    // The tint starts from the first target's zero, so both clips get -1; B's 12 is replaced, not
    // lowered to 11.
    moveSlider("tint", Qt::Key_Left);
    EXPECT_EQ(wb().at("/clips/A.NEV"), (ClipWB{5550.0, -1.0}));
    EXPECT_EQ(wb().at("/clips/B.NEV"), (ClipWB{5550.0, -1.0}));
    EXPECT_EQ(text("tint.value"), "-1");
}

TEST_F(WhiteBalanceTest, AsShotClearsEveryTargetAndFollowsAnyEntry) {
    queue({{"A.NEV", 3200}, {"B.NEV", std::nullopt}, {"C.NEV", std::nullopt}});
    model->h265WB.set({{"/clips/B.NEV", ClipWB{std::nullopt, 12.0}}, {"/clips/C.NEV", ClipWB{4000.0, -3.0}}});
    model->selection.set({"/clips/A.NEV", "/clips/B.NEV"});
    settle();
    EXPECT_TRUE(button("asShot")->isEnabled()) << "the second target has an entry";
    // The button and the note follow different rules: any target with an entry enables the button,
    // while the note and the sliders describe the first target, which has none.
    EXPECT_EQ(text("wbSource"), "Using the white balance recorded by the camera.") << "the first has none";
    EXPECT_EQ(text("temperature.value"), "3200 K");

    // Without a selection all clips are targets again, so the click has to remove C's entry along
    // with B's and leave the map empty.
    model->selection.set({});
    settle();
    click("asShot");
    EXPECT_TRUE(wb().empty());
    EXPECT_FALSE(button("asShot")->isEnabled());
}

} // namespace
} // namespace kq::test
