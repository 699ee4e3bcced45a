/*
 * Checks how the export settings are stored and used: the JSON text they become, which JSON is
 * accepted back, the raw values and labels of their enumerations, and the colour space and look
 * that follow from them. The JSON tests start from one text of the defaults, and most cases change
 * a single key of it. The look test needs real files, so it builds a LUT folder in a temporary
 * home before it resolves a look.
 */
#include "container/KQError.hpp"
#include "develop/H265Settings.hpp"
#include "develop/Lut3D.hpp"
#include "loc/L10n.hpp"

#include "CoreHelpers.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kq;
using Json = nlohmann::ordered_json;

namespace {

// Compared as text with a dump, so key order, spacing and number form all count: 100 would not
// match 100.0. Optional values such as audio, iso and lookLUT are unset by default and then have
// no key at all, rather than a null.
const char* defaultsJson =
    R"({"resolution":"uhd","megabitsPerSecond":100.0,"colorSpace":"rec709","rolloff":3,"contrast":0,)"
    R"("exposureEV":0.0,"exposureMode":"keep","compensateShutter":true,"smoothWindow":12,"chromaNR":false,)"
    R"("nrSpatial":0.0,"nrRadius":2,"nrTemporal":0.0,"sharpenAmount":0.0,"sharpenRadius":1.0,"sharpenThreshold":35.0})";

// The defaults' JSON with one key replaced (or removed, with a null json).
Json defaultsWith(const char* key, const Json& value) {
    Json j = Json::parse(defaultsJson);
    // A discarded value marks removal, which leaves null free to be stored as a real null: the
    // cases below need both a missing key and a key that is null.
    if (value.is_discarded()) j.erase(key);
    else j[key] = value;
    return j;
}

const Json removed = Json::value_t::discarded;

} // namespace

TEST(H265Settings, DefaultsAndEveryFieldRoundTrip) {
    EXPECT_EQ(Json(H265Settings()).dump(), defaultsJson);
    EXPECT_EQ(Json::parse(defaultsJson).get<H265Settings>(), H265Settings());

    // Every field gets a value that differs from its default, so one that is missing from the
    // writer or the reader shows up.
    H265Settings s;
    s.resolution = OutputResolution::r6k;
    s.megabitsPerSecond = 42.5;
    s.colorSpace = OutputColorSpace::nlog;
    s.lookLUT = "Warm look.cube";
    s.lookInput = OutputColorSpace::log3g10;
    s.audio = H265Audio::pcm24;
    s.rolloff = HighlightRolloff::verySoft;
    s.contrast = FilmicContrast::high;
    s.exposureEV = -1.5;
    s.exposureMode = ExposureMode::smooth;
    s.lockISO = 800;
    s.compensateShutter = false;
    s.smoothWindow = 3;
    s.chromaNR = true;
    s.nrSpatial = 25;
    s.nrRadius = 3;
    s.nrTemporal = 12.5;
    s.sharpenAmount = 40;
    s.sharpenRadius = 0.7;
    s.sharpenThreshold = 10;
    s.kelvin = 5600;
    s.tint = -3;
    s.iso = 1600;
    const Json j = s;
    // Whole numbers in floating-point fields keep their fraction (25 becomes 25.0), while integer
    // fields do not (800). Enumerations go out as names, except rolloff and contrast, which go out
    // as numbers.
    EXPECT_EQ(j.dump(),
              R"({"resolution":"r6k","megabitsPerSecond":42.5,"colorSpace":"nlog","lookLUT":"Warm look.cube",)"
              R"("lookInput":"log3g10","audio":"pcm24","rolloff":4,"contrast":3,"exposureEV":-1.5,)"
              R"("exposureMode":"smooth","lockISO":800,"compensateShutter":false,"smoothWindow":3,"chromaNR":true,)"
              R"("nrSpatial":25.0,"nrRadius":3,"nrTemporal":12.5,"sharpenAmount":40.0,"sharpenRadius":0.7,)"
              R"("sharpenThreshold":10.0,"kelvin":5600.0,"tint":-3.0,"iso":1600})");
    EXPECT_EQ(Json::parse(j.dump()).get<H265Settings>(), s);
    H265Settings other = s;
    other.tint.reset();
    EXPECT_NE(other, s);
}

TEST(H265Settings, StrictReading) {
    // Whole values are taken in either JSON form: 80 fills a floating-point field and 6.0 an
    // integer one, but 2.5 is refused for an integer. 4294967296 is 2^32, which would wrap to 0 in
    // 32 bits, and 0 is a valid nrRadius, so the range has to be tested before narrowing. A null
    // is accepted for the optional audio but not for smoothWindow, and an unknown key is ignored.
    struct {
        Json json;
        std::function<bool(const H265Settings&)> check;  // none: the read must fail
    } cases[] = {
        {defaultsWith("smoothWindow", removed), nullptr},
        {defaultsWith("resolution", removed), nullptr},
        {defaultsWith("smoothWindow", nullptr), nullptr},
        {defaultsWith("audio", nullptr), [](auto& s) { return !s.audio; }},
        {defaultsWith("audio", "aac"), [](auto& s) { return s.audio == H265Audio::aac; }},
        {defaultsWith("audio", "mp3"), nullptr},
        {defaultsWith("lookInput", "Log3G10"), nullptr},
        {defaultsWith("rolloff", 5), nullptr},
        {defaultsWith("rolloff", 0), [](auto& s) { return s.rolloff == HighlightRolloff::none; }},
        {defaultsWith("rolloff", "soft"), nullptr},
        {defaultsWith("contrast", -1), nullptr},
        {defaultsWith("exposureMode", "lock"), [](auto& s) { return s.exposureMode == ExposureMode::lock; }},
        {defaultsWith("resolution", "4k"), nullptr},
        {defaultsWith("megabitsPerSecond", 80), [](auto& s) { return s.megabitsPerSecond == 80.0; }},
        {defaultsWith("megabitsPerSecond", "80"), nullptr},
        {defaultsWith("smoothWindow", 2.5), nullptr},
        {defaultsWith("smoothWindow", 6.0), [](auto& s) { return s.smoothWindow == 6; }},
        {defaultsWith("nrRadius", 4294967296LL), nullptr},
        {defaultsWith("compensateShutter", 1), nullptr},
        {defaultsWith("iso", "800"), nullptr},
        {defaultsWith("lookLUT", 7), nullptr},
        {defaultsWith("somethingNew", true), [](auto& s) { return s == H265Settings(); }},
        {Json::array(), nullptr},
        // Ranges: what the encoder and the develop step can take.
        {defaultsWith("megabitsPerSecond", 0), nullptr},
        {defaultsWith("megabitsPerSecond", -5), nullptr},
        {defaultsWith("megabitsPerSecond", 2000), [](auto& s) { return s.megabitsPerSecond == 2000; }},
        {defaultsWith("megabitsPerSecond", 2000.5), nullptr},
        {defaultsWith("megabitsPerSecond", 1e300), nullptr},
        {defaultsWith("exposureEV", -16), [](auto& s) { return s.exposureEV == -16; }},
        {defaultsWith("exposureEV", 17), nullptr},
        {defaultsWith("nrSpatial", 100), [](auto& s) { return s.nrSpatial == 100; }},
        {defaultsWith("nrSpatial", 100.5), nullptr},
        {defaultsWith("nrTemporal", -1), nullptr},
        {defaultsWith("sharpenAmount", 101), nullptr},
        {defaultsWith("sharpenThreshold", -0.1), nullptr},
        {defaultsWith("sharpenRadius", 0.0), [](auto& s) { return s.sharpenRadius == 0; }},
        {defaultsWith("sharpenRadius", 11), nullptr},
        {defaultsWith("nrRadius", 0), [](auto& s) { return s.nrRadius == 0; }},
        {defaultsWith("nrRadius", 17), nullptr},
        {defaultsWith("smoothWindow", 0), [](auto& s) { return s.smoothWindow == 0; }},
        {defaultsWith("smoothWindow", -1), nullptr},
        {defaultsWith("smoothWindow", 1001), nullptr},
        {defaultsWith("lockISO", 0), nullptr},
        {defaultsWith("iso", 25600), [](auto& s) { return s.iso == 25600; }},
        {defaultsWith("iso", -100), nullptr},
        {defaultsWith("kelvin", 999), nullptr},
        {defaultsWith("kelvin", 3200.5), [](auto& s) { return s.kelvin == 3200.5; }},
        {defaultsWith("tint", 100.5), nullptr},
        {defaultsWith("tint", -100), [](auto& s) { return s.tint == -100; }},
    };
    for (const auto& c : cases) {
        // Only KQError is caught, so an exception of the JSON library's own would escape and fail
        // the test: bad values must be reported as the program's error.
        try {
            const H265Settings s = c.json.get<H265Settings>();
            // An empty function is false, so a read that succeeds in a row without a check fails
            // here and the check is not called.
            EXPECT_TRUE(c.check && c.check(s)) << c.json.dump();
        } catch (const KQError& e) {
            EXPECT_FALSE(c.check) << c.json.dump() << ": " << e.detail();
        }
    }
}

TEST(H265Settings, EnumerationRawValues) {
    EXPECT_EQ(rawValue(OutputColorSpace::log3g10), "log3g10");
    EXPECT_EQ(rawValue(H265Audio::pcm24), "pcm24");
    EXPECT_EQ(rawValue(ExposureMode::smooth), "smooth");
    EXPECT_EQ(rawValue(HighlightRolloff::verySoft), 4);
    EXPECT_EQ(rawValue(FilmicContrast::medium), 2);
    EXPECT_EQ(outputColorSpaceFromRawValue("nlog"), OutputColorSpace::nlog);
    // Unknown raw values give an empty optional, and names compare with their case, so NLog is not
    // nlog. Contrast ends at 3 (high), which makes 4 unknown.
    EXPECT_FALSE(outputColorSpaceFromRawValue("NLog"));
    EXPECT_EQ(h265AudioFromRawValue("original"), H265Audio::original);
    EXPECT_FALSE(exposureModeFromRawValue("hold"));
    EXPECT_EQ(highlightRolloffFromRawValue(3), HighlightRolloff::soft);
    EXPECT_FALSE(filmicContrastFromRawValue(4));
}

TEST(H265Settings, LabelsFollowTheLanguage) {
    // The language is shared state, so it is set before any label text is compared, whatever an
    // earlier test left behind.
    L10n::set(AppLanguage::en);
    EXPECT_EQ(label(ExposureMode::smooth), "Smooth");
    EXPECT_EQ(label(H265Audio::pcm24), "PCM 24-bit");
    L10n::set(AppLanguage::pt);
    EXPECT_EQ(label(ExposureMode::lock), "Fixar");
    for (H265Audio a : h265AudioCases) EXPECT_NE(label(a), "audio." + std::string(rawValue(a)));
    for (ExposureMode m : exposureModeCases) EXPECT_NE(label(m), "exposure." + std::string(rawValue(m)));
}

TEST(H265Settings, ResolvedLook) {
    test::TempDir home;
    // Set before userFolder() is called, so that the LUT folder lies under the temporary home and
    // the user's own LUTs stay out of the test.
    test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    L10n::set(AppLanguage::en);
    const std::filesystem::path folder = Lut3D::userFolder();
    // Size 2 needs 2 x 2 x 2 = 8 rows, with red changing fastest. Each row gives back its own
    // corner, so the LUT is an identity.
    std::string cube = "LUT_3D_SIZE 2\n";
    for (const char* entry : {"0 0 0", "1 0 0", "0 1 0", "1 1 0", "0 0 1", "1 0 1", "0 1 1", "1 1 1"})
        cube += std::string(entry) + "\n";
    test::writeFile(folder / "a.cube", cube);
    test::writeFile(folder / "RED_IPP2_to_709.cube", cube);
    test::writeFile(folder / "broken.cube", "LUT_3D_SIZE 2\n0 0 0\n");

    // In these cases a look is applied only when the output is rec709. The log outputs ignore it
    // without needing the file, which is why missing.cube raises no error. Both good LUTs have the
    // same contents, so the switch to log3g10 for RED_IPP2_to_709.cube can only come from its
    // name, and an explicit lookInput wins over that.
    const struct {
        OutputColorSpace space;
        std::optional<std::string> look;
        std::optional<OutputColorSpace> input;
        OutputColorSpace develop;
        const char* lutFile;  // null: no look applied
    } cases[] = {
        {OutputColorSpace::log3g10, "missing.cube", std::nullopt, OutputColorSpace::log3g10, nullptr},
        {OutputColorSpace::nlog, "a.cube", std::nullopt, OutputColorSpace::nlog, nullptr},
        {OutputColorSpace::rec709, std::nullopt, std::nullopt, OutputColorSpace::rec709, nullptr},
        {OutputColorSpace::rec709, "RED_IPP2_to_709.cube", std::nullopt, OutputColorSpace::log3g10,
         "RED_IPP2_to_709.cube"},
        {OutputColorSpace::rec709, "RED_IPP2_to_709.cube", OutputColorSpace::nlog, OutputColorSpace::nlog,
         "RED_IPP2_to_709.cube"},
        {OutputColorSpace::rec709, "a.cube", std::nullopt, OutputColorSpace::rec709, "a.cube"},
    };
    for (const auto& c : cases) {
        H265Settings s;
        s.colorSpace = c.space;
        s.lookLUT = c.look;
        s.lookInput = c.input;
        const auto [develop, lut] = s.resolvedLook();
        EXPECT_EQ(develop, c.develop) << c.look.value_or("-");
        ASSERT_EQ(lut != nullptr, c.lutFile != nullptr) << c.look.value_or("-");
        if (lut) {
            EXPECT_EQ(lut->url().filename(), c.lutFile);
        }
    }

    // The default output is rec709, so the look is really searched for: an absent file gives
    // notFound, while a file with 1 of its 8 rows gives invalid.
    H265Settings s;
    s.lookLUT = "A.cube";  // names compare exactly, case included
    const KQError missing = test::errorOf([&] { s.resolvedLook(); });
    EXPECT_EQ(missing.kind(), KQError::Kind::notFound);
    EXPECT_EQ(missing.detail(), "the look A.cube is not in the LUT folder");
    s.lookLUT = "broken.cube";
    EXPECT_EQ(test::errorOf([&] { s.resolvedLook(); }).kind(), KQError::Kind::invalid);
}
