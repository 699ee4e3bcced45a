/*
 * Formats and parses numbers with to_chars and from_chars, which ignore the locale. Parsers accept
 * a text only when the conversion consumes all of it.
 */
#include "platform/Numbers.hpp"

#include <charconv>
#include <cmath>

namespace kq::num {

std::string fixed(double value, int decimals) {
    // The largest double has 309 integer digits, which leaves room for a sign, the point and 89
    // decimals.
    char buffer[400];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return std::isnan(value) ? "nan" : "inf";
    return std::string(buffer, r.ptr);
}

std::string shortest(double value) {
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

std::string integer(long long value) {
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

std::optional<double> parseDouble(std::string_view text) {
    // from_chars takes no plus sign, so "+5" loses it; "+-5" keeps it and is refused.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reads "inf" and "nan" as valid, hence the finite test; "12x" fails on the end
    // pointer.
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<long long> parseInteger(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    long long value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace kq::num
