/*
 * Turns the ISO and shutter time in a clip's frame headers into one EV correction per frame. The
 * read step looks up the raw video track, splits its frames with readerRanges, lets each reader
 * fill its own part of the shared lists, then hands the complete lists to the compensation step.
 * That order matters, because lock needs frame 0 and smoothing needs neighbours on both sides. In
 * keep mode the result is zeros and no header is read.
 */
#include "develop/ExposureTrack.hpp"

#include "container/KQError.hpp"
#include "container/MP4.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

namespace kq {

std::vector<std::pair<size_t, size_t>> ExposureTrack::readerRanges(size_t n) {
    // 1700 frames give 3 workers of 567: [0, 567), [567, 1134), [1134, 1700). The rounding up
    // leaves no frame over, and no frames give one empty range.
    const size_t workers = n < 500 ? 1 : n < 4000 ? n / 500 : 8;
    const size_t length = (n + workers - 1) / workers;
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t k = 0; k < workers; ++k) {
        const size_t first = std::min(k * length, n);
        ranges.emplace_back(first, std::min((k + 1) * length, n));
    }
    return ranges;
}

ExposureTrack ExposureTrack::read(const ClipInfo& clip, const H265Settings& settings) {
    const VideoTrack track = [&] {
        MP4Reader reader(clip.url);
        return NikonRaw::videoTrack(reader);
    }();
    const size_t n = track.sampleSizes.size();
    ExposureTrack result;
    if (settings.exposureMode == ExposureMode::keep) {
        result.compensationEV.assign(n, 0.0);
        return result;
    }
    result.isos.assign(n, defaultISO);
    result.times.assign(n, double(defaultTime));

    // The lock guards just the error. The lists need none, since they are sized beforehand and the
    // ranges do not overlap, so no two readers write the same element.
    std::mutex errorLock;
    std::exception_ptr error;
    auto work = [&](size_t first, size_t end) {
        try {
            MP4Reader reader(clip.url);
            for (size_t i = first; i < end; ++i) {
                const FrameHeader header = NikonRaw::frameHeader(reader, track, (long long)i);
                if (auto bits = header.u32(FrameHeader::idISO)) result.isos[i] = double(*bits);
                if (auto time = header.float32(FrameHeader::idExposureTime)) result.times[i] = double(*time);
            }
        } catch (...) {
            std::lock_guard guard(errorLock);
            error = std::current_exception();
        }
    };
    const auto ranges = readerRanges(n);
    if (ranges.size() == 1) {
        work(ranges[0].first, ranges[0].second);
    } else {
        // Leaving this block joins the jthreads, so the error and the lists are complete when they
        // are read below.
        std::vector<std::jthread> workers;
        for (const auto& [first, end] : ranges) workers.emplace_back(work, first, end);
    }
    if (error) std::rethrow_exception(error);
    result.compensationEV = compensation(result.isos, result.times, settings);
    return result;
}

std::vector<double> ExposureTrack::compensation(const std::vector<double>& isos, const std::vector<double>& times,
                                                const H265Settings& settings) {
    const size_t n = std::min(isos.size(), times.size());
    if (n == 0) return {};
    if (settings.exposureMode == ExposureMode::keep) return std::vector<double>(n, 0.0);

    std::vector<double> exposure(n);
    // Without shutter compensation the first frame's time stands for every frame, so it cancels
    // out of the ratio and ISO changes alone count.
    for (size_t i = 0; i < n; ++i) exposure[i] = isos[i] * (settings.compensateShutter ? times[i] : times[0]);
    // A reference of zero (a frame or window of ISO 0 or time 0) or a damaged
    // value would give an infinite or undefined correction: such frames get none.
    auto correction = [&](double reference, size_t i) {
        const double ev = std::log2(reference / std::max(exposure[i], 1e-9));
        return std::isfinite(ev) ? ev : 0.0;
    };

    std::vector<double> out(n);
    if (settings.exposureMode == ExposureMode::lock) {
        const double referenceISO = settings.lockISO ? double(*settings.lockISO) : std::trunc(isos[0]);
        const double reference = times[0] * referenceISO;
        // Locked to ISO 800, a frame at ISO 1600 with the same shutter time gets log2(800 / 1600)
        // = -1 EV.
        for (size_t i = 0; i < n; ++i) out[i] = correction(reference, i);
        return out;
    }
    const size_t w = size_t(std::max(settings.smoothWindow, 1));
    for (size_t i = 0; i < n; ++i) {
        // The window reaches w frames to each side and is cut at the clip's ends: with w = 2,
        // frame 1 averages frames 0 to 3.
        const size_t first = i >= w ? i - w : 0;
        const size_t last = std::min(i + w, n - 1);
        double sum = 0;
        for (size_t k = first; k <= last; ++k) sum += exposure[k];
        out[i] = correction(sum / double(last - first + 1), i);
    }
    return out;
}

} // namespace kq
