// The H.265 export against libx265 alone on the same frames: each case exports a
// clip with the default settings but its output size and bit rate, exports it once
// more untimed to capture the pictures the export hands to libx265, then has
// kqbench-x265 encode those very pictures with nothing but libx265 (the same preset,
// size, bit rate and key-frame interval, x265's own threading) in a process of its
// own. The pictures of the movie the export wrote would not do: decoded, they lack
// the noise the coding removed, and libx265 spends about a tenth less processor
// time on them.
// Reported: both wall times and their ratio, both processor times (all threads; on
// a busy machine they show what the wall times cannot) and their ratio, the export's
// peak resident memory and what libx265 alone adds to its process (beyond the
// pictures it is given). `scripts/bench h265` makes the clips (tools/kqsample),
// points KQ_BENCH_H265_CLIPS at their folder and runs each case in a fresh process,
// so that no case's leftovers count toward another's time or peak.
#include "develop/H265Job.hpp"
#include "platform/Files.hpp"
#include "platform/System.hpp"

#include "Measure.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <malloc.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

using namespace kq;
using namespace kq::bench;
namespace fs = std::filesystem;

namespace {

// The capturing export's pictures as it hands them to libx265: their file (null
// while nothing captures) and size.
struct Capture {
    FILE* file = nullptr;
    int width = 0, height = 0;
} g_capture;

} // namespace

// Stands in for FFmpeg's own, which it calls: the export's writer reaches libx265
// through it, so the pictures are captured exactly as libx265 receives them.
extern "C" int avcodec_send_frame(AVCodecContext* codec, const AVFrame* frame) {
    using Send = int (*)(AVCodecContext*, const AVFrame*);
    static const auto send = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "avcodec_send_frame"));
    if (g_capture.file && frame && codec->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (frame->format != AV_PIX_FMT_YUV420P10LE) return AVERROR(EINVAL);
        g_capture.width = frame->width;
        g_capture.height = frame->height;
        for (int p = 0; p < 3; ++p) {
            const int w = p ? (frame->width + 1) / 2 : frame->width, h = p ? (frame->height + 1) / 2 : frame->height;
            for (int y = 0; y < h; ++y)
                if (std::fwrite(frame->data[p] + ptrdiff_t(y) * frame->linesize[p], 2, size_t(w), g_capture.file) !=
                    size_t(w))
                    return AVERROR(EIO);
        }
    }
    return send(codec, frame);
}

namespace {

struct Case {
    const char* label;
    const char* clip;  // in KQ_BENCH_H265_CLIPS
    OutputResolution resolution;
    double mbps;
};

const Case cases[] = {
    {"2K->HD", "2k.NEV", OutputResolution::hd, 20},
    {"UHD->HD", "uhd.NEV", OutputResolution::hd, 20},
    {"UHD->UHD", "uhd.NEV", OutputResolution::uhd, 100},
    {"8K->UHD", "8k.NEV", OutputResolution::uhd, 100},
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Seconds {
    double wall = 0;
    double processor = 0;
};

struct Bare {
    Seconds seconds;
    long long peak = 0;  // bytes beyond the pictures
};

// libx265 alone on the captured pictures, run by kqbench-x265 (beside this program)
// in a fresh process.
Bare bareX265(const fs::path& pictures, int width, int height, double fps, long long bitsPerSecond) {
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "kqbench-x265").string();
    std::vector<std::string> args{program,
                                  pictures.string(),
                                  std::to_string(width),
                                  std::to_string(height),
                                  std::to_string(fps),
                                  std::to_string(bitsPerSecond)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; spawned == 0 && (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program + " failed");
    Bare bare;
    if (std::sscanf(text.c_str(), "%lf %lf %lld", &bare.seconds.wall, &bare.seconds.processor, &bare.peak) != 3)
        throw std::runtime_error(program + ": " + text);
    return bare;
}

void BM_H265Export(benchmark::State& state) {
    const Case& c = cases[state.range(0)];
    state.SetLabel(c.label);
    const char* folder = std::getenv("KQ_BENCH_H265_CLIPS");
    if (!folder || !fs::exists(fs::path(folder) / c.clip)) {
        state.SkipWithError("no clips: run scripts/bench h265");
        return;
    }
    const ClipInfo clip = NikonRaw::info(fs::path(folder) / c.clip);
    H265Settings settings;
    settings.resolution = c.resolution;
    settings.megabitsPerSecond = c.mbps;
    const fs::path out = fs::temp_directory_path() / ("kqbench-h265-" + platform::newUUID() + ".mov");
    const fs::path pictures = fs::path(out).replace_extension(".yuv");
    Seconds exported;
    Bare bare;
    long long peak = 0;
    for (auto _ : state) {
        std::error_code ignored;
        try {
            resetPeak();
            H265Job job(clip, settings, out);
            const auto start = std::chrono::steady_clock::now();
            const double processorStart = processorSeconds();
            const H265Report report = job.run();
            exported = {secondsSince(start), processorSeconds() - processorStart};
            peak = statusBytes("VmHWM:");
            state.counters["frames"] = report.frames;
            fs::remove(out, ignored);

            g_capture.file = std::fopen(pictures.c_str(), "wb");
            if (!g_capture.file) throw std::runtime_error("cannot write " + pictures.string());
            H265Job(clip, settings, out).run();
            const bool written = std::fclose(std::exchange(g_capture.file, nullptr)) == 0;
            if (!written) throw std::runtime_error("cannot write " + pictures.string());
            // glibc keeps what the exports freed (1.9 GB at UHD) for this process to
            // use again; held here, it slowed libx265 alone by a fifth on this machine.
            malloc_trim(0);
            bare = bareX265(pictures, g_capture.width, g_capture.height, clip.fps, (long long)(c.mbps * 1e6));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        if (g_capture.file) std::fclose(std::exchange(g_capture.file, nullptr));
        fs::remove(out, ignored);
        fs::remove(pictures, ignored);
    }
    state.counters["export_s"] = exported.wall;
    state.counters["x265_s"] = bare.seconds.wall;
    state.counters["ratio"] = exported.wall / bare.seconds.wall;
    state.counters["export_cpu_s"] = exported.processor;
    state.counters["x265_cpu_s"] = bare.seconds.processor;
    state.counters["cpu_ratio"] = exported.processor / bare.seconds.processor;
    state.counters["peak_MB"] = double(peak) / 1e6;
    state.counters["x265_MB"] = double(bare.peak) / 1e6;
}

} // namespace

BENCHMARK(BM_H265Export)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
