#pragma once
// Hot loops have wide forms beside the portable ones: AVX2 + FMA for plane
// processing, AVX-512 (with VBMI and GFNI) for reading coded data. Both forms perform
// the same integer and IEEE operations in the same order, so they give the same bits;
// the wide form is taken when the processor has those instructions.
#if defined(__x86_64__)
#define TICO_SIMD 1
#define TICO_AVX2 __attribute__((target("avx2,fma")))
#define TICO_AVX512 __attribute__((target("avx2,fma,bmi,bmi2,popcnt,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,gfni")))
#include <immintrin.h>
#else
#define TICO_SIMD 0
#endif

namespace tico {

inline bool detectSimd() {
#if TICO_SIMD
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

inline bool detectAvx512() {
#if TICO_SIMD
    __builtin_cpu_init();
    return detectSimd() && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
#else
    return false;
#endif
}

// Whether the wide forms run; tests switch it off to compare them with the portable ones.
inline bool g_simd = detectSimd();
// The processor has the 512-bit forms' instructions (they run when g_simd is on too).
inline const bool kAvx512 = detectAvx512();

} // namespace tico
