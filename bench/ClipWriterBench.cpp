// The clip writer against cp of the same bytes on the same disk: a clip of large
// samples with interleaved PCM is rewritten with new samples, and the same file
// is copied with cp (alone, and followed by fsync as the writer syncs). The time
// the benchmark's own frame supplier takes to copy each sample is not counted.
// KQ_BENCH_WRITER_MB sets the clip size (default 256).
#include "ClipBuilder.hpp"
#include "TestSupport.hpp"
#include "container/NevWriter.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace kq;
namespace fs = std::filesystem;

namespace {

size_t clipMegabytes() {
    const char* mb = std::getenv("KQ_BENCH_WRITER_MB");
    return size_t(mb && std::atol(mb) > 0 ? std::atol(mb) : 256);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes with every sample a copy of one; supplying adds the time spent making the copies.
uint64_t writeClip(const fs::path& source, const fs::path& destination, const Bytes& sample, double* supplying = nullptr) {
    NevWriter::WriteRequest r;
    r.source = source;
    r.destination = destination;
    r.frame = [&](int) {
        const auto start = std::chrono::steady_clock::now();
        Bytes copy = sample;
        if (supplying) *supplying += secondsSince(start);
        return copy;
    };
    return NevWriter::write(r);
}

void syncFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void BM_ClipWriterVersusCp(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("kqbench-writer-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // 4 MiB samples, as a 6K frame is; the clip is grown to size by the writer itself.
    constexpr size_t sampleBytes = 4 << 20;
    const int frames = int(std::max<size_t>(1, clipMegabytes() / 4));
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, frames, 64);
    spec.audio = test::AudioSpec{};
    const auto small = test::writeClip(dir / "small.NEV", spec);
    const Bytes sample = test::frameSample(test::cameraEntries(RawFlavor::nraw, 6060, 3410),
                                           test::fakeCodestream(6060, 3410, sampleBytes - 1024, 7));
    const fs::path source = dir / "A001.NEV";
    writeClip(small.path, source, sample);
    const double bytes = double(fs::file_size(source));
    ::sync();

    double writer = 0, cp = 0, cpSync = 0, supplying = 0;
    // Each timed run starts on a settled disk: removals and their journal work are synced first.
    auto settle = [&](const fs::path& file) {
        fs::remove(file);
        ::sync();
    };
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        double supplied = 0;
        writeClip(source, dir / "B001.NEV", sample, &supplied);
        const double w = secondsSince(start) - supplied;
        supplying += supplied;
        settle(dir / "B001.NEV");

        start = std::chrono::steady_clock::now();
        auto copied = test::runProgram({"cp", source.string(), (dir / "C001.NEV").string()});
        const double c = secondsSince(start);
        syncFile(dir / "C001.NEV");
        const double cs = secondsSince(start);
        if (!copied || copied->status != 0) state.SkipWithError("cp failed");
        settle(dir / "C001.NEV");

        writer += w, cp += c, cpSync += cs;
        state.SetIterationTime(w);
    }
    const double n = double(state.iterations());
    state.counters["MB"] = bytes / 1e6;
    state.counters["writer_MBps"] = bytes * n / writer / 1e6;
    state.counters["supplier_ms"] = supplying / n * 1e3;
    state.counters["cp_MBps"] = bytes * n / cp / 1e6;
    state.counters["cp_sync_MBps"] = bytes * n / cpSync / 1e6;
    state.counters["ratio_vs_cp"] = cp / writer;
    state.counters["ratio_vs_cp_sync"] = cpSync / writer;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace

BENCHMARK(BM_ClipWriterVersusCp)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
