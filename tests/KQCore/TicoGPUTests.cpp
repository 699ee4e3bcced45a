#include "../CTico/CodecFixtures.hpp"
#include "TestSupport.hpp"
#include "codec/TicoGPU.hpp"
#include "container/KQError.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace kq;
using namespace tico_test;

namespace {

// The transcoder on the OpenCL CPU device, compiled once per test process; the
// driver's compiled kernels are kept in the build tree across test processes.
TicoGPU* gpu() {
    setenv("KQ_GPU_ALLOW_CPU", "1", 1);
    setenv("POCL_CACHE_DIR", KQ_BINARY_DIR "/pocl-cache", 0);
    return TicoGPU::shared();
}

// One transcode's request: a codestream of w × rows planes to ow × orows.
struct Case {
    const char* name;
    int w, rows, ow, orows;
    int qpih;
    tico_rc rc;
    int chroma = 0;
    bool before = false;  // a hook that changes the decoded planes
    double gain = 1.0;    // an after-resample hook applying this gain
    int noise = 40;
};

Bytes sourceFrame(const Case& c) {
    const Planes in = naturalPlanes(c.w, c.rows, uint32_t(c.w * 131 + c.rows), c.noise);
    const tico_header tpl = makeTemplate(c.w, c.rows, bandWeights(), c.qpih);
    return encode(*in, tpl, fixedRate(1, 20));
}

void touch(tico_planes* p) {
    for (int k = 0; k < 4; ++k) p->p[k][size_t(p->w) + 1] = uint16_t(1000 + 3 * k);
}

// The processor path of the same request.
Bytes processorPath(const Case& c, const Bytes& cs, const tico_header& hd, const tico_header& tpl) {
    int32_t r = 0;
    Planes planes = decode(cs, r);
    EXPECT_EQ(r, 0);
    if (c.before) touch(planes.get());
    tico_chroma_denoise(planes.get(), c.chroma, 2);
    Planes out = allocPlanes(c.ow, c.orows);
    if (c.ow != hd.w || c.orows != 2 * hd.nprec) {
        for (int k = 0; k < 4; ++k)
            tico_resample(planes->p[k], hd.w, 2 * hd.nprec, out->p[k], c.ow, c.orows, 2);
    } else {
        out = std::move(planes);
    }
    if (c.gain != 1.0) tico_apply_gain(out.get(), 7158, 10253, c.gain);
    return encode(*out, tpl, c.rc);
}

Bytes gpuPath(TicoGPU& g, const Case& c, const Bytes& cs, const tico_header& hd, const tico_header& tpl,
              size_t cap = 0) {
    Bytes out(cap ? cap : size_t(c.ow) * size_t(c.orows) * 16 + 100000);
    TicoGPU::PlaneHook before, after;
    if (c.before) before = touch;
    if (c.gain != 1.0) after = [&](tico_planes* p) { tico_apply_gain(p, 7158, 10253, c.gain); };
    const uint64_t n = g.transcode(cs.data(), cs.size(), hd, c.ow, c.orows, tpl, c.rc, out.data(), out.size(), 2,
                                   before, c.chroma, after);
    out.resize(n);
    return out;
}

} // namespace

TEST(TicoGPU, TranscodesByteForByteAsTheProcessorPath) {
    TicoGPU* g = gpu();
    ASSERT_NE(g, nullptr);
    const Case cases[] = {
        {"same size, fixed rate", 64, 32, 64, 32, 0, fixedRate(3, 10)},
        {"odd width, downscale, budget, uniform", 75, 34, 50, 20, 1, budgetRate(300, 0, 25)},
        {"upscale with chroma", 40, 16, 57, 22, 0, budgetRate(500), 60},
        {"two slices, exact coefficients", 48, 40, 48, 40, 1, fixedRate(0, 25), 0, false, 1.0, 2000},
        {"hooks and gain", 64, 32, 64, 32, 1, fixedRate(2, 5), 0, true, 2.0},
        {"chroma and hooks with resample", 66, 36, 44, 24, 0, budgetRate(200), 30, true, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes cs = sourceFrame(c);
        tico_header hd{};
        ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
        tico_header tpl = makeTemplate(c.ow, c.orows, bandWeights(), c.qpih);
        const Bytes want = processorPath(c, cs, hd, tpl);
        ASSERT_GT(want.size(), 0u);
        EXPECT_EQ(gpuPath(*g, c, cs, hd, tpl), want);
    }
}
