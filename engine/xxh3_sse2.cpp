// XXH3-128 kernel for the sse2 instruction set (see xxh3_kernel.inc).
#define XXH3_KERNEL_NAME xxh3_kernel_sse2
#include "xxh3_kernel.inc"

// Chooses on the first call and keeps that choice, testing the widest set first; AVX-512 needs
// both its F and BW parts, and SSE2 is the fallback.
const xxh3_kernel &xxh3_best_kernel() {
    static const xxh3_kernel &best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? xxh3_kernel_avx512()
                                     : __builtin_cpu_supports("avx2")  ? xxh3_kernel_avx2()
                                                                       : xxh3_kernel_sse2();
    return best;
}
