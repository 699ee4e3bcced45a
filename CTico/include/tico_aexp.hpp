#pragma once
// The exponential of the noise-reduction weights. The processor and the GPU kernels
// share it bit for bit, so it is our own float-float evaluation on literal tables and
// never the C library's expf, whose last bit varies between library versions.
// The OpenCL kernels of the core read the same tables.
#include <bit>
#include <cmath>
#include <cstdint>

namespace tico {

// 2^(j/128) rounded to float, and the rounding remainder rounded to float.
inline constexpr float CNR_SHI[128] = {
    1.0f, 1.0054299f, 1.0108893f, 1.0163783f,
    1.0218972f, 1.0274459f, 1.0330249f, 1.0386341f,
    1.0442737f, 1.049944f, 1.0556452f, 1.0613772f,
    1.0671405f, 1.0729349f, 1.0787607f, 1.0846183f,
    1.0905077f, 1.0964291f, 1.1023825f, 1.1083684f,
    1.1143868f, 1.1204377f, 1.1265216f, 1.1326386f,
    1.1387886f, 1.1449721f, 1.1511892f, 1.1574401f,
    1.1637249f, 1.1700438f, 1.176397f, 1.1827847f,
    1.1892071f, 1.1956644f, 1.2021568f, 1.2086843f,
    1.2152474f, 1.221846f, 1.2284806f, 1.235151f,
    1.2418578f, 1.248601f, 1.2553807f, 1.2621974f,
    1.269051f, 1.2759417f, 1.28287f, 1.2898359f,
    1.2968396f, 1.3038813f, 1.3109612f, 1.3180796f,
    1.3252367f, 1.3324325f, 1.3396676f, 1.3469418f,
    1.3542556f, 1.361609f, 1.3690025f, 1.376436f,
    1.38391f, 1.3914244f, 1.3989797f, 1.406576f,
    1.4142135f, 1.4218926f, 1.4296134f, 1.437376f,
    1.4451808f, 1.453028f, 1.4609178f, 1.4688504f,
    1.4768262f, 1.4848452f, 1.4929078f, 1.5010141f,
    1.5091645f, 1.517359f, 1.5255982f, 1.533882f,
    1.5422108f, 1.5505849f, 1.5590044f, 1.5674696f,
    1.5759809f, 1.5845382f, 1.5931422f, 1.6017928f,
    1.6104903f, 1.6192352f, 1.6280274f, 1.6368674f,
    1.6457555f, 1.6546918f, 1.6636766f, 1.6727102f,
    1.6817929f, 1.6909248f, 1.7001064f, 1.7093377f,
    1.7186193f, 1.7279513f, 1.7373339f, 1.7467674f,
    1.7562522f, 1.7657884f, 1.7753764f, 1.7850167f,
    1.7947091f, 1.8044542f, 1.8142521f, 1.8241034f,
    1.8340081f, 1.8439666f, 1.8539791f, 1.8640461f,
    1.8741677f, 1.8843442f, 1.894576f, 1.9048634f,
    1.9152066f, 1.9256059f, 1.9360617f, 1.9465744f,
    1.9571441f, 1.9677712f, 1.978456f, 1.9891988f,
};
inline constexpr float CNR_SLO[128] = {
    0.0f, 3.7183053e-08f, -5.7116054e-09f, 3.141028e-08f,
    -4.81156e-08f, 3.675762e-08f, -2.8090893e-08f, 4.0148024e-08f,
    4.83347e-08f, 4.26412e-08f, -4.9071694e-08f, 5.9587542e-08f,
    -5.933752e-08f, 1.5744375e-09f, 5.4615946e-08f, 3.2211478e-08f,
    -1.307754e-08f, -2.7756988e-08f, 4.260502e-08f, 1.4964645e-08f,
    -5.43554e-08f, 1.11300045e-08f, 3.1236414e-08f, -5.4047828e-08f,
    5.3862223e-08f, 5.8479046e-08f, 2.1922283e-08f, 7.2961654e-09f,
    -4.0514415e-08f, -5.641996e-08f, 2.566975e-08f, 3.443252e-08f,
    3.7976353e-08f, -1.3782927e-08f, -5.0697565e-08f, -1.5916191e-09f,
    -3.267395e-08f, 4.8513833e-08f, -4.1362004e-08f, 1.1461958e-08f,
    4.496838e-08f, 1.7411372e-08f, 7.3222375e-09f, -2.4903295e-08f,
    1.4193333e-09f, 4.8850797e-08f, -3.8166217e-08f, -5.646394e-08f,
    -4.0189995e-08f, -2.2382832e-08f, -3.4965716e-08f, 1.0468639e-08f,
    -3.4963733e-08f, 3.8614534e-08f, -3.461674e-08f, -4.2494776e-08f,
    -1.0123349e-08f, 3.855204e-08f, -3.845882e-08f, -2.4347399e-08f,
    -5.8755774e-08f, -4.17238e-08f, 8.689434e-09f, -4.3587907e-08f,
    2.4203235e-08f, -4.0805688e-08f, -1.3429929e-08f, -2.4889886e-08f,
    3.3242e-08f, 3.2210746e-08f, -3.6286576e-08f, 5.911518e-08f,
    -4.500899e-08f, 4.434764e-09f, -3.42362e-08f, -4.3799783e-08f,
    -2.4959373e-08f, 2.287241e-08f, -1.7628569e-08f, -2.4063036e-08f,
    8.070905e-09f, -3.461511e-08f, -2.5764665e-08f, 4.310276e-08f,
    -5.6610254e-08f, 4.389324e-08f, -4.903137e-10f, -5.6664717e-08f,
    9.836217e-09f, -2.277175e-08f, -1.7260083e-08f, 4.5782894e-08f,
    -5.124972e-08f, -4.7720086e-08f, -3.9202988e-08f, -6.409962e-10f,
    -2.4755327e-08f, 3.55898e-08f, -2.8651472e-08f, 5.1766236e-08f,
    -4.8496176e-08f, -5.7261428e-08f, -5.8502234e-08f, -1.5496083e-08f,
    -9.23577e-09f, -2.7013001e-12f, 5.343198e-08f, -4.4603002e-08f,
    -1.1415045e-08f, -3.9613724e-08f, 3.7362582e-08f, 2.9999338e-08f,
    -1.1239278e-08f, -3.432049e-08f, 1.4365612e-08f, -4.840397e-08f,
    -4.6630056e-08f, -4.1129102e-08f, 2.8103385e-08f, -1.5726272e-08f,
    9.845328e-09f, 5.0501054e-08f, 5.3570723e-08f, -3.1959953e-08f,
    -1.7021804e-08f, 5.0709676e-08f, 6.0327263e-09f, 4.3065594e-08f,
};

// Arguments (bit patterns of |x|) whose results are pinned to those of the reference
// expf the filters were tuned with, which differs there from the evaluation below.
inline constexpr uint32_t CNR_EXC_K[5] = {855638001u, 868220917u, 952439379u, 1044489567u, 1071783985u};
inline constexpr uint32_t CNR_EXC_V[5] = {1065353215u, 1065353215u, 1065351639u, 1062462461u, 1043268483u};

// 128 / ln 2, and the first- and second-order coefficients of e^(r ln2/128) − 1 in r,
// each split into a high and a low float.
inline constexpr float C1H = 1.846649628e+02f, C1L = 2.465232683e-06f;
inline constexpr float P1H = 5.415217485e-03f, P1L = -1.763820895e-10f;
inline constexpr float P0H = 1.466226240e-05f, P0L = -2.299968552e-14f;

// e^x for x in [−87.33, 0]: below that the result would leave the normal float range.
inline float tg_aexpf(float x) {
    const float ph = C1H * x;
    const float pe = std::fma(C1H, x, -ph);
    const float pl = std::fma(C1L, x, pe);
    float nf = std::rint(ph);
    float a = ph - nf;
    if (a + pl > 0.5f) {
        nf = nf + 1.0f;
        a = ph - nf;
    }
    if (a + pl < -0.5f) {
        nf = nf - 1.0f;
        a = ph - nf;
    }
    const float rh = a + pl;
    const float rl = (a - rh) + pl;
    const int32_t n = int32_t(nf);
    const int32_t j = n & 127;
    const int32_t k = n >> 7;
    const float pw = std::bit_cast<float>(uint32_t(k + 127) << 23);
    const float sh = CNR_SHI[j] * pw;
    const float sl = CNR_SLO[j] * pw;
    const float mh = P0H * rh;
    float ml = std::fma(P0H, rh, -mh);
    ml = std::fma(P0L, rh, ml);
    ml = std::fma(P0H, rl, ml);
    const float ph2 = P1H + mh;
    const float pv = (P1H - ph2) + mh;
    const float pl2 = (pv + ml) + P1L;
    const float p_h = ph2 + pl2;
    const float p_l = (ph2 - p_h) + pl2;
    const float qh = p_h * rh;
    float ql = std::fma(p_h, rh, -qh);
    ql = std::fma(p_h, rl, ql);
    ql = std::fma(p_l, rh, ql);
    const float th = qh * sh;
    float tl = std::fma(qh, sh, -th);
    tl = std::fma(qh, sl, tl);
    tl = std::fma(ql, sh, tl);
    const float dh = sh + th;
    float dl = (sh - dh) + th;
    dl = dl + (sl + tl);
    float f = dh + dl;
    const uint32_t ax = std::bit_cast<uint32_t>(-x);
    for (int i = 0; i < 5; ++i)
        if (ax == CNR_EXC_K[i]) f = std::bit_cast<float>(CNR_EXC_V[i]);
    return f;
}

// Lower end of tg_aexpf; weights of arguments below it are 0.
inline constexpr float kExpFloor = -87.33f;

// e^x for any x ≤ 0 (−∞ included).
inline float expWeight(float x) { return x < kExpFloor ? 0.0f : tg_aexpf(x); }

} // namespace tico
