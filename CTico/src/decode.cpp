// Precinct decoding: slices, precinct and packet headers, significance, bit-plane
// counts with vertical prediction, then data and sign bits and reconstruction.
#include "bits.hpp"
#include "entropy.hpp"
#include "parallel.hpp"
#include "simd.hpp"
#include "wavelet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>

namespace tico {
namespace {

// A byte of data bits (two bit planes, the higher in the high nibble) spread to the
// four coefficients: two bits in each 16-bit lane, lane i for coefficient i.
constexpr std::array<uint64_t, 256> makeSpreadTable() {
    std::array<uint64_t, 256> t{};
    for (int x = 0; x < 256; ++x)
        for (int i = 0; i < 4; ++i) {
            const uint64_t lo = uint64_t(x >> (3 - i) & 1), hi = uint64_t(x >> (7 - i) & 1);
            t[size_t(x)] |= (hi << 1 | lo) << (16 * i);
        }
    return t;
}
constexpr std::array<uint64_t, 256> kSpread = makeSpreadTable();

constexpr uint8_t kOnes[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// For a mask of non-zero coefficients (bit 3 = first coefficient) and the next four
// sign bits (first bit highest), the mask of negative coefficients.
constexpr std::array<uint8_t, 256> makeSignTable() {
    std::array<uint8_t, 256> t{};
    for (int nz = 0; nz < 16; ++nz)
        for (int s = 0; s < 16; ++s) {
            int next = 3, neg = 0;
            for (int bit = 3; bit >= 0; --bit)
                if (nz >> bit & 1) neg |= ((s >> next--) & 1) << bit;
            t[size_t(nz * 16 + s)] = uint8_t(neg);
        }
    return t;
}
constexpr std::array<uint8_t, 256> kSignTable = makeSignTable();

// Uniform reconstruction of a magnitude with n bit planes above level T: the sum of
// q >> k(n + 1) over k, q = mag << T. The terms with k(n + 1) <= T are exact shifts
// of mag, and of the others only the first can be non-zero (mag < 2^n), so the sum
// is mag * mul + (mag >> shift).
constexpr int kMaxPlanes = TICO_MAX_COUNT + 1;
struct UniformTable {
    uint32_t mul[16][kMaxPlanes], shift[16][kMaxPlanes];  // by T and n
};
constexpr UniformTable makeUniformTable() {
    UniformTable t{};
    for (int T = 0; T < 16; ++T)
        for (int n = 1; n < kMaxPlanes; ++n) {
            const int z = n + 1, last = T / z;
            for (int k = 0; k <= last; ++k) t.mul[T][n] += 1u << (T - k * z);
            t.shift[T][n] = uint32_t((last + 1) * z - T);
        }
    return t;
}
constexpr UniformTable kUniformSteps = makeUniformTable();
// The same in 16 bits, a vector register by T, for reconstructions within 16 bits
// (the products wrap alike).
struct UniformTable16 {
    alignas(64) uint16_t mul[16][32];
    alignas(64) uint16_t shift[16][32];
};
constexpr UniformTable16 makeUniformTable16() {
    UniformTable16 t{};
    for (int T = 0; T < 16; ++T)
        for (int n = 0; n < kMaxPlanes; ++n) {
            t.mul[T][n] = uint16_t(kUniformSteps.mul[T][n]);
            t.shift[T][n] = uint16_t(kUniformSteps.shift[T][n]);
        }
    return t;
}
constexpr UniformTable16 kUniformSteps16 = makeUniformTable16();

typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef int32_t i32x4 __attribute__((vector_size(16)));
typedef uint16_t u16x4 __attribute__((vector_size(8)));

// Lanes set to all ones where bit 3 - i of the mask is set.
#define TICO_LANE(m, i) ((m) >> (3 - (i)) & 1 ? ~0u : 0u)
#define TICO_LANES(m) u32x4{TICO_LANE(m, 0), TICO_LANE(m, 1), TICO_LANE(m, 2), TICO_LANE(m, 3)}
const u32x4 kLanes[16] = {TICO_LANES(0),  TICO_LANES(1),  TICO_LANES(2),  TICO_LANES(3),
                          TICO_LANES(4),  TICO_LANES(5),  TICO_LANES(6),  TICO_LANES(7),
                          TICO_LANES(8),  TICO_LANES(9),  TICO_LANES(10), TICO_LANES(11),
                          TICO_LANES(12), TICO_LANES(13), TICO_LANES(14), TICO_LANES(15)};
#undef TICO_LANES
#undef TICO_LANE


inline uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// One subpacket's bytes; bits past its end read as zero.
struct BitSpan {
    const uint8_t* p;
    size_t n;
};

// The 64 bits from bit `at` of a subpacket on, first bit highest; only the top
// 57 are whole.
inline uint64_t bitsAt(BitSpan s, uint64_t at) {
    const uint64_t byte = at >> 3;
    uint64_t v = 0;
    if (byte + 8 <= s.n) {
        v = loadBE64(s.p + byte);
    } else {
        for (uint64_t i = byte; i < byte + 8; ++i) v = v << 8 | (i < s.n ? s.p[i] : 0);
    }
    return v << (at & 7);
}

// Which of the four coefficients have a non-zero magnitude, bit 3 for the first.
inline int nonZero(uint64_t w) {
    w |= w >> 32;
    w |= w >> 16;
    w |= w >> 8;
    w |= w >> 4;
    return int(w & 0xF);
}

// Bit planes of a group (plane 0 in the low nibble) to the four magnitudes.
inline u32x4 magnitudes(uint64_t w) {
    uint64_t acc = kSpread[w & 0xFF] | kSpread[w >> 8 & 0xFF] << 2 | kSpread[w >> 16 & 0xFF] << 4 |
                   kSpread[w >> 24 & 0xFF] << 6;
    if (w >> 32)
        acc |= kSpread[w >> 32 & 0xFF] << 8 | kSpread[w >> 40 & 0xFF] << 10 | kSpread[w >> 48 & 0xFF] << 12 |
               kSpread[w >> 56] << 14;
    u16x4 lanes;
    std::memcpy(&lanes, &acc, sizeof lanes);
    return __builtin_convertvector(lanes, u32x4);
}

// Magnitudes of a group of more than eight bit planes.
[[gnu::noinline]] u32x4 wideMagnitudes(BitSpan dat, uint64_t at, int n) {
    if (n <= 16) {
        const uint64_t hi = bitsAt(dat, at) >> 32;
        const uint64_t lo = (bitsAt(dat, at + 32) >> 1) >> (95 - 4 * n);
        return magnitudes(hi << (4 * n - 32) | lo);
    }
    u32x4 mag = {0, 0, 0, 0};
    for (int b = 0; b < n; ++b, at += 4) {
        const uint32_t nib = uint32_t(bitsAt(dat, at) >> 60);
        mag = mag << 1 | (u32x4{nib >> 3, nib >> 2, nib >> 1, nib} & 1u);
    }
    return mag;
}

// The stream positions of one packet while its data is read.
struct DataCursor {
    BitSpan dat, sgn;
    uint64_t doff = 0, soff = 0;
};

// One code group of n bit planes above level T: data, signs, reconstruction.
template <bool kUniform>
inline u32x4 readGroup(int n, int T, DataCursor& c) {
    u32x4 mag;
    int nz;
    if (n <= 8) {
        const uint64_t w = (bitsAt(c.dat, c.doff) >> 1) >> (63 - 4 * n);
        mag = magnitudes(w);
        nz = nonZero(w);
    } else {
        mag = wideMagnitudes(c.dat, c.doff, n);
        nz = (mag[0] ? 8 : 0) | (mag[1] ? 4 : 0) | (mag[2] ? 2 : 0) | (mag[3] ? 1 : 0);
    }
    c.doff += uint64_t(4 * n);
    const int neg = kSignTable[size_t(nz * 16 + int(bitsAt(c.sgn, c.soff) >> 60))];
    c.soff += kOnes[nz];
    u32x4 m;
    if (kUniform) {
        m = mag * kUniformSteps.mul[T][n] + (mag >> kUniformSteps.shift[T][n]);
    } else {
        m = mag << T | ((T > 0 ? 1u << (T - 1) : 0u) & kLanes[nz]);
    }
    const u32x4 sgn = kLanes[size_t(neg)];
    return (m ^ sgn) - sgn;
}

inline void store(int32_t* dst, u32x4 v, int n) { std::memcpy(dst, &v, sizeof(int32_t) * size_t(n)); }

inline void store(uint16_t* dst, u32x4 v, int n) {
    i32x4 s = i32x4(v) + 8192;
    s = s < 0 ? 0 : s;
    s = s > 16383 ? 16383 : s;
    const u16x4 samples = __builtin_convertvector(s, u16x4);
    std::memcpy(dst, &samples, sizeof(uint16_t) * size_t(n));
}

// Data and signs of the first `groups` groups of one segment line into dst:
// coefficients, or plane 3's samples.
template <bool kUniform, class Out>
void readSegmentPortable(const Segment& sg, int groups, int T, const uint8_t* counts, DataCursor& c, Out* dst) {
    const int full = std::min(sg.width / 4, groups);
    for (int g = 0; g < full; ++g) store(dst + 4 * g, readGroup<kUniform>(counts[g] - T, T, c), 4);
    if (full < groups) store(dst + 4 * full, readGroup<kUniform>(counts[full] - T, T, c), sg.width - 4 * full);
}

#if TICO_SIMD
TICO_INTRINSICS_BEGIN
// The group of each of 64 coefficients, four a group.
alignas(64) constexpr uint16_t kGroupOfLane[64] = {
    0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
    8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};

// Lanes of a vector picked by a loop index (the extracting instructions take constants).
TICO_AVX512 inline __m256i half(__m512i x, int h) {
    return h ? _mm512_extracti64x4_epi64(x, 1) : _mm512_castsi512_si256(x);
}
TICO_AVX512 inline __m128i quarter(__m512i x, int q) {
    switch (q) {
    case 0: return _mm512_castsi512_si128(x);
    case 1: return _mm512_extracti32x4_epi32(x, 1);
    case 2: return _mm512_extracti32x4_epi32(x, 2);
    default: return _mm512_extracti32x4_epi32(x, 3);
    }
}

// Sixteen runs of at most eight bit planes each (n8, in stream order) from the data
// cursor on, which moves past them: their offsets from a prefix sum of the counts,
// each run's bits picked out of one window by a byte permute, bit planes transposed
// to magnitudes by a bit-matrix multiply. Byte 4v + i of the result is the part of
// coefficient i in run v.
TICO_AVX512 inline __m512i readRuns(__m128i n8, DataCursor& c) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i bits = _mm512_slli_epi32(_mm512_cvtepu8_epi32(n8), 2);
    __m512i sum = bits;  // inclusive prefix sum over the 16 lanes
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 15));
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 14));
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 12));
    sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 8));
    const __m512i at = _mm512_add_epi32(_mm512_sub_epi32(sum, bits), _mm512_set1_epi32(int(c.doff & 7)));

    // The window: 72 bytes from the first run's byte (sixteen runs of at most 32 bits
    // and a start inside a byte), zeros past the subpacket.
    const uint64_t first = c.doff >> 3;
    __m512i w0, w1;
    if (first + 72 <= c.dat.n) {
        w0 = _mm512_loadu_si512(c.dat.p + first);
        w1 = _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.dat.p + first + 64)));
    } else {
        const uint64_t left = first < c.dat.n ? c.dat.n - first : 0;
        const uint8_t* from = c.dat.p + std::min(first, c.dat.n);
        w0 = _mm512_maskz_loadu_epi8(left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1, from);
        w1 = _mm512_maskz_loadu_epi8(left > 64 ? (__mmask64(1) << (left - 64)) - 1 : 0, from + 64);
    }
    const __m512i byteOf = _mm512_srli_epi32(at, 3), bitOf = _mm512_and_si512(at, _mm512_set1_epi32(7));
    const __m512i spreadByte = _mm512_set4_epi32(0x08080808, 0x08080808, 0, 0);
    const __m512i bigEndian = _mm512_set1_epi64(0x0001020304050607);
    const __m512i planeRows = _mm512_set1_epi64(0x0004080C1014181C);  // plane 7 - t into byte t
    const __m512i pickCoeff = _mm512_set1_epi64(0x0000000001020408);  // coefficient t's bits into byte t
    __m256i mags[2];
    for (int h = 0; h < 2; ++h) {
        const __m512i idx = _mm512_cvtepu32_epi64(half(byteOf, h));
        const __m512i sh = _mm512_cvtepu32_epi64(half(bitOf, h));
        const __m512i len = _mm512_cvtepu32_epi64(half(bits, h));
        const __m512i perm = _mm512_add_epi8(_mm512_shuffle_epi8(idx, spreadByte), bigEndian);
        __m512i w = _mm512_permutex2var_epi8(w0, perm, w1);  // each run's 8 bytes, as a big-endian word
        w = _mm512_srlv_epi64(_mm512_sllv_epi64(w, sh), _mm512_sub_epi64(_mm512_set1_epi64(64), len));
        const __m512i rows = _mm512_multishift_epi64_epi8(planeRows, w);
        mags[h] = _mm512_cvtepi64_epi32(_mm512_gf2p8affine_epi64_epi8(pickCoeff, rows, 0));
    }
    c.doff += uint64_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_alignr_epi32(sum, sum, 15))));
    return _mm512_inserti64x4(_mm512_castsi256_si512(mags[0]), mags[1], 1);
}

// The signs of the coefficients marked in nz, from the sign cursor on, which moves
// past them: the first sign bit goes to the first marked coefficient, by a bit deposit.
TICO_AVX512 inline uint64_t readSigns(uint64_t nz, DataCursor& c) {
    const uint64_t s = (bitsAt(c.sgn, c.soff) & ~uint64_t(0xFF)) | bitsAt(c.sgn, c.soff + 56) >> 56;
    const __m128i rev = _mm_gf2p8affine_epi64_epi8(_mm_cvtsi64_si128(int64_t(__builtin_bswap64(s))),
                                                   _mm_set1_epi64x(int64_t(0x8040201008040201)), 0);
    c.soff += uint64_t(_mm_popcnt_u64(nz));
    return _pdep_u64(uint64_t(_mm_cvtsi128_si64(rev)), nz);
}

// Sixteen groups at once, each one run of the sign bits spread over its non-zero
// coefficients. Groups of more than eight bit planes are left to the caller (false).
// A segment's last batch (kTail) reads its first `len` groups, taking the counts
// after them as no bit planes, and stores the first `kept` coefficients.
template <bool kUniform, bool kTail, class Out>
TICO_AVX512 inline bool readBatch(const uint8_t* counts, int T, DataCursor& c, Out* dst, int len = 16,
                                  int kept = 64) {
    const __mmask16 inBatch = kTail ? __mmask16((1u << len) - 1) : __mmask16(0xFFFF);
    const __m128i count8 = _mm_maskz_loadu_epi8(inBatch, counts);
    const __m128i n8 = _mm_maskz_sub_epi8(inBatch, count8, _mm_set1_epi8(char(T)));
    const uint64_t keep = kTail && kept < 64 ? (uint64_t(1) << kept) - 1 : ~uint64_t(0);
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(n8, _mm_set1_epi8(8)))) return false;
    const __m512i zero = _mm512_setzero_si512();
    // Byte 4g + i: magnitude of coefficient i of group g.
    const __m512i mag8 = readRuns(n8, c);
    const uint64_t nz = _mm512_test_epi8_mask(mag8, mag8);
    const uint64_t neg = readSigns(nz, c);

    // Counts up to 14 keep every value, and every product on the way, within 16 bits:
    // the steps then run on 32 coefficients at a time.
    if (!_mm_movemask_epi8(_mm_cmpgt_epi8(count8, _mm_set1_epi8(14)))) {
        __m512i mulOf = _mm512_setzero_si512(), shiftOf = mulOf;
        if (kUniform) {
            const __m512i n = _mm512_castsi256_si512(_mm256_cvtepu8_epi16(n8));
            mulOf = _mm512_permutexvar_epi16(n, _mm512_load_si512(kUniformSteps16.mul[T]));
            shiftOf = _mm512_permutexvar_epi16(n, _mm512_load_si512(kUniformSteps16.shift[T]));
        }
        const __m512i halfStep = _mm512_set1_epi16(short(T > 0 ? 1 << (T - 1) : 0));
        for (int h = 0; h < 2; ++h) {
            const __m512i mag = _mm512_cvtepu8_epi16(half(mag8, h));
            const __mmask32 nzh = __mmask32(nz >> (32 * h)), negh = __mmask32(neg >> (32 * h));
            __m512i m;
            if (kUniform) {
                const __m512i group = _mm512_loadu_si512(kGroupOfLane + 32 * h);
                m = _mm512_add_epi16(_mm512_mullo_epi16(mag, _mm512_permutexvar_epi16(group, mulOf)),
                                     _mm512_srlv_epi16(mag, _mm512_permutexvar_epi16(group, shiftOf)));
            } else {  // the low T bits are clear: adding the half step sets them as an or would
                const __m512i q = _mm512_sll_epi16(mag, _mm_cvtsi32_si128(T));
                m = _mm512_mask_add_epi16(q, nzh, q, halfStep);
            }
            const __m512i v = _mm512_mask_sub_epi16(m, negh, zero, m);
            if constexpr (sizeof(Out) == 4) {
                _mm512_mask_storeu_epi32(dst + 32 * h, __mmask16(keep >> (32 * h)),
                                         _mm512_cvtepi16_epi32(_mm512_castsi512_si256(v)));
                _mm512_mask_storeu_epi32(dst + 32 * h + 16, __mmask16(keep >> (32 * h + 16)),
                                         _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(v, 1)));
            } else {  // saturating above 32767 clamps as the wider sum would
                const __m512i biased = _mm512_adds_epi16(v, _mm512_set1_epi16(8192));
                _mm512_mask_storeu_epi16(dst + 32 * h, __mmask32(keep >> (32 * h)),
                                         _mm512_min_epi16(_mm512_max_epi16(biased, zero), _mm512_set1_epi16(16383)));
            }
        }
        return true;
    }

    // The uniform steps of each group, spread to its four coefficients quarter by quarter.
    __m512i mulOf = _mm512_setzero_si512(), shiftOf = mulOf;
    if (kUniform) {
        const __m512i n = _mm512_cvtepu8_epi32(n8);
        mulOf = _mm512_permutexvar_epi32(n, _mm512_loadu_si512(kUniformSteps.mul[T]));
        shiftOf = _mm512_permutexvar_epi32(n, _mm512_loadu_si512(kUniformSteps.shift[T]));
    }
    const __m512i half = _mm512_set1_epi32(T > 0 ? 1 << (T - 1) : 0);
    for (int q = 0; q < 4; ++q) {
        const __m512i mag = _mm512_cvtepu8_epi32(quarter(mag8, q));
        const __mmask16 nzq = __mmask16(nz >> (16 * q)), negq = __mmask16(neg >> (16 * q));
        __m512i m;
        if (kUniform) {
            const __m512i spread = _mm512_setr_epi32(4 * q, 4 * q, 4 * q, 4 * q, 4 * q + 1, 4 * q + 1, 4 * q + 1,
                                                     4 * q + 1, 4 * q + 2, 4 * q + 2, 4 * q + 2, 4 * q + 2, 4 * q + 3,
                                                     4 * q + 3, 4 * q + 3, 4 * q + 3);
            m = _mm512_add_epi32(_mm512_mullo_epi32(mag, _mm512_permutexvar_epi32(spread, mulOf)),
                                 _mm512_srlv_epi32(mag, _mm512_permutexvar_epi32(spread, shiftOf)));
        } else {
            m = _mm512_mask_or_epi32(_mm512_sll_epi32(mag, _mm_cvtsi32_si128(T)), nzq,
                                     _mm512_sll_epi32(mag, _mm_cvtsi32_si128(T)), half);
        }
        const __m512i v = _mm512_mask_sub_epi32(m, negq, zero, m);
        if constexpr (sizeof(Out) == 4) {
            _mm512_mask_storeu_epi32(dst + 16 * q, __mmask16(keep >> (16 * q)), v);
        } else {
            const __m512i biased = _mm512_add_epi32(v, _mm512_set1_epi32(8192));
            const __m512i sample = _mm512_min_epi32(_mm512_max_epi32(biased, zero), _mm512_set1_epi32(16383));
            _mm256_mask_storeu_epi16(dst + 16 * q, __mmask16(keep >> (16 * q)), _mm512_cvtepi32_epi16(sample));
        }
    }
    return true;
}

// For a group's two runs read as in readDeepBatch: byte pairs of coefficient j's
// magnitude (low byte from the second run, high from the first).
alignas(64) constexpr uint8_t kDeepBytes[64] = {
    4, 0, 5, 1, 6, 2, 7, 3, 12, 8, 13, 9, 14, 10, 15, 11, 20, 16, 21, 17, 22, 18, 23, 19, 28, 24, 29, 25, 30, 26, 31, 27,
    36, 32, 37, 33, 38, 34, 39, 35, 44, 40, 45, 41, 46, 42, 47, 43, 52, 48, 53, 49, 54, 50, 55, 51, 60, 56, 61, 57, 62, 58, 63, 59};

// The first `len` (up to eight) groups of up to sixteen bit planes, a batch that
// readBatch left for its deeper groups: each group read as two runs, its planes above
// the lowest eight and then those eight, and reconstructed in 32 bits. Groups of
// more than sixteen are left to the caller (false). Stores the first `kept`
// coefficients.
template <bool kUniform, class Out>
TICO_AVX512 inline bool readDeepBatch(const uint8_t* counts, int T, DataCursor& c, Out* dst, int len, int kept) {
    const __mmask16 inBatch = __mmask16((1u << len) - 1);
    const __m128i n8 = _mm_maskz_sub_epi8(inBatch, _mm_maskz_loadu_epi8(inBatch, counts), _mm_set1_epi8(char(T)));
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(n8, _mm_set1_epi8(16)))) return false;
    const __m128i eight = _mm_set1_epi8(8);
    const __m512i mag8 = readRuns(_mm_unpacklo_epi8(_mm_subs_epu8(n8, eight), _mm_min_epu8(n8, eight)), c);
    const __m512i mag16 = _mm512_permutexvar_epi8(_mm512_load_si512(kDeepBytes), mag8);  // lane j: coefficient j
    const uint64_t nz = _mm512_test_epi16_mask(mag16, mag16);
    const uint64_t neg = readSigns(nz, c);
    const uint64_t keep = (uint64_t(1) << kept) - 1;
    const __m512i zero = _mm512_setzero_si512();
    __m512i mulOf = zero, shiftOf = zero;
    if (kUniform) {  // steps of up to sixteen planes: the tables' first seventeen entries
        const __m512i n = _mm512_cvtepu8_epi32(n8);
        mulOf = _mm512_permutex2var_epi32(_mm512_loadu_si512(kUniformSteps.mul[T]), n,
                                          _mm512_maskz_loadu_epi32(1, kUniformSteps.mul[T] + 16));
        shiftOf = _mm512_permutex2var_epi32(_mm512_loadu_si512(kUniformSteps.shift[T]), n,
                                            _mm512_maskz_loadu_epi32(1, kUniformSteps.shift[T] + 16));
    }
    const __m512i halfStep = _mm512_set1_epi32(T > 0 ? 1 << (T - 1) : 0);
    for (int h = 0; h < 2; ++h) {
        const __m512i mag = _mm512_cvtepu16_epi32(half(mag16, h));
        const __mmask16 nzh = __mmask16(nz >> (16 * h)), negh = __mmask16(neg >> (16 * h));
        __m512i m;
        if (kUniform) {
            const __m512i spread = _mm512_setr_epi32(4 * h, 4 * h, 4 * h, 4 * h, 4 * h + 1, 4 * h + 1, 4 * h + 1,
                                                     4 * h + 1, 4 * h + 2, 4 * h + 2, 4 * h + 2, 4 * h + 2, 4 * h + 3,
                                                     4 * h + 3, 4 * h + 3, 4 * h + 3);
            m = _mm512_add_epi32(_mm512_mullo_epi32(mag, _mm512_permutexvar_epi32(spread, mulOf)),
                                 _mm512_srlv_epi32(mag, _mm512_permutexvar_epi32(spread, shiftOf)));
        } else {
            const __m512i q = _mm512_sll_epi32(mag, _mm_cvtsi32_si128(T));
            m = _mm512_mask_or_epi32(q, nzh, q, halfStep);
        }
        const __m512i v = _mm512_mask_sub_epi32(m, negh, zero, m);
        if constexpr (sizeof(Out) == 4) {
            _mm512_mask_storeu_epi32(dst + 16 * h, __mmask16(keep >> (16 * h)), v);
        } else {
            const __m512i biased = _mm512_add_epi32(v, _mm512_set1_epi32(8192));
            const __m512i sample = _mm512_min_epi32(_mm512_max_epi32(biased, zero), _mm512_set1_epi32(16383));
            _mm256_mask_storeu_epi16(dst + 16 * h, __mmask16(keep >> (16 * h)), _mm512_cvtepi32_epi16(sample));
        }
    }
    return true;
}

template <bool kUniform, class Out>
TICO_AVX512 void readSegmentWide(const Segment& sg, int groups, int T, const uint8_t* counts, DataCursor& c,
                                 Out* dst) {
    // Groups [from, to) one by one; the line's last group may hold fewer than four.
    auto portable = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            store(dst + 4 * i, readGroup<kUniform>(counts[i] - T, T, c), std::min(4, sg.width - 4 * i));
    };
    // Groups [from, to) of a batch with deeper groups, eight at a time.
    auto deep = [&](int from, int to) {
        for (int i = from; i < to; i += 8) {
            const int n = std::min(8, to - i);
            if (!readDeepBatch<kUniform>(counts + i, T, c, dst + 4 * i, n, std::min(4 * n, sg.width - 4 * i)))
                portable(i, i + n);
        }
    };
    const int full = std::min(sg.width / 4, groups);
    int g = 0;
    for (; g + 16 <= full; g += 16)
        if (!readBatch<kUniform, false>(counts + g, T, c, dst + 4 * g)) deep(g, g + 16);
    if (g < groups &&
        !readBatch<kUniform, true>(counts + g, T, c, dst + 4 * g, groups - g, std::min(4 * (groups - g), sg.width - 4 * g)))
        deep(g, groups);
}
TICO_INTRINSICS_END
#endif

template <bool kUniform, class Out>
void readSegment(const Segment& sg, int groups, int T, const uint8_t* counts, DataCursor& c, Out* dst) {
#if TICO_SIMD
    if (useAvx512()) return readSegmentWide<kUniform>(sg, groups, T, counts, c, dst);
#endif
    readSegmentPortable<kUniform>(sg, groups, T, counts, c, dst);
}

// The first of n counts above the cap, or n.
inline int firstOverCap(const uint8_t* counts, int n) {
    uint8_t top = 0;
    for (int g = 0; g < n; ++g) top = std::max(top, counts[g]);
    if (top <= TICO_MAX_COUNT) return n;
    return int(std::find_if(counts, counts + n, [](uint8_t v) { return v > TICO_MAX_COUNT; }) - counts);
}

// The count of one coded group from its run of m one-bits.
template <bool kTop>
TICO_INLINE int countOf(int m, int T, int pi) {
    if (!kTop) return T + m;
    const int theta = pi - T;
    const int small = (m >> 1) ^ -(m & 1);  // odd m: -(m + 1) / 2
    return pi + (m > 2 * theta ? m - theta : small);
}

// Counts of one segment line: significance flags and count codes against the
// predictor (the line above, when there is one). 0, -4 or -5 for the first failing
// group; `good` receives the number of groups before it.
template <bool kTop>
TICO_INLINE int readCountsOf(const Segment& sg, int T, const uint8_t* top, int Tt, BitReader& sig, BitReader& cnt,
                             uint8_t* counts, int& good) {
    const int G = sg.groups;
    const int base = kTop ? std::max(T, Tt) : T;
    for (int g0 = 0; g0 < G; g0 += 8) {
        const int g1 = std::min(G, g0 + 8);
        if (sig.bit()) {
            for (int g = g0; g < g1; ++g) counts[g] = uint8_t(kTop ? std::max<int>(top[g], base) : T);
            continue;
        }
        for (int g = g0; g < g1; ++g) {
            const int m = cnt.run(64);
            if (m > 64) {
                good = firstOverCap(counts, g);
                return good < g ? -5 : -4;
            }
            counts[g] = uint8_t(countOf<kTop>(m, T, kTop ? std::max<int>(top[g], base) : T));
        }
    }
    good = firstOverCap(counts, G);
    return good < G ? -5 : 0;
}

int readCountsPortable(const Segment& sg, int T, const uint8_t* top, int Tt, BitReader& sig, BitReader& cnt,
                       uint8_t* counts, int& good) {
    return top ? readCountsOf<true>(sg, T, top, Tt, sig, cnt, counts, good)
               : readCountsOf<false>(sg, T, top, Tt, sig, cnt, counts, good);
}

#if TICO_SIMD
TICO_INTRINSICS_BEGIN
// Counts of up to 64 groups (valid) from the runs of the coded ones, in order.
template <bool kTop>
TICO_AVX512 inline void storeCounts(__m512i runs, uint64_t coded, uint64_t valid, int T, int base,
                                    const uint8_t* top, uint8_t* counts) {
    const __m512i m = _mm512_maskz_expand_epi8(coded, runs);
    const __m512i vT = _mm512_set1_epi8(char(T));
    __m512i gcli;
    if (kTop) {
        const __m512i pi = _mm512_max_epu8(_mm512_maskz_loadu_epi8(valid, top), _mm512_set1_epi8(char(base)));
        const __m512i theta = _mm512_sub_epi8(pi, vT);
        const __m512i half = _mm512_and_si512(_mm512_srli_epi16(m, 1), _mm512_set1_epi8(0x7F));
        const __mmask64 odd = _mm512_test_epi8_mask(m, _mm512_set1_epi8(1));
        const __m512i small = _mm512_xor_si512(half, _mm512_movm_epi8(odd));  // odd: -(m + 1) / 2
        const __mmask64 large = _mm512_cmpgt_epu8_mask(m, _mm512_add_epi8(theta, theta));
        const __m512i step = _mm512_mask_sub_epi8(small, large, m, theta);
        gcli = _mm512_mask_add_epi8(pi, coded, pi, step);
    } else {
        gcli = _mm512_mask_add_epi8(vT, coded, vT, m);
    }
    _mm512_mask_storeu_epi8(counts, valid, gcli);
}

// The same, 64 groups at a time: the flags of their eight significance groups in
// one read; the runs of all coded groups found at once, each window of the count
// stream giving the positions of its zero bits by a compress; the counts of all 64
// from them in vector lanes. A run longer than a window is read bit by bit.
template <bool kTop>
TICO_AVX512 int readCountsWideT(const Segment& sg, int T, const uint8_t* top, int Tt, BitReader& sig, BitReader& cnt,
                                uint8_t* counts, int& good) {
    const int G = sg.groups;
    const int base = kTop ? std::max(T, Tt) : T;
    const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                                         44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26,
                                         25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,
                                         4, 3, 2, 1, 0);
    const __m512i before = _mm512_set1_epi8(-1), one = _mm512_set1_epi8(1);
    for (int g0 = 0; g0 < G; g0 += 64) {
        const int n = std::min(64, G - g0);
        const int nsig = (n + 7) / 8;
        const __mmask64 valid = n == 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1;
        sig.ensure(nsig);
        const unsigned first = unsigned(sig.peek() >> (64 - nsig)) << (8 - nsig);  // first flag highest
        sig.skip(nsig);
        // Byte i all ones when significance group i is coded.
        const uint64_t coded = ~(_pdep_u64(kReverse8[first], 0x0101010101010101ull) * 0xFF) & valid;
        const int K = int(_mm_popcnt_u64(coded));
        __m512i runs = _mm512_setzero_si512();  // kept in a register: a reload would wait for the stores
        int got = 0;
        while (got < K) {
            cnt.ensure(56);
            const int avail = std::min(cnt.buffered(), 63);
            const uint64_t zeros = ~cnt.peek() & ~uint64_t(0) << (64 - avail);
            if (!zeros) {  // a run as long as the window
                const int m = cnt.run(64);
                if (m > 64) {
                    const int g = g0 + int(_tzcnt_u64(_pdep_u64(uint64_t(1) << got, coded)));
                    // The groups before the failing one, for the caller's count of good groups.
                    storeCounts<kTop>(runs, coded, valid, T, base, kTop ? top + g0 : nullptr, counts + g0);
                    good = firstOverCap(counts, g);
                    return good < g ? -5 : -4;
                }
                runs = _mm512_mask_set1_epi8(runs, __mmask64(1) << got++, char(m));
                continue;
            }
            const int found = int(_mm_popcnt_u64(zeros)), take = std::min(found, K - got);
            const __m128i reversed = _mm_gf2p8affine_epi64_epi8(_mm_cvtsi64_si128(int64_t(__builtin_bswap64(zeros))),
                                                                _mm_set1_epi64x(int64_t(0x8040201008040201)), 0);
            const __m512i at = _mm512_maskz_compress_epi8(uint64_t(_mm_cvtsi128_si64(reversed)), iota);
            const __m512i prev = _mm512_mask_permutexvar_epi8(before, ~__mmask64(1), _mm512_sub_epi8(iota, one), at);
            const __mmask64 fresh = (take == 64 ? ~__mmask64(0) : (__mmask64(1) << take) - 1) << got;
            runs = _mm512_mask_permutexvar_epi8(runs, fresh, _mm512_sub_epi8(iota, _mm512_set1_epi8(char(got))),
                                                _mm512_sub_epi8(_mm512_sub_epi8(at, prev), one));
            // Past the last zero taken, the take-th from the top of the window.
            cnt.skip(64 - int(_tzcnt_u64(_pdep_u64(uint64_t(1) << (found - take), zeros))));
            got += take;
        }
        storeCounts<kTop>(runs, coded, valid, T, base, kTop ? top + g0 : nullptr, counts + g0);
    }
    good = firstOverCap(counts, G);
    return good < G ? -5 : 0;
}

TICO_AVX512 int readCountsWide(const Segment& sg, int T, const uint8_t* top, int Tt, BitReader& sig, BitReader& cnt,
                               uint8_t* counts, int& good) {
    return top ? readCountsWideT<true>(sg, T, top, Tt, sig, cnt, counts, good)
               : readCountsWideT<false>(sg, T, top, Tt, sig, cnt, counts, good);
}
TICO_INTRINSICS_END
#endif

}  // namespace

FrameDecoder::FrameDecoder(const uint8_t* cs, size_t len, const tico_header& hd, const Layout& l)
    : cs_(cs),
      len_(len),
      l_(l),
      qpih_(hd.qpih),
      hdrLen_(size_t(std::max(hd.hdr_len, 0))),
      counts_(size_t(l.nprec) * size_t(l.gp) + 64),
      at_(size_t(l.nprec)),
      bits_(size_t(l.nprec) * kPackets),
      T_(size_t(l.nprec) * kSegments),
      qr_(size_t(l.nprec) * 2) {}

int32_t FrameDecoder::readSlice(int64_t s, size_t start, Stop& stop, uint8_t* counts) {
    const int count = std::min<int>(kSliceHeight, l_.nprec - kSliceHeight * int(s));
    stop = {s * kSliceHeight, 0, 0, 0};
    if (start > len_ || len_ - start < 6 || cs_[start] != 0xFF || cs_[start + 1] != 0x20) return -10;
    size_t pos = start + 6;
    auto* readCounts_ = readCountsPortable;
#if TICO_SIMD
    if (useAvx512()) readCounts_ = readCountsWide;
#endif
    for (int i = 0; i < count; ++i) {
        const int64_t p = s * kSliceHeight + i;
        stop = {p, 0, 0, 0};
        if (len_ - pos < 12) return -11;
        const uint32_t lprc = be24(cs_ + pos);
        if (lprc > len_ - pos - 12) return -12;
        // The precinct's packets are read by jumps, and its data again soon after: fetch
        // them ahead, and the next precinct's header.
        for (size_t b = 64; b < size_t(lprc) + 12 + 64 && pos + b < len_; b += 64) __builtin_prefetch(cs_ + pos + b);
        const int Q = cs_[pos + 3], R = cs_[pos + 4];
        qr_[size_t(p) * 2] = uint8_t(Q);
        qr_[size_t(p) * 2 + 1] = uint8_t(R);
        const uint8_t* const first = cs_ + pos + 12;
        at_[size_t(p)] = pos + 12;
        uint8_t* const now = counts + i * l_.gp;
        const uint8_t* const prev = i > 0 ? now - l_.gp : nullptr;
        uint8_t* const T = T_.data() + p * kSegments;
        const uint8_t* const prevT = i > 0 ? T - kSegments : nullptr;
        const uint8_t* pk = first;
        uint64_t budget = lprc;
        for (int j = 0; j < kPackets; ++j) {
            stop.packet = j;
            stop.segment = kPacketSeg[j];
            stop.groups = 0;
            if (budget < 7) return -1;
            if (pk[0] & 0x80) return -2;
            const uint64_t h = uint64_t(pk[0]) << 48 | uint64_t(pk[1]) << 40 | uint64_t(pk[2]) << 32 |
                               uint64_t(pk[3]) << 24 | uint64_t(pk[4]) << 16 | uint64_t(pk[5]) << 8 | pk[6];
            const uint64_t ldat = h >> 35 & 0xFFFFF, lcnt = h >> 15 & 0xFFFFF, lsgn = h & 0x7FFF;
            const uint64_t sbytes = uint64_t(l_.sigBytes[j]);
            const uint64_t need = 7 + sbytes + lcnt + ldat + lsgn;
            if (need > budget) return -3;
            const uint8_t* q = pk + 7;
            BitReader sig(q, sbytes);
            q += sbytes;
            BitReader cnt(q, lcnt);
            q += lcnt;
            bits_[size_t(p) * kPackets + size_t(j)] = {uint32_t(q - first), uint32_t(ldat), uint32_t(q + ldat - first),
                                                       uint32_t(lsgn)};
            for (int si = kPacketSeg[j]; si < kPacketSeg[j + 1]; ++si) {
                const Segment& sg = l_.seg[si];
                T[si] = uint8_t(gtli(Q, R, sg.gain, sg.prio));
                const uint8_t* top = nullptr;
                int Tt = 0;
                if (j == 6) {
                    top = now + l_.seg[kSegP2].firstGroup;
                    Tt = T[kSegP2];
                } else if (prev) {
                    const int ts = j == 2 ? kSegP6 : si;
                    top = prev + l_.seg[ts].firstGroup;
                    Tt = prevT[ts];
                }
                uint8_t* counts = now + sg.firstGroup;
                const int rc = readCounts_(sg, T[si], top, Tt, sig, cnt, counts, stop.groups);
                if (rc) {
                    stop.segment = si;
                    return rc;
                }
            }
            pk += need;
            budget -= need;
        }
        pos += 12 + size_t(lprc);
    }
    stop = {s * kSliceHeight + count, 0, 0, 0};
    return 0;
}

int32_t FrameDecoder::locate(std::vector<size_t>& offset, std::atomic<int64_t>* found) const {
    const int slices = slicesOf(l_.nprec);
    offset.resize(size_t(slices));
    size_t pos = hdrLen_;
    for (int s = 0; s < slices; ++s) {
        if (pos > len_ || len_ - pos < 6 || cs_[pos] != 0xFF || cs_[pos + 1] != 0x20) return -20;
        offset[size_t(s)] = pos;
        if (found) found->store(s + 1, std::memory_order_release);
        pos += 6;
        const int count = std::min(kSliceHeight, l_.nprec - kSliceHeight * s);
        for (int i = 0; i < count; ++i) {
            if (pos > len_ || len_ - pos < 12) return -21;
            // Each length read waits for the one before, far away in memory: fetch where
            // the next precincts should start by the mean length so far, so that their
            // misses overlap.
            const size_t mean = (pos - hdrLen_) / size_t(kSliceHeight * s + i + 1);
            for (size_t k = 1, at = pos + mean; k <= 8 && at < len_; ++k, at += mean) __builtin_prefetch(cs_ + at);
            pos += 12 + size_t(be24(cs_ + pos));
        }
    }
    return 0;
}

void FrameDecoder::Failure::note(int64_t s, int32_t code) {
    std::lock_guard<std::mutex> lock(mu);
    if (code && s < slice) {
        slice = s;
        error = code;
    }
}

int32_t FrameDecoder::readCounts(int threads, const tico_coeffs* set) {
    if (!counts_.as<uint8_t>()) return -31;
    std::vector<size_t> offset;
    if (const int32_t rc = locate(offset)) return rc;
    Failure failure;
    parallelFor(int64_t(offset.size()), threads, [&](int64_t s) {
        Stop stop;
        uint8_t* const all = counts_.as<uint8_t>();
        const int32_t rc = readSlice(s, offset[size_t(s)], stop, all + s * kSliceHeight * l_.gp);
        if (set) {
            for (int64_t p = s * kSliceHeight; p < stop.p; ++p) readData(p, Dest{set, p, nullptr}, all + p * l_.gp);
            if (rc) readData(stop.p, Dest{set, stop.p, nullptr}, all + stop.p * l_.gp, &stop);
        }
        failure.note(s, rc);
    });
    return failure.error;
}

int32_t FrameDecoder::exportPlan(uint8_t* counts, int32_t* qr, int32_t* packetBits, int32_t* groupBits) const {
    const uint8_t* all = counts_.as<uint8_t>();
    const size_t gp = size_t(l_.gp);
    if (counts) std::memcpy(counts, all, size_t(l_.nprec) * gp);
    for (int64_t p = 0; p < l_.nprec; ++p) {
        if (qr) {
            qr[2 * p] = qr_[size_t(p) * 2];
            qr[2 * p + 1] = qr_[size_t(p) * 2 + 1];
        }
        const uint8_t* T = T_.data() + p * kSegments;
        const uint8_t* c = all + size_t(p) * gp;
        for (int j = 0; j < kPackets; ++j) {
            const PacketBits& pb = bits_[size_t(p) * kPackets + size_t(j)];
            const uint64_t dat = 8 * uint64_t(at_[size_t(p)] + pb.dat), sgn = 8 * uint64_t(at_[size_t(p)] + pb.sgn);
            if (sgn > uint64_t(INT32_MAX) - 8 * uint64_t(pb.lsgn)) return -3;
            if (packetBits) {
                packetBits[16 * p + 2 * j] = int32_t(dat);
                packetBits[16 * p + 2 * j + 1] = int32_t(sgn);
            }
            uint64_t used = 0;
            for (int si = kPacketSeg[j]; si < kPacketSeg[j + 1]; ++si) {
                const Segment& sg = l_.seg[si];
                for (int g = sg.firstGroup; g < sg.firstGroup + sg.groups; ++g) {
                    if (groupBits) groupBits[size_t(p) * gp + size_t(g)] = int32_t(dat + used);
                    used += uint64_t(4 * std::max(c[g] - T[si], 0));
                }
            }
            if (used > 8 * uint64_t(pb.ldat)) return -3;
        }
    }
    return 0;
}

void FrameDecoder::readData(int64_t p, const Dest& dst, const uint8_t* counts, const Stop* stop) const {
    const uint8_t* first = cs_ + at_[size_t(p)];
    const uint8_t* T = T_.data() + p * kSegments;
    for (int j = 0; j < kPackets; ++j) {
        if (stop && j > stop->packet) break;
        const PacketBits& pb = bits_[size_t(p) * kPackets + size_t(j)];
        DataCursor c;
        c.dat = {first + pb.dat, pb.ldat};
        c.sgn = {first + pb.sgn, pb.lsgn};
        for (int si = kPacketSeg[j]; si < kPacketSeg[j + 1]; ++si) {
            const Segment& sg = l_.seg[si];
            int groups = sg.groups;
            if (stop && j == stop->packet) {
                if (si > stop->segment) break;
                if (si == stop->segment) groups = stop->groups;
            }
            const uint8_t* cg = counts + sg.firstGroup;
            if (sg.arr == 24 && dst.plane3) {
                uint16_t* out = dst.plane3 + sg.shift + p * sg.stride;
                if (qpih_ == 1)
                    readSegment<true>(sg, groups, T[si], cg, c, out);
                else
                    readSegment<false>(sg, groups, T[si], cg, c, out);
            } else {
                int32_t* out = segmentLine(*dst.set, sg, dst.line);
                if (qpih_ == 1)
                    readSegment<true>(sg, groups, T[si], cg, c, out);
                else
                    readSegment<false>(sg, groups, T[si], cg, c, out);
            }
        }
    }
}

}  // namespace tico

namespace tico {

int32_t FrameDecoder::decodePlanes(const tico_planes& out, int threads) {
    if (!counts_.as<uint8_t>()) return -31;
    const int64_t nprec = l_.nprec, slices = slicesOf(l_.nprec);
    if (nprec == 0) return 0;
    // Bands of precincts, taken in order by whichever thread is free: a share of the
    // slices left for each thread, so that the first bands are large and few seams are
    // needed, then single slices, and last half slices, so that no thread waits long
    // for the others. A half slice's counts are read by its first half. One thread
    // takes the frame in one band.
    struct Band {
        int64_t s0, s1, a, b;  // slices [s0, s1), precincts [a, b)
    };
    const int64_t n = threadCount(threads);
    std::vector<Band> bands;
    for (int64_t s = 0; s < slices;) {
        const int64_t s1 = s + (n == 1 ? slices : std::max<int64_t>(1, (slices - s) / n));
        bands.push_back({s, s1, s * kSliceHeight, std::min(s1 * kSliceHeight, nprec)});
        s = s1;
    }
    std::vector<Band> halves;
    for (int64_t i = 0; i < n / 2 && !bands.empty(); ++i) {
        const Band last = bands.back();
        if (last.s1 - last.s0 > 1 || last.b - last.a < 4) break;  // a band between seams needs two precincts
        bands.pop_back();
        const int64_t mid = (last.a + last.b) / 2;
        halves.push_back({last.s0, last.s1, mid, last.b});
        halves.push_back({last.s0, last.s1, last.a, mid});
    }
    bands.insert(bands.end(), halves.rbegin(), halves.rend());
    const int64_t count = int64_t(bands.size());
    // Unit 0 walks the slices, the others are the bands; a band starts once its slices
    // are found, so the walk (a chain of memory misses) overlaps the decoding.
    const int workers = workerCount(count + 1, threads);
    int64_t offsets[25];
    const size_t setInts = size_t(tico_coeffs_layout(l_.w, 1, offsets, nullptr));
    // Per worker: a precinct's coefficients, the inverse transform's rows, and the counts
    // of a slice, read and used again while in the cache (a slice shared by two bands
    // keeps its counts in the frame's array).
    const size_t inverseInts = InverseBand::workInts(l_.w);
    const size_t countInts = (size_t(kSliceHeight) * size_t(l_.gp) + 64 + 63) / 64 * 16;
    const size_t per = setInts + inverseInts + countInts, seamInts = InverseBand::seamInts(l_.w);
    Scratch work(sizeof(int32_t) * (per * size_t(workers) + seamInts * size_t(count - 1)));
    if (!work.as<int32_t>()) return -31;
    int32_t* const seams = work.as<int32_t>() + per * size_t(workers);
    auto seam = [&](int64_t i) { return seams + seamInts * size_t(i); };  // between bands i and i + 1
    std::unique_ptr<std::atomic<int>[]> arrived(new std::atomic<int>[size_t(count)]());
    std::vector<size_t> offset(static_cast<size_t>(slices));
    std::atomic<int64_t> found{0};
    std::atomic<int32_t> walkError{0};
    // Whether slice s is found; false when the walk failed before it.
    auto located = [&](int64_t s) {
        spinUntil([&] { return found.load(std::memory_order_acquire) > s || walkError.load(std::memory_order_acquire); });
        return found.load(std::memory_order_acquire) > s;
    };
    // Per slice shared by two bands: 1 once its counts are read, -1 when they cannot be.
    std::unique_ptr<std::atomic<int>[]> counted(new std::atomic<int>[size_t(slices)]());
    Failure failure;
    parallelFor(count + 1, threads, [&](int64_t unit, int worker) {
        if (unit == 0) {
            walkError.store(locate(offset, &found), std::memory_order_release);
            return;
        }
        const int64_t band = unit - 1;
        const Band& bd = bands[size_t(band)];
        int32_t* const mem = work.as<int32_t>() + per * size_t(worker);
        tico_coeffs set{};
        set.w = l_.w;
        set.nprec = 1;
        for (int i = 0; i < 25; ++i) set.band[i] = mem + offsets[i];
        InverseBand inv(l_, out, bd.a, bd.b, mem + setInts, band > 0 ? seam(band - 1) : nullptr,
                        band + 1 < count ? seam(band) : nullptr);
        uint8_t* const own = reinterpret_cast<uint8_t*>(mem + setInts + inverseInts);
        const Dest dst{&set, 0, out.p[3]};
        for (int64_t s = bd.s0; s < bd.s1; ++s) {
            const int64_t first = std::max(s * kSliceHeight, bd.a);
            const int64_t last = std::min((s + 1) * kSliceHeight, bd.b);
            const bool shared = first > s * kSliceHeight || last < std::min((s + 1) * kSliceHeight, nprec);
            uint8_t* const counts = shared ? counts_.as<uint8_t>() + s * kSliceHeight * l_.gp : own;
            if (first == s * kSliceHeight) {
                Stop stop;
                const bool ok = located(s);
                const int32_t rc = ok ? readSlice(s, offset[size_t(s)], stop, counts) : 0;
                if (rc) failure.note(s, rc);
                if (shared)  // the other half waits for the counts
                    counted[size_t(s)].store(ok && !rc ? 1 : -1, std::memory_order_release);
                if (!ok || rc) return;
            } else {
                spinUntil([&] { return counted[size_t(s)].load(std::memory_order_acquire) != 0; });
                if (counted[size_t(s)].load(std::memory_order_acquire) < 0) return;
            }
            for (int64_t j = first; j < last; ++j) {
                readData(j, dst, counts + (j - s * kSliceHeight) * l_.gp);
                for (int k = 0; k < 3; ++k) inv.push(k, j, set.band + 8 * k);
            }
        }
        inv.finish();
        // The second band done at a seam writes its rows.
        if (band > 0 && arrived[size_t(band - 1)].fetch_add(1, std::memory_order_acq_rel) == 1)
            InverseBand::stitch(l_, out, bd.a, seam(band - 1));
        if (band + 1 < count && arrived[size_t(band)].fetch_add(1, std::memory_order_acq_rel) == 1)
            InverseBand::stitch(l_, out, bd.b, seam(band));
    });
    // A broken slice sequence is reported before the faults of the slices found.
    return walkError.load(std::memory_order_relaxed) ? walkError.load(std::memory_order_relaxed) : failure.error;
}

}  // namespace tico
