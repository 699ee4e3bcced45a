#pragma once
// Reading the RED .RMD sidecar beside an R3D NE clip: the develop values the
// engine starts from. Writing it belongs to the rewrap (raw/Rewrap.hpp).
#include <filesystem>
#include <optional>
#include <string>

namespace kq::RMDSidecar {

// Same folder and name, extension "RMD".
std::filesystem::path url(const std::filesystem::path& clip);

// The sidecar as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> readText(const std::filesystem::path& sidecar);

// The develop values a sidecar holds (the first of each); none when there is no
// sidecar or it is not UTF-8 text.
struct Values {
    std::optional<long long> iso;
    std::optional<double> kelvin;
    std::optional<double> tint;
    std::optional<double> exposure;
};
std::optional<Values> read(const std::filesystem::path& clip);

} // namespace kq::RMDSidecar
