#pragma once
// Saved RAW and H.265 presets and measured RAW speeds, all kept in the user's
// defaults store: profiles under kq.rawProfiles and kq.h265Profiles as JSON
// arrays, speeds under kq.throughput as a dictionary from job class to frames
// per second.
#include "container/NikonRaw.hpp"
#include "develop/H265Settings.hpp"
#include "raw/RawSettings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

class Defaults;

struct RawProfile {
    std::string id;  // UUID, canonical upper-case text
    std::string name;
    RawSettings settings;

    RawProfile(std::string name, RawSettings settings);  // with a fresh id
    RawProfile(std::string id, std::string name, RawSettings settings);

    // The built-ins' stored Portuguese names show in the interface language.
    std::string displayName() const;
    bool operator==(const RawProfile&) const = default;
};

// {"id": …, "name": …, "settings": {…}}; all three required when read.
void to_json(nlohmann::ordered_json& j, const RawProfile& profile);
RawProfile rawProfileFromJson(const nlohmann::ordered_json& j);

struct H265Profile {
    std::string id;  // UUID, canonical upper-case text
    std::string name;
    H265Settings settings;

    H265Profile(std::string name, H265Settings settings);  // with a fresh id
    H265Profile(std::string id, std::string name, H265Settings settings);

    bool operator==(const H265Profile&) const = default;
};

void to_json(nlohmann::ordered_json& j, const H265Profile& profile);
H265Profile h265ProfileFromJson(const nlohmann::ordered_json& j);

// The presets of one kind, kept in list order under one defaults key. Used from
// one thread (the application's main thread). Stored records this version cannot
// read are kept as they are, after the readable ones, so no save ever loses them.
// Store supplies key, builtIns(), isDefault(name) and fromJson(json).
template <typename Store, typename Profile>
class PresetStore {
public:
    const std::vector<Profile>& profiles() const { return profiles_; }

    // False for a reserved name; otherwise replaces profiles of the same name
    // by this one, at the end of the list, and saves.
    bool add(const Profile& profile);
    // Removes the profiles with this id unless their name is reserved, then saves.
    void remove(std::string_view id);
    // The first profile stored under exactly this name (display names do not match).
    std::optional<Profile> profile(std::string_view name) const;

protected:
    explicit PresetStore(Defaults& defaults);  // loads at once, adding missing built-ins

private:
    void save();
    Defaults& defaults_;
    std::vector<Profile> profiles_;
    std::vector<nlohmann::ordered_json> unreadable_;
};

// The RAW presets of the process, with three built-ins.
class ProfileStore : public PresetStore<ProfileStore, RawProfile> {
public:
    static constexpr const char* key = "kq.rawProfiles";

    explicit ProfileStore(Defaults& defaults) : PresetStore(defaults) {}
    static ProfileStore& shared();  // on the program's defaults store

    // Names reserved for the built-ins: their stored names and their names in
    // the current interface language.
    static bool isDefault(std::string_view name);
    static std::vector<RawProfile> builtIns();  // fresh ids each time
    static RawProfile fromJson(const nlohmann::ordered_json& j) { return rawProfileFromJson(j); }
};

// The H.265 presets of the process, with three built-ins whose names show as stored.
class H265ProfileStore : public PresetStore<H265ProfileStore, H265Profile> {
public:
    static constexpr const char* key = "kq.h265Profiles";

    explicit H265ProfileStore(Defaults& defaults) : PresetStore(defaults) {}
    static H265ProfileStore& shared();

    static bool isDefault(std::string_view name);
    static std::vector<H265Profile> builtIns();  // fresh ids each time
    static H265Profile fromJson(const nlohmann::ordered_json& j) { return h265ProfileFromJson(j); }
};

// Measured RAW speeds per job class, learned from finished jobs and used for
// batch time estimates. Every call reads the defaults store afresh.
namespace Throughput {

inline constexpr const char* key = "kq.throughput";

std::string classKey(const ClipInfo& clip, const RawSettings& settings);
// Averages with the value already stored for the class; ignores speeds that
// are not finite or not positive.
void record(const std::string& classKey, double fps);
std::optional<double> knownFPS(const ClipInfo& clip, const RawSettings& settings);
// Mean pixels per second of the stored classes of a rate mode ("cq" or "cbr").
std::optional<double> pixelsPerSecond(std::string_view kind);
std::optional<double> estimatedFPS(const ClipInfo& clip, const RawSettings& settings);
std::optional<double> estimatedSeconds(const std::vector<ClipInfo>& clips, const RawSettings& settings);
bool hasData();

} // namespace Throughput
} // namespace kq
