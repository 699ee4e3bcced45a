#pragma once
// Clips whose frames are real TICO RAW codestreams made by our encoder, for tests
// and benchmarks that decode what they read.
#include "ClipBuilder.hpp"
#include "tico.h"

#include <cstdint>
#include <memory>

namespace kq::test {

struct PlanesFree {
    void operator()(tico_planes* p) const { tico_planes_free(p); }
};
using Planes = std::unique_ptr<tico_planes, PlanesFree>;

// Four 14-bit planes of w × rows: smooth shading that shifts with the seed, with
// a little noise, like a camera frame.
Planes patternPlanes(int w, int rows, uint32_t seed);

// The codestream of the planes for a Bayer size of cfaWidth × cfaHeight.
Bytes encodeCodestream(const tico_planes& planes, int cfaWidth, int cfaHeight, const tico_rc& rc, int threads = 2);
// A codestream that decodes back to exactly these planes (every band weight zero,
// coded at the finest level); throws when the encoder fails.
Bytes exactCodestream(const tico_planes& planes, int cfaWidth, int cfaHeight);
// The planes a codestream decodes to; throws on a decode error.
Planes decodeCodestream(ByteView codestream);

// A camera-like clip of the kind whose frame i is patternPlanes(i) at the Bayer size.
ClipSpec encodedClip(RawFlavor flavor, int frames, int cfaWidth, int cfaHeight,
                     const tico_rc& rc = tico_rc{0, 4, 8, 0, 0, 0}, int threads = 2);

} // namespace kq::test
