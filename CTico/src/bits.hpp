#pragma once
// Bit streams of the codestream, most significant bit of each byte first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tico {

// Bits of a byte in reverse order.
constexpr std::array<uint8_t, 256> kReverse8 = [] {
    std::array<uint8_t, 256> t{};
    for (int x = 0; x < 256; ++x)
        for (int b = 0; b < 8; ++b) t[size_t(x)] |= uint8_t((x >> b & 1) << (7 - b));
    return t;
}();

inline uint64_t loadBE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void storeBE32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void storeBE64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Reads one subpacket; past its end it delivers zero bits, so a short subpacket
// never reads into the next one. After refill() at least 56 bits are buffered.
class BitReader {
public:
    BitReader() = default;
    BitReader(const uint8_t* p, size_t n) : p_(p), end_(p + n) { refill(); }

    void refill() {
        if (end_ - p_ >= 8) {
            buf_ |= loadBE64(p_) >> bits_;
            const int take = (63 - bits_) >> 3;
            p_ += take;
            bits_ += take << 3;
        } else {
            while (bits_ <= 56) {
                const uint64_t b = p_ < end_ ? *p_++ : 0;
                buf_ |= b << (56 - bits_);
                bits_ += 8;
            }
        }
    }
    void ensure(int n) {  // n <= 56
        if (bits_ < n) refill();
    }
    uint64_t peek() const { return buf_; }  // next bit in the top position
    int buffered() const { return bits_; }
    void skip(int n) {                      // n <= buffered bits, n < 64
        buf_ <<= n;
        bits_ -= n;
    }
    uint32_t bit() {
        if (bits_ == 0) refill();
        const uint32_t b = uint32_t(buf_ >> 63);
        skip(1);
        return b;
    }
    // Length of a run of one-bits and its closing zero, which is consumed;
    // a run longer than `limit` returns limit + 1.
    int run(int limit) {
        const uint64_t inv = ~buf_;
        if (inv != 0) {
            const int n = __builtin_clzll(inv);
            if (n < bits_) {
                skip(n + 1);
                return n;
            }
        }
        refill();
        int n = 0;
        for (;;) {
            if (bits_ == 0) refill();
            if ((buf_ >> 63) == 0) {
                skip(1);
                return n;
            }
            skip(1);
            if (++n > limit) return n;
        }
    }

private:
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t buf_ = 0;
    int bits_ = 0;
};

// Writes into a buffer the caller sized with 8 bytes to spare: every put stores the
// whole accumulator and moves on by the whole bytes in it, without branches.
class BitWriter {
public:
    explicit BitWriter(uint8_t* p) : start_(p), p_(p) {}
    // Inlined everywhere, so that a writer's state stays in registers in the coding loops.
    [[gnu::always_inline]] void put(uint64_t v, int len) {  // 0 <= len <= 56, v < 2^len
        acc_ |= v << 1 << (63 - n_ - len);
        n_ += len;
        storeBE64(p_, acc_);
        p_ += n_ >> 3;
        acc_ <<= n_ & ~7;
        n_ &= 7;
    }
    [[gnu::always_inline]] void putLong(uint64_t v, int len) {  // 0 <= len <= 64
        if (len > 56) {
            put(v >> 32, len - 32);
            len = 32;
            v &= 0xFFFFFFFFu;
        }
        put(v, len);
    }
    // Pads to a whole byte; returns the byte count.
    size_t finish() {
        if (n_ > 0) *p_++ = uint8_t(acc_ >> 56);
        acc_ = 0;
        n_ = 0;
        return size_t(p_ - start_);
    }
    uint64_t bits() const { return uint64_t(p_ - start_) * 8 + uint64_t(n_); }

private:
    uint8_t* start_;
    uint8_t* p_;
    uint64_t acc_ = 0;
    int n_ = 0;  // bits in acc_ not yet past p_, below 8
};

}  // namespace tico
