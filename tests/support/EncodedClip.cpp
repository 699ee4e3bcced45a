/*
 * Builds frames with known content, encodes them with tico and wraps the codestreams in a
 * ClipSpec. Each encoder borrows its header template from fakeCodestream, whose header fields
 * parse like a real codestream's. Planes own the tico memory and free it when they go out of
 * scope. decodeCodestream goes the other way, so a test can compare decoded planes with the ones
 * it encoded.
 */
#include "EncodedClip.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kq::test {

Planes patternPlanes(int w, int rows, uint32_t seed) {
    Planes p(tico_planes_alloc(w, rows));
    if (!p) throw std::runtime_error("planes");
    uint32_t x = seed * 2654435761u + 7;
    for (int k = 0; k < 4; ++k)
        for (int y = 0; y < rows; ++y)
            for (int i = 0; i < w; ++i) {
                x = x * 1664525u + 1013904223u;
                // Plane 0 carries the gradients and the others are flat at 7892, 8192 and 8492.
                // The peak is 7158 + 2520 + 940 + 15 = 10633, which stays below the 14-bit limit
                // of 16384.
                const int base = k == 0 ? 7158 + 40 * ((i + int(seed)) % 64) + 20 * (y % 48) : 8192 + 300 * (k - 2);
                // The top four bits give noise of 0 to 15; the low bits of such a generator repeat
                // quickly.
                p->p[k][size_t(y) * size_t(w) + size_t(i)] = uint16_t(base + int(x >> 28));
            }
    return p;
}

Bytes encodeCodestream(const tico_planes& planes, int cfaWidth, int cfaHeight, const tico_rc& rc, int threads) {
    // The builder's codestream header (SOC, CAP, PIH, WGT) is a valid template.
    const Bytes header = fakeCodestream(cfaWidth, cfaHeight, 64, 0);
    tico_header tpl{};
    if (tico_parse_header(header.data(), header.size(), &tpl) != 0) throw std::runtime_error("template");
    // Four 16-bit planes take 8 bytes per position, so 16 leaves twice the raw size, plus a margin
    // for small frames.
    Bytes out(size_t(planes.w) * size_t(planes.rows) * 16 + 65536);
    const uint64_t n = tico_encode(&planes, &tpl, &rc, out.data(), out.size(), threads);
    if (n == 0) throw std::runtime_error("encode");
    out.resize(n);
    return out;
}

Bytes exactCodestream(const tico_planes& planes, int cfaWidth, int cfaHeight) {
    Bytes header = fakeCodestream(cfaWidth, cfaHeight, 64, 0);
    const size_t weights = 54;  // after SOC, CAP, PIH and the WGT marker and length
    std::fill(header.begin() + weights, header.begin() + weights + 50, uint8_t(0));
    tico_header tpl{};
    if (tico_parse_header(header.data(), header.size(), &tpl) != 0) throw std::runtime_error("template");
    const tico_rc finest{0, 0, 0, 0, 0, 0};
    Bytes out(size_t(planes.w) * size_t(planes.rows) * 16 + 4096);
    const uint64_t n = tico_encode(&planes, &tpl, &finest, out.data(), out.size(), 1);
    if (n == 0) throw std::runtime_error("encode");
    out.resize(n);
    return out;
}

Planes decodeCodestream(ByteView codestream) {
    tico_header hd{};
    if (int r = tico_parse_header(codestream.data(), codestream.size(), &hd))
        throw std::runtime_error("parse " + std::to_string(r));
    // The plane size comes from the parsed header, so parsing must come first.
    Planes p(tico_planes_alloc(hd.w, 2 * hd.nprec));
    if (int r = tico_decode(codestream.data(), codestream.size(), &hd, p.get(), 2))
        throw std::runtime_error("decode " + std::to_string(r));
    return p;
}

ClipSpec encodedClip(RawFlavor flavor, int frames, int cfaWidth, int cfaHeight, const tico_rc& rc, int threads) {
    ClipSpec spec;
    spec.flavor = flavor;
    spec.width = cfaWidth;
    spec.height = cfaHeight;
    // Rows round up to an even count: a height of 34 gives 17 Bayer rows and so 18 plane rows.
    const int w = cfaWidth / 2, rows = 2 * ((cfaHeight / 2 + 1) / 2);
    std::vector<Bytes> codestreams;
    for (int i = 0; i < frames; ++i)
        codestreams.push_back(encodeCodestream(*patternPlanes(w, rows, uint32_t(i)), cfaWidth, cfaHeight, rc, threads));
    spec.withPayloads(codestreams);
    return spec;
}

} // namespace kq::test
