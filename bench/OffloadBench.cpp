// Verified card offload against the shell's copy, sync, cache drop and
// sha256sum on the same disk, and the raw speed of SHA-256.
// KQ_BENCH_OFFLOAD_MB sets the file size (default 256).
#include "platform/Sha256.hpp"
#include "raw/Offload.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Unset, non-numeric, zero and negative values all fall back to 256; the shift turns MiB into
// bytes, so 256 gives 268435456.
size_t offloadBytes() {
    const char* mb = std::getenv("KQ_BENCH_OFFLOAD_MB");
    return size_t(mb && std::atol(mb) > 0 ? std::atol(mb) : 256) << 20;
}

double seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Drops one file's cached pages, so the next read comes from the disk.
void dropCache(const fs::path& file) { run("dd if='" + file.string() + "' iflag=nocache count=0 status=none"); }

// Times both copies within one iteration, so the comparison is in the counters, not in the
// iteration time, which also includes the removals and cache drops.
void BM_OffloadVersusShell(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("kqbench-offload-" + std::to_string(::getpid()));
    fs::create_directories(dir / "card");
    const fs::path source = dir / "card" / "A001.NEV";
    {
        std::vector<char> block(1 << 20);
        // i * 131 alone repeats every 256 bytes as a char; the shifted term moves the pattern on
        // by one every 512 bytes.
        for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + (i >> 9));
        std::ofstream out(source, std::ios::binary);
        for (size_t done = 0; done < offloadBytes(); done += block.size()) {
            // Numbers the block in its first byte, so blocks differ from each other until the
            // count wraps after 256 of them.
            block[0] = char(done >> 20);
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    // Dirty pages cannot be dropped from the cache, so the new file must reach the disk before the
    // first dropCache.
    run("sync");
    double ours = 0, shell = 0;
    for (auto _ : state) {
        fs::remove_all(dir / "ours");
        fs::remove_all(dir / "shell");
        fs::create_directories(dir / "shell");
        dropCache(source);
        auto t0 = std::chrono::steady_clock::now();
        auto result = kq::Offload::copyVerified(source, dir / "ours");
        ours += seconds(t0);
        benchmark::DoNotOptimize(result);

        // The first copy has just read the source; without a second drop, cp would read it from
        // memory.
        dropCache(source);
        const std::string copy = (dir / "shell" / "A001.NEV").string();
        t0 = std::chrono::steady_clock::now();
        // The sync and the cache drop make sha256sum read the copy back from the disk; && ends the
        // chain at the first step that fails.
        run("cp '" + source.string() + "' '" + copy + "' && sync && dd if='" + copy +
            "' iflag=nocache count=0 status=none && sha256sum '" + copy + "' >/dev/null");
        shell += seconds(t0);
    }
    const double n = double(state.iterations());
    state.counters["MB"] = double(offloadBytes() >> 20);
    state.counters["offload_s"] = ours / n;
    state.counters["shell_s"] = shell / n;
    // Below 1 the offload is faster than the shell.
    state.counters["ratio"] = ours / shell;
    fs::remove_all(dir);
}
BENCHMARK(BM_OffloadVersusShell)->Iterations(3)->Unit(benchmark::kSecond);

void BM_Sha256(benchmark::State& state) {
    std::vector<char> data(64 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + (i >> 11));
    for (auto _ : state) {
        kq::Sha256 digest;
        digest.update(data.data(), data.size());
        benchmark::DoNotOptimize(digest.finishHex());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

} // namespace
