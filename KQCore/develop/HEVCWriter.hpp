#pragma once
// Writes one QuickTime movie with an HEVC Main10 video track (libx265, sample
// entry 'hvc1', colour tags in the container and the bitstream) and optionally
// one audio track: the clip's PCM as it is, 24-bit PCM or AAC. The file is
// written under its hidden ".partial" name and moved into place by finish();
// a failure or cancel() leaves neither the partial nor a new destination.
#include "develop/H265Settings.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct AVFrame;
struct AVBufferPool;
struct AVPacket;

namespace kq {

namespace files {
class PartialFile;
}

// One frame for the encoder: 10-bit 4:2:0 in video range, as three planes of
// 16-bit samples holding the value in their low 10 bits: luma at full size,
// Cb and Cr at half width and half height (rounded up). Taken from the writer's
// pool, filled by the caller and handed back through append().
class PixelBuffer {
public:
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer&& other) noexcept;
    ~PixelBuffer();

    int width() const;
    int height() const;
    // Plane 0 luma, 1 Cb, 2 Cr; stride in samples between rows.
    uint16_t* plane(int index);
    const uint16_t* plane(int index) const;
    size_t stride(int index) const;
    int planeWidth(int index) const;
    int planeHeight(int index) const;

private:
    friend class PixelBufferPool;
    friend class HEVCWriter;
    explicit PixelBuffer(AVFrame* frame) : frame_(frame) {}
    AVFrame* frame_ = nullptr;
};

// Recycles the memory of the frames of one writer.
class PixelBufferPool {
public:
    PixelBufferPool(int width, int height);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // Throws KQError.io when memory runs out.
    PixelBuffer make();

private:
    int width_, height_;
    size_t strides_[3];
    size_t offsets_[3];
    AVBufferPool* pool_ = nullptr;
};

class HEVCWriter {
public:
    enum class Status { unknown, writing, completed, failed, cancelled };

    // The x265 speed preset of exports: at UHD as fast as ultrafast once the
    // encoder is busy on every thread (ultrafast leaves more to the caller's
    // thread), with better pictures; veryfast is a third slower.
    static constexpr std::string_view defaultPreset = "superfast";

    // Sets up the encoder; creates no file yet. Refuses sizes that are not
    // even or not positive, rates that give no valid time base and bit rates
    // below 1 with KQError.invalid.
    HEVCWriter(std::filesystem::path url, int width, int height, double fps, long long bitsPerSecond,
               OutputColorSpace colorSpace, std::optional<int> keyframeInterval = std::nullopt,
               std::string_view preset = defaultPreset);
    ~HEVCWriter();  // cancels an unfinished file
    HEVCWriter(const HEVCWriter&) = delete;
    HEVCWriter& operator=(const HEVCWriter&) = delete;

    const std::filesystem::path& url() const { return url_; }
    int width() const { return width_; }
    int height() const { return height_; }
    double fps() const { return fps_; }
    int32_t timescale() const { return timescale_; }
    int keyframeInterval() const { return keyframeInterval_; }
    Status status() const { return status_; }
    long long frameIndex() const { return frameIndex_; }

    // Describes the source audio (interleaved little-endian PCM: integer of 16,
    // 24 or 32 bits, or float of 32 or 64 bits) and chooses the output. Before
    // start() only. AAC takes one or two channels at 160 or 320 kbit/s; more
    // channels fall back to 24-bit PCM.
    void addAudio(double sampleRate, int channels, int bitsPerChannel, bool isFloat, H265Audio output);
    bool hasAudio() const { return audio_ != nullptr; }
    // "pcm_s24le", "aac", … once audio is added.
    std::string audioCodecName() const;
    int audioBitRate() const;  // 0 for PCM
    int audioBytesPerFrame() const { return audioBytesPerFrame_; }
    double audioSampleRate() const { return audioSampleRate_; }
    long long audioFramesWritten() const { return audioFramesWritten_; }
    double audioSeconds() const { return double(audioFramesWritten_) / audioSampleRate_; }
    bool audioFinished() const { return audioFinished_; }

    // The output to write: one the caller opened for url (its rules decide what
    // may be replaced), in place of the plain hidden partial start() would create.
    // Before start() only.
    void writeInto(std::unique_ptr<files::PartialFile> output);
    // Creates the hidden partial file (unless one was handed over) and writes the movie header.
    void start();
    // The pool to take frames from; none before start().
    PixelBufferPool* pixelBufferPool() { return pool_.get(); }

    // Encodes one frame at frameIndex / fps seconds. Before it, while the audio
    // lags the video by more than a second, calls audioFeeder until it catches
    // up or the feeder has nothing more to give.
    void append(PixelBuffer&& frame);
    // Appends whole frames of the block (a partial trailing frame is dropped);
    // does nothing without audio.
    void appendAudio(std::span<const uint8_t> block);
    void finishAudio();
    // Called to pull more audio while the video waits for it; returns whether it
    // appended (or finished) anything. Errors it throws end the append.
    std::function<bool()> audioFeeder;

    // Flushes the encoders, completes the movie, syncs it and renames it into
    // place. On failure nothing is left behind and the error is thrown.
    void finish();
    // Stops writing and removes the partial file; never throws.
    void cancel() noexcept;

private:
    struct Video;
    struct Audio;
    struct Output;

    // Presentation time of a frame on the timescale.
    int64_t frameTime(long long index) const;
    void requireWriting(const char* what) const;
    void waitForVideoInput();
    void writePacket(int stream, AVPacket* packet, const char* what);
    void drainVideo(const char* what);
    void encodeAudioFrames(bool flush);
    [[noreturn]] void fail(const char* what, int averror);

    std::filesystem::path url_;
    int width_, height_;
    double fps_;
    int32_t timescale_ = 0;
    int keyframeInterval_ = 0;
    Status status_ = Status::unknown;
    long long frameIndex_ = 0;

    int audioBytesPerFrame_ = 0;
    double audioSampleRate_ = 48000.0;
    long long audioFramesWritten_ = 0;
    bool audioFinished_ = false;

    std::unique_ptr<Video> video_;
    std::unique_ptr<Audio> audio_;
    std::unique_ptr<Output> output_;
    std::unique_ptr<PixelBufferPool> pool_;
    std::map<int64_t, int64_t> pendingDurations_;  // video pts → its duration, until muxed
    long long packetsOut_ = 0;                     // video packets taken from the encoder
};

} // namespace kq
