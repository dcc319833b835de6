// Small helpers shared by the library: the text form of a checksum, the key
// after a search path, a process-wide 48-bit pseudo-random generator, a
// yes/no prompt, an environment flag test and the profile check made when a
// filesystem is created.
#pragma once

#include <cstdint>

struct tree_path;
struct tree_key;

// "0x" and two lower-case hex digits per checksum byte; out holds >= 67 bytes.
void csum_to_text(int csum_type, const uint8_t *csum, char *out);
// 0 with the key after the path's position (leaf or lowest node level that
// has one), 1 when the path is at the tree's last key.
int path_next_key(const tree_path *path, tree_key *key);
inline int next_key_after_path(const tree_path *path, tree_key *key) { return path_next_key(path, key); }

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
// 0 allowed (maybe with warnings), 1 refused after an error.
int check_profiles_for_devices(uint64_t metadata_profile, uint64_t data_profile, uint64_t dev_count, bool mixed,
                               bool warn_dup);
