#pragma once
// Locale-free number text: a full stop as decimal separator whatever the
// process locale. Every number written into or read from a file goes here.
#include <optional>
#include <string>
#include <string_view>

namespace kq::num {

std::string fixed(double value, int decimals);   // like "%.*f" in the C locale
std::string shortest(double value);              // shortest text that reads back exactly
std::string integer(long long value);

// Whole-text parses: no leading or trailing blanks, no locale, finite results only.
std::optional<double> parseDouble(std::string_view text);
std::optional<long long> parseInteger(std::string_view text);

} // namespace kq::num
