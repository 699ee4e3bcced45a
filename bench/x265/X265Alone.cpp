// libx265 alone, as the H.265 export benchmark compares it: reads the pictures the
// export handed to libx265, then encodes them with nothing but libx265 (the export's
// preset, bit rate and key-frame interval, x265's own threading) in this fresh
// process, so that nothing another encoder left in the process's memory helps it.
//   kqbench-x265 <pictures> <width> <height> <fps> <bits per second>
// where pictures holds 10-bit 4:2:0 pictures back to back (each plane's rows
// unpadded, little-endian samples); prints "<wall s> <processor s> <peak bytes
// beyond the pictures>".
#include "develop/HEVCWriter.hpp"

#include "../Measure.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(what);
}

// Every picture of the file, each in a frame of its own.
std::vector<Frame> readPictures(const char* path, int width, int height) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
    if (!file) throw std::runtime_error("cannot open");
    std::vector<Frame> frames;
    for (;;) {
        Frame f(av_frame_alloc());
        if (!f) throw std::bad_alloc();
        f->width = width;
        f->height = height;
        f->format = AV_PIX_FMT_YUV420P10LE;
        check(av_frame_get_buffer(f.get(), 0), "picture memory");
        for (int p = 0; p < 3; ++p) {
            const int w = p ? (width + 1) / 2 : width, h = p ? (height + 1) / 2 : height;
            for (int y = 0; y < h; ++y) {
                const size_t read = std::fread(f->data[p] + ptrdiff_t(y) * f->linesize[p], 2, size_t(w), file.get());
                if (read == 0 && p == 0 && y == 0 && std::feof(file.get())) {
                    if (frames.empty()) throw std::runtime_error("no pictures");
                    return frames;
                }
                if (read != size_t(w)) throw std::runtime_error("the last picture is cut short");
            }
        }
        frames.push_back(std::move(f));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: kqbench-x265 <pictures> <width> <height> <fps> <bits per second>\n");
        return 2;
    }
    try {
        const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
        const double fps = std::atof(argv[4]);
        if (width <= 0 || height <= 0 || !(fps > 0)) throw std::runtime_error("bad size or rate");
        const std::vector<Frame> frames = readPictures(argv[1], width, height);
        kq::bench::resetPeak();
        const long long held = kq::bench::statusBytes("VmRSS:");

        const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
        std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> encoder(
            avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
        AVCodecContext* c = encoder.get();
        c->width = width;
        c->height = height;
        c->pix_fmt = AV_PIX_FMT_YUV420P10LE;
        c->time_base = AVRational{1, int(std::lround(fps * 100))};
        c->framerate = AVRational{int(std::lround(fps)), 1};
        c->bit_rate = std::atoll(argv[5]);
        c->gop_size = int(std::lround(fps));
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        c->thread_count = 0;  // x265's own choice of frame threads, as the ffmpeg tool leaves it
        av_opt_set(c->priv_data, "preset", std::string(kq::HEVCWriter::defaultPreset).c_str(), 0);
        av_opt_set(c->priv_data, "profile", "main10", 0);
        av_opt_set(c->priv_data, "x265-params", "log-level=error:b-pyramid=1", 0);
        check(avcodec_open2(c, codec, nullptr), "libx265");
        AVPacket* packet = av_packet_alloc();
        auto drain = [&] {
            while (avcodec_receive_packet(c, packet) == 0) av_packet_unref(packet);
        };
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = kq::bench::processorSeconds();
        int64_t pts = 0;
        for (const Frame& f : frames) {
            f->pts = pts;
            pts += 100;
            check(avcodec_send_frame(c, f.get()), "encode");
            drain();
        }
        avcodec_send_frame(c, nullptr);
        drain();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double processor = kq::bench::processorSeconds() - processorStart;
        av_packet_free(&packet);
        std::printf("%.6f %.6f %lld\n", wall, processor, kq::bench::statusBytes("VmHWM:") - held);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kqbench-x265: %s: %s\n", argv[1], e.what());
        return 1;
    }
}
