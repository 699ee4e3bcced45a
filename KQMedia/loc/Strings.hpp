#pragma once
// The three built-in six-language text tables read by L(_:).
#include <array>
#include <span>
#include <string_view>
#include <unordered_map>

namespace kq::Strings {

// Portuguese, English, Spanish, French, German, Italian.
using Row = std::array<std::string_view, 6>;
using Table = std::unordered_map<std::string_view, Row>;

struct Entry {
    std::string_view key;
    Row texts;
};

// Builds a table from literal rows (shared by the three table files).
Table build(std::span<const Entry> entries);

// Each table file asserts this at compile time: a key written twice would
// silently lose one of its rows.
constexpr bool uniqueKeys(std::span<const Entry> entries) {
    // Lengths first and plain pointers: cheap enough for the compilers' step limits.
    const Entry* e = entries.data();
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = i + 1; j < entries.size(); ++j)
            if (e[i].key.size() == e[j].key.size() && e[i].key == e[j].key) return false;
    return true;
}

const Table& table();        // every screen, status, log and summary text
const Table& publicTable();  // plainer rewordings of some main-table keys, unless in developer mode
const Table& speedTable();   // speed levels, workflow, naming, profiles, looks, errors…

} // namespace kq::Strings
