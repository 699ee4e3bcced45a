#include "develop/RedSDK.hpp"

#include "container/KQError.hpp"

namespace kq::RedSDK {

bool isAvailable() { return false; }

std::string statusNote() { return "R3D SDK"; }

RGBAImage decode(const std::filesystem::path&, int, bool, double, bool) {
    throw KQError::unavailable(statusNote());
}

std::optional<WhiteBalance> whiteBalance(const std::filesystem::path&, bool) { return std::nullopt; }

} // namespace kq::RedSDK
