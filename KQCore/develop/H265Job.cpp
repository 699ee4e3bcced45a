#include "develop/H265Job.hpp"

#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "develop/ExposureTrack.hpp"
#include "develop/HEVCWriter.hpp"
#include "develop/Lut3D.hpp"
#include "develop/MetalFilters.hpp"
#include "loc/KQDebug.hpp"
#include "platform/Files.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <semaphore>
#include <string_view>
#include <thread>
#include <vector>

namespace kq {

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Set only when the whole text is a decimal integer with an optional sign.
std::optional<long long> envInt(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string fixed2(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string plainDouble(double v) {
    char text[32];
    std::snprintf(text, sizeof text, v == std::floor(v) && std::abs(v) < 1e15 ? "%.1f" : "%.17g", v);
    return text;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "?";
    }
}

constexpr int kSlotsPerStream = 3;
using Slot = std::counting_semaphore<>;

// What every decode stream shares with the job for one run.
struct StreamPlan {
    int first = 0;
    int total = 0;
    int streams = 1;
    DecodeQueue* queue = nullptr;
    JobControl* control = nullptr;
    DecodeSettings settings;
    double baseEV = 0;
    const std::vector<double>* compensation = nullptr;
};

// Stream k develops frames k, k + N, … in order, at most three ahead of the job.
void runStream(int k, RawDecoder& decoder, Slot& slot, const StreamPlan& plan) {
    for (int f = k; f < plan.total; f += plan.streams) {
        slot.acquire();
        if (plan.queue->isStopped()) return;
        if (plan.control) {
            try {
                plan.control->checkpoint();
            } catch (...) {
                plan.queue->publish(f, std::current_exception());
                return;
            }
        }
        const int frame = plan.first + f;
        DecodeSettings s = plan.settings;
        s.exposureEV = plan.baseEV;
        if (plan.compensation && size_t(frame) < plan.compensation->size())
            s.exposureEV += (*plan.compensation)[size_t(frame)];
        try {
            HalfFrame out;
            decoder.decode(frame, s, out);
            plan.queue->publish(f, std::move(out));
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            KQDebug::log("dec " + std::to_string(f) + " ERRO " + describe(error));
            plan.queue->publish(f, error);
            return;
        }
    }
}

// Writes the clip's PCM samples (chunks) to the writer, byte-swapped to little-endian.
class AudioFeed {
public:
    AudioFeed(const MP4Reader& reader, std::optional<AudioTrack> track, HEVCWriter& writer)
        : reader_(reader), track_(std::move(track)), writer_(writer) {}

    bool present() const { return track_.has_value(); }
    bool remaining() const { return track_ && next_ < track_->sampleSizes.size(); }

    void appendNext() {
        Bytes block = reader_.read(track_->sampleOffsets[next_], track_->sampleSizes[next_]);
        ++next_;
        const size_t width = size_t(std::max(track_->bitsPerChannel, 8)) / 8;
        if (track_->isBigEndian && width > 1)
            for (size_t at = 0; at + width <= block.size(); at += width) std::reverse(&block[at], &block[at] + width);
        writer_.appendAudio(block);
        if (!remaining()) close();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        writer_.finishAudio();
    }

    void pumpUntil(double seconds) {
        if (!track_) return;
        while (remaining() && writer_.audioSeconds() < seconds) appendNext();
        if (!remaining()) close();
    }

private:
    const MP4Reader& reader_;
    std::optional<AudioTrack> track_;
    HEVCWriter& writer_;
    size_t next_ = 0;
    bool closed_ = false;
};

} // namespace

// MARK: decode queue

DecodeQueue::Result DecodeQueue::take(int i) {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return ready_.count(i) > 0; });
    auto node = ready_.extract(i);
    return std::move(node.mapped());
}

void DecodeQueue::publish(int i, Result result) {
    {
        std::lock_guard lock(mutex_);
        ready_.insert_or_assign(i, std::move(result));
    }
    cond_.notify_all();
}

void DecodeQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cond_.notify_all();
}

bool DecodeQueue::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// MARK: job

H265Job::H265Job(ClipInfo clip, H265Settings settings, std::filesystem::path destination,
                 std::unique_ptr<RawDecoder> decoder)
    : clip_(std::move(clip)), settings_(std::move(settings)), destination_(std::move(destination)),
      decoder_(std::move(decoder)) {
    if (!decoder_) decoder_ = std::make_unique<REDDecoder>(clip_.url);
}

H265Job::~H265Job() = default;

std::pair<int, int> H265Job::outputSize(OutputResolution resolution, int decoderWidth, int decoderHeight) {
    std::pair<int, int> size;
    switch (resolution.code()) {
    case OutputResolution::source: size = {decoderWidth & ~1, decoderHeight & ~1}; break;
    case OutputResolution::r8k: size = {8256, 4644}; break;
    case OutputResolution::r6k: size = {6048, 3400}; break;
    case OutputResolution::dci4k: size = {4096, 2304}; break;
    case OutputResolution::uhd: size = {3840, 2160}; break;
    case OutputResolution::r2k: size = {2048, 1152}; break;
    case OutputResolution::hd: size = {1920, 1080}; break;
    }
    if (size.first > 8192) size = {7680, 4320};
    return size;
}

int H265Job::decimation(int decoderWidth, int decoderHeight, int outWidth, int outHeight) {
    if (decoderWidth >= 4 * outWidth && decoderHeight >= 4 * outHeight) return 4;
    if (decoderWidth >= 2 * outWidth && decoderHeight >= 2 * outHeight) return 2;
    return 1;
}

H265Report H265Job::run(const Progress& progress) {
    const Clock::time_point start = Clock::now();
    OutputNaming::guardNotSource(destination_, clip_.url);

    MetalFilters filters;
    const auto [developSpace, lut] = settings_.resolvedLook();
    if (lut) filters.look = filters.makeLut(*lut);

    RawDecoder& decoder = *decoder_;
    const auto [outWidth, outHeight] = outputSize(settings_.resolution, decoder.width(), decoder.height());

    std::optional<ExposureTrack> exposure;
    try {
        exposure = ExposureTrack::read(clip_, settings_);
    } catch (const std::exception&) {
        // Without the track every frame is developed at the base exposure.
    }

    std::error_code ignored;
    std::filesystem::remove(files::partialPath(destination_), ignored);

    const double fps = decoder.fps() > 0 ? decoder.fps() : clip_.fps;
    HEVCWriter writer(destination_, outWidth, outHeight, fps, (long long)(settings_.megabitsPerSecond * 1e6),
                      settings_.colorSpace);

    MP4Reader reader(clip_.url);
    std::optional<AudioTrack> track;
    try {
        track = NikonRaw::audioTrack(reader);
    } catch (const std::exception&) {
        // Unreadable audio: the movie goes without it.
    }
    if (track)
        writer.addAudio(track->sampleRate, track->channels, track->bitsPerChannel, track->isFloat,
                        settings_.audio.value_or(H265Audio::original));
    writer.start();
    PixelBufferPool* pool = writer.pixelBufferPool();
    if (!pool) throw KQError::io("pixel buffer pool");

    int d = decimation(decoder.width(), decoder.height(), outWidth, outHeight);
    if (const auto forced = envInt("KQ_H265_DECIM")) d = int(std::clamp<long long>(*forced, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

    const int frameCount = decoder.frameCount();
    const int first = int(std::max<long long>(std::min<long long>(envInt("KQ_H265_FIRST").value_or(0), frameCount - 1), 0));
    long long totalWide = frameCount - first;
    if (const auto most = envInt("KQ_H265_MAXFRAMES")) totalWide = std::min(totalWide, *most);
    const int total = int(std::max<long long>(totalWide, 0));

    // Extra decoders only for clips the bridge develops; any other decoder runs alone.
    const long long requested = envInt("KQ_H265_STREAMS").value_or(3);
    std::vector<std::unique_ptr<RawDecoder>> extras;
    std::vector<RawDecoder*> decoders{&decoder};
    if (auto* red = dynamic_cast<REDDecoder*>(&decoder)) {
        // The streams share about one decoder's prefetch depth.
        const int share = int(std::clamp<long long>(requested, 1, 16));
        red->lookahead = std::max(4, red->lookahead / share + 2);
        for (long long k = 1; k < std::min<long long>(requested, 16); ++k) {
            try {
                extras.push_back(std::make_unique<REDDecoder>(clip_.url));
            } catch (const std::exception&) {
                break;
            }
            static_cast<REDDecoder&>(*extras.back()).lookahead = red->lookahead;
            decoders.push_back(extras.back().get());
        }
        // Each decoder's prefetching develops only the frames of its own stream.
        for (RawDecoder* d : decoders) static_cast<REDDecoder*>(d)->stride = int(decoders.size());
    }
    const int streams = int(decoders.size());

    const std::string clipName = clip_.url.filename().string();
    KQDebug::log("H265 " + clipName + ": " + std::to_string(total) + " frames, saída " + std::to_string(outWidth) + "x" +
                 std::to_string(outHeight) + ", decim " + std::to_string(d) + ", fps " + plainDouble(fps) +
                 ", áudio " + (track ? "true" : "false") + ", " + std::to_string(streams) +
                 " descodificadores, dois passos não");

    DecodeQueue queue;
    StreamPlan plan;
    plan.first = first;
    plan.total = total;
    plan.streams = streams;
    plan.queue = &queue;
    plan.control = control;
    plan.settings.iso = settings_.iso;
    plan.settings.kelvin = settings_.kelvin;
    plan.settings.tint = settings_.tint;
    plan.settings.colorSpace = developSpace;
    plan.settings.rolloff = settings_.rolloff;
    plan.settings.contrast = settings_.contrast;
    plan.settings.chromaNR = settings_.chromaNR;
    plan.settings.decimation = d;
    plan.baseEV = settings_.exposureEV;
    if (exposure) plan.compensation = &exposure->compensationEV;

    std::vector<std::unique_ptr<Slot>> slots;
    for (int k = 0; k < streams; ++k) slots.push_back(std::make_unique<Slot>(kSlotsPerStream));
    std::vector<std::thread> threads;
    const bool profiling = std::getenv("KQ_H265_PROF") != nullptr;
    double waiting = 0, filtering = 0, encoding = 0;

    // Every way out once the streams run: summary, feeder removed, streams stopped and joined.
    auto cleanUp = [&] {
        if (profiling) {
            const double per = total < 2 ? 1.0 : double(total);
            std::fprintf(stderr,
                         "    por frame: espera pela revelação %.1f ms · filtros %.1f ms · x420 %.1f ms · encoder %.1f ms\n",
                         waiting / per * 1000, filtering / per * 1000, 0.0, encoding / per * 1000);
        }
        writer.audioFeeder = nullptr;
        queue.stop();
        for (auto& slot : slots) slot->release(kSlotsPerStream);
        for (std::thread& t : threads) t.join();
    };

    AudioFeed audio(reader, track, writer);
    try {
        for (int k = 0; k < streams; ++k)
            threads.emplace_back(runStream, k, std::ref(*decoders[size_t(k)]), std::ref(*slots[size_t(k)]),
                                 std::cref(plan));
        writer.audioFeeder = [&]() -> bool {
            if (audio.remaining()) {
                audio.appendNext();
                KQDebug::log("áudio extra a pedido do writer: " + fixed2(writer.audioSeconds()) + " s");
            } else {
                audio.close();
                KQDebug::log("áudio terminado (pista fechada)");
            }
            return true;
        };
    } catch (...) {
        writer.cancel();
        cleanUp();
        throw;
    }

    try {
        std::optional<GPUTexture> previous;
        NRParams nr;
        nr.spatialStrength = float(settings_.nrSpatial / 100);
        nr.spatialRadius = std::clamp(settings_.nrRadius, 1, 3);
        nr.temporalStrength = float(settings_.nrTemporal / 100);
        nr.temporalThreshold = 0.08f;
        SharpenParams sharpen;
        sharpen.amount = float(2 * settings_.sharpenAmount / 100);
        sharpen.radius = float(std::max(settings_.sharpenRadius, 0.5));
        sharpen.threshold = float(settings_.sharpenThreshold / 100);
        const bool bt2020 = settings_.colorSpace != OutputColorSpace::rec709;
        const bool logging = KQDebug::url().has_value();

        for (int i = 0; i < total; ++i) {
            if (control) control->checkpoint();
            Clock::time_point t = Clock::now();
            DecodeQueue::Result result = queue.take(i);
            slots[size_t(i % streams)]->release();
            waiting += secondsSince(t);
            if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
            const HalfFrame& developed = std::get<HalfFrame>(result);
            const std::string tag = "enc " + std::to_string(i);
            if (logging)
                KQDebug::log(tag + " textura " + std::to_string(developed.width) + "x" +
                             std::to_string(developed.height));

            t = Clock::now();
            GPUTexture source = filters.upload(developed);
            auto [filtered, frame] = filters.processAndConvert(source, previous ? &*previous : nullptr, outWidth,
                                                               outHeight, nr, sharpen, pool, bt2020);
            if (!frame) throw KQError::io("x420");
            filtering += secondsSince(t);
            if (logging) KQDebug::log(tag + " x420 ok");
            t = Clock::now();
            writer.append(std::move(*frame));
            encoding += secondsSince(t);
            if (logging) KQDebug::log(tag + " append ok");
            if (audio.present()) audio.pumpUntil(double(i + 1) / fps + 0.5);
            if (logging) KQDebug::log(tag + " áudio ok (" + fixed2(writer.hasAudio() ? writer.audioSeconds() : 0) + " s)");
            previous = std::move(filtered);

            if (progress && (i % 5 == 0 || i == total - 1)) progress(i + 1, total);
            if (i % 25 == 0)
                KQDebug::log("MEM h265 " + clipName + " frame " + std::to_string(i) + ": " +
                             std::to_string(KQDebug::footprintMB()) + " MB");
        }
    } catch (...) {
        writer.cancel();
        cleanUp();
        throw;
    }

    try {
        if (total < frameCount) {
            audio.pumpUntil(double(total) / fps);
            if (audio.present()) audio.close();
        } else {
            audio.pumpUntil(std::numeric_limits<double>::infinity());
        }
        OutputNaming::guardNotSource(destination_, clip_.url);
        writer.finish();
    } catch (...) {
        writer.cancel();
        cleanUp();
        throw;
    }
    cleanUp();

    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(destination_, error);
    H265Report report;
    report.destination = destination_;
    report.frames = total;
    report.bytes = error ? 0 : uint64_t(size);
    report.seconds = secondsSince(start);
    report.engine = "CPU";
    return report;
}

} // namespace kq
