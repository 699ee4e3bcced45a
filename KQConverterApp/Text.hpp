#pragma once
// A text the user reads (a queue status, a log line), kept as what it says
// rather than in one language, so that a line shown before a language switch
// reads in the new language after it.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kq {

class Text {
public:
    Text() = default;
    // Given as it is, in no language of ours: a file name, an error message from a job.
    explicit Text(std::string given) : text_(std::move(given)) {}
    // A number filled into a key's text (a character is no number).
    template <typename T>
        requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>) &&
                 (!std::is_same_v<T, char8_t>) && (!std::is_same_v<T, char16_t>) && (!std::is_same_v<T, char32_t>) &&
                 (!std::is_same_v<T, wchar_t>)
    Text(T number) : kind_(Kind::integer), integer_(static_cast<long long>(number)) {}
    template <typename T>
        requires std::is_floating_point_v<T>
    Text(T number) : kind_(Kind::real), real_(static_cast<double>(number)) {}

    // The key's text in the language of the moment, filled with the arguments.
    static Text key(std::string key, std::initializer_list<Text> args = {});
    // A byte count written as the estimates write it (the decimal separator is the language's).
    static Text bytes(uint64_t count);

    // One text after the other.
    friend Text operator+(Text first, const Text& second);

    // The text in the current interface language.
    std::string render() const;
    bool empty() const;
    // True when it begins with the mark ("✓ ", "■ ", "⏸ "), which reads the same in every language.
    bool startsWith(std::string_view mark) const;
    // Takes a leading mark away; nothing when it has none.
    void dropMark(std::string_view mark);

    bool operator==(const Text&) const = default;

private:
    enum class Kind : uint8_t { given, key, integer, real, bytes, joined };
    Kind kind_ = Kind::given;
    std::string text_;         // the given text, or the key
    long long integer_ = 0;    // also the byte count
    double real_ = 0;
    std::vector<Text> parts_;  // a key's arguments, or the pieces joined
};

} // namespace kq
