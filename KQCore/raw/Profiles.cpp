#include "raw/Profiles.hpp"

#include "container/KQError.hpp"
#include "loc/KQDebug.hpp"
#include "loc/L10n.hpp"
#include "platform/Defaults.hpp"
#include "platform/System.hpp"
#include "platform/Unicode.hpp"
#include "raw/SpeedLevel.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kq {
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* uhdQ3Name = "UHD Q3 (recomendado)";
constexpr const char* sixKQ2Name = "6K Q2 (≈ Normal)";
constexpr const char* uhd12to1Name = "UHD 12:1 R3D NE";

// Canonical upper-case text of a UUID written in either case; none for other text.
std::optional<std::string> canonicalUUID(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? out[i] != '-' : !std::isxdigit((unsigned char)out[i])) return std::nullopt;
        out[i] = char(std::toupper((unsigned char)out[i]));
    }
    return out;
}

const Json& required(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) throw KQError::invalid(std::string("perfil sem \"") + name + "\"");
    return *it;
}

} // namespace

RawProfile::RawProfile(std::string name, RawSettings settings)
    : RawProfile(platform::newUUID(), std::move(name), std::move(settings)) {}

RawProfile::RawProfile(std::string id, std::string name, RawSettings settings)
    : id(std::move(id)), name(std::move(name)), settings(std::move(settings)) {}

std::string RawProfile::displayName() const {
    if (name == uhdQ3Name) return L("profile.uhdQ3");
    if (name == sixKQ2Name) return L("profile.6kQ2");
    return name;
}

void to_json(Json& j, const RawProfile& p) {
    j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["settings"] = p.settings;
}

RawProfile rawProfileFromJson(const Json& j) {
    if (!j.is_object()) throw KQError::invalid("perfil não é um objeto JSON");
    const Json& id = required(j, "id");
    const Json& name = required(j, "name");
    const Json& settings = required(j, "settings");
    auto uuid = id.is_string() ? canonicalUUID(id.get<std::string>()) : std::nullopt;
    if (!uuid) throw KQError::invalid("perfil com \"id\" inválido");
    if (!name.is_string()) throw KQError::invalid("perfil com \"name\" inválido");
    return RawProfile(*uuid, name.get<std::string>(), settings.get<RawSettings>());
}

std::vector<RawProfile> ProfileStore::builtIns() {
    RawSettings uhdQ3;
    RawSettings sixKQ2;
    sixKQ2.resolution = OutputResolution::r6k;
    sixKQ2.mode = RawCompression::constantQuality(2);
    RawSettings uhd12;
    uhd12.mode = RawCompression::constantBitrate(12);
    uhd12.container = RawFlavor::r3dne;
    return {RawProfile(uhdQ3Name, uhdQ3), RawProfile(sixKQ2Name, sixKQ2), RawProfile(uhd12to1Name, uhd12)};
}

bool ProfileStore::isDefault(std::string_view name) {
    for (const char* builtIn : {uhdQ3Name, sixKQ2Name, uhd12to1Name}) {
        const RawProfile probe(std::string(), builtIn, RawSettings());
        if (unicode::canonicallyEqual(name, builtIn) || unicode::canonicallyEqual(name, probe.displayName()))
            return true;
    }
    return false;
}

ProfileStore::ProfileStore(Defaults& defaults) : defaults_(defaults) {
    const std::optional<Json> stored = defaults_.data(key);
    if (stored && stored->is_array()) {
        for (const Json& element : *stored) {
            try {
                profiles_.push_back(rawProfileFromJson(element));
            } catch (const std::exception& e) {
                KQDebug::log(std::string("profiles: a stored RAW profile cannot be read and is kept as stored: ") +
                             e.what());
                unreadable_.push_back(element);
            }
        }
    } else if (stored) {
        KQDebug::log("profiles: kq.rawProfiles is not a list; kept as stored");
        unreadable_.push_back(*stored);
    }

    bool added = false;
    for (RawProfile& builtIn : builtIns()) {
        const bool present = std::any_of(profiles_.begin(), profiles_.end(), [&](const RawProfile& p) {
            return unicode::canonicallyEqual(p.name, builtIn.name);
        });
        if (!present) {
            profiles_.push_back(std::move(builtIn));
            added = true;
        }
    }
    if (added) {
        try {
            save();
        } catch (const KQError& e) {
            KQDebug::log(std::string("profiles: not saved: ") + e.what());
        }
    }
}

ProfileStore& ProfileStore::shared() {
    static ProfileStore store(Defaults::standard());
    return store;
}

bool ProfileStore::add(const RawProfile& profile) {
    if (isDefault(profile.name)) return false;
    std::erase_if(profiles_, [&](const RawProfile& p) { return unicode::canonicallyEqual(p.name, profile.name); });
    profiles_.push_back(profile);
    save();
    return true;
}

void ProfileStore::remove(std::string_view id) {
    std::erase_if(profiles_, [&](const RawProfile& p) { return p.id == id && !isDefault(p.name); });
    save();
}

std::optional<RawProfile> ProfileStore::profile(std::string_view name) const {
    for (const RawProfile& p : profiles_)
        if (unicode::canonicallyEqual(p.name, name)) return p;
    return std::nullopt;
}

void ProfileStore::save() {
    Json list = Json::array();
    for (const RawProfile& p : profiles_) list.push_back(p);
    for (const Json& kept : unreadable_) list.push_back(kept);
    defaults_.setData(key, std::move(list));
}

namespace Throughput {

namespace {

// The stored dictionary, or an empty one when it has another shape or holds
// anything but positive finite speeds.
Json stored() {
    std::optional<Json> value = Defaults::standard().data(key);
    if (!value || !value->is_object()) return Json::object();
    for (const auto& [k, v] : value->items())
        if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0) return Json::object();
    return *value;
}

double classPixels(const std::string& key) {
    const std::string source = key.substr(0, key.find('>'));
    if (source == "8K") return 38'462'736;
    if (source == "6K") return 20'664'600;
    return 9'195'040;
}

} // namespace

std::string classKey(const ClipInfo& clip, const RawSettings& settings) {
    std::string key;
    if (clip.width >= 8000) key = "8K";
    else if (clip.width >= 6000) key = "6K";
    else if (clip.width >= 3800) key = "UHD";
    else key = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    key += ">";
    key += settings.resolution.rawValue();
    key += settings.mode.isCQ() ? "|cq" : "|cbr";
    if (settings.nrEnabled) key += settings.nrTemporal >= 1 ? "+nrt" : "+nr";
    if (settings.chromaNR) key += "+cnr";
    if (auto level = SpeedLevel::matching(settings.framesInFlight, settings.threadsPerFrame)) {
        if (level->code() != SpeedLevel::high) key += "|" + std::string(level->rawValue());
    } else {
        key += "|f" + std::to_string(settings.framesInFlight) + "t" + std::to_string(settings.threadsPerFrame);
    }
    return key;
}

void record(const std::string& classKey, double fps) {
    if (!std::isfinite(fps) || fps <= 0) return;
    Json speeds = stored();
    auto it = speeds.find(classKey);
    speeds[classKey] = it == speeds.end() ? fps : (it->get<double>() + fps) / 2;
    Defaults::standard().setData(key, std::move(speeds));
}

std::optional<double> knownFPS(const ClipInfo& clip, const RawSettings& settings) {
    const Json speeds = stored();
    auto it = speeds.find(classKey(clip, settings));
    if (it == speeds.end()) return std::nullopt;
    return it->get<double>();
}

std::optional<double> pixelsPerSecond(std::string_view kind) {
    const std::string needle = "|" + std::string(kind);
    double sum = 0;
    int count = 0;
    const Json speeds = stored();
    for (const auto& [k, v] : speeds.items()) {
        if (k.find(needle) == std::string::npos) continue;
        sum += v.get<double>() * classPixels(k);
        ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / count;
}

std::optional<double> estimatedFPS(const ClipInfo& clip, const RawSettings& settings) {
    if (auto known = knownFPS(clip, settings)) return known;
    auto pps = pixelsPerSecond(settings.mode.isCQ() ? "cq" : "cbr");
    if (!pps) return std::nullopt;
    return *pps / std::max(1.0, double(clip.width) * double(clip.height));
}

std::optional<double> estimatedSeconds(const std::vector<ClipInfo>& clips, const RawSettings& settings) {
    double seconds = 0;
    for (const ClipInfo& clip : clips) {
        auto fps = estimatedFPS(clip, settings);
        if (!fps) return std::nullopt;
        seconds += clip.frameCount / *fps;
    }
    return seconds;
}

bool hasData() { return !stored().empty(); }

} // namespace Throughput
} // namespace kq
