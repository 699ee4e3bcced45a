#pragma once
// Entropy coding of precincts: slices of a codestream to and from a coefficient set.
#include "layout.hpp"

#include <cstddef>
#include <cstdint>

namespace tico {

// Decodes every slice into `out`; each precinct's Q and R go to qr[2p], qr[2p + 1].
// 0 or the code of a failing slice.
int32_t decodeSlices(const uint8_t* cs, size_t len, const tico_header& hd, const Layout& l,
                     const tico_coeffs& out, uint8_t* qr, int threads);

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
