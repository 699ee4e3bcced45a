#pragma once
// Big-endian reads and builders over byte buffers, used by every reader and
// writer of clip data. Readers check the buffer length before they read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline uint8_t u8(ByteView b, size_t i) { return b[i]; }
inline uint16_t be16(ByteView b, size_t i) { return uint16_t(b[i] << 8 | b[i + 1]); }
inline uint32_t be32(ByteView b, size_t i) {
    return uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3];
}
inline uint64_t be64(ByteView b, size_t i) { return uint64_t(be32(b, i)) << 32 | be32(b, i + 4); }
inline float f32(ByteView b, size_t i) {
    uint32_t bits = be32(b, i);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline Bytes sub(ByteView b, size_t i, size_t count) { return Bytes(b.begin() + i, b.begin() + i + count); }

// The bytes decoded as UTF-8; every invalid sequence becomes U+FFFD.
std::string ascii(ByteView b, size_t i, size_t count);
// Two lower-case hexadecimal digits a byte, no separators.
std::string hex(ByteView b);
// The bytes spelled by a hexadecimal text (either case); none for an odd length or a non-digit.
std::optional<Bytes> bytesFromHex(std::string_view text);

inline Bytes beBytes16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes beBytes32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

inline void putBE16(std::span<uint8_t> b, size_t i, uint16_t v) {
    b[i] = uint8_t(v >> 8);
    b[i + 1] = uint8_t(v);
}
inline void putBE32(std::span<uint8_t> b, size_t i, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[i + k] = uint8_t(v >> (24 - 8 * k));
}
inline void putBE64(std::span<uint8_t> b, size_t i, uint64_t v) {
    putBE32(b, i, uint32_t(v >> 32));
    putBE32(b, i + 4, uint32_t(v));
}
inline void appendBE16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
inline void appendBE32(Bytes& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (24 - 8 * k)));
}
inline void appendBE64(Bytes& b, uint64_t v) {
    appendBE32(b, uint32_t(v >> 32));
    appendBE32(b, uint32_t(v));
}
inline void appendText(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

} // namespace kq
