// Processor feature probe (CPUID) and the flag words read by the checksum
// routine selection.
#include "cpu-features.h"

#include <cpuid.h>

#include <cstdio>

// Turns CPUID results into flag bits held in two words: one that routine selection reads and that
// can be narrowed, and one that keeps the probe result so that narrowing can be undone. Changed
// flags reach the checksum code only when csum_select_implementations runs afterwards, so probe,
// limit or restore first and select last.
uint64_t cpu_flags = cpu_base;
uint64_t cpu_flags_detected = cpu_base;

void cpu_features_probe() {
    uint64_t flags = cpu_base;
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        if (d & bit_SSE2) flags |= cpu_sse2;
        if (c & bit_SSSE3) flags |= cpu_ssse3;
        if (c & bit_SSE4_1) flags |= cpu_sse41;
        if (c & bit_SSE4_2) flags |= cpu_sse42;
        if (c & bit_AVX) flags |= cpu_avx;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        if (b & bit_AVX2) flags |= cpu_avx2;
        if (b & (1u << 29)) flags |= cpu_sha;
    }
    cpu_flags = flags;
    cpu_flags_detected = flags;
}

void cpu_features_print() {
    static const struct {
        uint64_t flag;
        const char *name;
    } names[] = {{cpu_sse2, " SSE2"},     {cpu_ssse3, " SSSE3"}, {cpu_sse41, " SSE41"},
                 {cpu_sse42, " SSE42"},   {cpu_pclmul, " PCLMUL"}, {cpu_sha, " SHA"},
                 {cpu_avx, " AVX"},       {cpu_avx2, " AVX2"}};
    printf("CPU flags: 0x%lx\n", static_cast<unsigned long>(cpu_flags));
    printf("CPU features:");
    for (const auto &n : names)
        if (cpu_flags & n.flag) printf("%s", n.name);
    printf("\n");
}

void cpu_features_limit(uint64_t flag) {
    if (flag == 0) return;
    // Keeps the given flag and those below it: cpu_sse42 (16) gives mask 31, which drops AVX (128)
    // but leaves SSE2. Repeated calls can only narrow further.
    cpu_flags &= (flag << 1) - 1;
}

void cpu_features_restore() { cpu_flags = cpu_flags_detected; }
