// The frame transcode step over an arbitrary sample: frame header walk, RED entry
// insertion, codestream header, decode and the header rewrite, with a resample,
// gain and both noise reductions (the sample is its own previous frame).
#include "container/KQError.hpp"
#include "raw/RawJob.hpp"
#include "tico.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kq::ByteView sample(data, size);
    if (size >= 1024) kq::RawJob::insertRedBlock(sample.first(1024));
    // Planes the codestream announces can be large; a short input cannot fill big ones.
    tico_header hd;
    if (size > 1024 && tico_parse_header(data + 1024, size - 1024, &hd) == 0 &&
        int64_t(hd.w) * hd.nprec > int64_t(size) * 64 + 4096)
        return 0;
    try {
        kq::RawJob::process(sample, sample, kq::RawGeometry{44, 22, 32, 12}, kq::RawCompression::constantQuality(3),
                            2.0, {50, 30}, 60, true, 1);
    } catch (const kq::KQError&) {
    }
    return 0;
}
