/*
 * Turns frames of a clip into half-float pixels through the R3D bridge, on the GPU when a context
 * opens and on the CPU otherwise. A decode first passes through ensureGPU, which opens, keeps or
 * recycles the context; a GPU failure closes it and the same frame is decoded again on the CPU
 * handle. The fields gpu_, gpuTried_ and gpuFrames_ together decide whether the next decode opens
 * a context. A synthetic decoder produces a test pattern with no clip, and the functions at the
 * top supply display labels.
 */
#include "develop/Decoder.hpp"

#include "container/KQError.hpp"
#include "develop/Develop.hpp"
#include "develop/RedSDK.hpp"
#include "loc/KQDebug.hpp"
#include "loc/L10n.hpp"
#include "platform/Numbers.hpp"
#include "platform/OpenCL.hpp"
#include "platform/System.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kq {

// The last enumerator breaks to the final return, so a value outside the enum also gets a label.
std::string_view label(OutputColorSpace space) {
    switch (space) {
    case OutputColorSpace::log3g10: return "Log3G10 / RWG";
    case OutputColorSpace::nlog: return "N-Log";
    case OutputColorSpace::rec709: break;
    }
    return "Rec.709 + look";
}

std::string label(HighlightRolloff rolloff) {
    switch (rolloff) {
    case HighlightRolloff::none: return L("rolloff.none");
    case HighlightRolloff::hard: return L("rolloff.hard");
    case HighlightRolloff::medium: return L("rolloff.medium");
    case HighlightRolloff::soft: return L("rolloff.soft");
    case HighlightRolloff::verySoft: break;
    }
    return L("rolloff.verySoft");
}

std::string label(FilmicContrast contrast) {
    switch (contrast) {
    case FilmicContrast::none: return L("rolloff.none");
    case FilmicContrast::low: return L("contrast.low");
    case FilmicContrast::medium: return L("rolloff.medium");
    case FilmicContrast::high: break;
    }
    return L("contrast.high");
}

// MARK: R3D bridge decoder

bool REDDecoder::isAvailable() { return RedSDK::isAvailable(); }

std::string REDDecoder::availabilityNote() { return RedSDK::statusNote(); }

// Unset iso and kelvin travel as 0. Tint needs its own flag, because 0 is also a tint a user can
// set.
kq_r3d_params REDDecoder::params(const DecodeSettings& s) {
    kq_r3d_params p{};
    p.iso = s.iso.value_or(0);
    p.kelvin = float(s.kelvin.value_or(0));
    p.hasTint = s.tint ? 1 : 0;
    p.tint = float(s.tint.value_or(0));
    p.exposureEV = float(s.exposureEV);
    p.colorSpace = int32_t(s.colorSpace);
    // The bridge gets at most 3, so any higher rolloff value is sent as 3.
    p.rolloff = std::min(rawValue(s.rolloff), 3);
    // The bridge numbers contrast differently from the enum's order here: none is 3, while low,
    // medium and high are 0, 1 and 2.
    switch (s.contrast) {
    case FilmicContrast::none: p.contrast = 3; break;
    case FilmicContrast::low: p.contrast = 0; break;
    case FilmicContrast::medium: p.contrast = 1; break;
    case FilmicContrast::high: p.contrast = 2; break;
    }
    p.chromaNR = s.chromaNR ? 1 : 0;
    return p;
}

// Rounds down to a factor of 1, 2 or 4: 0 gives 1, 3 gives 2 and 7 gives 4.
int32_t REDDecoder::decimation(const DecodeSettings& s) { return s.decimation < 2 ? 1 : s.decimation < 4 ? 2 : 4; }

namespace {

// The returned handle is never null and belongs to the caller, who must close it.
kq_r3d_handle* openHandle(const std::filesystem::path& url, int32_t& w, int32_t& h, int32_t& frames, float& fps) {
    kq_r3d_handle* handle = kq_r3d_open(url.c_str(), &w, &h, &frames, &fps);
    if (!handle) throw KQError::io("R3D SDK não abriu " + url.filename().string());
    return handle;
}

} // namespace

namespace {

// One limit shared by all decoders in the process. The environment is read once, on the first
// call; text that is missing, unparsable or outside the int range gives 100.
std::atomic<int>& recycleFrames() {
    static std::atomic<int> frames = [] {
        const char* text = std::getenv("KQ_GPU_RECYCLE");
        const auto value = text ? num::parseInteger(text) : std::nullopt;
        return value && *value >= INT32_MIN && *value <= INT32_MAX ? int(*value) : 100;
    }();
    return frames;
}

// The OpenCL device frames are developed on; null when there is none.
_cl_device_id* gpuDevice() {
    // An exception from the lookup ends here, so a machine without a device does not fail the
    // decode at this point.
    try {
        return opencl::chooseDevice();
    } catch (...) {
        return nullptr;
    }
}

// Opens the bridge's GPU side of a clip; its debug lines join the diagnostic log
// when that is on.
kq_gpu* openGPU(const std::filesystem::path& url, _cl_device_id* device, int32_t depth) {
    // A static initialiser runs once, so the log is handed over before the first open and a log
    // switched on later is not picked up.
    static const bool logShared = [] {
        if (const auto& log = KQDebug::url()) kq_gpu_set_debug(log->c_str());
        return true;
    }();
    (void)logShared;
    return kq_gpu_open(url.c_str(), device, depth, nullptr, nullptr, nullptr, nullptr);
}

// Gives the frame device memory of at least bytes in the process's OpenCL context,
// keeping what it has when that is enough.
void deviceBuffer(HalfFrame& frame, size_t bytes) {
    size_t held = 0;
    if (frame.device && clGetMemObjectInfo(frame.device.get(), CL_MEM_SIZE, sizeof held, &held, nullptr) == CL_SUCCESS &&
        held >= bytes)
        return;
    // Lets go of the old buffer before allocating, so a frame that was its last owner does not
    // hold both at once.
    frame.device.reset();
    cl_int err = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(opencl::device().context(), CL_MEM_READ_WRITE, std::max<size_t>(bytes, 16), nullptr, &err);
    if (err != CL_SUCCESS || !mem) throw KQError::io("textura");
    frame.device = std::shared_ptr<_cl_mem>(mem, [](cl_mem m) { clReleaseMemObject(m); });
    // A processor device's buffer is host memory: huge pages spare the frame's first
    // write thousands of page faults.
    if (opencl::device().processor()) {
        cl_command_queue queue = opencl::device().queue();
        // The map blocks, so the pointer is usable at once, and invalidating means the old
        // contents need not be preserved. If mapping fails only the page advice is skipped; the
        // buffer stays usable.
        void* mapped = clEnqueueMapBuffer(queue, mem, CL_TRUE, CL_MAP_WRITE_INVALIDATE_REGION, 0, bytes, 0, nullptr,
                                          nullptr, &err);
        if (err == CL_SUCCESS) {
            platform::adviseHugePages(mapped, bytes);
            clEnqueueUnmapMemObject(queue, mem, mapped, 0, nullptr, nullptr);
        }
        clReleaseCommandQueue(queue);
    }
}

} // namespace

int REDDecoder::gpuRecycleFrames() { return recycleFrames(); }

// Takes effect at each decoder's next check. With 0 or less, every decode that finds an open
// context replaces it.
void REDDecoder::setGPURecycleFrames(int frames) { recycleFrames() = frames; }

// Opening the handle is the last step that can throw, so a failed construction leaves no handle
// behind. The lookahead is the processor count held to 8 … 32: 4 processors give 8, 64 give 32.
REDDecoder::REDDecoder(const std::filesystem::path& url)
    : lookahead(std::clamp(platform::processorCount(), 8, 32)), url_(url) {
    if (!RedSDK::isAvailable()) throw KQError::unavailable(RedSDK::statusNote());
    int32_t w = 0, h = 0, frames = 0;
    float fps = 0;
    handle_ = openHandle(url, w, h, frames, fps);
    width_ = w;
    height_ = h;
    frameCount_ = frames;
    fps_ = double(fps);
}

REDDecoder::~REDDecoder() {
    kq_gpu_close(gpu_);
    kq_r3d_close(handle_);
}

// Leaves gpuTried_ alone, and the caller's choice matters: cleared, the next decode opens a new
// context; left set, decoding stays on the CPU.
void REDDecoder::closeGPU() {
    kq_gpu_close(gpu_);
    gpu_ = nullptr;
    gpuFrames_ = 0;
}

// Opens at most one context per attempt. gpuTried_ is set before the outcome is known, so a
// failure is remembered and not repeated on every frame.
void REDDecoder::ensureGPU(_cl_device_id* device) {
    if (gpu_ && gpuFrames_ >= gpuRecycleFrames()) {
        closeGPU();
        gpuTried_ = false;
        KQDebug::log("REDDecoder: contexto GPU reciclado");
    }
    if (gpuTried_) return;
    gpuTried_ = true;
    const int32_t hasGPU = kq_r3d_has_metal();
    KQDebug::log("REDDecoder " + url_.filename().string() + " " + std::to_string(width_) + "x" +
                 std::to_string(height_) + " has_metal " + std::to_string(hasGPU));
    if (hasGPU != 1) {
        gpuNote_ = "R3D SDK sem extensão OpenCL; a usar CPU";
        return;
    }
    gpu_ = openGPU(url_, device, lookahead);
    if (gpu_) {
        fullGPU_ = kq_gpu_full(gpu_) == 1;
        // These settings reach the bridge when the context opens; of the three, only the limit can
        // be sent again later, through applyLimit.
        kq_gpu_set_stride(gpu_, stride);
        kq_gpu_set_fast(gpu_, fastDebayer ? 1 : 0);
        kq_gpu_set_limit(gpu_, frameLimit);
    } else {
        gpuNote_ = "GPU indisponível (" + std::string(kq_gpu_open_error()) + "); a usar CPU";
    }
    KQDebug::log(std::string("gpu aberta: ") + (gpu_ ? "true" : "false") + " full " + (fullGPU_ ? "true" : "false") +
                 " nota " + gpuNote_.value_or("-"));
}

// Closes early when the next frames would reach the limit, so the recycle does not fall among
// them: at a limit of 100 with 90 decoded, 10 more closes and 9 does not. Needing at least one
// decoded frame spares a fresh context when the count alone exceeds the limit. The sum is 64-bit
// so a large count cannot overflow.
void REDDecoder::recycleIfNeeded(int within) {
    if (gpu_ && gpuFrames_ >= 1 && int64_t(gpuFrames_) + within >= gpuRecycleFrames()) {
        closeGPU();
        gpuTried_ = false;
    }
}

void REDDecoder::applyLimit() {
    if (gpu_) kq_gpu_set_limit(gpu_, frameLimit);
}

// Returns -10 when no context opens. One opened here stays open, and later decodes use it.
int64_t REDDecoder::dumpHost(int frame, int decim, const std::filesystem::path& path, _cl_device_id* device) {
    if (!gpu_) {
        gpuTried_ = true;
        gpu_ = openGPU(url_, device, 2);
        if (!gpu_) return -10;
    }
    return kq_gpu_dump_host(gpu_, frame, decim, path.c_str());
}

void REDDecoder::decode(int frame, const DecodeSettings& settings, HalfFrame& out) {
    const kq_r3d_params p = params(settings);
    const int32_t d = decimation(settings);
    // The device is looked up only when a context may be opened.
    const bool opening = !gpuTried_ || (gpu_ && gpuFrames_ >= gpuRecycleFrames());
    ensureGPU(opening ? gpuDevice() : nullptr);
    // The bridge takes sizes of 1 … 16384.
    auto [sizeW, sizeH] = developSize.value_or(std::pair{0, 0});
    // One bad side discards both, and the size then comes from decimation: a width of 8192 at
    // factor 4 gives 2048.
    if (sizeW < 1 || sizeH < 1 || sizeW > 16384 || sizeH > 16384) sizeW = sizeH = 0;
    const int32_t outW = sizeW ? sizeW : width_ / d, outH = sizeH ? sizeH : height_ / d;
    const size_t capacity = size_t(outW) * size_t(outH);
    int32_t w = 0, h = 0;
    if (gpu_) {
        kq_gpu_set_size(gpu_, sizeW, sizeH);
        int32_t result = 0;
        if (deviceFrames) {
            kq_gpu_set_x420(gpu_, x420 ? &*x420 : nullptr);
            const size_t chromaRows = (size_t(outH) + 1) / 2;
            // The planar layout counts in 16-bit samples, hence the doubling, and its size is the
            // end of the Cr plane. Chroma rows round up, so 1081 lines need 541. Otherwise a pixel
            // takes four halves, 8 bytes.
            deviceBuffer(out, x420 ? (size_t(x420->cr_at) + size_t(x420->chroma_stride) * chromaRows) * 2 : capacity * 8);
            result = kq_gpu_decode_buffer(gpu_, frame, d, &p, out.device.get(), outW, outH, &w, &h);
            // The host pixels are dropped only after success, and x420 is set only then, so the
            // flag describes what the buffer really holds.
            if (result == 0) out.pixels = {};
            out.x420 = result == 0 && x420;
        } else {
            out.device.reset();
            out.x420 = false;
            out.pixels.resize(capacity * 4);
            result = kq_gpu_decode(gpu_, frame, d, &p, out.pixels.data(), outW, outH, &w, &h);
        }
        if (result == 0) {
            usingGPU_ = true;
            ++gpuFrames_;
            out.width = w;
            out.height = h;
            return;
        }
        // The error text is read before closeGPU, while the context still exists. gpuTried_ stays
        // set, so later decodes go straight to the CPU.
        gpuNote_ = "GPU falhou no frame " + std::to_string(frame) + " (" + kq_gpu_last_error(gpu_) + "); a usar CPU";
        KQDebug::log(*gpuNote_);
        closeGPU();
        usingGPU_ = false;
    }
    // Clears whatever the GPU path left, since the CPU result lives in pixels alone. The capacity
    // passed below counts pixels, not the four halves of each.
    out.device.reset();
    out.x420 = false;
    out.pixels.resize(capacity * 4);
    kq_r3d_set_size(handle_, sizeW, sizeH);
    if (const int32_t r = kq_r3d_decode_half(handle_, frame, d, &p, out.pixels.data(), capacity, &w, &h))
        throw KQError::io("R3D SDK: frame " + std::to_string(frame) + " falhou (" + std::to_string(r) + ")");
    out.width = w;
    out.height = h;
}

// The new clip is opened and checked before the old handle is closed, so a failure or a different
// size leaves the decoder on its old clip.
void REDDecoder::reopen(const std::filesystem::path& url) {
    int32_t w = 0, h = 0, frames = 0;
    float fps = 0;
    kq_r3d_handle* handle = openHandle(url, w, h, frames, fps);
    if (w != width_ || h != height_) {
        kq_r3d_close(handle);
        throw KQError::invalid("segmento com outra geometria");
    }
    kq_r3d_close(handle_);
    handle_ = handle;
    url_ = url;
    // url_ already names the new clip, so if the context cannot switch, the next decode opens a
    // fresh one on it.
    if (gpu_ && kq_gpu_reopen(gpu_, url.c_str()) != 0) {
        closeGPU();
        gpuTried_ = false;
    }
}

// MARK: test pattern

void SyntheticDecoder::decode(int frame, const DecodeSettings& settings, HalfFrame& out) {
    out.width = width_;
    out.height = height_;
    out.pixels.resize(size_t(std::max(width_, 0)) * size_t(std::max(height_, 0)) * 4);
    const float g = float(std::pow(2.0, settings.exposureEV));
    auto clamp = [](float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; };
    // The noise seed depends on the frame number alone, so a frame looks the same each time; the
    // unsigned arithmetic wraps by design.
    uint32_t x = uint32_t(frame) * 0x9E3779B1u;
    size_t at = 0;
    for (int row = 0; row < height_; ++row)
        for (int column = 0; column < width_; ++column) {
            x = x * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly and give 0 up to 1, so the noise runs from -0.02
            // to just under 0.02.
            const float n = (float(x >> 8) / 16777216.0f - 0.5f) * 0.04f;
            // A horizontal ramp: at exposure 0 the middle column is 0.5 × 0.8 + 0.1 = 0.5 before
            // noise.
            out.pixels[at++] = Half::bits(clamp((float(column) / float(width_) * 0.8f + 0.1f + n) * g));
            out.pixels[at++] = Half::bits(clamp(float(row) / float(height_) * 0.8f * g + n));
            out.pixels[at++] = Half::bits(clamp(0.5f * g + n));
            // 0x3C00 is 1.0 as a half float.
            out.pixels[at++] = 0x3C00;
        }
}

// MARK: registry

bool DecoderRegistry::isAvailable() { return RedSDK::isAvailable(); }

std::string DecoderRegistry::availabilityNote() { return RedSDK::statusNote(); }

// Does not inspect the path; a clip that cannot be opened surfaces as the constructor's exception.
std::unique_ptr<RawDecoder> DecoderRegistry::open(const std::filesystem::path& url) {
    return std::make_unique<REDDecoder>(url);
}

} // namespace kq
