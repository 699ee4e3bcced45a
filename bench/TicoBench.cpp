// Codec speed on an 8K-size frame (planes 4128 x 2322, four planes) of smooth
// gradients with sensor-like noise at 14 bits. Reported as samples and frames per
// second. The GPU transcode runs on the first GPU
// OpenCL device, or with KQ_GPU_ALLOW_CPU=1 on a processor one (PoCL), where the
// figure shows that the path works and what it costs there, not a GPU's speed.
#include "codec/TicoGPU.hpp"
#include "tico.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kW = 4128, kRows = 2322;
// Samples of all four planes together: 4128 x 2322 x 4 = 38,340,864. It sets the rate counters
// and, at two bytes a sample, the size of the output buffers.
constexpr int64_t kSamples = int64_t(kW) * kRows * 4;

// Builds by hand just the header segments that tico_parse_header needs for an encoder template; no
// coded data follows them. Multi-byte fields are big-endian, and each segment length counts its
// own two bytes but not the marker: 0x12 = 18 covers the length, 15 letters and the closing zero.
std::vector<uint8_t> header() {
    std::vector<uint8_t> h = {0xFF, 0x10, 0xFF, 0x50, 0x00, 0x12};
    for (char c : std::string_view("CONTACT_INTOPIX")) h.push_back(uint8_t(c));
    h.push_back(0);
    // Offset 22 here: 6 bytes of markers and length, 15 letters, one zero. The fields below are
    // addressed from it, so anything inserted above moves them along.
    const size_t pih = h.size();
    h.resize(pih + 28, 0);
    h[pih] = 0xFF;
    h[pih + 1] = 0x12;
    // Low byte of the segment length: 26 plus the two marker bytes makes the 28 bytes added above.
    h[pih + 3] = 26;
    // Sizes are those of the Bayer picture, twice the plane's each way: 8256 is 0x2040 and is
    // stored as 0x20, 0x40; 4644 is 0x1224.
    h[pih + 12] = uint8_t((2 * kW) >> 8);
    h[pih + 13] = uint8_t(2 * kW);
    h[pih + 14] = uint8_t((2 * kRows) >> 8);
    h[pih + 15] = uint8_t(2 * kRows);
    h[pih + 27] = 0x10;  // uniform quantiser
    // Length 0x34 = 52: two bytes for itself and 25 pairs of two, so it must change with the gains
    // table.
    const uint8_t wgt[4] = {0xFF, 0x14, 0x00, 0x34};
    h.insert(h.end(), wgt, wgt + 4);
    // Coarser truncation towards the finer bands and the difference planes.
    const uint8_t gains[25] = {6, 5, 5, 4, 3, 2, 5, 4, 4, 3, 2, 1, 2, 5, 4, 4, 3, 2, 1, 2, 0, 1, 0, 1, 0};
    for (int i = 0; i < 25; ++i) {
        // Each gain is followed by its own index, which gives every entry a different second value
        // from 0 to 24.
        h.push_back(gains[i]);
        h.push_back(uint8_t(i));
    }
    return h;
}

// The input that all benchmarks share: the header template, the synthetic planes and their
// codestream. The constructor fills them in that order because the encode needs both of the
// others.
struct Frame {
    tico_header tpl{};
    tico_planes* planes = nullptr;
    std::vector<uint8_t> cs;
    Frame() {
        const std::vector<uint8_t> h = header();
        tico_parse_header(h.data(), h.size(), &tpl);
        planes = tico_planes_alloc(kW, kRows);
        // A fixed seed, so that runs of the same build code the same noise and their figures can
        // be compared.
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 24.0f);
        for (int k = 0; k < 4; ++k)
            for (int y = 0; y < kRows; ++y)
                for (int x = 0; x < kW; ++x) {
                    const double u = double(x) / kW, v = double(y) / kRows;
                    // Plane 0 carries the picture, rising from 800 in the top left corner to about
                    // 8830 in the opposite one. The other three swing by 900 around 8192, the
                    // middle of the 14-bit range, each with its phase shifted by k.
                    const double base = k == 0 ? 800 + 7000 * u * v + 2500 * std::sin(6.0 * u + 3.0 * v)
                                               : 8192 + 900 * std::cos(4.0 * u - 2.0 * v + k);
                    const int s = int(std::lround(base + noise(rng)));
                    // The noise has no bound of its own, so the clamp keeps each sample within 14
                    // bits before it is narrowed.
                    planes->p[k][size_t(y) * kW + size_t(x)] = uint16_t(std::clamp(s, 0, 16383));
                }
        cs.resize(size_t(kSamples) * 2);
        const tico_rc rc{0, 5, 8, 0, 0, 0};
        // The encode runs before the resize it feeds, so it sees the full buffer; the vector is
        // then cut to the bytes written. Thread count 0 means all threads.
        cs.resize(tico_encode(planes, &tpl, &rc, cs.data(), cs.size(), 0));
    }
};

// Built on the first call and kept for the process. Each benchmark calls it ahead of its timed
// loop, so the cost of building stays out of the figures.
const Frame& frame() {
    static const Frame f;
    return f;
}

int threadsOf(const benchmark::State& state) { return int(state.range(0)); }

// The same counters for every step, so that one machine-readable report holds them all.
void report(benchmark::State& state, size_t bytes) {
    // An invariant rate is multiplied by the iterations and divided by the time, so the samples of
    // a single frame are given here. The byte count below is a plain value.
    state.counters["samples/s"] = benchmark::Counter(double(kSamples), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["frames/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = double(bytes);
}

void BM_Decode(benchmark::State& state) {
    const Frame& f = frame();
    tico_header hd;
    tico_parse_header(f.cs.data(), f.cs.size(), &hd);
    // A precinct spans two plane rows, so 1161 of them make the 2322 rows.
    tico_planes* out = tico_planes_alloc(hd.w, 2 * hd.nprec);
    tico_decode(f.cs.data(), f.cs.size(), &hd, out, threadsOf(state));  // working memory in place
    for (auto _ : state)
        if (tico_decode(f.cs.data(), f.cs.size(), &hd, out, threadsOf(state)) != 0) state.SkipWithError("decode failed");
    tico_planes_free(out);
    report(state, f.cs.size());
}

// Times the encode of the shared planes under the given rate control. A result of 0 bytes counts
// as failure.
void encodeWith(benchmark::State& state, const tico_rc& rc) {
    const Frame& f = frame();
    std::vector<uint8_t> out(size_t(kSamples) * 2);
    // One untimed encode first, so that the loop does not pay for first-use setup.
    uint64_t n = tico_encode(f.planes, &f.tpl, &rc, out.data(), out.size(), threadsOf(state));
    for (auto _ : state)
        if ((n = tico_encode(f.planes, &f.tpl, &rc, out.data(), out.size(), threadsOf(state))) == 0)
            state.SkipWithError("encode failed");
    report(state, size_t(n));
}

void BM_EncodeQuality(benchmark::State& state) { encodeWith(state, tico_rc{0, 5, 8, 0, 0, 0}); }

// 12:1 against 12-bit Bayer data: a quarter of a 4-row Bayer strip per precinct.
void BM_EncodeBitrate(benchmark::State& state) { encodeWith(state, tico_rc{1, 0, 0, 2 * kW * 4 * 12 / 12 / 8, 0, 25}); }

// Decode and encode back to back through one set of planes, with the decoded stream's own header
// as the encoder's template.
void BM_Transcode(benchmark::State& state) {
    const Frame& f = frame();
    tico_header hd;
    tico_parse_header(f.cs.data(), f.cs.size(), &hd);
    tico_planes* planes = tico_planes_alloc(hd.w, 2 * hd.nprec);
    std::vector<uint8_t> out(size_t(kSamples) * 2);
    const tico_rc rc{0, 6, 16, 0, 0, 0};
    // An untimed pass through both halves, as in the single-step benchmarks.
    tico_decode(f.cs.data(), f.cs.size(), &hd, planes, threadsOf(state));
    uint64_t n = tico_encode(planes, &hd, &rc, out.data(), out.size(), threadsOf(state));
    for (auto _ : state) {
        if (tico_decode(f.cs.data(), f.cs.size(), &hd, planes, threadsOf(state)) != 0) state.SkipWithError("decode failed");
        n = tico_encode(planes, &hd, &rc, out.data(), out.size(), threadsOf(state));
    }
    tico_planes_free(planes);
    report(state, size_t(n));
}

// Times the GPU path only after its output has matched the processor's byte for byte. The device
// check comes first, so a machine without one does not build the frame.
void BM_TranscodeGPU(benchmark::State& state) {
    kq::TicoGPU* gpu = kq::TicoGPU::shared();
    if (!gpu) {
        state.SkipWithError("no OpenCL device (KQ_GPU_ALLOW_CPU=1 allows a processor one)");
        return;
    }
    const Frame& f = frame();
    tico_header hd;
    tico_parse_header(f.cs.data(), f.cs.size(), &hd);
    const tico_rc rc{0, 6, 16, 0, 0, 0};
    std::vector<uint8_t> want(size_t(kSamples) * 2), out(size_t(kSamples) * 2);
    tico_planes* planes = tico_planes_alloc(hd.w, 2 * hd.nprec);
    tico_decode(f.cs.data(), f.cs.size(), &hd, planes, 0);
    // The processor's result, cut to its real length, is the reference for the comparison below.
    want.resize(tico_encode(planes, &hd, &rc, want.data(), want.size(), 0));
    tico_planes_free(planes);
    auto transcode = [&] {
        return gpu->transcode(f.cs.data(), f.cs.size(), hd, hd.w, 2 * hd.nprec, hd, rc, out.data(), out.size(),
                              threadsOf(state), nullptr, 0, nullptr);
    };
    uint64_t n = transcode();  // contexts and tables in place
    // The length is compared first: out keeps its full size, and equal lengths also keep the byte
    // comparison inside it. Only this untimed result is checked, not those of the loop.
    if (n != want.size() || !std::equal(want.begin(), want.end(), out.begin())) {
        state.SkipWithError("GPU bytes differ from the processor's");
        return;
    }
    for (auto _ : state) n = transcode();
    report(state, size_t(n));
}

void threadArgs(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    // hardware_concurrency may return 0 when the count is unknown; that becomes 1, and the second
    // run is left out instead of repeating the first.
    const int all = int(std::max(1u, std::thread::hardware_concurrency()));
    if (all > 1) b->Arg(all);
    // Wall time is what counts here: the work is spread over other threads or the GPU, which the
    // calling thread's processor time would not show.
    b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

}  // namespace

BENCHMARK(BM_Decode)->Apply(threadArgs);
BENCHMARK(BM_EncodeQuality)->Apply(threadArgs);
BENCHMARK(BM_EncodeBitrate)->Apply(threadArgs);
BENCHMARK(BM_Transcode)->Apply(threadArgs);
BENCHMARK(BM_TranscodeGPU)->Apply(threadArgs);
