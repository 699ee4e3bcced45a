#pragma once
// Developed frames: the develop settings of one frame, the decoders that turn a
// clip's frame (or a test pattern) into half-float RGBA, and the registry that says
// whether clips can be developed.
#include "develop/H265Settings.hpp"
#include "kq_gpu.h"
#include "kq_r3d.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _cl_mem;

namespace kq {

// "Log3G10 / RWG", "N-Log", "Rec.709 + look" (fixed texts).
std::string_view label(OutputColorSpace space);
// The localised names of the choices.
std::string label(HighlightRolloff rolloff);
std::string label(FilmicContrast contrast);

// How one frame is developed; absent values keep the clip's as-shot ones.
struct DecodeSettings {
    std::optional<int> iso;
    std::optional<double> kelvin;
    std::optional<double> tint;
    double exposureEV = 0;
    OutputColorSpace colorSpace = OutputColorSpace::log3g10;
    HighlightRolloff rolloff = HighlightRolloff::soft;   // Rec.709 only
    FilmicContrast contrast = FilmicContrast::none;      // Rec.709 only
    int decimation = 1;                                  // 1/1, 1/2 or 1/4 of the clip's size
    bool chromaNR = false;

    bool operator==(const DecodeSettings&) const = default;
};

// One developed frame: four half floats (RGBA, alpha 1) a pixel, row after row.
struct HalfFrame {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;
    // Set instead of pixels when the frame stayed in the memory of the process's
    // OpenCL device (see REDDecoder::deviceFrames): the same layout there.
    std::shared_ptr<_cl_mem> device;
    // The device memory holds the encoder's 10-bit 4:2:0 frame instead (see REDDecoder::x420).
    bool x420 = false;
};

// A source of developed frames.
class RawDecoder {
public:
    virtual ~RawDecoder() = default;
    virtual int width() const = 0;   // full resolution
    virtual int height() const = 0;
    virtual int frameCount() const = 0;
    virtual double fps() const = 0;
    // Develops the frame into out, whose memory is reused from call to call. Throws KQError.
    virtual void decode(int frame, const DecodeSettings& settings, HalfFrame& out) = 0;
};

// R3D NE and N-RAW clips developed by the R3D bridge: on the GPU through a decode
// context when an OpenCL device is there, else (and after any GPU failure, for the
// rest of the decoder's life) on the processor. Both give the same frames.
class REDDecoder final : public RawDecoder {
public:
    static bool isAvailable();
    static std::string availabilityNote();
    // The bridge's parameters for the settings (the decimation travels beside them).
    static kq_r3d_params params(const DecodeSettings& settings);
    // 1 below 2, 2 below 4, else 4.
    static int32_t decimation(const DecodeSettings& settings);
    // Frames a GPU context develops before it is replaced by a fresh one: KQ_GPU_RECYCLE
    // as a whole number, read once; 100 when absent or not a number.
    static int gpuRecycleFrames();
    static void setGPURecycleFrames(int frames);

    // Throws KQError.unavailable with the engine's note, or KQError.io when the clip does not open.
    explicit REDDecoder(const std::filesystem::path& url);
    ~REDDecoder() override;
    REDDecoder(const REDDecoder&) = delete;
    REDDecoder& operator=(const REDDecoder&) = delete;

    int width() const override { return width_; }
    int height() const override { return height_; }
    int frameCount() const override { return frameCount_; }
    double fps() const override { return fps_; }
    const std::filesystem::path& url() const { return url_; }

    void decode(int frame, const DecodeSettings& settings, HalfFrame& out) override;
    // Switches to another clip of the same geometry (the next segment); size and frame
    // count stay the first clip's. Throws KQError.io, or KQError.invalid for another geometry.
    void reopen(const std::filesystem::path& url);

    // Opens the GPU context once (device: the OpenCL device, null for none), and
    // replaces a context that developed gpuRecycleFrames() frames.
    void ensureGPU(_cl_device_id* device);
    // Closes a context that would reach the recycle count within the next frames.
    void recycleIfNeeded(int within);
    // Hands frameLimit to the open context.
    void applyLimit();
    // Test aid: the decompressed frame written to path by a context (opened with
    // depth 2 when none is); bytes written, -10 when no context opens, else the
    // context's negative code.
    int64_t dumpHost(int frame, int decim, const std::filesystem::path& path, _cl_device_id* device);

    // Prefetch depth of a new context: the processor count within 8 … 32.
    int lookahead;
    // Frame step of the prefetch window, the fast half-size mode, and the first frame
    // not to prefetch (0: the clip's end); taken when a context opens.
    int stride = 1;
    bool fastDebayer = false;
    int frameLimit = 0;
    // The size frames develop at whatever the decimation, so that the engine's
    // planes are resampled once, straight to what the consumer needs; none: the
    // decimation's share of the clip's size.
    std::optional<std::pair<int, int>> developSize;
    // Frames developed on the GPU stay in the device's memory (HalfFrame::device)
    // for a consumer that filters them there; those of the processor do not.
    bool deviceFrames = false;
    // With deviceFrames, frames the GPU develops are left on the device as the
    // encoder's 10-bit 4:2:0 codes in this layout (HalfFrame::x420), for a consumer
    // that would convert them unfiltered: what its conversion of the half floats gives.
    std::optional<kq_gpu_x420> x420;

    bool usingGPU() const { return usingGPU_; }   // the last decode ran on the GPU
    bool fullGPU() const { return fullGPU_; }     // the context decompresses on the GPU too
    const std::optional<std::string>& gpuNote() const { return gpuNote_; }  // why the GPU is not used

private:
    void closeGPU();

    std::filesystem::path url_;
    kq_r3d_handle* handle_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int frameCount_ = 0;
    double fps_ = 0;
    kq_gpu* gpu_ = nullptr;
    bool gpuTried_ = false;
    bool usingGPU_ = false;
    bool fullGPU_ = false;
    std::optional<std::string> gpuNote_;
    int gpuFrames_ = 0;
};

// A test pattern of ramps and noise that needs no clip; only exposureEV is used.
class SyntheticDecoder final : public RawDecoder {
public:
    SyntheticDecoder(int width, int height, int frames, double fps)
        : width_(width), height_(height), frameCount_(frames), fps_(fps) {}

    int width() const override { return width_; }
    int height() const override { return height_; }
    int frameCount() const override { return frameCount_; }
    double fps() const override { return fps_; }
    void decode(int frame, const DecodeSettings& settings, HalfFrame& out) override;

private:
    int width_;
    int height_;
    int frameCount_;
    double fps_;
};

namespace DecoderRegistry {
bool isAvailable();
std::string availabilityNote();
// A REDDecoder for the clip; throws what it throws.
std::unique_ptr<RawDecoder> open(const std::filesystem::path& url);
} // namespace DecoderRegistry

} // namespace kq
