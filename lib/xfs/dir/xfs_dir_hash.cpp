// The 32-bit name hash that orders every directory and attribute entry,
// and the hashes of "." and ".." computed once at start-up.
#include "xfs_dir.h"

uint32_t xfs_dot_hash;
uint32_t xfs_dotdot_hash;

static uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t xfs_da_name_hash(const uint8_t *name, int namelen) {
    uint32_t h = 0;
    for (; namelen >= 4; namelen -= 4, name += 4)
        h = (uint32_t(name[0]) << 21) ^ (uint32_t(name[1]) << 14) ^ (uint32_t(name[2]) << 7) ^
            name[3] ^ rol32(h, 28);
    switch (namelen) {
    case 3: return (uint32_t(name[0]) << 14) ^ (uint32_t(name[1]) << 7) ^ name[2] ^ rol32(h, 21);
    case 2: return (uint32_t(name[0]) << 7) ^ name[1] ^ rol32(h, 14);
    case 1: return name[0] ^ rol32(h, 7);
    default: return h;
    }
}

void xfs_dir_init_dot_hashes() {
    xfs_dot_hash = xfs_da_name_hash(reinterpret_cast<const uint8_t *>("."), 1);
    xfs_dotdot_hash = xfs_da_name_hash(reinterpret_cast<const uint8_t *>(".."), 2);
}
