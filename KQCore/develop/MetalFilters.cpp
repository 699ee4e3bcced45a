#include "develop/MetalFilters.hpp"

#include "container/KQError.hpp"
#include "develop/Decoder.hpp"
#include "develop/HEVCWriter.hpp"
#include "develop/Lut3D.hpp"
#include "platform/OpenCL.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kq {

namespace {

// Every working frame is float4; halves from the decoders are widened on upload.
const char* const kSource = R"CL(
#pragma OPENCL FP_CONTRACT OFF

float lanczos3(float d) {
    float a = fabs(d);
    if (a >= 3.0f) return 0.0f;
    if (a <= 0.0001f) return 1.0f;
    float pd = M_PI_F * d;
    return 3.0f * sin(pd) * sin(pd / 3.0f) / (M_PI_F * M_PI_F * d * d);
}

float step3(float e0, float e1, float x) {
    // Equal edges (a threshold of 0): a plain step, so flat areas stay as they are.
    if (e1 <= e0) return x > e0 ? 1.0f : 0.0f;
    float t = clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

float luma601(float3 c) { return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z; }

__kernel void fromHalf(__global const half* src, __global float4* dst, int count) {
    int i = get_global_id(0);
    if (i >= count) return;
    dst[i] = vload_half4(i, src);
}

__kernel void resampleLanczos(__global const float4* src, int sw, int sh, __global float4* dst, int W, int H) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= W || y >= H) return;
    float sx = (float)sw / (float)W, sy = (float)sh / (float)H;
    float cx = ((float)x + 0.5f) * sx, cy = ((float)y + 0.5f) * sy;
    float kx = fmax(sx, 1.0f), ky = fmax(sy, 1.0f);
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    int j0 = (int)floor(cy - 3.0f * ky), j1 = (int)ceil(cy + 3.0f * ky);
    int i0 = (int)floor(cx - 3.0f * kx), i1 = (int)ceil(cx + 3.0f * kx);
    for (int j = j0; j <= j1; ++j) {
        float dy = ((float)j + 0.5f - cy) / ky;
        if (fabs(dy) >= 3.0f) continue;
        float wy = lanczos3(dy);
        int cj = clamp(j, 0, sh - 1);
        for (int i = i0; i <= i1; ++i) {
            float dx = ((float)i + 0.5f - cx) / kx;
            if (fabs(dx) >= 3.0f) continue;
            float w = lanczos3(dx) * wy;
            acc += w * src[cj * sw + clamp(i, 0, sw - 1)].xyz;
            sum += w;
        }
    }
    dst[y * W + x] = (float4)(clamp(acc / sum, 0.0f, 1.0f), 1.0f);
}

__kernel void resampleLanczosH(__global const float4* src, int sw, int sh, __global float4* dst, int W) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= W || y >= sh) return;
    float s = (float)sw / (float)W;
    float c = ((float)x + 0.5f) * s, k = fmax(s, 1.0f);
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    int i1 = (int)ceil(c + 3.0f * k);
    for (int i = (int)floor(c - 3.0f * k); i <= i1; ++i) {
        float w = lanczos3(((float)i + 0.5f - c) / k);
        if (w == 0.0f) continue;
        acc += w * src[y * sw + clamp(i, 0, sw - 1)].xyz;
        sum += w;
    }
    dst[y * W + x] = (float4)(acc / sum, 1.0f);
}

__kernel void resampleLanczosV(__global const float4* src, int W, int sh, __global float4* dst, int H) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= W || y >= H) return;
    float s = (float)sh / (float)H;
    float c = ((float)y + 0.5f) * s, k = fmax(s, 1.0f);
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    int j1 = (int)ceil(c + 3.0f * k);
    for (int j = (int)floor(c - 3.0f * k); j <= j1; ++j) {
        float w = lanczos3(((float)j + 0.5f - c) / k);
        if (w == 0.0f) continue;
        acc += w * src[clamp(j, 0, sh - 1) * W + x].xyz;
        sum += w;
    }
    dst[y * W + x] = (float4)(clamp(acc / sum, 0.0f, 1.0f), 1.0f);
}

__kernel void nrSpatial(__global const float4* src, __global float4* dst, int w, int h,
                        float strength, int radius) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    float4 c = src[y * w + x];
    if (strength <= 0.0f) { dst[y * w + x] = c; return; }
    float sr = 0.004f + (0.06f - 0.004f) * strength;
    float r = (float)radius;
    float lc = luma601(c.xyz);
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            float3 q = src[clamp(y + dy, 0, h - 1) * w + clamp(x + dx, 0, w - 1)].xyz;
            float ws = exp(-(float)(dx * dx + dy * dy) / (2.0f * r * r));
            float dl = luma601(q) - lc;
            float wr = exp(-(dl * dl) / (2.0f * sr * sr));
            acc += ws * wr * q;
            sum += ws * wr;
        }
    float3 o = acc / fmax(sum, 0.00001f);
    dst[y * w + x] = (float4)(c.xyz + (o - c.xyz) * strength, c.w);
}

__kernel void nrTemporal(__global const float4* cur, __global const float4* prev, __global float4* dst,
                         int w, int h, float strength, float threshold) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    float4 c = cur[y * w + x];
    float3 q = prev[y * w + x].xyz;
    float3 d = fabs(c.xyz - q);
    float m = fmax(d.x, fmax(d.y, d.z));
    float motion = step3(0.5f * threshold, 2.0f * threshold, m);
    float k = strength * (1.0f - motion) * 0.85f;
    dst[y * w + x] = (float4)(c.xyz + (q - c.xyz) * k, c.w);
}

__kernel void unsharp(__global const float4* src, __global float4* dst, int w, int h,
                      float amount, float radius, float threshold) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    float4 c = src[y * w + x];
    if (amount <= 0.0f) { dst[y * w + x] = c; return; }
    int r = (int)ceil(2.0f * radius);
    float3 acc = (float3)(0.0f);
    float sum = 0.0f;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            float wgt = exp(-(float)(dx * dx + dy * dy) / (2.0f * radius * radius));
            acc += wgt * src[clamp(y + dy, 0, h - 1) * w + clamp(x + dx, 0, w - 1)].xyz;
            sum += wgt;
        }
    float3 hp = c.xyz - acc / sum;
    float3 a = fabs(hp);
    float mag = fmax(a.x, fmax(a.y, a.z));
    float gate = step3(0.02f * threshold, 0.06f * threshold, mag);
    dst[y * w + x] = (float4)(clamp(c.xyz + hp * amount * gate, 0.0f, 1.0f), c.w);
}

float3 lutAt(__global const float* lut, uint n, int r, int g, int b) {
    int at = (((int)(b * n) + g) * (int)n + r) * 3;
    return (float3)(lut[at], lut[at + 1], lut[at + 2]);
}

__kernel void applyLut(__global const float4* src, __global float4* dst, int count,
                       __global const float* lut, uint n) {
    int i = get_global_id(0);
    if (i >= count) return;
    float4 c = src[i];
    float3 p = clamp(c.xyz, 0.0f, 1.0f) * (float)(n - 1);
    int3 i0 = min(convert_int3(floor(p)), (int3)((int)n - 2));
    float3 f = p - convert_float3(i0);
    int3 i1 = i0 + 1;
    float3 c00 = mix(lutAt(lut, n, i0.x, i0.y, i0.z), lutAt(lut, n, i1.x, i0.y, i0.z), f.x);
    float3 c10 = mix(lutAt(lut, n, i0.x, i1.y, i0.z), lutAt(lut, n, i1.x, i1.y, i0.z), f.x);
    float3 c01 = mix(lutAt(lut, n, i0.x, i0.y, i1.z), lutAt(lut, n, i1.x, i0.y, i1.z), f.x);
    float3 c11 = mix(lutAt(lut, n, i0.x, i1.y, i1.z), lutAt(lut, n, i1.x, i1.y, i1.z), f.x);
    float3 g0 = mix(c00, c10, f.y), g1 = mix(c01, c11, f.y);
    dst[i] = (float4)(clamp(mix(g0, g1, f.z), 0.0f, 1.0f), c.w);
}

float3 coefficients(int matrixSel) {
    return matrixSel == 1 ? (float3)(0.2627f, 0.6780f, 0.0593f) : (float3)(0.2126f, 0.7152f, 0.0722f);
}

// Codes in the low 10 bits of each sample, as the encoder's 4:2:0 planes hold them.
__kernel void rgbToX420Luma(__global const float4* src, int w, int h, __global ushort* out, int matrixSel) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    float3 k = coefficients(matrixSel);
    float3 c = src[y * w + x].xyz;
    float v = k.x * c.x + k.y * c.y + k.z * c.z;
    out[y * w + x] = (ushort)clamp(round(64.0f + 876.0f * v), 64.0f, 940.0f);
}

__kernel void rgbToX420Chroma(__global const float4* src, int w, int h, __global ushort* out,
                              int cbAt, int crAt, int matrixSel) {
    int x = get_global_id(0), y = get_global_id(1);
    int cw = w / 2;
    if (x >= cw || y >= h / 2) return;
    int x0 = 2 * x, y0 = 2 * y, x1 = min(x0 + 1, w - 1), y1 = min(y0 + 1, h - 1);
    float3 c = (src[y0 * w + x0].xyz + src[y0 * w + x1].xyz + src[y1 * w + x0].xyz + src[y1 * w + x1].xyz) / 4.0f;
    float3 k = coefficients(matrixSel);
    float v = k.x * c.x + k.y * c.y + k.z * c.z;
    float cb = (c.z - v) / (2.0f * (1.0f - k.z));
    float cr = (c.x - v) / (2.0f * (1.0f - k.x));
    out[cbAt + y * cw + x] = (ushort)clamp(round(512.0f + 896.0f * cb), 64.0f, 960.0f);
    out[crAt + y * cw + x] = (ushort)clamp(round(512.0f + 896.0f * cr), 64.0f, 960.0f);
}
)CL";

enum Kernel { kFromHalf, kResample, kResampleH, kResampleV, kNRSpatial, kNRTemporal, kUnsharp, kLut, kLuma, kChroma,
              kKernelCount };
constexpr std::array<const char*, kKernelCount> kKernelNames{
    "fromHalf", "resampleLanczos", "resampleLanczosH", "resampleLanczosV", "nrSpatial",
    "nrTemporal", "unsharp", "applyLut", "rgbToX420Luma", "rgbToX420Chroma"};

using opencl::check;

std::shared_ptr<_cl_mem> own(cl_mem mem) {
    return std::shared_ptr<_cl_mem>(mem, [](cl_mem m) { clReleaseMemObject(m); });
}

template <typename T>
void setArg(cl_kernel k, cl_uint i, const T& v) {
    check(clSetKernelArg(k, i, sizeof(T), &v), "argumento");
}

} // namespace

struct MetalFilters::Impl {
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    std::array<cl_kernel, kKernelCount> kernels{};

    ~Impl() {
        for (cl_kernel k : kernels)
            if (k) clReleaseKernel(k);
        if (program) clReleaseProgram(program);
        if (queue) clReleaseCommandQueue(queue);
        if (context) clReleaseContext(context);
    }

    std::shared_ptr<_cl_mem> buffer(size_t bytes, const std::string& failure) {
        cl_int err = CL_SUCCESS;
        cl_mem mem = clCreateBuffer(context, CL_MEM_READ_WRITE, std::max<size_t>(bytes, 16), nullptr, &err);
        if (err != CL_SUCCESS || !mem) throw KQError::io(failure);
        return own(mem);
    }

    GPUTexture texture(int width, int height) {
        GPUTexture t;
        t.mem_ = buffer(size_t(width) * size_t(height) * 16,
                        "textura " + std::to_string(width) + "×" + std::to_string(height));
        t.width_ = width;
        t.height_ = height;
        return t;
    }

    void run(Kernel k, size_t width, size_t height) {
        if (width == 0 || height == 0) return;
        const size_t global[2] = {width, height};
        check(clEnqueueNDRangeKernel(queue, kernels[k], 2, nullptr, global, nullptr, 0, nullptr, nullptr),
              kKernelNames[k]);
    }

    // The look (when set) and the 4:2:0 conversion of a texture into a frame of the pool.
    PixelBuffer convert(const GPUTexture& source, PixelBufferPool& pool, const std::optional<GPULut>& look,
                        bool bt2020);
};

std::optional<std::string> MetalFilters::unavailable() {
    try {
        opencl::chooseDevice();
        return std::nullopt;
    } catch (const KQError& e) {
        return e.errorDescription();
    }
}

MetalFilters::MetalFilters() : impl_(std::make_unique<Impl>()) {
    Impl& g = *impl_;
    g.device = opencl::chooseDevice();
    cl_int err = CL_SUCCESS;
    g.context = clCreateContext(nullptr, 1, &g.device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) throw KQError::unavailable("OpenCL");
    g.queue = clCreateCommandQueue(g.context, g.device, 0, &err);
    if (err != CL_SUCCESS) throw KQError::unavailable("OpenCL command queue");
    const char* source = kSource;
    const size_t length = std::strlen(source);
    g.program = clCreateProgramWithSource(g.context, 1, &source, &length, &err);
    check(err, "programa");
    if (clBuildProgram(g.program, 1, &g.device, "-cl-std=CL1.2", nullptr, nullptr) != CL_SUCCESS) {
        size_t logSize = 0;
        clGetProgramBuildInfo(g.program, g.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
        std::string log(logSize, '\0');
        clGetProgramBuildInfo(g.program, g.device, CL_PROGRAM_BUILD_LOG, logSize, log.data(), nullptr);
        throw KQError::io("OpenCL: compilação dos filtros falhou: " + log);
    }
    for (int i = 0; i < kKernelCount; ++i) {
        g.kernels[size_t(i)] = clCreateKernel(g.program, kKernelNames[size_t(i)], &err);
        if (err != CL_SUCCESS) throw KQError::notFound(std::string("kernel ") + kKernelNames[size_t(i)]);
    }
}

MetalFilters::~MetalFilters() = default;

bool MetalFilters::separable() {
    static const bool value = std::getenv("KQ_RESAMPLE_2D") == nullptr;
    return value;
}

MetalFilters::GPULut MetalFilters::makeLut(const Lut3D& lut) {
    const std::vector<float>& data = lut.data();
    GPULut g;
    g.buffer = impl_->buffer(data.size() * sizeof(float), "memória da LUT");
    check(clEnqueueWriteBuffer(impl_->queue, g.buffer.get(), CL_TRUE, 0, data.size() * sizeof(float), data.data(), 0,
                               nullptr, nullptr),
          "LUT");
    g.size = uint32_t(lut.size());
    return g;
}

GPUTexture MetalFilters::upload(const HalfFrame& frame) {
    Impl& g = *impl_;
    const size_t count = size_t(frame.width) * size_t(frame.height);
    if (frame.pixels.size() < count * 4) throw KQError::invalid("frame revelado incompleto");
    auto halves = g.buffer(count * 8, "textura " + std::to_string(frame.width) + "×" + std::to_string(frame.height));
    check(clEnqueueWriteBuffer(g.queue, halves.get(), CL_FALSE, 0, count * 8, frame.pixels.data(), 0, nullptr, nullptr),
          "envio do frame");
    GPUTexture t = g.texture(frame.width, frame.height);
    cl_mem in = halves.get(), out = t.mem_.get();
    setArg(g.kernels[kFromHalf], 0, in);
    setArg(g.kernels[kFromHalf], 1, out);
    setArg(g.kernels[kFromHalf], 2, cl_int(count));
    g.run(kFromHalf, count, 1);
    check(clFinish(g.queue), "espera");
    return t;
}

std::vector<float> MetalFilters::download(const GPUTexture& texture) {
    std::vector<float> out(size_t(texture.width()) * size_t(texture.height()) * 4);
    check(clEnqueueReadBuffer(impl_->queue, texture.mem_.get(), CL_TRUE, 0, out.size() * sizeof(float), out.data(), 0,
                              nullptr, nullptr),
          "leitura");
    return out;
}

PixelBuffer MetalFilters::Impl::convert(const GPUTexture& source, PixelBufferPool& pool,
                                        const std::optional<GPULut>& look, bool bt2020) {
    PixelBuffer frame = pool.make();
    const int w = frame.width(), h = frame.height();
    if (w != source.width() || h != source.height()) throw KQError::io("pixel buffer x420");
    GPUTexture rgb = source;
    if (look) {
        rgb = texture(w, h);
        cl_mem in = source.mem_.get(), out = rgb.mem_.get(), cube = look->buffer.get();
        setArg(kernels[kLut], 0, in);
        setArg(kernels[kLut], 1, out);
        setArg(kernels[kLut], 2, cl_int(w * h));
        setArg(kernels[kLut], 3, cube);
        setArg(kernels[kLut], 4, cl_uint(look->size));
        run(kLut, size_t(w) * size_t(h), 1);
    }
    const size_t lumaCount = size_t(w) * size_t(h), chromaCount = size_t(w / 2) * size_t(h / 2);
    auto planes = buffer((lumaCount + 2 * chromaCount) * 2, "texturas x420");
    cl_mem in = rgb.mem_.get(), out = planes.get();
    const cl_int matrixSel = bt2020 ? 1 : 0;
    setArg(kernels[kLuma], 0, in);
    setArg(kernels[kLuma], 1, cl_int(w));
    setArg(kernels[kLuma], 2, cl_int(h));
    setArg(kernels[kLuma], 3, out);
    setArg(kernels[kLuma], 4, matrixSel);
    run(kLuma, size_t(w), size_t(h));
    setArg(kernels[kChroma], 0, in);
    setArg(kernels[kChroma], 1, cl_int(w));
    setArg(kernels[kChroma], 2, cl_int(h));
    setArg(kernels[kChroma], 3, out);
    setArg(kernels[kChroma], 4, cl_int(lumaCount));
    setArg(kernels[kChroma], 5, cl_int(lumaCount + chromaCount));
    setArg(kernels[kChroma], 6, matrixSel);
    run(kChroma, size_t(w / 2), size_t(h / 2));
    std::vector<uint16_t> host(lumaCount + 2 * chromaCount);
    check(clEnqueueReadBuffer(queue, out, CL_TRUE, 0, host.size() * 2, host.data(), 0, nullptr, nullptr),
          "leitura x420");
    size_t at = 0;
    for (int p = 0; p < 3; ++p) {
        const size_t pw = size_t(frame.planeWidth(p));
        for (int row = 0; row < frame.planeHeight(p); ++row, at += pw)
            std::memcpy(frame.plane(p) + size_t(row) * frame.stride(p), host.data() + at, pw * 2);
    }
    return frame;
}

std::pair<GPUTexture, std::optional<PixelBuffer>> MetalFilters::processAndConvert(
    const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight, const NRParams& nr,
    const SharpenParams& sharpen, PixelBufferPool* pool, bool bt2020) {
    Impl& g = *impl_;
    GPUTexture current = source;
    auto pass = [&](Kernel k, GPUTexture& to, auto... args) {
        cl_uint i = 0;
        (setArg(g.kernels[k], i++, args), ...);
        g.run(k, size_t(to.width()), size_t(to.height()));
    };
    if (outWidth != source.width() || outHeight != source.height()) {
        GPUTexture out = g.texture(outWidth, outHeight);
        cl_mem in = source.mem_.get(), dst = out.mem_.get();
        const cl_int sw = source.width(), sh = source.height();
        if (separable()) {
            GPUTexture mid = g.texture(outWidth, source.height());
            cl_mem m = mid.mem_.get();
            pass(kResampleH, mid, in, sw, sh, m, cl_int(outWidth));
            pass(kResampleV, out, m, cl_int(outWidth), sh, dst, cl_int(outHeight));
        } else {
            pass(kResample, out, in, sw, sh, dst, cl_int(outWidth), cl_int(outHeight));
        }
        current = out;
    }
    const cl_int w = outWidth, h = outHeight;
    if (nr.spatialStrength > 0) {
        GPUTexture out = g.texture(outWidth, outHeight);
        pass(kNRSpatial, out, current.mem_.get(), out.mem_.get(), w, h, nr.spatialStrength, cl_int(nr.spatialRadius));
        current = out;
    }
    if (nr.temporalStrength > 0 && prev && prev->width() == outWidth && prev->height() == outHeight) {
        GPUTexture out = g.texture(outWidth, outHeight);
        pass(kNRTemporal, out, current.mem_.get(), prev->mem_.get(), out.mem_.get(), w, h, nr.temporalStrength,
             nr.temporalThreshold);
        current = out;
    }
    if (sharpen.amount > 0) {
        GPUTexture out = g.texture(outWidth, outHeight);
        pass(kUnsharp, out, current.mem_.get(), out.mem_.get(), w, h, sharpen.amount, sharpen.radius,
             sharpen.threshold);
        current = out;
    }
    if (current.mem_ == source.mem_) {
        // The result is never the caller's source: callers keep it across frames.
        GPUTexture copy = g.texture(outWidth, outHeight);
        check(clEnqueueCopyBuffer(g.queue, source.mem_.get(), copy.mem_.get(), 0, 0, size_t(w) * size_t(h) * 16, 0,
                                  nullptr, nullptr),
              "blit");
        current = copy;
    }
    std::optional<PixelBuffer> frame;
    if (pool) frame.emplace(g.convert(current, *pool, look, bt2020));
    check(clFinish(g.queue), "espera");
    return {current, std::move(frame)};
}

GPUTexture MetalFilters::process(const GPUTexture& source, const GPUTexture* prev, int outWidth, int outHeight,
                                 const NRParams& nr, const SharpenParams& sharpen) {
    return processAndConvert(source, prev, outWidth, outHeight, nr, sharpen, nullptr, false).first;
}

PixelBuffer MetalFilters::writeX420(const GPUTexture& texture, PixelBufferPool& pool, bool bt2020) {
    PixelBuffer frame = impl_->convert(texture, pool, look, bt2020);
    check(clFinish(impl_->queue), "espera");
    return frame;
}

} // namespace kq
