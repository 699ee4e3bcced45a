#pragma once
// Small builders for codec tests: template headers, synthetic planes, and
// encode/decode wrappers over the public functions.
#include "../../CTico/src/simd.hpp"
#include "tico.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <memory>
#include <random>
#include <vector>

namespace tico_test {

using Bytes = std::vector<uint8_t>;

// Runs the codec's hot loops in one form for its lifetime (at most the widest the
// processor has), then restores the form in use.
class SimdLevel {
public:
    explicit SimdLevel(tico::Level level) : saved_(tico::g_level) { tico::g_level = std::min(level, tico::kMaxLevel); }
    ~SimdLevel() { tico::g_level = saved_; }
    SimdLevel(const SimdLevel&) = delete;
    SimdLevel& operator=(const SimdLevel&) = delete;

private:
    tico::Level saved_;
};

// Every form this processor runs, the portable one first.
inline std::vector<tico::Level> simdLevels() {
    std::vector<tico::Level> levels;
    for (int l = 0; l <= int(tico::kMaxLevel); ++l) levels.push_back(tico::Level(l));
    return levels;
}

struct PlanesDeleter {
    void operator()(tico_planes* p) const { tico_planes_free(p); }
};
using Planes = std::unique_ptr<tico_planes, PlanesDeleter>;

inline void put16(Bytes& b, int v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Byte by byte: GCC 12 warns falsely on vector range inserts of small literals.
inline void append(Bytes& to, const Bytes& more) {
    for (uint8_t b : more) to.push_back(b);
}

// Weight pairs (gain, priority), 25 entries.
inline std::vector<uint8_t> flatWeights(int gain = 0, int prio = 0) {
    std::vector<uint8_t> w;
    for (int i = 0; i < 25; ++i) {
        w.push_back(uint8_t(gain));
        w.push_back(uint8_t(prio));
    }
    return w;
}

// A typical weight table: coarser truncation for the finer bands.
inline std::vector<uint8_t> bandWeights() {
    const uint8_t gains[25] = {4, 3, 3, 2, 1, 0, 4, 3, 3, 2, 1, 0, 2, 4, 3, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> w;
    for (int i = 0; i < 25; ++i) {
        w.push_back(gains[i]);
        w.push_back(uint8_t(i));
    }
    return w;
}

// SOC, an optional CAP segment with the Bayer-size text, PIH and WGT.
inline Bytes makeHeader(int wf, int hf, const std::vector<uint8_t>& wgt, int qpih, bool bayer = true) {
    Bytes b = {0xFF, 0x10};
    if (bayer) {
        append(b, {0xFF, 0x50});
        put16(b, 18);
        for (char c : std::string_view("CONTACT_INTOPIX")) b.push_back(uint8_t(c));
        b.push_back(0);
    }
    append(b, {0xFF, 0x12});
    put16(b, 26);
    const size_t pih = b.size() - 4;
    b.resize(pih + 28, 0);
    b[pih + 12] = uint8_t(wf >> 8);
    b[pih + 13] = uint8_t(wf);
    b[pih + 14] = uint8_t(hf >> 8);
    b[pih + 15] = uint8_t(hf);
    b[pih + 27] = uint8_t(qpih << 4);
    append(b, {0xFF, 0x14});
    put16(b, 0x34);
    append(b, wgt);
    return b;
}

// A template for planes of w x rows.
inline tico_header makeTemplate(int w, int rows, const std::vector<uint8_t>& wgt, int qpih) {
    const Bytes h = makeHeader(2 * w, 2 * rows, wgt, qpih);
    tico_header hd{};
    tico_parse_header(h.data(), h.size(), &hd);
    return hd;
}

inline Planes allocPlanes(int w, int rows) { return Planes(tico_planes_alloc(w, rows)); }

// Smooth gradients plus noise, 14-bit, each plane its own offset; plane 0 from the
// black level up, planes 1..3 around 8192.
inline Planes naturalPlanes(int w, int rows, uint32_t seed, int noise = 40) {
    Planes p = allocPlanes(w, rows);
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, noise);
    for (int k = 0; k < 4; ++k)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x) {
                const double base = k == 0 ? 600.0 + 9000.0 * (x + y) / double(w + rows)
                                           : 8192.0 + 1500.0 * (double(x) / (w ? w : 1) - 0.5) * (k == 2 ? -1 : 1);
                const double v = base + (noise ? n(rng) : 0.0);
                p->p[k][size_t(y) * size_t(w) + size_t(x)] = uint16_t(std::clamp(int(v), 0, 16383));
            }
    return p;
}

// Uniformly random 14-bit samples: the hardest content for the coder.
inline Planes randomPlanes(int w, int rows, uint32_t seed) {
    Planes p = allocPlanes(w, rows);
    std::mt19937 rng(seed);
    for (auto* plane : p->p)
        for (size_t i = 0; i < size_t(w) * size_t(rows); ++i) plane[i] = uint16_t(rng() & 16383);
    return p;
}

inline tico_rc fixedRate(int q, int r) { return tico_rc{0, q, r, 0, 0, 0}; }
inline tico_rc budgetRate(int budget, int q0 = 0, int r0 = 25) { return tico_rc{1, 0, 0, budget, q0, r0}; }

inline Bytes encode(const tico_planes& in, const tico_header& tpl, const tico_rc& rc, int threads = 2) {
    Bytes out(size_t(in.w) * size_t(in.rows) * 16 + 100000);
    const uint64_t n = tico_encode(&in, &tpl, &rc, out.data(), out.size(), threads);
    out.resize(n);
    return out;
}

inline Bytes encodeCoeffs(std::vector<int32_t>& c, int w, int nprec, const tico_header& tpl, const tico_rc& rc) {
    tico_coeffs* set = tico_coeffs_wrap(c.data(), w, nprec);
    Bytes out(size_t(w) * size_t(nprec) * 64 + 100000);
    const uint64_t n = tico_encode_coeffs(set, &tpl, &rc, out.data(), out.size(), 2);
    tico_coeffs_unwrap(set);
    out.resize(n);
    return out;
}

// Decodes to coefficients; the result code goes to rc.
inline std::vector<int32_t> decodeCoeffs(const Bytes& cs, int32_t& rc, int threads = 2) {
    tico_header hd{};
    rc = tico_parse_header(cs.data(), cs.size(), &hd);
    if (rc) return {};
    std::vector<int32_t> c(size_t(tico_coeffs_layout(hd.w, hd.nprec, nullptr, nullptr)), 0x5A5A5A5A);
    tico_coeffs* set = tico_coeffs_wrap(c.data(), hd.w, hd.nprec);
    rc = tico_decode_coeffs(cs.data(), cs.size(), &hd, set, threads);
    tico_coeffs_unwrap(set);
    return c;
}

// Into planes that start as `fill`, so that a sample the decode leaves unwritten shows.
inline Planes decode(const Bytes& cs, int32_t& rc, int threads = 2, uint16_t fill = 0) {
    tico_header hd{};
    rc = tico_parse_header(cs.data(), cs.size(), &hd);
    if (rc) return nullptr;
    Planes p = allocPlanes(hd.w, 2 * hd.nprec);
    for (uint16_t* plane : p->p) std::fill(plane, plane + size_t(hd.w) * size_t(2 * hd.nprec), fill);
    rc = tico_decode(cs.data(), cs.size(), &hd, p.get(), threads);
    return p;
}

inline bool samePlanes(const tico_planes& a, const tico_planes& b) {
    if (a.w != b.w || a.rows != b.rows) return false;
    for (int k = 0; k < 4; ++k)
        for (size_t i = 0; i < size_t(a.w) * size_t(a.rows); ++i)
            if (a.p[k][i] != b.p[k][i]) return false;
    return true;
}

// Bytes from a text of '0' and '1' (spaces ignored), zero-padded to whole bytes.
inline Bytes bits(std::string_view text) {
    Bytes b;
    int n = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) b.push_back(0);
        if (c == '1') b.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return b;
}

// One packet as its four subpackets, each given as a bit text.
struct Packet {
    std::string sig, cnt, dat, sgn;
};

inline Bytes packetBytes(const Packet& pk) {
    const Bytes s = bits(pk.sig), c = bits(pk.cnt), d = bits(pk.dat), z = bits(pk.sgn);
    const uint64_t h = uint64_t(d.size()) << 35 | uint64_t(c.size()) << 15 | uint64_t(z.size());
    Bytes b;
    for (int i = 6; i >= 0; --i) b.push_back(uint8_t(h >> (8 * i)));
    for (const Bytes* part : {&s, &c, &d, &z}) append(b, *part);
    return b;
}

// A precinct: header with Lprc = packets + padding, Q, R, then the packets.
inline Bytes precinct(int q, int r, const std::vector<Packet>& packets, int padding = 0) {
    Bytes body;
    for (const Packet& pk : packets) {
        const Bytes b = packetBytes(pk);
        append(body, b);
    }
    body.resize(body.size() + size_t(padding), 0);
    Bytes b = {uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size()), uint8_t(q), uint8_t(r),
               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0};
    append(b, body);
    return b;
}

inline Bytes sliceHeader(int index) { return {0xFF, 0x20, 0x00, 0x04, uint8_t(index >> 8), uint8_t(index)}; }

}  // namespace tico_test
