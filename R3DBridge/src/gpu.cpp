// The GPU decode context of the R3D bridge. Worker jobs decompress frames ahead of
// the one asked for (a window of `depth` frames at the caller's stride); the asked
// frame is developed by the engine and converted to half floats by the OpenCL kernel
// kqConvert, which rounds exactly as the processor side does, so both sides give the
// same bytes (or, for an encoder that takes the frame unfiltered, straight to the codes
// the filters would make of those half floats). A job that does not answer within the wait limit marks the context
// unresponsive for good.
#include "kq_gpu.h"

#include "engine.hpp"

#include "container/KQError.hpp"
#include "develop/Develop.hpp"
#include "develop/X420Kernels.hpp"
#include "platform/OpenCL.hpp"

#include <algorithm>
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
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

using namespace kq;
using namespace kq::engine;

namespace {

// Half-float bits exactly as Half::bits; clamped to 0 … 1 as the processor side does.
const char* const kSource = R"CL(
#pragma OPENCL FP_CONTRACT OFF

// Half::bits of eight values limited to 0 … 1 (NaN and −0 give +0), branch-free.
ushort8 unitHalfBits8(float8 v) {
    uint8 u = as_uint8(select((float8)(0.0f), fmin(v, 1.0f), v > 0.0f));
    uint8 s = (u >> 16) & 0x8000u, e = (u >> 23) & 0xFFu, m = u & 0x7FFFFFu;
    uint8 shift = clamp(126u - e, (uint8)(14u), (uint8)(24u));
    uint8 r = select(s | ((e - 112u) << 10) | ((m + 0x1000u) >> 13), s | ((e - 111u) << 10), as_uint8(m >= 0x7FF000u));
    r = select(r, s | 0x7C00u, as_uint8(e >= 143u) | as_uint8((m >= 0x7FF000u) & (e == 142u)));
    r = select(r, s | ((m + 0x7FFFFFu + ((uint8)(1u) << (shift - 1u))) >> shift), as_uint8(e <= 112u));
    return convert_ushort8(select(r, s, as_uint8(e < 102u)));
}

// Eight pixels of half-float RGBA (alpha 1) from x on, only those before w; stored
// as pairs of halves in 32-bit words, which a processor device writes whole.
void storeRGBA8(__global ushort* row, int x, int w, float8 r, float8 g, float8 b) {
    uint8 rg = convert_uint8(unitHalfBits8(r)) | (convert_uint8(unitHalfBits8(g)) << 16);
    uint8 ba = convert_uint8(unitHalfBits8(b)) | (0x3C00u << 16);
    uint16 words = shuffle2(rg, ba, (uint16)(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
    __global uint* out = (__global uint*)(row + 4 * x);
    if (x + 8 <= w) {
        vstore16(words, 0, out);
        return;
    }
    uint t[16];
    vstore16(words, 0, t);
    for (int i = 0; i < 2 * (w - x); ++i) out[i] = t[i];
}

void storeFloat8(__global float* row, int x, int w, float8 v) {
    if (x + 8 <= w) {
        vstore8(v, 0, row + x);
        return;
    }
    float t[8];
    vstore8(v, 0, t);
    for (int i = 0; i < w - x; ++i) row[x + i] = t[i];
}

// Eight pixels of three floats from x on; lanes past w repeat the last pixel.
void loadRGB8(__global const float* row, int x, int w, float8* r, float8* g, float8* b) {
    if (x + 8 <= w) {
        float16 a = vload16(0, row + 3 * x);
        float8 c = vload8(0, row + 3 * x + 16);
        *r = (float8)(a.s0, a.s3, a.s6, a.s9, a.sc, a.sf, c.s2, c.s5);
        *g = (float8)(a.s1, a.s4, a.s7, a.sa, a.sd, c.s0, c.s3, c.s6);
        *b = (float8)(a.s2, a.s5, a.s8, a.sb, a.se, c.s1, c.s4, c.s7);
        return;
    }
    float t[24];
    for (int i = 0; i < 8; ++i) {
        int at = 3 * min(x + i, w - 1);
        t[i] = row[at];
        t[8 + i] = row[at + 1];
        t[16 + i] = row[at + 2];
    }
    *r = vload8(0, t);
    *g = vload8(1, t);
    *b = vload8(2, t);
}

// The engine's Rec.709 look table (LookTable) applied in place to n values, term
// for term as the codec applies it (tico_look_apply); eight values a work-item.
__kernel void kqLook(__global float* v, uint n, __global const float* table, float limit) {
    size_t i = get_global_id(0) * 8;
    if (i >= n) return;
    float8 x;
    if (i + 8 <= n) {
        x = vload8(0, v + i);
    } else {
        float t[8];
        for (int k = 0; k < 8; ++k) t[k] = v[min(i + k, (size_t)n - 1)];
        x = vload8(0, t);
    }
    int8 positive = x > 0.0f;
    float8 u = sqrt(fmin(select((float8)(limit), x, positive), limit) / limit) * 8192.0f;
    int8 at = convert_int8(u), next = at + 1;
    float8 a = (float8)(table[at.s0], table[at.s1], table[at.s2], table[at.s3], table[at.s4], table[at.s5],
                        table[at.s6], table[at.s7]);
    float8 b = (float8)(table[next.s0], table[next.s1], table[next.s2], table[next.s3], table[next.s4],
                        table[next.s5], table[next.s6], table[next.s7]);
    storeFloat8(v, (int)i, (int)n, select((float8)(0.0f), a + (b - a) * (u - convert_float8(at)), positive));
}

// Each work-item converts eight pixels of a row: the kernels vectorise on a
// processor device as they are written.
// stride: floats between source rows; pitch: pixels between destination rows.
__kernel void kqConvert(__global const float* src, __global ushort* dst, uint w, uint h, uint stride, uint pitch) {
    int x = get_global_id(0) * 8, y = get_global_id(1);
    if (x >= (int)w || y >= (int)h) return;
    float8 r, g, b;
    loadRGB8(src + (size_t)y * stride, x, w, &r, &g, &b);
    storeRGBA8(dst + (size_t)y * pitch * 4, x, w, r, g, b);
}

// Tap j's table entries of columns x … x + 7 (tables tap after tap, dw columns a tap);
// lanes past dw repeat the last column.
void tapsOf8(__global const int* source, __global const float* weights, uint j, int x, int dw, int8* at,
             float8* k) {
    size_t base = (size_t)j * dw;
    if (x + 8 <= dw) {
        *at = vload8(0, source + base + x);
        *k = vload8(0, weights + base + x);
        return;
    }
    int a[8];
    float t[8];
    for (int i = 0; i < 8; ++i) {
        a[i] = source[base + min(x + i, dw - 1)];
        t[i] = weights[base + min(x + i, dw - 1)];
    }
    *at = vload8(0, a);
    *k = vload8(0, t);
}

// The engine's resample, term for term in the same order: rows to the output width,
// into three planes (red, green, blue) so that the columns pass reads whole rows;
// source rows firstRow on into rows rows of them (a band of the frame).
// Each work-item makes eight columns. Where their taps are runs of neighbouring
// samples (all but the edges), a block's weights are a matrix over the samples its
// columns read (block b's columns at blocks[2b] on, blocks[2b + 1] of them, each the
// eight columns' weights, zero where a column does not read the sample), so every
// sample is loaded once and weighed in vectors; a zero term adds nothing to a sum
// of finite values that starts at +0, so the sums are the engine's. Elsewhere the
// taps are gathered one by one from tables tap after tap (tap j of column x at
// j × dw + x), whose entries load as vectors.
__kernel void kqResampleH(__global const float* src, uint sw, __global float* dst, uint dw, uint rows,
                          __global const int* source, __global const float* weights, uint taps,
                          __global const int* blocks, __global const float* matrix, uint columns,
                          uint firstRow) {
    int x = get_global_id(0) * 8, y = get_global_id(1);
    if (x >= (int)dw || y >= (int)rows) return;
    __global const float* row = src + (size_t)(y + firstRow) * sw * 3;
    float8 r = 0.0f, g = 0.0f, b = 0.0f;
    int2 block = vload2(get_global_id(0), blocks);
    if (block.y > 0) {
        __global const float* m = matrix + get_global_id(0) * columns * 8;
        __global const float* s = row + 3 * block.x;
        for (int k = 0; k < block.y; ++k) {
            float8 w = vload8(k, m);
            r += w * s[3 * k];
            g += w * s[3 * k + 1];
            b += w * s[3 * k + 2];
        }
    } else {
        for (uint j = 0; j < taps; ++j) {
            int8 at;
            float8 k;
            tapsOf8(source, weights, j, x, dw, &at, &k);
            at *= 3;
            r += k * (float8)(row[at.s0], row[at.s1], row[at.s2], row[at.s3], row[at.s4], row[at.s5], row[at.s6],
                              row[at.s7]);
            g += k * (float8)(row[at.s0 + 1], row[at.s1 + 1], row[at.s2 + 1], row[at.s3 + 1], row[at.s4 + 1],
                              row[at.s5 + 1], row[at.s6 + 1], row[at.s7 + 1]);
            b += k * (float8)(row[at.s0 + 2], row[at.s1 + 2], row[at.s2 + 2], row[at.s3 + 2], row[at.s4 + 2],
                              row[at.s5 + 2], row[at.s6 + 2], row[at.s7 + 2]);
        }
    }
    size_t plane = (size_t)dw * rows, i = (size_t)y * dw;
    storeFloat8(dst + i, x, dw, r);
    storeFloat8(dst + plane + i, x, dw, g);
    storeFloat8(dst + 2 * plane + i, x, dw, b);
}

float8 load8(__global const float* row, int x, int w) {
    if (x + 8 <= w) return vload8(0, row + x);
    float t[8];
    for (int i = 0; i < 8; ++i) t[i] = row[min(x + i, w - 1)];
    return vload8(0, t);
}

// One output row of the columns pass: eight pixels from x on, summed over the row's
// taps of the three planes, which hold the source rows from first on.
void columnTaps8(__global const float* src, int first, int x, int w, size_t plane, __global const int* at,
                 __global const float* wt, uint taps, float8* r, float8* g, float8* b) {
    float8 sr = 0.0f, sg = 0.0f, sb = 0.0f;
    for (uint j = 0; j < taps; ++j) {
        __global const float* s = src + (size_t)(at[j] - first) * w;
        float k = wt[j];
        sr += k * load8(s, x, w);
        sg += k * load8(s + plane, x, w);
        sb += k * load8(s + 2 * plane, x, w);
    }
    *r = sr;
    *g = sg;
    *b = sb;
}

// Columns to the output height from output row y0 on (src holding the band's source
// rows from first on), then half floats as kqConvert writes them.
__kernel void kqResampleV(__global const float* src, uint w, uint rows, __global ushort* dst, uint h,
                          __global const int* source, __global const float* weights, uint taps, uint pitch,
                          int first, uint y0) {
    int x = get_global_id(0) * 8, y = get_global_id(1) + y0;
    if (x >= (int)w || y >= (int)h) return;
    float8 r, g, b;
    columnTaps8(src, first, x, w, (size_t)w * rows, source + (size_t)y * taps, weights + (size_t)y * taps, taps, &r,
                &g, &b);
    storeRGBA8(dst + (size_t)y * pitch * 4, x, w, r, g, b);
}

// The values the half floats of unitHalfBits8 stand for, rounded in place: normal
// halves keep 11 significant bits, ties away from zero; subnormal ones are whole
// multiples of 2^-24, ties toward zero: unitHalfBits8's values bit for bit, in a
// fraction of its work.
float8 unitHalf8(float8 v) {
    float8 c = select((float8)(0.0f), fmin(v, 1.0f), v > 0.0f);
    float8 normal = as_float8((as_uint8(c) + 0x1000u) & ~0x1FFFu);
    float8 tiny = select(ceil(c * 0x1.0p24f - 0.5f) * 0x1.0p-24f, (float8)(0.0f), c < 0x1.0p-25f);
    return select(normal, tiny, c < 0x1.0p-14f);
}

// Sixteen pixels from x on of rows y and y + 1 (0: row y, x … x + 7; 1: row y, x + 8 …
// x + 15; 2 and 3 the same of row y + 1, which repeats row y at an odd height's end)
// as 10-bit 4:2:0 codes: both rows' luma and their blocks' chroma, exactly as the
// filters convert the half floats kqConvert and kqResampleV write.
void storeX420(__global ushort* dst, int x, int y, int w, int h, uint lumaStride, uint cbAt, uint crAt,
               uint chromaStride, int matrixSel, float8* r, float8* g, float8* b) {
    float3 k = coefficients(matrixSel);
    for (int i = 0; i < 4; ++i) {
        r[i] = unitHalf8(r[i]);
        g[i] = unitHalf8(g[i]);
        b[i] = unitHalf8(b[i]);
    }
    for (int i = 0; i < 2 && y + i < h; ++i) {
        __global ushort* row = dst + (size_t)(y + i) * lumaStride;
        storeCodes8(row, x, w, lumaCodes8(k, r[2 * i], g[2 * i], b[2 * i]));
        storeCodes8(row, x + 8, w, lumaCodes8(k, r[2 * i + 1], g[2 * i + 1], b[2 * i + 1]));
    }
    if (y / 2 >= h / 2) return;
    float8 cb, cr;
    chromaCodes8(k, blockMean8(r[0], r[1], r[2], r[3]), blockMean8(g[0], g[1], g[2], g[3]),
                 blockMean8(b[0], b[1], b[2], b[3]), &cb, &cr);
    storeCodes8(dst + cbAt + (size_t)(y / 2) * chromaStride, x / 2, w / 2, cb);
    storeCodes8(dst + crAt + (size_t)(y / 2) * chromaStride, x / 2, w / 2, cr);
}

// kqConvert straight to codes: each work-item sixteen pixels of two rows.
__kernel void kqConvert420(__global const float* src, uint w, uint h, uint stride, __global ushort* dst,
                           uint lumaStride, uint cbAt, uint crAt, uint chromaStride, int matrixSel) {
    int x = get_global_id(0) * 16, y = get_global_id(1) * 2;
    if (x >= (int)w || y >= (int)h) return;
    __global const float* row0 = src + (size_t)y * stride;
    __global const float* row1 = src + (size_t)min(y + 1, (int)h - 1) * stride;
    float8 r[4], g[4], b[4];
    loadRGB8(row0, x, w, &r[0], &g[0], &b[0]);
    loadRGB8(row0, x + 8, w, &r[1], &g[1], &b[1]);
    loadRGB8(row1, x, w, &r[2], &g[2], &b[2]);
    loadRGB8(row1, x + 8, w, &r[3], &g[3], &b[3]);
    storeX420(dst, x, y, w, h, lumaStride, cbAt, crAt, chromaStride, matrixSel, r, g, b);
}

// kqResampleV straight to codes: each work-item sixteen pixels of two rows (y0 even).
__kernel void kqResampleV420(__global const float* src, uint w, uint rows, __global ushort* dst, uint h,
                             __global const int* source, __global const float* weights, uint taps,
                             uint lumaStride, uint cbAt, uint crAt, uint chromaStride, int matrixSel, int first,
                             uint y0) {
    int x = get_global_id(0) * 16, y = get_global_id(1) * 2 + y0;
    if (x >= (int)w || y >= (int)h) return;
    size_t plane = (size_t)w * rows;
    int y1 = min(y + 1, (int)h - 1);
    __global const int* at0 = source + (size_t)y * taps;
    __global const int* at1 = source + (size_t)y1 * taps;
    __global const float* wt0 = weights + (size_t)y * taps;
    __global const float* wt1 = weights + (size_t)y1 * taps;
    float8 r[4], g[4], b[4];
    columnTaps8(src, first, x, w, plane, at0, wt0, taps, &r[0], &g[0], &b[0]);
    columnTaps8(src, first, x + 8, w, plane, at0, wt0, taps, &r[1], &g[1], &b[1]);
    columnTaps8(src, first, x, w, plane, at1, wt1, taps, &r[2], &g[2], &b[2]);
    columnTaps8(src, first, x + 8, w, plane, at1, wt1, taps, &r[3], &g[3], &b[3]);
    storeX420(dst, x, y, w, h, lumaStride, cbAt, crAt, chromaStride, matrixSel, r, g, b);
}
)CL";

// Workers per context. Both take from the one queue, so jobs start in submission order but may
// finish in another; whoever waits must test the job it wants, not the latest one to end.
constexpr int32_t workerCount = 2;

// Output rows resampled together: the row pass's result is held for one band at a
// time, a small part of a frame's (even, for the 4:2:0 rows in pairs).
constexpr size_t bandOutputs = 256;

// Guards g_open_error, which is kept for the whole process because a failed kq_gpu_open returns
// null and leaves no context whose lastError could hold the text.
std::mutex g_open_mu;
std::string g_open_error;

// Held for the whole of a log write, not just while the path is read, so lines from workers and
// callers do not mix.
std::mutex g_dbg_mu;
std::string g_dbg_path;

// Test aid: jobs wait while held.
std::mutex g_hold_mu;
// Waited on by run() after it has taken a job off the queue, so a held job counts as pending and
// not done. That lets a caller's wait run into its limit.
std::condition_variable g_hold_cv;
bool g_hold = false;

// Unresponsive contexts: kept reachable for the rest of the process.
std::mutex g_abandoned_mu;
// The vector is on the heap and not deleted, so no static destructor runs on it at exit while a
// worker may still be using one of its contexts.
auto* const g_abandoned = new std::vector<kq_gpu*>;

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void setOpenError(std::string text) {
    std::lock_guard lock(g_open_mu);
    g_open_error = std::move(text);
}

// A Mem owns one reference to its buffer. OpenCL frees the memory once the count is zero and the
// commands already queued on it have finished.
struct MemRelease {
    void operator()(_cl_mem* m) const { clReleaseMemObject(m); }
};
using Mem = std::unique_ptr<_cl_mem, MemRelease>;

// Stays 0 when the query fails, so takeOut passes over such a buffer instead of handing out one of
// unknown size.
size_t memSize(cl_mem m) {
    size_t size = 0;
    clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof size, &size, nullptr);
    return size;
}

} // namespace

// Where a developed frame goes, rows `width` pixels apart: the caller's memory, or a
// buffer of the shared context that the frame never leaves.
struct Destination {
    // The two decode entry points set exactly one of host and device. Both hold pixels of four
    // 16-bit half floats, 8 bytes each, unless a device buffer is written as x420 codes.
    uint16_t* host = nullptr;
    cl_mem device = nullptr;
    // The row pitch in pixels, which may exceed the developed width. With x420 codes the layout's
    // own strides place the rows, but width and height must still be at least the developed size.
    int32_t width = 0;
    int32_t height = 0;
};

// One submitted frame: its decompression job and result.
struct KQPending {
    int32_t frame = 0;
    // Fixed when the job is submitted; developAndConvert takes the output size from it and not
    // from the context's current decimation.
    int32_t mode = 1;  // decimation of the submission, 1, 2 or 4
    // Until this is set under the context's mutex, the worker may be writing to host and the job
    // must not be moved out of pending or freed.
    bool done = false;
    // Meaningful once done is set: -3 when decompression ran out of memory, -4 when it returned
    // false or threw something else.
    int32_t status = 0;  // 0 success, else the engine's failure code
    // Shared ownership keeps the clip open for as long as the job exists, whichever clip the
    // context holds by then.
    std::shared_ptr<const Clip> clip;
    std::unique_ptr<Decompressed> host;
};

// One open clip with its window of jobs. The workers touch nothing but the queue and the jobs they
// take from it; submitting, waiting and the OpenCL work are done on the calling thread. Fields
// such as lastError, decimation and size have no lock, so one thread at a time must drive a
// context.
struct kq_gpu {
    std::shared_ptr<Clip> clip;
    // The process's device and context (shared with the filters, so developed frames
    // can stay on the device); the queue is the device's for this context.
    cl_context cl = nullptr;
    // Released by the destructor, while cl is left alone there. The code relies on commands
    // running in the order they are queued: unmap, look, row pass, columns pass, map again.
    cl_command_queue queue = nullptr;
    bool processor = false;  // a processor-type device (PoCL)
    // Arguments are state of a kernel object, so each context creates its own kernels from the
    // shared program. Otherwise two contexts could overwrite each other's arguments between
    // setting them and queueing the run.
    cl_kernel convert = nullptr;
    cl_kernel resampleH = nullptr;
    cl_kernel resampleV = nullptr;
    cl_kernel convert420 = nullptr;
    cl_kernel resampleV420 = nullptr;
    cl_kernel look = nullptr;

    std::mutex mutex;  // pending, each job's done and status, hung, the work queue
    std::condition_variable jobDone;
    // Jobs by frame number, from submission until their result is collected or dropped. The map
    // owns them while queued and the workers hold plain pointers, so an entry may be removed only
    // after its job is done.
    std::map<int32_t, std::unique_ptr<KQPending>> pending;
    // Starts at 0, which no normalised decimation equals, so the first decode sets it.
    int32_t decimation = 0;
    // The window spans depth × stride frame numbers, the asked frame included: depth 6 and stride
    // 2 at frame 10 cover 10 to 21, that is the six frames 10, 12, 14, 16, 18 and 20.
    int32_t depth = 6;
    int32_t stride = 1;
    bool fast = false;  // the engine has one half-size develop; a change still starts a new window
    // First frame number not to be decompressed ahead; a value of 0 or less, or past the clip's
    // end, leaves the clip's length as the bound. A frame asked for outright is not held to it.
    int32_t limit = 0;
    // Atomic because decode and kq_gpu_close read it without the mutex. Once true it is not reset:
    // the stuck worker still holds a pointer to its job.
    std::atomic<bool> hung = false;
    // Applies to each wait on its own, so a drain of several slow jobs may take longer than this
    // in total.
    std::chrono::milliseconds waitLimit{60000};

    // Guards the two pools. release() takes it while mutex is already held, so the lock order is
    // mutex first, then poolMutex; code holding poolMutex must not ask for mutex.
    std::mutex poolMutex;
    std::vector<std::unique_ptr<Decompressed>> hostPool;  // at most depth + 2
    std::vector<Mem> outPool;                              // at most 3
    // The buffer the engine develops the next frame into: mapped for writing except
    // while the frame's kernels read it, so developing waits for no device work.
    // Used by the caller's thread only.
    Mem staging;
    // The mapped address of staging, null while the buffer is unmapped for the kernels.
    // stagingSize keeps its value meanwhile, since mapping again needs it.
    float* staged = nullptr;
    size_t stagingSize = 0;

    // The engine's resample tables on the device, by (input, output) size; used
    // by the caller's thread only.
    struct DeviceKernel {
        // Tap j of output x is at x × taps + j. The columns pass reads them this way, since one
        // output row uses a single run of taps.
        Mem source, weights;  // output after output, as the engine's
        Mem sourceByTap, weightsByTap;  // tap after tap, for kqResampleH
        Mem blocks, matrix;              // kqResampleH's blocks of eight outputs
        cl_uint taps = 0, columns = 0;
        // Read as the columns pass's table: its outputs in bands of bandOutputs rows,
        // the first source row each reads, and the most source rows a band reads.
        std::vector<int32_t> bandFirst;
        // Sizes the row pass's buffer: three planes of output width × bandRows floats, enough for
        // the widest-reaching band.
        int32_t bandRows = 0;
    };
    // A std::map keeps its elements in place when others are inserted, so resampleOnDevice may
    // hold a reference to one table while it asks for the second.
    std::map<std::pair<int32_t, int32_t>, DeviceKernel> deviceKernels;
    // The look tables on the device, by the table they copy; same thread.
    std::map<const Develop::LookTable*, Mem> lookTables;
    DevelopSize size;
    std::optional<kq_gpu_x420> x420;  // frames into device buffers as codes; used by the caller's thread only

    int32_t width = 0, height = 0, frameCount = 0;
    std::string lastError;

    std::deque<KQPending*> queued;
    std::condition_variable workReady;
    bool stopping = false;
    std::vector<std::thread> workers;

    // The workers are joined before anything is freed, because they use the mutex, the queue of
    // jobs and the clip. A failed kq_gpu_open also ends here, so threads may be missing and
    // kernels or the queue may be null.
    ~kq_gpu() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        workReady.notify_all();
        for (std::thread& t : workers) t.join();
        unstage();
        outPool.clear();
        deviceKernels.clear();
        lookTables.clear();
        for (cl_kernel k : {convert, resampleH, resampleV, convert420, resampleV420, look})
            if (k) clReleaseKernel(k);
        if (queue) clReleaseCommandQueue(queue);
    }

    void run();
    std::unique_ptr<Decompressed> takeHost();
    void giveHost(std::unique_ptr<Decompressed> host);
    Mem takeOut(size_t size);
    void giveOut(Mem buffer);
    float* stage(size_t size);
    void unstage();
    bool submit(int32_t frame);
    bool waitDone(std::unique_lock<std::mutex>& lock, KQPending& job);
    void drain();
    void release(std::unique_ptr<KQPending> job);
    const DeviceKernel& deviceKernel(int32_t nIn, int32_t nOut);
    cl_mem lookTable(const Develop::LookTable& table);
    void resampleOnDevice(cl_mem rgb, int32_t sw, int32_t sh, cl_mem mid, cl_mem out, int32_t pitch, int32_t w,
                          int32_t h, const kq_gpu_x420* codes);
    int32_t decode(int32_t frame, int32_t decimation, const kq_r3d_params& params, const Destination& dst,
                   int32_t* outWidth, int32_t* outHeight);
    int32_t developAndConvert(std::unique_ptr<KQPending> job, const kq_r3d_params& params, const Destination& dst,
                              int32_t* outWidth, int32_t* outHeight);
};

// A null or empty path turns logging off.
extern "C" void kq_gpu_set_debug(const char* path) {
    std::lock_guard lock(g_dbg_mu);
    g_dbg_path = path ? path : "";
}

// Opens and closes the file for each line, so a line is in the file once the call returns. Workers
// call this while holding a context's mutex, so nothing under g_dbg_mu may wait for that mutex. A
// clock of 12 s and 345678901 ns prints as 12.345.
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
            // Tested before the queue is used, so jobs still queued at shutdown are left undone
            // and the destructor waits only for the one in progress.
            if (stopping) return;
            job = queued.front();
            queued.pop_front();
        }
        {
            std::unique_lock hold(g_hold_mu);
            // Waits with the context's mutex released, so the caller can still submit jobs, list
            // them or run out of patience while the workers are held.
            g_hold_cv.wait(hold, [] { return !g_hold; });
        }
        int32_t status = -4;
        // An exception leaving a thread's function would end the process, so each one becomes a
        // status. A plain false from decompress keeps the -4 set above.
        try {
            // Runs without a lock: the job's buffer belongs to this worker until done is set,
            // which lets the other worker decompress at the same time.
            if (job->clip->decompress(job->frame, *job->host)) status = 0;
        } catch (const std::bad_alloc&) {
            status = -3;
        } catch (...) {
            status = -4;
        }
        // Held to the end of the loop body. As soon as it is released after done is set, the
        // caller may free the job, so the log line below still has to run under it and nothing may
        // touch job afterwards.
        std::lock_guard lock(mutex);
        job->status = status;
        job->done = true;
        jobDone.notify_all();
        if (status != 0) kq_gpu_debug("callback frame %d status %d", job->frame, status);
    }
}

// A pooled buffer still carries an earlier frame's data and memory; decompress overwrites it, and
// reuse saves allocating planes for each frame. An empty pool is no error, a new buffer is made.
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
    // What does not fit is freed when the parameter goes out of scope. At the default depth of 6
    // the pool keeps up to 8 buffers.
    if (hostPool.size() < size_t(depth) + 2) hostPool.push_back(std::move(host));
}

// Hands out the first pooled buffer that is large enough, which may be larger than asked, else a
// new one. Output frames and row-pass bands share this pool. The result is null when the device
// refuses, and callers must check.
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
    // OpenCL refuses a buffer of size 0, hence the floor of 16 bytes.
    cl_mem m = clCreateBuffer(cl, CL_MEM_READ_WRITE, std::max<size_t>(size, 16), nullptr, &err);
    return Mem(err == CL_SUCCESS ? m : nullptr);
}

// Call this once no queued command uses the buffer, since the next takeOut may give it out at
// once. With three already kept, the buffer is released instead.
void kq_gpu::giveOut(Mem buffer) {
    if (!buffer) return;
    std::lock_guard lock(poolMutex);
    if (outPool.size() < 3) outPool.push_back(std::move(buffer));
}

// The staging buffer, mapped, holding at least size bytes; null when the device refuses.
float* kq_gpu::stage(size_t size) {
    // Reused while it is mapped and large enough, so it grows to the largest frame seen and does
    // not shrink for smaller ones.
    if (staged && stagingSize >= size) return staged;
    unstage();
    cl_int err = CL_SUCCESS;
    Mem buffer(clCreateBuffer(cl, CL_MEM_READ_WRITE, size, nullptr, &err));
    if (err != CL_SUCCESS) return nullptr;
    // The invalidating map spares a copy from the device but leaves the contents undefined, so the
    // engine has to write every value the kernels will read. Blocking, because the pointer is used
    // as soon as this returns.
    void* mapped = clEnqueueMapBuffer(queue, buffer.get(), CL_TRUE, CL_MAP_WRITE_INVALIDATE_REGION, 0, size, 0,
                                      nullptr, nullptr, &err);
    if (err != CL_SUCCESS) return nullptr;
    platform::adviseHugePages(mapped, size);
    staging = std::move(buffer);
    staged = static_cast<float*>(mapped);
    stagingSize = size;
    return staged;
}

// The finish makes sure the unmap has run before the buffer is dropped. When the buffer is already
// with the kernels, staged is null and only the reference goes; the error path has finished the
// queue by then.
void kq_gpu::unstage() {
    if (staged) {
        clEnqueueUnmapMemObject(queue, staging.get(), staged, 0, nullptr, nullptr);
        clFinish(queue);
    }
    staging.reset();
    staged = nullptr;
    stagingSize = 0;
}

// Returns the job's planes to the pool and destroys the job. A map entry it was moved from stays
// behind as a null pointer, so callers erase that entry or clear the map under the same lock.
void kq_gpu::release(std::unique_ptr<KQPending> job) { giveHost(std::move(job->host)); }

// Queues the decompression of one frame. The frame must not be pending already: assigning over its
// entry would destroy a job that the queue or a worker still points to. Callers check isPending or
// drain first.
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
    // Queueing and storing under one lock means no worker can take the job before pending owns it.
    std::lock_guard lock(mutex);
    queued.push_back(job.get());
    pending[frame] = std::move(job);
    workReady.notify_one();
    return true;
}

// Waits for one job with the mutex held through lock, which is let go while waiting. False means
// the limit passed, now or earlier, and the context is marked hung. On a hung context a job that
// did finish is still reported as done, without a wait.
bool kq_gpu::waitDone(std::unique_lock<std::mutex>& lock, KQPending& job) {
    if (hung) return job.done;
    // The predicate covers a job that finished before the wait began and wake-ups meant for
    // another job.
    if (!jobDone.wait_for(lock, waitLimit, [&] { return job.done; })) {
        hung = true;
        return false;
    }
    return true;
}

// Completes the pending jobs and empties the window; queued jobs are not cancelled but
// decompressed first. It waits for all before releasing any, so after a timeout pending still owns
// every job a worker may be using. It reports nothing, so callers that must know look at hung
// afterwards.
void kq_gpu::drain() {
    if (hung) return;
    std::unique_lock lock(mutex);
    for (auto& [frame, job] : pending)
        if (!waitDone(lock, *job)) return;
    for (auto& [frame, job] : pending) release(std::move(job));
    pending.clear();
}

namespace {

// OpenCL checks the byte size against the kernel's parameter, so v must have the exact type: hence
// the casts to cl_uint and cl_int at the calls. The value is copied, so a temporary will do.
template <typename T>
void setArg(cl_kernel k, cl_uint i, const T& v) {
    opencl::check(clSetKernelArg(k, i, sizeof(T), &v), "argumento");
}

// The layout's arguments from index i on.
void setCodeArgs(cl_kernel k, cl_uint i, const kq_gpu_x420& codes) {
    // The order matches lumaStride, cbAt, crAt, chromaStride and matrixSel, which stand together
    // in both 4:2:0 kernels: from index 5 in kqConvert420 and from 8 in kqResampleV420.
    setArg(k, i, cl_uint(codes.luma_stride));
    setArg(k, i + 1, cl_uint(codes.cb_at));
    setArg(k, i + 2, cl_uint(codes.cr_at));
    setArg(k, i + 3, cl_uint(codes.chroma_stride));
    setArg(k, i + 4, cl_int(codes.bt2020 == 1 ? 1 : 0));
}

// Whether a buffer of bytes holds the layout at w × h, its planes apart.
bool holds(const kq_gpu_x420& c, int32_t w, int32_t h, size_t bytes) {
    // Offsets and strides count 16-bit codes. For 1920 × 1080 without padding, cb_at is at least
    // 1920 × 1080 = 2073600, cr_at at least 2073600 + 960 × 540 = 2592000, and the end 3110400
    // codes or 6220800 bytes. The chroma size is rounded up for odd frames, and the sums are done
    // in 64 bits so that they do not overflow.
    const int64_t cw = (int64_t(w) + 1) / 2, ch = (int64_t(h) + 1) / 2;
    return c.luma_stride >= w && c.chroma_stride >= cw && c.cb_at >= int64_t(c.luma_stride) * h &&
           c.cr_at >= c.cb_at + int64_t(c.chroma_stride) * ch &&
           uint64_t(c.cr_at + int64_t(c.chroma_stride) * ch) * 2 <= bytes;
}

// An empty range is skipped, as OpenCL 1.2 rejects a global size of 0. This only queues the
// kernel; errors while it runs show up at the wait in developAndConvert.
void run2D(cl_command_queue queue, cl_kernel kernel, size_t w, size_t h, const char* what) {
    if (w == 0 || h == 0) return;
    const size_t global[2] = {w, h};
    opencl::check(clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr), what);
}

} // namespace

// The resample tables for one input and output length, built and uploaded on first use and kept as
// long as the context. Widths and heights share the map, since a table depends on the two lengths
// alone. Throws KQError when the device has no room.
const kq_gpu::DeviceKernel& kq_gpu::deviceKernel(int32_t nIn, int32_t nOut) {
    DeviceKernel& k = deviceKernels[{nIn, nOut}];
    // A failed upload erases the whole entry below, so a source buffer that is present means the
    // other buffers are too.
    if (k.source) return k;
    const auto table = Develop::resampleKernel(nIn, nOut);
    const size_t count = table->source.size(), taps = size_t(std::max(table->taps, 0));
    std::vector<int32_t> sourceByTap(count);
    std::vector<float> weightsByTap(count);
    for (size_t x = 0; x < size_t(nOut) && taps; ++x)
        for (size_t j = 0; j < taps; ++j) {
            // Turns the table from output after output to tap after tap, so eight neighbouring
            // columns' entries for one tap load as a vector. With 4 outputs and 2 taps, tap 1 of
            // output 2 moves from 2 × 2 + 1 = 5 to 1 × 4 + 2 = 6.
            sourceByTap[j * size_t(nOut) + x] = table->source[x * taps + j];
            weightsByTap[j * size_t(nOut) + x] = table->weights[x * taps + j];
        }
    // Blocks of eight outputs whose taps are runs of neighbours: the first sample they
    // read, how many, and each sample's weights for the eight (see kqResampleH).
    constexpr size_t lanes = 8, widest = 64;
    // Rounded up, so the last block may be short: 1918 outputs make 240 blocks, the last of 6
    // columns.
    const size_t blockCount = (size_t(nOut) + lanes - 1) / lanes;
    // Pairs of first sample and sample count. A count left at 0 sends the block down kqResampleH's
    // slower path, which gathers each tap by its index.
    std::vector<int32_t> blocks(blockCount * 2, 0);
    for (size_t b = 0; b < blockCount && taps; ++b) {
        const size_t x0 = b * lanes, x1 = std::min(x0 + lanes, size_t(nOut));
        int32_t first = table->source[x0 * taps], last = first;
        bool runs = true;
        for (size_t x = x0; x < x1; ++x) {
            first = std::min(first, table->source[x * taps]);
            last = std::max(last, table->source[x * taps + taps - 1]);
            for (size_t j = 1; j < taps; ++j)
                runs = runs && table->source[x * taps + j] == table->source[x * taps] + int32_t(j);
        }
        // Limits a block to 64 samples, since the widest one sets the matrix size for all. Eight
        // outputs with 4 taps each, starting at samples 10, 12 … 24, read 10 to 27, which is
        // stored as 10 and 18.
        if (runs && size_t(last - first) < widest) blocks[2 * b] = first, blocks[2 * b + 1] = last - first + 1;
    }
    // At least 1, so the matrix is not empty, and its buffer not refused, when no block qualifies.
    size_t columns = 1;
    for (size_t b = 0; b < blockCount; ++b) columns = std::max(columns, size_t(blocks[2 * b + 1]));
    std::vector<float> matrix(blockCount * columns * lanes, 0.0f);
    for (size_t b = 0; b < blockCount; ++b)
        for (size_t x = b * lanes; blocks[2 * b + 1] > 0 && x < std::min((b + 1) * lanes, size_t(nOut)); ++x)
            for (size_t j = 0; j < taps; ++j) {
                const size_t k = size_t(table->source[x * taps + j] - blocks[2 * b]);
                // Each sample has a row of eight weights, one a lane, and each block takes up
                // columns such rows even if it reads fewer, as kqResampleH expects. With columns
                // 18, a block 1 starting at sample 10 keeps output 9's weight for sample 15 at (18
                // + 5) × 8 + 1 = 185.
                matrix[(b * columns + k) * lanes + x % lanes] = table->weights[x * taps + j];
            }
    cl_int err = CL_SUCCESS;
    // After a first failure the later calls do nothing and err keeps its code, so one check after
    // the six uploads is enough. The data is copied when the buffer is created, so the local
    // vectors may go afterwards.
    auto upload = [&](const void* data, size_t bytes) {
        if (err != CL_SUCCESS) return Mem();
        return Mem(clCreateBuffer(cl, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes,
                                  const_cast<void*>(data), &err));
    };
    k.source = upload(table->source.data(), count * sizeof(int32_t));
    k.weights = upload(table->weights.data(), count * sizeof(float));
    k.sourceByTap = upload(sourceByTap.data(), count * sizeof(int32_t));
    k.weightsByTap = upload(weightsByTap.data(), count * sizeof(float));
    k.blocks = upload(blocks.data(), blocks.size() * sizeof(int32_t));
    k.matrix = upload(matrix.data(), matrix.size() * sizeof(float));
    if (err != CL_SUCCESS || !k.source || !k.weights || !k.sourceByTap || !k.weightsByTap || !k.blocks || !k.matrix) {
        // Leaves no half-filled entry behind, so the next frame of this size tries again. k refers
        // to freed memory from here on.
        deviceKernels.erase({nIn, nOut});
        throw KQError::io("memória");
    }
    k.taps = cl_uint(table->taps);
    k.columns = cl_uint(columns);
    // Splits the output rows into bands: 1080 rows give five, starting at 0, 256, 512, 768 and
    // 1024, the last with 56 rows.
    for (size_t y0 = 0; y0 < size_t(nOut) && taps; y0 += bandOutputs) {
        const auto band = std::minmax_element(table->source.begin() + ptrdiff_t(y0 * taps),
                                              table->source.begin() + ptrdiff_t(std::min(y0 + bandOutputs, size_t(nOut)) * taps));
        // Smallest and largest source row over the band's taps. The row pass makes just these
        // rows, and the columns pass subtracts the first from its row numbers to find them in the
        // buffer.
        k.bandFirst.push_back(*band.first);
        k.bandRows = std::max(k.bandRows, *band.second - *band.first + 1);
    }
    return k;
}

// Kept by the table's address, so a table must hold its address and values for as long as the
// context lives. A failed upload removes the entry, so it is tried again with the next frame.
cl_mem kq_gpu::lookTable(const Develop::LookTable& table) {
    Mem& kept = lookTables[&table];
    if (!kept) {
        cl_int err = CL_SUCCESS;
        kept.reset(clCreateBuffer(cl, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, table.values().size() * sizeof(float),
                                  const_cast<float*>(table.values().data()), &err));
        if (err != CL_SUCCESS || !kept) {
            lookTables.erase(&table);
            throw KQError::io("memória");
        }
    }
    return kept.get();
}

// The developed image (sw × sh, three floats a pixel) resampled to w × h half floats,
// or with codes to the codes of that frame.
void kq_gpu::resampleOnDevice(cl_mem rgb, int32_t sw, int32_t sh, cl_mem mid, cl_mem out, int32_t pitch,
                              int32_t w, int32_t h, const kq_gpu_x420* codes) {
    const DeviceKernel& kx = deviceKernel(sw, w);
    const DeviceKernel& ky = deviceKernel(sh, h);
    cl_mem xs = kx.sourceByTap.get(), xw = kx.weightsByTap.get(), ys = ky.source.get(), yw = ky.weights.get();
    // Both kernels find the green and blue planes at w × rows and twice that, so they must get the
    // same number, even for a band that reads fewer rows.
    const cl_uint rows = cl_uint(ky.bandRows);
    setArg(resampleH, 0, rgb);
    setArg(resampleH, 1, cl_uint(sw));
    setArg(resampleH, 2, mid);
    setArg(resampleH, 3, cl_uint(w));
    setArg(resampleH, 4, rows);
    setArg(resampleH, 5, xs);
    setArg(resampleH, 6, xw);
    setArg(resampleH, 7, kx.taps);
    setArg(resampleH, 8, kx.blocks.get());
    setArg(resampleH, 9, kx.matrix.get());
    setArg(resampleH, 10, kx.columns);
    // The two columns kernels agree in arguments 0 to 7 and differ from 8 on: one pitch for half
    // floats, five layout values for codes.
    cl_kernel columns = codes ? resampleV420 : resampleV;
    setArg(columns, 0, mid);
    setArg(columns, 1, cl_uint(w));
    setArg(columns, 2, rows);
    setArg(columns, 3, out);
    setArg(columns, 4, cl_uint(h));
    setArg(columns, 5, ys);
    setArg(columns, 6, yw);
    setArg(columns, 7, ky.taps);
    if (codes)
        setCodeArgs(columns, 8, *codes);
    else
        setArg(columns, 8, cl_uint(pitch));
    // Index of the kernel's first, with y0 right after it: 8 plus the five layout arguments, or 8
    // plus the pitch.
    const cl_uint bandAt = codes ? 13 : 9;
    // One band after the other through the one queue, which runs them in order, so
    // each row pass waits for the columns pass before it to be done with mid.
    for (size_t band = 0; band < ky.bandFirst.size(); ++band) {
        const int32_t first = ky.bandFirst[band], y0 = int32_t(band * bandOutputs);
        const size_t outputs = std::min(bandOutputs, size_t(h - y0));
        // Arguments are captured when a kernel is queued, so changing them here does not disturb
        // the bands already waiting in the queue.
        setArg(resampleH, 11, cl_uint(first));
        // bandRows is the most any band reads, so near the bottom it is cut to the rows the image
        // has left: with 2160 rows and a band starting at 2044, at most 116.
        run2D(queue, resampleH, size_t(w + 7) / 8, size_t(std::min<int32_t>(ky.bandRows, sh - first)), "kqResampleH");
        setArg(columns, bandAt, cl_int(first));
        setArg(columns, bandAt + 1, cl_uint(y0));
        if (codes)
            run2D(queue, columns, size_t(w + 15) / 16, (outputs + 1) / 2, "kqResampleV420");
        else
            run2D(queue, columns, size_t(w + 7) / 8, outputs, "kqResampleV");
    }
}

// The second half of a decode: the engine develops the job's planes into the mapped staging
// buffer, then the device applies the look where needed, resamples or converts, and the call waits
// for the result. It consumes the job. Returns 0, -5 when developing fails, or -6 for a
// destination too small or an OpenCL failure, with lastError set.
int32_t kq_gpu::developAndConvert(std::unique_ptr<KQPending> job, const kq_r3d_params& params, const Destination& dst,
                                  int32_t* outWidth, int32_t* outHeight) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t index = job->frame;
    const auto [w, h] = size.of(*job->clip, job->mode);
    if (index < 3)
        kq_gpu_debug("frame %d: decim %d host %zu B, saída %dx%d", index, job->mode, job->host->size(), w, h);
    // The engine develops the planes as they are straight into device memory (no
    // copy on a processor device); the device resamples them.
    const tico_planes* planes = job->host->planes.get();
    // The planes may have more rows than the picture, so staging is sized by planes->rows while
    // the kernels read just the first sh.
    const int32_t sw = planes ? planes->w : 0, sh = job->host->height;
    // Three floats a pixel: planes of 4096 × 2160 need 106168320 bytes. The floor of 16 keeps the
    // buffer valid when there are no planes, and developPlanes is left to report that.
    float* const rgb = stage(std::max<size_t>(planes ? size_t(sw) * size_t(planes->rows) * 3 * sizeof(float) : 0, 16));
    bool developed = false;
    const Settings settings = kq_fill_ips(*job->clip, params);
    // A GPU applies the look for next to nothing. On a processor device the engine
    // applies it to each row as it develops it: a pass of its own over the frame cost
    // several percent of an HD export's time.
    const Develop::LookTable* const table = processor ? nullptr : lookOf(settings);
    if (rgb) {
        try {
            // The last argument is the opposite of the condition that picks table above, so the
            // look is applied once, either here or by kqLook, and not twice.
            developed = job->clip->developPlanes(*job->host, settings, rgb, processor);
        } catch (...) {
            developed = false;
        }
    }
    // The planes are finished with whether developing worked or not, so they return to the pool
    // before the device work starts. The planes pointer and job must not be used below; index and
    // the sizes were copied out above.
    release(std::move(job));
    const double developing = msSince(start);
    if (!rgb) {
        lastError = "conversão OpenCL falhou";
        return -6;
    }
    if (!developed) {
        lastError = "revelação falhou (1)";
        return -5;
    }
    // Stays 0 if the size cannot be read, so the check below turns the buffer down.
    size_t deviceBytes = 0;
    if (dst.device)
        clGetMemObjectInfo(dst.device, CL_MEM_SIZE, sizeof deviceBytes, &deviceBytes, nullptr);
    // Codes go to device buffers alone; the caller's memory gets half floats even while a layout
    // is set.
    const kq_gpu_x420* codes = dst.device && x420 ? &*x420 : nullptr;
    // The last row needs only its w pixels and not a full pitch: 1920 × 1080 at a pitch of 2048
    // takes (2048 × 1079 + 1920) × 8 = 17693696 bytes.
    if (dst.width < w || dst.height < h || (codes && !holds(*codes, w, h, deviceBytes)) ||
        (dst.device && !codes && deviceBytes < (size_t(dst.width) * size_t(h - 1) + size_t(w)) * 8)) {
        lastError = "textura de destino pequena";
        return -6;
    }
    const size_t pixels = size_t(w) * size_t(h);
    // Compared with the planes' own size, so a frame wanted at exactly that size skips both
    // resample passes.
    const bool resized = w != sw || h != sh;
    // Into the caller's buffer as it is; for the caller's memory, a buffer to read back.
    Mem out = dst.device ? nullptr : takeOut(pixels * 4 * sizeof(uint16_t));
    Mem mid;
    const int32_t pitch = dst.device ? dst.width : w;
    try {
        // The row pass's result, a band of rows at a time.
        if (resized) mid = takeOut(size_t(w) * size_t(deviceKernel(sh, h).bandRows) * 3 * sizeof(float));
        // Thrown so that running out of memory takes the same clean-up path as a failed OpenCL
        // call.
        if ((!dst.device && !out) || (resized && !mid)) throw KQError::io("memória");
        cl_mem src = staging.get(), halves = dst.device ? dst.device : out.get();
        // Cleared before the unmap is queued, so that unstage() on the error path does not unmap
        // the same address again.
        staged = nullptr;
        opencl::check(clEnqueueUnmapMemObject(queue, src, rgb, 0, nullptr, nullptr), "envio");
        if (table) {
            // Counts the picture's rows alone; kqLook works in place on eight values at a time,
            // and its range is rounded up to take in the rest.
            const cl_uint values = cl_uint(size_t(sw) * size_t(sh) * 3);
            setArg(look, 0, src);
            setArg(look, 1, values);
            setArg(look, 2, lookTable(*table));
            setArg(look, 3, table->limit());
            run2D(queue, look, (size_t(values) + 7) / 8, 1, "kqLook");
        }
        if (resized) {
            resampleOnDevice(src, sw, sh, mid.get(), halves, pitch, w, h, codes);
        } else if (codes) {
            setArg(convert420, 0, src);
            setArg(convert420, 1, cl_uint(w));
            setArg(convert420, 2, cl_uint(h));
            // Floats from one source row to the next. Here the frame is not resized, so w equals
            // the planes' width.
            setArg(convert420, 3, cl_uint(3 * w));
            setArg(convert420, 4, halves);
            setCodeArgs(convert420, 5, *codes);
            run2D(queue, convert420, size_t(w + 15) / 16, size_t(h + 1) / 2, "kqConvert420");
        } else {
            setArg(convert, 0, src);
            setArg(convert, 1, halves);
            setArg(convert, 2, cl_uint(w));
            setArg(convert, 3, cl_uint(h));
            setArg(convert, 4, cl_uint(3 * w));
            setArg(convert, 5, cl_uint(pitch));
            run2D(queue, convert, size_t(w + 7) / 8, size_t(h), "kqConvert");
        }
        // Mapped again once the kernels are done with it, before the wait below ends.
        cl_int err = CL_SUCCESS;
        // Does not block, so the address is known at once but may be written only after the
        // command has run; the wait below sees to that. The old contents are given up, as the next
        // frame overwrites them.
        void* again = clEnqueueMapBuffer(queue, src, CL_FALSE, CL_MAP_WRITE_INVALIDATE_REGION, 0, stagingSize, 0,
                                         nullptr, nullptr, &err);
        opencl::check(err, "envio");
        // With this set, the next call of stage() returns the buffer straight away.
        staged = static_cast<float*>(again);
        if (dst.host && pixels) {
            const size_t origin[3] = {0, 0, 0};
            // Bytes across, then rows. The source is packed at w pixels a row and the destination
            // steps by dst.width, so what lies beyond w in the caller's rows is left as it was.
            const size_t region[3] = {size_t(w) * 8, size_t(h), 1};
            opencl::check(clEnqueueReadBufferRect(queue, halves, CL_TRUE, origin, origin, region, size_t(w) * 8, 0,
                                                  size_t(dst.width) * 8, 0, dst.host, 0, nullptr, nullptr),
                          "leitura");
        } else {
            // Complete before the caller hands the buffer on.
            cl_event done = nullptr;
            // A marker with no wait list completes after everything queued before it, which here
            // includes the mapping of staging.
            opencl::check(clEnqueueMarkerWithWaitList(queue, 0, nullptr, &done), "espera");
            const cl_int waited = clWaitForEvents(1, &done);
            cl_int status = CL_COMPLETE;
            // A command that failed while running leaves a negative status on its event, so this
            // is checked as well as the wait itself. The event is released before either check can
            // throw.
            clGetEventInfo(done, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
            clReleaseEvent(done);
            opencl::check(waited, "espera");
            opencl::check(status, "execução");
        }
    } catch (const KQError&) {
        clFinish(queue);  // nothing queued may outlive what it reads
        // Drops the staging buffer, whose mapping is uncertain after a failure; the next frame
        // makes a new one.
        unstage();
        giveOut(std::move(out));
        giveOut(std::move(mid));
        lastError = "conversão OpenCL falhou";
        kq_gpu_debug("frame %d: revelação %.1f ms, conversão %.1f ms, resultado -6", index, developing,
                     msSince(start) - developing);
        return -6;
    }
    // The device has finished by now, so the next frame may take these buffers at once.
    giveOut(std::move(out));
    giveOut(std::move(mid));
    kq_gpu_debug("frame %d: revelação %.1f ms, conversão %.1f ms, resultado 0", index, developing,
                 msSince(start) - developing);
    // Written on success alone; after a failure the caller's variables keep their values.
    if (outWidth) *outWidth = w;
    if (outHeight) *outHeight = h;
    return 0;
}

namespace {

// Keeps an unresponsive context (and its jobs, which a worker may still finish) alive.
void abandon(kq_gpu* gpu) {
    // Deleting the context would join a worker that may not come back, so kq_gpu_close hands it
    // over here instead.
    std::lock_guard lock(g_abandoned_mu);
    g_abandoned->push_back(gpu);
}

// The same rule as DevelopSize::of, so 3 or 0 count as 1. Comparing normalised values keeps such a
// request from emptying the window for nothing.
int32_t normalised(int32_t decimation) { return decimation == 2 || decimation == 4 ? decimation : 1; }

// The develop kernels' program, built once per process.
cl_program conversionProgram(opencl::Device& device) {
    // Division and square root as the processor rounds them, for the look.
    return device.program(std::string(x420KernelSource) + kSource,
                          "-cl-std=CL1.2 -cl-fp32-correctly-rounded-divide-sqrt", "conversão");
}

// Builds the OpenCL side; a failure text, empty on success.
std::string setUpDevice(kq_gpu& g) {
    cl_program program = nullptr;
    try {
        opencl::Device& device = opencl::device();
        g.cl = device.context();
        g.queue = device.queue();
        g.processor = device.processor();
        program = conversionProgram(device);
    } catch (const KQError& e) {
        return "kernel de conversão: " + e.detail();
    }
    // The first failure skips the kernels after it. Those already created stay in the context and
    // are released by its destructor.
    cl_int err = CL_SUCCESS;
    g.convert = clCreateKernel(program, "kqConvert", &err);
    if (err == CL_SUCCESS) g.resampleH = clCreateKernel(program, "kqResampleH", &err);
    if (err == CL_SUCCESS) g.resampleV = clCreateKernel(program, "kqResampleV", &err);
    if (err == CL_SUCCESS) g.convert420 = clCreateKernel(program, "kqConvert420", &err);
    if (err == CL_SUCCESS) g.resampleV420 = clCreateKernel(program, "kqResampleV420", &err);
    if (err == CL_SUCCESS) g.look = clCreateKernel(program, "kqLook", &err);
    return err == CL_SUCCESS ? std::string() : "kernel de conversão: " + opencl::codeName(err);
}

} // namespace

extern "C" {

// Opens the clip, then the device side, and starts the threads last, so a worker cannot see a
// context that is half built. Returns null on failure, with the reason for kq_gpu_open_error.
kq_gpu* kq_gpu_open(const char* path, struct _cl_device_id* device, int32_t depth, int32_t* width, int32_t* height,
                    int32_t* frames, float* fps) {
    // Clears the text of an earlier failure, so what is read after this call belongs to it.
    setOpenError("");
    if (!device || !ready()) {
        setOpenError("SDK sem OpenCL");
        return nullptr;
    }
    // Owns the context until the release at the end, so an early return destroys it and joins the
    // workers that did start.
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
    if (std::string failure = setUpDevice(*g); !failure.empty()) {
        setOpenError(failure);
        return nullptr;
    }
    g->width = g->clip->width();
    g->height = g->clip->height();
    g->frameCount = g->clip->frames();
    kq_gpu_debug("open %s: %dx%d", path, g->width, g->height);
    // A depth of 0 or less keeps the default of 6.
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

// Builds the program ahead of time, so that the first open finds it ready instead of waiting for
// the compiler.
void kq_gpu_prepare(void) {
    if (!ready()) return;
    try {
        conversionProgram(opencl::device());
    } catch (...) {
        // kq_gpu_open meets the same failure and reports it.
    }
}

const char* kq_gpu_open_error(void) {
    // A copy for each thread, so the returned pointer stays valid after the lock is released,
    // until the same thread asks again.
    thread_local std::string copy;
    std::lock_guard lock(g_open_mu);
    copy = g_open_error;
    return copy.c_str();
}

void kq_gpu_close(kq_gpu* gpu) {
    if (!gpu) return;
    // The drain may itself run into the limit and set hung, hence the second test before deleting.
    if (!gpu->hung) gpu->drain();
    if (gpu->hung) {
        abandon(gpu);
        return;
    }
    delete gpu;
}

const char* kq_gpu_last_error(kq_gpu* gpu) { return gpu ? gpu->lastError.c_str() : ""; }

int32_t kq_gpu_full(kq_gpu*) { return 0; }

// Drains because the pending frames were chosen at the old step and may lie between those of the
// new one. An unchanged value returns early and keeps the window.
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

// Needs no drain: it bounds the frames submitted from now on and leaves those already pending
// alone.
void kq_gpu_set_limit(kq_gpu* gpu, int32_t limit) {
    if (gpu) gpu->limit = limit;
}

// Takes effect with the next frame developed, including frames already decompressed, because
// decompression does not depend on the output size.
void kq_gpu_set_size(kq_gpu* gpu, int32_t width, int32_t height) {
    if (gpu) gpu->size = DevelopSize(width, height);
}

// The layout is copied, so the caller need not keep it. Null goes back to half floats.
void kq_gpu_set_x420(kq_gpu* gpu, const kq_gpu_x420* layout) {
    if (!gpu) return;
    gpu->x420.reset();
    if (layout) gpu->x420 = *layout;
}

// Swaps in another clip of the same size, keeping the workers, kernels, tables and buffers. The
// window is drained first, because jobs are told apart by frame number alone and old ones would
// pass for the new clip's. On failure the former clip stays: -2 when the new one does not open, -3
// for another size or an unresponsive context.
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

} // extern "C"

// One decode on the caller's thread: drop the jobs outside the new window, make sure the asked
// frame is submitted, wait for it, keep the window filled, then develop and convert. Returns -4
// for a frame outside the clip or a failed submission or decompression, -5 for an unresponsive
// context; developAndConvert adds its own codes.
int32_t kq_gpu::decode(int32_t frame, int32_t decimation, const kq_r3d_params& params, const Destination& dst,
                       int32_t* out_width, int32_t* out_height) {
    kq_gpu& g = *this;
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
        // Pending jobs carry the old decimation in their mode and would be developed at the wrong
        // size.
        g.drain();
        g.decimation = d;
    }
    // In 64 bits, as a large stride times the depth, added to the frame number, could overflow 32.
    const int64_t windowEnd = int64_t(frame) + int64_t(g.depth) * int64_t(g.stride);
    {
        // Jobs outside the window are of no more use.
        std::unique_lock lock(g.mutex);
        for (auto it = g.pending.begin(); it != g.pending.end();) {
            if (it->first >= frame && it->first < windowEnd) {
                ++it;
                continue;
            }
            // Even a job that no worker has started is waited for, since the queue holds a plain
            // pointer to it. After a jump, the old window is therefore decompressed to its end
            // first.
            if (!g.waitDone(lock, *it->second)) {
                g.lastError = unanswered;
                return -5;
            }
            g.release(std::move(it->second));
            it = g.pending.erase(it);
        }
    }
    const int32_t last = g.limit > 0 && g.limit < g.frameCount ? g.limit : g.frameCount;
    // Takes the mutex itself, and std::mutex cannot be locked twice by one thread, so neither this
    // nor fillWindow may be called while it is held.
    auto isPending = [&](int32_t f) {
        std::lock_guard lock(g.mutex);
        return g.pending.count(f) > 0;
    };
    // The asked frame always; the ones after it within the window and below the limit.
    // A frame not asked for ahead is decompressed first on its own, with the whole
    // machine, and the window only once it is done: a start or a jump waits for one
    // frame, not for all of the window at once.
    auto fillWindow = [&] {
        // Starts one stride after the asked frame. At frame 10 with stride 2 and depth 6 it
        // submits those of 12, 14, 16, 18 and 20 that are not pending, so in steady playback one
        // new job a call.
        for (int64_t f = int64_t(frame) + g.stride; f < windowEnd && f < last; f += g.stride)
            if (!isPending(int32_t(f)) && !g.submit(int32_t(f))) return false;
        return true;
    };
    const bool cold = !isPending(frame);
    if (cold && !g.submit(frame)) return -4;
    // When the frame was foreseen, the window is topped up before the wait, so the workers stay
    // busy meanwhile.
    if (!cold && !fillWindow()) return -4;

    const auto waitStart = std::chrono::steady_clock::now();
    std::unique_ptr<KQPending> job;
    {
        std::unique_lock lock(g.mutex);
        // The reference outlives the time the wait lets go of the mutex, because entries are
        // removed on the caller's thread alone.
        KQPending& asked = *g.pending.at(frame);
        if (!g.waitDone(lock, asked)) {
            g.lastError = std::string(unanswered) + " no frame " + std::to_string(frame);
            return -5;
        }
        // Taken out of pending, the job belongs to this call, and asking for the same frame again
        // submits it anew.
        job = std::move(g.pending.at(frame));
        g.pending.erase(frame);
    }
    const double waited = msSince(waitStart);
    if (cold && !fillWindow()) {
        g.release(std::move(job));
        return -4;
    }
    if (job->status != 0) {
        g.lastError = "DecodeForGpuSdk falhou (" + std::to_string(job->status) + ")";
        g.release(std::move(job));
        return -4;
    }
    kq_gpu_debug("frame %d: espera CPU %.1f ms", frame, waited);
    return g.developAndConvert(std::move(job), params, dst, out_width, out_height);
}

extern "C" {

// dst needs dst_height rows of dst_width × 4 values of 16 bits. Null arguments give -1 without
// touching lastError.
int32_t kq_gpu_decode(kq_gpu* gpu, int32_t frame, int32_t decimation, const kq_r3d_params* params, uint16_t* dst,
                      int32_t dst_width, int32_t dst_height, int32_t* out_width, int32_t* out_height) {
    if (!gpu || !dst || !params) return -1;
    return gpu->decode(frame, decimation, *params, Destination{dst, nullptr, dst_width, dst_height}, out_width,
                       out_height);
}

// The frame stays on the device, and the call returns after the kernels have finished with dst.
// With a layout set by kq_gpu_set_x420, dst receives codes in place of half floats.
int32_t kq_gpu_decode_buffer(kq_gpu* gpu, int32_t frame, int32_t decimation, const kq_r3d_params* params,
                             struct _cl_mem* dst, int32_t dst_width, int32_t dst_height, int32_t* out_width,
                             int32_t* out_height) {
    if (!gpu || !dst || !params) return -1;
    return gpu->decode(frame, decimation, *params, Destination{nullptr, dst, dst_width, dst_height}, out_width,
                       out_height);
}

// Writes a frame's decompressed planes to a file, before any developing. Returns the bytes
// written, -5 when a worker does not answer, -2 for a frame out of range or not submitted, and -3
// when decompressing or writing fails.
int64_t kq_gpu_dump_host(kq_gpu* gpu, int32_t frame, int32_t decimation, const char* path) {
    if (!gpu) return -1;
    kq_gpu& g = *gpu;
    if (g.hung) return -5;
    const int32_t d = normalised(decimation);
    if (d != g.decimation) {
        g.drain();
        g.decimation = d;
    }
    // Empties the window even at an unchanged decimation, because submit needs the frame not to be
    // pending.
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
            // Whole blocks only: columns and rows left over at the right and bottom are dropped.
            const size_t w = size_t(planes.w) / size_t(d), rows = size_t(planes.rows) / size_t(d);
            std::vector<uint16_t> reduced(w * rows);
            bool complete = true;
            for (const uint16_t* plane : planes.p) {
                for (size_t y = 0; y < rows; ++y)
                    for (size_t x = 0; x < w; ++x) {
                        // Sixteen samples of at most 65535 add up to 1048560, far within 32 bits.
                        uint32_t sum = 0;
                        for (size_t j = 0; j < size_t(d); ++j)
                            for (size_t i = 0; i < size_t(d); ++i)
                                sum += plane[(y * size_t(d) + j) * size_t(planes.w) + x * size_t(d) + i];
                        // Adding half the block's size before dividing rounds to nearest: samples
                        // 1, 2, 2 and 2 give (7 + 2) / 4 = 2. With d at 1 the sample passes
                        // unchanged.
                        reduced[y * w + x] = uint16_t((sum + uint32_t(d * d) / 2) / uint32_t(d * d));
                    }
                complete = complete && std::fwrite(reduced.data(), sizeof(uint16_t), reduced.size(), file) == reduced.size();
            }
            // The close comes first in the condition, so it runs even after a failed write, and
            // its result counts because buffered data may fail to reach the disk only then. The
            // size reckons four planes of 2-byte samples: 2048 × 1080 gives 17694720.
            written = std::fclose(file) == 0 && complete ? int64_t(reduced.size() * sizeof(uint16_t) * 4) : -3;
        }
    }
    g.release(std::move(job));
    return written;
}

// Takes effect with the next wait; 0 or a negative value is ignored. It does not revive a context
// already marked hung.
void kq_gpu_set_wait_limit(kq_gpu* gpu, int32_t milliseconds) {
    if (gpu && milliseconds > 0) gpu->waitLimit = std::chrono::milliseconds(milliseconds);
}

// Acts on the workers of every context in the process. A decompression already under way goes on;
// a worker stops at its next job.
void kq_gpu_hold_jobs(int32_t hold) {
    {
        std::lock_guard lock(g_hold_mu);
        g_hold = hold != 0;
    }
    g_hold_cv.notify_all();
}

// Returns how many frames are pending even when that is more than cap, so a call with null frames
// just counts. The numbers come in ascending order and include jobs that are queued, running or
// finished but not yet collected.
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
