// XXH3-128 kernel for the avx2 instruction set (see xxh3_kernel.inc).
#define XXH3_KERNEL_NAME xxh3_kernel_avx2
#include "xxh3_kernel.inc"
