// The model object itself: its start-up values, the naming style and language
// it keeps in the defaults store, the selection and the queue records.
#include "ModelFixture.hpp"

#include "container/KQError.hpp"
#include "loc/L10n.hpp"

#include <QNetworkReply>

#include <algorithm>

using namespace kq;
using namespace kq::test;
namespace fs = std::filesystem;

namespace {

using AppModelTest = ModelTest;

TEST_F(AppModelTest, FirstLaunchHasTheDefaults) {
    auto model = makeModel();
    EXPECT_EQ(model->tab(), Tab::rewrap);
    EXPECT_EQ(model->nameStyle(), NameStyle::short_);
    EXPECT_EQ(model->rawResolution(), OutputResolution::uhd);
    EXPECT_EQ(model->rawMode(), RawCompression::constantQuality(3));
    EXPECT_EQ(model->rewrapTarget(), RawFlavor::r3dne);
    EXPECT_TRUE(model->showLanguagePicker());
    EXPECT_EQ(model->statusLine(), "Ready");
    EXPECT_TRUE(model->items().empty());
    EXPECT_FALSE(model->outputFolder().has_value());
    EXPECT_FALSE(model->isRunning());
    // Profiles and frame count are compared with their own sources, not with fixed values.
    EXPECT_EQ(model->profiles(), ProfileStore::shared().profiles());
    EXPECT_EQ(model->rawFramesInFlight(), RawSettings::defaultFramesInFlight());
}

// A known name under kq.nameStyle wins. If it is absent or unknown, kq.keepNames decides: true
// gives original, false or absent gives short_.
TEST_F(AppModelTest, NamingStyleComesFromTheNewKeyElseTheOlderOne) {
    struct Case {
        std::optional<std::string> style;
        std::optional<bool> keepNames;
        NameStyle expected;
    } cases[] = {
        {std::nullopt, std::nullopt, NameStyle::short_},
        {std::nullopt, true, NameStyle::original},
        {std::nullopt, false, NameStyle::short_},
        {"described", true, NameStyle::described},
        {"original", false, NameStyle::original},
        {"Short", true, NameStyle::original},  // not a stored name: the older key decides
        {"", std::nullopt, NameStyle::short_},
    };
    auto& defaults = Defaults::standard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style.value_or("(none)"));
        // Both keys are cleared first, because the store outlives each case and a value from the
        // previous one would decide the next.
        defaults.remove("kq.nameStyle");
        defaults.remove("kq.keepNames");
        if (c.style) defaults.setText("kq.nameStyle", *c.style);
        if (c.keepNames) defaults.setBoolean("kq.keepNames", *c.keepNames);
        // The style is read when a model starts, so each case needs a new one, made after the keys
        // are set.
        EXPECT_EQ(makeModel()->nameStyle(), c.expected);
    }
}

TEST_F(AppModelTest, ChoosingAStyleStoresItAndLeavesTheOlderKey) {
    auto& defaults = Defaults::standard();
    defaults.setBoolean("kq.keepNames", true);
    auto model = makeModel();
    EXPECT_EQ(model->nameStyle(), NameStyle::original);
    model->setNameStyle(NameStyle::described);
    EXPECT_EQ(defaults.text("kq.nameStyle"), "described");
    // The older key still says true, which by itself would mean original. The next model therefore
    // has to prefer the new key to come up as described.
    EXPECT_EQ(defaults.boolean("kq.keepNames"), true);
    EXPECT_EQ(makeModel()->nameStyle(), NameStyle::described);
}

TEST_F(AppModelTest, LanguageSetterSwitchesTextsAndTheSheetFollowsTheStoredCode) {
    auto& defaults = Defaults::standard();
    // Having some code stored is not enough to hide the sheet: "nl" still brings it up, while "de"
    // does not.
    defaults.setText("kq.language", "nl");
    EXPECT_TRUE(makeModel()->showLanguagePicker());
    defaults.setText("kq.language", "de");
    auto model = makeModel();
    EXPECT_FALSE(model->showLanguagePicker());

    // A text that is neither the English nor the Portuguese ready message, so "Pronto" below can
    // only come from setLanguage resetting the status line.
    model->statusLine.set("something else");
    model->setLanguage(AppLanguage::pt);
    EXPECT_EQ(model->language(), AppLanguage::pt);
    EXPECT_EQ(model->statusLine(), "Pronto");
    EXPECT_EQ(defaults.text("kq.language"), "pt");
    // Other tests compare English texts such as "Ready", so the language is switched back before
    // leaving.
    model->setLanguage(AppLanguage::en);
}

TEST_F(AppModelTest, SettingsThatCannotBeStoredDoNotStopTheModel) {
    // An ordinary file stands where a folder is needed, so creating anything below it fails
    // whatever rights the user running the test has.
    writeFile(dir / "not-a-folder", "x");  // the configuration folder cannot be made
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "not-a-folder").string());
    AppModel::setUpdateSiteForTesting("https://127.0.0.1:1");  // the start-up check fails here, not on the network
    // Proves that writing really fails in this set-up; without it the no-throw checks below could
    // pass for the wrong reason.
    EXPECT_THROW(Defaults::standard().setText("kq.probe", "x"), KQError);
    std::unique_ptr<AppModel> model;
    ASSERT_NO_THROW(model = makeModel());
    EXPECT_NO_THROW(model->setNameStyle(NameStyle::described));
    // The choice still holds in memory although it could not be stored.
    EXPECT_EQ(model->nameStyle(), NameStyle::described);
    EXPECT_NO_THROW(model->setLanguage(AppLanguage::en));
    EXPECT_NO_THROW(model->saveSession());
    EXPECT_NO_THROW(model->showUpdateResult(AppModel::UpdateInfo{"999.0", std::nullopt, std::nullopt}, false));
    EXPECT_EQ(model->updateAvailable(), "999.0");
    QueueTimeModel fit(std::nullopt, false);
    EXPECT_NO_THROW(fit.record(1'000'000'000, 10));
    settle();  // the start-up update check runs and cannot record itself
    // all_of is true for an empty list, so the settle above has to come first to let the check
    // create its reply. Waiting for the replies to finish makes the failure path run while the
    // store is still unwritable.
    ASSERT_TRUE(waitUntil([&] {
        const auto replies = model->findChildren<QNetworkReply*>();
        return std::all_of(replies.begin(), replies.end(), [](const QNetworkReply* r) { return r->isFinished(); });
    }));
    // Lets whatever the finished replies queued run as well.
    settle();
    clock.advance(std::chrono::minutes(1));  // the session autosave cannot either
    // The model is destroyed while the folder is still unusable, so its shutdown is covered too,
    // and before the update site is reset, so it cannot contact the real one.
    model.reset();
    AppModel::setUpdateSiteForTesting({});
}

// Settings that do not parse start from the defaults; the window says so once,
// with the place where the damaged file was kept.
TEST_F(AppModelTest, ADamagedSettingsFileIsKeptAsideAndReportedOnce) {
    // Cut off in the middle of a key, so the text is not valid JSON even though its first entry
    // looks complete.
    const std::string damaged = "{\"kq.language\": \"pt\", \"kq.watch.fol";
    writeFile(Defaults::standard().file(), damaged);
    auto model = makeModel();
    // The alert may arrive after the constructor has returned, so the test waits for it before
    // counting.
    ASSERT_TRUE(waitUntil([&] { return !peers->alerts.empty(); }));
    ASSERT_EQ(peers->alerts.size(), 1u);
    EXPECT_EQ(peers->alerts[0].first, "Your settings could not be read and were reset");
    const std::string& info = peers->alerts[0].second;
    const std::string marker = "was kept as ";
    ASSERT_NE(info.find(marker), std::string::npos) << info;
    // The path runs from the end of the marker to the last character but one; the final - 1 drops
    // the closing punctuation. "... was kept as /a/b." gives /a/b.
    const Path kept = info.substr(info.find(marker) + marker.size(), info.size() - info.find(marker) - marker.size() - 1);
    // The damaged text must survive byte for byte, so that the user can still rescue settings from
    // it.
    EXPECT_EQ(readFile(kept), damaged);
    EXPECT_NE(info.find("watch folders"), std::string::npos);
    ASSERT_FALSE(model->log().empty());
    EXPECT_NE(model->log().back().render().find(kept.string()), std::string::npos);

    // The next start reads a sound file and says nothing.
    model = makeModel();
    // The absence of an alert cannot be waited for. A call queued to the model runs after those
    // its start-up had already queued, so once drained is true an alert posted there would have
    // arrived.
    bool drained = false;
    QMetaObject::invokeMethod(model.get(), [&] { drained = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return drained; }));
    EXPECT_TRUE(peers->alerts.empty());
    fs::remove(kept);
}

TEST_F(AppModelTest, SelectedItemsAreTheSelectionOrEverything) {
    auto model = makeModel();
    model->items.set({row(fakeClip("/c/A.NEV")), row(fakeClip("/c/B.NEV")), row(fakeClip("/c/C.NEV"))});
    // With nothing selected the two differ: selectedItems falls back to the whole queue, while
    // onlySelected stays empty.
    EXPECT_EQ(model->selectedItems().size(), 3u);
    EXPECT_TRUE(model->onlySelected().empty());
    model->selection.set({"/c/C.NEV", "/c/gone.NEV", "/c/A.NEV"});
    auto selected = model->selectedItems();
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0].id(), "/c/A.NEV");  // queue order, unknown URLs ignored
    EXPECT_EQ(selected[1].id(), "/c/C.NEV");
}

// A done step counts as 1, a running one as its own progress, and waiting or failed ones as 0
// whatever progress they hold. So done, running at 0.5 and waiting at 0.7 give (1 + 0.5 + 0) / 3 =
// 0.5. An item that is itself done gives 1, even without steps.
TEST(QueueItemTest, StepsProgressAveragesTheSteps) {
    using State = AutoStep::State;
    auto step = [](State state, double progress) { return AutoStep{Text("s"), {}, progress, state, {}}; };
    struct Case {
        std::vector<AutoStep> steps;
        bool done;
        double expected;
    } cases[] = {
        {{}, false, 0.0},
        {{}, true, 1.0},
        {{step(State::done, 0), step(State::running, 0.5), step(State::waiting, 0.7)}, false, 0.5},
        {{step(State::done, 0), step(State::failed, 0.9)}, false, 0.5},
        {{step(State::done, 0), step(State::running, 0.5), step(State::waiting, 0)}, true, 1.0},
    };
    for (const Case& c : cases) {
        QueueItem item = row(fakeClip("/c/A.NEV"));
        item.steps = c.steps;
        if (c.done) item.state = QueueItem::State::done;
        EXPECT_DOUBLE_EQ(item.stepsProgress(), c.expected);
    }
}

TEST(QueueItemTest, TabsAndEqualityFollowTheirRawValuesAndClips) {
    EXPECT_EQ(tabFromRawValue("h265"), Tab::h265);
    // Matching is exact and case-sensitive; anything else gives no tab instead of a default one.
    EXPECT_EQ(tabFromRawValue("RAW"), std::nullopt);
    EXPECT_EQ(tabFromRawValue(""), std::nullopt);
    for (Tab tab : allTabs) EXPECT_EQ(tabFromRawValue(rawValue(tab)), tab);

    QueueItem a = row(fakeClip("/c/A.NEV", 1000)), b = row(fakeClip("/c/A.NEV", 2000));
    // The same path with another file size is a different item, so a clip that changed on disk
    // does not pass for the old one.
    EXPECT_NE(a, b);
    b.clip.fileSize = 1000;
    EXPECT_EQ(a, b);
    b.status = Text("✓ ");
    EXPECT_NE(a, b);
    // An absent second value is not the same as 0.0, as std::optional compares them.
    EXPECT_NE((ClipWB{5600, std::nullopt}), (ClipWB{5600, 0.0}));
}

} // namespace
