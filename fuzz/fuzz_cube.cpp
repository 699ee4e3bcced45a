// The .cube reader on arbitrary bytes: it either builds a whole cube or throws KQError.
#include "container/KQError.hpp"
#include "develop/Lut3D.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const kq::Lut3D lut("fuzz.cube", std::string_view(reinterpret_cast<const char*>(data), size));
        const size_t n = size_t(lut.size());
        if (n < 2 || n > size_t(kq::Lut3D::maxSize) || lut.data().size() != n * n * n * 3) std::abort();
    } catch (const kq::KQError&) {
    }
    return 0;
}
