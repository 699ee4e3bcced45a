// The H.265 export against libx265 alone on the same frames: each case exports a
// clip with the default settings but its output size and bit rate, then encodes
// the frames of the movie it wrote once more with nothing but libx265 (the same
// preset, size, bit rate and key-frame interval, x265's own threading), in the
// same run. Reported: both wall times and their ratio, both processor times (all
// threads; on a busy machine they show what the wall times cannot) and their
// ratio, the export's peak resident memory and what libx265 alone adds to the
// process (beyond the decoded frames it is given). The clips come from
// tools/kqsample; `scripts/bench h265` makes them and points KQ_BENCH_H265_CLIPS
// at their folder.
#include "develop/H265Job.hpp"
#include "develop/HEVCWriter.hpp"
#include "platform/Files.hpp"
#include "platform/System.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace kq;
namespace fs = std::filesystem;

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

// Processor seconds of every thread of the process so far.
double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long long statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::char_traits<char>::length(field)) * 1024;
    return -1;
}

// Makes the current resident size the new peak.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(what);
}

// Every picture of the movie's video track, decoded.
std::vector<Frame> decodeMovie(const fs::path& movie) {
    AVFormatContext* format = nullptr;
    check(avformat_open_input(&format, movie.c_str(), nullptr, nullptr), "open");
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        format, [](AVFormatContext* f) { avformat_close_input(&f); });
    check(avformat_find_stream_info(format, nullptr), "stream info");
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    check(stream, "video stream");
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    check(avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar), "parameters");
    check(avcodec_open2(decoder.get(), codec, nullptr), "decoder");
    std::vector<Frame> frames;
    AVPacket* packet = av_packet_alloc();
    auto receive = [&] {
        for (Frame f(av_frame_alloc()); avcodec_receive_frame(decoder.get(), f.get()) == 0; f.reset(av_frame_alloc()))
            frames.push_back(std::move(f));
    };
    while (av_read_frame(format, packet) == 0) {
        if (packet->stream_index == stream) check(avcodec_send_packet(decoder.get(), packet), "decode");
        av_packet_unref(packet);
        receive();
    }
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    av_packet_free(&packet);
    return frames;
}

struct Seconds {
    double wall = 0;
    double processor = 0;
};

// The time libx265 alone takes for the pictures, as the writer sets it up.
Seconds bareX265(const std::vector<Frame>& frames, double fps, long long bitsPerSecond) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> encoder(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    AVCodecContext* c = encoder.get();
    c->width = frames.front()->width;
    c->height = frames.front()->height;
    c->pix_fmt = AV_PIX_FMT_YUV420P10LE;
    c->time_base = AVRational{1, int(std::lround(fps * 100))};
    c->framerate = AVRational{int(std::lround(fps)), 1};
    c->bit_rate = bitsPerSecond;
    c->gop_size = int(std::lround(fps));
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->thread_count = 0;  // x265's own choice of frame threads, as the ffmpeg tool leaves it
    av_opt_set(c->priv_data, "preset", std::string(HEVCWriter::defaultPreset).c_str(), 0);
    av_opt_set(c->priv_data, "profile", "main10", 0);
    av_opt_set(c->priv_data, "x265-params", "log-level=error:b-pyramid=1", 0);
    check(avcodec_open2(c, codec, nullptr), "libx265");
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(c, packet) == 0) av_packet_unref(packet);
    };
    const auto start = std::chrono::steady_clock::now();
    const double processorStart = processorSeconds();
    int64_t pts = 0;
    for (const Frame& f : frames) {
        f->pts = pts;
        pts += 100;
        f->pict_type = AV_PICTURE_TYPE_NONE;
        check(avcodec_send_frame(c, f.get()), "encode");
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    const Seconds seconds{secondsSince(start), processorSeconds() - processorStart};
    av_packet_free(&packet);
    return seconds;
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
    Seconds exported, bare;
    long long peak = 0, barePeak = 0;
    for (auto _ : state) {
        resetPeak();
        H265Job job(clip, settings, out);
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = processorSeconds();
        const H265Report report = job.run();
        exported = {secondsSince(start), processorSeconds() - processorStart};
        peak = statusBytes("VmHWM:");
        state.counters["frames"] = report.frames;
        const std::vector<Frame> frames = decodeMovie(out);
        resetPeak();
        const long long held = statusBytes("VmRSS:");
        bare = bareX265(frames, clip.fps, (long long)(c.mbps * 1e6));
        barePeak = statusBytes("VmHWM:") - held;
        std::error_code ignored;
        fs::remove(out, ignored);
    }
    state.counters["export_s"] = exported.wall;
    state.counters["x265_s"] = bare.wall;
    state.counters["ratio"] = exported.wall / bare.wall;
    state.counters["export_cpu_s"] = exported.processor;
    state.counters["x265_cpu_s"] = bare.processor;
    state.counters["cpu_ratio"] = exported.processor / bare.processor;
    state.counters["peak_MB"] = double(peak) / 1e6;
    state.counters["x265_MB"] = double(barePeak) / 1e6;
}

} // namespace

BENCHMARK(BM_H265Export)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
