/*
 * Reads and writes RAW settings as JSON, checks their ranges, and holds the table of output
 * resolutions that the name, label and size lookups index. A reader takes the members it finds,
 * has the mode range-checked on its own, and runs check() over the whole record before the
 * caller's object is assigned. Rate modes derive their label, file suffix, encoder pair and byte
 * budget from the same kind and value. A bad value throws and names its field where it can;
 * nothing is clamped.
 */
#include "raw/RawSettings.hpp"

#include "container/KQError.hpp"
#include "loc/L10n.hpp"
#include "platform/Json.hpp"
#include "platform/System.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kq {
using json::Json;

namespace {

struct ResolutionRow {
    std::string_view raw, label;
    RawGeometry geometry;
};

// Indexed directly by OutputResolution::Code, so the rows must stay in the order of that enum: uhd
// is code 4 and must be row 4. The source row is all zeros, which is why size() gives 0 × 0 for
// it.
constexpr ResolutionRow resolutionRows[] = {
    {"source", "Original", {0, 0, 0, 0}},
    {"r8k", "8K", {8268, 4652, 8256, 4644}},
    {"r6k", "6K", {6060, 3410, 6048, 3400}},
    {"dci4k", "4K DCI", {4108, 2312, 4096, 2304}},
    {"uhd", "UHD", {3852, 2168, 3840, 2160}},
    {"r2k", "2K", {2060, 1160, 2048, 1152}},
    {"hd", "1080p", {1932, 1088, 1920, 1080}},
};

// Limits of values read from storage or a command line.
constexpr int maxFramesInFlight = 512;
constexpr int maxThreadsPerFrame = 256;
// Four stops either way keep the sidecar's ISO (the clip's, scaled by 2^ev) a
// setting RED software can develop, for every camera ISO.
constexpr double maxRedExposureEV = 4;

using json::invalidField, json::member, json::readBool, json::readInt, json::readNumber;

// Shared by check() and the JSON reader of a mode. A ratio has no upper limit here, but must be at
// least 1 because budget() divides by it.
void checkMode(const RawCompression& mode) {
    if (mode.isCQ() && (mode.value() < 1 || mode.value() > 5))
        invalidField("mode", "um nível de qualidade de 1 a 5");
    if (!mode.isCQ() && mode.value() < 1) invalidField("mode", "uma razão de 1:1 ou mais");
}

} // namespace

std::string_view OutputResolution::rawValue() const { return resolutionRows[code_].raw; }
std::string_view OutputResolution::label() const { return resolutionRows[code_].label; }
RawGeometry OutputResolution::geometry() const { return resolutionRows[code_].geometry; }

// Gives the active picture, not the larger full geometry that is stored in the same row.
std::pair<int, int> OutputResolution::size() const {
    const RawGeometry& g = resolutionRows[code_].geometry;
    return {g.activeWidth, g.activeHeight};
}

// The match is exact and case-sensitive: "uhd" is found, "UHD" gives none.
std::optional<OutputResolution> OutputResolution::fromRawValue(std::string_view raw) {
    for (Code code : allCases)
        if (resolutionRows[code].raw == raw) return OutputResolution(code);
    return std::nullopt;
}

// Levels 4 and 5 share their first number and differ in the second, 16 against 8, so the pairs are
// listed rather than computed.
std::optional<std::pair<int, int>> RawCompression::qualityQR(int level) {
    switch (level) {
    case 1: return std::pair{3, 8};
    case 2: return std::pair{4, 8};
    case 3: return std::pair{5, 8};
    case 4: return std::pair{6, 16};
    case 5: return std::pair{6, 8};
    default: return std::nullopt;
    }
}

std::optional<std::string> RawCompression::qualityNote(int level) {
    switch (level) {
    case 1: return "≈ High";
    case 2: return "≈ Normal";
    case 3: return L("q.archive");
    case 4: return L("q.compact");
    case 5: return "Proxy";
    default: return std::nullopt;
    }
}

std::optional<std::string_view> RawCompression::cameraRatioName(int ratio) {
    if (ratio == 4) return "High";
    if (ratio == 8) return "Normal";
    return std::nullopt;
}

std::string RawCompression::label() const {
    return isCQ() ? "Q" + std::to_string(value_) : std::to_string(value_) + ":1";
}

std::string RawCompression::fileSuffix() const {
    return isCQ() ? "Q" + std::to_string(value_) : std::to_string(value_) + "to1";
}

// Four rows at 12 bits are 48 bits per column, divided by the ratio and then by 8 for bytes. Width
// 3852 at 12:1 gives 184896 / 12 / 8 = 1926.
std::optional<int32_t> RawCompression::budget(int cfaWidth) const {
    if (isCQ() || value_ < 1) return std::nullopt;
    // Computed in double so that a large width cannot overflow an int on the way.
    const double bytes = std::round(double(cfaWidth) * 4 * 12 / value_ * 0.125);
    // Tested before the cast, because converting a double outside the int32_t range is undefined.
    if (bytes > std::numeric_limits<int32_t>::max() || bytes < std::numeric_limits<int32_t>::min())
        return std::nullopt;
    return int32_t(bytes);
}

int RawSettings::defaultFramesInFlight() { return std::max(2, platform::processorCount()); }

// Stops at the first bad field, in the order written here.
void RawSettings::check() const {
    checkMode(mode);
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
    if (!(std::abs(redExposureEV) <= maxRedExposureEV)) invalidField("redExposureEV", "um número de -4 a 4");
    if (nrSpatial < 0 || nrSpatial > 100) invalidField("nrSpatial", "um inteiro de 0 a 100");
    if (nrTemporal < 0 || nrTemporal > 100) invalidField("nrTemporal", "um inteiro de 0 a 100");
    if (framesInFlight < 0 || framesInFlight > maxFramesInFlight)
        invalidField("framesInFlight", "um inteiro de 0 a " + std::to_string(maxFramesInFlight));
    if (threadsPerFrame < 0 || threadsPerFrame > maxThreadsPerFrame)
        invalidField("threadsPerFrame", "um inteiro de 0 a " + std::to_string(maxThreadsPerFrame));
}

// Container is left out when unset, and the reader takes its absence as none, so the state
// survives a round trip.
void to_json(Json& j, const RawSettings& s) {
    j = Json::object();
    j["resolution"] = s.resolution;
    j["mode"] = s.mode;
    if (s.container) j["container"] = std::string(s.container->rawValue());
    j["framesInFlight"] = s.framesInFlight;
    j["threadsPerFrame"] = s.threadsPerFrame;
    j["matchCameraGain"] = s.matchCameraGain;
    j["matchRedExposure"] = s.matchRedExposure;
    j["nrEnabled"] = s.nrEnabled;
    j["nrSpatial"] = s.nrSpatial;
    j["nrTemporal"] = s.nrTemporal;
    j["chromaNR"] = s.chromaNR;
    j["forceRedMetadata"] = s.forceRedMetadata;
    j["redExposureEV"] = s.redExposureEV;
}

void from_json(const Json& j, RawSettings& out) {
    if (!j.is_object()) invalidField("definições RAW", "um objeto JSON");
    // Filled as a local and assigned to out at the very end, so a throw on the way leaves the
    // caller's settings as they were. Members that are not looked up here are ignored.
    RawSettings s;  // the defaults, frames in flight for this machine now
    if (auto v = member(j, "resolution")) s.resolution = v->get<OutputResolution>();
    if (auto v = member(j, "mode")) s.mode = v->get<RawCompression>();
    if (auto v = member(j, "container")) {
        // A value that is not text and an unknown name both end as none, and so give the same
        // error.
        auto flavor = v->is_string() ? RawFlavor::fromRawValue(v->get<std::string>()) : std::nullopt;
        if (!flavor) invalidField("container", "\"NRAW\" ou \"NR3D\"");
        s.container = *flavor;
    }
    if (auto v = member(j, "framesInFlight")) s.framesInFlight = readInt(*v, "framesInFlight");
    if (auto v = member(j, "threadsPerFrame")) s.threadsPerFrame = readInt(*v, "threadsPerFrame");
    if (auto v = member(j, "matchCameraGain")) s.matchCameraGain = readBool(*v, "matchCameraGain");
    if (auto v = member(j, "matchRedExposure")) s.matchRedExposure = readBool(*v, "matchRedExposure");
    if (auto v = member(j, "nrEnabled")) s.nrEnabled = readBool(*v, "nrEnabled");
    if (auto v = member(j, "nrSpatial")) s.nrSpatial = readInt(*v, "nrSpatial");
    if (auto v = member(j, "nrTemporal")) s.nrTemporal = readInt(*v, "nrTemporal");
    if (auto v = member(j, "chromaNR")) s.chromaNR = readBool(*v, "chromaNR");
    if (auto v = member(j, "forceRedMetadata")) s.forceRedMetadata = readBool(*v, "forceRedMetadata");
    if (auto v = member(j, "redExposureEV")) s.redExposureEV = readNumber(*v, "redExposureEV");
    // Ranges are checked after all members are in, which also covers the defaults of those that
    // were missing.
    s.check();
    out = s;
}

} // namespace kq

using kq::Json;

void nlohmann::adl_serializer<kq::OutputResolution>::to_json(Json& j, const kq::OutputResolution& r) {
    j = std::string(r.rawValue());
}

kq::OutputResolution nlohmann::adl_serializer<kq::OutputResolution>::from_json(const Json& j) {
    auto r = j.is_string() ? kq::OutputResolution::fromRawValue(j.get<std::string>()) : std::nullopt;
    if (!r) kq::invalidField("resolution", "source, r8k, r6k, dci4k, uhd, r2k ou hd");
    return *r;
}

void nlohmann::adl_serializer<kq::RawCompression>::to_json(Json& j, const kq::RawCompression& m) {
    j = Json::object();
    // The inner braces hold a pair that starts with a string, which the JSON library turns into an
    // object: 12:1 becomes {"constantBitrate":{"_0":12}}.
    j[m.isCQ() ? "constantQuality" : "constantBitrate"] = Json{{"_0", m.value()}};
}

kq::RawCompression nlohmann::adl_serializer<kq::RawCompression>::from_json(const Json& j) {
    if (!j.is_object()) kq::invalidField("mode", "um objeto JSON");
    const bool cq = j.contains("constantQuality"), cbr = j.contains("constantBitrate");
    // Equal flags mean that neither key or both are present; either way the mode would be
    // ambiguous.
    if (cq == cbr) throw kq::KQError::invalid("Invalid number of keys found, expected one.");
    const Json& payload = j.at(cq ? "constantQuality" : "constantBitrate");
    if (!payload.is_object() || !payload.contains("_0")) kq::invalidField("mode", "um objeto com \"_0\"");
    const int value = kq::readInt(payload.at("_0"), "mode");
    auto mode = cq ? kq::RawCompression::constantQuality(value) : kq::RawCompression::constantBitrate(value);
    // Checked here as well as in RawSettings::check(), since a mode can be read on its own:
    // quality level 6 fails at this point.
    kq::checkMode(mode);
    return mode;
}
