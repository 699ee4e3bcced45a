#include "raw/SizeProbe.hpp"

#include "container/KQError.hpp"
#include "raw/JobControl.hpp"
#include "raw/RawJob.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kq {

namespace {

Bytes readSample(const MP4Reader& reader, const VideoTrack& track, int i) {
    return reader.read(track.sampleOffsets[size_t(i)], track.sampleSizes[size_t(i)]);
}

} // namespace

double SizeProbe::bytesPerFrame(const ClipInfo& clip, const RawSettings& settings, int frames, JobControl* control) {
    const MP4Reader reader(clip.url);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    const int count = track.frameCount();
    if (count == 0) throw KQError::invalid("clip vazio");
    // Beyond one probe per frame the indices cover every frame anyway.
    frames = std::clamp(frames, 0, count);
    std::vector<int> indices;
    for (int k = 1; k <= std::max(1, frames); ++k)
        indices.push_back(int(std::min<int64_t>(int64_t(count) * k / (frames + 1), count - 1)));
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());

    const TranscodeTerms terms = RawJob::transcodeTerms(settings, clip.flavor, track.width);
    ScratchPool planePool;
    double sum = 0;
    for (int t : indices) {
        if (control) control->checkpoint();
        const Bytes sample = readSample(reader, track, t);
        std::optional<Bytes> prev;
        if (terms.nr.temporal > 0 && t > 0) prev = readSample(reader, track, t - 1);
        const Bytes out = RawJob::process(sample, prev ? std::optional<ByteView>(*prev) : std::nullopt, terms.geometry,
                                          settings.mode, terms.linearGain, terms.nr, terms.chroma, false, 0, &planePool);
        sum += double(out.size() - FrameHeader::size);
    }
    return sum / double(indices.size());
}

double RawJob::benchmark(const ClipInfo& clip, const RawSettings& settings, int frames,
                         const ProgressCallback& progress, JobControl* control) {
    const MP4Reader reader(clip.url);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    const int n = std::clamp(frames, 0, track.frameCount());
    const TranscodeTerms terms = transcodeTerms(settings, clip.flavor, track.width);
    std::vector<Bytes> samples;
    for (int i = 0; i < n; ++i) {
        if (control) control->checkpoint();
        samples.push_back(readSample(reader, track, i));
    }

    const int inFlight = std::max(1, settings.framesInFlight);
    const int32_t threads = threadsPerFrame(settings, inFlight);
    ScratchPool planePool;
    std::mutex lock;
    std::exception_ptr firstError;
    int next = 0, done = 0;
    const auto start = std::chrono::steady_clock::now();
    auto worker = [&] {
        while (true) {
            if (control) {
                try {
                    control->checkpoint();
                } catch (...) {  // stopped: this worker takes no further frame
                    std::lock_guard guard(lock);
                    if (!firstError) firstError = std::current_exception();
                    return;
                }
            }
            int i;
            {
                std::lock_guard guard(lock);
                if (next == n) return;
                i = next++;
            }
            try {
                const bool temporal = terms.nr.temporal > 0 && i > 0;
                process(samples[size_t(i)], temporal ? std::optional<ByteView>(samples[size_t(i) - 1]) : std::nullopt,
                        terms.geometry, settings.mode, terms.linearGain, terms.nr, terms.chroma, false, threads,
                        &planePool);
            } catch (...) {
                std::lock_guard guard(lock);
                if (!firstError) firstError = std::current_exception();
            }
            std::lock_guard guard(lock);
            ++done;
            if (progress) progress(done, n);
        }
    };
    std::vector<std::jthread> workers;
    for (int k = 0; k < std::min(inFlight, n); ++k) workers.emplace_back(worker);
    workers.clear();  // joins
    if (firstError) std::rethrow_exception(firstError);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return n / std::max(seconds, 0.001);
}

} // namespace kq
