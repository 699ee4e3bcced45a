#pragma once
// One H.265 export of one clip: frames developed on several decode streams,
// filtered and converted on the GPU, encoded in order with the clip's audio into
// an HEVC Main10 movie that replaces the destination only once complete.
#include "container/NikonRaw.hpp"
#include "develop/Decoder.hpp"
#include "develop/H265Settings.hpp"
#include "develop/MetalFilters.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace kq {

class JobControl;
class Lut3D;

struct H265Report {
    std::filesystem::path destination;
    int frames = 0;
    uint64_t bytes = 0;  // size of the destination after the move, 0 when unreadable
    double seconds = 0;  // wall time of the run
    std::string engine;  // the decode path used
};

// The developed frames of a run, published by the decode streams under their
// export frame index and taken in order by the job.
class DecodeQueue {
public:
    using Result = std::variant<HalfFrame, std::exception_ptr>;

    // Waits until frame i is published and removes it.
    Result take(int i);
    void publish(int i, Result result);
    // Whether frame i is published and not yet taken.
    bool published(int i) const;
    // Streams end once they see it.
    void stop();
    bool isStopped() const;

    // Frames the job is done with, for the streams to develop into again: fresh
    // memory for every frame costs a page fault per page.
    void recycle(HalfFrame frame);
    // A recycled frame, or an empty one.
    HalfFrame spare();

    // The most recycled frames kept.
    size_t keptSpares = 4;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::map<int, Result> ready_;
    bool stopped_ = false;
    std::vector<HalfFrame> spares_;
};

// The RAW proxy of a two-pass export: its resolution and the Bayer width the
// RAW job gives it.
struct TwoPassPlan {
    OutputResolution resolution;
    int width = 0;
    bool operator==(const TwoPassPlan&) const = default;
};

// The proxy segments of one export run: which are on disk and ready, how many
// frames of each are still to be encoded, and the producer's state. Segment s
// covers export frames s × length … min((s + 1) × length, total) − 1.
class SegmentPipeline {
public:
    // ahead: most segments on disk at once (at least 1).
    SegmentPipeline(int total, int length, int ahead);

    const int total;
    const int length;  // at least 1
    const int count;
    const int ahead;
    // The private proxy folder; set before the producer and the streams start.
    std::optional<std::filesystem::path> dir;

    // "seg0003.<ext>" in the folder (the temporary folder while there is none).
    std::filesystem::path url(int segment, const std::string& ext) const;

    // Producer side (the job joins the producer's thread rather than waiting for
    // a finished flag). reserve waits for room on disk; false once stopped.
    bool reserve();
    void markReady(int segment);
    void fail(std::exception_ptr error);

    // Stream side: waits until the segment is ready; throws the producer's
    // failure, or KQError.cancelled once stopped (both win over readiness).
    void waitReady(int segment);

    // Export frame i was encoded; a segment used up leaves the disk.
    void consumed(int i);
    // Wakes every waiter; they fail with KQError.cancelled.
    void stop();
    // Removes the proxy folder and everything in it.
    void cleanup();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::set<int> ready_;
    std::exception_ptr error_;
    bool stopped_ = false;
    std::vector<int> remaining_;
    int inDisk_ = 0;
};

// The decoder a decode stream prepares for its next segment while it develops
// the current one; one preparation at a time.
class SpareDecoder {
public:
    using Open = std::function<std::unique_ptr<REDDecoder>(int segment, std::unique_ptr<REDDecoder> reuse)>;
    SpareDecoder() = default;
    SpareDecoder(const SpareDecoder&) = delete;
    SpareDecoder& operator=(const SpareDecoder&) = delete;
    ~SpareDecoder() { wait(); }

    // Opens segment s in the background, reusing the given decoder when there is one.
    void prepare(int segment, std::unique_ptr<REDDecoder> reuse, Open open);
    // Until the preparation in flight has ended.
    void wait();

    int k = -1;  // the segment being prepared, −1 when idle
    std::unique_ptr<REDDecoder> dec;
    std::exception_ptr err;

private:
    std::thread worker_;
};

class H265Job {
public:
    // Without a decoder, opens a REDDecoder on the clip and passes on its error.
    H265Job(ClipInfo clip, H265Settings settings, std::filesystem::path destination,
            std::unique_ptr<RawDecoder> decoder = nullptr);
    ~H265Job();

    // Consulted once per frame; owned by the caller, set before run().
    JobControl* control = nullptr;
    // A look read from a file in place, used instead of the settings' look from the
    // LUT library (Rec.709 output only, as every look).
    std::shared_ptr<const Lut3D> look;

    // Called with (frames done, total) after every fifth frame and the last one.
    using Progress = std::function<void(int, int)>;
    // Blocks until the movie is in place. Throws KQError (cancelled when stopped)
    // and leaves no partial output once the frame loop has started.
    H265Report run(const Progress& progress = {});

    // The encoded size of a resolution for a decoder of the given size: even, and
    // 7680 × 4320 for anything wider than 8192.
    static std::pair<int, int> outputSize(OutputResolution resolution, int decoderWidth, int decoderHeight);
    // 4 when the decoder is at least four times the output in both directions, 2 at twice, else 1.
    static int decimation(int decoderWidth, int decoderHeight, int outWidth, int outHeight);

    // How every frame is developed for the settings: exposureEV stops added to the
    // settings' exposure, in space, at the decimation.
    static DecodeSettings developTemplate(const H265Settings& settings, double exposureEV, OutputColorSpace space,
                                          int decimation);
    // The noise-reduction and sharpening records of the settings; the temporal pass
    // only when temporal.
    struct FilterParams {
        NRParams nr;
        SharpenParams sharpen;
    };
    static FilterParams filterParams(const H265Settings& settings, bool temporal);

    // How far the decode streams of a clip the bridge develops run ahead of the
    // encoder: the streams (at most those requested), the developed frames each may
    // hold for the job (at most 3), and each decoder's prefetch depth (at most the
    // share of lookahead, at least 1), so that what they hold stays within
    // lookAheadBudget bytes, with at least one stream, frame and prefetch. Developed
    // frames take frameBytes a pixel: 8 as half-float RGBA, 3 as the encoder's 10-bit
    // 4:2:0 codes.
    struct LookAhead {
        int streams = 1;
        int held = 3;
        int depth = 4;
        bool operator==(const LookAhead&) const = default;
    };
    // libx265 is slower than the streams: a few frames ahead keep it fed, and every
    // page held beyond them costs a fault and a clear while the export starts.
    static constexpr long long lookAheadBudget = 128LL << 20;
    static LookAhead lookAhead(int requested, int lookahead, int clipWidth, int clipHeight, int outWidth,
                               int outHeight, int frameBytes = 8);

    // Two-pass tunables, read from KQ_H265_TWOPASS_Q, KQ_H265_SEG and KQ_H265_AHEAD
    // on first use, then kept.
    static int& twoPassQuality();
    static int& segmentLength();
    static int& segmentsAhead();

    // The proxy to develop from, or none for a single pass: only on the GPU
    // transcoder, for fast sources (KQ_H265_TWOPASS "0" never, "1" without the
    // speed test) whose output is much smaller than the clip.
    static std::optional<TwoPassPlan> twoPassPlan(const ClipInfo& clip, int outWidth);
    // Read speed in MiB/s of up to 128 MiB from the middle of the file, uncached;
    // 0 when unreadable, 100000 for files of at most 256 MiB.
    static double sourceMBps(const std::filesystem::path& url);
    // The same, measured once per volume every 600 s.
    static double cachedSourceMBps(const std::filesystem::path& url);

private:
    ClipInfo clip_;
    H265Settings settings_;
    std::filesystem::path destination_;
    std::unique_ptr<RawDecoder> decoder_;
};

} // namespace kq
