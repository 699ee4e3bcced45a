/*
 * Turns a key into text in the interface language and fills in its arguments. L() takes the
 * current language, searches up to three tables through L10n::lookup, and with arguments passes
 * the text found to formatText, which walks it once and formats each value through formatInteger,
 * formatFloat and pad. The language is one atomic code shared by all threads, read from the
 * defaults on first use and replaced by L10n::set. Because it is read at each lookup, text already
 * fetched keeps its old language after a change.
 */
#include "loc/L10n.hpp"

#include "loc/AppInfo.hpp"
#include "loc/Strings.hpp"
#include "platform/Defaults.hpp"
#include "platform/Numbers.hpp"
#include "platform/System.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>

namespace kq {

namespace {
struct LanguageInfo {
    std::string_view id, nativeName, flag;
};
// Indexed by AppLanguage::index(), so the order here must match the Code enumeration; a row out of
// place would give a language another one's id, and the wrong id would then be stored.
constexpr std::array<LanguageInfo, 6> languages{{
    {"pt", "Português", "\U0001F1F5\U0001F1F9"},
    {"en", "English", "\U0001F1EC\U0001F1E7"},
    {"es", "Español", "\U0001F1EA\U0001F1F8"},
    {"fr", "Français", "\U0001F1EB\U0001F1F7"},
    {"de", "Deutsch", "\U0001F1E9\U0001F1EA"},
    {"it", "Italiano", "\U0001F1EE\U0001F1F9"},
}};
constexpr std::string_view languageKey = "kq.language";
} // namespace

std::string_view AppLanguage::id() const { return languages[index()].id; }
std::string_view AppLanguage::nativeName() const { return languages[index()].nativeName; }
std::string_view AppLanguage::flag() const { return languages[index()].flag; }

std::optional<AppLanguage> AppLanguage::fromRawValue(std::string_view raw) {
    for (AppLanguage language : allCases)
        if (language.id() == raw) return language;
    return std::nullopt;
}

// A stored text that is not one of the six ids counts as no choice, so the caller falls back to
// the system's language.
std::optional<AppLanguage> AppLanguage::stored() {
    auto text = Defaults::standard().text(languageKey);
    return text ? fromRawValue(*text) : std::nullopt;
}

AppLanguage AppLanguage::systemDefault() { return systemDefault(platform::preferredLanguages()); }

// Compares only the first two letters, in lower case, so "PT-br" and "pt" both give Portuguese.
// The order of the tags decides: for "nl-NL", "fr-CA", "en-US" the answer is French, as Dutch is
// not among the six.
AppLanguage AppLanguage::systemDefault(const std::vector<std::string>& preferredTags) {
    for (const std::string& tag : preferredTags) {
        std::string code = tag.substr(0, 2);
        for (char& c : code) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (auto language = fromRawValue(code)) return *language;
    }
    return en;
}

namespace L10n {
namespace {
// -1 until the first access reads the stored choice.
std::atomic<int> currentCode{-1};
std::once_flag initOnce;

void initialise() {
    std::call_once(initOnce, [] {
        // The argument of value_or is evaluated in any case, so the system's languages are queried
        // even when a choice is stored.
        AppLanguage language = AppLanguage::stored().value_or(AppLanguage::systemDefault());
        int expected = -1;
        // Fills in the code only while it is still -1, so a language already set is not
        // overwritten.
        currentCode.compare_exchange_strong(expected, language.code());
    });
}
} // namespace

// The relaxed load is enough because the code is a lone number that guards no other data. Once it
// is 0 or more, later calls skip the once-flag.
AppLanguage current() {
    int code = currentCode.load(std::memory_order_relaxed);
    if (code < 0) {
        initialise();
        code = currentCode.load();
    }
    return AppLanguage(static_cast<AppLanguage::Code>(code));
}

void set(AppLanguage language) {
    // Uses up the one-time initialisation before the new language is stored, so the old stored
    // choice is read first and cannot replace this one afterwards.
    initialise();
    currentCode.store(language.code());
    Defaults::standard().setText(languageKey, language.id());
}
} // namespace L10n

// The first table that holds the key settles the answer, even if its text is empty. With a key in
// both the public and the main table and no German text in the public row, a German lookup gives
// the public row's English text, not the main table's German.
std::string L10n::lookup(std::string_view key, AppLanguage language, const Strings::Table* publicTable,
                         const Strings::Table& table, const Strings::Table& speedTable) {
    for (const Strings::Table* candidate : {publicTable, &table, &speedTable}) {
        if (!candidate) continue;
        auto it = candidate->find(key);
        if (it == candidate->end()) continue;
        const Strings::Row& row = it->second;
        if (!row[language.index()].empty()) return std::string(row[language.index()]);
        if (!row[AppLanguage::en].empty()) return std::string(row[AppLanguage::en]);
        // Ends the search at a row with neither text, so the key itself is returned and the tables
        // after it are not tried.
        break;
    }
    return std::string(key);
}

// Developer mode passes no public table, so the technical wording of the main table shows through.
// The key comes back unchanged when nothing is found, which makes a missing entry visible on
// screen.
std::string L(std::string_view key) {
    return L10n::lookup(key, L10n::current(), AppInfo::devMode() ? nullptr : &Strings::publicTable(),
                        Strings::table(), Strings::speedTable());
}

std::string L(std::string_view key, std::initializer_list<FormatArg> args) {
    // The text from L(key) is a temporary that lives until the end of this statement; formatText
    // returns a string of its own, so nothing refers to it afterwards.
    return formatText(L(key), std::span<const FormatArg>(args.begin(), args.size()));
}

// Replaces every full stop, so pass it a single number and not a sentence or a file name.
std::string localizedDecimal(std::string number) {
    if (L10n::current() != AppLanguage::en)
        for (char& c : number)
            if (c == '.') c = ',';
    return number;
}

namespace {
// One parsed conversion. A width or precision of -1 means that the format gave none, which differs
// from a precision of 0.
struct Spec {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    int width = -1, precision = -1;
    char conversion = 0;
};

// Fills the body up to the width, counted in bytes, and never cuts a longer one. Left alignment
// wins over zero filling, as in printf, and text is filled with spaces even when the zero flag is
// set.
std::string pad(std::string body, const Spec& spec, bool numeric) {
    if (spec.width < 0 || int(body.size()) >= spec.width) return body;
    const size_t fill = size_t(spec.width) - body.size();
    if (spec.left) return body + std::string(fill, ' ');
    if (spec.zero && numeric) {
        // Zeros go after the sign: -2.5 under "%06.1f" has the body "-2.5" and becomes "-002.5",
        // not "00-2.5".
        size_t signs = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        return body.substr(0, signs) + std::string(fill, '0') + body.substr(signs);
    }
    return std::string(fill, ' ') + body;
}

// Takes the digits without a sign. A minus comes before the plus flag, and plus before the space
// flag.
std::string signed_(std::string digits, bool negative, const Spec& spec) {
    if (negative) return "-" + digits;
    if (spec.plus) return "+" + digits;
    if (spec.space) return " " + digits;
    return digits;
}

std::string formatInteger(long long v, const Spec& spec) {
    char buffer[32];
    if (spec.conversion == 'x' || spec.conversion == 'X') {
        // Hexadecimal shows the 64-bit two's complement, without a sign: -1 gives sixteen f
        // digits.
        auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<unsigned long long>(v), 16);
        std::string s(buffer, r.ptr);
        if (spec.conversion == 'X')
            for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    // Negates in unsigned arithmetic, because the smallest long long has no positive counterpart
    // and negating it as signed would overflow.
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    auto r = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
    std::string digits(buffer, r.ptr);
    // Here the precision is a least number of digits: 7 under "%.3d" gives "007".
    if (spec.precision >= 0 && int(digits.size()) < spec.precision)
        digits.insert(0, size_t(spec.precision) - digits.size(), '0');
    return signed_(digits, v < 0, spec);
}

std::string formatFloat(double v, const Spec& spec) {
    // Infinity and NaN skip the digit formatting; a NaN never gets a minus sign.
    if (!std::isfinite(v)) return signed_(std::isnan(v) ? "nan" : "inf", std::signbit(v) && !std::isnan(v), spec);
    const int precision = spec.precision < 0 ? 6 : spec.precision;
    std::chars_format format = std::chars_format::fixed;
    if (spec.conversion == 'e' || spec.conversion == 'E') format = std::chars_format::scientific;
    if (spec.conversion == 'g' || spec.conversion == 'G') format = std::chars_format::general;
    char buffer[400];
    // Formats the absolute value, and signed_ adds the sign. to_chars ignores the locale, so the
    // separator is a full stop; localizedDecimal changes it where wanted. A precision of 0 counts
    // as 1 in the general format, as in printf.
    auto r = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), format,
                           format == std::chars_format::general ? std::max(precision, 1) : precision);
    std::string digits(buffer, r.ptr);
    if (format == std::chars_format::scientific) {
        // printf writes at least two exponent digits: 1.5e+07.
        auto e = digits.find('e');
        if (e != std::string::npos && digits.size() - e == 3) digits.insert(e + 2, "0");
    }
    // Negative zero loses its minus sign, but a small negative number keeps it after rounding:
    // -0.04 under "%.1f" gives "-0.0".
    return signed_(digits, std::signbit(v) && v != 0, spec);
}
} // namespace

// Copies plain text and replaces each conversion with the next argument in order; positions such
// as "%2$d" are not understood. Values go straight to the output and are not scanned again, so a
// percent sign inside a file name stays as it is. Surplus arguments are ignored.
std::string formatText(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 16);
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        // Remembers where the conversion began, so that one which cannot be filled is copied
        // whole, flags and width included.
        const size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Spec spec;
        // Flags come before the width, so in "%08d" the 0 is a flag and the width is 8.
        for (; i < format.size(); ++i) {
            char f = format[i];
            if (f == '-') spec.left = true;
            else if (f == '0') spec.zero = true;
            else if (f == '+') spec.plus = true;
            else if (f == ' ') spec.space = true;
            else if (f == '#') spec.alternate = true;
            else break;
        }
        // Reads digits and gives -1 when there are none. Stopping once n reaches 10000 keeps the
        // result at 99999 or less, so the int cannot overflow.
        auto number = [&]() {
            int n = 0;
            bool any = false;
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])) && n < 10000) {
                n = n * 10 + (format[i++] - '0');
                any = true;
            }
            return any ? n : -1;
        };
        spec.width = number();
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A dot without digits means precision 0, so "%.f" prints no decimals.
            spec.precision = std::max(number(), 0);
        }
        while (i < format.size() && std::string_view("hlqzjtL").find(format[i]) != std::string_view::npos) ++i;
        // The text ended inside a conversion, so what there is of it is copied and the loop stops.
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        spec.conversion = format[i++];
        // An unknown conversion uses up no argument, so the next valid one still gets it. With the
        // single argument 5, "%d of %d" becomes "5 of %d".
        if (std::string_view("@sdiuxXfFeEgG").find(spec.conversion) == std::string_view::npos || next >= args.size()) {
            out.append(format.substr(start, i - start));
            continue;
        }
        // The argument's own type is known here, which is why the length modifiers above are
        // skipped. A mismatch between conversion and type is converted and never reads the wrong
        // kind of value.
        const auto& value = args[next++].value();
        std::string body;
        bool numeric = true;
        switch (spec.conversion) {
        case '@':
        case 's':
            numeric = false;
            if (auto* s = std::get_if<std::string>(&value)) body = *s;
            else if (auto* n = std::get_if<long long>(&value)) body = num::integer(*n);
            else body = num::shortest(std::get<double>(value));
            // Cuts to a number of bytes, and only for %s; %@ ignores the precision.
            if (spec.precision >= 0 && spec.conversion == 's' && int(body.size()) > spec.precision)
                body.resize(size_t(spec.precision));
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
            // Integers are widened to double, so 3 under "%.1f" gives "3.0". A text is inserted as
            // it is and marked as not numeric, so pad uses spaces.
            if (auto* d = std::get_if<double>(&value)) body = formatFloat(*d, spec);
            else if (auto* n = std::get_if<long long>(&value)) body = formatFloat(double(*n), spec);
            else body = std::get<std::string>(value), numeric = false;
            break;
        default:
            // A floating-point argument loses its fraction toward zero: 2.9 and -2.9 under %d give
            // 2 and -2.
            if (auto* n = std::get_if<long long>(&value)) body = formatInteger(*n, spec);
            else if (auto* d = std::get_if<double>(&value)) body = formatInteger(static_cast<long long>(*d), spec);
            else body = std::get<std::string>(value), numeric = false;
            break;
        }
        out += pad(std::move(body), spec, numeric);
    }
    return out;
}

} // namespace kq
