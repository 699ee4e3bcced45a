/*
 * Tests the saved raw and H.265 profile lists, the speed levels, and the measured speeds used to
 * estimate encoding time. The profile tests prepare a defaults file, open a store on it, and then
 * compare the store's list with the JSON written back. Records that cannot be read must survive at
 * the end of that JSON. Speeds go through the standard defaults instead, so those tests first
 * redirect the configuration directory. Processor counts are pinned where a result depends on
 * them, and tests that change the interface language set it to English before they end.
 */
#include "CoreHelpers.hpp"
#include "TestSupport.hpp"
#include "loc/L10n.hpp"
#include "platform/Defaults.hpp"
#include "platform/System.hpp"
#include "raw/Profiles.hpp"
#include "raw/SpeedLevel.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

using namespace kq;
using test::PinProcessors;
using Json = nlohmann::ordered_json;

namespace {

std::vector<std::string> names(const ProfileStore& store) {
    std::vector<std::string> out;
    for (const auto& p : store.profiles()) out.push_back(p.name);
    return out;
}

// The JSON is made from a profile object without a range check, so a strength such as 500 can be
// stored here and is refused later, when a store reads it.
Json userProfile(const std::string& name, int nrSpatial = 20) {
    RawSettings s;
    s.nrEnabled = true;
    s.nrSpatial = nrSpatial;
    return Json(RawProfile(name, s));
}

// A defaults store of its own for the standard store's users (Throughput).
struct FreshStandardDefaults {
    // The directory must be declared before the variable that points to it: members are built in
    // this order and destroyed in reverse, so the redirection ends before the directory goes away.
    test::TempDir dir;
    test::ScopedEnv env{"XDG_CONFIG_HOME", dir.path().string()};
};

} // namespace

TEST(Profiles, FirstRunStoresTheBuiltIns) {
    test::TempDir dir;
    Defaults defaults(dir / "app.json");
    ProfileStore store(defaults);
    const std::vector<std::string> builtIns{"UHD Q3 (recomendado)", "6K Q2 (≈ Normal)", "UHD 12:1 R3D NE"};
    EXPECT_EQ(names(store), builtIns);
    EXPECT_EQ(store.profiles()[2].settings.mode, RawCompression::constantBitrate(12));
    EXPECT_EQ(store.profiles()[2].settings.container, RawFlavor::r3dne);
    EXPECT_EQ(store.profiles()[1].settings.resolution, OutputResolution::r6k);

    // A second Defaults on the same file shows that merely opening the store has written the
    // built-ins to disk.
    const Json stored = *Defaults(dir / "app.json").data(ProfileStore::key);
    ASSERT_TRUE(stored.is_array());
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& element : stored) {
        std::vector<std::string> keys;
        // ordered_json keeps the order of insertion, so this comparison fixes the order of the
        // keys as well as their names.
        for (const auto& [k, v] : element.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "settings"}));
        EXPECT_EQ(rawProfileFromJson(element).id, element["id"].get<std::string>());
    }
    // An unset container is left out of the JSON instead of being written as null.
    EXPECT_FALSE(stored[0]["settings"].contains("container"));
    EXPECT_EQ(stored[2]["settings"]["container"], "NR3D");
}

TEST(Profiles, StoredListKeepsItsOrderAndGainsMissingBuiltIns) {
    test::TempDir dir;
    Defaults defaults(dir / "app.json");
    Json list = Json::array({userProfile("Mine"), Json(ProfileStore::builtIns()[1]), userProfile("Other")});
    // A stored record wins over the built-in of the same name, so the 77 has to survive the merge.
    list[1]["settings"]["nrSpatial"] = 77;  // a built-in name kept with the user's settings
    defaults.setData(ProfileStore::key, list);

    ProfileStore store(defaults);
    // The three stored profiles stay in place, and the two missing built-ins are appended in their
    // own order.
    EXPECT_EQ(names(store), (std::vector<std::string>{"Mine", "6K Q2 (≈ Normal)", "Other", "UHD Q3 (recomendado)",
                                                      "UHD 12:1 R3D NE"}));
    EXPECT_EQ(store.profiles()[1].settings.nrSpatial, 77);
    // The merged list of 3 + 2 profiles is written back as soon as the store opens.
    EXPECT_EQ(defaults.data(ProfileStore::key)->size(), 5u);
    EXPECT_EQ(store.profiles()[0].id, list[0]["id"].get<std::string>());
}

TEST(Profiles, UnreadableRecordsAreSkippedAndNeverLost) {
    test::TempDir dir;
    Defaults defaults(dir / "app.json");
    Json noSettings = userProfile("Broken");
    noSettings.erase("settings");
    Json badRange = userProfile("Too strong", 500);
    // Three records are unreadable for different reasons: settings missing, a value out of range,
    // and an element that is not an object.
    Json list = Json::array({userProfile("Good"), noSettings, badRange, "not a profile", userProfile("Also good")});
    defaults.setData(ProfileStore::key, list);

    {
        ProfileStore store(defaults);
        EXPECT_EQ(names(store), (std::vector<std::string>{"Good", "Also good", "UHD Q3 (recomendado)",
                                                          "6K Q2 (≈ Normal)", "UHD 12:1 R3D NE"}));
        EXPECT_TRUE(store.add(RawProfile("New", RawSettings())));
    }
    const Json stored = *defaults.data(ProfileStore::key);
    // Two readable profiles, three built-ins and the added one make 6. The three unreadable
    // records follow at indices 6 to 8 in their old order, unchanged by the write that add caused.
    ASSERT_EQ(stored.size(), 9u);
    EXPECT_EQ(stored[6], noSettings);
    EXPECT_EQ(stored[7], badRange);
    EXPECT_EQ(stored[8], "not a profile");
    EXPECT_EQ(ProfileStore(defaults).profiles().size(), 6u);

    // A value that is no list at all is kept too.
    test::TempDir other;
    Defaults odd(other / "app.json");
    odd.setData(ProfileStore::key, Json("YmFzZTY0"));
    EXPECT_EQ(ProfileStore(odd).profiles().size(), 3u);
    // The foreign value becomes the last element of the new list, behind the built-ins.
    EXPECT_EQ(odd.data(ProfileStore::key)->back(), "YmFzZTY0");
}

TEST(Profiles, ReservedNamesAddRemoveAndLookup) {
    test::TempDir dir;
    Defaults defaults(dir / "app.json");
    ProfileStore store(defaults);

    // Reserved names depend on the interface language: the stored name of a built-in is refused,
    // and so is the name it is displayed under in the current language.
    L10n::set(AppLanguage::en);
    EXPECT_FALSE(store.add(RawProfile("UHD 12:1 R3D NE", RawSettings())));
    EXPECT_FALSE(store.add(RawProfile("UHD Q3 (recommended)", RawSettings())));
    EXPECT_EQ(store.profiles()[0].displayName(), "UHD Q3 (recommended)");
    // Lookup goes by the stored name, so the translated name finds nothing although it cannot be
    // added either.
    EXPECT_FALSE(store.profile("UHD Q3 (recommended)"));
    EXPECT_TRUE(store.profile("UHD Q3 (recomendado)"));
    L10n::set(AppLanguage::fr);
    EXPECT_TRUE(ProfileStore::isDefault("UHD Q3 (recommande\u0301)"));  // decomposed é
    L10n::set(AppLanguage::pt);
    // In Portuguese the English display name is no longer reserved, so the same call that failed
    // above now succeeds.
    EXPECT_TRUE(store.add(RawProfile("UHD Q3 (recommended)", RawSettings())));

    RawSettings first;
    first.nrEnabled = true;
    EXPECT_TRUE(store.add(RawProfile("Caf\u00e9", first)));
    EXPECT_TRUE(store.add(RawProfile("Other", RawSettings())));
    const size_t count = store.profiles().size();
    // Names are compared by canonical Unicode form, so é as one code point equals e followed by an
    // accent. The new profile replaces the old one and moves to the end, which leaves the count
    // unchanged.
    EXPECT_TRUE(store.add(RawProfile("Cafe\u0301", RawSettings())));  // same name, other spelling
    EXPECT_EQ(store.profiles().size(), count);
    EXPECT_EQ(store.profiles().back().name, "Cafe\u0301");
    EXPECT_FALSE(store.profiles().back().settings.nrEnabled);

    store.remove(store.profiles()[1].id);  // a built-in stays
    EXPECT_EQ(store.profiles().size(), count);
    store.remove(store.profiles().back().id);
    EXPECT_EQ(store.profiles().size(), count - 1);
    EXPECT_EQ(ProfileStore(defaults).profiles(), store.profiles());
    // The language is shared by the whole process, so it is set back to English for the tests that
    // run afterwards.
    L10n::set(AppLanguage::en);
}

TEST(H265Profiles, BuiltInsStoredFormAndReservedNames) {
    test::TempDir dir;
    Defaults defaults(dir / "app.json");
    H265Settings mine;
    mine.colorSpace = OutputColorSpace::nlog;
    mine.audio = H265Audio::aac;
    Json bad = Json(H265Profile("Bad", H265Settings()));
    // A bit rate of 0 is out of range, which makes this record unreadable while its JSON stays
    // well formed.
    bad["settings"]["megabitsPerSecond"] = 0;
    defaults.setData(H265ProfileStore::key, Json::array({Json(H265Profile("Mine", mine)), bad}));

    H265ProfileStore store(defaults);
    std::vector<std::string> listed;
    for (const auto& p : store.profiles()) listed.push_back(p.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"Mine", "Proxy 1080p Rec.709", "Proxy UHD Rec.709",
                                                "UHD Log3G10 100 Mb/s"}));
    const struct {
        OutputResolution resolution;
        double mbps;
        OutputColorSpace space;
    } builtIns[] = {{OutputResolution::hd, 25, OutputColorSpace::rec709},
                    {OutputResolution::uhd, 50, OutputColorSpace::rec709},
                    {OutputResolution::uhd, 100, OutputColorSpace::log3g10}};
    for (size_t i = 0; i < 3; ++i) {
        H265Settings expected;
        expected.resolution = builtIns[i].resolution;
        expected.megabitsPerSecond = builtIns[i].mbps;
        expected.colorSpace = builtIns[i].space;
        // The index is shifted by one because the user's profile comes first. Fields not named in
        // the table must have their default values.
        EXPECT_EQ(store.profiles()[i + 1].settings, expected) << i;
    }
    EXPECT_EQ(store.profiles()[0].settings, mine);

    // Stored as the array of {id, name, settings}, the unreadable record kept last.
    const Json stored = *defaults.data(H265ProfileStore::key);
    // One user profile, three built-ins and the unreadable record make 5.
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[4], bad);
    EXPECT_EQ(h265ProfileFromJson(stored[3]), store.profiles()[3]);
    EXPECT_EQ(stored[0]["settings"]["audio"], "aac");

    L10n::set(AppLanguage::en);
    EXPECT_FALSE(store.add(H265Profile("Proxy UHD Rec.709", H265Settings())));
    EXPECT_FALSE(store.add(H265Profile("UHD Log3G10 100 Mb/s", H265Settings())));
    store.remove(store.profiles()[2].id);  // a built-in stays
    EXPECT_TRUE(store.profile("Proxy UHD Rec.709"));
    // Adding under an existing name replaces the profile, so the total stays at 4 and the entry
    // moves from first to last.
    EXPECT_TRUE(store.add(H265Profile("Mine", H265Settings())));
    EXPECT_EQ(store.profiles().size(), 4u);
    EXPECT_EQ(store.profiles().back().name, "Mine");
    EXPECT_EQ(store.profiles().back().settings, H265Settings());
    store.remove(store.profiles().back().id);
    EXPECT_FALSE(store.profile("Mine"));
    EXPECT_EQ(H265ProfileStore(defaults).profiles(), store.profiles());
    EXPECT_EQ(defaults.data(H265ProfileStore::key)->back(), bad);
}

TEST(SpeedLevel, FramesInFlightPerProcessorCountAndReverseMapping) {
    struct Row {
        int processors, low, normal, high, ultra;
    } rows[] = {{1, 1, 1, 2, 4}, {2, 1, 1, 2, 4}, {4, 1, 2, 4, 8}, {8, 2, 4, 8, 16}, {12, 3, 6, 12, 24}, {16, 4, 8, 16, 32}};
    for (const auto& r : rows) {
        PinProcessors pin(r.processors);
        EXPECT_EQ(SpeedLevel(SpeedLevel::low).framesInFlight(), r.low) << r.processors;
        EXPECT_EQ(SpeedLevel(SpeedLevel::normal).framesInFlight(), r.normal) << r.processors;
        EXPECT_EQ(SpeedLevel(SpeedLevel::high).framesInFlight(), r.high) << r.processors;
        EXPECT_EQ(SpeedLevel(SpeedLevel::ultra).framesInFlight(), r.ultra) << r.processors;
        EXPECT_EQ(RawSettings().framesInFlight, r.high);
    }
    PinProcessors two(2);
    EXPECT_EQ(SpeedLevel::matching(1, 0), SpeedLevel::low);  // low and normal agree here
    EXPECT_EQ(SpeedLevel::matching(2, 0), SpeedLevel::high);
    PinProcessors twelve(12);
    EXPECT_EQ(SpeedLevel::matching(24, 1), SpeedLevel::ultra);
    // Twelve frames is the high level on 12 processors, but two threads per frame belong to no
    // level. Likewise 7 is none of 3, 6, 12 and 24.
    EXPECT_FALSE(SpeedLevel::matching(12, 2));
    EXPECT_FALSE(SpeedLevel::matching(7, 0));
    EXPECT_EQ(SpeedLevel::fromRawValue("normal"), SpeedLevel::normal);
    EXPECT_FALSE(SpeedLevel::fromRawValue("Normal"));
}

TEST(Throughput, ClassKeys) {
    // With 8 processors the levels are 2, 4, 8 and 16 frames, which decides the suffixes below: 2
    // is low and 16 is ultra, while 8 is the high level and adds no suffix.
    PinProcessors pin(8);
    auto clip = [](int w, int h) {
        ClipInfo c;
        c.width = w;
        c.height = h;
        return c;
    };
    RawSettings cq;  // uhd, Q3, high level
    RawSettings busy;
    busy.resolution = OutputResolution::hd;
    busy.mode = RawCompression::constantBitrate(8);
    busy.nrEnabled = true;
    busy.chromaNR = true;
    busy.framesInFlight = 16;
    busy.threadsPerFrame = 1;
    RawSettings spatialLow = cq;
    spatialLow.resolution = OutputResolution::source;
    spatialLow.nrEnabled = true;
    spatialLow.nrTemporal = 0;
    spatialLow.framesInFlight = 2;
    RawSettings custom = cq;
    custom.framesInFlight = 7;
    custom.threadsPerFrame = 3;
    // The source class follows the width, with limits at 8000, 6000 and 3800; a smaller clip is
    // named by its dimensions. Noise reduction adds nr, or nrt when its temporal part is on. Frame
    // and thread counts that fit no level are spelled out, as in f7t3.
    const std::tuple<ClipInfo, RawSettings, const char*> rows[] = {
        {clip(8268, 4652), cq, "8K>uhd|cq"},
        {clip(8000, 4000), cq, "8K>uhd|cq"},
        {clip(7999, 4000), cq, "6K>uhd|cq"},
        {clip(6000, 3400), cq, "6K>uhd|cq"},
        {clip(5999, 3400), cq, "UHD>uhd|cq"},
        {clip(3800, 2160), busy, "UHD>hd|cbr+nrt+cnr|ultra"},
        {clip(3799, 2000), cq, "3799x2000>uhd|cq"},
        {clip(1920, 1080), spatialLow, "1920x1080>source|cq+nr|low"},
        {clip(8268, 4652), custom, "8K>uhd|cq|f7t3"},
    };
    for (const auto& [c, s, expected] : rows) EXPECT_EQ(Throughput::classKey(c, s), expected);
}

// Each record reads, averages and writes under the store's lock, so speeds
// measured at the same time by two processes are all kept.
TEST(Throughput, RecordsFromTwoProcessesAtOnceAreAllKept) {
    // The redirection has to be in place before the fork, so that both children inherit it and
    // write to the same file.
    FreshStandardDefaults fresh;
    auto recorder = [](const char* prefix) {
        return [prefix] {
            // The prefixes keep the keys of the two processes apart, so no record replaces another
            // and a lost update shows as a total below 40 + 40 = 80.
            for (int i = 0; i < 40; ++i) Throughput::record(std::string(prefix) + std::to_string(i) + ">uhd|cq", 1 + i);
        };
    };
    pid_t a = fork();
    if (a == 0) {
        recorder("8K")();
        // _exit skips destructors and the rest of the test run. An ordinary return would let the
        // child delete the temporary directory the others still use.
        _exit(0);
    }
    EXPECT_EQ(test::runInChild(recorder("6K")), 0);
    int status = 0;
    // The file is read only after both processes have ended, as an earlier count could miss
    // records.
    waitpid(a, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto speeds = Defaults::standard().data(Throughput::key);
    ASSERT_TRUE(speeds);
    EXPECT_EQ(speeds->size(), 80u);
}

TEST(Throughput, RecordsAndEstimates) {
    FreshStandardDefaults fresh;
    EXPECT_FALSE(Throughput::hasData());
    Throughput::record("8K>uhd|cq", 10);
    // Zero, negative, infinite and NaN speeds are dropped, so the average stays at 10.
    for (double bad : {0.0, -3.0, std::numeric_limits<double>::infinity(), std::nan("")})
        Throughput::record("8K>uhd|cq", bad);
    EXPECT_EQ(Defaults::standard().data(Throughput::key)->dump(), R"({"8K>uhd|cq":10.0})");
    EXPECT_TRUE(Throughput::hasData());

    ClipInfo sixK;
    sixK.width = 6060;
    sixK.height = 3410;
    sixK.frameCount = 100;
    RawSettings other;
    other.resolution = OutputResolution::hd;
    // No speed is known for this class, so the estimate converts pixels per second: 10 fps at 8268
    // × 4652 = 38,462,736 pixels becomes about 18.6 fps at 6060 × 3410. Two clips of 100 frames
    // then take about 10.7 seconds.
    const double expected = 10.0 * 38'462'736 / (6060.0 * 3410.0);
    EXPECT_DOUBLE_EQ(*Throughput::estimatedFPS(sixK, other), expected);
    EXPECT_DOUBLE_EQ(*Throughput::estimatedSeconds({sixK, sixK}, other), 200 / expected);
    EXPECT_EQ(Throughput::estimatedSeconds({}, other), 0.0);
    RawSettings cbr;
    cbr.mode = RawCompression::constantBitrate(12);
    EXPECT_FALSE(Throughput::estimatedFPS(sixK, cbr));
    EXPECT_FALSE(Throughput::pixelsPerSecond("cbr"));

    ClipInfo eightK;
    eightK.width = 8268;
    eightK.frameCount = 50;
    RawSettings cq;
    Throughput::record(Throughput::classKey(eightK, cq), 20);
    // The new measurement is averaged with the stored one: (10 + 20) / 2 = 15. The clip needs no
    // height, since its class follows from the width.
    EXPECT_EQ(Throughput::knownFPS(eightK, cq), 15.0);
    // One clip without an estimate leaves the whole list without a total.
    EXPECT_FALSE(Throughput::estimatedSeconds({eightK, sixK}, cbr));

    Throughput::record("UHD>hd|cq|low", 4);
    // The rate for a mode is the mean over its records, whatever their speed level. Each counts as
    // fps times the pixels of its source class, here 15 at 8K and 4 at UHD.
    EXPECT_DOUBLE_EQ(*Throughput::pixelsPerSecond("cq"), (15.0 * 38'462'736 + 4.0 * 9'195'040) / 2);
    EXPECT_FALSE(Throughput::pixelsPerSecond("cbr"));

    // A stored value of another shape counts as empty and is replaced by the next measurement.
    Defaults::standard().setData(Throughput::key, Json{{"8K>uhd|cq", "fast"}});
    EXPECT_FALSE(Throughput::hasData());
    EXPECT_FALSE(Throughput::knownFPS(eightK, cq));
    Throughput::record("6K>r2k|cbr", 3);
    // The unusable content is gone completely: the old key is not carried over beside the new one.
    EXPECT_EQ(Defaults::standard().data(Throughput::key)->dump(), R"({"6K>r2k|cbr":3.0})");
}
