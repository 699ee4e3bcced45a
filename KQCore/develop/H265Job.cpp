/*
 * Exports a clip as an H.265 movie. Several streams develop interleaved frames into a queue, and
 * the job takes them in frame order, filters each on the device while the one before is encoded,
 * and feeds the audio alongside. In a two-pass run a producer first recompresses the range into
 * short proxy segments, which the streams develop instead of the clip. Semaphores bound the
 * developed frames waiting per stream, and the segment pipeline bounds the proxies on disk. Errors
 * travel through the queue to the job, and each way out must stop and join the threads before the
 * state they share goes away.
 */
#include "develop/H265Job.hpp"

#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "develop/ExposureTrack.hpp"
#include "develop/HEVCWriter.hpp"
#include "develop/Lut3D.hpp"
#include "develop/MetalFilters.hpp"
#include "loc/KQDebug.hpp"
#include "platform/Files.hpp"
#include "codec/TicoGPU.hpp"
#include "platform/System.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/RawJob.hpp"
#include "raw/Rewrap.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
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
    // from_chars accepts a leading minus but not a plus, so the plus is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text: "12x" parses as 12 but stops before the x, so it counts
    // as not set, as does a number too large for long long.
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
    // Whole values keep one decimal (25 gives "25.0"), the others get 17 significant digits,
    // enough to read the same double back.
    std::snprintf(text, sizeof text, v == std::floor(v) && std::abs(v) < 1e15 ? "%.1f" : "%.17g", v);
    return text;
}

std::string describe(const std::exception_ptr& error) {
    try {
        // An exception_ptr gives no access to its text, so it is thrown again here just to be
        // caught by type.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "?";
    }
}

using Slot = std::counting_semaphore<>;

// What every decode stream shares with the job for one run.
struct StreamPlan {
    // The streams count frames from 0 to total - 1. Adding first gives the frame number in the
    // clip, which is what the decoder and the compensation list are indexed by.
    int first = 0;
    int total = 0;
    int streams = 1;
    DecodeQueue* queue = nullptr;
    JobControl* control = nullptr;
    DecodeSettings settings;
    double baseEV = 0;
    // Null when the frame headers could not be read, in which case the base exposure holds for the
    // whole export.
    const std::vector<double>* compensation = nullptr;
    bool profiling = false;
    // Two-pass runs: the streams develop the proxy segments.
    SegmentPipeline* segments = nullptr;
    std::string ext;
    // Frames develop straight at the output size, as the encoder's codes when set.
    std::pair<int, int> developSize;
    std::optional<kq_gpu_x420> x420;
};

// Waits for a proxy segment and opens it, reopening the given decoder when there is one.
std::unique_ptr<REDDecoder> openSegment(const StreamPlan& plan, int segment, std::unique_ptr<REDDecoder> reuse) {
    // Blocks until the producer has finished this segment, and throws if the producer failed or
    // the run was stopped, so no half-written file is opened.
    plan.segments->waitReady(segment);
    const std::filesystem::path url = plan.segments->url(segment, plan.ext);
    if (reuse) {
        reuse->reopen(url);
        return reuse;
    }
    auto decoder = std::make_unique<REDDecoder>(url);
    decoder->developSize = plan.developSize;
    decoder->deviceFrames = true;
    decoder->x420 = plan.x420;
    return decoder;
}

// The decoders of one stream in a two-pass run: the current segment's, and a
// spare reopened on the next segment in the background.
class SegmentDecoders {
public:
    SegmentDecoders(int k, const StreamPlan& plan) : k_(k), plan_(plan) {}

    RawDecoder& forFrame(int f) {
        // f counts from the export's first frame, as the segments do: with 60 frames a segment, f
        // = 125 lies in segment 2. A stream's frames ascend, so it does not come back to an
        // earlier segment.
        const int segment = f / plan_.segments->length;
        if (segment == segment_) return *current_;
        const Clock::time_point start = Clock::now();
        std::unique_ptr<REDDecoder> next;
        if (spare_.k == segment) {
            spare_.wait();
            // Marks the spare as taken before its error is looked at, so a failed preparation is
            // reported once and not matched again.
            spare_.k = -1;
            if (spare_.err) std::rethrow_exception(std::exchange(spare_.err, nullptr));
            next = std::move(spare_.dec);
        }
        std::unique_ptr<REDDecoder> previous = std::move(current_);
        // Set before the opening below, which can throw: current_ is empty by then, and a segment
        // number left in place would make the next call dereference it.
        segment_ = -1;
        // Runs when the spare was prepared for another segment or not at all, as on a stream's
        // first frame. The old decoder is used up here, so the next spare starts from a new one.
        if (!next) next = openSegment(plan_, segment, std::move(previous));
        if (plan_.profiling)
            std::fprintf(stderr, "\n    stream %d seg %d: troca %.2f s\n", k_, segment, secondsSince(start));
        if (segment + 1 < plan_.segments->count) {
            // The lambda captures the plan itself through this reference and not the object
            // holding it. The plan belongs to the job, which joins the streams before it goes.
            const StreamPlan& plan = plan_;
            spare_.prepare(segment + 1, std::move(previous), [&plan](int s, std::unique_ptr<REDDecoder> reuse) {
                return openSegment(plan, s, std::move(reuse));
            });
        }
        current_ = std::move(next);
        segment_ = segment;
        return *current_;
    }

private:
    int k_;
    const StreamPlan& plan_;
    // Declared before the spare, so the spare's preparation has ended before they go.
    std::unique_ptr<REDDecoder> current_;
    int segment_ = -1;
    SpareDecoder spare_;
};

// Stream k develops frames k, k + N, … in order, at most three ahead of the job,
// with its own decoder or, in a two-pass run (no decoder), with the segments'.
void runStream(int k, RawDecoder* decoder, Slot& slot, const StreamPlan& plan) {
    std::optional<SegmentDecoders> segments;
    if (!decoder) segments.emplace(k, plan);
    for (int f = k; f < plan.total; f += plan.streams) {
        // Takes one of the stream's places, which the job gives back when it takes the frame. A
        // slow encoder thus holds the streams here and keeps developed frames from piling up in
        // memory.
        slot.acquire();
        // Asked after the wait, because the clean-up first marks the queue as stopped and then
        // releases the places to wake streams blocked above.
        if (plan.queue->isStopped()) return;
        if (plan.control) {
            try {
                plan.control->checkpoint();
            } catch (...) {
                // The exception is published as the result of frame f. Ending without publishing
                // would leave the job waiting for that frame without end.
                plan.queue->publish(f, std::current_exception());
                return;
            }
        }
        const int frame = plan.first + f;
        DecodeSettings s = plan.settings;
        // Assigned and not added: the settings copied from the plan already contain the base
        // exposure, and adding would count it twice. With a base of 0.5 EV and a correction of -1
        // EV the frame is developed at -0.5 EV.
        s.exposureEV = plan.baseEV;
        if (plan.compensation && size_t(frame) < plan.compensation->size())
            s.exposureEV += (*plan.compensation)[size_t(frame)];
        try {
            HalfFrame out = plan.queue->spare();
            (segments ? segments->forFrame(f) : *decoder).decode(frame, s, out);
            plan.queue->publish(f, std::move(out));
        } catch (...) {
            // The stream ends with its first failure. Frames it leaves out are not missed, since
            // the job takes frames in order and rethrows this error on reaching f.
            const std::exception_ptr error = std::current_exception();
            KQDebug::log("dec " + std::to_string(f) + " ERRO " + describe(error));
            plan.queue->publish(f, error);
            return;
        }
    }
}

// Recompresses the export range segment after segment into RAW proxy clips on
// the GPU transcoder, never more than the pipeline's room ahead of the encoder.
void produceSegments(const ClipInfo& clip, const RawSettings& proxy, int first, const std::string& ext,
                     SegmentPipeline& segments, JobControl* control, bool profiling) {
    std::filesystem::path sidecar = clip.url;
    sidecar.replace_extension("RMD");
    for (int s = 0; s < segments.count; ++s) {
        // Waits while the allowed number of segments is on disk, and gives false once the run is
        // stopped.
        if (!segments.reserve()) break;
        const std::filesystem::path out = segments.url(s, ext);
        try {
            RawJob job(clip, proxy, out);
            // The window is in clip frames with an exclusive end. With first = 100, 130 frames in
            // all and 60 a segment, the windows are 100 to 160, 160 to 220 and 220 to 230.
            job.frameWindow = FrameRange{first + s * segments.length,
                                         first + std::min((s + 1) * segments.length, segments.total)};
            job.control = control;
            const Clock::time_point start = Clock::now();
            job.run();
            if (profiling) std::fprintf(stderr, "\n    segmento %d: RAW %.2f s\n", s, secondsSince(start));
        } catch (...) {
            // Wakes the streams waiting for a segment, whose wait then throws this error, so it
            // reaches the job through the queue.
            segments.fail(std::current_exception());
            return;
        }
        // The develop engine reads a clip's sidecar beside it.
        std::error_code ignored;
        if (std::filesystem::exists(sidecar, ignored)) {
            try {
                files::copyFile(sidecar, RMDSidecar::url(out));
            } catch (const KQError&) {
                // Without it the segment develops as the clip alone says.
            }
        }
        // Comes after the sidecar copy, because a waiting stream may open the segment at once and
        // would otherwise miss the sidecar.
        segments.markReady(s);
    }
}

// The private folder of one run's proxy segments.
std::filesystem::path makeProxyFolder() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kqproxy-" + platform::newUUID());
    // Mode 0700 keeps other users out. mkdir also fails when the path exists, so a run does not
    // share its folder with another, which matters since cleanup removes the whole folder.
    if (::mkdir(dir.c_str(), 0700) != 0)
        throw KQError::io("não foi possível criar " + dir.string() + ": " + std::strerror(errno));
    return dir;
}

// Writes the clip's PCM samples (chunks) to the writer, byte-swapped to little-endian.
class AudioFeed {
public:
    AudioFeed(const MP4Reader& reader, std::optional<AudioTrack> track, HEVCWriter& writer)
        : reader_(reader), track_(std::move(track)), writer_(writer) {}

    bool present() const { return track_.has_value(); }
    bool remaining() const { return track_ && next_ < track_->sampleSizes.size(); }

    void appendNext() {
        // Needs a remaining chunk: callers check remaining() first, as no bounds are checked here.
        Bytes block = reader_.read(track_->sampleOffsets[next_], track_->sampleSizes[next_]);
        ++next_;
        // Bytes per sample, at least one: 24 bits give 3, so bytes 0 and 2 of each sample change
        // places. A rest shorter than one sample at the end of a chunk stays as it is.
        const size_t width = size_t(std::max(track_->bitsPerChannel, 8)) / 8;
        if (track_->isBigEndian && width > 1)
            for (size_t at = 0; at + width <= block.size(); at += width) std::reverse(&block[at], &block[at] + width);
        writer_.appendAudio(block);
        // The track is finished together with its last chunk, without waiting for another call
        // that might not come.
        if (!remaining()) close();
    }

    void close() {
        // Several paths end the audio (the last chunk, the writer's request, the end of the
        // export), and the flag lets just the first of them reach the writer.
        if (closed_) return;
        closed_ = true;
        writer_.finishAudio();
    }

    // Works in whole chunks, so the audio can pass the given time by part of one. Infinity writes
    // all that is left.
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
    // Streams finish in any order, and waiting for one index restores the frame order. A stop does
    // not end this wait: it relies on the owning stream publishing a frame or an error for i.
    cond_.wait(lock, [&] { return ready_.count(i) > 0; });
    // Extracting the node takes the entry out of the map and lets the frame be moved, so its
    // pixels are not copied.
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

bool DecodeQueue::published(int i) const {
    std::lock_guard lock(mutex_);
    return ready_.count(i) > 0;
}

bool DecodeQueue::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void DecodeQueue::recycle(HalfFrame frame) {
    // Device memory still held elsewhere (a filtered frame kept as the next one's
    // previous) is not developed into again.
    if (frame.device.use_count() > 1) frame.device.reset();
    std::lock_guard lock(mutex_);
    // Frames beyond the limit are freed when this function returns, which bounds the memory kept
    // for reuse.
    if (spares_.size() < keptSpares) spares_.push_back(std::move(frame));
}

HalfFrame DecodeQueue::spare() {
    std::lock_guard lock(mutex_);
    // An empty frame is a valid answer: the decoder then has no old memory to reuse.
    if (spares_.empty()) return {};
    HalfFrame frame = std::move(spares_.back());
    spares_.pop_back();
    return frame;
}

// MARK: two-pass proxies

SegmentPipeline::SegmentPipeline(int total, int length, int ahead)
    : total(std::max(total, 0)), length(std::max(length, 1)), count((this->total + this->length - 1) / this->length),
      ahead(std::max(ahead, 1)) {
    // Counts the frames of each segment still to be encoded. 130 frames at 60 a segment make (130
    // + 59) / 60 = 3 segments of 60, 60 and 10, the last one cut at the total.
    for (int s = 0; s < count; ++s) remaining_.push_back(std::min((s + 1) * this->length, this->total) - s * this->length);
}

std::filesystem::path SegmentPipeline::url(int segment, const std::string& ext) const {
    char name[32];
    std::snprintf(name, sizeof name, "seg%04d", segment);
    return dir.value_or(std::filesystem::temp_directory_path()) / (std::string(name) + "." + ext);
}

bool SegmentPipeline::reserve() {
    std::unique_lock lock(mutex_);
    // inDisk_ covers segments from their reservation to the encoding of their last frame, so the
    // one being written counts too. With a limit of 4 the fifth waits until one of the four is
    // used up.
    cond_.wait(lock, [&] { return stopped_ || inDisk_ < ahead; });
    if (stopped_) return false;
    ++inDisk_;
    return true;
}

void SegmentPipeline::markReady(int segment) {
    {
        std::lock_guard lock(mutex_);
        ready_.insert(segment);
    }
    cond_.notify_all();
}

void SegmentPipeline::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        // The first error is kept, and later ones are dropped.
        if (!error_) error_ = std::move(error);
    }
    cond_.notify_all();
}

void SegmentPipeline::waitReady(int segment) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The error is looked at before the ready set, so after a failure even finished segments
        // are refused. It also comes before the stop, so the real cause is reported and not a
        // cancellation.
        if (error_) std::rethrow_exception(error_);
        if (stopped_) throw KQError::cancelled();
        if (ready_.count(segment)) return;
        cond_.wait(lock);
    }
}

void SegmentPipeline::consumed(int i) {
    // i is the position in the export, not the clip's frame number.
    const int segment = i / length;
    if (segment < 0 || segment >= count) return;
    bool usedUp = false;
    {
        std::lock_guard lock(mutex_);
        // The test for more than zero keeps a further call for a used-up segment from lowering
        // inDisk_ twice, which would let the producer run past its limit.
        if (remaining_[size_t(segment)] > 0 && --remaining_[size_t(segment)] == 0) {
            --inDisk_;
            usedUp = true;
        }
    }
    if (!usedUp) return;
    cond_.notify_all();
    if (!dir) return;
    char name[32];
    std::snprintf(name, sizeof name, "seg%04d", segment);
    std::error_code ec;
    // The names are gathered first and removed afterwards, since changing a folder while iterating
    // over it leaves the iteration's result unspecified. Comparing the stem catches each file of
    // the segment whatever its extension.
    std::vector<std::filesystem::path> gone;
    for (auto it = std::filesystem::directory_iterator(*dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().stem() == name) gone.push_back(it->path());
    if (ec) return;
    for (const auto& path : gone) std::filesystem::remove(path, ec);
}

void SegmentPipeline::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cond_.notify_all();
}

void SegmentPipeline::cleanup() {
    // The folder is set in two-pass runs alone, so after a direct run there is nothing to remove.
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
}

void SpareDecoder::prepare(int segment, std::unique_ptr<REDDecoder> reuse, Open open) {
    // The previous thread must be joined first: assigning to a std::thread that is still joinable
    // ends the program, and that thread may still be writing dec or err.
    wait();
    k = segment;
    dec.reset();
    err = nullptr;
    // The thread writes dec and err without a lock, so their owner must call wait() before reading
    // either.
    worker_ = std::thread([this, segment, reuse = std::move(reuse), open = std::move(open)]() mutable {
        try {
            dec = open(segment, std::move(reuse));
        } catch (...) {
            err = std::current_exception();
        }
    });
}

void SpareDecoder::wait() {
    if (worker_.joinable()) worker_.join();
}

namespace {

int envOr(const char* name, int fallback) {
    const auto v = envInt(name);
    // Values outside the range of int are brought to its nearest end, so the conversion does not
    // wrap.
    return v ? int(std::clamp<long long>(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))
             : fallback;
}

std::mutex& speedLock() {
    static std::mutex lock;
    return lock;
}

struct Speed {
    double mbps = 0;
    Clock::time_point at;
};

std::map<std::string, Speed>& speedCache() {
    static std::map<std::string, Speed> cache;
    return cache;
}

constexpr uint64_t smallSource = 256ull << 20;
constexpr uint64_t probeBlock = 8ull << 20;

} // namespace

int& H265Job::twoPassQuality() {
    // The environment is read at the first call. Later changes go through the returned reference.
    static int value = envOr("KQ_H265_TWOPASS_Q", 3);
    return value;
}

int& H265Job::segmentLength() {
    static int value = envOr("KQ_H265_SEG", 60);
    return value;
}

int& H265Job::segmentsAhead() {
    static int value = envOr("KQ_H265_AHEAD", 4);
    return value;
}

// No plan means a direct export. KQ_H265_TWOPASS set to 0 forbids proxies, and 1 skips the speed
// test but still needs the GPU and a fitting size. Other values act as if it were unset.
std::optional<TwoPassPlan> H265Job::twoPassPlan(const ClipInfo& clip, int outWidth) {
    const char* mode = std::getenv("KQ_H265_TWOPASS");
    const std::string_view forced = mode ? mode : "";
    if (mode && forced == "0") return std::nullopt;
    if (!TicoGPU::active()) return std::nullopt;  // proxies are made on the GPU only
    if (!(mode && forced == "1")) {
        const double mbps = cachedSourceMBps(clip.url);
        char line[64];
        std::snprintf(line, sizeof line, "%.0f", mbps);
        KQDebug::log("H265 origem " + clip.url.filename().string() + ": " + line + " MB/s");
        if (mbps < 600) return std::nullopt;
    }
    const int w = clip.width, o = outWidth;
    const auto sixK = [&]() -> std::optional<TwoPassPlan> {
        // A plan needs an output no wider than half its number (6060 / 2 = 3030), because the
        // streams develop proxies at half size, and a clip at least 1.25 times as wide (6060 ×
        // 1.25 = 7575). The other limits below follow the same pattern: 3852 gives 1926 and 4815,
        // 4108 gives 2054 and 5135.
        if (o < 3031 && w > 7574) return TwoPassPlan{OutputResolution::r6k, 6060};
        return std::nullopt;
    };
    if (w >= 3800 && w <= 4199) return sixK();
    if (w >= 8000 && o >= 2071) return sixK();
    // Reached with outputs up to 2070, half of 4140: a clip 8256 wide exported at 1920 or 2048
    // gets this plan, while at 3840 it falls to the line above and gets none.
    if (w >= 8000) return TwoPassPlan{OutputResolution::uhd, 4140};
    // The order decides between plans that both fit: a clip 6048 wide gets the uhd proxy for an
    // output of 1920, and the dci4k one for 2048, which is too wide for this test.
    if (o <= 1926 && w >= 3852 * 1.25) return TwoPassPlan{OutputResolution::uhd, 3852};
    if (o <= 2054 && w > 5134) return TwoPassPlan{OutputResolution::dci4k, 4108};
    if (w >= 6000 && w <= 6199) return std::nullopt;
    return sixK();
}

double H265Job::sourceMBps(const std::filesystem::path& url) {
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    files::FileDescriptor file(fd);
    struct stat st {};
    // A source up to 256 MiB counts as fast without being measured, and so does one whose size
    // cannot be read. Failures to open, seek or read give 0, which rules out two passes.
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) <= smallSource) return 100000;
    const Clock::time_point start = Clock::now();
    // Half the size rounded down to a multiple of the 8 MiB block: 1001 MiB gives 500.5, then 496
    // MiB. From there at most 16 blocks, 128 MiB, are read.
    const uint64_t middle = uint64_t(st.st_size) / 2 / probeBlock * probeBlock;
    if (::lseek(fd, off_t(middle), SEEK_SET) < 0) return 0;
    std::vector<char> buffer(probeBlock);
    uint64_t bytes = 0;
    for (int block = 0; block < 16; ++block) {
        // Pages already in memory would flatter the volume.
        files::dropCachedPages(fd, middle + bytes, probeBlock);
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) return 0;
        if (n == 0) break;
        bytes += uint64_t(n);
    }
    files::dropCachedPages(fd, middle, bytes);
    // The floor of one millisecond keeps a very quick probe from dividing by zero.
    return double(bytes) / 1048576.0 / std::max(secondsSince(start), 0.001);
}

double H265Job::cachedSourceMBps(const std::filesystem::path& url) {
    struct stat st {};
    // Small files skip the cache in both directions. Their fixed answer is no measurement and
    // would stand for the whole volume if it were stored.
    if (::stat(url.c_str(), &st) != 0 || uint64_t(st.st_size) <= smallSource) return sourceMBps(url);
    const std::string key = std::to_string(uint64_t(st.st_dev));  // the volume
    {
        std::lock_guard lock(speedLock());
        const auto it = speedCache().find(key);
        // A measurement holds for ten minutes. One of 0 comes from a failed probe and is not
        // reused, so the next clip measures again.
        if (it != speedCache().end() && it->second.mbps > 0 && secondsSince(it->second.at) < 600)
            return it->second.mbps;
    }
    // Measured without the lock, so other threads are not held up by the disk. Two of them may
    // then probe the same volume, and the later result stays.
    const double mbps = sourceMBps(url);
    std::lock_guard lock(speedLock());
    speedCache()[key] = Speed{mbps, Clock::now()};
    return mbps;
}

// MARK: job

namespace {

// Where the frames were decoded, developed and filtered, for the report.
std::string engineText(const std::optional<TwoPassPlan>& plan, int streams, const REDDecoder* red,
                       const std::string& device) {
    if (plan)
        return "dois passos: RAW " + std::string(plan->resolution.label()) + " na GPU + revelação RED na GPU, " +
               std::to_string(streams) + " em paralelo";
    const std::string opencl = "OpenCL " + device;
    // Tells how the last decode of this decoder ran, so it has to be asked after the frames are
    // done.
    if (red && red->usingGPU())
        return red->fullGPU() ? opencl
                              : "CPU " + std::to_string(red->lookahead) + " frames em paralelo + revelação em " + opencl;
    std::string text = "CPU";
    if (red && red->gpuNote()) text += " · " + *red->gpuNote();
    return text + " · filtros em " + opencl;
}

} // namespace

H265Job::H265Job(ClipInfo clip, H265Settings settings, std::filesystem::path destination,
                 std::unique_ptr<RawDecoder> decoder)
    : clip_(std::move(clip)), settings_(std::move(settings)), destination_(std::move(destination)),
      decoder_(std::move(decoder)) {
    // Opening the clip can throw, in which case the job is not constructed at all.
    if (!decoder_) decoder_ = std::make_unique<REDDecoder>(clip_.url);
}

H265Job::~H265Job() = default;

std::pair<int, int> H265Job::outputSize(OutputResolution resolution, int decoderWidth, int decoderHeight) {
    std::pair<int, int> size;
    switch (resolution.code()) {
    // Clearing the lowest bit makes both sides even, as 4:2:0 chroma needs: 4129 becomes 4128.
    case OutputResolution::source: size = {decoderWidth & ~1, decoderHeight & ~1}; break;
    case OutputResolution::r8k: size = {8256, 4644}; break;
    case OutputResolution::r6k: size = {6048, 3400}; break;
    case OutputResolution::dci4k: size = {4096, 2304}; break;
    case OutputResolution::uhd: size = {3840, 2160}; break;
    case OutputResolution::r2k: size = {2048, 1152}; break;
    case OutputResolution::hd: size = {1920, 1080}; break;
    }
    // Applies to named sizes as well as the clip's own, so r8k with its 8256 also ends as 7680 ×
    // 4320.
    if (size.first > 8192) size = {7680, 4320};
    return size;
}

int H265Job::decimation(int decoderWidth, int decoderHeight, int outWidth, int outHeight) {
    // Both sides must allow the reduction, so that the developed frame is not smaller than the
    // output. 8256 × 4644 to 1920 × 1080 gives 4, since 7680 and 4320 fit, and to 3840 × 2160
    // gives 2.
    if (decoderWidth >= 4 * outWidth && decoderHeight >= 4 * outHeight) return 4;
    if (decoderWidth >= 2 * outWidth && decoderHeight >= 2 * outHeight) return 2;
    return 1;
}

DecodeSettings H265Job::developTemplate(const H265Settings& s, double exposureEV, OutputColorSpace space,
                                        int decimation) {
    DecodeSettings d;
    d.iso = s.iso;
    d.kelvin = s.kelvin;
    d.tint = s.tint;
    d.exposureEV = s.exposureEV + exposureEV;
    d.colorSpace = space;
    d.rolloff = s.rolloff;
    d.contrast = s.contrast;
    d.chromaNR = s.chromaNR;
    d.decimation = decimation;
    return d;
}

H265Job::FilterParams H265Job::filterParams(const H265Settings& s, bool temporal) {
    FilterParams f;
    // The settings are percentages and the filters take fractions. The sharpen amount is doubled
    // on top, so 50 becomes 1.0.
    f.nr.spatialStrength = float(s.nrSpatial / 100);
    f.nr.spatialRadius = std::clamp(s.nrRadius, 1, 3);
    f.nr.temporalStrength = temporal ? float(s.nrTemporal / 100) : 0.0f;
    f.nr.temporalThreshold = 0.08f;
    f.sharpen.amount = float(2 * s.sharpenAmount / 100);
    f.sharpen.radius = float(std::max(s.sharpenRadius, 0.5));
    f.sharpen.threshold = float(s.sharpenThreshold / 100);
    return f;
}

H265Job::LookAhead H265Job::lookAhead(int requested, int lookahead, int clipWidth, int clipHeight, int outWidth,
                                      int outHeight, int frameBytes) {
    // What one stream holds: the developed frames waiting for the job and the one
    // in the making, the decompressed planes of its prefetch window and the one being
    // developed, and the engine's working memory (the developed planes in three
    // floats a pixel, which the device reads, and the resample's rows for a band of
    // 256 output rows, about 264 × the reduction of source rows).
    const double planes = double(clipWidth / 2) * double(clipHeight / 2);
    const double frame = double(outWidth) * double(outHeight) * frameBytes, decompressed = planes * 8;
    const double bandRows = std::min(double(clipHeight / 2), 264 * std::max(double(clipHeight / 2) / outHeight, 1.0));
    const double scratch =
        planes * 12 + (outWidth != clipWidth / 2 || outHeight != clipHeight / 2 ? double(outWidth) * bandRows * 12 : 0);
    // For a clip of 8256 × 4644 and an output of 3840 × 2160 at 8 bytes a pixel, a frame takes 66
    // MB, decompressed planes 77 MB and scratch 128 MB. One waiting frame and a depth of 2 then
    // hold 2 × 66 + 3 × 77 + 128, about 491 MB.
    auto holds = [&](int slots, int depth) { return (slots + 1) * frame + (depth + 1) * decompressed + scratch; };
    const double budget = double(lookAheadBudget);
    LookAhead a;
    const int wanted = std::clamp(requested, 1, 16);
    // Streams are counted at their smallest useful load, one waiting frame and a depth of 2. One
    // stream remains even when the budget does not cover it.
    a.streams = std::clamp(int(budget / holds(1, 2)), 1, wanted);
    const double share = budget / a.streams;
    // Each stream's share goes to waiting frames first, up to three, and what is left then goes to
    // prefetch depth.
    a.held = std::clamp(int((share - holds(0, 2)) / frame), 1, 3);
    // With a lookahead of 32 and 3 streams wanted, the depth is limited to 32 / 3 + 2 = 12.
    const int depth = std::max(4, lookahead / wanted + 2);
    a.depth = std::clamp(int((share - holds(a.held, 0)) / decompressed), 1, depth);
    return a;
}

H265Report H265Job::run(const Progress& progress) {
    const Clock::time_point start = Clock::now();
    OutputNaming::guardNotSource(destination_, clip_.url);
    // Loading the OpenCL driver (it brings its compiler) and building the develop
    // kernels take about as long as opening libx265, some 50 ms each: both at once,
    // off the first frame's path.
    std::jthread preparing;
    if (dynamic_cast<REDDecoder*>(decoder_.get())) preparing = std::jthread(kq_gpu_prepare);

    MetalFilters filters;
    // The develop space is the one the look takes as its input, chosen in the settings or guessed
    // from the look's file. It can differ from settings_.colorSpace, which the writer is given.
    const auto [developSpace, lut] =
        look && settings_.colorSpace == OutputColorSpace::rec709
            ? std::pair{settings_.lookInput.value_or(Lut3D::guessInput(look->url())), look}
            : settings_.resolvedLook();
    if (lut) filters.look = filters.makeLut(*lut);

    RawDecoder& decoder = *decoder_;
    const auto [outWidth, outHeight] = outputSize(settings_.resolution, decoder.width(), decoder.height());

    std::optional<ExposureTrack> exposure;
    try {
        exposure = ExposureTrack::read(clip_, settings_);
    } catch (const std::exception&) {
        // Without the track every frame is developed at the base exposure.
    }

    const double fps = decoder.fps() > 0 ? decoder.fps() : clip_.fps;
    HEVCWriter writer(destination_, outWidth, outHeight, fps, (long long)(settings_.megabitsPerSecond * 1e6),
                      settings_.colorSpace);
    // Another writer of the destination, or a file there that is not this clip's
    // output, fails the export before anything is developed.
    writer.writeInto(OutputNaming::openOutput(destination_, clip_.url));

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

    const FilterParams params = filterParams(settings_, true);
    const NRParams& nr = params.nr;
    const SharpenParams& sharpen = params.sharpen;
    const bool bt2020 = settings_.colorSpace != OutputColorSpace::rec709;
    // Frames nothing filters are developed straight into the encoder's codes, in
    // the layout of the pool's frames.
    std::optional<kq_gpu_x420> x420;
    if (!filters.look && !MetalFilters::filtering(nr, sharpen)) {
        // A frame is taken from the pool just to measure it: plane offsets are relative to the
        // first plane, so they suit the pool's other frames as long as these share the layout.
        PixelBuffer probe = pool->make();
        x420 = kq_gpu_x420{int32_t(probe.stride(0)), int32_t(probe.plane(1) - probe.plane(0)),
                           int32_t(probe.plane(2) - probe.plane(0)), int32_t(probe.stride(1)), bt2020 ? 1 : 0};
    }

    int d = decimation(decoder.width(), decoder.height(), outWidth, outHeight);
    // A forced value replaces the computed one unchecked here, but a two-pass run sets its own
    // further down.
    if (const auto forced = envInt("KQ_H265_DECIM")) d = int(std::clamp<long long>(*forced, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

    const int frameCount = decoder.frameCount();
    // The inner limit keeps the start on the last frame at most, the outer one lifts the -1 of an
    // empty clip to 0. With 300 frames, a start of 250 and a maximum of 100, the export has 50
    // frames.
    const int first = int(std::max<long long>(std::min<long long>(envInt("KQ_H265_FIRST").value_or(0), frameCount - 1), 0));
    long long totalWide = frameCount - first;
    const auto most = envInt("KQ_H265_MAXFRAMES");
    if (most) totalWide = std::min(totalWide, *most);
    const int total = int(std::max<long long>(totalWide, 0));
    // A movie without frames is no export; the writer's destructor removes its partial.
    if (total == 0)
        throw KQError::invalid("nenhum frame a exportar: o clip tem " + std::to_string(frameCount) +
                               (most ? ", KQ_H265_MAXFRAMES " + std::to_string(*most) : std::string()));

    // Extra decoders only for clips the bridge develops; any other decoder runs alone.
    // A two-pass run's streams develop the proxy segments at half their size instead.
    const long long requested = envInt("KQ_H265_STREAMS").value_or(3);
    const bool bridged = dynamic_cast<REDDecoder*>(&decoder) != nullptr;
    const std::optional<TwoPassPlan> proxyPlan = bridged ? twoPassPlan(clip_, outWidth) : std::nullopt;
    int slotsPerStream = 3;
    std::vector<std::unique_ptr<RawDecoder>> extras;
    std::vector<RawDecoder*> decoders{&decoder};
    if (proxyPlan) {
        d = 2;
        // Null entries tell runStream to develop the proxy segments with decoders of its own.
        decoders.assign(size_t(std::clamp<long long>(requested, 1, 16)), nullptr);
    } else if (auto* red = dynamic_cast<REDDecoder*>(&decoder)) {
        // The streams share about one decoder's prefetch depth, all within memory.
        const LookAhead ahead = lookAhead(int(std::clamp<long long>(requested, 1, 16)), red->lookahead, red->width(),
                                          red->height(), outWidth, outHeight, x420 ? 3 : 8);
        red->lookahead = ahead.depth;
        slotsPerStream = ahead.held;
        for (int k = 1; k < ahead.streams; ++k) {
            try {
                extras.push_back(std::make_unique<REDDecoder>(clip_.url));
            } catch (const std::exception&) {
                // A decoder that does not open is no failure of the export, which goes on with
                // those already open.
                break;
            }
            static_cast<REDDecoder&>(*extras.back()).lookahead = red->lookahead;
            decoders.push_back(extras.back().get());
        }
        // Each decoder's prefetching develops only the frames of its own stream, at the output size.
        for (RawDecoder* each : decoders) {
            static_cast<REDDecoder*>(each)->stride = int(decoders.size());
            static_cast<REDDecoder*>(each)->developSize = std::pair{outWidth, outHeight};
            static_cast<REDDecoder*>(each)->deviceFrames = true;
            static_cast<REDDecoder*>(each)->x420 = x420;
        }
    }
    // Taken from the decoders that did open, not from the number planned. It must equal the stride
    // set above, or prefetching would prepare other frames than the stream asks for.
    const int streams = int(decoders.size());

    const std::string clipName = clip_.url.filename().string();
    KQDebug::log("H265 " + clipName + ": " + std::to_string(total) + " frames, saída " + std::to_string(outWidth) + "x" +
                 std::to_string(outHeight) + ", decim " + std::to_string(d) + ", fps " + plainDouble(fps) +
                 ", áudio " + (track ? "true" : "false") + ", " + std::to_string(streams) +
                 " descodificadores, dois passos " + (proxyPlan ? std::string(proxyPlan->resolution.rawValue()) : "não"));

    DecodeQueue queue;
    queue.keptSpares = size_t(streams);
    StreamPlan plan;
    plan.first = first;
    plan.total = total;
    plan.streams = streams;
    plan.queue = &queue;
    plan.control = control;
    plan.settings = developTemplate(settings_, 0, developSpace, d);
    plan.baseEV = settings_.exposureEV;
    plan.developSize = {outWidth, outHeight};
    plan.x420 = x420;
    // A pointer into the local track, which therefore has to outlive the streams.
    if (exposure) plan.compensation = &exposure->compensationEV;
    const bool profiling = std::getenv("KQ_H265_PROF") != nullptr;
    plan.profiling = profiling;
    SegmentPipeline segments(total, segmentLength(), segmentsAhead());
    std::thread producer;

    std::vector<std::unique_ptr<Slot>> slots;
    // A semaphore can be neither copied nor moved, so the vector holds pointers to them.
    for (int k = 0; k < streams; ++k) slots.push_back(std::make_unique<Slot>(slotsPerStream));
    std::vector<std::thread> threads;
    double waiting = 0, filtering = 0, encoding = 0;

    // Every way out once the streams run: summary, feeder removed, streams stopped and joined.
    auto cleanUp = [&] {
        if (profiling) {
            const double per = total < 2 ? 1.0 : double(total);
            std::fprintf(stderr,
                         "    por frame: espera pela revelação %.1f ms · filtros %.1f ms · x420 %.1f ms · encoder %.1f ms\n",
                         waiting / per * 1000, filtering / per * 1000, 0.0, encoding / per * 1000);
        }
        // The feeder refers to locals of this function and must not stay in the writer after them.
        writer.audioFeeder = nullptr;
        // Both stops come before the places are released. A stream woken from its semaphore then
        // finds the queue stopped, and one waiting for a segment wakes with a cancellation.
        queue.stop();
        segments.stop();
        for (auto& slot : slots) slot->release(slotsPerStream);
        for (std::thread& t : threads) t.join();
        // A producer in the middle of a segment ends it first (it shares the control).
        if (producer.joinable()) producer.join();
        // Comes last, when neither the streams nor the producer use files in the folder any more.
        segments.cleanup();
    };

    AudioFeed audio(reader, track, writer);
    try {
        if (proxyPlan) {
            RawSettings proxy;
            proxy.resolution = proxyPlan->resolution;
            proxy.mode = RawCompression::constantQuality(twoPassQuality());
            proxy.container.reset();
            proxy.matchCameraGain = false;
            proxy.nrEnabled = false;
            proxy.chromaNR = false;
            proxy.check();  // the quality comes from the environment
            segments.dir = makeProxyFolder();
            plan.segments = &segments;
            // Drops the leading dot, since the pipeline's url puts one in itself. Without an
            // extension there is no character to skip.
            plan.ext = clip_.url.extension().string().substr(clip_.url.extension().empty() ? 0 : 1);
            producer = std::thread(produceSegments, std::cref(clip_), proxy, first, std::cref(plan.ext),
                                   std::ref(segments), control, profiling);
        }
        // From here the streams read the plan without a lock, so it must not change until they are
        // joined.
        for (int k = 0; k < streams; ++k)
            threads.emplace_back(runStream, k, decoders[size_t(k)], std::ref(*slots[size_t(k)]), std::cref(plan));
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
        // Needed before the exception leaves: destroying a std::thread that is still joinable ends
        // the program.
        cleanUp();
        throw;
    }

    try {
        std::optional<GPUTexture> previous;
        const bool logging = KQDebug::url().has_value();

        // Frame i is filtered on the device while frame i − 1 is encoded.
        std::optional<MetalFilters::InFlight> inFlight;
        auto encode = [&](int i) {
            Clock::time_point t = Clock::now();
            HalfFrame developed;
            // Gives the finished picture and hands back the developed frame, whose memory goes to
            // the streams as a spare.
            PixelBuffer frame = filters.finish(*inFlight, &developed);
            // Emptied so that the tests in the loop do not encode the same frame twice.
            inFlight.reset();
            queue.recycle(std::move(developed));
            filtering += secondsSince(t);
            const std::string tag = "enc " + std::to_string(i);
            if (logging) KQDebug::log(tag + " x420 ok");
            t = Clock::now();
            writer.append(std::move(frame));
            encoding += secondsSince(t);
            if (logging) KQDebug::log(tag + " append ok");
            if (proxyPlan) segments.consumed(i);
            // Keeps the audio about half a second ahead of the picture: after frame 24 at 25 fps
            // it is written up to 25 / 25 + 0.5 = 1.5 s.
            if (audio.present()) audio.pumpUntil(double(i + 1) / fps + 0.5);
            if (logging) KQDebug::log(tag + " áudio ok (" + fixed2(writer.hasAudio() ? writer.audioSeconds() : 0) + " s)");
            if (progress && (i % 5 == 0 || i == total - 1)) progress(i + 1, total);
            if (i % 25 == 0)
                KQDebug::log("MEM h265 " + clipName + " frame " + std::to_string(i) + ": " +
                             std::to_string(KQDebug::footprintMB()) + " MB");
        };
        for (int i = 0; i < total; ++i) {
            if (control) control->checkpoint();
            // The frame before goes to the encoder at once when this one is still being
            // developed: held back, it would idle the encoder, above all at the start,
            // while libx265 waits for the frames its look-ahead needs.
            if (inFlight && !queue.published(i)) encode(i - 1);
            Clock::time_point t = Clock::now();
            DecodeQueue::Result result = queue.take(i);
            // Frame i belongs to stream i % streams, as stream k develops k, k + N and so on.
            // Releasing another stream's place would break the limit on both.
            slots[size_t(i % streams)]->release();
            waiting += secondsSince(t);
            if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
            HalfFrame& developed = std::get<HalfFrame>(result);
            if (logging)
                KQDebug::log("enc " + std::to_string(i) + " textura " + std::to_string(developed.width) + "x" +
                             std::to_string(developed.height));

            t = Clock::now();
            // Started before the frame ahead of it is encoded below, so the device works on this
            // one while the processor is busy with that one.
            MetalFilters::InFlight next = filters.start(std::move(developed), previous ? &*previous : nullptr, outWidth,
                                                        outHeight, nr, sharpen, *pool, bt2020);
            // Only the temporal pass reads the frame before; kept otherwise, it would
            // hold the memory a stream could develop into again.
            if (nr.temporalStrength > 0) previous = next.filtered();
            filtering += secondsSince(t);
            if (inFlight) encode(i - 1);
            inFlight = std::move(next);
        }
        // The loop encodes a frame during the round after it, so the last one is still in flight
        // here.
        if (inFlight) encode(total - 1);
    } catch (...) {
        writer.cancel();
        cleanUp();
        throw;
    }

    try {
        if (total < frameCount) {
            // An export of part of the clip ends its audio with the picture: 100 frames at 25 fps
            // give 4 s, to the next whole chunk. With all frames exported, the remaining audio is
            // written in full.
            audio.pumpUntil(double(total) / fps);
            if (audio.present()) audio.close();
        } else {
            audio.pumpUntil(std::numeric_limits<double>::infinity());
        }
        // Repeats the check from the start of the run, because what the paths point to can change
        // while a long export is running.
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
    // The movie is already finished, so a size that cannot be read is reported as 0 and does not
    // fail the export.
    report.bytes = error ? 0 : uint64_t(size);
    report.seconds = secondsSince(start);
    report.engine = engineText(proxyPlan, streams, dynamic_cast<const REDDecoder*>(decoder_.get()),
                               filters.deviceName());
    return report;
}

} // namespace kq
