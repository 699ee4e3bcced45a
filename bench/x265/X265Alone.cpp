// libx265 alone, as the H.265 export benchmark compares it: decodes every picture of
// a movie's video track, then encodes them with nothing but libx265 (the export's
// preset, bit rate and key-frame interval, x265's own threading) in this fresh
// process, so that nothing another encoder left in the process's memory helps it.
//   kqbench-x265 <movie> <fps> <bits per second>
// prints "<wall s> <processor s> <peak bytes beyond the decoded pictures>".
#include "develop/HEVCWriter.hpp"

#include "../Measure.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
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

// Every picture of the movie's video track, decoded.
std::vector<Frame> decodeMovie(const char* movie) {
    AVFormatContext* format = nullptr;
    check(avformat_open_input(&format, movie, nullptr, nullptr), "open");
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
    if (frames.empty()) throw std::runtime_error("no pictures");
    return frames;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kqbench-x265 <movie> <fps> <bits per second>\n");
        return 2;
    }
    try {
        const double fps = std::atof(argv[2]);
        const std::vector<Frame> frames = decodeMovie(argv[1]);
        kq::bench::resetPeak();
        const long long held = kq::bench::statusBytes("VmRSS:");

        const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
        std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> encoder(
            avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
        AVCodecContext* c = encoder.get();
        c->width = frames.front()->width;
        c->height = frames.front()->height;
        c->pix_fmt = AV_PIX_FMT_YUV420P10LE;
        c->time_base = AVRational{1, int(std::lround(fps * 100))};
        c->framerate = AVRational{int(std::lround(fps)), 1};
        c->bit_rate = std::atoll(argv[3]);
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
            f->pict_type = AV_PICTURE_TYPE_NONE;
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
