#pragma once
// RAW recompression of one clip: every video sample is decoded, processed and
// encoded again by concurrent workers and handed in frame order to the clip
// writer, which writes a hidden partial file that is moved over the destination
// only when complete.
#include "container/Bytes.hpp"
#include "container/NikonRaw.hpp"
#include "raw/RawSettings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kq {

class JobControl;
class NameStyle;

// Noise-reduction strengths, 0 to 100 each; 0 switches that kind off.
struct NoiseReduction {
    int spatial = 0;
    int temporal = 0;
};

// Reuse of large buffers across frames: the shared pool keeps the encoder's
// output buffers across frames and jobs; a run keeps its own for its planes.
class ScratchPool {
public:
    static ScratchPool& shared();

    // The first pooled buffer of at least n bytes, else a new one aligned to 64 bytes.
    uint8_t* take(size_t n);
    // Give back the size that was asked for; beyond 32 pooled buffers it is freed.
    void give(uint8_t* p, size_t n);
    // Buffers held for reuse.
    size_t pooled();

    ScratchPool() = default;
    ~ScratchPool();
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

private:
    std::mutex lock_;
    std::vector<std::pair<uint8_t*, size_t>> free_;
};

struct RawReport {
    std::filesystem::path source;
    std::filesystem::path destination;
    int frames = 0;      // video samples of the source, also when a window limited the work
    uint64_t bytes = 0;  // length of the written file
    double seconds = 0;
    bool gpu = false;         // the GPU transcoder was in use
    int processorFrames = 0;  // frames it gave to the processor instead
    std::string fallback;     // why, for the first of them
};

// Which path transcoded one frame: the GPU transcoder, or the processor after the
// device refused the frame (with the device's reason).
struct FramePath {
    bool gpu = false;
    std::string fallback;
};

// Video samples lo ..< hi.
struct FrameRange {
    int lo = 0;
    int hi = 0;
};

using ProgressCallback = std::function<void(int done, int total)>;

// What every frame of a clip is transcoded with under a set of RAW settings.
struct TranscodeTerms {
    std::optional<RawGeometry> geometry;  // none keeps the source size
    double linearGain = 1.0;              // the camera gain of a container change, when asked for
    NoiseReduction nr;
    int chroma = 0;
};

class RawJob {
public:
    RawJob(ClipInfo clip, RawSettings settings, std::filesystem::path destination);

    ClipInfo clip;
    RawSettings settings;
    std::filesystem::path destination;
    JobControl* control = nullptr;          // consulted before each frame is read
    std::optional<FrameRange> frameWindow;  // only these frames; the others point at the first

    // Blocks until the output is in place (and its sidecar written) or has failed.
    // progress runs on the calling thread. A stop throws KQError.cancelled.
    RawReport run(const ProgressCallback& progress = {});

    // The hidden temporary name beside the destination: "out/A001.NEV" → "out/.A001.partial.NEV".
    static std::filesystem::path partialURL(const std::filesystem::path& destination);
    static std::filesystem::path defaultDestination(const ClipInfo& clip, const RawSettings& settings,
                                                    const std::filesystem::path& folder, NameStyle style);

    // One source sample (1024-byte frame header and codestream) transcoded into a
    // new one. Re-entrant; throws KQError for a damaged sample or a failed encode.
    // The plane buffers come from planePool when given (callers transcoding many
    // frames keep one for the run), else they are allocated for the call. A frame
    // the GPU transcoder's device refuses is transcoded on the processor (same
    // bytes); path, when given, says which path ran and why.
    static Bytes process(ByteView sample, std::optional<ByteView> prevSample,
                         const std::optional<RawGeometry>& geometry, RawCompression mode, double linearGain,
                         NoiseReduction nr, int chroma, bool synthesizeRedBlock, int32_t threads,
                         ScratchPool* planePool = nullptr, FramePath* path = nullptr);
    // The frame header with a RED entry added, paid for by its NRTA filler; none
    // when the header has no room.
    static std::optional<Bytes> insertRedBlock(ByteView header);

    // The Bayer geometry a resolution asks of a source of the given CFA width;
    // none keeps the source's geometry (no resample).
    static std::optional<RawGeometry> targetGeometry(OutputResolution resolution, int sourceWidth);
    static TranscodeTerms transcodeTerms(const RawSettings& settings, RawFlavor sourceFlavor, int sourceWidth);
    // Codec threads per frame: the setting when above 0, else the processors
    // shared among the frames in flight.
    static int32_t threadsPerFrame(const RawSettings& settings, int inFlight);
    // Frames per second of the transcode alone on the first frames of the clip;
    // nothing is written. progress runs on the worker threads; the control, when
    // given, is consulted before each frame.
    static double benchmark(const ClipInfo& clip, const RawSettings& settings, int frames,
                            const ProgressCallback& progress = {}, JobControl* control = nullptr);

    // Transcodes the first frames of a clip on the processor and then on the GPU,
    // one frame at a time on all processors, and reports whether the bytes agree
    // and each path's time per frame. Switches TicoGPU::enabled while it runs (and
    // restores it), so it must not run beside RAW jobs. With the GPU transcoder's
    // other self-test, in codec/TicoGPU.cpp.
    static std::string gpuCheck(const std::filesystem::path& clip, const RawSettings& settings, int frames);

    // Reading and writer-wait seconds of all runs of the process, for profiling.
    struct IOTimes {
        double read = 0;
        double writerWait = 0;
    };
    // The times accumulated since the last call.
    static IOTimes takeIOProfile();
};

} // namespace kq
