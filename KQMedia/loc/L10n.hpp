#pragma once
// Text lookup by dotted key in the current interface language.
#include "loc/Strings.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kq {

class AppLanguage {
public:
    enum Code : uint8_t { pt, en, es, fr, de, it };

    constexpr AppLanguage(Code code) : code_(code) {}
    constexpr Code code() const { return code_; }
    constexpr size_t index() const { return code_; }
    constexpr bool operator==(const AppLanguage&) const = default;

    // In the column order of every text row.
    static constexpr std::array<Code, 6> allCases{pt, en, es, fr, de, it};

    std::string_view id() const;          // "pt" … "it"
    std::string_view nativeName() const;  // "Português" …
    std::string_view flag() const;        // regional-indicator pair

    // Exactly one of the six lower-case codes; anything else gives none.
    static std::optional<AppLanguage> fromRawValue(std::string_view raw);
    // The language stored under kq.language, read at each call.
    static std::optional<AppLanguage> stored();
    // The first preferred language of the system that is one of ours, else English.
    static AppLanguage systemDefault();
    static AppLanguage systemDefault(const std::vector<std::string>& preferredTags);

private:
    Code code_;
};

namespace L10n {
AppLanguage current();
// Sets the language for every later lookup and stores it under kq.language.
void set(AppLanguage language);

// The lookup rules over given tables: the first table holding the key decides
// (the public one is skipped when null); within its row the language's text,
// else the English one, else the key itself.
std::string lookup(std::string_view key, AppLanguage language, const Strings::Table* publicTable,
                   const Strings::Table& table, const Strings::Table& speedTable);
} // namespace L10n

// One value filled into a format: a text, an integer or a floating-point number.
class FormatArg {
public:
    FormatArg(std::string_view s) : value_(std::string(s)) {}
    FormatArg(const char* s) : value_(std::string(s)) {}
    FormatArg(const std::string& s) : value_(s) {}
    template <typename T>
        requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
    FormatArg(T v) : value_(static_cast<long long>(v)) {}
    template <typename T>
        requires std::is_floating_point_v<T>
    FormatArg(T v) : value_(static_cast<double>(v)) {}

    const std::variant<std::string, long long, double>& value() const { return value_; }

private:
    std::variant<std::string, long long, double> value_;
};

// Fills a printf-style format in one pass: %@ and %s take texts, %d %i %u %x
// integers, %f %e %g numbers, with flags, width and precision; %% is a percent
// sign. Numbers are written with a full stop whatever the locale. Arguments are
// never read as formats; a conversion without an argument is kept as written.
std::string formatText(std::string_view format, std::span<const FormatArg> args);

// The key's text in the current language; the key itself when no table has it.
std::string L(std::string_view key);
// L(key) used as a format and filled with the arguments.
std::string L(std::string_view key, std::initializer_list<FormatArg> args);

// Writes a number's decimal separator the way the current language does
// ("1.5" → "1,5" in pt, es, fr, de, it) for texts the user reads.
std::string localizedDecimal(std::string number);

} // namespace kq
