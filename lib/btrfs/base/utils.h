// Small helpers shared by the library: the text form of a checksum, a
// process-wide 48-bit pseudo-random generator, a yes/no prompt and an
// environment flag test.
#pragma once

#include <cstdint>

// "0x" and two lower-case hex digits per checksum byte; out holds >= 67 bytes.
void csum_to_text(int csum_type, const uint8_t *csum, char *out);

void rand_seed_init();
void rand_seed_set(uint64_t seed);
int32_t rand_draw();
uint64_t rand_draw_u64();
uint32_t rand_draw_below(uint32_t bound);
uint32_t rand_draw_u32();
int rand_draw_int();
long rand_draw_long();

bool ask_yes_no(const char *question);
bool env_flag_is_set(const char *name);
