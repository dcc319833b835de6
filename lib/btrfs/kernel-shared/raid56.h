// RAID5/6 parity: P by XOR, Q as the Reed-Solomon syndrome over GF(2^8)
// (polynomial 0x11d, generator 2), and the rebuild of one or two lost
// stripes. A full stripe is an array of equally long buffers; RAID6 keeps
// data in 0..n-3, P in n-2 and Q in n-1. Lengths are multiples of 8.
#pragma once

#include <cstddef>
#include <cstdint>

void raid6_gen_pq(int n, size_t length, void **stripes);
int raid5_gen_result(int n, size_t stripe_length, int dest, void **stripes);
int raid6_recov_two_data(int n, size_t length, int a, int b, void **stripes);
int raid6_recov_data_p(int n, size_t length, int a, void **stripes);
// failed_b is -1 when only one stripe is lost (-1 for both: nothing lost).
int raid56_recover(int n, size_t stripe_length, uint64_t profile, int failed_a, int failed_b, void **stripes);

inline void raid6_gen_syndrome(int n, size_t length, void **stripes) { raid6_gen_pq(n, length, stripes); }
