/*
 * Evaluates e^x for eight floats at once, repeating the scalar tg_aexpf step by step. Each lane is
 * split into a whole number n of 1/128 octaves and a remainder; the shared tables and an exponent
 * shift give 2^(n/128), and a float-float polynomial supplies the rest. Nothing here cuts off
 * arguments below kExpFloor, so a caller has to zero those lanes itself, as expWeight does for one
 * float.
 */
#pragma once
// The eight-lane form of the noise-reduction exponential.
#include "simd.hpp"
#include "tico_aexp.hpp"

namespace tico {

#if TICO_SIMD
// tg_aexpf on eight lanes, operation for operation. Lanes outside its range give
// unspecified values.
TICO_AVX2 inline __m256 tg_aexpf8(__m256 x) {
    const __m256 c1h = _mm256_set1_ps(C1H), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    const __m256 ph = _mm256_mul_ps(c1h, x);
    // The fused subtraction recovers what rounding ph lost; a separate multiply and subtract would
    // give zero.
    const __m256 pe = _mm256_fmsub_ps(c1h, x, ph);
    const __m256 pl = _mm256_fmadd_ps(_mm256_set1_ps(C1L), x, pe);
    __m256 nf = _mm256_round_ps(ph, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 a = _mm256_sub_ps(ph, nf);
    nf = _mm256_blendv_ps(nf, _mm256_add_ps(nf, one), _mm256_cmp_ps(_mm256_add_ps(a, pl), half, _CMP_GT_OQ));
    // Lanes the blend left alone get the same a again, so recomputing all eight matches the scalar
    // branches.
    a = _mm256_sub_ps(ph, nf);
    nf = _mm256_blendv_ps(nf, _mm256_sub_ps(nf, one),
                          _mm256_cmp_ps(_mm256_add_ps(a, pl), _mm256_set1_ps(-0.5f), _CMP_LT_OQ));
    a = _mm256_sub_ps(ph, nf);
    const __m256 rh = _mm256_add_ps(a, pl);
    const __m256 rl = _mm256_add_ps(_mm256_sub_ps(a, rh), pl);
    const __m256i n = _mm256_cvtps_epi32(nf);
    // The mask and the arithmetic shift also hold for negative n: x = -1 gives n = -185, so j = 71
    // and k = -2, and 71/128 - 2 = -185/128.
    const __m256i j = _mm256_and_si256(n, _mm256_set1_epi32(127));
    const __m256i k = _mm256_srai_epi32(n, 7);
    const __m256 pw = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
    const __m256 sh = _mm256_mul_ps(_mm256_i32gather_ps(CNR_SHI, j, 4), pw);
    const __m256 sl = _mm256_mul_ps(_mm256_i32gather_ps(CNR_SLO, j, 4), pw);
    const __m256 p0h = _mm256_set1_ps(P0H), p1h = _mm256_set1_ps(P1H);
    const __m256 mh = _mm256_mul_ps(p0h, rh);
    __m256 ml = _mm256_fmsub_ps(p0h, rh, mh);
    ml = _mm256_fmadd_ps(_mm256_set1_ps(P0L), rh, ml);
    ml = _mm256_fmadd_ps(p0h, rl, ml);
    const __m256 ph2 = _mm256_add_ps(p1h, mh);
    const __m256 pv = _mm256_add_ps(_mm256_sub_ps(p1h, ph2), mh);
    const __m256 pl2 = _mm256_add_ps(_mm256_add_ps(pv, ml), _mm256_set1_ps(P1L));
    const __m256 p_h = _mm256_add_ps(ph2, pl2);
    const __m256 p_l = _mm256_add_ps(_mm256_sub_ps(ph2, p_h), pl2);
    const __m256 qh = _mm256_mul_ps(p_h, rh);
    __m256 ql = _mm256_fmsub_ps(p_h, rh, qh);
    ql = _mm256_fmadd_ps(p_h, rl, ql);
    ql = _mm256_fmadd_ps(p_l, rh, ql);
    const __m256 th = _mm256_mul_ps(qh, sh);
    __m256 tl = _mm256_fmsub_ps(qh, sh, th);
    tl = _mm256_fmadd_ps(qh, sl, tl);
    tl = _mm256_fmadd_ps(ql, sh, tl);
    const __m256 dh = _mm256_add_ps(sh, th);
    __m256 dl = _mm256_add_ps(_mm256_sub_ps(sh, dh), th);
    dl = _mm256_add_ps(dl, _mm256_add_ps(sl, tl));
    __m256 f = _mm256_add_ps(dh, dl);
    // Flipping the sign bit turns a negative x into |x|, the form in which the pinned arguments
    // are stored.
    const __m256i ax = _mm256_castps_si256(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f)));
    for (int i = 0; i < 5; ++i) {
        const __m256 hit = _mm256_castsi256_ps(_mm256_cmpeq_epi32(ax, _mm256_set1_epi32(int32_t(CNR_EXC_K[i]))));
        f = _mm256_blendv_ps(f, _mm256_castsi256_ps(_mm256_set1_epi32(int32_t(CNR_EXC_V[i]))), hit);
    }
    return f;
}
#endif

} // namespace tico
