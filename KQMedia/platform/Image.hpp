#pragma once
// An 8-bit RGBA still (alpha ignored), rows top to bottom, 4 bytes a pixel.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kq {

namespace files {
class PartialFile;
}

struct RGBAImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width × height × 4
};

// Writes the image as an 8-bit RGB PNG into an open output, which the caller
// moves into place. Throws KQError naming the file.
void writePNG(const RGBAImage& image, files::PartialFile& out);

} // namespace kq
