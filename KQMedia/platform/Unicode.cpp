/*
 * Compares two UTF-8 strings by bringing both to Unicode normalization form C with ICU and
 * comparing the resulting bytes.
 */
#include "platform/Unicode.hpp"

#include <string>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace kq::unicode {

namespace {
std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // If ICU fails, the text stays as it came, so the comparison falls back to plain bytes.
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString normal = normalizer->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normal.toUTF8String(out);
    return out;
}
} // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

} // namespace kq::unicode
