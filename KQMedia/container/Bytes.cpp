/*
 * Turns bytes into valid UTF-8 text and converts between bytes and hexadecimal. The caller of
 * ascii must make sure that i + count lies within the buffer, as it is not checked.
 */
#include "container/Bytes.hpp"

namespace kq {

std::string ascii(ByteView b, size_t i, size_t count) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(count);
    size_t p = i;
    const size_t end = i + count;
    while (p < end) {
        const uint8_t c = b[p];
        if (c < 0x80) {
            out.push_back(char(c));
            ++p;
            continue;
        }
        // Lead bytes that can start a well-formed sequence, with their length.
        size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        size_t good = len ? 1 : 0;
        uint32_t cp = len ? c & (0x7F >> len) : 0;
        // C3 A9 starts with 3 from the lead byte and becomes 3 << 6 | 0x29, which is E9.
        while (good && good < len && p + good < end && (b[p + good] & 0xC0) == 0x80) {
            cp = cp << 6 | (b[p + good] & 0x3F);
            ++good;
        }
        // The smallest value that needs this length. It rejects overlong forms: E0 80 80 decodes
        // to 0, below 0x800.
        const uint32_t min = len == 3 ? 0x800 : len == 4 ? 0x10000 : 0x80;
        if (len && good == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(reinterpret_cast<const char*>(&b[p]), len);
            p += len;
        } else {
            // One replacement for the lead byte and the continuation bytes it took.
            out.append(replacement);
            // The byte that broke the sequence is not skipped: E2 82 41 gives one replacement,
            // then "A".
            p += good ? good : 1;
        }
    }
    return out;
}

std::string hex(ByteView b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (uint8_t c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<Bytes> bytesFromHex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        // "4f" gives 4 and 15, joined to 79.
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

} // namespace kq
