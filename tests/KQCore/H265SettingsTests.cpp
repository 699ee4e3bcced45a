#include "container/KQError.hpp"
#include "develop/H265Settings.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kq;
using Json = nlohmann::ordered_json;

namespace {

const char* defaultsJson =
    R"({"resolution":"uhd","megabitsPerSecond":100.0,"colorSpace":"rec709","rolloff":3,"contrast":0,)"
    R"("exposureEV":0.0,"exposureMode":"keep","compensateShutter":true,"smoothWindow":12,"chromaNR":false,)"
    R"("nrSpatial":0.0,"nrRadius":2,"nrTemporal":0.0,"sharpenAmount":0.0,"sharpenRadius":1.0,"sharpenThreshold":35.0})";

// The defaults' JSON with one key replaced (or removed, with a null json).
Json defaultsWith(const char* key, const Json& value) {
    Json j = Json::parse(defaultsJson);
    if (value.is_discarded()) j.erase(key);
    else j[key] = value;
    return j;
}

const Json removed = Json::value_t::discarded;

} // namespace

TEST(H265Settings, DefaultsAndEveryFieldRoundTrip) {
    EXPECT_EQ(Json(H265Settings()).dump(), defaultsJson);
    EXPECT_EQ(Json::parse(defaultsJson).get<H265Settings>(), H265Settings());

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
    };
    for (const auto& c : cases) {
        try {
            const H265Settings s = c.json.get<H265Settings>();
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
    EXPECT_FALSE(outputColorSpaceFromRawValue("NLog"));
    EXPECT_EQ(h265AudioFromRawValue("original"), H265Audio::original);
    EXPECT_FALSE(exposureModeFromRawValue("hold"));
    EXPECT_EQ(highlightRolloffFromRawValue(3), HighlightRolloff::soft);
    EXPECT_FALSE(filmicContrastFromRawValue(4));
}
