#pragma once
// The OpenCL C text of the GPU transcoder, compiled at run time.
#include <cstdint>
#include <string>

namespace kq {

// The record every wavelet, resample and entropy dispatch takes by value; the host
// sets the fields a kernel reads and leaves the others 0.
struct TicoTP {
    int32_t a_off, a_stride, a_shift, b_off, b_stride, b_shift, o_off, o_stride, p_off, p_stride, nl, nh, rows, n,
        flag, k_off, w_off, taps, in_w, in_h, out_w, out_h;
};

// The parameters of one chroma-filtered plane.
struct TicoCNRP {
    int32_t w, h, R, step, y_off, c_off, o_off, pad;
    float inv_y, inv_c;
};

// The whole kernel text, the exponential's tables written from the codec's own.
const std::string& ticoKernelSource();
// The 32 × 32 tiled resample alone, its tap counts fixed: kernel rs_tile4s.
std::string ticoResampleSource(int tx, int ty);

} // namespace kq
