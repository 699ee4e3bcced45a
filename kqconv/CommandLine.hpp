#pragma once
// What every kqconv command shares: option and flag lookup, the conversions of
// option values, result lines, the progress line and fatal errors.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kqconv {

// The element after the first one equal to name; both are removed from the list.
// None when the name is absent, or when it is the last element (the list is then
// left as it is, and the name later counts as a positional argument).
std::optional<std::string> option(std::string_view name, std::vector<std::string>& list);

// True when the list holds the name; every such element is removed, the others
// keep their order.
bool flag(std::string_view name, std::vector<std::string>& list);

// Conversions of option values; none means "no value" and the default stays.
// Whole numbers are kq::num::parseInteger's: base 10, an optional sign, 64 bits.
// The whole text as a C-locale floating-point number (point as separator,
// optional sign and exponent); none when it starts with a blank or NUL or has
// anything left over. Infinities and NaN convert: the caller refuses them.
std::optional<double> decimal(std::string_view text);
// "s:t": split at ':' with empty pieces dropped; a piece that is not a whole
// number counts as 0.
std::vector<long long> numberList(std::string_view text);

// One result line on standard output.
void print(std::string_view line);

// The progress of one clip's job, called with (done, total) from any thread:
// a carriage return, two spaces, the clip's file name, a space and done/total,
// without a newline, flushed at once. The result line that follows overwrites it.
std::function<void(int64_t, int64_t)> progressPrinter(const std::filesystem::path& clip);

// The message and a newline on standard error, then exit status 1.
[[noreturn]] void fail(std::string_view message);

} // namespace kqconv
