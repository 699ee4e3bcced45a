// The mode settings as job records and back, per-clip white balance, and
// profiles saved through the shared store.
#include "ModelFixture.hpp"

using namespace kq;
using namespace kq::test;

namespace {

using SettingsTest = ModelTest;

// A new model differs from default-constructed RawSettings in forceRedMetadata alone. The rest
// follows values from the controls into the record, then a whole record into the model and out
// again.
TEST_F(SettingsTest, InitialRawSettingsAndTheirConversions) {
    auto model = makeModel();
    RawSettings expected;
    expected.forceRedMetadata = true;
    EXPECT_EQ(model->rawSettings(), expected);

    // The fraction is cut off toward zero: 52.9 gives 52, where rounding would give 53, and -0.5
    // gives 0, where rounding down would give -1.
    model->rawNRSpatial.set(52.9);
    model->rawNRTemporal.set(-0.5);
    EXPECT_EQ(model->rawSettings().nrSpatial, 52);
    EXPECT_EQ(model->rawSettings().nrTemporal, 0);

    // A field lost on the way in or out shows in the last comparison only if its value here
    // differs from the default, so give any field added to this list such a value.
    RawSettings loaded;
    loaded.resolution = OutputResolution::r2k;
    loaded.mode = RawCompression::constantBitrate(12);
    loaded.container = RawFlavor::r3dne;
    loaded.matchCameraGain = true;
    loaded.nrEnabled = true;
    loaded.nrSpatial = 20;
    loaded.framesInFlight = 3;
    loaded.threadsPerFrame = 2;
    model->setRawSettings(loaded);
    RawSettings back = model->rawSettings();
    EXPECT_TRUE(back.forceRedMetadata);  // always, whatever was assigned
    // The one forced field is put back to false, as it is in loaded, so that a single comparison
    // covers the others.
    back.forceRedMetadata = false;
    EXPECT_EQ(back, loaded);
}

TEST_F(SettingsTest, HalfStopExposureOfForcedRecordsReadsAsAFullStop) {
    // With force set, 0.5 and the nearby 0.495 read as 1.0, while 0.51 and 0.6 stay as they are:
    // the match around a half stop is narrow, not a rounding to full stops. Without force, 0.5 is
    // kept.
    struct Case {
        bool force;
        double ev;
        double expected;
    } cases[] = {{true, 0.5, 1.0}, {true, 0.495, 1.0}, {true, 0.51, 0.51}, {false, 0.5, 0.5}, {true, 0.6, 0.6}};
    auto model = makeModel();
    for (const Case& c : cases) {
        RawSettings s;
        s.forceRedMetadata = c.force;
        s.redExposureEV = c.ev;
        model->setRawSettings(s);
        EXPECT_DOUBLE_EQ(model->rawRedEV(), c.expected) << c.force << " " << c.ev;
    }
}

TEST_F(SettingsTest, WhiteBalanceIsKeptPerClipAndNeverLeaksFromTheSharedSettings) {
    auto model = makeModel();
    // The shared settings get a kelvin and a tint of their own, and neither 3200 nor 9 may turn up
    // in what h265Settings returns for a clip.
    H265Settings shared;
    shared.kelvin = 3200;
    shared.tint = 9;
    model->h265.set(shared);
    const ClipInfo a = fakeClip("/c/A.NEV"), b = fakeClip("/c/B.NEV");
    using Change = std::optional<std::optional<double>>;
    // The two levels of optional tell three requests apart. An empty outer one keeps the value, a
    // filled outer one around an empty inner one clears it, and two filled ones set it.
    // std::optional<double>() is therefore "clear", not "keep".
    const Change keep = std::nullopt, clear = std::optional<double>(), set5600 = std::optional<double>(5600);

    model->setWB({a.url, b.url}, set5600, keep);
    EXPECT_EQ(model->h265WB().at(a.url), (ClipWB{5600, std::nullopt}));
    EXPECT_EQ(model->h265WB().at(b.url), (ClipWB{5600, std::nullopt}));
    // A change of tint alone must leave the 5600 from the call before in place.
    model->setWB({a.url}, keep, std::optional<double>(3.0));
    EXPECT_EQ(model->h265WB().at(a.url), (ClipWB{5600, 3.0}));
    EXPECT_EQ(model->h265Settings(a).kelvin, 5600);
    EXPECT_EQ(model->h265Settings(a).tint, 3.0);

    model->setWB({b.url}, clear, keep);  // no tint either: the entry goes
    EXPECT_EQ(model->h265WB().count(b.url), 0u);
    // With its entry gone, B has no white balance at all; it doesn't fall back to the shared 3200
    // and 9.
    EXPECT_EQ(model->h265Settings(b).kelvin, std::nullopt);
    EXPECT_EQ(model->h265Settings(b).tint, std::nullopt);
    model->setWB({a.url}, clear, clear);
    EXPECT_TRUE(model->h265WB().empty());
}

// An H.265 profile keeps the settings but never a clip's white balance.
TEST_F(SettingsTest, H265ProfilesLeaveTheWhiteBalanceOut) {
    auto model = makeModel();
    EXPECT_EQ(model->h265Profiles(), H265ProfileStore::shared().profiles());
    const size_t before = model->h265Profiles().size();
    H265Settings settings = model->h265();
    settings.megabitsPerSecond = 42;
    // White balance in the shared settings is the hard case: saveH265Profile has to strip it,
    // while the 42 megabits set beside it must be kept.
    settings.kelvin = 3200;
    settings.tint = 5;
    model->h265.set(settings);
    model->newH265ProfileName.set(" Dailies ");
    model->saveH265Profile();
    ASSERT_EQ(model->h265Profiles().size(), before + 1);
    const H265Profile& saved = model->h265Profiles().back();
    EXPECT_EQ(saved.name, "Dailies");
    EXPECT_EQ(saved.settings.megabitsPerSecond, 42);
    EXPECT_EQ(saved.settings.kelvin, std::nullopt);
    EXPECT_EQ(saved.settings.tint, std::nullopt);
    EXPECT_EQ(model->newH265ProfileName(), "");
    EXPECT_EQ(H265ProfileStore::shared().profiles(), model->h265Profiles());

    // The test counts on the store listing a built-in profile first and putting new ones at the
    // end, so front() is a name that must be refused and back() the profile just saved.
    const std::string builtIn = H265ProfileStore::shared().profiles().front().name;
    model->newH265ProfileName.set(builtIn);
    model->saveH265Profile();
    EXPECT_EQ(model->log().back(), L("profile.isDefault", {builtIn}));
}

TEST_F(SettingsTest, ProfilesAreSavedUnderTheTrimmedNameAndBuiltInNamesAreRefused) {
    auto model = makeModel();
    const size_t before = model->profiles().size();
    model->rawResolution.set(OutputResolution::r2k);
    model->newProfileName.set("  Night  ");
    model->saveProfile();
    ASSERT_EQ(model->profiles().size(), before + 1);
    EXPECT_EQ(model->profiles().back().name, "Night");
    EXPECT_EQ(model->profiles().back().settings, model->rawSettings());
    EXPECT_EQ(model->newProfileName(), "");
    EXPECT_EQ(model->log().back(), L("log.profileSaved", {"Night"}));

    // The tab is trimmed like the spaces before, which makes this the same name, "Night". The
    // profile takes the new resolution and the count stays at before + 1.
    model->rawResolution.set(OutputResolution::hd);
    model->newProfileName.set("Night\t");
    model->saveProfile();
    EXPECT_EQ(model->profiles().size(), before + 1);  // replaced, not added
    EXPECT_EQ(model->profiles().back().settings.resolution, OutputResolution::hd);
    EXPECT_EQ(ProfileStore::shared().profiles(), model->profiles());

    const std::string builtIn = ProfileStore::shared().profiles().front().name;
    model->newProfileName.set(builtIn);
    model->saveProfile();
    // A refused name stays in the field, whereas a successful save empties it.
    EXPECT_EQ(model->newProfileName(), builtIn);
    EXPECT_EQ(model->log().back(), L("profile.isDefault", {builtIn}));

    // A name of nothing but blanks is ignored without a message, so the log must not grow.
    const size_t lines = model->log().size();
    model->newProfileName.set(" \t ");
    model->saveProfile();
    EXPECT_EQ(model->log().size(), lines);
}

} // namespace
