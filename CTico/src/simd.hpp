#pragma once
// The hot loops of plane processing have an AVX2 + FMA form beside the portable one.
// Both forms perform the same IEEE operations in the same order, so they give the
// same bits; the wide form is taken when the processor has those instructions.
#if defined(__x86_64__)
#define TICO_SIMD 1
#define TICO_AVX2 __attribute__((target("avx2,fma")))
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

// Whether the wide forms run; tests switch it off to compare them with the portable ones.
inline bool g_simd = detectSimd();

} // namespace tico
