// Plane processing and preview on one 8K frame (four planes of 4128 × 2322), in ms per
// frame; the argument is the thread count (0: all processors).
#include "tico.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int32_t kW = 4128, kRows = 2322;

// Smooth gradients with sensor-like noise, so that the filters meet realistic weights.
struct Frame {
    // Owns the samples; planes only points into them, so any copy of a Frame must be bound again.
    std::array<std::vector<uint16_t>, 4> data;
    tico_planes planes{};

    explicit Frame(uint32_t seed) {
        // Plane 0 sits around 8058 and the others around 8192; with shade within ±400 and noise
        // within ±20, every sample fits in 16 bits without clamping.
        const int centre[4] = {7158 + 900, 8192, 8192, 8192};
        for (int k = 0; k < 4; ++k) {
            auto& d = data[size_t(k)];
            d.resize(size_t(kW) * kRows);
            for (int32_t y = 0; y < kRows; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    seed = seed * 1664525u + 1013904223u;
                    // Takes the generator's upper bits, as the low bits of a power-of-two modulus
                    // repeat quickly; % 41 - 20 gives -20 to 20.
                    const int noise = int((seed >> 16) % 41) - 20;
                    const int shade = int(400.0 * std::sin(x * 0.003 + k) * std::cos(y * 0.004));
                    d[size_t(y) * kW + size_t(x)] = uint16_t(centre[k] + shade + noise);
                }
        }
        bind();
    }
    // A default copy would leave planes pointing into the other frame's vectors, so stages would
    // alter that frame or read freed memory.
    Frame(const Frame& o) : data(o.data) { bind(); }
    Frame& operator=(const Frame& o) {
        data = o.data;
        bind();
        return *this;
    }
    void bind() {
        planes.w = kW;
        planes.rows = kRows;
        for (size_t k = 0; k < 4; ++k) planes.p[k] = data[k].data();
    }
};

const Frame& source() {
    static const Frame f(1);
    return f;
}

// Has the gradients of source() with other noise, as a second exposure of a still scene would.
const Frame& previous() {
    static const Frame f(2);
    return f;
}

// Runs an in-place stage on a fresh copy of the frame each time.
template <class Stage> void inPlace(benchmark::State& state, Stage stage) {
    const int threads = int(state.range(0));
    // Builds the static frame now, so that a stage that uses it does not pay for that inside the
    // timed loop.
    previous();
    Frame work = source();
    for (auto _ : state) {
        state.PauseTiming();
        // The stage overwrites its input; without a fresh copy, later iterations would work on
        // planes already processed. The copy is made while timing is paused.
        work = source();
        state.ResumeTiming();
        stage(&work.planes, threads);
    }
}

void resampleUhd(benchmark::State& state) {
    const int threads = int(state.range(0));
    // Close to half the source in each direction: 4128 / 2070 and 2322 / 1165 are both about 1.99.
    const int32_t dw = 2070, dh = 1165;  // UHD from an 8K source
    std::vector<uint16_t> out(size_t(dw) * dh);
    // Builds the static frame before timing starts; the previews do the same.
    source();
    for (auto _ : state)
        for (int k = 0; k < 4; ++k) tico_resample(source().planes.p[k], kW, kRows, out.data(), dw, dh, threads);
}

// The stage ignores its thread argument, which is why this one is registered for a single thread
// only.
void gain(benchmark::State& state) {
    inPlace(state, [](tico_planes* p, int) { tico_apply_gain(p, 7158, 10253, 2.0); });
}

void spatial50(benchmark::State& state) {
    inPlace(state, [](tico_planes* p, int t) { tico_denoise(p, nullptr, 50, 0, t); });
}

void spatial80(benchmark::State& state) {
    inPlace(state, [](tico_planes* p, int t) { tico_denoise(p, nullptr, 80, 0, t); });
}

void spatialTemporal(benchmark::State& state) {
    inPlace(state, [](tico_planes* p, int t) { tico_denoise(p, &previous().planes, 50, 30, t); });
}

void chroma60(benchmark::State& state) {
    inPlace(state, [](tico_planes* p, int t) { tico_chroma_denoise(p, 60, t); });
}

void preview(benchmark::State& state) {
    const int threads = int(state.range(0));
    const float matrix[9] = {1.6f, -0.4f, -0.2f, -0.3f, 1.5f, -0.2f, 0.0f, -0.5f, 1.5f};
    // Four bytes for each sample position of a plane, about 38 MB, allocated once so that the loop
    // does not time it.
    std::vector<uint8_t> rgba(size_t(kW) * kRows * 4);
    source();
    for (auto _ : state)
        tico_preview_rgba_ex(&source().planes, 7158, matrix, nullptr, 2, 0, rgba.data(), threads, 1.8f, 1.5f, 2.0f);
}

void previewLut(benchmark::State& state) {
    const int threads = int(state.range(0));
    const float matrix[9] = {1.6f, -0.4f, -0.2f, -0.3f, 1.5f, -0.2f, 0.0f, -0.5f, 1.5f};
    const int n = 33;
    std::vector<float> lut;
    // Red varies fastest and blue slowest, so the node (r, g, b) starts at ((b * 33 + g) * 33 + r)
    // * 3. Each channel gets its own coordinate raised to 0.9: node 16 of 0 to 32 is 0.5 and
    // becomes about 0.54.
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r)
                for (int v : {r, g, b}) lut.push_back(std::pow(float(v) / float(n - 1), 0.9f));
    std::vector<uint8_t> rgba(size_t(kW) * kRows * 4);
    source();
    for (auto _ : state)
        tico_preview_rgba_lut(&source().planes, 7158, matrix, nullptr, 4, 0, lut.data(), n, 1.8f, 1.5f, 2.0f,
                              rgba.data(), threads);
}

// Runs each case on one thread and then on all processors. Wall time is needed because the default
// processor time counts only the benchmark's main thread and would miss work done on others.
void threadsAndUnit(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(resampleUhd)->Name("Planes/Resample8KtoUHD")->Apply(threadsAndUnit);
BENCHMARK(gain)->Name("Planes/Gain")->ArgName("threads")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(spatial50)->Name("Planes/Denoise/spatial50")->Apply(threadsAndUnit);
BENCHMARK(spatial80)->Name("Planes/Denoise/spatial80")->Apply(threadsAndUnit);
BENCHMARK(spatialTemporal)->Name("Planes/Denoise/spatial50+temporal30")->Apply(threadsAndUnit);
BENCHMARK(chroma60)->Name("Planes/ChromaDenoise/60")->Apply(threadsAndUnit);
BENCHMARK(preview)->Name("Planes/Preview/filmic")->Apply(threadsAndUnit);
BENCHMARK(previewLut)->Name("Planes/Preview/lut33")->Apply(threadsAndUnit);
