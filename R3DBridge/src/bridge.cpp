// The develop engine behind the processor side of the R3D bridge: clips are read by
// the core's container reader, frames decoded by the TICO codec, and the planes
// developed at their own resolution (half the Bayer size, one pixel per plane
// sample) with the preview's linearisation and camera matrix, a white balance from
// colour temperature and tint, ISO and exposure factors, and the output space's
// curve; other sizes are resampled from the plane image.
#include "engine.hpp"

#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "container/NikonRaw.hpp"
#include "container/RMDSidecar.hpp"
#include "develop/Develop.hpp"
#include "platform/OpenCL.hpp"
#include "platform/System.hpp"
#include "tico.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

namespace kq::engine {

namespace fs = std::filesystem;

constexpr int32_t chromaStrength = 50;

namespace {

// Rows a thread claims at a time; every range given to a body starts at a multiple of this.
constexpr int64_t rowBlock = 8;

// One call of forRows: its blocks, and the helpers working on them.
struct RowJob {
    int64_t rows = 0;
    int64_t blocks = 0;
    // Borrowed from the caller of forRows, which does not return while a helper may still use it.
    const std::function<void(int64_t, int64_t)>* body = nullptr;
    // Each increment hands out one block, so no two threads get the same rows. It runs past blocks
    // at the end, as every thread finds out for itself that nothing is left.
    std::atomic<int64_t> next = 0;
    int helpers = 0;  // under the pool's mutex
    std::condition_variable done;

    void work() {
        for (int64_t b = next++; b < blocks; b = next++) (*body)(b * rowBlock, std::min(rows, (b + 1) * rowBlock));
    }
};

// One helper fewer than the processors, started on first use and parked between
// calls (starting threads for every call cost as much as the work of a small frame).
// Calls from several threads at once share the helpers; each caller works on its
// own call too, so a call ends even when no helper is free.
class RowPool {
public:
    static RowPool& get() {
        static RowPool* pool = [] {
            auto* p = new RowPool;  // never destroyed: helpers stay parked at exit
            // Holding the mutex across the fork gives the child a consistent job list and a lock
            // that its own handler can release.
            pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); },
                           [] {  // the child has none of the parent's helpers
                               RowPool& q = get();
                               // The next run in the child then starts helpers of its own.
                               q.started_ = false;
                               q.jobs_.clear();
                               q.mu_.unlock();
                           });
            return p;
        }();
        return *pool;
    }

    void run(RowJob& job) {
        {
            std::lock_guard lock(mu_);
            if (!started_) {
                started_ = true;
                // Counting from 1 leaves one processor to the caller: 4 processors give 3 helpers,
                // a single one gives none.
                for (int i = 1; i < platform::processorCount(); ++i) std::thread([this] { park(); }).detach();
            }
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        job.work();
        std::unique_lock lock(mu_);
        // The job lives on the caller's stack. Removing it under the mutex stops further helpers
        // from taking it, and the wait lets those already counted finish before it is destroyed. A
        // helper may have removed it already, in which case the erase does nothing.
        std::erase(jobs_, &job);
        job.done.wait(lock, [&] { return job.helpers == 0; });
    }

private:
    void park() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            RowJob* job = jobs_.front();
            // A job with no blocks left is dropped, although others may still be working on its
            // last ones; left in front, it would keep helpers from the jobs behind it.
            if (job->next >= job->blocks) {
                jobs_.erase(jobs_.begin());
                continue;
            }
            // Counted before the mutex is released, so run cannot see zero and destroy the job
            // while this helper is about to work on it.
            ++job->helpers;
            lock.unlock();
            job->work();
            lock.lock();
            // Notified with the mutex held: the waiting caller cannot return and destroy the
            // condition variable before this call is over.
            if (--job->helpers == 0) job->done.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<RowJob*> jobs_;
    bool started_ = false;
};

} // namespace

// Runs body over [0, rows) in disjoint ranges, on several threads at once and in no fixed order,
// and returns when all rows are done. The body must not throw, since nothing on a helper thread
// would catch it.
void forRows(int64_t rows, const std::function<void(int64_t, int64_t)>& body) {
    if (rows <= 0) return;
    RowJob job;
    job.rows = rows;
    // Rounds up: 20 rows make (20 + 7) / 8 = 3 blocks, rows 0 to 8, 8 to 16 and 16 to 20.
    job.blocks = (rows + rowBlock - 1) / rowBlock;
    job.body = &body;
    // A single block is not worth waking helpers for.
    if (job.blocks == 1) return job.work();
    RowPool::get().run(job);
}

size_t Decompressed::size() const {
    return planes ? 4 * size_t(planes->w) * size_t(planes->rows) * sizeof(uint16_t) : 0;
}

// Takes the clip's as-shot values from its first frame's header. Unusable dimensions throw, which
// openClip turns into a null clip.
Clip::Clip(const fs::path& path) : reader_(path), track_(NikonRaw::videoTrack(reader_)) {
    // Sizes beyond the codec's largest planes are damage, and would ask for unbounded memory.
    if (track_.width <= 0 || track_.height <= 0 || track_.width > 2 * TICO_MAX_PLANE_W ||
        track_.height > 2 * TICO_MAX_PLANE_H)
        throw KQError::invalid("dimensões");
    // A clip without frames still opens, with the default as-shot values.
    if (track_.frameCount() == 0) return;
    FrameHeader first;
    try {
        first = NikonRaw::frameHeader(reader_, track_, 0);
    } catch (const KQError&) {
        return;  // a damaged first frame leaves the defaults; the frame itself fails when developed
    }
    // A missing or zero entry keeps the default. The upper bound on ISO keeps the cast to int32_t
    // within range, and a value above zero matters because developPlanes divides by it.
    if (const auto k = first.u16(FrameHeader::idWBKelvin); k && *k > 0) asShot_.kelvin = *k;
    if (const auto iso = first.u32(FrameHeader::idISO); iso && *iso > 0 && *iso <= 1u << 24)
        asShot_.iso = int32_t(*iso);
}

namespace {

const Develop::Matrix& outputMatrix(int32_t colorSpace) {
    return colorSpace == 1 ? Develop::xyzToRec2020 : colorSpace == 2 ? Develop::xyzToRec709 : Develop::xyzToRWG();
}

// Lanczos-3 resample of an image of three floats a pixel, by the codec's kernels.
void resample(const float* src, int32_t sw, int32_t sh, std::vector<float>& across, float* dst, int32_t dw,
              int32_t dh) {
    // For each output position a kernel lists taps weights and the source positions they apply to.
    // The first pass resamples along the rows into across, sh rows of dw pixels; the second
    // combines those rows into dst.
    const auto kx = Develop::resampleKernel(sw, dw), ky = Develop::resampleKernel(sh, dh);
    const size_t tapsX = size_t(kx->taps), tapsY = size_t(ky->taps);
    // Sized before the parallel pass, whose threads write their own rows of it. The caller keeps
    // the buffer, so later frames of the same size need no allocation.
    across.resize(size_t(sh) * size_t(dw) * 3);
    forRows(sh, [&](int64_t from, int64_t to) {
        for (int64_t y = from; y < to; ++y) {
            const float* row = src + size_t(y) * size_t(sw) * 3;
            float* out = across.data() + size_t(y) * size_t(dw) * 3;
            for (size_t x = 0; x < size_t(dw); ++x) {
                const float* w = &kx->weights[x * tapsX];
                const int32_t* at = &kx->source[x * tapsX];
                float r = 0, g = 0, b = 0;
                for (size_t j = 0; j < tapsX; ++j) {
                    const float* s = row + size_t(at[j]) * 3;
                    r += w[j] * s[0];
                    g += w[j] * s[1];
                    b += w[j] * s[2];
                }
                out[3 * x] = r;
                out[3 * x + 1] = g;
                out[3 * x + 2] = b;
            }
        }
    });
    const size_t width = size_t(dw) * 3;
    forRows(dh, [&](int64_t from, int64_t to) {
        for (int64_t y = from; y < to; ++y) {
            const float* w = &ky->weights[size_t(y) * tapsY];
            const int32_t* at = &ky->source[size_t(y) * tapsY];
            float* out = dst + size_t(y) * width;
            // Whole weighted rows are added up, which reads memory in sequence instead of jumping
            // down a column for each pixel. The sums therefore have to start from zero.
            std::fill(out, out + width, 0.0f);
            for (size_t j = 0; j < tapsY; ++j) {
                const float* row = across.data() + size_t(at[j]) * width;
                const float weight = w[j];
                for (size_t i = 0; i < width; ++i) out[i] += weight * row[i];
            }
        }
    });
}

// The four planes of a decompressed frame in one block of huge pages, each on a
// cache line: a frame's first decode then takes a few page faults instead of
// thousands. The decoder writes every sample, so nothing is cleared.
tico_planes* newPlanes(int32_t w, int32_t rows) {
    // Rounded up to a multiple of 64 bytes: 100 × 3 samples take 600 bytes and become 640, so the
    // next plane starts on a cache line too.
    const size_t plane = (size_t(w) * size_t(rows) * sizeof(uint16_t) + 63) / 64 * 64;
    auto* planes = static_cast<tico_planes*>(std::calloc(1, sizeof(tico_planes)));
    auto* block = static_cast<uint8_t*>(platform::allocateHugePages(4 * plane));
    if (!planes || !block) {
        // Either allocation may have succeeded alone; free accepts null for the other.
        std::free(planes);
        std::free(block);
        return nullptr;
    }
    planes->w = w;
    planes->rows = rows;
    for (size_t i = 0; i < 4; ++i) planes->p[i] = reinterpret_cast<uint16_t*>(block + i * plane);
    return planes;
}

} // namespace

void PlanesFree::operator()(tico_planes* p) const {
    if (!p) return;
    // The four planes share one block that begins at p[0], so this single call releases them all.
    // It must stay in step with newPlanes.
    std::free(p->p[0]);
    std::free(p);
}

// Reads one frame, parses its header and decodes its planes into buffers that are reused from call
// to call. After a false result the contents may be a mix of old and new and must not be
// developed.
bool Clip::decompress(int32_t index, Decompressed& into) const {
    if (index < 0 || index >= frames()) return false;
    Bytes& sample = into.sample;
    {
        // The lock covers the read only. Threads sharing a clip can thus decode at the same time,
        // each into a Decompressed of its own.
        std::lock_guard lock(readMutex_);
        reader_.read(track_.sampleOffsets[size_t(index)], track_.sampleSizes[size_t(index)], sample);
    }
    if (sample.size() < FrameHeader::size) return false;
    into.header.emplace(sub(sample, 0, FrameHeader::size));
    const FrameHeader& header = *into.header;
    // The size check above keeps this subtraction from wrapping around. A codestream said to be
    // longer than the sample is refused before the span is formed.
    if (!header.codestreamLength || sample.size() - FrameHeader::size < *header.codestreamLength) return false;
    const ByteView cs = ByteView(sample).subspan(FrameHeader::size, *header.codestreamLength);

    tico_header hd{};
    if (tico_parse_header(cs.data(), cs.size(), &hd) != 0 || hd.w <= 0 || hd.h <= 0) return false;
    // The picture's own row count is kept apart from the planes', which follows nprec: 541 gives
    // 1082 rows even if hd.h is 1081. Development relies on height for the rows to show.
    into.height = hd.h;
    const int32_t rows = 2 * hd.nprec;
    // Planes of the right size are decoded into again, which saves the allocation and its page
    // faults for each further frame.
    if (!into.planes || into.planes->w != hd.w || into.planes->rows != rows) {
        into.planes.reset(newPlanes(hd.w, rows));
        if (!into.planes) return false;
    }
    return tico_decode(cs.data(), cs.size(), &hd, into.planes.get(), 0) == 0;
}

// Only Rec.709 output has a look table; for the log spaces the result is null.
const Develop::LookTable* lookOf(const Settings& s) {
    return s.colorSpace == 2 ? &Develop::lookTable(s.values.rolloff, s.values.contrast) : nullptr;
}

// Writes three floats for every sample position of the planes, including rows beyond the picture's
// height, so rgb must hold planes->w × planes->rows pixels.
bool Clip::developPlanes(Decompressed& frame, const Settings& s, float* rgb, bool withLook) const {
    if (!frame.header || !frame.planes || frame.height <= 0 || frame.height > frame.planes->rows) return false;
    const FrameHeader& header = *frame.header;
    tico_planes* planes = frame.planes.get();
    // Works on the planes in place, so it has to come before the development that reads them.
    if (s.values.chromaNR) tico_chroma_denoise(planes, chromaStrength, 0);

    // White balance: the frame's as-shot gains, moved to the asked temperature and tint.
    std::optional<ByteView> matrixEntry;
    if (const auto it = header.entries.find(FrameHeader::idColorMatrix); it != header.entries.end())
        matrixEntry = ByteView(it->second.value);
    const Develop::Matrix camera = Develop::matrix(matrixEntry);
    const auto frameKelvin = header.u16(FrameHeader::idWBKelvin);
    // The gains belong to this frame, so its own temperature is the starting point; the clip's
    // value stands in when the frame has none.
    const double shotKelvin = frameKelvin && *frameKelvin > 0 ? double(*frameKelvin) : asShot_.kelvin;
    const Develop::WBGains gains =
        Develop::gains(camera, Develop::wbGains(header), shotKelvin, s.values.kelvin, s.values.tint);

    // The camera matrix applies first, then the step from XYZ to the output primaries; swapping
    // the factors would give other colours.
    const Develop::Matrix product = Develop::mul(outputMatrix(s.colorSpace), camera);
    float conversion[9];
    for (size_t k = 0; k < 9; ++k) conversion[k] = float(product[k]);
    // ISO acts relative to the as-shot value: 1600 on a clip shot at 800, with one stop of
    // exposure, gives 2 × 2 = 4 times lightScale.
    const float exposure = float(Develop::lightScale * (double(s.values.iso) / double(asShot_.iso)) *
                                 std::pow(2.0, s.values.exposure));
    // Code 4 goes with Log3G10, 3 with N-Log and 0 with Rec.709, the one space that can also get a
    // look table below.
    const int32_t tone = s.colorSpace == 0 ? 4 : s.colorSpace == 1 ? 3 : 0;

    const Develop::LookTable* const table = withLook ? lookOf(s) : nullptr;
    const tico_look look = table ? table->look() : tico_look{};
    tico_develop_rgb(planes, Develop::blackLevel, conversion, tone, gains.r, gains.b, exposure, table ? &look : nullptr,
                     rgb, 0);
    return true;
}

// Develops at the plane size and resamples only if another size is asked for. The result points
// into work and lasts until the next call with the same Work, so threads need one each.
const float* Clip::develop(Decompressed& frame, const Settings& s, int32_t outW, int32_t outH, Work& work) const {
    if (!frame.planes || outW <= 0 || outH <= 0) return nullptr;
    const int32_t w = frame.planes->w, rows = frame.height;
    // Room for all rows of the planes, since developPlanes fills them all; the steps below use
    // only the first height rows.
    work.rgb.resize(size_t(w) * size_t(frame.planes->rows) * 3);
    if (!developPlanes(frame, s, work.rgb.data())) return nullptr;
    if (outW == w && outH == rows) return work.rgb.data();
    work.out.resize(size_t(outW) * size_t(outH) * 3);
    resample(work.rgb.data(), w, rows, work.across, work.out.data(), outW, outH);
    return work.out.data();
}

const float* Clip::develop(int32_t index, const Settings& s, int32_t outW, int32_t outH, Work& work) const {
    if (outW <= 0 || outH <= 0 || !decompress(index, work.frame)) return nullptr;
    return develop(work.frame, s, outW, outH, work);
}

// Starts from the clip's as-shot values and replaces those the caller asks for. Exposure is added
// instead: 0.5 in the clip and 1 asked for give 1.5. Values that are not finite are ignored, so
// they cannot spread into the gains and the exposure factor.
Settings kq_fill_ips(const Clip& clip, const kq_r3d_params& p) {
    Settings s{clip.asShot(), p.colorSpace};
    if (p.iso > 0) s.values.iso = p.iso;
    if (p.kelvin > 0 && std::isfinite(p.kelvin)) s.values.kelvin = p.kelvin;
    if (p.hasTint && std::isfinite(p.tint)) s.values.tint = p.tint;
    if (std::isfinite(p.exposureEV)) s.values.exposure += p.exposureEV;
    if (p.chromaNR >= 0) s.values.chromaNR = p.chromaNR != 0;
    if (p.colorSpace == 2) {
        if (p.contrast >= 0) s.values.contrast = p.contrast;
        if (p.rolloff >= 0) s.values.rolloff = p.rolloff;
    } else {
        // Any code other than 1 and 2 ends up as 0, Log3G10. Contrast and roll-off requests are
        // passed over here, as no look table applies.
        s.colorSpace = p.colorSpace == 1 ? 1 : 0;
    }
    return s;
}

namespace {

// Set by kq_r3d_init; until then the entry points that open, query or decode clips refuse to work.
std::atomic<bool> initialised = false;

} // namespace

bool ready() { return initialised; }

} // namespace kq::engine

using namespace kq;
using namespace kq::engine;

// One open clip with the buffers its decodes reuse. Because those are shared between calls, a
// handle serves one decode at a time.
struct kq_r3d_handle {
    std::unique_ptr<Clip> clip;
    Work work;
    DevelopSize size;
};

namespace {

namespace fs = std::filesystem;

std::unique_ptr<Clip> openClip(const char* path) {
    if (!path) return nullptr;
    // Exceptions stop here, because callers of the C interface cannot catch them; any reason for
    // failure becomes a null clip.
    try {
        return std::make_unique<Clip>(fs::path(path));
    } catch (...) {
        return nullptr;
    }
}

// The clip's .RMD sidecar values; none when it has none or it cannot be read.
std::optional<RMDSidecar::Values> sidecarOf(const fs::path& clip) {
    try {
        return RMDSidecar::read(clip);
    } catch (...) {
        return std::nullopt;
    }
}

// Develops a frame at w × h into RGBA of the given code type (alpha fully
// opaque); the bridge's result code.
template <class T, class Code>
int32_t developInto(Clip& clip, int32_t frame, const Settings& s, int32_t w, int32_t h, Work& work, T* dst,
                    int32_t* out_width, int32_t* out_height, Code code) {
    // Nothing may be thrown out of the C functions, so lack of memory becomes -3 and any other
    // failure -4. The output sizes are written only on success.
    try {
        const float* rgb = clip.develop(frame, s, w, h, work);
        if (!rgb) return -4;
        const T opaque = code(1.0f);
        forRows(h, [&](int64_t from, int64_t to) {
            // Indexes pixels straight through the image, as dst has no padding between rows.
            for (size_t i = size_t(from) * size_t(w); i < size_t(to) * size_t(w); ++i) {
                for (size_t c = 0; c < 3; ++c) dst[4 * i + c] = code(unit(rgb[3 * i + c]));
                dst[4 * i + 3] = opaque;
            }
        });
    } catch (const std::bad_alloc&) {
        return -3;
    } catch (...) {
        return -4;
    }
    if (out_width) *out_width = w;
    if (out_height) *out_height = h;
    return 0;
}

} // namespace

extern "C" {

int32_t kq_r3d_compiled(void) { return 1; }

int32_t kq_r3d_init(const char*) {
    engine::initialised = true;
    return 0;
}

int32_t kq_r3d_has_metal(void) {
    if (!ready()) return 0;
    try {
        // The answer depends on an OpenCL device: choosing one throws when it fails, and that
        // counts as no.
        opencl::chooseDevice();
        return 1;
    } catch (...) {
        return 0;
    }
}

const char* kq_r3d_version(void) { return "Tavo RAW develop 1.0"; }

int32_t kq_r3d_clip_info(const char* path, int32_t* width, int32_t* height, int32_t* frames) {
    if (!ready()) return -1;
    const auto clip = openClip(path);
    if (!clip) return -2;
    if (width) *width = clip->width();
    if (height) *height = clip->height();
    if (frames) *frames = clip->frames();
    return 0;
}

int32_t kq_r3d_wb(const char* path, int32_t use_default, float* kelvin, float* tint, int32_t* iso, float* exposure,
                  int32_t* sidecar) {
    if (!ready()) return -1;
    const auto clip = openClip(path);
    if (!clip) return -2;
    AsShot values = clip->asShot();
    // Read even when use_default is 0, because the sidecar result reports its presence in both
    // cases.
    const auto look = sidecarOf(clip->path());
    if (use_default && look) {
        // The same limits as for the ISO in a frame header; a value outside them leaves the
        // as-shot one.
        if (look->iso && *look->iso > 0 && *look->iso <= 1 << 24) values.iso = int32_t(*look->iso);
        if (look->kelvin && *look->kelvin > 0) values.kelvin = *look->kelvin;
        if (look->tint) values.tint = *look->tint;
        if (look->exposure) values.exposure = *look->exposure;
    }
    if (kelvin) *kelvin = float(values.kelvin);
    if (tint) *tint = float(values.tint);
    if (iso) *iso = values.iso;
    if (exposure) *exposure = float(values.exposure);
    if (sidecar) *sidecar = look ? 1 : 0;
    return 0;
}

int32_t kq_r3d_decode_rgba2(const char* path, int32_t frame, int32_t half, int32_t rec709, uint8_t* dst,
                            size_t dst_bytes, int32_t* out_width, int32_t* out_height, float ev) {
    if (!ready()) return -1;
    const auto clip = openClip(path);
    if (!clip) return -2;
    // Odd sizes round down: a height of 1081 becomes 540.
    const int32_t w = half ? clip->width() >> 1 : clip->width(), h = half ? clip->height() >> 1 : clip->height();
    const size_t pixels = size_t(w) * size_t(h);
    // Four bytes a pixel, checked before the costly development starts.
    if (!dst || dst_bytes < 4 * pixels) return -3;
    Settings s{clip->asShot(), rec709 ? 2 : 0};
    s.values.exposure += std::isfinite(ev) ? ev : 0.0f;
    if (rec709) {
        s.values.contrast = 1;
        s.values.rolloff = 2;
    }
    Work work;
    // The high byte of each 16-bit code.
    return developInto(*clip, frame, s, w, h, work, dst, out_width, out_height, [](float v) {
        // 0.5 becomes 32767.5, rounded to 32768, whose high byte is 128; 1.0 becomes 65535 and
        // gives 255.
        return uint8_t(std::lround(v * 65535.0f) >> 8);
    });
}

kq_r3d_handle* kq_r3d_open(const char* path, int32_t* width, int32_t* height, int32_t* frames, float* fps) {
    if (!ready()) return nullptr;
    auto clip = openClip(path);
    if (!clip) return nullptr;
    if (width) *width = clip->width();
    if (height) *height = clip->height();
    if (frames) *frames = clip->frames();
    if (fps) *fps = clip->fps();
    // Null when memory runs out; the clip is then released by its own pointer, though the outputs
    // have already been written.
    return new (std::nothrow) kq_r3d_handle{std::move(clip), {}, {}};
}

void kq_r3d_close(kq_r3d_handle* handle) { delete handle; }

int32_t kq_r3d_decode_half(kq_r3d_handle* handle, int32_t frame, int32_t decimation, const kq_r3d_params* params,
                           uint16_t* dst, size_t capacity, int32_t* out_width, int32_t* out_height) {
    if (!handle || !ready() || !params) return -1;
    // A size set with kq_r3d_set_size wins over the decimation.
    const auto [w, h] = handle->size.of(*handle->clip, decimation);
    const size_t pixels = size_t(w) * size_t(h);
    // Capacity counts pixels of four half floats, not bytes or single samples.
    if (!dst || capacity < pixels) return -3;
    return developInto(*handle->clip, frame, kq_fill_ips(*handle->clip, *params), w, h, handle->work, dst, out_width,
                       out_height, [](float v) { return Half::bits(v); });
}

void kq_r3d_set_size(kq_r3d_handle* handle, int32_t width, int32_t height) {
    // Applies from the next decode on; the work buffers adapt to the new size there.
    if (handle) handle->size = DevelopSize(width, height);
}

} // extern "C"
