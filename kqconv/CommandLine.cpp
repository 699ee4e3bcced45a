#include "CommandLine.hpp"

#include "platform/Numbers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace kqconv {

std::optional<std::string> option(std::string_view name, std::vector<std::string>& list) {
    const auto it = std::find(list.begin(), list.end(), name);
    if (it == list.end() || it + 1 == list.end()) return std::nullopt;
    std::string value = *(it + 1);
    list.erase(it, it + 2);
    return value;
}

bool flag(std::string_view name, std::vector<std::string>& list) {
    const auto end = std::remove(list.begin(), list.end(), name);
    const bool found = end != list.end();
    list.erase(end, list.end());
    return found;
}

std::optional<double> decimal(std::string_view text) {
    constexpr std::string_view blanks{" \t\n\v\f\r\0", 7};
    if (text.empty() || blanks.find(text.front()) != std::string_view::npos) return std::nullopt;
    // strtod_l in the POSIX locale, whatever the process locale: the same
    // syntax as strtod without a comma ever being a separator.
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, posix);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::vector<long long> numberList(std::string_view text) {
    std::vector<long long> numbers;
    while (!text.empty()) {
        const size_t colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        if (!piece.empty()) numbers.push_back(kq::num::parseInteger(piece).value_or(0));
        text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
    }
    return numbers;
}

void print(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::function<void(int64_t, int64_t)> progressPrinter(const std::filesystem::path& clip) {
    return [name = clip.filename().string()](int64_t done, int64_t total) {
        const std::string text = "\r  " + name + " " + std::to_string(done) + "/" + std::to_string(total);
        // One write per call: stdio locks the stream, so lines from several
        // worker threads never interleave.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
}

void fail(std::string_view message) {
    std::string text(message);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::exit(1);
}

} // namespace kqconv
