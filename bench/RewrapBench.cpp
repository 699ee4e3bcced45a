// Lossless rewrap of a clip against cp of the same file on the same disk. The
// rewrap syncs its output before renaming it into place, so the ratio compares
// it with cp followed by a sync of its copy; cp alone is printed as well. Both
// start with the source out of the page cache.
// KQ_BENCH_REWRAP_MB sets the clip size (default 256; the clip is built in memory).
#include "ClipBuilder.hpp"
#include "raw/Rewrap.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

size_t clipMegabytes() {
    const char* mb = std::getenv("KQ_BENCH_REWRAP_MB");
    return size_t(mb && std::atol(mb) > 0 ? std::atol(mb) : 256);
}

double seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(const std::string& command) { return std::system(command.c_str()); }

void dropCache(const fs::path& file) { run("dd if='" + file.string() + "' iflag=nocache count=0 status=none"); }

void BM_RewrapVersusCp(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("kqbench-rewrap-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path source = dir / "A001.R3D";
    {
        // Frames of 1 MiB: a 1024-byte header and the codestream.
        auto spec = kq::test::ClipSpec::camera(kq::RawFlavor::r3dne, int(clipMegabytes()), (1 << 20) - 1024, 8268, 4652);
        spec.audio = kq::test::AudioSpec{};
        kq::test::writeClip(source, spec);
    }
    run("sync");
    const double bytes = double(fs::file_size(source));
    double rewrap = 0, cp = 0, cpSync = 0;
    for (auto _ : state) {
        fs::remove(dir / "A001.NEV");
        fs::remove(dir / "copy.R3D");
        dropCache(source);
        auto t0 = std::chrono::steady_clock::now();
        auto report = kq::Rewrap::run(source, dir / "A001.NEV", kq::RawFlavor::nraw, std::nullopt, false, false);
        rewrap += seconds(t0);
        benchmark::DoNotOptimize(report);

        dropCache(source);
        const std::string copy = (dir / "copy.R3D").string();
        t0 = std::chrono::steady_clock::now();
        run("cp '" + source.string() + "' '" + copy + "'");
        cp += seconds(t0);
        run("sync '" + copy + "'");
        cpSync += seconds(t0);
    }
    const double n = double(state.iterations());
    state.counters["MB"] = bytes / 1e6;
    state.counters["rewrap_MBps"] = bytes / 1e6 / (rewrap / n);
    state.counters["cp_MBps"] = bytes / 1e6 / (cp / n);
    state.counters["cp_sync_MBps"] = bytes / 1e6 / (cpSync / n);
    state.counters["ratio"] = cpSync / rewrap;  // rewrap throughput over that of cp and sync
    fs::remove_all(dir);
}
BENCHMARK(BM_RewrapVersusCp)->Iterations(3)->Unit(benchmark::kSecond);

} // namespace
