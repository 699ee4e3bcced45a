#pragma once
// Saved RAW presets and measured RAW speeds, both kept in the user's defaults
// store: profiles under kq.rawProfiles as a JSON array, speeds under
// kq.throughput as a dictionary from job class to frames per second.
#include "container/NikonRaw.hpp"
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

// The RAW presets of the process. Used from one thread (the application's main
// thread). Stored records this version cannot read are kept as they are, after
// the readable ones, so no save ever loses them.
class ProfileStore {
public:
    static constexpr const char* key = "kq.rawProfiles";

    explicit ProfileStore(Defaults& defaults);  // loads at once
    static ProfileStore& shared();               // on the program's defaults store

    const std::vector<RawProfile>& profiles() const { return profiles_; }

    // Names reserved for the built-ins: their stored names and their names in
    // the current interface language.
    static bool isDefault(std::string_view name);
    static std::vector<RawProfile> builtIns();  // fresh ids each time

    // False for a reserved name; otherwise replaces profiles of the same name
    // by this one, at the end of the list, and saves.
    bool add(const RawProfile& profile);
    // Removes the profiles with this id unless their name is reserved, then saves.
    void remove(std::string_view id);
    std::optional<RawProfile> profile(std::string_view name) const;

private:
    void save();
    Defaults& defaults_;
    std::vector<RawProfile> profiles_;
    std::vector<nlohmann::ordered_json> unreadable_;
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
