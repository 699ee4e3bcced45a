#pragma once
// The GPU filter chain of H.265 exports (OpenCL): resize, spatial and temporal
// noise reduction, sharpening, the look LUT and the conversion to the encoder's
// 10-bit 4:2:0 frames. Working frames are half-float RGBA in whatever space the
// frame was developed in; the filters never linearise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _cl_mem;
struct _cl_event;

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

// One working frame in device memory: four half floats a pixel, row after row.
// Copies share the memory, which goes back to its filters' pool once the last
// copy is gone.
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

    // On the process's OpenCL device (a GPU, else the processor's); throws
    // KQError.unavailable naming what is missing. The kernels are built at the first
    // pass, which throws KQError.io when they do not compile.
    MetalFilters();
    ~MetalFilters();
    MetalFilters(const MetalFilters&) = delete;
    MetalFilters& operator=(const MetalFilters&) = delete;

    // Why no filters can be made on this machine (the description of the device
    // error), none when a device is there; cheap enough to ask before a batch.
    static std::optional<std::string> unavailable();
    // The OpenCL device's own name, as its driver gives it.
    std::string deviceName() const;

    // True unless KQ_RESAMPLE_2D is present: resize in two passes instead of one square window.
    static bool separable();
    // Whether the noise reduction or sharpening would change a frame.
    static bool filtering(const NRParams& nr, const SharpenParams& sharpen);

    GPULut makeLut(const Lut3D& lut);
    // Applied before every 10-bit conversion when set.
    std::optional<GPULut> look;

    // A developed frame on the device; one already there is taken as it is.
    GPUTexture upload(const HalfFrame& frame);
    // The float RGBA of a working frame.
    std::vector<float> download(const GPUTexture& texture);

    // Resizes to the output size (even numbers), filters, and with a pool converts
    // the result, after the look, into a frame of the pool. The returned texture is
    // the frame before the look; keep it as prev. It may share the source's memory
    // when no pass changes the frame.
    std::pair<GPUTexture, std::optional<PixelBuffer>> processAndConvert(
        const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight, const NRParams& nr,
        const SharpenParams& sharpen, PixelBufferPool* pool, bool bt2020);
    GPUTexture process(const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight,
                       const NRParams& nr, const SharpenParams& sharpen);
    // Look and 10-bit conversion only, of a texture of the pool's size.
    PixelBuffer writeX420(const GPUTexture& texture, PixelBufferPool& pool, bool bt2020);

    // processAndConvert of a developed frame without waiting for the device: the
    // upload, the passes and the read-back of the 10-bit frame are queued, so the
    // caller can encode the frame before while the device works on this one. A frame
    // developed as codes already (HalfFrame::x420, in the pool's layout) is only read
    // back: it takes no look, no filter and no resize.
    class InFlight {
    public:
        InFlight(InFlight&&) noexcept;
        InFlight& operator=(InFlight&&) noexcept;
        ~InFlight();  // waits for the device
        // The filtered frame, usable at once as the next frame's prev.
        const GPUTexture& filtered() const { return filtered_; }

    private:
        friend class MetalFilters;
        InFlight();
        std::unique_ptr<HalfFrame> developed_;  // read by the queued upload
        GPUTexture filtered_;
        std::unique_ptr<PixelBuffer> frame_;
        _cl_event* done_ = nullptr;
    };
    InFlight start(HalfFrame developed, const GPUTexture* prev, int outWidth, int outHeight, const NRParams& nr,
                   const SharpenParams& sharpen, PixelBufferPool& pool, bool bt2020);
    // Waits for the frame's work; throws KQError when the device failed it. With
    // developed, hands back the developed frame given to start, for its memory.
    PixelBuffer finish(InFlight& frame, HalfFrame* developed = nullptr);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // working frames hold it too, to give their memory back
};

} // namespace kq
