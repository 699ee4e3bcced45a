// The GPU decode context of the R3D bridge. Worker jobs decompress frames ahead of
// the one asked for (a window of `depth` frames at the caller's stride); the asked
// frame is developed by the engine and converted to half floats by the OpenCL kernel
// kqConvert, which rounds exactly as the processor side does, so both sides give the
// same bytes. A job that does not answer within the wait limit marks the context
// unresponsive for good.
#include "kq_gpu.h"

#include "engine.hpp"

#include "container/KQError.hpp"
#include "platform/OpenCL.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace kq;
using namespace kq::engine;

namespace {

// Half-float bits exactly as Half::bits; clamped to 0 … 1 as the processor side does.
const char* const kSource = R"CL(
#pragma OPENCL FP_CONTRACT OFF

ushort halfBits(float value) {
    uint u = as_uint(value);
    uint s = (u >> 16) & 0x8000u, e = (u >> 23) & 0xFFu, m = u & 0x7FFFFFu;
    if (e <= 112u) {
        if (e < 102u) return (ushort)s;
        return (ushort)(s | ((m + 0x7FFFFFu + (1u << (125u - e))) >> (126u - e)));
    }
    if (e >= 143u) return (ushort)(s | 0x7C00u);
    if (m < 0x7FF000u) return (ushort)(s | ((e - 112u) << 10) | ((m + 0x1000u) >> 13));
    return (ushort)(e == 142u ? s | 0x7C00u : s | ((e - 111u) << 10));
}

float unit(float v) { return v > 0.0f ? fmin(v, 1.0f) : 0.0f; }

__kernel void kqConvert(__global const float* src, __global ushort* dst, uint w, uint h, uint stride) {
    uint x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    __global const float* c = src + y * stride + 3 * x;
    __global ushort* o = dst + 4 * (y * w + x);
    o[0] = halfBits(unit(c[0]));
    o[1] = halfBits(unit(c[1]));
    o[2] = halfBits(unit(c[2]));
    o[3] = 0x3C00;
}
)CL";

constexpr int32_t workerCount = 2;

std::mutex g_open_mu;
std::string g_open_error;

std::mutex g_dbg_mu;
std::string g_dbg_path;

// Test aid: jobs wait while held.
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
bool g_hold = false;

// Unresponsive contexts: kept reachable for the rest of the process.
std::mutex g_abandoned_mu;
auto* const g_abandoned = new std::vector<kq_gpu*>;

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void setOpenError(std::string text) {
    std::lock_guard lock(g_open_mu);
    g_open_error = std::move(text);
}

struct MemRelease {
    void operator()(_cl_mem* m) const { clReleaseMemObject(m); }
};
using Mem = std::unique_ptr<_cl_mem, MemRelease>;

size_t memSize(cl_mem m) {
    size_t size = 0;
    clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof size, &size, nullptr);
    return size;
}

} // namespace

// One submitted frame: its decompression job and result.
struct KQPending {
    int32_t frame = 0;
    int32_t mode = 1;  // decimation of the submission, 1, 2 or 4
    bool done = false;
    int32_t status = 0;  // 0 success, else the engine's failure code
    std::shared_ptr<const Clip> clip;
    std::unique_ptr<Decompressed> host;
};

struct kq_gpu {
    std::shared_ptr<Clip> clip;
    cl_device_id device = nullptr;
    cl_context cl = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    cl_kernel convert = nullptr;

    std::mutex mutex;  // pending, each job's done and status, hung, the work queue
    std::condition_variable jobDone;
    std::map<int32_t, std::unique_ptr<KQPending>> pending;
    int32_t decimation = 0;
    int32_t depth = 6;
    int32_t stride = 1;
    bool fast = false;  // the engine has one half-size develop; a change still starts a new window
    int32_t limit = 0;
    std::atomic<bool> hung = false;
    std::chrono::milliseconds waitLimit{60000};

    std::mutex poolMutex;
    std::vector<std::unique_ptr<Decompressed>> hostPool;  // at most depth + 2
    std::vector<Mem> outPool;                              // at most 2

    int32_t width = 0, height = 0, frameCount = 0;
    std::string lastError;
    Work work;  // development memory of the caller's thread

    std::deque<KQPending*> queued;
    std::condition_variable workReady;
    bool stopping = false;
    std::vector<std::thread> workers;

    ~kq_gpu() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        workReady.notify_all();
        for (std::thread& t : workers) t.join();
        outPool.clear();
        if (convert) clReleaseKernel(convert);
        if (program) clReleaseProgram(program);
        if (queue) clReleaseCommandQueue(queue);
        if (cl) clReleaseContext(cl);
    }

    void run();
    std::unique_ptr<Decompressed> takeHost();
    void giveHost(std::unique_ptr<Decompressed> host);
    Mem takeOut(size_t size);
    void giveOut(Mem buffer);
    bool submit(int32_t frame);
    bool waitDone(std::unique_lock<std::mutex>& lock, KQPending& job);
    void drain();
    void release(std::unique_ptr<KQPending> job);
    int32_t developAndConvert(std::unique_ptr<KQPending> job, const kq_r3d_params& params, uint16_t* dst,
                              int32_t dstWidth, int32_t dstHeight, int32_t* outWidth, int32_t* outHeight);
};

extern "C" void kq_gpu_set_debug(const char* path) {
    std::lock_guard lock(g_dbg_mu);
    g_dbg_path = path ? path : "";
}

extern "C" void kq_gpu_debug(const char* format, ...) {
    std::lock_guard lock(g_dbg_mu);
    if (g_dbg_path.empty()) return;
    FILE* file = std::fopen(g_dbg_path.c_str(), "a");
    if (!file) return;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(file, "%ld.%03ld [gpu] ", long(now.tv_sec), long(now.tv_nsec / 1000000));
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

// A worker: takes queued jobs in submission order and decompresses them.
void kq_gpu::run() {
    for (;;) {
        KQPending* job = nullptr;
        {
            std::unique_lock lock(mutex);
            workReady.wait(lock, [&] { return stopping || !queued.empty(); });
            if (stopping) return;
            job = queued.front();
            queued.pop_front();
        }
        {
            std::unique_lock hold(g_hold_mu);
            g_hold_cv.wait(hold, [] { return !g_hold; });
        }
        int32_t status = -4;
        try {
            if (job->clip->decompress(job->frame, *job->host)) status = 0;
        } catch (const std::bad_alloc&) {
            status = -3;
        } catch (...) {
            status = -4;
        }
        std::lock_guard lock(mutex);
        job->status = status;
        job->done = true;
        jobDone.notify_all();
        if (status != 0) kq_gpu_debug("callback frame %d status %d", job->frame, status);
    }
}

std::unique_ptr<Decompressed> kq_gpu::takeHost() {
    std::lock_guard lock(poolMutex);
    if (hostPool.empty()) return std::make_unique<Decompressed>();
    auto host = std::move(hostPool.front());
    hostPool.erase(hostPool.begin());
    return host;
}

void kq_gpu::giveHost(std::unique_ptr<Decompressed> host) {
    if (!host) return;
    std::lock_guard lock(poolMutex);
    if (hostPool.size() < size_t(depth) + 2) hostPool.push_back(std::move(host));
}

Mem kq_gpu::takeOut(size_t size) {
    {
        std::lock_guard lock(poolMutex);
        for (auto it = outPool.begin(); it != outPool.end(); ++it)
            if (memSize(it->get()) >= size) {
                Mem buffer = std::move(*it);
                outPool.erase(it);
                return buffer;
            }
    }
    cl_int err = CL_SUCCESS;
    cl_mem m = clCreateBuffer(cl, CL_MEM_READ_WRITE, std::max<size_t>(size, 16), nullptr, &err);
    return Mem(err == CL_SUCCESS ? m : nullptr);
}

void kq_gpu::giveOut(Mem buffer) {
    if (!buffer) return;
    std::lock_guard lock(poolMutex);
    if (outPool.size() < 2) outPool.push_back(std::move(buffer));
}

void kq_gpu::release(std::unique_ptr<KQPending> job) { giveHost(std::move(job->host)); }

bool kq_gpu::submit(int32_t frame) {
    auto job = std::unique_ptr<KQPending>(new (std::nothrow) KQPending);
    if (!job) {
        lastError = "memória";
        return false;
    }
    job->frame = frame;
    job->mode = decimation;
    job->clip = clip;
    job->host = takeHost();
    std::lock_guard lock(mutex);
    queued.push_back(job.get());
    pending[frame] = std::move(job);
    workReady.notify_one();
    return true;
}

bool kq_gpu::waitDone(std::unique_lock<std::mutex>& lock, KQPending& job) {
    if (hung) return job.done;
    if (!jobDone.wait_for(lock, waitLimit, [&] { return job.done; })) {
        hung = true;
        return false;
    }
    return true;
}

void kq_gpu::drain() {
    if (hung) return;
    std::unique_lock lock(mutex);
    for (auto& [frame, job] : pending)
        if (!waitDone(lock, *job)) return;
    for (auto& [frame, job] : pending) release(std::move(job));
    pending.clear();
}

int32_t kq_gpu::developAndConvert(std::unique_ptr<KQPending> job, const kq_r3d_params& params, uint16_t* dst,
                                  int32_t dstWidth, int32_t dstHeight, int32_t* outWidth, int32_t* outHeight) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t index = job->frame, d = job->mode;
    const int32_t w = width / d, h = height / d;
    if (index < 3)
        kq_gpu_debug("frame %d: decim %d host %zu B, saída %dx%d", index, d, job->host->size(), w, h);
    const float* rgb = nullptr;
    try {
        rgb = job->clip->develop(*job->host, kq_fill_ips(*job->clip, params), w, h, work);
    } catch (...) {
        rgb = nullptr;
    }
    release(std::move(job));
    const double developed = msSince(start);
    if (!rgb) {
        lastError = "revelação falhou (1)";
        return -5;
    }
    if (dstWidth < w || dstHeight < h) {
        lastError = "textura de destino pequena";
        return -6;
    }
    const size_t pixels = size_t(w) * size_t(h);
    const size_t stride = size_t(3) * size_t(w);
    Mem in = takeOut(pixels * 3 * sizeof(float)), out = takeOut(pixels * 4 * sizeof(uint16_t));
    try {
        if (!in || !out) throw KQError::io("memória");
        cl_mem src = in.get(), halves = out.get();
        opencl::check(clEnqueueWriteBuffer(queue, src, CL_FALSE, 0, pixels * 3 * sizeof(float), rgb, 0, nullptr,
                                           nullptr),
                      "envio");
        const cl_uint args[3] = {cl_uint(w), cl_uint(h), cl_uint(stride)};
        opencl::check(clSetKernelArg(convert, 0, sizeof src, &src), "argumento");
        opencl::check(clSetKernelArg(convert, 1, sizeof halves, &halves), "argumento");
        for (cl_uint i = 0; i < 3; ++i)
            opencl::check(clSetKernelArg(convert, 2 + i, sizeof(cl_uint), &args[i]), "argumento");
        if (pixels) {
            const size_t global[2] = {size_t(w), size_t(h)};
            opencl::check(clEnqueueNDRangeKernel(queue, convert, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
                          "kqConvert");
            const size_t origin[3] = {0, 0, 0};
            const size_t region[3] = {size_t(w) * 8, size_t(h), 1};
            opencl::check(clEnqueueReadBufferRect(queue, halves, CL_TRUE, origin, origin, region, size_t(w) * 8, 0,
                                                  size_t(dstWidth) * 8, 0, dst, 0, nullptr, nullptr),
                          "leitura");
        }
        opencl::check(clFinish(queue), "espera");
    } catch (const KQError&) {
        giveOut(std::move(in));
        giveOut(std::move(out));
        lastError = "conversão OpenCL falhou";
        kq_gpu_debug("frame %d: revelação %.1f ms, conversão %.1f ms, resultado -6", index, developed,
                     msSince(start) - developed);
        return -6;
    }
    giveOut(std::move(in));
    giveOut(std::move(out));
    kq_gpu_debug("frame %d: revelação %.1f ms, conversão %.1f ms, resultado 0", index, developed,
                 msSince(start) - developed);
    if (outWidth) *outWidth = w;
    if (outHeight) *outHeight = h;
    return 0;
}

namespace {

// Keeps an unresponsive context (and its jobs, which a worker may still finish) alive.
void abandon(kq_gpu* gpu) {
    std::lock_guard lock(g_abandoned_mu);
    g_abandoned->push_back(gpu);
}

int32_t normalised(int32_t decimation) { return decimation == 2 || decimation == 4 ? decimation : 1; }

// Builds the OpenCL side; a failure text, empty on success.
std::string setUpDevice(kq_gpu& g) {
    cl_int err = CL_SUCCESS;
    g.cl = clCreateContext(nullptr, 1, &g.device, nullptr, nullptr, &err);
    if (err == CL_SUCCESS) g.queue = clCreateCommandQueue(g.cl, g.device, 0, &err);
    if (err != CL_SUCCESS) return "OpenCL incompatível (" + opencl::codeName(err) + ")";
    const char* source = kSource;
    const size_t length = std::strlen(source);
    g.program = clCreateProgramWithSource(g.cl, 1, &source, &length, &err);
    if (err == CL_SUCCESS) err = clBuildProgram(g.program, 1, &g.device, "-cl-std=CL1.2", nullptr, nullptr);
    if (err == CL_SUCCESS) g.convert = clCreateKernel(g.program, "kqConvert", &err);
    if (err == CL_SUCCESS) return {};
    std::string log;
    size_t logSize = 0;
    if (g.program &&
        clGetProgramBuildInfo(g.program, g.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize) == CL_SUCCESS &&
        logSize > 1) {
        log.resize(logSize);
        clGetProgramBuildInfo(g.program, g.device, CL_PROGRAM_BUILD_LOG, logSize, log.data(), nullptr);
        log.resize(std::strlen(log.c_str()));
    }
    return "kernel de conversão: " + (log.empty() ? opencl::codeName(err) : log);
}

} // namespace

extern "C" {

kq_gpu* kq_gpu_open(const char* path, struct _cl_device_id* device, int32_t depth, int32_t* width, int32_t* height,
                    int32_t* frames, float* fps) {
    setOpenError("");
    if (!device || !ready()) {
        setOpenError("SDK sem OpenCL");
        return nullptr;
    }
    auto g = std::unique_ptr<kq_gpu>(new (std::nothrow) kq_gpu);
    if (!g) {
        setOpenError("memória");
        return nullptr;
    }
    try {
        g->clip = std::make_shared<Clip>(path ? path : "");
    } catch (const KQError& e) {
        setOpenError("clip não abriu (" + e.detail() + ")");
        return nullptr;
    } catch (...) {
        setOpenError("clip não abriu (?)");
        return nullptr;
    }
    g->device = device;
    if (std::string failure = setUpDevice(*g); !failure.empty()) {
        setOpenError(failure);
        return nullptr;
    }
    g->width = g->clip->width();
    g->height = g->clip->height();
    g->frameCount = g->clip->frames();
    kq_gpu_debug("open %s: %dx%d", path, g->width, g->height);
    if (depth > 0) g->depth = depth;
    try {
        for (int32_t i = 0; i < workerCount; ++i) g->workers.emplace_back([gpu = g.get()] { gpu->run(); });
    } catch (const std::system_error&) {
        setOpenError("threads");
        return nullptr;
    }
    if (width) *width = g->width;
    if (height) *height = g->height;
    if (frames) *frames = g->frameCount;
    if (fps) *fps = g->clip->fps();
    return g.release();
}

const char* kq_gpu_open_error(void) {
    thread_local std::string copy;
    std::lock_guard lock(g_open_mu);
    copy = g_open_error;
    return copy.c_str();
}

void kq_gpu_close(kq_gpu* gpu) {
    if (!gpu) return;
    if (!gpu->hung) gpu->drain();
    if (gpu->hung) {
        abandon(gpu);
        return;
    }
    delete gpu;
}

const char* kq_gpu_last_error(kq_gpu* gpu) { return gpu ? gpu->lastError.c_str() : ""; }

int32_t kq_gpu_full(kq_gpu*) { return 0; }

void kq_gpu_set_stride(kq_gpu* gpu, int32_t stride) {
    if (!gpu || stride <= 0 || stride == gpu->stride) return;
    gpu->drain();
    gpu->stride = stride;
}

void kq_gpu_set_fast(kq_gpu* gpu, int32_t fast) {
    if (!gpu || (fast != 0) == gpu->fast) return;
    gpu->drain();
    gpu->fast = fast != 0;
}

void kq_gpu_set_limit(kq_gpu* gpu, int32_t limit) {
    if (gpu) gpu->limit = limit;
}

int32_t kq_gpu_reopen(kq_gpu* gpu, const char* path) {
    if (!gpu) return -1;
    if (gpu->hung) return -3;
    gpu->drain();
    if (gpu->hung) return -3;
    std::shared_ptr<Clip> clip;
    try {
        clip = std::make_shared<Clip>(path ? path : "");
    } catch (...) {
        gpu->lastError = "clip não abriu";
        return -2;
    }
    if (clip->width() != gpu->width || clip->height() != gpu->height) {
        gpu->lastError = "geometria diferente";
        return -3;
    }
    gpu->clip = std::move(clip);
    gpu->frameCount = gpu->clip->frames();
    return 0;
}

int32_t kq_gpu_decode(kq_gpu* gpu, int32_t frame, int32_t decimation, const kq_r3d_params* params, uint16_t* dst,
                      int32_t dst_width, int32_t dst_height, int32_t* out_width, int32_t* out_height) {
    if (!gpu || !dst || !params) return -1;
    kq_gpu& g = *gpu;
    const char* const unanswered = "o SDK da RED deixou de responder";
    if (g.hung) {
        g.lastError = unanswered;
        return -5;
    }
    if (frame < 0 || frame >= g.frameCount) {
        g.lastError = "frame fora do clip";
        return -4;
    }
    const int32_t d = normalised(decimation);
    if (d != g.decimation) {
        g.drain();
        g.decimation = d;
    }
    const int64_t windowEnd = int64_t(frame) + int64_t(g.depth) * int64_t(g.stride);
    {
        // Jobs outside the window are of no more use.
        std::unique_lock lock(g.mutex);
        for (auto it = g.pending.begin(); it != g.pending.end();) {
            if (it->first >= frame && it->first < windowEnd) {
                ++it;
                continue;
            }
            if (!g.waitDone(lock, *it->second)) {
                g.lastError = unanswered;
                return -5;
            }
            g.release(std::move(it->second));
            it = g.pending.erase(it);
        }
    }
    const int32_t last = g.limit > 0 && g.limit < g.frameCount ? g.limit : g.frameCount;
    auto isPending = [&](int32_t f) {
        std::lock_guard lock(g.mutex);
        return g.pending.count(f) > 0;
    };
    // The asked frame always; the ones after it within the window and below the limit.
    if (!isPending(frame) && !g.submit(frame)) return -4;
    for (int64_t f = int64_t(frame) + g.stride; f < windowEnd && f < last; f += g.stride)
        if (!isPending(int32_t(f)) && !g.submit(int32_t(f))) return -4;

    const auto waitStart = std::chrono::steady_clock::now();
    std::unique_ptr<KQPending> job;
    {
        std::unique_lock lock(g.mutex);
        KQPending& asked = *g.pending.at(frame);
        if (!g.waitDone(lock, asked)) {
            g.lastError = std::string(unanswered) + " no frame " + std::to_string(frame);
            return -5;
        }
        job = std::move(g.pending.at(frame));
        g.pending.erase(frame);
    }
    const double waited = msSince(waitStart);
    if (job->status != 0) {
        g.lastError = "DecodeForGpuSdk falhou (" + std::to_string(job->status) + ")";
        g.release(std::move(job));
        return -4;
    }
    kq_gpu_debug("frame %d: espera CPU %.1f ms", frame, waited);
    return g.developAndConvert(std::move(job), *params, dst, dst_width, dst_height, out_width, out_height);
}

int64_t kq_gpu_dump_host(kq_gpu* gpu, int32_t frame, int32_t decimation, const char* path) {
    if (!gpu) return -1;
    kq_gpu& g = *gpu;
    if (g.hung) return -5;
    const int32_t d = normalised(decimation);
    if (d != g.decimation) {
        g.drain();
        g.decimation = d;
    }
    g.drain();
    if (g.hung) return -5;
    if (frame < 0 || frame >= g.frameCount) return -2;
    if (!g.submit(frame)) return -2;
    std::unique_ptr<KQPending> job;
    {
        std::unique_lock lock(g.mutex);
        if (!g.waitDone(lock, *g.pending.at(frame))) return -5;
        job = std::move(g.pending.at(frame));
        g.pending.erase(frame);
    }
    int64_t written = -3;
    if (job->status == 0 && path) {
        if (FILE* file = std::fopen(path, "wb")) {
            // Each plane at 1/d of its width and rows: the rounded mean of every d × d block.
            const tico_planes& planes = *job->host->planes;
            const size_t w = size_t(planes.w) / size_t(d), rows = size_t(planes.rows) / size_t(d);
            std::vector<uint16_t> reduced(w * rows);
            bool complete = true;
            for (const uint16_t* plane : planes.p) {
                for (size_t y = 0; y < rows; ++y)
                    for (size_t x = 0; x < w; ++x) {
                        uint32_t sum = 0;
                        for (size_t j = 0; j < size_t(d); ++j)
                            for (size_t i = 0; i < size_t(d); ++i)
                                sum += plane[(y * size_t(d) + j) * size_t(planes.w) + x * size_t(d) + i];
                        reduced[y * w + x] = uint16_t((sum + uint32_t(d * d) / 2) / uint32_t(d * d));
                    }
                complete = complete && std::fwrite(reduced.data(), sizeof(uint16_t), reduced.size(), file) == reduced.size();
            }
            written = std::fclose(file) == 0 && complete ? int64_t(reduced.size() * sizeof(uint16_t) * 4) : -3;
        }
    }
    g.release(std::move(job));
    return written;
}

void kq_gpu_set_wait_limit(kq_gpu* gpu, int32_t milliseconds) {
    if (gpu && milliseconds > 0) gpu->waitLimit = std::chrono::milliseconds(milliseconds);
}

void kq_gpu_hold_jobs(int32_t hold) {
    {
        std::lock_guard lock(g_hold_mu);
        g_hold = hold != 0;
    }
    g_hold_cv.notify_all();
}

int32_t kq_gpu_pending_frames(kq_gpu* gpu, int32_t* frames, int32_t cap) {
    if (!gpu) return 0;
    std::lock_guard lock(gpu->mutex);
    int32_t n = 0;
    for (const auto& [frame, job] : gpu->pending) {
        if (frames && n < cap) frames[n] = frame;
        ++n;
    }
    return n;
}

} // extern "C"
