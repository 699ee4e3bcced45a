#pragma once
// An 8-bit RGBA still (alpha ignored), rows top to bottom, 4 bytes a pixel.
#include <cstdint>
#include <vector>

namespace kq {

struct RGBAImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width × height × 4
};

} // namespace kq
