/*
 * Encodes a still to PNG in memory and appends the finished bytes to an output the caller opened.
 * Encoding failures therefore throw before anything reaches that output, and committing stays with
 * the caller.
 */
#include "platform/Image.hpp"

#include "container/KQError.hpp"
#include "platform/Files.hpp"

#include <png.h>

#include <cstring>

namespace kq {

void writePNG(const RGBAImage& image, files::PartialFile& out) {
    const std::filesystem::path& url = out.destination();
    const size_t pixels = size_t(image.width) * size_t(image.height);
    // The sign tests cannot be left to the product: -1 × -1 wraps to 1 pixel and would pass with 4
    // bytes.
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != pixels * 4)
        throw KQError::invalid("imagem vazia ou incompleta (" + url.filename().string() + ")");
    std::vector<uint8_t> rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], &image.pixels[i * 4], 3);

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // Without a buffer libpng only works out the size; the second call fills it.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr))
        throw KQError::io("PNG: " + std::string(png.message) + " (" + url.filename().string() + ")");
    std::vector<uint8_t> bytes(size);
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, rgb.data(), 0, nullptr))
        throw KQError::io("PNG: " + std::string(png.message) + " (" + url.filename().string() + ")");

    out.write(bytes.data(), size);
}

} // namespace kq
