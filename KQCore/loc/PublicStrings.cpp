/*
 * Supplies a string table without rows, built on its first request.
 */
#include "loc/Strings.hpp"

namespace kq::Strings {

namespace {
constexpr std::array<Entry, 0> rows{};
} // namespace

const Table& publicTable() {
    static const Table built = build(rows);
    return built;
}

} // namespace kq::Strings
