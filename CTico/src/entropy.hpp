#pragma once
// Entropy coding of precincts: slices of a codestream to and from a coefficient set.
#include "layout.hpp"
#include "scratch.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tico {

// Decoding. readCounts() reads slices, precinct and packet headers, significance
// and bit-plane counts: every damage a codestream can have shows there. Data and
// sign bits are read precinct by precinct, either into a coefficient set or, in
// decodePlanes(), straight into the inverse transform: bands of slices read their
// counts and data and make their planes' rows while the coefficients are in cache.
class FrameDecoder {
public:
    FrameDecoder(const uint8_t* cs, size_t len, const tico_header& hd, const Layout& l);
    // 0, the code of the first failing slice, or -31 when working memory cannot be
    // had. With a set, each slice's coefficients go there as well, up to a failing group.
    int32_t readCounts(int threads, const tico_coeffs* set = nullptr);

    // The whole decode into planes: 0, the code of the first failing slice, or -31.
    // After a failure the planes hold anything.
    int32_t decodePlanes(const tico_planes& out, int threads);

    // After a successful readCounts, what another reader of the data needs: the
    // counts of every group (nprec lines of gp), Q and R of every precinct, and the
    // bit positions from the start of the codestream of each packet's data and
    // signs (16 per precinct) and, when given, of each group's data. -3 when a
    // packet's counts ask for more data bits than its data subpacket holds.
    int32_t exportPlan(uint8_t* counts, int32_t* qr, int32_t* packetBits, int32_t* groupBits) const;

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
    // The data of precinct p, whose counts are at `counts`, up to `stop` when given.
    void readData(int64_t p, const Dest& dst, const uint8_t* counts, const Stop* stop = nullptr) const;
    struct PacketBits {  // from the precinct's first packet byte
        uint32_t dat, ldat, sgn, lsgn;
    };
    // The headers and counts of slice s from byte `start`, the counts into `counts`
    // (a line of gp for each of its precincts, and 64 bytes of slack).
    int32_t readSlice(int64_t s, size_t start, Stop& stop, uint8_t* counts);
    // Byte offsets of the slices: 0, -20 or -21. With `found`, the count of slices
    // located so far is published there as the walk goes on (offset already sized).
    int32_t locate(std::vector<size_t>& offset, std::atomic<int64_t>* found = nullptr) const;
    // The failing slice of lowest index and its code, from any worker.
    struct Failure {
        std::mutex mu;
        int64_t slice = INT64_MAX;
        int32_t error = 0;
        void note(int64_t s, int32_t code);
    };
    const uint8_t* cs_;
    size_t len_;
    const Layout& l_;
    int qpih_;
    size_t hdrLen_;
    Scratch counts_;                     // nprec lines of gp raw-order counts (a decode into planes
                                         // keeps most slices' counts in a buffer of its thread)
    std::vector<size_t> at_;             // per precinct: its first packet byte
    std::vector<PacketBits> bits_;       // per precinct and packet
    std::vector<uint8_t> T_;             // per precinct and segment: truncation level
    std::vector<uint8_t> qr_;            // per precinct: Q and R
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

// Checks an encode's template, size and request; fills bytes with the template's
// header and the output size written into its first PIH.
bool prepareOutput(const tico_header* tpl, const tico_rc* rc, int32_t w, int32_t nprec, uint8_t (&bytes)[256],
                   OutputHeader& hdr);

// Codes the frame into a codestream; 0 on any failure.
uint64_t encodeFrame(const FrameSource& src, const Layout& l, const OutputHeader& hdr, const tico_rc& rc,
                     uint8_t* out, size_t cap, int threads);

}  // namespace tico
