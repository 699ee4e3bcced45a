#pragma once
// The process-wide GPU transcoder (OpenCL) and the codec switches set through it.
// A frame's decode, wavelets, chroma noise reduction, resample and the per-group
// entropy work run on the GPU; everything sequential stays in the processor codec's
// plans, so every frame comes out byte for byte as on the processor path.
#include "tico.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kq {

class TicoGPU {
public:
    // Accumulated timings of the transcodes (seconds).
    struct Profile {
        int frames = 0;       // frames transcoded successfully
        double decode = 0;    // entropy-decode step on the calling thread
        double gpuWait = 0;   // from submitting a pass to its completion
        double gpuBusy = 0;   // the device's own execution time of the passes
        double encode = 0;    // entropy-encode step
    };
    using PlaneHook = std::function<void(tico_planes*)>;

    // Whether RAW transcodes may use the GPU transcoder. Starts false when
    // KQ_CPU_ONLY is present (with any value), else true; settable at any time
    // before jobs start.
    static bool enabled();
    static void setEnabled(bool on);
    // Variants read once from the environment (present variable: off, or on for
    // splitStages): GPU-assisted entropy encode (KQ_GPU_ENC_OFF) and decode
    // (KQ_GPU_DEC_OFF), chroma noise reduction in the transcode (KQ_CNR_CPU), each
    // stage in its own timed submission (KQ_GPU_STAGES).
    static bool encodeOnGPU();
    static bool decodeOnGPU();
    static bool chromaOnGPU();
    static bool splitStages();
    // Kernel variants, all giving the same bytes; each starts on unless its variable is
    // present: entropy kernels working a whole packet at once (instead of positions,
    // counts and bits in separate dispatches), tiled resampling and packet-wise encode
    // preparation (KQ_GPU_V13), four row pairs per thread in the vertical wavelet
    // steps and packet-wise encode preparation (KQ_GPU_V17), tiled chroma noise reduction (KQ_CNR_V1), resample
    // tiles of 32 × 32 (KQ_RS_V14) with their taps compiled in (KQ_RS_V19); and off
    // unless present, the horizontal inverse wavelet of a row in local memory for
    // planes up to 3600 wide (KQ_IDWT_ROWS) and resample tiles of 16 × 64 (KQ_RS_V18).
    struct Variants {
        bool fused = true;
        bool v19 = true;
        bool cnrTiles = true;
        bool rsTile4 = true;
        bool rsSpecial = true;
        bool idwtRows = false;
        bool rsTile5 = false;
    };
    static Variants variants();
    static void setVariants(Variants v);

    // The shared transcoder, or null when it could not be set up on the process's
    // OpenCL device (a processor-type one counts only with KQ_GPU_ALLOW_CPU set to
    // 1, yes or true). Made on first use, never retried.
    static TicoGPU* shared();
    // shared() while enabled(), else null.
    static TicoGPU* active();
    // Why shared() is null ("" when it is not): no device, a processor device not
    // allowed, a failed build…
    static std::string unavailableReason();
    // Whether chroma noise reduction runs in the transcode: chromaOnGPU() on a device
    // whose kernels divide correctly rounded (otherwise the processor does it, so the
    // bytes stay the processor path's).
    bool chromaHere() const;

    // One frame's codestream to a new one at outW × outRows planes; the byte count,
    // 0 when no encoder could fit it within cap. The hooks see the decoded planes
    // (before chroma noise reduction and resample) and the output planes (before
    // the forward wavelet) and may change them in place; chroma > 0 runs the chroma
    // noise reduction of that strength between them. Throws KQError.
    uint64_t transcode(const uint8_t* cs, size_t len, const tico_header& hd, int32_t outW, int32_t outRows,
                       const tico_header& tpl, const tico_rc& rc, uint8_t* out, size_t cap, int32_t threads,
                       const PlaneHook& beforeResample, int32_t chroma, const PlaneHook& afterResample);

    // Releases the idle per-frame contexts.
    void trim();

    // Frames of w × 2·nprec planes to outW × outRows to keep in flight at once, for a
    // job that wants `wanted` on a machine of `processors`: on a GPU, from as many as
    // there are processors up, 5/3 of them (it keeps more frames busy); on a processor
    // device at most two (its one queue runs one frame's kernels at a time on every
    // core, so one frame on the processor beside it keeps it busy, and more frames only
    // add contexts, memory and waiting); never more than half the device's memory
    // holds; at least one.
    int framesInFlight(int wanted, int processors, int32_t w, int32_t nprec, int32_t outW, int32_t outRows) const;
    // The rule itself, for frames of frameBytes on a device of deviceBytes.
    static int framesInFlight(int wanted, int processors, bool processorDevice, uint64_t frameBytes,
                              uint64_t deviceBytes);

    Profile takeProfile();
    // GPU seconds per stage, kept only with splitStages.
    std::map<std::string, double> takeStageTimes();
    // Checks the kernels' exponential against the codec's on every argument that the
    // chroma filter uses (every stride-th one, from the first); a report line.
    // Progress is (batches done, batches). Throws KQError.io when the device cannot
    // run the check.
    std::string expCheck(uint32_t stride = 1, const std::function<void(int, int)>& progress = {});

    // The processor codec's stage profiling, on for the rest of the process.
    static void enableCPUProfile();
    static std::array<double, 8> takeCPUProfile();
    // The codec's rate search for every later encode: warm start from the
    // previous precinct, and a check against the exact search.
    static void setRateSearch(bool warm, bool check);

    // Test hooks: the n-th device submission (buffer creation) from now on fails (0: none).
    void failSubmissionAfter(int n);
    void failAllocationAfter(int n);

    ~TicoGPU();
    TicoGPU(const TicoGPU&) = delete;
    TicoGPU& operator=(const TicoGPU&) = delete;

    struct Impl;

private:
    TicoGPU();
    std::unique_ptr<Impl> impl_;
};

} // namespace kq
