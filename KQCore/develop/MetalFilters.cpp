/*
 * Runs the picture passes between a developed frame and the encoder on an OpenCL device:
 * resampling, spatial and temporal noise reduction, sharpening, the look's 3D LUT and the
 * conversion to 4:2:0 planes of 10-bit codes. A frame enters through upload or start, goes through
 * Impl::passes and then Impl::convert, and is read back into a frame of the caller's pool.
 * processAndConvert, process and writeX420 wait for the device before they return, while start
 * only queues the work and leaves the wait to finish. Commands are queued without events linking
 * them, so both the passes and the reuse of pooled buffers rely on the queue running them in
 * order.
 */
#include "develop/MetalFilters.hpp"

#include "container/KQError.hpp"
#include "develop/Decoder.hpp"
#include "develop/Develop.hpp"
#include "develop/HEVCWriter.hpp"
#include "develop/Lut3D.hpp"
#include "develop/X420Kernels.hpp"
#include "platform/OpenCL.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kq {

namespace {

// Working frames are RGBA halves, read and written through vload_half4 and
// vstore_half4_rte (PoCL has no half type); the separable resample's intermediate
// is float4. Weights that depend only on a distance come from tables made on the
// host (the resample's are the codec's), so no kernel evaluates a sine or an
// exponential per pixel.
const char* const kSource = R"CL(
#pragma OPENCL FP_CONTRACT OFF

float4 rd(__global const half* f, size_t i) { return vload_half4(i, f); }
void wr(__global half* f, size_t i, float4 v) { vstore_half4_rte(v, i, f); }

float step3(float e0, float e1, float x) {
    // Equal edges (a threshold of 0): a plain step, so flat areas stay as they are.
    if (e1 <= e0) return x > e0 ? 1.0f : 0.0f;
    float t = clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

float luma601(float3 c) { return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z; }

// e^-t from its table: 64 steps a unit up to 16, nothing beyond.
float expTable(__global const float* e, float t) {
    if (t >= 16.0f) return 0.0f;
    float at = t * 64.0f;
    int i = (int)at;
    return e[i] + (e[i + 1] - e[i]) * (at - (float)i);
}

__kernel void toFloat(__global const half* src, __global float4* dst, int count) {
    int i = get_global_id(0);
    if (i >= count) return;
    dst[i] = rd(src, i);
}

__kernel void resampleLanczos(__global const half* src, int sw, int sh, __global half* dst, int W, int H,
                              __global const int* xs, __global const float* xw, int xt,
                              __global const int* ys, __global const float* yw, int yt) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= W || y >= H) return;
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    for (int j = 0; j < yt; ++j) {
        float wy = yw[y * yt + j];
        size_t row = (size_t)ys[y * yt + j] * sw;
        for (int i = 0; i < xt; ++i) {
            float w = xw[x * xt + i] * wy;
            acc += w * rd(src, row + xs[x * xt + i]).xyz;
            sum += w;
        }
    }
    wr(dst, (size_t)y * W + x, (float4)(clamp(acc / sum, 0.0f, 1.0f), 1.0f));
}

__kernel void resampleLanczosH(__global const half* src, int sw, int sh, __global float4* dst, int W,
                               __global const int* xs, __global const float* xw, int xt) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= W || y >= sh) return;
    size_t row = (size_t)y * sw;
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    for (int i = 0; i < xt; ++i) {
        float w = xw[x * xt + i];
        acc += w * rd(src, row + xs[x * xt + i]).xyz;
        sum += w;
    }
    dst[(size_t)y * W + x] = (float4)(acc / sum, 1.0f);
}

__kernel void resampleLanczosV(__global const float4* src, int W, int sh, __global half* dst, int H,
                               __global const int* ys, __global const float* yw, int yt) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= W || y >= H) return;
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    for (int j = 0; j < yt; ++j) {
        float w = yw[y * yt + j];
        acc += w * src[(size_t)ys[y * yt + j] * W + x].xyz;
        sum += w;
    }
    wr(dst, (size_t)y * W + x, (float4)(clamp(acc / sum, 0.0f, 1.0f), 1.0f));
}

// ws: the (2r + 1)² distance weights e^(-(dx² + dy²) / 2r²), row by row.
__kernel void nrSpatial(__global const half* src, __global half* dst, int w, int h, float strength, int radius,
                        __global const float* ws, __global const float* e) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    float4 c = rd(src, (size_t)y * w + x);
    if (strength <= 0.0f) { wr(dst, (size_t)y * w + x, c); return; }
    float sr = 0.004f + (0.06f - 0.004f) * strength;
    float lc = luma601(c.xyz);
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    int n = 2 * radius + 1;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            float3 q = rd(src, (size_t)clamp(y + dy, 0, h - 1) * w + clamp(x + dx, 0, w - 1)).xyz;
            float dl = luma601(q) - lc;
            float wgt = ws[(dy + radius) * n + dx + radius] * expTable(e, (dl * dl) / (2.0f * sr * sr));
            acc += wgt * q;
            sum += wgt;
        }
    float3 o = acc / fmax(sum, 0.00001f);
    wr(dst, (size_t)y * w + x, (float4)(c.xyz + (o - c.xyz) * strength, c.w));
}

__kernel void nrTemporal(__global const half* cur, __global const half* prev, __global half* dst,
                         int w, int h, float strength, float threshold) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    size_t i = (size_t)y * w + x;
    float4 c = rd(cur, i);
    float3 q = rd(prev, i).xyz;
    float3 d = fabs(c.xyz - q);
    float m = fmax(d.x, fmax(d.y, d.z));
    float motion = step3(0.5f * threshold, 2.0f * threshold, m);
    float k = strength * (1.0f - motion) * 0.85f;
    wr(dst, i, (float4)(c.xyz + (q - c.xyz) * k, c.w));
}

// g: the 2r + 1 one-dimensional Gaussian weights; a tap weighs g[dx] g[dy].
__kernel void unsharp(__global const half* src, __global half* dst, int w, int h,
                      float amount, float threshold, int r, __global const float* g) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    float4 c = rd(src, (size_t)y * w + x);
    if (amount <= 0.0f) { wr(dst, (size_t)y * w + x, c); return; }
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            float wgt = g[dx + r] * g[dy + r];
            acc += wgt * rd(src, (size_t)clamp(y + dy, 0, h - 1) * w + clamp(x + dx, 0, w - 1)).xyz;
            sum += wgt;
        }
    float3 hp = c.xyz - acc / sum;
    float3 a = fabs(hp);
    float mag = fmax(a.x, fmax(a.y, a.z));
    float gate = step3(0.02f * threshold, 0.06f * threshold, mag);
    wr(dst, (size_t)y * w + x, (float4)(clamp(c.xyz + hp * amount * gate, 0.0f, 1.0f), c.w));
}

float3 lutAt(__global const float* lut, uint n, int r, int g, int b) {
    int at = (((int)(b * n) + g) * (int)n + r) * 3;
    return (float3)(lut[at], lut[at + 1], lut[at + 2]);
}

__kernel void applyLut(__global const half* src, __global half* dst, int count, __global const float* lut, uint n) {
    int i = get_global_id(0);
    if (i >= count) return;
    float4 c = rd(src, i);
    float3 p = clamp(c.xyz, 0.0f, 1.0f) * (float)(n - 1);
    int3 i0 = min(convert_int3(floor(p)), (int3)((int)n - 2));
    float3 f = p - convert_float3(i0);
    int3 i1 = i0 + 1;
    float3 c00 = mix(lutAt(lut, n, i0.x, i0.y, i0.z), lutAt(lut, n, i1.x, i0.y, i0.z), f.x);
    float3 c10 = mix(lutAt(lut, n, i0.x, i1.y, i0.z), lutAt(lut, n, i1.x, i1.y, i0.z), f.x);
    float3 c01 = mix(lutAt(lut, n, i0.x, i0.y, i1.z), lutAt(lut, n, i1.x, i0.y, i1.z), f.x);
    float3 c11 = mix(lutAt(lut, n, i0.x, i1.y, i1.z), lutAt(lut, n, i1.x, i1.y, i1.z), f.x);
    float3 g0 = mix(c00, c10, f.y), g1 = mix(c01, c11, f.y);
    wr(dst, i, (float4)(clamp(mix(g0, g1, f.z), 0.0f, 1.0f), c.w));
}

// Pixels x … x + 7 of a row of RGBA halves as red, green and blue; lanes past the
// row's end repeat its last pixel.
void loadHalf8(__global const half* row, int x, int w, float8* r, float8* g, float8* b) {
    if (x + 8 <= w) {
        float16 a = vload_half16(0, row + 4 * x), c = vload_half16(0, row + 4 * x + 16);
        *r = (float8)(a.s048c, c.s048c);
        *g = (float8)(a.s159d, c.s159d);
        *b = (float8)(a.s26ae, c.s26ae);
        return;
    }
    float t[24];
    for (int i = 0; i < 8; ++i) {
        float4 p = vload_half4(min(x + i, w - 1), row);
        t[i] = p.x;
        t[8 + i] = p.y;
        t[16 + i] = p.z;
    }
    *r = vload8(0, t);
    *g = vload8(1, t);
    *b = vload8(2, t);
}

// Codes in the low 10 bits of each sample, laid out as the encoder's frame holds
// them (rows `stride` samples apart), so the frame is read back in one piece. Each
// work-item converts eight samples, so that a processor device vectorises them.
__kernel void rgbToX420Luma(__global const half* src, int w, int h, __global ushort* out, int stride,
                            int matrixSel) {
    int x = get_global_id(0) * 8, y = get_global_id(1);
    if (x >= w || y >= h) return;
    float3 k = coefficients(matrixSel);
    float8 r, g, b;
    loadHalf8(src + (size_t)y * w * 4, x, w, &r, &g, &b);
    storeCodes8(out + (size_t)y * stride, x, w, lumaCodes8(k, r, g, b));
}

// Eight chroma samples from the 2 × 2 blocks of pixels 2x … 2x + 15 of rows 2y and 2y + 1.
__kernel void rgbToX420Chroma(__global const half* src, int w, int h, __global ushort* out,
                              int cbAt, int crAt, int stride, int matrixSel) {
    int x = get_global_id(0) * 8, y = get_global_id(1);
    int cw = w / 2;
    if (x >= cw || y >= h / 2) return;
    __global const half* row0 = src + (size_t)(2 * y) * w * 4;
    __global const half* row1 = src + (size_t)min(2 * y + 1, h - 1) * w * 4;
    float8 r0, g0, b0, r1, g1, b1, r2, g2, b2, r3, g3, b3;
    loadHalf8(row0, 2 * x, w, &r0, &g0, &b0);
    loadHalf8(row0, 2 * x + 8, w, &r1, &g1, &b1);
    loadHalf8(row1, 2 * x, w, &r2, &g2, &b2);
    loadHalf8(row1, 2 * x + 8, w, &r3, &g3, &b3);
    float8 cb, cr;
    chromaCodes8(coefficients(matrixSel), blockMean8(r0, r1, r2, r3), blockMean8(g0, g1, g2, g3),
                 blockMean8(b0, b1, b2, b3), &cb, &cr);
    storeCodes8(out + cbAt + (size_t)y * stride, x, cw, cb);
    storeCodes8(out + crAt + (size_t)y * stride, x, cw, cr);
}
)CL";

// Indexes both kKernelNames and Impl::kernels, so the two lists must keep the same order;
// kKernelCount stays last because it is their length.
enum Kernel { kToFloat, kResample, kResampleH, kResampleV, kNRSpatial, kNRTemporal, kUnsharp, kLut, kLuma, kChroma,
              kKernelCount };
constexpr std::array<const char*, kKernelCount> kKernelNames{
    "toFloat", "resampleLanczos", "resampleLanczosH", "resampleLanczosV", "nrSpatial",
    "nrTemporal", "unsharp", "applyLut", "rgbToX420Luma", "rgbToX420Chroma"};

// Working buffers kept for the next frames: a frame's passes take a few, and a
// run keeps one frame as prev and one in flight.
constexpr size_t kPooledBuffers = 4;

using opencl::check;

// sizeof(T) is what OpenCL compares with the kernel's parameter, so the C++ type has to match it
// exactly: cl_int for int, float for float, cl_mem for a __global pointer. A size_t passed for an
// int is refused with an argument size error.
template <typename T>
void setArg(cl_kernel k, cl_uint i, const T& v) {
    check(clSetKernelArg(k, i, sizeof(T), &v), "argumento");
}

// The command's status, failing on an error of the device.
void waitFor(cl_event event) {
    check(clWaitForEvents(1, &event), "espera");
    cl_int status = CL_COMPLETE;
    check(clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr), "espera");
    // An execution status is negative when the command failed and CL_COMPLETE, which equals
    // CL_SUCCESS, when it finished, so it can go through check like a return code.
    check(status, "execução");
}

} // namespace

// Must be owned by a shared_ptr, as the constructor of MetalFilters arranges, because buffer calls
// weak_from_this. Only the pool has a lock: the table maps and the arguments set on the shared
// kernels have none, so passes must come from one thread at a time.
struct MetalFilters::Impl : std::enable_shared_from_this<MetalFilters::Impl> {
    // The process's device and context; the program is its cached build.
    cl_context context = nullptr;
    // The destructor releases one reference to the queue; the context is only borrowed and is not
    // released here.
    cl_command_queue queue = nullptr;
    // Built at the first pass: an export developed straight into the encoder's codes
    // runs none, and the build would hold up its first frame.
    std::once_flag built;
    // Null until kernel builds them, and null again after a failed build, hence the test in the
    // destructor.
    std::array<cl_kernel, kKernelCount> kernels{};

    std::mutex poolMutex;  // textures may be dropped on any thread
    // Free buffers only, keyed by their exact size in bytes. A buffer in use is absent from here
    // and comes back through the deleter that buffer gives it.
    std::multimap<size_t, cl_mem> pool;

    // The resample weights of one axis. Output sample x uses entries x * taps to x * taps + taps -
    // 1 of both buffers: source holds the input positions, weights their factors. With 6 taps,
    // output sample 10 reads entries 60 to 65.
    struct Table {
        std::shared_ptr<_cl_mem> source, weights;
        cl_int taps = 0;
    };
    // Keyed by input length and output length, so width and height share an entry when both pairs
    // are equal.
    std::map<std::pair<int, int>, Table> resampleTables;
    std::shared_ptr<_cl_mem> expTable;
    std::map<int, std::shared_ptr<_cl_mem>> spatialWeights;  // by radius
    std::map<float, std::pair<std::shared_ptr<_cl_mem>, int>> gaussians;  // by sigma: weights, r

    // Runs once the last shared_ptr is gone. From then on the weak pointers held by buffers still
    // in use have expired, so their deleters release the memory directly and do not touch the pool
    // being emptied here.
    ~Impl() {
        for (auto& [size, mem] : pool) clReleaseMemObject(mem);
        for (cl_kernel k : kernels)
            if (k) clReleaseKernel(k);
        if (queue) clReleaseCommandQueue(queue);
    }

    // Until everything queued so far is done (other users of a shared queue included).
    void wait() {
        // A marker with an empty wait list completes only after every command queued before it, so
        // one event stands for all of them.
        cl_event done = nullptr;
        check(clEnqueueMarkerWithWaitList(queue, 0, nullptr, &done), "espera");
        // Frees the event also when waitFor throws.
        const std::unique_ptr<_cl_event, decltype(&clReleaseEvent)> release(done, &clReleaseEvent);
        waitFor(done);
    }

    // Takes over the caller's reference. For buffers that are released at the end and do not go
    // back to the pool: the tables and the LUTs.
    std::shared_ptr<_cl_mem> own(cl_mem mem) {
        return std::shared_ptr<_cl_mem>(mem, [](cl_mem m) { clReleaseMemObject(m); });
    }

    // A buffer of at least bytes, from the pool when one is free; it returns there
    // when its last holder lets it go.
    std::shared_ptr<_cl_mem> buffer(size_t bytes, const std::string& failure) {
        // OpenCL refuses a buffer of zero bytes. The raised size is also the one used for the
        // lookup and captured by the deleter, so a buffer returns under the key it is searched by.
        bytes = std::max<size_t>(bytes, 16);
        cl_mem mem = nullptr;
        {
            std::lock_guard lock(poolMutex);
            // Only an exact size matches. A reused buffer still holds its former contents, so
            // whoever takes one must write it before reading it.
            if (const auto it = pool.find(bytes); it != pool.end()) {
                mem = it->second;
                pool.erase(it);
            }
        }
        if (!mem) {
            cl_int err = CL_SUCCESS;
            mem = clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &err);
            if (err != CL_SUCCESS || !mem) throw KQError::io(failure);
        }
        // Weak, so that a texture outliving the filters does not keep the whole Impl, its kernels
        // and its tables alive.
        std::weak_ptr<Impl> owner = weak_from_this();
        return std::shared_ptr<_cl_mem>(mem, [owner, bytes](cl_mem m) {
            // impl may turn out to be the last reference to the Impl. The lock is declared in the
            // inner scope and so is released first; otherwise the mutex would be destroyed while
            // still held.
            if (const auto impl = owner.lock()) {
                std::lock_guard lock(impl->poolMutex);
                // When the pool is full the returning buffer is released and those already kept
                // stay. Commands still queued on it are not harmed, since OpenCL deletes a memory
                // object only after the commands using it have finished.
                if (impl->pool.size() < kPooledBuffers) {
                    impl->pool.emplace(bytes, m);
                    return;
                }
            }
            clReleaseMemObject(m);
        });
    }

    // Uploads a table for kernels to read. CL_MEM_COPY_HOST_PTR copies the data during the call,
    // so callers can pass the storage of a local vector.
    std::shared_ptr<_cl_mem> constant(const void* data, size_t bytes) {
        cl_int err = CL_SUCCESS;
        cl_mem mem = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, std::max<size_t>(bytes, 16),
                                    const_cast<void*>(data), &err);
        if (err != CL_SUCCESS || !mem) throw KQError::io("memória");
        return own(mem);
    }

    // A frame already in device memory, shared rather than copied.
    GPUTexture wrap(const HalfFrame& frame) {
        // A pixel takes 8 bytes, four halves of two bytes each. The size is checked before sharing
        // because the kernels index by width and height alone and would read past the end of a
        // shorter buffer; a larger one is accepted.
        size_t bytes = 0;
        check(clGetMemObjectInfo(frame.device.get(), CL_MEM_SIZE, sizeof bytes, &bytes, nullptr), "frame revelado");
        if (bytes < size_t(frame.width) * size_t(frame.height) * 8) throw KQError::invalid("frame revelado incompleto");
        GPUTexture t;
        t.mem_ = frame.device;
        t.width_ = frame.width;
        t.height_ = frame.height;
        return t;
    }

    // The contents are undefined until a pass or an upload fills them. At 8 bytes a pixel,
    // 1920×1080 takes 16,588,800 bytes.
    GPUTexture texture(int width, int height) {
        GPUTexture t;
        t.mem_ = buffer(size_t(width) * size_t(height) * 8,
                        "textura " + std::to_string(width) + "×" + std::to_string(height));
        t.width_ = width;
        t.height_ = height;
        return t;
    }

    // Uploads the kernel of one axis at first use and keeps it for later frames. The reference
    // stays valid while other entries are added, since std::map does not move its elements; passes
    // depend on this when it holds the tables of both axes at once.
    const Table& resampleTable(int nIn, int nOut) {
        Table& t = resampleTables[{nIn, nOut}];
        if (t.source) return t;
        const auto k = Develop::resampleKernel(nIn, nOut);
        t.source = constant(k->source.data(), k->source.size() * sizeof(int32_t));
        t.weights = constant(k->weights.data(), k->weights.size() * sizeof(float));
        t.taps = k->taps;
        return t;
    }

    // The table behind the expTable function of the kernels: entry i is e^(-i/64). For t = 0.5 the
    // kernel looks at entry 32, about 0.607. The largest t it accepts is just under 16, which
    // reads entries 1023 and 1024 to interpolate, so the table must reach past 16 × 64.
    cl_mem exponentials() {
        if (!expTable) {
            std::vector<float> e(16 * 64 + 2);
            for (size_t i = 0; i < e.size(); ++i) e[i] = float(std::exp(-double(i) / 64));
            expTable = constant(e.data(), e.size() * sizeof(float));
        }
        return expTable.get();
    }

    // Distance weights of the noise reduction window, built once per radius. dy is the outer loop
    // because nrSpatial reads entry (dy + radius) * (2 * radius + 1) + dx + radius: with radius 2,
    // the tap dx = 1, dy = 0 is entry 13 of 25 and weighs e^(-1/8), about 0.88. The radius divides
    // here, so it must be at least 1.
    cl_mem spatial(int radius) {
        auto& kept = spatialWeights[radius];
        if (!kept) {
            std::vector<float> w;
            const float r = float(radius);
            for (int dy = -radius; dy <= radius; ++dy)
                for (int dx = -radius; dx <= radius; ++dx) w.push_back(std::exp(-float(dx * dx + dy * dy) / (2.0f * r * r)));
            kept = constant(w.data(), w.size() * sizeof(float));
        }
        return kept.get();
    }

    // Returns the one-dimensional weights and their reach r, cut at two sigma: sigma 1.5 gives r =
    // 3, seven weights, the outermost e^-2, about 0.135. They are not normalised, because unsharp
    // divides by the sum of the weights it used. sigma must be above 0. The exact float value is
    // the key, so each different sigma gets its own table.
    std::pair<cl_mem, int> gaussian(float sigma) {
        auto& kept = gaussians[sigma];
        if (!kept.first) {
            const int r = int(std::ceil(2.0f * sigma));
            std::vector<float> g;
            for (int d = -r; d <= r; ++d) g.push_back(std::exp(-float(d * d) / (2.0f * sigma * sigma)));
            kept = {constant(g.data(), g.size() * sizeof(float)), r};
        }
        return {kept.first.get(), kept.second};
    }

    // Returns a kernel, building all of them on the first call. When the build throws, call_once
    // leaves the flag unset, which is what lets a later pass try again.
    cl_kernel kernel(Kernel k) {
        std::call_once(built, [this] {
            opencl::Device& device = opencl::device();
            // x420KernelSource has to come first: the two x420 kernels call coefficients,
            // lumaCodes8, chromaCodes8, blockMean8 and storeCodes8, which kSource does not define.
            cl_program program = device.program(std::string(x420KernelSource) + kSource, "-cl-std=CL1.2", "filtros");
            for (int i = 0; i < kKernelCount; ++i) {
                cl_int err = CL_SUCCESS;
                kernels[size_t(i)] = clCreateKernel(program, kKernelNames[size_t(i)], &err);
                if (err == CL_SUCCESS) continue;
                // The next pass builds them all again.
                for (cl_kernel& made : kernels)
                    if (made) clReleaseKernel(std::exchange(made, nullptr));
                throw KQError::notFound(std::string("kernel ") + kKernelNames[size_t(i)]);
            }
        });
        return kernels[k];
    }

    // Only queues the kernel; errors during its execution show up at a later wait. An empty range
    // is skipped because OpenCL 1.2 rejects a global size of 0, which the chroma pass would
    // otherwise ask for with a frame one pixel wide.
    void run(Kernel k, size_t width, size_t height) {
        if (width == 0 || height == 0) return;
        const size_t global[2] = {width, height};
        check(clEnqueueNDRangeKernel(queue, kernel(k), 2, nullptr, global, nullptr, 0, nullptr, nullptr),
              kKernelNames[k]);
    }

    // Sets the arguments in the order of the kernel's parameters and queues it; the comma fold
    // runs from left to right, so i follows that order. Queueing captures the argument values, so
    // the same kernel can be given new ones for the next frame while this run is still pending.
    template <typename... Args>
    void pass(Kernel k, size_t width, size_t height, const Args&... args) {
        cl_uint i = 0;
        (setArg(kernel(k), i++, args), ...);
        run(k, width, height);
    }

    GPUTexture passes(const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight,
                      const NRParams& nr, const SharpenParams& sharpen);
    // The look (when set) and the 4:2:0 conversion of a texture into a frame of the
    // pool, read back without waiting; done signals the frame complete.
    PixelBuffer convert(const GPUTexture& source, PixelBufferPool& pool, const std::optional<GPULut>& look,
                        bool bt2020, cl_event* done);
};

// Gives the reason why no device can be used, or nothing when one was chosen. It only chooses the
// device, so the kernels are not built and a failure of their build is not foreseen here.
std::optional<std::string> MetalFilters::unavailable() {
    try {
        opencl::chooseDevice();
        return std::nullopt;
    } catch (const KQError& e) {
        return e.errorDescription();
    }
}

// The first call asks for the length, the second for the text. The length counts the terminating
// zero, so the string is cut at the first one afterwards.
std::string MetalFilters::deviceName() const {
    const cl_device_id device = opencl::device().id();
    size_t size = 0;
    if (clGetDeviceInfo(device, CL_DEVICE_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0) return "?";
    std::string name(size, '\0');
    if (clGetDeviceInfo(device, CL_DEVICE_NAME, size, name.data(), nullptr) != CL_SUCCESS) return "?";
    name.resize(std::strlen(name.c_str()));
    return name;
}

MetalFilters::MetalFilters() : impl_(std::make_shared<Impl>()) {
    Impl& g = *impl_;
    opencl::Device& device = opencl::device();
    g.context = device.context();
    g.queue = device.queue();
}

MetalFilters::~MetalFilters() {
    // Frames still queued read memory the filters own.
    try {
        impl_->wait();
    } catch (const KQError&) {
        // A failed device has nothing left to wait for.
    }
}

// Chooses between the two resample paths. With 6 taps on each axis the separable one reads 6
// samples per pixel in each of its two passes, the other 36 in a single one. The variable is
// looked up once per process, and being set, even to an empty value, selects the single pass.
bool MetalFilters::separable() {
    static const bool value = std::getenv("KQ_RESAMPLE_2D") == nullptr;
    return value;
}

// Tells whether a pass that alters the picture at an unchanged size would be asked for, using the
// same tests above 0 as passes. Resampling and the look are not counted, so start checks them
// separately.
bool MetalFilters::filtering(const NRParams& nr, const SharpenParams& sharpen) {
    return nr.spatialStrength > 0 || nr.temporalStrength > 0 || sharpen.amount > 0;
}

// The values are copied into device memory, so the Lut3D need not outlive the result. They go up
// in file order, red fastest, which is the order lutAt indexes. applyLut interpolates between
// neighbouring entries, so the edge length must be at least 2.
MetalFilters::GPULut MetalFilters::makeLut(const Lut3D& lut) {
    const std::vector<float>& data = lut.data();
    GPULut g;
    cl_int err = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(impl_->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                std::max<size_t>(data.size() * sizeof(float), 16), const_cast<float*>(data.data()), &err);
    if (err != CL_SUCCESS || !mem) throw KQError::io("memória da LUT");
    g.buffer = impl_->own(mem);
    g.size = uint32_t(lut.size());
    return g;
}

// A frame already on the device is shared, one in host memory is copied. Codes in x420 are refused
// because the passes read RGBA halves.
GPUTexture MetalFilters::upload(const HalfFrame& frame) {
    Impl& g = *impl_;
    if (frame.x420) throw KQError::invalid("frame revelado já em x420");
    if (frame.device) return g.wrap(frame);
    const size_t count = size_t(frame.width) * size_t(frame.height);
    if (frame.pixels.size() < count * 4) throw KQError::invalid("frame revelado incompleto");
    GPUTexture t = g.texture(frame.width, frame.height);
    // The write blocks, so the caller may free or reuse the frame's pixels as soon as upload
    // returns.
    check(clEnqueueWriteBuffer(g.queue, t.mem_.get(), CL_TRUE, 0, count * 8, frame.pixels.data(), 0, nullptr, nullptr),
          "envio do frame");
    return t;
}

// Returns RGBA floats, four per pixel, row by row. The halves are widened on the device into a
// buffer of 16 bytes a pixel, and the blocking read waits for that conversion, which was queued
// before it.
std::vector<float> MetalFilters::download(const GPUTexture& texture) {
    Impl& g = *impl_;
    const size_t count = size_t(texture.width()) * size_t(texture.height());
    std::vector<float> out(count * 4);
    const auto floats = g.buffer(count * 16, "leitura");
    g.pass(kToFloat, count, 1, texture.mem_.get(), floats.get(), cl_int(count));
    check(clEnqueueReadBuffer(g.queue, floats.get(), CL_TRUE, 0, count * 16, out.data(), 0, nullptr, nullptr),
          "leitura");
    return out;
}

// Queues the passes that are needed, each reading the result of the one before: resample, spatial
// noise reduction, temporal noise reduction, sharpening. Everything after the resample works at
// the output size. When none applies, the result is the source texture itself, shared and not
// copied. Assigning current drops the previous texture, which may return to the pool before its
// pass has run; a later pass may take it as output because the queue runs that pass afterwards.
GPUTexture MetalFilters::Impl::passes(const GPUTexture& source, const GPUTexture* prev, int outWidth,
                                      int outHeight, const NRParams& nr, const SharpenParams& sharpen) {
    GPUTexture current = source;
    if (outWidth != source.width() || outHeight != source.height()) {
        GPUTexture out = texture(outWidth, outHeight);
        const cl_int sw = source.width(), sh = source.height(), W = outWidth, H = outHeight;
        const Table& tx = resampleTable(sw, W);
        const Table& ty = resampleTable(sh, H);
        cl_mem in = source.mem_.get(), dst = out.mem_.get();
        cl_mem xs = tx.source.get(), xw = tx.weights.get(), ys = ty.source.get(), yw = ty.weights.get();
        // Only the last step clamps to 0 … 1 on either path. The intermediate of the separable one
        // keeps the values beyond that range that negative weights produce, which is why it holds
        // floats and takes 16 bytes a pixel.
        if (separable()) {
            const auto mid = buffer(size_t(W) * size_t(sh) * 16, "textura " + std::to_string(W) + "×" + std::to_string(sh));
            cl_mem m = mid.get();
            // Rows first: the intermediate is already W wide but still has the source's sh rows,
            // which the vertical pass then reduces or extends to H.
            pass(kResampleH, size_t(W), size_t(sh), in, sw, sh, m, W, xs, xw, tx.taps);
            pass(kResampleV, size_t(W), size_t(H), m, W, sh, dst, H, ys, yw, ty.taps);
        } else {
            pass(kResample, size_t(W), size_t(H), in, sw, sh, dst, W, H, xs, xw, tx.taps, ys, yw, ty.taps);
        }
        current = out;
    }
    const cl_int w = outWidth, h = outHeight;
    // A neighbour weighs by its distance and by its difference in luma, so edges are kept. At
    // strength 0.5 the luma spread is 0.004 + 0.056 × 0.5 = 0.032, and a neighbour 0.032 brighter
    // or darker keeps e^-0.5, about 0.61, of its distance weight. The average is then blended with
    // the pixel by the same strength.
    if (nr.spatialStrength > 0) {
        GPUTexture out = texture(outWidth, outHeight);
        pass(kNRSpatial, size_t(w), size_t(h), current.mem_.get(), out.mem_.get(), w, h, nr.spatialStrength,
             cl_int(nr.spatialRadius), spatial(nr.spatialRadius), exponentials());
        current = out;
    }
    // Without a previous frame of the output size, as with the first frame or after a change of
    // size, the pass is skipped. Where the picture moves the blend fades out: with threshold 0.02
    // it is full up to a difference of 0.01 and gone from 0.04, and at 0.025 with strength 1 the
    // previous frame counts for 0.5 × 0.85 = 0.425.
    if (nr.temporalStrength > 0 && prev && prev->width() == outWidth && prev->height() == outHeight) {
        GPUTexture out = texture(outWidth, outHeight);
        pass(kNRTemporal, size_t(w), size_t(h), current.mem_.get(), prev->mem_.get(), out.mem_.get(), w, h,
             nr.temporalStrength, nr.temporalThreshold);
        current = out;
    }
    // Adds back the difference between the pixel and its blurred surroundings, held down where
    // that difference is small. With threshold 1 the gate opens from 0.02 to 0.06, so a difference
    // of 0.04 is added at half the amount. With threshold 0 it is open for any difference above 0.
    if (sharpen.amount > 0) {
        GPUTexture out = texture(outWidth, outHeight);
        const auto [g, r] = gaussian(sharpen.radius);
        pass(kUnsharp, size_t(w), size_t(h), current.mem_.get(), out.mem_.get(), w, h, sharpen.amount,
             sharpen.threshold, cl_int(r), g);
        current = out;
    }
    return current;
}

PixelBuffer MetalFilters::Impl::convert(const GPUTexture& source, PixelBufferPool& pool,
                                        const std::optional<GPULut>& look, bool bt2020, cl_event* done) {
    // The size of the pool's frame drives the kernels below, so it must equal the texture's; no
    // scaling happens here.
    PixelBuffer frame = pool.make();
    const int w = frame.width(), h = frame.height();
    if (w != source.width() || h != source.height()) throw KQError::io("pixel buffer x420");
    GPUTexture rgb = source;
    if (look) {
        rgb = texture(w, h);
        // The look works pixel by pixel, so the texture is treated as one long row. With 33
        // entries an edge, red 0.5 falls on entry 16 exactly, while red 1.0 starts from entry 31
        // with a fraction of 1, so that its upper neighbour, 32, still exists.
        pass(kLut, size_t(w) * size_t(h), 1, source.mem_.get(), rgb.mem_.get(), cl_int(w * h), look->buffer.get(),
             cl_uint(look->size));
    }
    // The device frame has the pool frame's layout: its three planes one after another.
    const cl_int lumaStride = cl_int(frame.stride(0)), chromaStride = cl_int(frame.stride(1));
    // Offsets in 16-bit samples from the start of the luma plane; the byte count doubles them.
    // This needs the planes in ascending order in one allocation, and the same stride for both
    // chroma planes, since the kernel gets only one. For 1920×1080 without padding: cbAt
    // 2,073,600, crAt 2,592,000 and 6,220,800 bytes in all.
    const cl_int cbAt = cl_int(frame.plane(1) - frame.plane(0)), crAt = cl_int(frame.plane(2) - frame.plane(0));
    const size_t bytes = (size_t(crAt) + frame.stride(2) * size_t(frame.planeHeight(2))) * 2;
    const auto planes = buffer(bytes, "texturas x420");
    cl_mem in = rgb.mem_.get(), out = planes.get();
    const cl_int matrixSel = bt2020 ? 1 : 0;
    // Each work-item writes eight samples, so the count is rounded up. A width of 1926 takes 241
    // items, the last one covering the six remaining pixels; the chroma rows of 963 samples take
    // 121.
    pass(kLuma, size_t(w + 7) / 8, size_t(h), in, cl_int(w), cl_int(h), out, lumaStride, matrixSel);
    pass(kChroma, size_t(w / 2 + 7) / 8, size_t(h / 2), in, cl_int(w), cl_int(h), out, cbAt, crAt, chromaStride,
         matrixSel);
    // The copy is still pending when this returns, so the frame's memory must stay in place until
    // the device is done. With a null done no event is made and the caller has to use wait;
    // otherwise the caller owns the event and releases it.
    check(clEnqueueReadBuffer(queue, out, CL_FALSE, 0, bytes, frame.plane(0), 0, nullptr, done), "leitura x420");
    return frame;
}

// Filters a texture and, when a pool is given, also converts the result, with a single wait for
// both. The look goes only into the converted frame: the returned texture is the filtered picture
// before it, so it can serve as prev for the next frame without the look being applied twice.
std::pair<GPUTexture, std::optional<PixelBuffer>> MetalFilters::processAndConvert(
    const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight, const NRParams& nr,
    const SharpenParams& sharpen, PixelBufferPool* pool, bool bt2020) {
    Impl& g = *impl_;
    try {
        GPUTexture current = g.passes(source, prev, outWidth, outHeight, nr, sharpen);
        std::optional<PixelBuffer> frame;
        if (pool) frame.emplace(g.convert(current, *pool, look, bt2020, nullptr));
        g.wait();
        return {current, std::move(frame)};
    } catch (...) {
        clFinish(g.queue);  // nothing queued may outlive what it reads or writes
        throw;
    }
}

// With no pool the conversion is left out, so the value passed for bt2020 has no effect.
GPUTexture MetalFilters::process(const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight,
                                 const NRParams& nr, const SharpenParams& sharpen) {
    return processAndConvert(source, prev, outWidth, outHeight, nr, sharpen, nullptr, false).first;
}

// Converts a texture that is already filtered, look included, and returns once the codes are in
// host memory.
PixelBuffer MetalFilters::writeX420(const GPUTexture& texture, PixelBufferPool& pool, bool bt2020) {
    try {
        PixelBuffer frame = impl_->convert(texture, pool, look, bt2020, nullptr);
        impl_->wait();
        return frame;
    } catch (...) {
        clFinish(impl_->queue);
        throw;
    }
}

// An empty object has neither frame nor event: finish refuses it and the destructor has nothing to
// wait for.
MetalFilters::InFlight::InFlight() = default;
// The event is taken out of other, so that exactly one object waits for it and releases it.
MetalFilters::InFlight::InFlight(InFlight&& other) noexcept
    : developed_(std::move(other.developed_)), filtered_(std::move(other.filtered_)),
      frame_(std::move(other.frame_)), done_(std::exchange(other.done_, nullptr)) {}

// The frame being replaced may still be written by the device, and its developed pixels still
// read, so its own event is waited for before the members are overwritten. The result of the wait
// is ignored because this is noexcept. Without the self test, an object assigned to itself would
// release its event and then keep it.
MetalFilters::InFlight& MetalFilters::InFlight::operator=(InFlight&& other) noexcept {
    if (this != &other) {
        if (done_) {
            clWaitForEvents(1, &done_);
            clReleaseEvent(done_);
        }
        developed_ = std::move(other.developed_);
        filtered_ = std::move(other.filtered_);
        frame_ = std::move(other.frame_);
        done_ = std::exchange(other.done_, nullptr);
    }
    return *this;
}

// Dropping a frame without finish still waits, because the members freed after this body are the
// memory the device reads and writes. The event belongs to the final read, which on an ordered
// queue comes after the upload and the passes.
MetalFilters::InFlight::~InFlight() {
    if (done_) {
        clWaitForEvents(1, &done_);
        clReleaseEvent(done_);
    }
}

// Queues all the work of one frame and returns without waiting for it. developed is taken by value
// because the InFlight has to keep it alive while the device reads it. prev may itself have passes
// pending, since the queue runs those first.
MetalFilters::InFlight MetalFilters::start(HalfFrame developed, const GPUTexture* prev, int outWidth, int outHeight,
                                           const NRParams& nr, const SharpenParams& sharpen, PixelBufferPool& pool,
                                           bool bt2020) {
    Impl& g = *impl_;
    const size_t count = size_t(developed.width) * size_t(developed.height);
    if (!developed.device && developed.pixels.size() < count * 4) throw KQError::invalid("frame revelado incompleto");
    // Declared outside the try, so that the developed pixels still exist when the handler drains
    // the queue.
    InFlight f;
    try {
        // On the heap, the frame keeps its address when the InFlight is moved, and the pending
        // upload reads its pixels from there.
        f.developed_ = std::make_unique<HalfFrame>(std::move(developed));
        // Codes already made on the device need only the read back. The look, the filters and the
        // resample work on RGB, so a request for any of them is refused instead of being dropped
        // silently.
        if (f.developed_->x420) {
            if (!f.developed_->device || look || filtering(nr, sharpen) || outWidth != f.developed_->width ||
                outHeight != f.developed_->height)
                throw KQError::invalid("frame revelado já em x420");
            f.frame_ = std::make_unique<PixelBuffer>(pool.make());
            PixelBuffer& frame = *f.frame_;
            // The same extent as in convert: up to the end of the third plane, at two bytes a
            // sample. The device buffer must have the layout of the pool's frame, since it is
            // copied in one piece, and must hold at least this much.
            const size_t bytes = (size_t(frame.plane(2) - frame.plane(0)) + frame.stride(2) * size_t(frame.planeHeight(2))) * 2;
            size_t held = 0;
            check(clGetMemObjectInfo(f.developed_->device.get(), CL_MEM_SIZE, sizeof held, &held, nullptr),
                  "frame revelado");
            if (frame.width() != outWidth || frame.height() != outHeight || held < bytes)
                throw KQError::invalid("frame revelado incompleto");
            check(clEnqueueReadBuffer(g.queue, f.developed_->device.get(), CL_FALSE, 0, bytes, frame.plane(0), 0,
                                      nullptr, &f.done_),
                  "leitura x420");
            // Hands the queued commands to the device now, so it works while the caller goes on;
            // queueing alone does not promise that they start.
            check(clFlush(g.queue), "envio");
            return f;
        }
        GPUTexture source;
        if (f.developed_->device) {
            source = g.wrap(*f.developed_);
        } else {
            source = g.texture(f.developed_->width, f.developed_->height);
            // Unlike upload, this write does not block: the pixels are read at some later point
            // and must not change before finish.
            check(clEnqueueWriteBuffer(g.queue, source.mem_.get(), CL_FALSE, 0, count * 8, f.developed_->pixels.data(),
                                       0, nullptr, nullptr),
                  "envio do frame");
        }
        // Kept from before the look, as in processAndConvert; finish leaves it in the InFlight.
        f.filtered_ = g.passes(source, prev, outWidth, outHeight, nr, sharpen);
        f.frame_ = std::make_unique<PixelBuffer>(g.convert(f.filtered_, pool, look, bt2020, &f.done_));
        check(clFlush(g.queue), "envio");
    } catch (...) {
        clFinish(g.queue);
        throw;
    }
    return f;
}

// Waits for the frame and hands it over. With developed given, the developed frame goes back to
// the caller, which is possible only after the wait because the device may read its pixels until
// then. A second call on the same object throws, since the first one takes its frame and its
// event.
PixelBuffer MetalFilters::finish(InFlight& frame, HalfFrame* developed) {
    if (!frame.frame_ || !frame.done_) throw KQError::io("x420");
    waitFor(frame.done_);
    // Cleared as it is released, so the destructor does not wait for it again. If the wait above
    // throws, the event is still set and the destructor releases it.
    clReleaseEvent(std::exchange(frame.done_, nullptr));
    if (developed) *developed = std::move(*frame.developed_);
    frame.developed_.reset();
    PixelBuffer out = std::move(*frame.frame_);
    frame.frame_.reset();
    return out;
}

} // namespace kq
