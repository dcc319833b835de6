// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the raw update used
// by name and back-reference hashes, and the routine selection. Until
// csum_select_implementations runs, the table-driven routine is used.
#pragma once

#include <cstdint>

// CRC-32C of the data continued from seed, no initial or final inversion.
uint32_t crc32c_extend(uint32_t seed, const void *data, uint32_t length);
uint32_t crc32c_table_update(uint32_t seed, const uint8_t *data, uint32_t length);
// Needs a processor with SSE4.2 (cpu_sse42).
uint32_t crc32c_sse42_update(uint32_t seed, const uint8_t *data, uint32_t length);
void csum_select_implementations();

inline uint32_t crc32c(uint32_t seed, const void *data, uint32_t length) { return crc32c_extend(seed, data, length); }
