// Processor feature flags that choose the CRC-32C routine. Both words start
// at the base flag; nothing is probed until cpu_features_probe runs.
#pragma once

#include <cstdint>

enum cpu_feature : uint64_t {
    cpu_base = 1,
    cpu_sse2 = 2,
    cpu_ssse3 = 4,
    cpu_sse41 = 8,
    cpu_sse42 = 16,
    cpu_pclmul = 32,
    cpu_sha = 64,
    cpu_avx = 128,
    cpu_avx2 = 256,
};

extern uint64_t cpu_flags;
extern uint64_t cpu_flags_detected;

void cpu_features_probe();
void cpu_features_print();
void cpu_features_limit(uint64_t flag);
void cpu_features_restore();
