#include "raw/RawJob.hpp"

#include "codec/TicoGPU.hpp"
#include "container/Boxes.hpp"
#include "container/KQError.hpp"
#include "container/NevWriter.hpp"
#include "loc/KQDebug.hpp"
#include "loc/L10n.hpp"
#include "platform/Files.hpp"
#include "platform/System.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/Rewrap.hpp"
#include "tico.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <variant>

namespace kq {
namespace fs = std::filesystem;

// MARK: output buffers

ScratchPool& ScratchPool::shared() {
    static ScratchPool pool;
    return pool;
}

ScratchPool::~ScratchPool() {
    for (auto& [p, n] : free_) std::free(p);
}

namespace {
uint8_t* alignedBuffer(size_t n) {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, (std::max<size_t>(n, 1) + 63) / 64 * 64));
    if (!p) throw KQError::io("memória");
    return p;
}
} // namespace

uint8_t* ScratchPool::take(size_t n) {
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(free_.begin(), free_.end(), [n](const auto& e) { return e.second >= n; });
        if (it != free_.end()) {
            uint8_t* p = it->first;
            free_.erase(it);
            return p;
        }
    }
    return alignedBuffer(n);
}

void ScratchPool::give(uint8_t* p, size_t n) {
    std::lock_guard lock(lock_);
    if (free_.size() >= 32) std::free(p);
    else free_.emplace_back(p, n);
}

size_t ScratchPool::pooled() {
    std::lock_guard lock(lock_);
    return free_.size();
}

// MARK: codec terms

std::optional<RawGeometry> RawJob::targetGeometry(OutputResolution resolution, int sourceWidth) {
    switch (resolution.code()) {
    case OutputResolution::source: return std::nullopt;
    case OutputResolution::r8k:
        if (sourceWidth > 8199) return std::nullopt;
        break;
    case OutputResolution::r6k:
        if (sourceWidth >= 6000 && sourceWidth <= 6199) return std::nullopt;
        break;
    case OutputResolution::uhd:
        if (sourceWidth >= 3800 && sourceWidth <= 4199) return std::nullopt;
        // A Bayer size that divides an 8K-class source evenly.
        if (sourceWidth >= 8000) return RawGeometry{4140, 2330, 4128, 2322};
        break;
    case OutputResolution::dci4k:
    case OutputResolution::r2k:
    case OutputResolution::hd: break;
    }
    return resolution.geometry();
}

TranscodeTerms RawJob::transcodeTerms(const RawSettings& settings, RawFlavor sourceFlavor, int sourceWidth) {
    TranscodeTerms t;
    t.geometry = targetGeometry(settings.resolution, sourceWidth);
    // The camera records R3D NE one stop brighter than N-RAW.
    if (settings.container && settings.matchCameraGain && *settings.container != sourceFlavor)
        t.linearGain = *settings.container == RawFlavor::r3dne ? 2.0 : 0.5;
    if (settings.nrEnabled) t.nr = {settings.nrSpatial, settings.nrTemporal};
    t.chroma = settings.chromaLevel();
    return t;
}

int32_t RawJob::threadsPerFrame(const RawSettings& settings, int inFlight) {
    if (settings.threadsPerFrame > 0) return settings.threadsPerFrame;
    const int p = platform::processorCount();
    const int f = std::max(1, inFlight);
    return std::max(1, (p + f - 1) / f);
}

// MARK: frame transcode step

namespace {

constexpr size_t headerSize = FrameHeader::size;
constexpr int32_t gainBlack = 7158, gainWhite = 10253;

// A buffer of a pool, or of its own without one, given back on every path. Its
// bytes start undefined.
class ScratchBuffer {
public:
    ScratchBuffer(size_t n, ScratchPool* pool) : pool_(pool), size_(n), data_(pool ? pool->take(n) : alignedBuffer(n)) {}
    ~ScratchBuffer() { pool_ ? pool_->give(data_, size_) : std::free(data_); }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    uint8_t* get() const { return data_; }

    // Four planes of w × rows samples from sample `at` of the buffer on.
    tico_planes planes(int32_t w, int32_t rows, size_t at) const {
        tico_planes p{w, rows, {}};
        for (size_t k = 0; k < 4; ++k)
            p.p[k] = reinterpret_cast<uint16_t*>(data_) + at + k * size_t(w) * size_t(rows);
        return p;
    }

private:
    ScratchPool* pool_;
    size_t size_;
    uint8_t* data_;
};

// Decodes the previous frame into planes of the current frame's size for temporal
// noise reduction; false when that sample is damaged or of another size.
bool decodePrevious(ByteView prev, const tico_header& hd, tico_planes* planes, int32_t threads) {
    if (prev.size() < headerSize) return false;
    const FrameHeader header(Bytes(prev.begin(), prev.begin() + headerSize));
    if (!header.codestreamLength || prev.size() - headerSize < *header.codestreamLength) return false;
    const uint8_t* cs = prev.data() + headerSize;
    tico_header ph{};
    return tico_parse_header(cs, *header.codestreamLength, &ph) == 0 && ph.w == hd.w && ph.nprec == hd.nprec &&
           tico_decode(cs, *header.codestreamLength, &ph, planes, threads) == 0;
}

// Noise reduction (temporal with a usable previous sample, else spatial only)
// and chroma noise reduction of decoded source planes; prev receives the
// previous frame's planes.
void reduceNoise(tico_planes* planes, tico_planes* prev, const tico_header& hd, std::optional<ByteView> prevSample,
                 NoiseReduction nr, int chroma, int32_t threads) {
    if (nr.spatial > 0 || nr.temporal > 0) {
        if (nr.temporal > 0 && prevSample && decodePrevious(*prevSample, hd, prev, threads))
            tico_denoise(planes, prev, nr.spatial, nr.temporal, threads);
        else tico_denoise(planes, nullptr, nr.spatial, 0, threads);
    }
    if (chroma > 0) tico_chroma_denoise(planes, chroma, threads);
}

// Writes a 32-bit value over value bytes 1 to 4 of an entry.
void putEntryValue(Bytes& header, const FrameHeader& parsed, const char* id, uint32_t v) {
    auto it = parsed.entries.find(id);
    if (it == parsed.entries.end()) return;
    if (it->second.value.size() < 5)
        throw KQError::invalid(std::string("cabeçalho Nikon: entrada ") + id + " curta");
    putBE32(header, it->second.valueOffset + 1, v);
}

} // namespace

std::optional<Bytes> RawJob::insertRedBlock(ByteView h) {
    const BoxRules rules{.isoSizes = false};
    std::optional<Atom> nrfh, nrth;
    walkBoxes(h, 8, h.size(), rules, 0, [&](const Atom& a) {
        if (a.type == "NRFH") nrfh = a;
        if (a.type == "NRTH") nrth = a;
        return false;
    });
    if (!nrfh || !nrth || nrfh->end != nrth->start) return std::nullopt;

    std::optional<Atom> nrta;
    walkBoxes(h, size_t(nrth->start) + 8, size_t(nrth->end), rules, 1, [&](const Atom& a) {
        if (a.type == "NRTA") nrta = a;
        return false;
    });
    if (!nrta || nrta->end != nrth->end) return std::nullopt;
    const size_t t = nrta->end - nrta->start;
    if (t <= 84) return std::nullopt;

    Bytes out(h.begin(), h.begin() + ptrdiff_t(nrfh->end));
    const size_t fhStart = nrfh->start;
    appendBE32(out, 77);
    appendText(out, "NRMT");
    out.insert(out.end(), {0x02, 0x00, 0x52, 0x3d});
    out.insert(out.end(), 65, 0);
    putBE32(out, fhStart, uint32_t(out.size() - fhStart));

    const size_t thStart = out.size();
    out.insert(out.end(), h.begin() + ptrdiff_t(nrth->start), h.begin() + ptrdiff_t(nrta->start + 8));
    out.insert(out.end(), t - 85, 0);
    putBE32(out, thStart + (nrta->start - nrth->start), uint32_t(t - 77));
    putBE32(out, thStart, uint32_t(out.size() - thStart));

    out.insert(out.end(), h.begin() + ptrdiff_t(nrth->end), h.end());
    if (out.size() != h.size()) return std::nullopt;
    return out;
}

Bytes RawJob::process(ByteView sample, std::optional<ByteView> prevSample, const std::optional<RawGeometry>& geometry,
                      RawCompression mode, double linearGain, NoiseReduction nr, int chroma, bool synthesizeRedBlock,
                      int32_t threads, ScratchPool* planePool, FramePath* path) {
    if (sample.size() < headerSize) throw KQError::invalid("comprimento do codestream");
    Bytes header(sample.begin(), sample.begin() + headerSize);
    if (synthesizeRedBlock && !FrameHeader(header).entries.count(FrameHeader::idREDBlock)) {
        auto withRed = insertRedBlock(header);
        if (!withRed) throw KQError::invalid("cabeçalho Nikon sem espaço para a entrada RED");
        header = std::move(*withRed);
    }
    const FrameHeader parsed(header);
    if (!parsed.codestreamLength || sample.size() - headerSize < *parsed.codestreamLength)
        throw KQError::invalid("comprimento do codestream");
    const size_t L = *parsed.codestreamLength;
    const uint8_t* cs = sample.data() + headerSize;
    tico_header hd{};
    if (int32_t r = tico_parse_header(cs, L, &hd); r != 0)
        throw KQError::invalid("cabeçalho JPEG XS (" + std::to_string(r) + ")");

    int32_t W = geometry ? geometry->cfaWidth : hd.cfa_w;
    int32_t H = geometry ? geometry->cfaHeight : hd.cfa_h;
    const int32_t aW = geometry ? geometry->activeWidth : 0, aH = geometry ? geometry->activeHeight : 0;
    const int32_t outW = W / 2, outRows = 2 * ((H / 2 + 1) / 2);
    const bool same = hd.w == outW && 2 * hd.nprec == outRows;
    if (same) W = hd.cfa_w, H = hd.cfa_h;

    tico_rc rc{};
    if (mode.isCQ()) {
        const auto [q, r] = RawCompression::qualityQR(mode.value()).value_or(std::pair{5, 8});
        rc = {0, q, r, 0, 0, 0};
    } else {
        // A ratio without a budget gets none and fails in the encoder.
        rc = {1, 0, 0, mode.budget(W).value_or(0), 0, 25};
    }
    tico_header tpl = hd;
    if (!same) tpl.cfa_h = H;

    const size_t cap = size_t(std::max(outW, 0)) * size_t(std::max(outRows, 0)) * 16 + 1'048'576;
    const ScratchBuffer out(cap, &ScratchPool::shared());

    // One buffer for the decoded planes, the previous frame's for temporal noise
    // reduction and the resampled ones; decode and resample write every sample.
    // The GPU transcoder keeps the frame's planes itself and needs only the previous one.
    TicoGPU* const gpu = TicoGPU::active();
    const size_t source = 4 * size_t(hd.w) * size_t(2 * hd.nprec);
    const size_t previous = nr.temporal > 0 ? source : 0;
    const size_t resampled = same ? 0 : 4 * size_t(outW) * size_t(outRows);
    uint64_t n = 0;
    bool transcoded = false;
    if (gpu) {
        const ScratchBuffer work(previous * sizeof(uint16_t), planePool);
        tico_planes prev = work.planes(hd.w, 2 * hd.nprec, 0);
        // Noise reduction, and chroma noise reduction when it stays on the processor,
        // on the decoded planes; gain on the output planes: the processor path's order.
        const int gpuChroma = gpu->chromaHere() ? chroma : 0;
        const int cpuChroma = gpuChroma ? 0 : chroma;
        TicoGPU::PlaneHook before, after;
        if (nr.spatial > 0 || nr.temporal > 0 || cpuChroma > 0)
            before = [&](tico_planes* p) { reduceNoise(p, &prev, hd, prevSample, nr, cpuChroma, threads); };
        if (linearGain != 1.0) after = [&](tico_planes* p) { tico_apply_gain(p, gainBlack, gainWhite, linearGain); };
        try {
            n = gpu->transcode(cs, L, hd, outW, outRows, tpl, rc, out.get(), cap, threads, before, gpuChroma, after);
            transcoded = true;
            if (path) *path = FramePath{true, {}};
        } catch (const KQError& e) {
            // What the device refuses (memory, a submission, a resample beyond its
            // kernels) the processor does, with the same bytes.
            if (e.kind() != KQError::Kind::io) throw;
            if (path) *path = FramePath{false, e.detail()};
        }
    }
    if (!transcoded) {
        const ScratchBuffer work((source + previous + resampled) * sizeof(uint16_t), planePool);
        tico_planes prev = work.planes(hd.w, 2 * hd.nprec, source);
        tico_planes planes = work.planes(hd.w, 2 * hd.nprec, 0);
        if (int32_t r = tico_decode(cs, L, &hd, &planes, threads); r != 0)
            throw KQError::invalid("descodificação TicoRAW (" + std::to_string(r) + ")");
        reduceNoise(&planes, &prev, hd, prevSample, nr, chroma, threads);
        tico_planes output = planes;
        if (!same) {
            output = work.planes(outW, outRows, source + previous);
            for (int k = 0; k < 4; ++k)
                tico_resample(planes.p[k], hd.w, 2 * hd.nprec, output.p[k], outW, outRows, threads);
        }
        if (linearGain != 1.0) tico_apply_gain(&output, gainBlack, gainWhite, linearGain);
        n = tico_encode(&output, &tpl, &rc, out.get(), cap, threads);
    }
    if (n < 1) throw KQError::invalid("encoder TicoRAW falhou");

    putBE32(header, 0, uint32_t(n + headerSize));
    putEntryValue(header, parsed, FrameHeader::idWidth, uint32_t(W));
    putEntryValue(header, parsed, FrameHeader::idHeight, uint32_t(H));
    if (parsed.codestreamLengthOffset) putBE32(header, *parsed.codestreamLengthOffset, uint32_t(n));
    auto margins = parsed.entries.find(FrameHeader::idMargins);
    if (!same && aW > 0 && aH > 0 && margins != parsed.entries.end() && margins->second.value.size() > 4) {
        const uint8_t mx = uint8_t(std::clamp((W - aW) / 2, 0, 255)), my = uint8_t(std::clamp((H - aH) / 2, 0, 255));
        const size_t at = margins->second.valueOffset + 1;
        header[at] = mx, header[at + 1] = mx, header[at + 2] = my, header[at + 3] = my;
    }
    header.insert(header.end(), out.get(), out.get() + n);
    return header;
}

// MARK: benchmark

double RawJob::benchmark(const ClipInfo& clip, const RawSettings& settings, int frames,
                         const ProgressCallback& progress, JobControl* control) {
    const MP4Reader reader(clip.url);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    const int n = std::clamp(frames, 0, track.frameCount());
    const TranscodeTerms terms = transcodeTerms(settings, clip.flavor, track.width);
    std::vector<Bytes> samples;
    for (int i = 0; i < n; ++i) {
        if (control) control->checkpoint();
        samples.push_back(reader.read(track.sampleOffsets[size_t(i)], track.sampleSizes[size_t(i)]));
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

// MARK: the job

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct IOProfile {
    std::mutex lock;
    double read = 0;
    double wait = 0;
};

IOProfile& ioProf() {
    static IOProfile profile;
    return profile;
}

void addRead(double seconds) {
    std::lock_guard guard(ioProf().lock);
    ioProf().read += seconds;
}

void addWait(double seconds) {
    std::lock_guard guard(ioProf().lock);
    ioProf().wait += seconds;
}

// The hand-over between the workers and the writer: one result per frame index.
class FrameResults {
public:
    void set(int i, std::variant<Bytes, std::exception_ptr> result) {
        {
            std::lock_guard guard(lock_);
            if (std::holds_alternative<std::exception_ptr>(result)) failed_ = true;
            store_[i] = std::move(result);
        }
        cond_.notify_all();
    }

    // Waits for frame i; its bytes, or its error thrown.
    Bytes take(int i) {
        std::unique_lock guard(lock_);
        cond_.wait(guard, [&] { return store_.count(i) || (readerEnded_ && i > lastHandedOff_); });
        auto it = store_.find(i);
        // The reader has ended without this frame: never wait for it.
        if (it == store_.end()) throw KQError::invalid("fotograma " + std::to_string(i) + " não foi lido");
        auto result = std::move(it->second);
        store_.erase(it);
        if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
        return std::move(std::get<Bytes>(result));
    }

    bool failed() {
        std::lock_guard guard(lock_);
        return failed_;
    }

    // Ends the run for the reader: it queues nothing more.
    void fail() {
        {
            std::lock_guard guard(lock_);
            failed_ = true;
        }
        cond_.notify_all();
    }

    // The reader is done; it handed frames up to `last` to the workers or the store.
    void readerEnded(int last) {
        {
            std::lock_guard guard(lock_);
            readerEnded_ = true;
            lastHandedOff_ = last;
        }
        cond_.notify_all();
    }

    // Waits up to the time or until the run fails; whether it failed.
    bool waitForFailure(std::chrono::milliseconds time) {
        std::unique_lock guard(lock_);
        return cond_.wait_for(guard, time, [&] { return failed_; });
    }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    std::map<int, std::variant<Bytes, std::exception_ptr>> store_;
    bool failed_ = false;
    bool readerEnded_ = false;
    int lastHandedOff_ = -1;
};

// The concurrent transcode queue: a fixed set of workers running queued items in
// order of arrival. Closing lets the queued items finish and joins the workers.
class WorkQueue {
public:
    explicit WorkQueue(int workers) {
        try {
            for (int k = 0; k < workers; ++k) threads_.emplace_back([this] { work(); });
        } catch (...) {
            close();
            throw;
        }
    }
    ~WorkQueue() { close(); }

    void post(std::function<void()> item) {
        {
            std::lock_guard guard(lock_);
            items_.push_back(std::move(item));
        }
        cond_.notify_one();
    }

    void close() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        cond_.notify_all();
        threads_.clear();
    }

private:
    void work() {
        while (true) {
            std::function<void()> item;
            {
                std::unique_lock guard(lock_);
                cond_.wait(guard, [&] { return closed_ || !items_.empty(); });
                if (items_.empty()) return;
                item = std::move(items_.front());
                items_.pop_front();
            }
            item();
        }
    }

    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> items_;
    bool closed_ = false;
    std::vector<std::jthread> threads_;
};

} // namespace

RawJob::RawJob(ClipInfo clip, RawSettings settings, fs::path destination)
    : clip(std::move(clip)), settings(std::move(settings)), destination(std::move(destination)) {}

fs::path RawJob::partialURL(const fs::path& destination) { return files::partialPath(destination); }

fs::path RawJob::defaultDestination(const ClipInfo& clip, const RawSettings& settings, const fs::path& folder,
                                    NameStyle style) {
    return OutputNaming::raw(clip, settings, folder, style);
}

RawJob::IOTimes RawJob::takeIOProfile() {
    std::lock_guard guard(ioProf().lock);
    const IOTimes times{ioProf().read, ioProf().wait};
    ioProf().read = ioProf().wait = 0;
    return times;
}

RawReport RawJob::run(const ProgressCallback& progress) {
    const auto start = Clock::now();
    // Nothing may replace the source: neither the output nor its partial file.
    OutputNaming::guardNotSource(destination, clip.url);
    settings.check();

    const MP4Reader reader(clip.url);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    const int frameCount = track.frameCount();
    const RawFlavor target = settings.container.value_or(clip.flavor);
    const bool synthesize =
        target == RawFlavor::r3dne && clip.flavor != RawFlavor::r3dne && !Rewrap::hasRedMetadata(reader, track);
    const TranscodeTerms terms = transcodeTerms(settings, clip.flavor, track.width);
    int inFlight = std::max(1, settings.framesInFlight);
    // The GPU transcoder keeps as many frames in flight as its device is best at, within
    // the device's memory.
    if (TicoGPU* gpu = TicoGPU::active()) {
        const int32_t inW = track.width / 2, inRows = 2 * ((track.height / 2 + 1) / 2);
        const int32_t outW = terms.geometry ? terms.geometry->cfaWidth / 2 : inW;
        const int32_t outRows = terms.geometry ? 2 * ((terms.geometry->cfaHeight / 2 + 1) / 2) : inRows;
        inFlight = gpu->framesInFlight(inFlight, platform::processorCount(), inW, inRows / 2, outW, outRows);
    }
    const int windowSize = std::max(32, 4 * inFlight);
    const int32_t threads = threadsPerFrame(settings, inFlight);

    int lo = 0, hi = frameCount;
    if (frameWindow) lo = std::max(frameWindow->lo, 0), hi = std::min(frameWindow->hi, frameCount);
    if (lo >= hi)
        throw KQError::invalid("janela " + std::to_string(lo) + "..<" + std::to_string(hi) + " sem fotogramas em " +
                               clip.url.filename().string());

    // Another writer of the destination, or a file there that is not this clip's
    // output, fails the run before any frame is read.
    const std::unique_ptr<files::PartialFile> out = OutputNaming::openOutput(destination, clip.url);

    // Frames the device refused: counted, the first one's reason logged once.
    const bool onGPU = TicoGPU::active() != nullptr;
    std::mutex fallbackLock;
    int processorFrames = 0;
    std::string fallback;
    const auto fellBack = [&](int frame, const std::string& reason) {
        std::lock_guard guard(fallbackLock);
        if (processorFrames++ > 0) return;
        fallback = reason;
        KQDebug::log("TicoGPU: " + clip.url.filename().string() + " frame " + std::to_string(frame) +
                     " no processador (" + reason + ")");
    };
    // The device's memory goes back once the clip is done, whatever the outcome
    // (after the workers below have returned their contexts).
    struct Trim {
        bool on;
        ~Trim() {
            if (on) TicoGPU::shared()->trim();
        }
    } trimAtEnd{onGPU};
    FrameResults results;
    ScratchPool planePool;  // the run's plane buffers, returned when it ends
    std::counting_semaphore<> inFlightSlots(inFlight), windowSlots(windowSize);
    WorkQueue queue(inFlight);
    // The reader reads each frame before it waits for a transcode slot, so that
    // reading overlaps the transcodes in flight.
    const auto readerBody = [&] {
        int i = lo, last = lo - 1;
        std::shared_ptr<const Bytes> previous;  // frame i - 1, for temporal noise reduction
        try {
            for (; i < hi; ++i) {
                windowSlots.acquire();
                if (results.failed()) {
                    windowSlots.release();
                    break;
                }
                if (control) {
                    // Paused: wait, but never beyond the end of the run.
                    while (control->isPaused() && !control->isCancelled())
                        if (results.waitForFailure(std::chrono::milliseconds(20))) break;
                    if (control->isCancelled()) throw KQError::cancelled();
                }
                const auto readStart = Clock::now();
                const auto read = [&](int frame) {
                    return std::make_shared<const Bytes>(
                        reader.read(track.sampleOffsets[size_t(frame)], track.sampleSizes[size_t(frame)]));
                };
                const std::shared_ptr<const Bytes> sample = read(i);
                std::shared_ptr<const Bytes> prev;
                if (terms.nr.temporal > 0 && i > 0) prev = previous ? previous : read(i - 1);
                addRead(secondsSince(readStart));
                if (terms.nr.temporal > 0) previous = sample;
                inFlightSlots.acquire();
                if (results.failed()) {
                    inFlightSlots.release();
                    break;
                }
                queue.post([&, i, sample, prev] {
                    try {
                        FramePath path;
                        results.set(i, process(*sample, prev ? std::optional<ByteView>(*prev) : std::nullopt,
                                               terms.geometry, settings.mode, terms.linearGain, terms.nr, terms.chroma,
                                               synthesize, threads, &planePool, &path));
                        if (onGPU && !path.gpu) fellBack(i, path.fallback);
                    } catch (...) {
                        results.set(i, std::current_exception());
                    }
                    inFlightSlots.release();
                });
                last = i;
            }
        } catch (...) {
            // A stop or a failed read is the result of the frame the reader was at.
            results.set(i, std::current_exception());
            last = i;
        }
        results.readerEnded(last);
    };

    std::jthread readerThread;
    // Ends the reader and the workers; queued frames still finish.
    const auto release = [&] {
        results.fail();
        windowSlots.release(windowSize + 1);
        if (readerThread.joinable()) readerThread.join();
        queue.close();
    };
    uint64_t bytes = 0;
    try {
        readerThread = std::jthread(readerBody);
        NevWriter::WriteRequest request;
        request.source = clip.url;
        request.geometry = terms.geometry;
        request.synthesizeRedTags = synthesize;
        if (frameWindow) request.window = NevWriter::FrameWindow{lo, hi};
        request.frame = [&](int i) {
            const auto waitStart = Clock::now();
            struct GiveBack {
                std::counting_semaphore<>& slots;
                ~GiveBack() { slots.release(); }
            } giveBack{windowSlots};
            Bytes data = results.take(i);
            addWait(secondsSince(waitStart));
            return data;
        };
        request.progress = progress;
        bytes = NevWriter::write(request, *out);
        release();
        if (target != clip.flavor) Rewrap::patch(*out, FormatProfile::builtIn(target));
        // The camera's R3D NE exposure for outputs whose samples kept the N-RAW values.
        std::optional<std::string> sidecar;
        if (target == RawFlavor::r3dne && clip.flavor != RawFlavor::r3dne && terms.linearGain == 1.0 &&
            settings.matchRedExposure)
            sidecar = RMDSidecar::documentFor(*out, std::exp2(settings.redExposureEV - (synthesize ? 0.5 : 0)));
        RMDSidecar::place(*out, sidecar);
    } catch (...) {
        release();
        throw;  // the output's partial file goes with it
    }
    std::lock_guard guard(fallbackLock);
    return RawReport{clip.url, destination, frameCount, bytes, secondsSince(start), onGPU, processorFrames, fallback};
}

} // namespace kq
