/*
 * Assembles, as text, the OpenCL C programs that run the wavelets, resampling, chroma noise
 * reduction and packet-level entropy coding on a device. The main program is put together once per
 * process: constants taken from the processor codec's tables come first as exact literals, then
 * the shared structs and helpers, then the kernels that use both. A second, smaller program joins
 * the same helpers to the same resample tile text with the tap counts fixed as numbers, so both
 * routes run one piece of arithmetic. Order matters throughout, since later parts rely on macros
 * and declarations placed ahead of them.
 */
#include "codec/TicoKernels.hpp"

#include "tico_aexp.hpp"

#include <charconv>
#include <cmath>

namespace kq {

namespace {

// Every kernel reproduces the processor codec's arithmetic step for step: the integer
// lifting wavelet, the resample's fused multiply-adds in tap order, the chroma filter
// with the codec's own exponential, and the entropy coder's quantisers. Entropy
// kernels run one work-group of 256 per (precinct, packet); positions of data and
// sign bits come from prefix sums, so the bits never depend on thread order.
const char* const kCommon = R"CL(
typedef struct {
    int a_off, a_stride, a_shift, b_off, b_stride, b_shift, o_off, o_stride, p_off, p_stride, nl, nh, rows, n,
        flag, k_off, w_off, taps, in_w, in_h, out_w, out_h;
} TP;

typedef struct {
    int w, h, R, step, y_off, c_off, o_off, pad;
    float inv_y, inv_c;
} CNRP;

#define TG_SCAN 256

// Single-precision division correctly rounded: the device's own when it offers that,
// else through double precision (the quotient of two floats rounds to the same float).
#ifdef TG_DIV_DOUBLE
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
inline float tg_div(float a, float b) { return (float)((double)a / (double)b); }
#else
inline float tg_div(float a, float b) { return a / b; }
#endif

inline int tg_xv(uint s) { return (int)s * 16 - 131072; }
inline ushort tg_nlt(int v) { return (ushort)clamp((v + 131072 + 8) >> 4, 0, 16383); }
inline int tg_ishift(int c) { return (c + 8 + (c >> 31)) >> 4; }
inline ushort tg_sample(float v) {
    float r = rint(v);
    return (ushort)(r > 0.0f ? (r < 16383.0f ? r : 16383.0f) : 0.0f);
}

)CL";

// Before any scaling or rounding of the bands, inverse lifting undoes forward lifting exactly.
// Samples 10, 14, 12 give high 14 − ((10 + 12) >> 1) = 3 and lows 10 + 2 = 12 and 12 + 2 = 14;
// inv_even takes the 2 off again and the odd value returns as 3 + 11 = 14. With quantiser flag 1,
// magnitude 21 in a group of 5 planes at T = 2 keeps nb = 3, q = (32 + 21 · 16 − 21) >> 6 = 5, and
// decoding sums 20 + (20 >> 4) = 21. Otherwise q = 21 >> 2 = 5 decodes to 20 | 2 = 22.
const char* const kBody = R"CL(
/* ---- wavelet ---- */

// Even output i of an inverse lifting step; L and H step by their strides, scaled by
// their factors (16 for band coefficients).
inline int inv_even(global const int* L, int ls, int lm, global const int* H, int hs, int hm, int i, int nl,
                    int nh) {
    int l = L[i * ls] * lm;
    if (nh == 0) return l;
    if (i == 0) return l - ((H[0] * hm + 1) >> 1);
    if (i < nh) return l - ((H[(i - 1) * hs] * hm + H[i * hs] * hm + 2) >> 2);
    return l - ((H[(i - 1) * hs] * hm + 1) >> 1);
}

kernel void idwt_h(global int* I, TP tp) {
    int i = get_global_id(0), y = get_global_id(1);
    if (i >= tp.nl || y >= tp.rows) return;
    global const int* L = I + tp.a_off + y * tp.a_stride;
    global const int* H = I + tp.b_off + y * tp.b_stride;
    int lm = 1 << tp.a_shift, hm = 1 << tp.b_shift;
    int e = inv_even(L, 1, lm, H, 1, hm, i, tp.nl, tp.nh);
    global int* O = I + tp.o_off + y * tp.o_stride;
    O[2 * i] = e;
    if (i < tp.nh) {
        int h = H[i] * hm;
        O[2 * i + 1] = i + 1 < tp.nl ? h + ((e + inv_even(L, 1, lm, H, 1, hm, i + 1, tp.nl, tp.nh)) >> 1) : h + e;
    }
}

kernel void idwt_v(global const int* I, global ushort* S, TP tp) {
    int x = get_global_id(0), i = get_global_id(1);
    if (x >= tp.n || i >= tp.nl) return;
    global const int* L = I + tp.a_off + x;
    global const int* H = I + tp.b_off + x;
    int e = inv_even(L, tp.a_stride, 1, H, tp.a_stride, 1, i, tp.nl, tp.nh);
    global ushort* O = S + tp.o_off + x;
    O[(2 * i) * tp.o_stride] = tg_nlt(e);
    if (i < tp.nh) {
        int h = H[i * tp.a_stride];
        int o = i + 1 < tp.nl ? h + ((e + inv_even(L, tp.a_stride, 1, H, tp.a_stride, 1, i + 1, tp.nl, tp.nh)) >> 1)
                              : h + e;
        O[(2 * i + 1) * tp.o_stride] = tg_nlt(o);
    }
}

// idwt_v for four consecutive pairs, each next even value computed once.
kernel void idwt_v4(global const int* I, global ushort* S, TP tp) {
    int x = get_global_id(0), i0 = 4 * (int)get_global_id(1);
    if (x >= tp.n || i0 >= tp.nl) return;
    global const int* L = I + tp.a_off + x;
    global const int* H = I + tp.b_off + x;
    global ushort* O = S + tp.o_off + x;
    int e = inv_even(L, tp.a_stride, 1, H, tp.a_stride, 1, i0, tp.nl, tp.nh);
    for (int i = i0; i < i0 + 4 && i < tp.nl; ++i) {
        O[(2 * i) * tp.o_stride] = tg_nlt(e);
        int next = i + 1 < tp.nl ? inv_even(L, tp.a_stride, 1, H, tp.a_stride, 1, i + 1, tp.nl, tp.nh) : 0;
        if (i < tp.nh) {
            int h = H[i * tp.a_stride];
            O[(2 * i + 1) * tp.o_stride] = tg_nlt(i + 1 < tp.nl ? h + ((e + next) >> 1) : h + e);
        }
        e = next;
    }
}

#define IDWT_MAXW 3600

typedef struct {
    int v[20];  // band offsets 0..7, band widths 8..15, w, LF offset, HF offset, 0
} RowsP;

// All five horizontal levels of one low-pass row of a plane in local memory, then
// its high-pass row: one work-group per precinct row, w <= IDWT_MAXW.
kernel __attribute__((reqd_work_group_size(512, 1, 1))) void idwt_rows(global int* I, RowsP q) {
    local int buf[2][IDWT_MAXW];
    int lid = get_local_id(0), y = get_group_id(0);
    local int* cur = buf[0];
    local int* nxt = buf[1];
    int nl = q.v[8];
    for (int i = lid; i < nl; i += 512) cur[i] = I[q.v[0] + y * q.v[8] + i] * 16;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int b = 1; b <= 5; ++b) {
        int nh = q.v[8 + b];
        global const int* H = I + q.v[b] + y * nh;
        global int* O = I + q.v[17] + y * q.v[16];
        for (int i = lid; i < nl; i += 512) {
            int e, en = 0;
            #define LEVEN(k, out)                                                        \
                do {                                                                     \
                    if (nh == 0) out = cur[k];                                           \
                    else if ((k) == 0) out = cur[0] - ((H[0] * 16 + 1) >> 1);            \
                    else if ((k) < nh) out = cur[k] - ((H[(k) - 1] * 16 + H[k] * 16 + 2) >> 2); \
                    else out = cur[k] - ((H[(k) - 1] * 16 + 1) >> 1);                    \
                } while (0)
            LEVEN(i, e);
            int odd = 0;
            if (i < nh) {
                if (i + 1 < nl) {
                    LEVEN(i + 1, en);
                    odd = H[i] * 16 + ((e + en) >> 1);
                } else {
                    odd = H[i] * 16 + e;
                }
            }
            #undef LEVEN
            if (b == 5) {
                O[2 * i] = e;
                if (i < nh) O[2 * i + 1] = odd;
            } else {
                nxt[2 * i] = e;
                if (i < nh) nxt[2 * i + 1] = odd;
            }
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        local int* t = cur;
        cur = nxt;
        nxt = t;
        nl += nh;
    }
    global const int* L6 = I + q.v[6] + y * q.v[14];
    global const int* H7 = I + q.v[7] + y * q.v[15];
    global int* O = I + q.v[18] + y * q.v[16];
    for (int i = lid; i < q.v[14]; i += 512) {
        int e = inv_even(L6, 1, 16, H7, 1, 16, i, q.v[14], q.v[15]);
        O[2 * i] = e;
        if (i < q.v[15])
            O[2 * i + 1] = i + 1 < q.v[14] ? H7[i] * 16 + ((e + inv_even(L6, 1, 16, H7, 1, 16, i + 1, q.v[14], q.v[15])) >> 1)
                                           : H7[i] * 16 + e;
    }
}

kernel void sd_out(global const int* I, global ushort* S, TP tp) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= tp.n || y >= tp.rows) return;
    S[tp.o_off + y * tp.n + x] = tg_nlt(I[tp.a_off + y * tp.n + x] * 16);
}

// Forward lifting of one line of n values read through X(k): high i and low i.
#define FWD_HIGH(X, k, n) ((2 * (k) + 2 < (n)) ? X(2 * (k) + 1) - ((X(2 * (k)) + X(2 * (k) + 2)) >> 1) \
                                                : X(2 * (k) + 1) - X(2 * (k)))
#define FWD_LOW(X, i, n, nh, out)                                                   \
    do {                                                                            \
        if ((nh) == 0) out = X(0);                                                  \
        else if ((i) == 0) out = X(0) + ((FWD_HIGH(X, 0, n) + 1) >> 1);             \
        else if ((i) < (nh))                                                        \
            out = X(2 * (i)) + ((FWD_HIGH(X, (i) - 1, n) + FWD_HIGH(X, i, n) + 2) >> 2); \
        else out = X(2 * (i)) + ((FWD_HIGH(X, (i) - 1, n) + 1) >> 1);               \
    } while (0)

kernel void fdwt_v(global int* I, global const ushort* S, TP tp) {
    int x = get_global_id(0), i = get_global_id(1);
    if (x >= tp.n || i >= tp.nl) return;
    global const ushort* col = S + tp.a_off + x;
    int rows = tp.rows, nh = tp.nh;
#define XV(k) tg_xv(col[(k) * tp.a_stride])
    int lo;
    FWD_LOW(XV, i, rows, nh, lo);
    I[tp.o_off + i * tp.o_stride + x] = lo;
    if (i < nh) I[tp.p_off + i * tp.p_stride + x] = FWD_HIGH(XV, i, rows);
#undef XV
}

// fdwt_v for four consecutive pairs, the previous high value carried.
kernel void fdwt_v4(global int* I, global const ushort* S, TP tp) {
    int x = get_global_id(0), i0 = 4 * (int)get_global_id(1);
    if (x >= tp.n || i0 >= tp.nl) return;
    global const ushort* col = S + tp.a_off + x;
    int rows = tp.rows, nh = tp.nh;
#define XV(k) tg_xv(col[(k) * tp.a_stride])
    int prev = i0 > 0 && nh > 0 ? FWD_HIGH(XV, i0 - 1, rows) : 0;
    for (int i = i0; i < i0 + 4 && i < tp.nl; ++i) {
        int hi = i < nh ? FWD_HIGH(XV, i, rows) : 0;
        int lo;
        if (nh == 0) lo = XV(0);
        else if (i == 0) lo = XV(0) + ((hi + 1) >> 1);
        else if (i < nh) lo = XV(2 * i) + ((prev + hi + 2) >> 2);
        else lo = XV(2 * i) + ((prev + 1) >> 1);
        I[tp.o_off + i * tp.o_stride + x] = lo;
        if (i < nh) I[tp.p_off + i * tp.p_stride + x] = hi;
        prev = hi;
    }
#undef XV
}

kernel void fdwt_h(global int* I, TP tp) {
    int i = get_global_id(0), y = get_global_id(1);
    if (i >= tp.nl || y >= tp.rows) return;
    global const int* row = I + tp.a_off + y * tp.a_stride;
    int n = tp.n, nh = tp.nh;
#define XH(k) row[k]
    int lo;
    FWD_LOW(XH, i, n, nh, lo);
    I[tp.o_off + y * tp.o_stride + i] = tp.flag ? tg_ishift(lo) : lo;
    if (i < nh) I[tp.p_off + y * tp.p_stride + i] = tg_ishift(FWD_HIGH(XH, i, n));
#undef XH
}

kernel void sd_in(global int* I, global const ushort* S, TP tp) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= tp.n || y >= tp.rows) return;
    I[tp.o_off + y * tp.n + x] = (int)S[tp.a_off + y * tp.n + x] - 8192;
}

/* ---- resample ---- */

kernel void rs_h(global const ushort* S, global float* F, global const int* KI, global const float* KW, TP tp) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= tp.out_w || y >= tp.in_h) return;
    global const ushort* src = S + tp.a_off + y * tp.in_w;
    global const float* w = KW + tp.w_off + x * tp.taps;
    int f = KI[tp.k_off + x];
    float acc = 0.0f;
    for (int j = 0; j < tp.taps; ++j) acc = fma(w[j], (float)src[clamp(f + j, 0, tp.in_w - 1)], acc);
    F[y * tp.out_w + x] = acc;
}

kernel void rs_v(global const float* F, global ushort* S, global const int* KI, global const float* KW, TP tp) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= tp.out_w || y >= tp.out_h) return;
    global const float* w = KW + tp.w_off + y * tp.taps;
    int f = KI[tp.k_off + y];
    float acc = 0.0f;
    for (int j = 0; j < tp.taps; ++j) acc = fma(w[j], F[clamp(f + j, 0, tp.in_h - 1) * tp.out_w + x], acc);
    S[tp.o_off + y * tp.out_w + x] = tg_sample(acc);
}

#define RS_TW 32
#define RS_TH 16
#define RS_MAXR 128

// 32 × 16 outputs of one plane (z = plane): the horizontal values of the tile's
// source rows (at most RS_MAXR) shared in local memory, then the vertical sums.
kernel __attribute__((reqd_work_group_size(RS_TW, RS_TH, 1))) void rs_tile(global ushort* S,
                                                                          global const int* KI,
                                                                          global const float* KW, TP tp) {
    local float hv[RS_MAXR * RS_TW];
    int lx = get_local_id(0), ly = get_local_id(1), lid = ly * RS_TW + lx;
    int x0 = get_group_id(0) * RS_TW, y0 = get_group_id(1) * RS_TH, z = get_group_id(2);
    int yLast = min(y0 + RS_TH, tp.out_h) - 1;
    int rb = max(KI[tp.k_off + y0], 0);
    int re = min(KI[tp.k_off + yLast] + tp.n - 1, tp.in_h - 1);
    int count = re - rb + 1;
    global const ushort* plane = S + tp.a_off + z * tp.in_w * tp.in_h;
    for (int e = lid; e < count * RS_TW; e += RS_TW * RS_TH) {
        int r = e / RS_TW, x = x0 + e % RS_TW;
        float acc = 0.0f;
        if (x < tp.out_w) {
            global const ushort* src = plane + (rb + r) * tp.in_w;
            global const float* w = KW + x * tp.taps;
            int f = KI[x];
            for (int j = 0; j < tp.taps; ++j) acc = fma(w[j], (float)src[clamp(f + j, 0, tp.in_w - 1)], acc);
        }
        hv[e] = acc;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    int x = x0 + lx, y = y0 + ly;
    if (x >= tp.out_w || y >= tp.out_h) return;
    global const float* w = KW + tp.w_off + y * tp.n;
    int f = KI[tp.k_off + y];
    float acc = 0.0f;
    for (int j = 0; j < tp.n; ++j) acc = fma(w[j], hv[(clamp(f + j, 0, tp.in_h - 1) - rb) * RS_TW + lx], acc);
    S[tp.o_off + z * tp.out_w * tp.out_h + y * tp.out_w + x] = tg_sample(acc);
}

/* ---- chroma noise reduction ---- */

float tg_aexpf(float x) {
    float ph = C1H * x;
    float pe = fma(C1H, x, -ph);
    float pl = fma(C1L, x, pe);
    float nf = rint(ph);
    float a = ph - nf;
    if (a + pl > 0.5f) {
        nf = nf + 1.0f;
        a = ph - nf;
    }
    if (a + pl < -0.5f) {
        nf = nf - 1.0f;
        a = ph - nf;
    }
    float rh = a + pl;
    float rl = (a - rh) + pl;
    int n = (int)nf;
    int j = n & 127;
    int k = n >> 7;
    float pw = as_float((uint)(k + 127) << 23);
    float sh = CNR_SHI[j] * pw;
    float sl = CNR_SLO[j] * pw;
    float mh = P0H * rh;
    float ml = fma(P0H, rh, -mh);
    ml = fma(P0L, rh, ml);
    ml = fma(P0H, rl, ml);
    float ph2 = P1H + mh;
    float pv = (P1H - ph2) + mh;
    float pl2 = (pv + ml) + P1L;
    float p_h = ph2 + pl2;
    float p_l = (ph2 - p_h) + pl2;
    float qh = p_h * rh;
    float ql = fma(p_h, rh, -qh);
    ql = fma(p_h, rl, ql);
    ql = fma(p_l, rh, ql);
    float th = qh * sh;
    float tl = fma(qh, sh, -th);
    tl = fma(qh, sl, tl);
    tl = fma(ql, sh, tl);
    float dh = sh + th;
    float dl = (sh - dh) + th;
    dl = dl + (sl + tl);
    float f = dh + dl;
    uint ax = as_uint(-x);
    for (int i = 0; i < 5; ++i)
        if (ax == CNR_EXC_K[i]) f = as_float(CNR_EXC_V[i]);
    return f;
}

kernel void cnr(global const ushort* S, global ushort* CT, CNRP q) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= q.w || y >= q.h) return;
    global const ushort* Y = S + q.y_off;
    global const ushort* V = S + q.c_off;
    float y0 = (float)Y[y * q.w + x], c0 = (float)V[y * q.w + x];
    float acc = 0.0f, ws = 0.0f;
    for (int dy = -q.R; dy <= q.R; dy += q.step) {
        int yy = clamp(y + dy, 0, q.h - 1);
        for (int dx = -q.R; dx <= q.R; dx += q.step) {
            int at = yy * q.w + clamp(x + dx, 0, q.w - 1);
            float cn = (float)V[at];
            float dl = (float)Y[at] - y0;
            float dc = cn - c0;
            float e = fma(dl * dl, q.inv_y, q.inv_c * (dc * dc));
            if (e > 9.0f) continue;
            float wt = tg_aexpf(-e);
            acc = fma(wt, cn, acc);
            ws = ws + wt;
        }
    }
    CT[q.o_off + y * q.w + x] = tg_sample(ws > 0.0f ? tg_div(acc, ws) : c0);
}

#define CNR_T 16
#define CNR_A 6
#define CNR_TW 28

// cnr on a 16 × 16 tile from a 28 × 28 window of both planes in local memory, the
// window's coordinates clamped to the plane as the taps are; taps 2 apart, R <= 6.
kernel __attribute__((reqd_work_group_size(CNR_T, CNR_T, 1))) void cnr2(global const ushort* S,
                                                                       global ushort* CT, CNRP q) {
    local float wy[CNR_TW * CNR_TW], wv[CNR_TW * CNR_TW];
    int lx = get_local_id(0), ly = get_local_id(1);
    int x0 = get_group_id(0) * CNR_T, y0 = get_group_id(1) * CNR_T;
    for (int e = ly * CNR_T + lx; e < CNR_TW * CNR_TW; e += CNR_T * CNR_T) {
        int xx = clamp(x0 - CNR_A + e % CNR_TW, 0, q.w - 1), yy = clamp(y0 - CNR_A + e / CNR_TW, 0, q.h - 1);
        wy[e] = (float)S[q.y_off + yy * q.w + xx];
        wv[e] = (float)S[q.c_off + yy * q.w + xx];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    int x = x0 + lx, y = y0 + ly;
    if (x >= q.w || y >= q.h) return;
    int c = (ly + CNR_A) * CNR_TW + lx + CNR_A;
    float y0v = wy[c], c0 = wv[c];
    float acc = 0.0f, ws = 0.0f;
    for (int dy = -q.R; dy <= q.R; dy += 2) {
        for (int dx = -q.R; dx <= q.R; dx += 2) {
            int at = c + dy * CNR_TW + dx;
            float cn = wv[at];
            float dl = wy[at] - y0v;
            float dc = cn - c0;
            float e = fma(dl * dl, q.inv_y, q.inv_c * (dc * dc));
            if (e > 9.0f) continue;
            float wt = tg_aexpf(-e);
            acc = fma(wt, cn, acc);
            ws = ws + wt;
        }
    }
    CT[q.o_off + y * q.w + x] = tg_sample(ws > 0.0f ? tg_div(acc, ws) : c0);
}

kernel void copy16(global const ushort* CT, global ushort* S, int count, int to) {
    int i = get_global_id(0);
    if (i < count) S[to + i] = CT[i];
}

kernel void aexp_test(global float* o, uint base, uint count, uint stride) {
    uint i = get_global_id(0);
    if (i < count) o[i] = tg_aexpf(-as_float(base + i * stride));
}

/* ---- entropy coding ---- */

inline int tg_bitlen(uint v) { return v ? 32 - (int)clz(v) : 0; }

inline int tg_gtli(int gain, int prio, int Q, int R) {
    int t = Q - gain - (prio < R ? 1 : 0);
    return clamp(t, 0, 15);
}

inline uint tg_uniform_index(uint v, int M, int t) {
    int zeta = M - t + 1;
    uint x = (uint)(1UL << M) + (uint)((ulong)v << zeta) - v;
    return M + 1 < 32 ? x >> (M + 1) : 0u;
}

// Below which truncation level magnitude v of a group of raw count M keeps a sign bit.
inline int tg_zero_from(uint v, int M, int qpih) {
    if (v == 0) return 0;
    int L = tg_bitlen(v);
    if (qpih != 1) return L;
    if (M < 16) {
        int d = ((v << (M - L + 1)) - v) >= (1u << M) ? L + 1 : L;
        return clamp(d, 1, M);
    }
    for (int t = 1; t < M; ++t)
        if (tg_uniform_index(v, M, t) == 0) return t;
    return M;
}

// Exclusive prefix sum over the work-group of 256; *total receives the sum.
inline uint tg_scan(local uint* s, uint v, uint* total) {
    int lid = get_local_id(0);
    barrier(CLK_LOCAL_MEM_FENCE);
    s[lid] = v;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int off = 1; off < TG_SCAN; off <<= 1) {
        uint t = lid >= off ? s[lid - off] : 0u;
        barrier(CLK_LOCAL_MEM_FENCE);
        s[lid] += t;
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    *total = s[TG_SCAN - 1];
    return s[lid] - v;
}

// The n low bits of v (n <= 32), first bit highest, at bit pos of a byte stream kept
// four bytes to a word (byte b at bits 8 (b mod 4) of word b / 4). The area is zero before.
inline void tg_put(volatile global uint* S, uint pos, uint v, int n) {
    while (n > 0) {
        uint byte = pos >> 3;
        int off = (int)(pos & 7);
        int take = min(8 - off, n);
        uint bits = (v >> (n - take)) & ((1u << take) - 1u);
        atomic_or(&S[byte >> 2], (bits << (8 - off - take)) << (8 * (byte & 3)));
        pos += (uint)take;
        n -= take;
    }
}

// n <= 24 bits from bit pos of the codestream copy, first bit highest; bytes at or
// past cap read as 0.
inline uint tg_getbits(global const uchar* CS, uint pos, int n, uint cap) {
    uint b = pos >> 3, w = 0;
    for (int i = 0; i < 4; ++i) w = w << 8 | (b + i < cap ? (uint)CS[b + i] : 0u);
    return (w << (pos & 7)) >> (32 - n);
}

kernel void zero_words(global uint* W, int n) {
    int i = get_global_id(0);
    if (i < n) W[i] = 0u;
}

// The magnitudes of group lg (segment t) of precinct pi, zero past the line's end;
// the group's bit-plane count.
inline int tg_group_magnitudes(global const int* I, global const int* ST, int t, int lg, int pi, uint* m) {
    global const int* sg = ST + 7 * t;
    int grp = lg - sg[3];
    global const int* line = I + sg[0] + pi * sg[1];
    uint top = 0;
    for (int i = 0; i < 4; ++i) {
        int x = 4 * grp + i;
        int c = x < sg[2] ? line[x] : 0;
        m[i] = c < 0 ? 0u - (uint)c : (uint)c;
        top |= m[i];
    }
    return tg_bitlen(top);
}

// Raw count, zero-limits and histogram counts of one group (tp.n groups per precinct,
// tp.rows precincts, tp.flag the quantiser).
kernel void enc_prep(global const int* I, TP tp, global const int* ST, global const short* SOL, global uchar* GT,
                     global uint* Z4, volatile global uint* HS) {
    int lg = get_global_id(0), pi = get_global_id(1);
    if (lg >= tp.n || pi >= tp.rows) return;
    int t = SOL[lg];
    uint m[4];
    int g = tg_group_magnitudes(I, ST, t, lg, pi, m);
    size_t idx = (size_t)pi * tp.n + lg;
    GT[idx] = (uchar)g;
    uint z = 0;
    volatile global uint* h = HS + (size_t)pi * 2112 + 66 * t;
    atomic_inc(&h[g]);
    for (int i = 0; i < 4; ++i) {
        int zi = tg_zero_from(m[i], g, tp.flag);
        z |= (uint)zi << (8 * i);
        atomic_inc(&h[33 + zi]);
    }
    Z4[idx] = z;
}

constant int PACKET_SEG[9] = {0, 6, 12, 13, 19, 21, 23, 24, 26};

// enc_prep for one packet of one precinct, its segments' histograms counted in local
// memory and then stored whole (empty segments as zeros), so HS needs no clearing.
kernel __attribute__((reqd_work_group_size(TG_SCAN, 1, 1))) void enc_prep2(
    global const int* I, TP tp, global const int* ST, global const short* SOL, global uchar* GT, global uint* Z4,
    global uint* HS, global const int* PKT) {
    local uint hist[6 * 66];
    int wg = get_group_id(0), lid = get_local_id(0);
    int pi = wg >> 3, k = wg & 7;
    int s0 = PACKET_SEG[k], ns = PACKET_SEG[k + 1] - s0;
    for (int i = lid; i < 6 * 66; i += TG_SCAN) hist[i] = 0u;
    barrier(CLK_LOCAL_MEM_FENCE);
    int first = PKT[2 * k], count = PKT[2 * k + 1];
    for (int e = lid; e < count; e += TG_SCAN) {
        int lg = first + e;
        int t = SOL[lg];
        uint m[4];
        int g = tg_group_magnitudes(I, ST, t, lg, pi, m);
        size_t idx = (size_t)pi * tp.n + lg;
        GT[idx] = (uchar)g;
        uint z = 0;
        local uint* h = hist + 66 * (t - s0);
        atomic_inc(&h[g]);
        for (int i = 0; i < 4; ++i) {
            int zi = tg_zero_from(m[i], g, tp.flag);
            z |= (uint)zi << (8 * i);
            atomic_inc(&h[33 + zi]);
        }
        Z4[idx] = z;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int i = lid; i < ns * 66; i += TG_SCAN) HS[(size_t)pi * 2112 + 66 * s0 + i] = hist[i];
}

// Quantised data bits and sign bits of group lg (segment t) of precinct pi at level T.
inline void tg_enc_group(global const int* I, global const int* ST, int t, int lg, int pi, int T, int g, int nb,
                         int qpih, volatile global uint* S, uint dpos, uint spos) {
    global const int* sg = ST + 7 * t;
    int grp = lg - sg[3];
    global const int* line = I + sg[0] + pi * sg[1];
    uint q[4];
    uint nz = 0, signs = 0;
    for (int i = 0; i < 4; ++i) {
        int x = 4 * grp + i;
        int c = x < sg[2] ? line[x] : 0;
        uint m = c < 0 ? 0u - (uint)c : (uint)c;
        if (T == 0) q[i] = m;
        else if (qpih == 1) q[i] = ((1u << g) + (m << (nb + 1)) - m) >> (g + 1);
        else q[i] = m >> T;
        if (q[i] != 0) {
            signs = signs << 1 | (c < 0 ? 1u : 0u);
            ++nz;
        }
    }
    uint acc = 0;
    int held = 0;
    for (int b = nb - 1; b >= 0; --b) {
        acc = acc << 4 | ((q[0] >> b) & 1u) << 3 | ((q[1] >> b) & 1u) << 2 | ((q[2] >> b) & 1u) << 1 | ((q[3] >> b) & 1u);
        if (++held == 8) {
            tg_put(S, dpos, acc, 32);
            dpos += 32;
            acc = 0;
            held = 0;
        }
    }
    if (held) tg_put(S, dpos, acc, 4 * held);
    if (nz) tg_put(S, spos, signs, (int)nz);
}

// The nb bit planes of a group's four magnitudes from bit dpos.
inline void tg_dec_mags(global const uchar* CS, uint dpos, int nb, uint cap, uint* m) {
    for (int i = 0; i < 4; ++i) m[i] = 0u;
    for (int b = 0; b < nb; ++b) {
        uint nib = tg_getbits(CS, dpos + 4u * (uint)b, 4, cap);
        for (int i = 0; i < 4; ++i) m[i] = m[i] << 1 | ((nib >> (3 - i)) & 1u);
    }
}

// Signs from bit spos, dequantisation, and the coefficients of group lg inside the width.
inline void tg_dec_write(global int* I, global const int* ST, int t, int lg, int pi, int T, int nb, int qpih,
                         const uint* m, global const uchar* CS, uint spos, uint cap) {
    global const int* sg = ST + 7 * t;
    int grp = lg - sg[3];
    global int* line = I + sg[0] + pi * sg[1];
    int s = nb + 1;
    for (int i = 0; i < 4; ++i) {
        uint v = m[i] << T;
        bool negative = false;
        if (m[i] != 0) {
            negative = tg_getbits(CS, spos++, 1, cap) != 0;
            if (T > 0) {
                if (qpih == 1) {
                    uint sum = 0;
                    for (int sh = 0; sh < 32 && (v >> sh) != 0; sh += s) sum += v >> sh;
                    v = sum;
                } else {
                    v |= 1u << (T - 1);
                }
            }
        }
        int x = 4 * grp + i;
        if (x < sg[2]) line[x] = negative ? -(int)v : (int)v;
    }
}

// Truncation level and bit planes above it of group lg of precinct pi.
#define TG_GROUP(ST, SOL, G, QR, pi, lg, t, T, nb)                                   \
    int t = SOL[lg];                                                                 \
    int T = tg_gtli(ST[7 * t + 5], ST[7 * t + 6], QR[2 * (pi)], QR[2 * (pi) + 1]);   \
    int nb = max((int)G[(size_t)(pi) * tp.n + (lg)] - T, 0)

// Data and sign bits of one packet of one precinct into the staging words.
kernel __attribute__((reqd_work_group_size(TG_SCAN, 1, 1))) void enc_packet(
    global const int* I, TP tp, global const int* ST, global const short* SOL, global const uchar* GT,
    global const uint* Z4, global const int* QR, volatile global uint* S, global const uint* PB,
    global const int* PKT) {
    local uint scan[TG_SCAN];
    int wg = get_group_id(0), lid = get_local_id(0);
    int pi = wg >> 3, k = wg & 7;
    int first = PKT[2 * k], count = PKT[2 * k + 1];
    uint dbase = PB[2 * (8 * pi + k)], sbase = PB[2 * (8 * pi + k) + 1];
    for (int c0 = 0; c0 < count; c0 += TG_SCAN) {
        int lg = min(first + c0 + lid, first + count - 1);
        bool in = c0 + lid < count;
        TG_GROUP(ST, SOL, GT, QR, pi, lg, t, T, nb);
        if (!in) nb = 0;
        uint z = in ? Z4[(size_t)pi * tp.n + lg] : 0u;
        uint vs = 0;
        for (int i = 0; i < 4; ++i) vs += (int)((z >> (8 * i)) & 255u) > T ? 1u : 0u;
        uint dtotal, stotal;
        uint dpos = dbase + tg_scan(scan, 4u * (uint)nb, &dtotal);
        uint spos = sbase + tg_scan(scan, vs, &stotal);
        if (in && nb > 0) tg_enc_group(I, ST, t, lg, pi, T, GT[(size_t)pi * tp.n + lg], nb, tp.flag, S, dpos, spos);
        dbase += dtotal;
        sbase += stotal;
    }
}

// The data and sign bit positions of every group of one packet of one precinct.
kernel __attribute__((reqd_work_group_size(TG_SCAN, 1, 1))) void enc_offsets(
    TP tp, global const int* ST, global const short* SOL, global const uchar* GT, global const uint* Z4,
    global const int* QR, global uint* GO, global const uint* PB, global const int* PKT) {
    local uint scan[TG_SCAN];
    int wg = get_group_id(0), lid = get_local_id(0);
    int pi = wg >> 3, k = wg & 7;
    int first = PKT[2 * k], count = PKT[2 * k + 1];
    uint dbase = PB[2 * (8 * pi + k)], sbase = PB[2 * (8 * pi + k) + 1];
    for (int c0 = 0; c0 < count; c0 += TG_SCAN) {
        int lg = min(first + c0 + lid, first + count - 1);
        bool in = c0 + lid < count;
        TG_GROUP(ST, SOL, GT, QR, pi, lg, t, T, nb);
        (void)t;
        if (!in) nb = 0;
        uint z = in ? Z4[(size_t)pi * tp.n + lg] : 0u;
        uint vs = 0;
        for (int i = 0; i < 4; ++i) vs += (int)((z >> (8 * i)) & 255u) > T ? 1u : 0u;
        uint dtotal, stotal;
        uint dpos = dbase + tg_scan(scan, 4u * (uint)nb, &dtotal);
        uint spos = sbase + tg_scan(scan, vs, &stotal);
        if (in) {
            GO[2 * ((size_t)pi * tp.n + lg)] = dpos;
            GO[2 * ((size_t)pi * tp.n + lg) + 1] = spos;
        }
        dbase += dtotal;
        sbase += stotal;
    }
}

kernel void enc_write(global const int* I, TP tp, global const int* ST, global const short* SOL,
                      global const uchar* GT, global const int* QR, volatile global uint* S, global const uint* GO) {
    int lg = get_global_id(0), pi = get_global_id(1);
    if (lg >= tp.n || pi >= tp.rows) return;
    TG_GROUP(ST, SOL, GT, QR, pi, lg, t, T, nb);
    size_t idx = (size_t)pi * tp.n + lg;
    if (nb > 0) tg_enc_group(I, ST, t, lg, pi, T, GT[idx], nb, tp.flag, S, GO[2 * idx], GO[2 * idx + 1]);
}

// Data and sign bits of one packet of one precinct from the codestream copy into the
// coefficients (tp.taps: bytes of the copy).
kernel __attribute__((reqd_work_group_size(TG_SCAN, 1, 1))) void dec_packet(
    global int* I, TP tp, global const int* ST, global const short* SOL, global const uchar* G,
    global const int* QR, global const uchar* CS, global const uint* PB, global const int* PKT) {
    local uint scan[TG_SCAN];
    int wg = get_group_id(0), lid = get_local_id(0);
    int pi = wg >> 3, k = wg & 7;
    int first = PKT[2 * k], count = PKT[2 * k + 1];
    uint cap = (uint)tp.taps;
    uint dbase = PB[2 * (8 * pi + k)], sbase = PB[2 * (8 * pi + k) + 1];
    for (int c0 = 0; c0 < count; c0 += TG_SCAN) {
        int lg = min(first + c0 + lid, first + count - 1);
        bool in = c0 + lid < count;
        TG_GROUP(ST, SOL, G, QR, pi, lg, t, T, nb);
        if (!in) nb = 0;
        uint dtotal, stotal;
        uint dpos = dbase + tg_scan(scan, 4u * (uint)nb, &dtotal);
        uint m[4];
        tg_dec_mags(CS, dpos, nb, cap, m);
        uint nz = 0;
        for (int i = 0; i < 4; ++i) nz += m[i] != 0 ? 1u : 0u;
        uint spos = sbase + tg_scan(scan, nz, &stotal);
        if (in) tg_dec_write(I, ST, t, lg, pi, T, nb, tp.flag, m, CS, spos, cap);
        dbase += dtotal;
        sbase += stotal;
    }
}

// tp.flag 0: the data position of every group of one packet of one precinct; 1: its
// sign position, from the non-zero counts.
kernel __attribute__((reqd_work_group_size(TG_SCAN, 1, 1))) void dec_offsets(
    TP tp, global const int* ST, global const short* SOL, global const uchar* G, global const int* QR,
    global uint* DP, global uint* SP, global const uchar* NZ, global const uint* PB, global const int* PKT) {
    local uint scan[TG_SCAN];
    int wg = get_group_id(0), lid = get_local_id(0);
    int pi = wg >> 3, k = wg & 7;
    int first = PKT[2 * k], count = PKT[2 * k + 1];
    uint base = PB[2 * (8 * pi + k) + (tp.flag ? 1 : 0)];
    for (int c0 = 0; c0 < count; c0 += TG_SCAN) {
        int lg = min(first + c0 + lid, first + count - 1);
        bool in = c0 + lid < count;
        TG_GROUP(ST, SOL, G, QR, pi, lg, t, T, nb);
        (void)t;
        size_t idx = (size_t)pi * tp.n + lg;
        uint v = !in ? 0u : tp.flag ? (uint)NZ[idx] : 4u * (uint)nb;
        uint total;
        uint pos = base + tg_scan(scan, v, &total);
        if (in) {
            if (tp.flag) SP[idx] = pos;
            else DP[idx] = pos;
        }
        base += total;
    }
}

kernel void dec_count(TP tp, global const int* ST, global const short* SOL, global const uchar* G,
                      global const int* QR, global const uchar* CS, global const uint* DP, global uchar* NZ) {
    int lg = get_global_id(0), pi = get_global_id(1);
    if (lg >= tp.n || pi >= tp.rows) return;
    TG_GROUP(ST, SOL, G, QR, pi, lg, t, T, nb);
    (void)t;
    size_t idx = (size_t)pi * tp.n + lg;
    uint m[4];
    tg_dec_mags(CS, DP[idx], nb, (uint)tp.taps, m);
    NZ[idx] = (uchar)((m[0] != 0) + (m[1] != 0) + (m[2] != 0) + (m[3] != 0));
}

kernel void dec_write(global int* I, TP tp, global const int* ST, global const short* SOL, global const uchar* G,
                      global const int* QR, global const uchar* CS, global const uint* DP, global const uint* SP) {
    int lg = get_global_id(0), pi = get_global_id(1);
    if (lg >= tp.n || pi >= tp.rows) return;
    TG_GROUP(ST, SOL, G, QR, pi, lg, t, T, nb);
    size_t idx = (size_t)pi * tp.n + lg;
    uint m[4];
    tg_dec_mags(CS, DP[idx], nb, (uint)tp.taps, m);
    tg_dec_write(I, ST, t, lg, pi, T, nb, tp.flag, m, CS, SP[idx], (uint)tp.taps);
}
)CL";

// 32 × 32 (or RS4_W × RS4_H) outputs of one plane (z = plane): each work-item keeps
// one column and computes the horizontal values of rows ly, ly + RS4_H, … of the
// tile's source rows
// from the transposed column weights (at tp.p_off, neighbours read neighbours), then
// its output. Compiled generic (taps from tp) and specialised (RS4_TX, RS4_TY fixed,
// so that both tap loops unroll).
const char* const kRs4 = R"CL(
#ifndef RS4_NAME
#define RS4_NAME rs_tile4
#define RS4_TX tp.taps
#define RS4_TY tp.n
#endif
#ifndef RS4_W
#define RS4_W 32
#define RS4_H 32
#endif
kernel __attribute__((reqd_work_group_size(RS4_W, RS4_H, 1))) void RS4_NAME(global ushort* S, global const int* KI,
                                                                            global const float* KW, TP tp) {
    local float hv[128 * RS4_W];
    int lx = get_local_id(0), ly = get_local_id(1);
    int x0 = get_group_id(0) * RS4_W, y0 = get_group_id(1) * RS4_H, z = get_group_id(2);
    int yLast = min(y0 + RS4_H, tp.out_h) - 1;
    int rb = max(KI[tp.k_off + y0], 0);
    int re = min(KI[tp.k_off + yLast] + RS4_TY - 1, tp.in_h - 1);
    int count = re - rb + 1;
    int x = x0 + lx;
    global const ushort* plane = S + tp.a_off + z * tp.in_w * tp.in_h;
    if (x < tp.out_w) {
        int f = KI[x];
        for (int r = ly; r < count; r += RS4_H) {
            global const ushort* src = plane + (rb + r) * tp.in_w;
            float acc = 0.0f;
            for (int j = 0; j < RS4_TX; ++j)
                acc = fma(KW[tp.p_off + j * tp.out_w + x], (float)src[clamp(f + j, 0, tp.in_w - 1)], acc);
            hv[r * RS4_W + lx] = acc;
        }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    int y = y0 + ly;
    if (x >= tp.out_w || y >= tp.out_h) return;
    global const float* w = KW + tp.w_off + y * RS4_TY;
    int f = KI[tp.k_off + y];
    float acc = 0.0f;
    for (int j = 0; j < RS4_TY; ++j) acc = fma(w[j], hv[(clamp(f + j, 0, tp.in_h - 1) - rb) * RS4_W + lx], acc);
    S[tp.o_off + z * tp.out_w * tp.out_h + y * tp.out_w + x] = tg_sample(acc);
}
)CL";

// A float literal of OpenCL C: hexadecimal, so exact and free of the locale's
// decimal separator.
std::string hexFloat(float v) {
    // More room than a float needs in this form: the largest finite value is written as
    // 1.fffffep+127, 13 characters, so the conversion cannot run out of space.
    char buf[48];
    // Reading the sign bit instead of comparing with zero keeps the sign of −0.0 as well: it
    // becomes -0x0p+0f, where a test for v < 0 would have dropped the minus.
    const bool negative = std::signbit(v);
    // The hex format of to_chars gives the shortest digits that read back as the same float, and
    // it writes no 0x. The magnitude is converted alone because the minus has to stand before that
    // prefix: −1.5 yields 1.8p+0 here, and the sign is added afterwards. Infinities and NaNs would
    // come out as words that are no literal, so v must be finite.
    const auto r = std::to_chars(buf, buf + sizeof buf, negative ? -v : v, std::chars_format::hex);
    // to_chars does not end its output with a NUL, so r.ptr marks where the digits stop. The f
    // suffix makes the literal single precision; without it OpenCL C may take it as a double, and
    // an expression using it could be evaluated in double precision and round differently from the
    // codec. So −1.5 ends as -0x1.8p+0f and 0.5 as 0x1p-1f.
    return std::string(negative ? "-0x" : "0x") + std::string(buf, r.ptr) + "f";
}

// Declares a table at program scope in the kernel text. v must point to at least n values, and n
// becomes the declared length, so it has to cover every index the kernels form; it must be at
// least 1, as an empty initialiser list is not valid in C99. The values 0.5 and −1.5 under the
// name T give "constant float T[2] = {0x1p-1f,-0x1.8p+0f,};".
void appendFloats(std::string& s, const char* name, const float* v, int n) {
    // OpenCL C 1.x allows variables at program scope in the constant address space alone, so the
    // qualifier is required and not just a hint that the table is read-only.
    s += "constant float " + std::string(name) + "[" + std::to_string(n) + "] = {";
    // The comma after the last element is legal in a C initialiser, so the final value needs no
    // special case. Exact literals matter here: an entry off by its last bit could change a filter
    // weight, and with it a rounded chroma sample that has to equal the processor's.
    for (int i = 0; i < n; ++i) s += hexFloat(v[i]) + ",";
    s += "};\n";
}

// The unsigned counterpart of appendFloats, used for bit patterns of floats. Keeping them as
// integers lets tg_aexpf compare them with as_uint and turn them back with as_float, so no
// conversion or rounding comes between the codec's table and the kernel. The same conditions hold:
// v has at least n values and n is at least 1.
void appendUints(std::string& s, const char* name, const uint32_t* v, int n) {
    s += "constant uint ";
    s += name;
    s += "[" + std::to_string(n) + "] = {";
    // The u suffix keeps the type uint for the whole 32-bit range. A plain decimal literal above
    // 2147483647 does not fit an int and would be typed long in OpenCL C, leaving the initialiser
    // to narrow it.
    for (int i = 0; i < n; ++i) s += std::to_string(v[i]) + "u,";
    // The line break is needed, not cosmetic: build() writes #define lines straight after the last
    // of these tables, and the preprocessor recognises # as a directive only when it is the first
    // token on its line.
    s += "};\n";
}

// Puts the main program together in order of dependence. tg_aexpf names the CNR_ tables and the
// macros C1H to P0L, so these precede kBody; kBody and kRs4 use TP and the tg_ helpers, so kCommon
// precedes both. kRs4 goes in twice, under two kernel names with different tile shapes. The text
// does not vary with the device: the choice between the two forms of tg_div rests on
// TG_DIV_DOUBLE, which has to be defined ahead of this text, as a build option does.
std::string build() {
    std::string s = "#pragma OPENCL FP_CONTRACT OFF\n";
    // tg_aexpf rounds its scaled argument to an integer n, takes the low seven bits as index j and
    // the rest as a power of two, which is why the table has 128 entries. For n = −200, j = −200 &
    // 127 = 56 and k = −200 >> 7 = −2, since −2 · 128 + 56 = −200; the entry is then multiplied by
    // 2^−2, built directly from exponent bits (−2 + 127) << 23. The masking keeps j within 0 to
    // 127 for negative n too.
    appendFloats(s, "CNR_SHI", tico::CNR_SHI, 128);
    // The low parts belonging to CNR_SHI, read at the same index j and scaled by the same power of
    // two. tg_aexpf carries each table value as a sum of two floats and folds the small part in
    // near the end, through tl and dl, so the final addition rounds once from a more precise sum.
    // Both tables must therefore keep the same length and order.
    appendFloats(s, "CNR_SLO", tico::CNR_SLO, 128);
    // After its arithmetic, tg_aexpf looks for the bits of −x among these keys and on a match
    // returns the CNR_EXC_V entry of the same index instead. The keys are thus bit patterns of the
    // positive exponent e, because the chroma kernels call tg_aexpf(-e). The count 5 is repeated
    // as a fixed loop bound in the kernel text, so a longer table here would not be searched to
    // its end unless that bound changed as well.
    appendUints(s, "CNR_EXC_K", tico::CNR_EXC_K, 5);
    // These are complete results and not corrections: as_float turns the matching entry into the
    // value returned, whatever the arithmetic gave. Their order has to follow CNR_EXC_K. The loop
    // does not stop at a match, so if a key stood in the table twice, the later entry would win.
    appendUints(s, "CNR_EXC_V", tico::CNR_EXC_V, 5);
    // C1H and C1L are the two parts of the factor that scales the argument. pl gathers the
    // rounding error of C1H * x plus the C1L share, and nf moves by one when the remainder passes
    // a half either way. With r the remainder, P1 the sum of P1H and P1L and P0 that of P0H and
    // P0L, the result is S · (1 + (P1 + P0 · r) · r), S being the table entry times its power of
    // two. Each pair has to come from the same source, or the parts no longer add up to one
    // constant.
    const float values[6] = {tico::C1H, tico::C1L, tico::P1H, tico::P1L, tico::P0H, tico::P0L};
    // Matched to values by position alone. If the two lists fell out of step, the kernels would
    // still build and give wrong weights without any error, so a constant has to be added, removed
    // or moved in both.
    const char* names[6] = {"C1H", "C1L", "P1H", "P1L", "P0H", "P0L"};
    // Macros suffice for single numbers, as they put the literal straight into the expression and
    // need no load from memory. The parentheses keep a negative constant a single operand wherever
    // it is used; −1.5 would read (-0x1.8p+0f).
    for (int i = 0; i < 6; ++i) s += "#define " + std::string(names[i]) + " (" + hexFloat(values[i]) + ")\n";
    // One TP serves every kernel that takes it, so a field's meaning depends on the kernel:
    // tp.taps is the horizontal tap count in the resample but the codestream copy's byte count in
    // dec_packet, and tp.flag picks the quantiser in dec_write but the data or sign pass in
    // dec_offsets. The struct arrives by value, so the host's layout must match. tg_nlt undoes
    // tg_xv on 0 to 16383: 5 becomes 80 − 131072 = −130992, and (−130992 + 131080) >> 4 = 5.
    // tg_ishift rounds halves away from zero: 8 to 1, −8 to −1.
    s += kCommon;
    // Buffers fix the order of the entropy kernels. enc_prep or enc_prep2 fills GT and Z4;
    // enc_packet reads them, as does enc_offsets, whose GO then feeds enc_write. In decoding,
    // dec_offsets with flag 0 gives DP, dec_count NZ, dec_offsets with flag 1 SP, and dec_write
    // reads DP and SP; dec_packet does it all in one pass. Packet kernels number their work-groups
    // so that 21 is precinct 21 >> 3 = 2, packet 21 & 7 = 5. Items past a packet's last group add
    // 0 to the scan instead of returning, because the whole work-group must reach tg_scan's
    // barriers.
    s += kBody;
    // No RS4_ macro is defined yet, so the guards in kRs4 choose rs_tile4 at 32 × 32 with the tap
    // counts read from tp. The source rows kept in hv run from the first output row's first tap to
    // the last one's last tap, cut to the plane, which needs KI to rise down the tile. They must
    // number at most 128: with KI rising by 2 per output row and 8 taps, 32 outputs span 31 · 2 +
    // 8 = 70.
    s += kRs4;
    // The same tiles 16 wide and 64 high.
    s += "#undef RS4_NAME\n#undef RS4_W\n#undef RS4_H\n#define RS4_NAME rs_tile5\n#define RS4_W 16\n#define RS4_H 64\n";
    // RS4_NAME is defined by now, so the first guard skips its block and RS4_TX and RS4_TY keep
    // the tp.taps and tp.n from the first copy; this one could not compile without it. Taller
    // tiles meet the 128-row limit sooner: with KI rising by 2 per output row and 8 taps, 64
    // outputs span 63 · 2 + 8 = 134 rows, too many, where 32 outputs span 70. The half width
    // brings hv from 16 KB down to 8 KB. Both shapes use 1024 work-items per group, which the
    // device must allow.
    s += kRs4;
    return s;
}

} // namespace

// Gives the caller a reference to one shared string, so repeated calls neither rebuild nor copy
// the text. It stays valid until static objects are destroyed at process exit; code that runs
// later than that must not use it.
const std::string& ticoKernelSource() {
    // A static local is initialised on the first call, and C++ makes other threads arriving
    // meanwhile wait for it, so no lock is needed here. If build() throws, for instance when
    // memory runs out, the string counts as not initialised and the next call tries again.
    static const std::string source = build();
    return source;
}

// Source of a program holding one kernel, rs_tile4s, the 32 × 32 tile with tx horizontal and ty
// vertical taps written in as numbers. The kernel no longer looks at tp.taps or tp.n, so it may
// run only on weights laid out for these counts: with ty = 8 the weights of output row y start at
// tp.w_off + 8 · y, and a table built for 6 taps would be read out of step. Each call builds a new
// string, so a caller that wants to reuse the text or the program has to keep it.
std::string ticoResampleSource(int tx, int ty) {
    return "#pragma OPENCL FP_CONTRACT OFF\n" + std::string(kCommon) + "#define RS4_NAME rs_tile4s\n#define RS4_TX " +
           std::to_string(tx) + "\n#define RS4_TY " + std::to_string(ty) + "\n" + kRs4;
}

} // namespace kq
