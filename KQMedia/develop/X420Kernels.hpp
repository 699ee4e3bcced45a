#pragma once
// OpenCL functions of the conversion to the encoder's 10-bit 4:2:0 video-range codes,
// shared by the filters (from half-float frames) and the develop engine (straight from
// its resample when no filter runs), so that both give the same codes. Prepended to
// the kernels' own text.
#include <string_view>

namespace kq {

inline constexpr std::string_view x420KernelSource = R"CL(
#pragma OPENCL FP_CONTRACT OFF

float3 coefficients(int matrixSel) {
    return matrixSel == 1 ? (float3)(0.2627f, 0.6780f, 0.0593f) : (float3)(0.2126f, 0.7152f, 0.0722f);
}

// Codes x … x + 7 of a row, only those before w; stored as pairs in 32-bit words,
// which a processor device writes whole (rows start at even samples).
void storeCodes8(__global ushort* row, int x, int w, float8 codes) {
    uint8 v = convert_uint8(codes);
    uint4 words = v.even | (v.odd << 16);
    if (x + 8 <= w) {
        vstore4(words, 0, (__global uint*)(row + x));
        return;
    }
    ushort t[8];
    vstore8(convert_ushort8(v), 0, t);
    for (int i = 0; i < w - x; ++i) row[x + i] = t[i];
}

float8 lumaCodes8(float3 k, float8 r, float8 g, float8 b) {
    float8 v = k.x * r + k.y * g + k.z * b;
    return clamp(round(64.0f + 876.0f * v), 64.0f, 940.0f);
}

// The means of the 2 × 2 blocks of sixteen pixels of two rows (a0, a1 above, b0, b1
// below): top left, top right, bottom left, bottom right, summed in that order.
float8 blockMean8(float8 a0, float8 a1, float8 b0, float8 b1) {
    return ((float8)(a0.s0246, a1.s0246) + (float8)(a0.s1357, a1.s1357) + (float8)(b0.s0246, b1.s0246) +
            (float8)(b0.s1357, b1.s1357)) / 4.0f;
}

// Cb and Cr codes of block means.
void chromaCodes8(float3 k, float8 r, float8 g, float8 b, float8* cb, float8* cr) {
    float8 v = k.x * r + k.y * g + k.z * b;
    *cb = clamp(round(512.0f + 896.0f * ((b - v) / (2.0f * (1.0f - k.z)))), 64.0f, 960.0f);
    *cr = clamp(round(512.0f + 896.0f * ((r - v) / (2.0f * (1.0f - k.x)))), 64.0f, 960.0f);
}
)CL";

} // namespace kq
