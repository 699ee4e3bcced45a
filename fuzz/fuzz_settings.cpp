// Stored RAW and H.265 settings and profiles read from arbitrary JSON: a
// record either reads whole and writes back to the same record, or fails with KQError.
#include "container/KQError.hpp"
#include "develop/H265Settings.hpp"
#include "raw/Profiles.hpp"

#include <cstdint>
#include <cstdlib>

using namespace kq;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json j = Json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;
    try {
        RawSettings settings = j.get<RawSettings>();
        if (Json(settings).get<RawSettings>() != settings) std::abort();
    } catch (const KQError&) {
    }
    try {
        H265Settings settings = j.get<H265Settings>();
        if (Json(settings).get<H265Settings>() != settings) std::abort();
    } catch (const KQError&) {
    }
    try {
        RawProfile profile = rawProfileFromJson(j);
        if (rawProfileFromJson(Json(profile)) != profile) std::abort();
    } catch (const KQError&) {
    }
    try {
        H265Profile profile = h265ProfileFromJson(j);
        if (h265ProfileFromJson(Json(profile)) != profile) std::abort();
    } catch (const KQError&) {
    }
    return 0;
}
