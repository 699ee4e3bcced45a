#pragma once
// The process-wide GPU transcoder and the codec switches set through it. This
// build has no GPU transcoder: shared() is always absent, so every frame takes
// the processor path whatever enabled() says.
namespace kq {

class TicoGPU {
public:
    // Whether RAW transcodes may use the GPU transcoder. Starts false when
    // KQ_CPU_ONLY is present (with any value), else true; settable at any time
    // before jobs start.
    static bool enabled();
    static void setEnabled(bool on);

    // The shared transcoder, or null when none could be set up.
    static TicoGPU* shared();

    // The processor codec's stage profiling, on for the rest of the process.
    static void enableCPUProfile();
    // The codec's rate search for every later encode: warm start from the
    // previous precinct, and a check against the exact search.
    static void setRateSearch(bool warm, bool check);

private:
    TicoGPU() = default;
};

} // namespace kq
