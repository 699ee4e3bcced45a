/*
 * Keeps the user's conversion presets and the measured conversion speeds in the application's
 * defaults. Each store loads its list once, adds built-in presets that are missing and writes the
 * whole list back after a change; entries it cannot read travel along untouched. Names identify
 * presets when adding and looking up, while ids are used for removal. The Throughput half files
 * speeds under a key made from clip and settings, and estimates fall back from an exact key to an
 * average over the same compression kind.
 */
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
#include <tuple>

namespace kq {
using Json = nlohmann::ordered_json;

namespace {

// These texts are also the stored identity of the built-in presets. If one is changed, the preset
// saved under the old text counts as the user's own and a second one is added beside it.
constexpr const char* uhdQ3Name = "UHD Q3 (recomendado)";
constexpr const char* sixKQ2Name = "6K Q2 (≈ Normal)";
constexpr const char* uhd12to1Name = "UHD 12:1 R3D NE";
constexpr const char* proxyHDName = "Proxy 1080p Rec.709";
constexpr const char* proxyUHDName = "Proxy UHD Rec.709";
constexpr const char* uhdLogName = "UHD Log3G10 100 Mb/s";

const Json& required(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) throw KQError::invalid(std::string("perfil sem \"") + name + "\"");
    return *it;
}

// The three members of a stored profile, its id made canonical.
template <typename Settings>
std::tuple<std::string, std::string, Settings> profileMembers(const Json& j) {
    if (!j.is_object()) throw KQError::invalid("perfil não é um objeto JSON");
    const Json& id = required(j, "id");
    const Json& name = required(j, "name");
    const Json& settings = required(j, "settings");
    // A missing, non-text or malformed id all end in the same error, so remove can rely on ids in
    // one canonical form.
    auto uuid = id.is_string() ? platform::canonicalUUID(id.get<std::string>()) : std::nullopt;
    if (!uuid) throw KQError::invalid("perfil com \"id\" inválido");
    if (!name.is_string()) throw KQError::invalid("perfil com \"name\" inválido");
    // Reading the settings may throw too; the store's constructor catches that along with the
    // errors above.
    return {*uuid, name.get<std::string>(), settings.get<Settings>()};
}

template <typename Profile>
void profileToJson(Json& j, const Profile& p) {
    j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["settings"] = p.settings;
}

} // namespace

RawProfile::RawProfile(std::string name, RawSettings settings)
    : RawProfile(platform::newUUID(), std::move(name), std::move(settings)) {}

RawProfile::RawProfile(std::string id, std::string name, RawSettings settings)
    : id(std::move(id)), name(std::move(name)), settings(std::move(settings)) {}

// Only the shown text is translated. The name member keeps the stored text, which the lookups
// compare.
std::string RawProfile::displayName() const {
    if (name == uhdQ3Name) return L("profile.uhdQ3");
    if (name == sixKQ2Name) return L("profile.6kQ2");
    return name;
}

void to_json(Json& j, const RawProfile& p) { profileToJson(j, p); }

RawProfile rawProfileFromJson(const Json& j) {
    auto [id, name, settings] = profileMembers<RawSettings>(j);
    return RawProfile(std::move(id), std::move(name), std::move(settings));
}

H265Profile::H265Profile(std::string name, H265Settings settings)
    : H265Profile(platform::newUUID(), std::move(name), std::move(settings)) {}

H265Profile::H265Profile(std::string id, std::string name, H265Settings settings)
    : id(std::move(id)), name(std::move(name)), settings(std::move(settings)) {}

void to_json(Json& j, const H265Profile& p) { profileToJson(j, p); }

H265Profile h265ProfileFromJson(const Json& j) {
    auto [id, name, settings] = profileMembers<H265Settings>(j);
    return H265Profile(std::move(id), std::move(name), std::move(settings));
}

std::vector<RawProfile> ProfileStore::builtIns() {
    // Takes the defaults of RawSettings as they are, so changing those also changes this preset
    // wherever it has not been stored yet.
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
        // A throwaway profile, made only to get the translated name. Both texts are reserved, so a
        // user's preset cannot look like a built-in one in the current language.
        const RawProfile probe(std::string(), builtIn, RawSettings());
        if (unicode::canonicallyEqual(name, builtIn) || unicode::canonicallyEqual(name, probe.displayName()))
            return true;
    }
    return false;
}

std::vector<H265Profile> H265ProfileStore::builtIns() {
    H265Settings proxyHD;
    proxyHD.resolution = OutputResolution::hd;
    proxyHD.megabitsPerSecond = 25;
    H265Settings proxyUHD;
    proxyUHD.megabitsPerSecond = 50;
    H265Settings uhdLog;
    uhdLog.colorSpace = OutputColorSpace::log3g10;
    return {H265Profile(proxyHDName, proxyHD), H265Profile(proxyUHDName, proxyUHD), H265Profile(uhdLogName, uhdLog)};
}

bool H265ProfileStore::isDefault(std::string_view name) {
    for (const char* builtIn : {proxyHDName, proxyUHDName, uhdLogName})
        if (unicode::canonicallyEqual(name, builtIn)) return true;
    return false;
}

template <typename Store, typename Profile>
PresetStore<Store, Profile>::PresetStore(Defaults& defaults) : defaults_(defaults) {
    const std::optional<Json> stored = defaults_.data(Store::key);
    if (stored && stored->is_array()) {
        for (const Json& element : *stored) {
            try {
                profiles_.push_back(Store::fromJson(element));
            } catch (const std::exception& e) {
                KQDebug::log(std::string("profiles: a stored profile under ") + Store::key +
                             " cannot be read and is kept as stored: " + e.what());
                // Kept as raw JSON so that save can write it back; dropping it here would lose it
                // at the next save.
                unreadable_.push_back(element);
            }
        }
    } else if (stored) {
        KQDebug::log(std::string("profiles: ") + Store::key + " is not a list; kept as stored");
        // The odd value becomes one unreadable entry. After a save the key holds a list with that
        // value at its end, and the next start takes the branch above and keeps it again.
        unreadable_.push_back(*stored);
    }

    bool added = false;
    for (Profile& builtIn : Store::builtIns()) {
        // Matches by name alone, so a stored preset with a built-in name keeps its stored
        // settings.
        const bool present = std::any_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) {
            return unicode::canonicallyEqual(p.name, builtIn.name);
        });
        if (!present) {
            profiles_.push_back(std::move(builtIn));
            added = true;
        }
    }
    if (added) {
        // A failed save is only logged: the presets are already in memory and usable, and the next
        // start adds them again.
        try {
            save();
        } catch (const KQError& e) {
            KQDebug::log(std::string("profiles: not saved: ") + e.what());
        }
    }
}

ProfileStore& ProfileStore::shared() {
    // Created on first use and shared from then on; the language guarantees one initialisation
    // even with several threads.
    static ProfileStore store(Defaults::standard());
    return store;
}

H265ProfileStore& H265ProfileStore::shared() {
    static H265ProfileStore store(Defaults::standard());
    return store;
}

template <typename Store, typename Profile>
bool PresetStore<Store, Profile>::add(const Profile& profile) {
    // Built-in names are refused before the list changes, and false tells the caller that nothing
    // was saved.
    if (Store::isDefault(profile.name)) return false;
    // A preset with the same name is replaced, and the new one goes to the end of the list instead
    // of taking the old place.
    std::erase_if(profiles_, [&](const Profile& p) { return unicode::canonicallyEqual(p.name, profile.name); });
    profiles_.push_back(profile);
    save();
    return true;
}

template <typename Store, typename Profile>
void PresetStore<Store, Profile>::remove(std::string_view id) {
    // An unknown id or a built-in preset removes nothing, yet the list is still saved.
    std::erase_if(profiles_, [&](const Profile& p) { return p.id == id && !Store::isDefault(p.name); });
    save();
}

template <typename Store, typename Profile>
std::optional<Profile> PresetStore<Store, Profile>::profile(std::string_view name) const {
    // Returns a copy, so changing it does not change the store.
    for (const Profile& p : profiles_)
        if (unicode::canonicallyEqual(p.name, name)) return p;
    return std::nullopt;
}

template <typename Store, typename Profile>
void PresetStore<Store, Profile>::save() {
    Json list = Json::array();
    for (const Profile& p : profiles_) list.push_back(p);
    // Unreadable entries go after the readable ones, so their place in the list can change but not
    // their content.
    for (const Json& kept : unreadable_) list.push_back(kept);
    defaults_.setData(Store::key, std::move(list));
}

// The member templates are defined in this source file, so a further kind of store needs its own
// line here to link.
template class PresetStore<ProfileStore, RawProfile>;
template class PresetStore<H265ProfileStore, H265Profile>;

namespace Throughput {

namespace {

// The stored dictionary, or an empty one when it has another shape or holds
// anything but positive finite speeds.
Json speedsIn(const std::optional<Json>& value) {
    if (!value || !value->is_object()) return Json::object();
    // One bad value discards the whole dictionary, which lets later code read each speed as a
    // double and divide by it without checking again.
    for (const auto& [k, v] : value->items())
        if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0) return Json::object();
    return *value;
}

Json stored() { return speedsIn(Defaults::standard().data(key)); }

double classPixels(const std::string& key) {
    // The part before ">" is the source class. Sources other than 8K and 6K share the last figure.
    const std::string source = key.substr(0, key.find('>'));
    if (source == "8K") return 38'462'736;
    if (source == "6K") return 20'664'600;
    return 9'195'040;
}

} // namespace

// Joins what separates one recorded speed from another. A 6048-wide clip at constant quality with
// temporal and chroma noise reduction gives "6K>", the resolution, then "|cq+nrt+cnr". Speeds
// recorded under an older format would no longer be found if this one changed.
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
        // The high level adds nothing to the key. Other levels add their name, and a free
        // combination of 4 frames and 2 threads adds "|f4t2".
        if (level->code() != SpeedLevel::high) key += "|" + std::string(level->rawValue());
    } else {
        key += "|f" + std::to_string(settings.framesInFlight) + "t" + std::to_string(settings.threadsPerFrame);
    }
    return key;
}

void record(const std::string& classKey, double fps) {
    // Keeps out values that would make speedsIn reject the whole dictionary at the next read.
    if (!std::isfinite(fps) || fps <= 0) return;
    Defaults::standard().update(key, [&](const std::optional<Json>& value) {
        Json speeds = speedsIn(value);
        auto it = speeds.find(classKey);
        // The newest run counts for half: 10 stored and 20 measured give 15, another 20 gives
        // 17.5. The right side is evaluated before the left, so the iterator is read before
        // operator[] can insert and move the elements.
        speeds[classKey] = it == speeds.end() ? fps : (it->get<double>() + fps) / 2;
        return speeds;
    });
}

std::optional<double> knownFPS(const ClipInfo& clip, const RawSettings& settings) {
    const Json speeds = stored();
    auto it = speeds.find(classKey(clip, settings));
    if (it == speeds.end()) return std::nullopt;
    return it->get<double>();
}

std::optional<double> pixelsPerSecond(std::string_view kind) {
    // The bar ties the match to the compression part of the key: "|cq" also finds "|cq+nr" but not
    // "|cbr".
    const std::string needle = "|" + std::string(kind);
    double sum = 0;
    int count = 0;
    const Json speeds = stored();
    for (const auto& [k, v] : speeds.items()) {
        if (k.find(needle) == std::string::npos) continue;
        // Speeds become pixels a second so that classes can be averaged: 8K at 10 fps gives
        // 384,627,360 and 6K at 20 fps gives 413,292,000, with a mean of 398,959,680.
        sum += v.get<double>() * classPixels(k);
        ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / count;
}

std::optional<double> estimatedFPS(const ClipInfo& clip, const RawSettings& settings) {
    // A speed measured for the exact key wins. The fallback looks only at compression kind and
    // source size, not at noise reduction or output resolution.
    if (auto known = knownFPS(clip, settings)) return known;
    auto pps = pixelsPerSecond(settings.mode.isCQ() ? "cq" : "cbr");
    if (!pps) return std::nullopt;
    // With the mean of 398,959,680 a 3840x2160 clip comes to about 48.1 fps. The lower bound of 1
    // avoids dividing by zero when a clip has no dimensions.
    return *pps / std::max(1.0, double(clip.width) * double(clip.height));
}

std::optional<double> estimatedSeconds(const std::vector<ClipInfo>& clips, const RawSettings& settings) {
    double seconds = 0;
    for (const ClipInfo& clip : clips) {
        auto fps = estimatedFPS(clip, settings);
        // One clip without an estimate leaves the whole total unknown instead of too short. An
        // empty list gives 0 seconds.
        if (!fps) return std::nullopt;
        // Adds the clips as if converted one after another: 240 frames at 24 fps add 10 seconds.
        seconds += clip.frameCount / *fps;
    }
    return seconds;
}

bool hasData() { return !stored().empty(); }

} // namespace Throughput
} // namespace kq
