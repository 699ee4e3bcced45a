// The saved session: what a snapshot holds, a restart that reads it back, a
// damaged member, and the debounced autosave.
#include "ModelFixture.hpp"

using namespace kq;
using namespace kq::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

using SessionTest = ModelTest;

// The queue is filled as B, then A, so a restored order can't pass by being alphabetical. The
// inner block destroys the first model before the second is made, which leaves the second nothing
// to read but what was stored and the clip files.
TEST_F(SessionTest, ARestartRestoresQueueSelectionModeAndSettings) {
    const Path a = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 1);
    const Path b = encodedClipFile(dir / "B.R3D", RawFlavor::r3dne, 1);
    {
        auto model = makeModel();
        addAndWait(*model, {b, a});
        // A row with autoSettings is an automatic one. It is pushed straight into items, so the
        // queue holds three rows while the snapshot below must list two paths.
        QueueItem automatic = row(fakeClip(dir / "auto.NEV"));
        automatic.autoSettings = RawSettings{};
        model->items.edit().push_back(automatic);
        model->selection.set({b});
        model->tab.set(Tab::raw);
        // Set after the clips were added, because an add into an empty queue picks an output
        // folder next to the clips. The last check of this test tells the two apart.
        model->outputFolder.set(dir / "out");
        model->rawMode.set(RawCompression::constantBitrate(8));
        model->rawNREnabled.set(true);
        H265Settings h;
        h.megabitsPerSecond = 60;
        model->h265.set(h);
        // An outer nullopt leaves that value as it is, so A gets a kelvin and no tint, and its
        // saved entry has a kelvin member alone.
        model->setWB({a}, std::optional<double>(4300), std::nullopt);
        model->setWB({dir / "gone.NEV"}, std::nullopt, std::optional<double>(-2.0));
        model->rewrapTarget.set(RawFlavor::nraw);
        model->rewrapMatchRedExposure.set(false);
        model->rewrapForceRed.set(true);
        model->previewLook.set(PreviewLook::rec709);

        const Json s = model->sessionSnapshot();
        EXPECT_EQ(s["queue"], Json::array({a.string(), b.string()}));  // automatic rows are not saved
        EXPECT_EQ(s["rewrapTarget"], "NRAW");
        EXPECT_EQ(s["look"], "rec709");
        EXPECT_EQ(s["wb"][a.string()], (Json{{"kelvin", 4300.0}}));
        // The clock is not advanced here, so the debounced autosave can't be counted on to have
        // run; this call writes the session directly.
        model->saveSession();
    }
    auto model = makeModel();
    // Checked without waiting: tab, settings and white balance must be in place when makeModel
    // returns. The rows come back later, once their clips are read, so the checks that depend on
    // them stand behind waitUntil.
    EXPECT_EQ(model->tab(), Tab::raw);
    EXPECT_EQ(model->rawMode(), RawCompression::constantBitrate(8));
    EXPECT_TRUE(model->rawNREnabled());
    EXPECT_EQ(model->h265().megabitsPerSecond, 60);
    EXPECT_EQ(model->h265WB().size(), 2u);  // also of clips no longer queued
    EXPECT_EQ(model->rewrapTarget(), RawFlavor::nraw);
    EXPECT_FALSE(model->rewrapMatchRedExposure());
    EXPECT_TRUE(model->rewrapForceRed());
    EXPECT_EQ(model->previewLook(), PreviewLook::rec709);
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 2; }));
    EXPECT_EQ(model->items()[0].id(), a);  // saved order kept
    EXPECT_EQ(model->items()[1].id(), b);
    EXPECT_EQ(model->selection(), (std::set<Path>{b}));
    EXPECT_EQ(model->outputFolder(), dir / "out");  // not the clips' folder
}

TEST_F(SessionTest, DamagedMembersAreSkippedAndTheRestSurvives) {
    const Path a = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 1);
    // nlohmann::json turns a brace list of pairs that start with a string into an object, which
    // the nested members here rely on. Json::array is spelled out wherever a list is meant.
    Json s = {{"queue", Json::array({(dir / "moved.NEV").string(), 7, a.string()})},
              {"selection", Json::array({a.string()})},
              {"tab", "h265"},
              {"output", (dir / "out").string()},
              {"raw", {{"framesInFlight", "many"}}},
              {"h265", {{"megabitsPerSecond", 80}}},  // required members missing
              {"rewrapTarget", "R3D"},
              {"rewrapForceRed", true},
              {"look", "sepia"},
              {"wb", {{a.string(), {{"tint", 4}}}}}};
    Defaults::standard().setData(AppModel::sessionKey, s);
    auto model = makeModel();
    EXPECT_EQ(model->tab(), Tab::h265);
    // Text where a number belongs costs that one value, which falls back to its default.
    EXPECT_EQ(model->rawSettings().framesInFlight, RawSettings::defaultFramesInFlight());
    // This record is refused as a whole: its 80 megabits are valid, yet the result must equal
    // default settings.
    EXPECT_EQ(model->h265(), H265Settings{});
    EXPECT_EQ(model->rewrapTarget(), RawFlavor::r3dne);
    EXPECT_TRUE(model->rewrapForceRed());
    // "sepia" names no known look, so the preview falls back to log.
    EXPECT_EQ(model->previewLook(), PreviewLook::log);
    // The whole number 4 is read as the double 4.0, and the absent kelvin stays empty rather than
    // becoming 0.
    EXPECT_EQ(model->h265WB().at(a), (ClipWB{std::nullopt, 4.0}));
    // The number among the queue paths is skipped alone, the moved clip is dropped.
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 1; }));
    EXPECT_EQ(model->items()[0].id(), a);
    EXPECT_EQ(model->selection(), (std::set<Path>{a}));
    EXPECT_EQ(model->outputFolder(), dir / "out");

    // Both values are valid JSON of the wrong shape, a string and an array instead of an object.
    // The model must still start, on the rewrap tab.
    for (const Json& broken : {Json("not an object"), Json::array({1, 2})}) {
        Defaults::standard().setData(AppModel::sessionKey, broken);
        auto fresh = makeModel();
        EXPECT_EQ(fresh->tab(), Tab::rewrap);
    }
}

// Paths are bytes: names that are not UTF-8 come back from a restart as they were.
TEST_F(SessionTest, NamesThatAreNotUTF8SurviveARestart) {
    // The byte e9 opens a three-byte sequence in UTF-8, but the "j" after it is no continuation
    // byte, so the name is invalid. nlohmann::json by default throws when it writes such a string
    // out as text, so these paths can't simply be stored as they are.
    const Path folder = dir / "d\xe9j\xe0";
    std::filesystem::create_directories(folder);
    const Path latin1 = encodedClipFile(folder / "caf\xe9.NEV", RawFlavor::nraw, 1);
    const Path plain = encodedClipFile(dir / "A.NEV", RawFlavor::nraw, 1);
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // gap, "d" and "a" would become part of the number.
    const Path output = dir / "sa\xef" "da";
    {
        auto model = makeModel();
        addAndWait(*model, {latin1, plain}, true);
        model->selection.set({latin1});
        model->outputFolder.set(output);
        model->setWB({latin1}, std::optional<double>(5000), std::nullopt);
        model->saveSession();
    }
    auto model = makeModel();
    ASSERT_TRUE(waitUntil([&] { return model->items().size() == 2; }));
    EXPECT_EQ(model->items()[0].id(), latin1);
    EXPECT_EQ(model->items()[1].id(), plain);
    EXPECT_EQ(model->selection(), (std::set<Path>{latin1}));
    EXPECT_EQ(model->outputFolder(), output);
    EXPECT_EQ(model->h265WB().at(latin1), (ClipWB{5000.0, std::nullopt}));
}

// A saved queue that yields no clip restores the folder at once; nothing of it
// waits to be applied to a later add.
TEST_F(SessionTest, ASavedQueueWithoutClipsLeavesNothingForALaterAdd) {
    std::filesystem::create_directories(dir / "empty folder");
    writeFile(dir / "notes.txt", "not a clip");
    writeFile(dir / "broken.NEV", "not a clip either");
    std::filesystem::create_directories(dir / "later");
    const Path later = encodedClipFile(dir / "later" / "B.NEV", RawFlavor::nraw, 1);
    // The three fail in different ways: a folder with nothing in it, a file of another type, and a
    // clip's extension on content that is no clip. They exist on disk, unlike the file of the next
    // test, so the restore has to look at them first.
    for (const char* saved : {"empty folder", "notes.txt", "broken.NEV"}) {
        SCOPED_TRACE(saved);
        Json s = {{"queue", Json::array({(dir / saved).string()})},
                  {"selection", Json::array({(dir / saved).string(), later.string()})},
                  {"tab", "raw"},
                  {"output", (dir / "saved out").string()},
                  {"wb", Json::object()}};
        Defaults::standard().setData(AppModel::sessionKey, s);
        auto model = makeModel();
        // rfind with position 0 tests only the start of the text. The status line has to tell when
        // reading is over, because the queue is empty before and after.
        ASSERT_TRUE(waitUntil([&] { return model->statusLine().rfind("Reading", 0) != 0; }));
        EXPECT_EQ(model->outputFolder(), dir / "saved out");
        EXPECT_TRUE(model->items().empty());

        // Had the saved output folder stayed pending as well, it would replace the one this add
        // picks.
        addAndWait(*model, {later});
        ASSERT_EQ(model->items().size(), 1u);
        EXPECT_TRUE(model->selection().empty());
        EXPECT_EQ(model->outputFolder(), later.parent_path() / "Tavo RAW");  // an add into an empty queue
    }
}

// The queued path doesn't exist, so it is dropped without being read, and the checks need no
// waitUntil. The output folder isn't created here either: restoring it must not depend on finding
// it.
TEST_F(SessionTest, QueueFilesThatAreGoneStillRestoreTheOutputFolder) {
    Json s = {{"queue", Json::array({(dir / "gone.NEV").string()})},
              {"selection", Json::array()},
              {"tab", "raw"},
              {"output", "/Volumes/Out"},
              {"wb", Json::object()}};
    Defaults::standard().setData(AppModel::sessionKey, s);
    auto model = makeModel();
    EXPECT_EQ(model->tab(), Tab::raw);
    EXPECT_EQ(model->outputFolder(), Path("/Volumes/Out"));
    EXPECT_NE(model->statusLine().rfind("Reading", 0), 0u);  // nothing left to probe
    EXPECT_TRUE(model->items().empty());
}

TEST_F(SessionTest, ChangesAreSavedOnceASecondAfterTheLastOne) {
    auto model = makeModel();
    EXPECT_FALSE(Defaults::standard().data(AppModel::sessionKey));  // the start-up saves nothing
    auto saved = [] { return Defaults::standard().data(AppModel::sessionKey); };
    model->tab.set(Tab::raw);
    // With the first change at 0 ms and the second at 600 ms, the save is due at 1600 ms. The
    // steps below stop at 1599 and 1600; a timer left running from the first change would have
    // saved at 1000.
    clock.advance(600ms);
    model->tab.set(Tab::h265);
    clock.advance(999ms);  // 1.6 s after the first change
    EXPECT_FALSE(saved());
    clock.advance(1ms);  // a second after the last
    ASSERT_TRUE(saved());
    EXPECT_EQ((*saved())["tab"], "h265");
    // With the key removed, a second write would show: a repeating timer would bring the key back
    // within the minute.
    Defaults::standard().remove(AppModel::sessionKey);
    clock.advance(std::chrono::minutes(1));
    EXPECT_FALSE(saved());  // once
}

} // namespace
