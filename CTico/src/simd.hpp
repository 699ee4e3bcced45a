#pragma once
// Hot loops have wide forms beside the portable ones: AVX2 + FMA for plane
// processing, the wavelet and coding, AVX-512 (with VBMI, VBMI2 and GFNI) for the wavelet
// and coding. Every
// form performs the same integer and IEEE operations in the same order, so they all
// give the same bits; the widest form the processor has is taken.
#if defined(__x86_64__)
#define TICO_SIMD 1
#define TICO_AVX2 __attribute__((target("avx2,fma")))
#define TICO_AVX512_ISA "avx2,fma,bmi,bmi2,lzcnt,popcnt,avx512f,avx512bw,avx512cd,avx512dq,avx512vl,avx512vbmi,avx512vbmi2,gfni"
// Loops the compiler vectorises there use the whole 512-bit registers.
#if defined(__clang__)
#define TICO_AVX512 __attribute__((target(TICO_AVX512_ISA), min_vector_width(512)))
#else
#define TICO_AVX512 __attribute__((target(TICO_AVX512_ISA ",prefer-vector-width=512")))
#endif
#include <cpuid.h>
#include <immintrin.h>
#else
#define TICO_SIMD 0
#endif

// Code compiled into each form: the portable one and the wide ones that inline it
// under their target.
#define TICO_INLINE [[gnu::always_inline]] inline

// Around 512-bit intrinsics: GCC 12 takes their deliberately undefined lanes for
// uninitialised uses.
#if defined(__clang__)
#define TICO_INTRINSICS_BEGIN
#define TICO_INTRINSICS_END
#else
#define TICO_INTRINSICS_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define TICO_INTRINSICS_END _Pragma("GCC diagnostic pop")
#endif

namespace tico {

// The forms of the hot loops, each a superset of the one before.
enum class Level : int { portable = 0, avx2 = 1, avx512 = 2 };

inline Level detectLevel() {
#if TICO_SIMD
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return Level::portable;
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT);
    const bool avx512 = lzcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                        __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                        __builtin_cpu_supports("gfni");
    return avx512 ? Level::avx512 : Level::avx2;
#else
    return Level::portable;
#endif
}

// The widest form this processor runs.
inline const Level kMaxLevel = detectLevel();
// The widest form in use; tests lower it to compare each form with the portable one.
inline Level g_level = kMaxLevel;

inline bool useAvx2() { return g_level >= Level::avx2; }
inline bool useAvx512() { return g_level >= Level::avx512; }

} // namespace tico
