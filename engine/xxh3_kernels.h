// XXH3-128 streaming hashing built for several instruction sets; the fastest
// one the processor supports is chosen at run time. All produce the same
// digests (the algorithm is bit-exact across implementations).
#pragma once

#include <cstddef>
#include <cstdint>

struct xxh3_kernel {
    void *(*create)();
    void (*destroy)(void *state);
    void (*reset)(void *state);
    void (*update)(void *state, const void *data, size_t length);
    void (*digest)(const void *state, uint64_t *low, uint64_t *high);
};

const xxh3_kernel &xxh3_best_kernel();
const xxh3_kernel &xxh3_kernel_sse2();
const xxh3_kernel &xxh3_kernel_avx2();
const xxh3_kernel &xxh3_kernel_avx512();
