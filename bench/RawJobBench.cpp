// The RAW job against the bare transcode of the same frames: a clip of
// camera-like frames (recorded at 4:1) is recompressed at the source size to Q4
// with the argument's frames in flight (0: the default, one per processor) and
// the processors shared among them. Reported: the job's frames per second; the
// bare figures of the same frames, nothing read or written: the codec's decode
// and encode of one frame after another on all threads, and the transcode step
// with the job's frames in flight and threads; the ratios; and the job's peak
// resident memory above what the process held before, next to frames in flight
// × (source sample + decoded planes + output sample).
// KQ_BENCH_RAW_SIZE sets the Bayer size (default 2060x1160; 8268x4652 for 8K)
// and KQ_BENCH_RAW_FRAMES the frame count (default 24).
#include "EncodedClip.hpp"

#include "raw/RawJob.hpp"
#include "platform/System.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace kq;
namespace fs = std::filesystem;

namespace {

struct Source {
    int width = 2060, height = 1160, frames = 24;
    fs::path folder;
    ClipInfo clip;
    std::vector<Bytes> codestreams;

    Source() {
        if (const char* size = std::getenv("KQ_BENCH_RAW_SIZE"))
            std::sscanf(size, "%dx%d", &width, &height);
        if (const char* n = std::getenv("KQ_BENCH_RAW_FRAMES")) frames = std::max(1, std::atoi(n));
        folder = fs::temp_directory_path() / ("kqbench-raw-" + platform::newUUID());
        fs::create_directories(folder);
        const tico_rc camera{1, 0, 0, *RawCompression::constantBitrate(4).budget(width), 0, 25};
        const test::ClipSpec spec = test::encodedClip(RawFlavor::nraw, frames, width, height, camera, 0);
        for (const Bytes& s : spec.samples) codestreams.emplace_back(s.begin() + 1024, s.end());
        test::writeClip(folder / "A001.NEV", spec);
        clip = NikonRaw::info(folder / "A001.NEV");
    }
    ~Source() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

const Source& source() {
    static const Source s;
    return s;
}

RawSettings settings(int framesInFlight) {
    RawSettings s;
    s.resolution = OutputResolution::source;
    s.mode = RawCompression::constantQuality(4);
    if (framesInFlight > 0) s.framesInFlight = framesInFlight;
    return s;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The codec alone: decode and encode of each frame in turn, all threads.
double bareFramesPerSecond(const Source& src) {
    tico_header hd{};
    tico_parse_header(src.codestreams[0].data(), src.codestreams[0].size(), &hd);
    test::Planes planes(tico_planes_alloc(hd.w, 2 * hd.nprec));
    Bytes out(size_t(hd.w) * size_t(2 * hd.nprec) * 16 + 1'048'576);
    const auto [q, r] = *RawCompression::qualityQR(4);
    const tico_rc rc{0, q, r, 0, 0, 0};
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& cs : src.codestreams) {
        tico_decode(cs.data(), cs.size(), &hd, planes.get(), 0);
        tico_encode(planes.get(), &hd, &rc, out.data(), out.size(), 0);
    }
    return double(src.codestreams.size()) / secondsSince(start);
}

// Peak resident memory since the last reset, in bytes; the reset makes the
// current size the new peak.
long long peakResident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

long long currentResident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_RawJob(benchmark::State& state) {
    const Source& src = source();
    const RawSettings s = settings(int(state.range(0)));
    const double bare = bareFramesPerSecond(src);
    const double transcodeOnly = RawJob::benchmark(src.clip, s, src.frames);
    double jobSeconds = 0;
    long long peakAbove = 0;
    uint64_t outputBytes = 0;
    for (auto _ : state) {
        const fs::path destination = src.folder / "out" / "A001_Q4.NEV";
        resetPeak();
        const long long before = currentResident();
        const auto start = std::chrono::steady_clock::now();
        outputBytes = RawJob(src.clip, s, destination).run().bytes;
        jobSeconds += secondsSince(start);
        peakAbove = std::max(peakAbove, peakResident() - before);
        fs::remove(destination);
    }
    const double job = double(src.frames) * double(state.iterations()) / jobSeconds;
    const double sample = double(src.clip.fileSize) / src.frames;
    const double planes = double(src.width / 2) * double(2 * ((src.height / 2 + 1) / 2)) * 4 * 2;
    const double output = double(outputBytes) / src.frames;
    const double mb = 1'000'000;
    state.counters["job_fps"] = job;
    state.counters["bare_fps"] = bare;
    state.counters["transcode_fps"] = transcodeOnly;
    state.counters["job/bare"] = job / bare;
    state.counters["job/transcode"] = job / transcodeOnly;
    state.counters["in_flight"] = s.framesInFlight;
    state.counters["peak_MB"] = double(peakAbove) / mb;
    state.counters["bound_MB"] = s.framesInFlight * (sample + planes + output) / mb;
}

} // namespace

BENCHMARK(BM_RawJob)->ArgName("inflight")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
