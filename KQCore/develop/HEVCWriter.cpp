/*
 * Encodes 10-bit 4:2:0 frames with x265 and muxes them, with an optional audio track, into a
 * QuickTime movie. The constructor opens the video encoder and its stream; audio and a caller's
 * own output file must be added before start(), which writes the header and creates the frame
 * pool. After that, video and audio packets both pass through writePacket(), which converts their
 * times and hands them to the muxer, whose bytes reach the file through the callbacks in Output.
 * The status guards this order, and fail() moves it to failed. finish() flushes the encoders,
 * writes the trailer and commits the file; other endings discard it.
 */
#include "develop/HEVCWriter.hpp"

#include "container/KQError.hpp"
#include "loc/KQDebug.hpp"
#include "platform/Files.hpp"
#include "platform/System.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace kq {
namespace fs = std::filesystem;

namespace {

// Audio may trail the video by this much before the video waits for the feeder.
constexpr double audioLagLimit = 1.0;
// A wait for audio longer than this is logged once.
constexpr double stallLogSeconds = 3.0;
constexpr int maxDimension = 16384;
constexpr double maxFPS = 1000;
constexpr double maxSampleRate = 768000;
constexpr int ioBufferBytes = 1 << 20;
// Frames by which x265 delays decoding behind presentation with B-frames in a
// pyramid (its deepest reordering; without B-frames the delay is only larger
// than needed).
constexpr int reorderDepth = 2;

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The encoders' own chatter stays off the terminal; errors still show.
void quietLibraries() {
    // The log level belongs to the whole process, so setting it once serves every writer, also
    // when several are built at the same time.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Rounds up to a multiple of 64, which works by masking because 64 is a power of two: 7680 stays
// 7680 and 100 becomes 128.
size_t alignUp(size_t n) { return (n + 63) & ~size_t(63); }

// A frame of the pool in huge pages.
AVBufferRef* newFrameBuffer(size_t bytes) {
    auto* data = static_cast<uint8_t*>(platform::allocateHugePages(bytes));
    if (!data) return nullptr;
    // From here the buffer owns the memory and releases it with std::free when its last reference
    // goes. If the wrapper cannot be made, ownership has not passed and the memory is freed below.
    AVBufferRef* buffer = av_buffer_create(data, size_t(bytes), [](void*, uint8_t* d) { std::free(d); }, nullptr, 0);
    if (!buffer) std::free(data);
    return buffer;
}

// The libav free functions take the address of a pointer and set it to null; here that is just the
// deleter's own copy.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// Throws instead of returning null, so the Video and Audio structures that use it as an
// initialiser hold a usable packet once built.
Packet newPacket() {
    Packet p(av_packet_alloc());
    if (!p) throw KQError::io("memória esgotada");
    return p;
}

} // namespace

// --- Pixel buffers -------------------------------------------------------

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept : frame_(other.frame_) { other.frame_ = nullptr; }

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
    // Without this test a self-assignment would free the very frame it is about to take.
    if (this != &other) {
        av_frame_free(&frame_);
        frame_ = other.frame_;
        other.frame_ = nullptr;
    }
    return *this;
}

// A moved-from buffer holds null, which av_frame_free accepts.
PixelBuffer::~PixelBuffer() { av_frame_free(&frame_); }

// The accessors dereference the frame, so they must not be called on a buffer that was moved from
// or given to append().
int PixelBuffer::width() const { return frame_->width; }
int PixelBuffer::height() const { return frame_->height; }
uint16_t* PixelBuffer::plane(int i) { return reinterpret_cast<uint16_t*>(frame_->data[i]); }
const uint16_t* PixelBuffer::plane(int i) const { return reinterpret_cast<const uint16_t*>(frame_->data[i]); }
// libav counts line sizes in bytes, while callers step through 16-bit samples: 7680 bytes are 3840
// samples.
size_t PixelBuffer::stride(int i) const { return size_t(frame_->linesize[i]) / 2; }
// Chroma has half the samples in each direction, rounded up so that an odd luma width such as 1919
// still gets 960.
int PixelBuffer::planeWidth(int i) const { return i == 0 ? frame_->width : (frame_->width + 1) / 2; }
int PixelBuffer::planeHeight(int i) const { return i == 0 ? frame_->height : (frame_->height + 1) / 2; }

// The three planes lie one after another in a single block, each row padded to 64 bytes. For
// 1920×1080 the strides are 3840 and 1920 bytes, the chroma planes begin at 4,147,200 and
// 5,184,000, and the total is 6,220,800 bytes.
PixelBufferPool::PixelBufferPool(int width, int height) : width_(width), height_(height) {
    const size_t chromaWidth = size_t(width + 1) / 2, chromaHeight = size_t(height + 1) / 2;
    strides_[0] = alignUp(size_t(width) * 2);
    strides_[1] = strides_[2] = alignUp(chromaWidth * 2);
    offsets_[0] = 0;
    offsets_[1] = strides_[0] * size_t(height);
    offsets_[2] = offsets_[1] + strides_[1] * chromaHeight;
    const size_t total = offsets_[2] + strides_[2] * chromaHeight;
    if (total > size_t(INT_MAX)) throw KQError::invalid("definições de vídeo HEVC");
    // The padding lies behind the last plane, for optimised code that reads a little past the end
    // of the data.
    pool_ = av_buffer_pool_init(total + AV_INPUT_BUFFER_PADDING_SIZE, newFrameBuffer);
    if (!pool_) throw KQError::io("memória esgotada");
}

// Buffers still held by a frame stay valid: libav frees the pool itself when the last of them
// comes back.
PixelBufferPool::~PixelBufferPool() { av_buffer_pool_uninit(&pool_); }

// Hands out a recycled buffer when one is free, so the planes may still hold an earlier picture
// and the caller must fill them completely. Until the release at the end, the local owner frees
// the frame if anything throws.
PixelBuffer PixelBufferPool::make() {
    Frame frame(av_frame_alloc());
    if (!frame) throw KQError::io("memória esgotada");
    frame->buf[0] = av_buffer_pool_get(pool_);
    if (!frame->buf[0]) throw KQError::io("memória esgotada");
    frame->format = AV_PIX_FMT_YUV420P10LE;
    frame->width = width_;
    frame->height = height_;
    for (int i = 0; i < 3; ++i) {
        // All planes point into the one buffer, so the reference in buf[0] keeps the three of them
        // alive.
        frame->data[i] = frame->buf[0]->data + offsets_[i];
        frame->linesize[i] = int(strides_[i]);
    }
    return PixelBuffer(frame.release());
}

// --- Writer state ---------------------------------------------------------

struct HEVCWriter::Video {
    CodecContext codec;
    // Owned by the format context, not by this structure.
    AVStream* stream = nullptr;
    Packet packet = newPacket();
};

struct HEVCWriter::Audio {
    int channels = 0;
    int bits = 0;
    bool isFloat = false;
    bool aac = false;
    bool convertTo24 = false;
    AVCodecID codecID = AV_CODEC_ID_NONE;
    // Stays 0 for PCM.
    int bitRate = 0;
    CodecContext encoder;                  // AAC only
    std::vector<std::vector<float>> queued;  // AAC input per channel, not yet encoded
    // Samples per channel already sent to the AAC encoder, which is also the time of its next
    // frame.
    long long encodedSamples = 0;
    AVStream* stream = nullptr;
    Packet packet = newPacket();
};

// Lets libavformat write through a PartialFile instead of opening a path itself. The write
// position is kept here, because the file is written at explicit offsets.
struct HEVCWriter::Output {
    AVFormatContext* format = nullptr;
    std::unique_ptr<files::PartialFile> file;
    AVIOContext* io = nullptr;
    uint64_t position = 0;
    std::optional<KQError> ioError;  // the file's own error, kept for the caller

    // A custom I/O context is not released with the format context. Its buffer is taken from
    // io->buffer, since libavformat may have replaced the one first given to it.
    ~Output() {
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        avformat_free_context(format);
    }

    static int write(void* opaque, uint8_t* data, int size) {
        auto* self = static_cast<Output*>(opaque);
        // This is called from C code, which an exception must not cross. The error is stored and
        // the library sees a plain EIO; fail() and finish() later throw the stored one.
        try {
            self->file->pwrite(data, size_t(size), self->position);
            self->position += uint64_t(size);
            return size;
        } catch (const KQError& e) {
            self->ioError = e;
            return AVERROR(EIO);
        }
    }

    // The movie muxer goes back to fill in sizes it did not know when it began, so the output has
    // to be seekable.
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<Output*>(opaque);
        const int64_t size = int64_t(self->file->size());
        // The force flag can be combined with the real request and is masked off before comparing.
        // AVSEEK_SIZE asks for the length and must not move the position.
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += int64_t(self->position); break;
        case SEEK_END: offset += size; break;
        default: return AVERROR(EINVAL);
        }
        if (offset < 0) return AVERROR(EINVAL);
        self->position = uint64_t(offset);
        return offset;
    }
};

// --- Construction ---------------------------------------------------------

HEVCWriter::HEVCWriter(fs::path url, int width, int height, double fps, long long bitsPerSecond,
                       OutputColorSpace colorSpace, std::optional<int> keyframeInterval, std::string_view preset)
    : url_(std::move(url)), width_(width), height_(height), fps_(fps) {
    quietLibraries();
    // 4:2:0 chroma covers blocks of 2×2 pixels, hence the even sizes.
    if (width < 2 || height < 2 || width > maxDimension || height > maxDimension || width % 2 || height % 2)
        throw KQError::invalid("tamanho de vídeo " + std::to_string(width) + "×" + std::to_string(height));
    if (!std::isfinite(fps) || fps <= 0 || fps > maxFPS) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", fps);
        throw KQError::invalid(std::string("taxa de imagens ") + text);
    }
    if (bitsPerSecond < 1) throw KQError::invalid("débito de vídeo " + std::to_string(bitsPerSecond));
    if (keyframeInterval && *keyframeInterval < 1) throw KQError::invalid("definições de vídeo HEVC");

    // Whole rates count in hundredths of a frame; others use a common base that
    // holds 23.976, 29.97 and 59.94 frame times closely.
    timescale_ = fps == std::round(fps) ? int32_t(fps) * 100 : 60000;
    // The default is about one keyframe per second: 23.976 gives 24. The lower limit of 1 covers
    // rates below half a frame per second, which would round to 0.
    keyframeInterval_ = keyframeInterval ? *keyframeInterval : std::max(1, int(std::round(fps)));

    output_ = std::make_unique<Output>();
    if (avformat_alloc_output_context2(&output_->format, nullptr, "mov", nullptr) < 0 || !output_->format)
        throw KQError::invalid("definições de vídeo HEVC");

    video_ = std::make_unique<Video>();
    // Asked for by name because the options below are x265's own and another HEVC encoder would
    // not know them.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) throw KQError::unavailable("codificador HEVC (libx265)");
    video_->codec.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = video_->codec.get();
    if (!c) throw KQError::io("memória esgotada");
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P10LE;
    c->time_base = AVRational{1, timescale_};
    c->framerate = fps == std::round(fps) ? AVRational{int(fps), 1} : av_d2q(fps, 1 << 20);
    c->bit_rate = bitsPerSecond;
    c->gop_size = keyframeInterval_;
    // Both log outputs are tagged with BT.2020 primaries and matrix, Rec.709 with its own; the
    // transfer tag is BT.709 in either case.
    const bool rec709 = colorSpace == OutputColorSpace::rec709;
    c->color_primaries = rec709 ? AVCOL_PRI_BT709 : AVCOL_PRI_BT2020;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = rec709 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT2020_NCL;
    c->color_range = AVCOL_RANGE_MPEG;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // parameter sets in the sample entry, as 'hvc1' wants
    // x265 picks its frame threads from the processors; libavcodec's default of one
    // thread would leave it a single frame thread and most of the machine idle.
    c->thread_count = 0;
    // A string_view need not end in a zero byte, which av_opt_set requires.
    const std::string presetName(preset);
    // The conditions run from left to right, so the options are in place before avcodec_open2
    // reads them.
    if (av_opt_set(c->priv_data, "preset", presetName.c_str(), 0) < 0 ||
        av_opt_set(c->priv_data, "profile", "main10", 0) < 0 ||
        av_opt_set(c->priv_data, "x265-params", "log-level=error:b-pyramid=1", 0) < 0 || avcodec_open2(c, codec, nullptr) < 0)
        throw KQError::invalid("definições de vídeo HEVC");

    video_->stream = avformat_new_stream(output_->format, nullptr);
    if (!video_->stream || avcodec_parameters_from_context(video_->stream->codecpar, c) < 0)
        throw KQError::invalid("definições de vídeo HEVC");
    video_->stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    // Only a wish: the muxer may choose another base when it writes the header, which is why
    // writePacket() converts to the stream's actual one.
    video_->stream->time_base = c->time_base;
    video_->stream->avg_frame_rate = c->framerate;
    video_->stream->r_frame_rate = c->framerate;
}

HEVCWriter::~HEVCWriter() {
    // A writer destroyed before a successful finish() discards its partial file.
    if (status_ != Status::completed) cancel();
}

// --- Audio set-up -----------------------------------------------------------

void HEVCWriter::addAudio(double sampleRate, int channels, int bitsPerChannel, bool isFloat, H265Audio output) {
    // The movie's header describes its tracks, so a track can join only before start(), and there
    // is room for one.
    if (status_ != Status::unknown || audio_) throw KQError::invalid("pista de áudio");
    const bool knownFormat = isFloat ? bitsPerChannel == 32 || bitsPerChannel == 64
                                     : bitsPerChannel == 16 || bitsPerChannel == 24 || bitsPerChannel == 32;
    // The rate must be whole because it becomes the denominator of the track's time base.
    if (!knownFormat || channels < 1 || channels > 64 || !std::isfinite(sampleRate) || sampleRate < 1 ||
        sampleRate > maxSampleRate || sampleRate != std::round(sampleRate))
        throw KQError::invalid("formato de áudio");

    // Built in a local and moved into audio_ at the very end, so an exception on the way leaves
    // the writer without audio.
    auto a = std::make_unique<Audio>();
    a->channels = channels;
    a->bits = bitsPerChannel;
    a->isFloat = isFloat;
    // AAC is used for one or two channels. A request for AAC with four channels, for example,
    // becomes 24-bit PCM through the next line.
    a->aac = output == H265Audio::aac && channels <= 2;
    a->convertTo24 = output == H265Audio::pcm24 || (output == H265Audio::aac && channels > 2);
    const int rate = int(sampleRate);

    // The encoder first: a refused format leaves the movie without a stream.
    if (a->aac) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) throw KQError::invalid("pista de áudio");
        a->encoder.reset(avcodec_alloc_context3(codec));
        AVCodecContext* c = a->encoder.get();
        if (!c) throw KQError::io("memória esgotada");
        // Planar floats: one array per channel, matching the layout of the queue.
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = rate;
        av_channel_layout_default(&c->ch_layout, channels);
        a->bitRate = channels == 1 ? 160000 : 320000;
        c->bit_rate = a->bitRate;
        c->time_base = AVRational{1, rate};
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(c, codec, nullptr) < 0) throw KQError::invalid("pista de áudio");
        a->queued.assign(size_t(channels), {});
    } else {
        // Without a conversion the track keeps the source's own sample format, so appendAudio()
        // can copy the bytes unchanged.
        a->codecID = a->convertTo24        ? AV_CODEC_ID_PCM_S24LE
                     : isFloat             ? (bitsPerChannel == 32 ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_PCM_F64LE)
                     : bitsPerChannel == 16 ? AV_CODEC_ID_PCM_S16LE
                     : bitsPerChannel == 24 ? AV_CODEC_ID_PCM_S24LE
                                            : AV_CODEC_ID_PCM_S32LE;
    }

    a->stream = avformat_new_stream(output_->format, nullptr);
    if (!a->stream) throw KQError::invalid("pista de áudio");
    AVCodecParameters* p = a->stream->codecpar;
    if (a->aac) {
        if (avcodec_parameters_from_context(p, a->encoder.get()) < 0) throw KQError::invalid("pista de áudio");
    } else {
        const int outBits = a->convertTo24 ? 24 : bitsPerChannel;
        p->codec_type = AVMEDIA_TYPE_AUDIO;
        p->codec_id = a->codecID;
        p->sample_rate = rate;
        av_channel_layout_default(&p->ch_layout, channels);
        p->bits_per_coded_sample = outBits;
        // Stereo at 24 bits gives 6 bytes per sample frame, and at 48,000 Hz a rate of 2,304,000
        // bits per second.
        p->block_align = channels * outBits / 8;
        p->bit_rate = int64_t(rate) * p->block_align * 8;
    }
    a->stream->time_base = AVRational{1, rate};

    // This is the size in the source, used to split incoming blocks. Stereo 32-bit float counts 8
    // bytes here even when it is written as 24-bit with 6.
    audioBytesPerFrame_ = channels * bitsPerChannel / 8;
    audioSampleRate_ = sampleRate;
    audio_ = std::move(a);
}

std::string HEVCWriter::audioCodecName() const {
    if (!audio_) return {};
    return avcodec_get_name(audio_->aac ? AV_CODEC_ID_AAC : audio_->codecID);
}

int HEVCWriter::audioBitRate() const { return audio_ ? audio_->bitRate : 0; }

// --- Writing ----------------------------------------------------------------

void HEVCWriter::writeInto(std::unique_ptr<files::PartialFile> output) {
    // The file has to be handed over before start(), which opens the path itself only when none
    // was given.
    if (status_ != Status::unknown || !output) throw KQError::io("startWriting");
    output_->file = std::move(output);
}

void HEVCWriter::start() {
    if (status_ != Status::unknown) throw KQError::io("startWriting");
    try {
        if (!output_->file) output_->file = std::make_unique<files::PartialFile>(url_);
    } catch (...) {
        status_ = Status::failed;
        throw;
    }
    // libavformat may free or replace this buffer, so it must come from av_malloc.
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferBytes));
    output_->io = buffer ? avio_alloc_context(buffer, ioBufferBytes, 1, output_.get(), nullptr, &Output::write,
                                              &Output::seek)
                         : nullptr;
    if (!output_->io) {
        // If only the context failed, the buffer is still ours to free; if the buffer itself
        // failed, freeing null does nothing.
        av_free(buffer);
        status_ = Status::failed;
        throw KQError::io("memória esgotada");
    }
    output_->format->pb = output_->io;
    AVDictionary* options = nullptr;
    // Asks the muxer for the encoder's own time scale, so that frame times need no rounding on
    // conversion.
    av_dict_set_int(&options, "video_track_timescale", timescale_, 0);
    av_dict_set(&options, "movflags", "write_colr", 0);
    const int rc = avformat_write_header(output_->format, &options);
    // Must come before the test of rc, because fail() throws and would leak the dictionary.
    av_dict_free(&options);
    if (rc < 0) fail("startWriting", rc);
    status_ = Status::writing;
    pool_ = std::make_unique<PixelBufferPool>(width_, height_);
}

void HEVCWriter::requireWriting(const char* what) const {
    if (status_ != Status::writing) throw KQError::io(what);
}

// Does not return. The status changes first, so that later calls are refused by requireWriting().
// An error stored by the file callback is more precise than libav's code and takes precedence.
void HEVCWriter::fail(const char* what, int code) {
    status_ = Status::failed;
    if (output_->ioError) throw *output_->ioError;
    throw KQError::io(std::string(what) + ": " + averror(code));
}

void HEVCWriter::writePacket(int stream, AVPacket* packet, const char* what) {
    AVStream* st = output_->format->streams[stream];
    // Video packets count in ticks of the movie's time scale and audio packets in samples; the
    // conversion below needs to know which.
    const AVRational from = stream == video_->stream->index ? video_->codec->time_base
                                                            : AVRational{1, int(audioSampleRate_)};
    packet->stream_index = stream;
    av_packet_rescale_ts(packet, from, st->time_base);
    // The muxer takes over the packet's data and leaves the packet blank, so the same structure
    // can be used again.
    const int rc = av_interleaved_write_frame(output_->format, packet);
    if (rc < 0) fail(what, rc);
}

// Computed from the index rather than by adding a rounded step, so errors do not build up. At 25
// fps the scale is 2500 and frames lie 100 ticks apart; at 23.976 the first times are 0, 2502 and
// 5005.
int64_t HEVCWriter::frameTime(long long index) const { return int64_t(double(index) * timescale_ / fps_); }

void HEVCWriter::drainVideo(const char* what) {
    AVPacket* packet = video_->packet.get();
    for (;;) {
        const int rc = avcodec_receive_packet(video_->codec.get(), packet);
        // The encoder either wants more input or has been emptied after a flush; both end the loop
        // normally.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        if (rc < 0) fail(what, rc);
        // x265 takes its reorder delay from the time of the frame after that
        // delay, which a movie of fewer frames never has (its decode times are
        // then garbage): the k-th packet decodes at the k-th frame time less the
        // delay, as x265 means it.
        packet->dts = frameTime(packetsOut_) - frameTime(reorderDepth);
        // Packets are counted apart from frames because the encoder holds frames back. At 25 fps
        // the first three decode at -200, -100 and 0.
        ++packetsOut_;
        // Packets come out in decoding order, so the duration is found by presentation time.
        // Erasing the entry keeps the map to frames still inside the encoder.
        if (auto it = pendingDurations_.find(packet->pts); it != pendingDurations_.end()) {
            packet->duration = it->second;
            pendingDurations_.erase(it);
        }
        writePacket(video_->stream->index, packet, what);
    }
}

// Keeps the two tracks close together by asking the feeder for audio until it is at most one
// second behind. Before frame 50 at 25 fps, which starts at 2.0 s, the loop runs while the audio
// has not reached 1.0 s. Without a track or a feeder, or once the audio is finished, video goes on
// at once.
void HEVCWriter::waitForVideoInput() {
    const auto began = std::chrono::steady_clock::now();
    bool logged = false;
    while (audio_ && !audioFinished_ && audioFeeder && audioSeconds() + audioLagLimit < double(frameIndex_) / fps_) {
        // False from the feeder ends the wait, and the video continues although the audio is still
        // behind.
        if (!audioFeeder()) return;
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (!logged && waited > stallLogSeconds) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f", audioSeconds());
            KQDebug::log("writer à espera: vídeo frame " + std::to_string(frameIndex_) + ", áudio " + seconds +
                         " s, estado " + std::to_string(int(status_)) + ", áudio pronto true");
            logged = true;
        }
        // The status is checked again because it may have changed during the feeder's call; this
        // stops the loop instead of waiting on a movie that is no longer being written.
        requireWriting("AVAssetWriter");
    }
}

// Takes the frame out of the buffer, encodes it and writes whatever packets are ready, which may
// be none or belong to earlier frames.
void HEVCWriter::append(PixelBuffer&& buffer) {
    requireWriting("AVAssetWriter");
    // The null test must come first, because width() and height() dereference the frame.
    if (!buffer.frame_ || buffer.width() != width_ || buffer.height() != height_)
        throw KQError::invalid("imagem de tamanho diferente do vídeo");
    waitForVideoInput();

    const int64_t pts = frameTime(frameIndex_);
    // Leaves the buffer empty so that the frame has one owner. A throw from the checks or the wait
    // above happens before this, with the caller's buffer still intact.
    Frame frame(std::exchange(buffer.frame_, nullptr));
    frame->pts = pts;
    // The distance to the next frame's time, so durations join without gaps: at 23.976 fps the
    // first two are 2502 and 2503. It has to be stored before draining, which looks it up.
    pendingDurations_[pts] = frameTime(frameIndex_ + 1) - pts;
    const int rc = avcodec_send_frame(video_->codec.get(), frame.get());
    if (rc < 0) {
        pendingDurations_.erase(pts);
        fail("append vídeo", rc);
    }
    // The encoder holds its own reference. Dropping ours lets the pixel memory return to the pool
    // as soon as the encoder is done with it.
    frame.reset();
    drainVideo("append vídeo");
    ++frameIndex_;
}

namespace {

// Takes 1 to 4 bytes. They are moved to the top of the word and shifted back to spread the sign:
// three bytes of 0xFF become 0xFFFFFF00 and then -1.
int32_t readLE(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
    const int shift = 32 - 8 * bytes;
    return int32_t(v << shift) >> shift;  // sign-extended
}

// Assembles the bits as an integer and copies them, which avoids reading a float from an unaligned
// address. The 64-bit case has its own loop because readLE() stops at four bytes.
double readFloat(const uint8_t* p, int bits) {
    if (bits == 32) {
        const uint32_t v = uint32_t(readLE(p, 4));
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// One source sample as a 24-bit integer: wider integers lose their low bits,
// floats are scaled by 2^23 and clipped.
int32_t sample24(const uint8_t* p, int bits, bool isFloat) {
    if (isFloat) {
        const double x = readFloat(p, bits) * 8388608.0;
        // True only for NaN, which clamp would let through and lrint cannot convert; it becomes
        // silence.
        if (!(x == x)) return 0;
        // The clamp inside keeps huge values and infinities within what lrint can return. A sample
        // of 1.0 scales to 8388608 and is clipped to 8388607.
        return int32_t(std::clamp(std::lrint(std::clamp(x, -8388608.0, 8388607.0)), -8388608L, 8388607L));
    }
    const int32_t v = readLE(p, bits / 8);
    // A 16-bit 1000 becomes 256,000, the same level at 24 bits.
    return bits == 16 ? v * 256 : bits == 24 ? v : v >> 8;
}

float sampleFloat(const uint8_t* p, int bits, bool isFloat) {
    if (isFloat) return float(readFloat(p, bits));
    // Divides by half the integer range, so a 16-bit -32768 becomes -1.0 and 16384 becomes 0.5.
    // The division is done in double because a float cannot hold every 32-bit integer. Float
    // sources pass above unclipped.
    return float(double(readLE(p, bits / 8)) / double(int64_t(1) << (bits - 1)));
}

} // namespace

void HEVCWriter::appendAudio(std::span<const uint8_t> block) {
    // Without a track, or with less than one whole sample frame, the block is ignored before the
    // status is even looked at.
    if (!audio_ || audioBytesPerFrame_ < 1 || block.size() < size_t(audioBytesPerFrame_)) return;
    requireWriting("AVAssetWriter");
    if (audioFinished_) return;
    Audio& a = *audio_;
    // Bytes behind the last whole frame are dropped: 20 bytes at 8 per frame give 2 frames and
    // lose 4 bytes.
    const size_t frames = block.size() / size_t(audioBytesPerFrame_);
    const int sampleBytes = a.bits / 8;

    if (a.aac) {
        // Splits the interleaved samples into one queue per channel, so the queues grow by the
        // same amount.
        for (size_t f = 0; f < frames; ++f)
            for (int ch = 0; ch < a.channels; ++ch)
                a.queued[size_t(ch)].push_back(
                    sampleFloat(&block[f * size_t(audioBytesPerFrame_) + size_t(ch * sampleBytes)], a.bits, a.isFloat));
        encodeAudioFrames(false);
    } else {
        AVPacket* packet = a.packet.get();
        const size_t outBytes = a.convertTo24 ? frames * size_t(a.channels) * 3 : frames * size_t(audioBytesPerFrame_);
        // av_new_packet takes an int and adds padding itself, so the size must leave room for that
        // before the cast.
        if (outBytes > size_t(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) || av_new_packet(packet, int(outBytes)) < 0)
            throw KQError::io("block buffer áudio");
        if (a.convertTo24) {
            uint8_t* out = packet->data;
            const size_t samples = frames * size_t(a.channels);
            for (size_t s = 0; s < samples; ++s) {
                const int32_t v = sample24(&block[s * size_t(sampleBytes)], a.bits, a.isFloat);
                *out++ = uint8_t(v);
                *out++ = uint8_t(v >> 8);
                *out++ = uint8_t(v >> 16);
            }
        } else {
            std::memcpy(packet->data, block.data(), outBytes);
        }
        // The running count of sample frames is the packet's time, because the track's time base
        // is one sample. PCM has no reordering, so decoding and presentation times agree.
        packet->pts = packet->dts = audioFramesWritten_;
        packet->duration = int64_t(frames);
        packet->flags |= AV_PKT_FLAG_KEY;
        writePacket(a.stream->index, packet, "append áudio");
    }
    // Counts sample frames accepted from the source; for AAC this includes those still waiting in
    // the queue.
    audioFramesWritten_ += (long long)frames;
}

// Cuts the queue into frames of the encoder's size. With 2500 samples queued and a size of 1024,
// two frames go out and 452 samples wait for the next block, or are sent as a short frame on a
// flush.
void HEVCWriter::encodeAudioFrames(bool flush) {
    Audio& a = *audio_;
    AVCodecContext* c = a.encoder.get();
    const size_t frameSize = size_t(c->frame_size > 0 ? c->frame_size : 1024);
    auto drain = [&] {
        for (;;) {
            const int rc = avcodec_receive_packet(c, a.packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) fail("append áudio", rc);
            writePacket(a.stream->index, a.packet.get(), "append áudio");
        }
    };
    // The first channel speaks for the others, since the queues are filled and emptied together.
    while (a.queued[0].size() >= frameSize || (flush && !a.queued[0].empty())) {
        // Less than a full frame is possible only on a flush, where it is the last one, as the
        // encoder requires.
        const size_t n = std::min(frameSize, a.queued[0].size());
        Frame frame(av_frame_alloc());
        if (!frame) throw KQError::io("sample buffer áudio");
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->nb_samples = int(n);
        frame->sample_rate = c->sample_rate;
        // Format, sample count and layout must be set before av_frame_get_buffer, which derives
        // the sizes of the arrays from them.
        if (av_channel_layout_copy(&frame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
            throw KQError::io("sample buffer áudio");
        for (int ch = 0; ch < a.channels; ++ch) {
            std::vector<float>& q = a.queued[size_t(ch)];
            std::memcpy(frame->data[ch], q.data(), n * sizeof(float));
            q.erase(q.begin(), q.begin() + std::ptrdiff_t(n));
        }
        frame->pts = a.encodedSamples;
        a.encodedSamples += (long long)n;
        const int rc = avcodec_send_frame(c, frame.get());
        if (rc < 0) fail("append áudio", rc);
        drain();
    }
    if (flush) {
        // A null frame tells the encoder that the input has ended, so it releases what it still
        // holds and accepts no more. An answer of AVERROR_EOF means it had already been told.
        const int rc = avcodec_send_frame(c, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) fail("append áudio", rc);
        drain();
    }
}

void HEVCWriter::finishAudio() {
    // A second call does nothing, so finish() can call this even if the audio was ended earlier.
    if (audioFinished_) return;
    // Set before the flush; from now on appendAudio() ignores blocks and video no longer waits for
    // sound.
    audioFinished_ = true;
    if (audio_ && audio_->aac && status_ == Status::writing) encodeAudioFrames(true);
}

void HEVCWriter::finish() {
    requireWriting("finishWriting");
    try {
        // Puts the video encoder into draining, so that the frames it held back for reordering
        // come out in drainVideo().
        int rc = avcodec_send_frame(video_->codec.get(), nullptr);
        if (rc < 0) fail("finishWriting", rc);
        drainVideo("finishWriting");
        finishAudio();
        rc = av_write_trailer(output_->format);
        if (rc < 0) fail("finishWriting", rc);
        // The trailer may still sit in the I/O buffer. Flushing returns no result, so the stored
        // file error and the context's error field are checked afterwards.
        avio_flush(output_->io);
        if (output_->ioError) throw *output_->ioError;
        if (output_->io->error < 0) fail("finishWriting", output_->io->error);
        // Last of all, because any failure before this point must still be able to discard the
        // file.
        output_->file->commit();
        status_ = Status::completed;
    } catch (...) {
        cancel();
        // cancel() has marked a movie still being written as cancelled; this corrects it to failed
        // before the error goes on to the caller.
        status_ = Status::failed;
        throw;
    }
}

// Must not throw, as it runs in the destructor and while another error is being handled. A status
// of completed or failed is kept.
void HEVCWriter::cancel() noexcept {
    if (output_ && output_->file) output_->file->discard();
    if (status_ != Status::completed && status_ != Status::failed) status_ = Status::cancelled;
}

} // namespace kq
