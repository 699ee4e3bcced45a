// HEVC Main10 encoding of UHD frames through the writer, on every thread x265
// takes, in frames per second: the export's default preset and two others for
// comparison. Each run writes a whole movie (header, frames, flush, sync and
// rename). KQ_BENCH_HEVC_FRAMES sets the frames per movie (default 48).
#include "develop/HEVCWriter.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int width = 3840, height = 2160;
const char* const presets[] = {"superfast", "ultrafast", "veryfast"};

int movieFrames() {
    const char* n = std::getenv("KQ_BENCH_HEVC_FRAMES");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 48;
}

// Planes of a frame like a graded picture: smooth ramps, a moving bar and grain.
std::vector<std::vector<uint16_t>> picture(int index) {
    std::vector<std::vector<uint16_t>> planes(3);
    uint32_t seed = 12345u + uint32_t(index);
    auto grain = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return int(seed >> 29) - 4;
    };
    for (int p = 0; p < 3; ++p) {
        const int w = p ? width / 2 : width, h = p ? height / 2 : height;
        planes[size_t(p)].resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = p ? 512 + (x - w / 2) / 16 * (p == 1 ? 1 : -1) : 64 + 700 * x / w + 100 * y / h;
                if (!p && (x + index * 24) % 640 < 80) v += 120;
                planes[size_t(p)][size_t(y) * size_t(w) + size_t(x)] = uint16_t(std::clamp(v + grain(), 64, 940));
            }
    }
    return planes;
}

void BM_HEVCEncodeUHD(benchmark::State& state) {
    const char* preset = presets[state.range(0)];
    state.SetLabel(preset);
    const int frames = movieFrames();
    std::vector<std::vector<std::vector<uint16_t>>> pictures;
    for (int i = 0; i < 4; ++i) pictures.push_back(picture(i));
    const fs::path dir = fs::temp_directory_path() / ("kqbench-hevc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // One movie of the given frames; the first, short one only warms the process up.
    auto movie = [&](int frames) {
        kq::HEVCWriter writer(dir / "uhd.mov", width, height, 25, 100'000'000, kq::OutputColorSpace::log3g10,
                              std::nullopt, preset);
        writer.start();
        for (int f = 0; f < frames; ++f) {
            kq::PixelBuffer buffer = writer.pixelBufferPool()->make();
            const auto& planes = pictures[size_t(f % 4)];
            for (int p = 0; p < 3; ++p) {
                const int w = buffer.planeWidth(p);
                for (int y = 0; y < buffer.planeHeight(p); ++y)
                    std::memcpy(buffer.plane(p) + size_t(y) * buffer.stride(p), planes[size_t(p)].data() + size_t(y) * size_t(w),
                                size_t(w) * 2);
            }
            writer.append(std::move(buffer));
        }
        writer.finish();
    };
    movie(4);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        movie(frames);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["MB"] = double(fs::file_size(dir / "uhd.mov")) / 1e6;
    }
    state.counters["fps"] = double(frames) * double(state.iterations()) / seconds;
    fs::remove_all(dir);
}

} // namespace

BENCHMARK(BM_HEVCEncodeUHD)->DenseRange(0, 2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
