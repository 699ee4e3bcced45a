// Development of one UHD-Bayer frame (planes of 1920 × 1080) through the R3D bridge's
// engine, in ms per frame: decimation 2 (plane size), 1 (resampled to the Bayer size)
// and 4, in Log3G10 and in Rec.709 with its look.
#include "EncodedClip.hpp"
#include "TestSupport.hpp"
#include "develop/Decoder.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace kq;

const std::filesystem::path& clip() {
    static const test::TempDir dir;
    static const std::filesystem::path path = [] {
        const std::filesystem::path p = dir / "A001.R3D";
        test::writeClip(p, test::encodedClip(RawFlavor::r3dne, 1, 3840, 2160));
        return p;
    }();
    return path;
}

void BM_Develop(benchmark::State& state) {
    REDDecoder decoder(clip());
    DecodeSettings s;
    s.decimation = int(state.range(0));
    s.colorSpace = state.range(1) ? OutputColorSpace::rec709 : OutputColorSpace::log3g10;
    HalfFrame frame;
    for (auto _ : state) {
        decoder.decode(0, s, frame);
        benchmark::DoNotOptimize(frame.pixels.data());
    }
}

} // namespace

BENCHMARK(BM_Develop)->ArgsProduct({{2, 1, 4}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
