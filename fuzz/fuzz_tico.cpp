// Codestream header walk and full decode of arbitrary bytes.
#include "tico.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tico_header hd;
    if (tico_parse_header(data, size, &hd) != 0) return 0;
    // Planes the header announces can be large; a short input cannot fill big ones.
    if (int64_t(hd.w) * hd.nprec > int64_t(size) * 64 + 4096) return 0;
    tico_planes* planes = tico_planes_alloc(hd.w, 2 * hd.nprec);
    if (!planes) return 0;
    // One band, and several meeting at seams.
    tico_decode(data, size, &hd, planes, 1);
    tico_decode(data, size, &hd, planes, 3);
    tico_planes_free(planes);
    return 0;
}
