/*
 * Turns export settings into JSON and back, checks that their values are in range, and finds the
 * look to apply. Names of enumerations come from tables indexed by the case's value, and the same
 * tables serve writing, reading and the lookup of raw values. Reading goes through typed helpers
 * and ends in check(), so a stored object passes the same limits as settings built elsewhere.
 * Failures leave through json::invalidField with the field's name, except for a missing look,
 * which throws notFound.
 */
#include "develop/H265Settings.hpp"

#include "container/KQError.hpp"
#include "develop/Lut3D.hpp"
#include "loc/L10n.hpp"
#include "platform/Json.hpp"

#include <cmath>
#include <string>

namespace kq {
using json::Json;

namespace {

// The position of each name is the value of its case, so the order must follow the enumerations in
// the header: nlog is 1 and reads back from index 1. The names are stored in saved JSON.
constexpr std::string_view colorSpaceNames[] = {"log3g10", "nlog", "rec709"};
constexpr std::string_view audioNames[] = {"original", "pcm24", "aac"};
constexpr std::string_view exposureNames[] = {"keep", "lock", "smooth"};
// These must equal the number of cases in HighlightRolloff and FilmicContrast; a larger count
// would let a cast produce a value without a case.
constexpr int rolloffCount = 5;
constexpr int contrastCount = 4;

template <typename E, size_t N>
std::optional<E> named(const std::string_view (&names)[N], std::string_view raw) {
    // The index found becomes the enumeration value: "pcm24" sits at 1 and gives H265Audio::pcm24.
    // The comparison is exact, so other capitals or an empty string match nothing.
    for (size_t i = 0; i < N; ++i)
        if (names[i] == raw) return E(i);
    return std::nullopt;
}

template <typename E, size_t N>
E readNamed(const Json& v, const char* field, const std::string_view (&names)[N]) {
    // Testing the type first sends a number or null down the same path as an unknown name, instead
    // of failing inside get().
    std::optional<E> e = v.is_string() ? named<E>(names, v.get<std::string>()) : std::nullopt;
    if (!e) {
        std::string expected;
        for (std::string_view name : names) expected += (expected.empty() ? "" : ", ") + std::string(name);
        json::invalidField(field, expected);
    }
    // Dereferencing is valid because invalidField throws and does not come back.
    return *e;
}

template <typename E>
E readPosition(const Json& v, const char* field, int count) {
    const int raw = json::readInt(v, field);
    // With a count of 5 the positions 0 to 4 pass, and the message names 4 as the last one.
    if (raw < 0 || raw >= count) json::invalidField(field, "um inteiro de 0 a " + std::to_string(count - 1));
    return E(raw);
}

void checkRange(double v, double low, double high, const char* field, const char* expected) {
    // Both limits are accepted. The finite test is needed because NaN compares false with either
    // limit and would slip through.
    if (!std::isfinite(v) || v < low || v > high) json::invalidField(field, expected);
}

} // namespace

std::string label(H265Audio v) { return L("audio." + std::string(rawValue(v))); }
std::string label(ExposureMode v) { return L("exposure." + std::string(rawValue(v))); }

std::string_view rawValue(OutputColorSpace v) { return colorSpaceNames[size_t(v)]; }
std::string_view rawValue(H265Audio v) { return audioNames[size_t(v)]; }
std::string_view rawValue(ExposureMode v) { return exposureNames[size_t(v)]; }

std::optional<OutputColorSpace> outputColorSpaceFromRawValue(std::string_view raw) {
    return named<OutputColorSpace>(colorSpaceNames, raw);
}
std::optional<H265Audio> h265AudioFromRawValue(std::string_view raw) { return named<H265Audio>(audioNames, raw); }
std::optional<ExposureMode> exposureModeFromRawValue(std::string_view raw) {
    return named<ExposureMode>(exposureNames, raw);
}
std::optional<HighlightRolloff> highlightRolloffFromRawValue(int raw) {
    if (raw < 0 || raw >= rolloffCount) return std::nullopt;
    return HighlightRolloff(raw);
}
std::optional<FilmicContrast> filmicContrastFromRawValue(int raw) {
    if (raw < 0 || raw >= contrastCount) return std::nullopt;
    return FilmicContrast(raw);
}

void H265Settings::check() const {
    // Tested apart from checkRange because zero itself is refused here. The top value of 2000
    // gives 2,000,000,000 bits per second, below the 32-bit limit of 2,147,483,647.
    if (!std::isfinite(megabitsPerSecond) || megabitsPerSecond <= 0 || megabitsPerSecond > maxMegabitsPerSecond)
        json::invalidField("megabitsPerSecond", "um número acima de 0 e até 2000");
    checkRange(exposureEV, -16, 16, "exposureEV", "um número de -16 a 16");
    if (lockISO) checkRange(*lockISO, 1, 1'000'000, "lockISO", "um inteiro de 1 a 1000000");
    checkRange(smoothWindow, 0, 1000, "smoothWindow", "um inteiro de 0 a 1000");
    checkRange(nrSpatial, 0, 100, "nrSpatial", "um número de 0 a 100");
    checkRange(nrRadius, 0, 16, "nrRadius", "um inteiro de 0 a 16");
    checkRange(nrTemporal, 0, 100, "nrTemporal", "um número de 0 a 100");
    checkRange(sharpenAmount, 0, 100, "sharpenAmount", "um número de 0 a 100");
    checkRange(sharpenRadius, 0, 10, "sharpenRadius", "um número de 0 a 10");
    checkRange(sharpenThreshold, 0, 100, "sharpenThreshold", "um número de 0 a 100");
    if (kelvin) checkRange(*kelvin, 1000, 50000, "kelvin", "um número de 1000 a 50000");
    if (tint) checkRange(*tint, -100, 100, "tint", "um número de -100 a 100");
    if (iso) checkRange(*iso, 1, 1'000'000, "iso", "um inteiro de 1 a 1000000");
}

std::pair<OutputColorSpace, std::shared_ptr<const Lut3D>> H265Settings::resolvedLook() const {
    // A log output drops the look before searching for it, so a name that no longer exists in the
    // library does not fail such an export.
    if (colorSpace != OutputColorSpace::rec709) return {colorSpace, nullptr};
    if (!lookLUT) return {OutputColorSpace::rec709, nullptr};
    for (const std::filesystem::path& url : Lut3D::available()) {
        if (url.filename().string() != *lookLUT) continue;
        // The space returned is the one the look expects as input, so it can be a log space
        // although colorSpace is rec709. An explicit lookInput wins over the guess from the file.
        return {lookInput ? *lookInput : Lut3D::guessInput(url), Lut3D::load(url)};
    }
    throw KQError::notFound(L("h265.lookMissing", {*lookLUT}));
}

void to_json(Json& j, const H265Settings& s) {
    // Starting from a new object discards whatever j held, so absent optionals cannot survive from
    // earlier content.
    j = Json::object();
    j["resolution"] = s.resolution;
    j["megabitsPerSecond"] = s.megabitsPerSecond;
    j["colorSpace"] = rawValue(s.colorSpace);
    if (s.lookLUT) j["lookLUT"] = *s.lookLUT;
    if (s.lookInput) j["lookInput"] = rawValue(*s.lookInput);
    if (s.audio) j["audio"] = rawValue(*s.audio);
    // These two are stored as numbers, unlike the other enumerations: soft is written as 3.
    j["rolloff"] = rawValue(s.rolloff);
    j["contrast"] = rawValue(s.contrast);
    j["exposureEV"] = s.exposureEV;
    j["exposureMode"] = rawValue(s.exposureMode);
    if (s.lockISO) j["lockISO"] = *s.lockISO;
    j["compensateShutter"] = s.compensateShutter;
    j["smoothWindow"] = s.smoothWindow;
    j["chromaNR"] = s.chromaNR;
    j["nrSpatial"] = s.nrSpatial;
    j["nrRadius"] = s.nrRadius;
    j["nrTemporal"] = s.nrTemporal;
    j["sharpenAmount"] = s.sharpenAmount;
    j["sharpenRadius"] = s.sharpenRadius;
    j["sharpenThreshold"] = s.sharpenThreshold;
    if (s.kelvin) j["kelvin"] = *s.kelvin;
    if (s.tint) j["tint"] = *s.tint;
    if (s.iso) j["iso"] = *s.iso;
}

void from_json(const Json& j, H265Settings& out) {
    using json::readBool, json::readInt, json::readNumber, json::required, json::member;
    if (!j.is_object()) json::invalidField("definições H.265", "um objeto JSON");
    // Everything is read into a local copy, so a failure at any field leaves the caller's settings
    // untouched.
    H265Settings s;
    s.resolution = required(j, "resolution").get<OutputResolution>();
    s.megabitsPerSecond = readNumber(required(j, "megabitsPerSecond"), "megabitsPerSecond");
    s.colorSpace = readNamed<OutputColorSpace>(required(j, "colorSpace"), "colorSpace", colorSpaceNames);
    if (auto v = member(j, "lookLUT")) s.lookLUT = json::readText(*v, "lookLUT");
    if (auto v = member(j, "lookInput")) s.lookInput = readNamed<OutputColorSpace>(*v, "lookInput", colorSpaceNames);
    if (auto v = member(j, "audio")) s.audio = readNamed<H265Audio>(*v, "audio", audioNames);
    s.rolloff = readPosition<HighlightRolloff>(required(j, "rolloff"), "rolloff", rolloffCount);
    s.contrast = readPosition<FilmicContrast>(required(j, "contrast"), "contrast", contrastCount);
    s.exposureEV = readNumber(required(j, "exposureEV"), "exposureEV");
    s.exposureMode = readNamed<ExposureMode>(required(j, "exposureMode"), "exposureMode", exposureNames);
    if (auto v = member(j, "lockISO")) s.lockISO = readInt(*v, "lockISO");
    s.compensateShutter = readBool(required(j, "compensateShutter"), "compensateShutter");
    s.smoothWindow = readInt(required(j, "smoothWindow"), "smoothWindow");
    s.chromaNR = readBool(required(j, "chromaNR"), "chromaNR");
    s.nrSpatial = readNumber(required(j, "nrSpatial"), "nrSpatial");
    s.nrRadius = readInt(required(j, "nrRadius"), "nrRadius");
    s.nrTemporal = readNumber(required(j, "nrTemporal"), "nrTemporal");
    s.sharpenAmount = readNumber(required(j, "sharpenAmount"), "sharpenAmount");
    s.sharpenRadius = readNumber(required(j, "sharpenRadius"), "sharpenRadius");
    s.sharpenThreshold = readNumber(required(j, "sharpenThreshold"), "sharpenThreshold");
    if (auto v = member(j, "kelvin")) s.kelvin = readNumber(*v, "kelvin");
    if (auto v = member(j, "tint")) s.tint = readNumber(*v, "tint");
    if (auto v = member(j, "iso")) s.iso = readInt(*v, "iso");
    // The readers above settle type and presence; this catches values such as an nrSpatial of 150.
    s.check();
    out = s;
}

} // namespace kq
