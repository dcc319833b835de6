// Item key hashes built on the raw CRC-32C update.
#include "hash.h"

#include "../base/crc32c.h"
#include "../base/endian.h"

// Both hashes return the raw CRC register widened to 64 bits, so the seeds are part of the key
// values.
uint64_t btrfs_name_hash(const void *name, uint32_t len) { return crc32c_extend(0xFFFFFFFE, name, len); }

uint64_t data_ref_hash(uint64_t root, uint64_t objectid, uint64_t offset) {
    uint8_t b[8];
    put_le64(b, root);
    uint32_t high = crc32c_extend(0xFFFFFFFF, b, 8);
    put_le64(b, objectid);
    uint32_t low = crc32c_extend(0xFFFFFFFF, b, 8);
    put_le64(b, offset);
    low = crc32c_extend(low, b, 8);
    // Bit 0 of high lands on bit 31 of low.
    return (uint64_t(high) << 31) ^ uint64_t(low);
}
