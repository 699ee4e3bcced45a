/*
 * Estimates the average size of a transcoded frame by running the per-frame processing on a few
 * samples spread through the clip and averaging what comes out.
 */
#include "raw/SizeProbe.hpp"

#include "container/KQError.hpp"
#include "raw/JobControl.hpp"
#include "raw/RawJob.hpp"

#include <algorithm>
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
    // Runs at least once, so the mean at the end never divides by zero. Probes fall at even steps
    // inside the clip: 100 frames with 3 probes give 25, 50 and 75. With frames at 0 the index
    // reaches count, and the cap picks the last frame.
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
        // The preceding source sample is read only when the temporal setting uses it; frame 0 has
        // none.
        if (terms.nr.temporal > 0 && t > 0) prev = readSample(reader, track, t - 1);
        const Bytes out = RawJob::process(sample, prev ? std::optional<ByteView>(*prev) : std::nullopt, terms.geometry,
                                          settings.mode, terms.linearGain, terms.nr, terms.chroma, false, 0, &planePool);
        // The mean leaves out the fixed frame header, so callers wanting whole samples must add
        // it.
        sum += double(out.size() - FrameHeader::size);
    }
    return sum / double(indices.size());
}

} // namespace kq
