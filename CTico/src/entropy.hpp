#pragma once
// Entropy coding of precincts: slices of a codestream to and from a coefficient set.
#include "layout.hpp"
#include "scratch.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tico {

// Decoding in two steps. readCounts() reads slices, precinct and packet headers,
// significance and bit-plane counts: every damage a codestream can have shows there.
// The second reads data and sign bits precinct by precinct, so that a frame's planes
// are made band by band while its coefficients are in cache, and are touched only
// once the whole frame is known to decode.
class FrameDecoder {
public:
    FrameDecoder(const uint8_t* cs, size_t len, const tico_header& hd, const Layout& l);
    // 0, the code of a failing slice, or -31 when working memory cannot be had. With
    // a set, each slice's coefficients go there as well, up to a failing group.
    int32_t readCounts(int threads, const tico_coeffs* set = nullptr);

    // Step 2 into planes; false when working memory cannot be had.
    bool toPlanes(const tico_planes& out, int threads) const;

private:
    // Where readData puts a precinct: band lines of planes 0..2 (and of plane 3 when
    // plane3 is null) at line `line` of `set`; plane 3 as samples into rows of plane3.
    struct Dest {
        const tico_coeffs* set;
        int64_t line;
        uint16_t* plane3;
    };
    // Where a slice's counts stopped: before precinct p's packet `packet`, segment
    // `segment`, group `groups`.
    struct Stop {
        int64_t p;
        int packet, segment, groups;
    };
    // The packets of precinct p whose bit is set in `packets`, up to `stop` when given.
    void readData(int64_t p, unsigned packets, const Dest& dst, const Stop* stop = nullptr) const;
    struct PacketBits {  // from the precinct's first packet byte
        uint32_t dat, ldat, sgn, lsgn;
    };
    int32_t readSlice(int64_t s, size_t start, Stop& stop);
    const uint8_t* cs_;
    size_t len_;
    const Layout& l_;
    int qpih_;
    size_t hdrLen_;
    Scratch counts_;                     // nprec lines of gp raw-order counts
    std::vector<size_t> at_;             // per precinct: its first packet byte
    std::vector<PacketBits> bits_;       // per precinct and packet
    std::vector<uint8_t> T_;             // per precinct and segment: truncation level
};

// Header bytes of an output codestream, sizes already patched; Lcod is written at
// pih + 4 once the length is known.
struct OutputHeader {
    const uint8_t* bytes;
    int len;
    int pih;
    int qpih;
};

// The coefficients to code: a whole set, or planes transformed precinct by precinct.
struct FrameSource {
    const tico_coeffs* set;
    const tico_planes* planes;
};

// Codes the frame into a codestream; 0 on any failure.
uint64_t encodeFrame(const FrameSource& src, const Layout& l, const OutputHeader& hdr, const tico_rc& rc,
                     uint8_t* out, size_t cap, int threads);

}  // namespace tico
