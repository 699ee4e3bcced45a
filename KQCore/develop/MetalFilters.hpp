#pragma once
// The GPU filter chain of H.265 exports (OpenCL): resize, spatial and temporal
// noise reduction, sharpening, the look LUT and the conversion to the encoder's
// 10-bit 4:2:0 frames. Working frames are float RGBA in whatever space the frame
// was developed in; the filters never linearise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _cl_mem;

namespace kq {

class Lut3D;
class PixelBuffer;
class PixelBufferPool;
struct HalfFrame;

struct NRParams {
    float spatialStrength = 0;    // 0 … 1; 0 skips the spatial pass
    int32_t spatialRadius = 2;    // 1 … 3
    float temporalStrength = 0;   // 0 … 1, weight of the previous frame; 0 skips the pass
    float temporalThreshold = 0.08f;  // frame difference treated as motion
};

struct SharpenParams {
    float amount = 0;      // 0 … 2; 0 skips sharpening
    float radius = 1.0f;   // Gaussian sigma in pixels
    float threshold = 0.35f;  // 0 … 1; smaller differences are not enhanced
};

// One working frame in device memory: four floats a pixel, row after row.
class GPUTexture {
public:
    int width() const { return width_; }
    int height() const { return height_; }

private:
    friend class MetalFilters;
    std::shared_ptr<_cl_mem> mem_;
    int width_ = 0;
    int height_ = 0;
};

class MetalFilters {
public:
    // A look cube on the device: 3·N³ floats, red index fastest.
    struct GPULut {
        std::shared_ptr<_cl_mem> buffer;
        uint32_t size = 0;
    };

    // The first GPU-type OpenCL device (a processor-type one only when
    // KQ_GPU_ALLOW_CPU=1); throws KQError.unavailable("OpenCL") without one,
    // KQError.io when the kernels do not compile.
    MetalFilters();
    ~MetalFilters();
    MetalFilters(const MetalFilters&) = delete;
    MetalFilters& operator=(const MetalFilters&) = delete;

    // Why no filters can be made on this machine (the description of the device
    // error), none when a device is there; cheap enough to ask before a batch.
    static std::optional<std::string> unavailable();

    // True unless KQ_RESAMPLE_2D is present: resize in two passes instead of one square window.
    static bool separable();

    GPULut makeLut(const Lut3D& lut);
    // Applied before every 10-bit conversion when set.
    std::optional<GPULut> look;

    // A developed frame on the device.
    GPUTexture upload(const HalfFrame& frame);
    // The float RGBA of a working frame.
    std::vector<float> download(const GPUTexture& texture);

    // Resizes to the output size (even numbers), filters, and with a pool converts
    // the result, after the look, into a frame of the pool. The returned texture is
    // the frame before the look, never the source itself; keep it as prev.
    std::pair<GPUTexture, std::optional<PixelBuffer>> processAndConvert(
        const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight, const NRParams& nr,
        const SharpenParams& sharpen, PixelBufferPool* pool, bool bt2020);
    GPUTexture process(const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight,
                       const NRParams& nr, const SharpenParams& sharpen);
    // Look and 10-bit conversion only, of a texture of the pool's size.
    PixelBuffer writeX420(const GPUTexture& texture, PixelBufferPool& pool, bool bt2020);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kq
