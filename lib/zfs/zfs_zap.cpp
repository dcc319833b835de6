// ZAP objects: micro ZAPs (64-byte entries in block 0) and fat ZAPs (a
// header block, then leaf blocks of 24-byte chunks whose names and values
// are chained through array chunks). Fat-ZAP integer values are big-endian.
// Chains are followed by index with a visit bound, so a looping chain ends.
#include <cstdlib>
#include <cstring>

#include "zfs_reader.h"

// Gathers `length` bytes from the array-chunk chain starting at `first`.
static int zfs_reader_chunk_copy(const uint8_t *chunks, uint64_t chunk_count, uint16_t first, size_t length,
                                 uint8_t *destination) {
    uint64_t index = first;
    // A valid chain visits each chunk at most once, so more visits than chunks means it has looped
    // back on itself.
    uint64_t visited = 0;
    size_t gathered = 0;
    while (gathered < length) {
        // The index is checked before it becomes a pointer. Meeting the end marker here means the
        // chain ran out before `length` bytes were gathered, which is an error; the link of the
        // last chunk needed is loaded below but never followed.
        if (index >= chunk_count || index == zfs_leaf_chain_end) return -1;
        if (++visited > chunk_count + 1) return -1;
        const uint8_t *chunk = chunks + index * zfs_leaf_chunk_bytes;
        if (chunk[0] != zfs_leaf_array) return -1;
        // A chunk is a type byte, the payload from byte 1 and the next index at bytes 22 and 23,
        // so a 30-byte name takes 21 bytes from its first chunk and 9 from its second.
        size_t take = length - gathered < zfs_leaf_array_bytes ? length - gathered : zfs_leaf_array_bytes;
        memcpy(destination + gathered, chunk + 1, take);
        gathered += take;
        index = zfs_le16(chunk + 22);
    }
    return 0;
}

static int zfs_reader_leaf_iterate(const uint8_t *leaf, uint64_t block_bytes, bool wide_keys,
                                   zfs_zap_callback callback, void *cookie) {
    // Between the leaf header and the chunks lies a hash table with one two-byte slot per 32 bytes
    // of block. A 16384-byte block has 512 slots, so its chunks begin 1024 bytes after the header.
    // The table is skipped because this walk visits every chunk in order.
    uint64_t chunks_at = zfs_leaf_header_bytes + (block_bytes / 32) * 2;
    if (block_bytes < chunks_at) return -1;
    // The check above keeps this unsigned subtraction from wrapping. A leaf without room for one
    // chunk counts as empty, not as an error.
    if (block_bytes - chunks_at < zfs_leaf_chunk_bytes) return 0;
    const uint8_t *chunks = leaf + chunks_at;
    uint64_t chunk_count = (block_bytes - chunks_at) / zfs_leaf_chunk_bytes;
    char name[zfs_zap_max_name_bytes + 1];
    for (uint64_t i = 0; i < chunk_count; i++) {
        const uint8_t *entry = chunks + i * zfs_leaf_chunk_bytes;
        if (entry[0] != zfs_leaf_entry) continue;
        // With wide keys the stored length counts 8-byte units, so a length of 3 means 24 bytes.
        uint32_t name_bytes = zfs_le16(entry + 6) * (wide_keys ? 8u : 1u);
        if (name_bytes < 1 || name_bytes > zfs_zap_max_name_bytes) continue;
        // A broken name chain costs this one entry; the rest of the leaf is still reported.
        if (zfs_reader_chunk_copy(chunks, chunk_count, zfs_le16(entry + 4), name_bytes,
                                  reinterpret_cast<uint8_t *>(name)) != 0)
            continue;
        // The stored count normally includes a NUL already; this extra one, for which the buffer
        // has a spare byte, ends a name that lacks it.
        name[name_bytes] = 0;
        uint64_t value = 0;
        int is_integer = 0;
        uint8_t int_bytes = entry[1];
        // Values that are not exactly one integer of these widths still reach the callback, with
        // value 0 and is_integer 0.
        if (zfs_le16(entry + 10) == 1 && (int_bytes == 1 || int_bytes == 2 || int_bytes == 4 || int_bytes == 8)) {
            // A big-endian integer of 1, 2, 4 or 8 bytes, read as the top
            // bytes of a zeroed 8-byte word.
            uint8_t raw[8] = {};
            if (zfs_reader_chunk_copy(chunks, chunk_count, zfs_le16(entry + 8), int_bytes, raw) != 0) continue;
            // For the two bytes 01 02 the word reads 0x0102000000000000, and shifting right by 48
            // gives 0x0102.
            value = zfs_be64(raw) >> (64 - 8 * int_bytes);
            is_integer = 1;
        }
        if (callback(name, name_bytes, value, is_integer, cookie) != 0) return 1;
    }
    return 0;
}

static int iterate_micro(const uint8_t *block, uint64_t block_bytes, zfs_zap_callback callback, void *cookie) {
    char name[zfs_mze_name_bytes + 1];
    // The first 64 bytes hold the block's own header, so entries start at the second slot.
    for (uint64_t at = zfs_mze_bytes; at + zfs_mze_bytes <= block_bytes; at += zfs_mze_bytes) {
        const uint8_t *entry = block + at;
        if (entry[zfs_mze_name_offset] == 0) continue;
        // A name may fill its field with no NUL, hence the bounded length and the larger local
        // buffer.
        size_t length = strnlen(reinterpret_cast<const char *>(entry + zfs_mze_name_offset), zfs_mze_name_bytes);
        memcpy(name, entry + zfs_mze_name_offset, length);
        name[length] = 0;
        // The value is little-endian here, unlike in a fat ZAP. The count adds the NUL so that
        // both kinds report names alike.
        if (callback(name, uint32_t(length + 1), zfs_le64(entry), 1, cookie) != 0) return 1;
    }
    return 0;
}

static int iterate_fat(zfs_pool_handle *pool, const uint8_t *zap_dnode, const uint8_t *header, uint64_t block_bytes,
                       zfs_zap_callback callback, void *cookie) {
    if (zfs_le64(header + 8) != zfs_zap_magic) return -1;
    // This is the first block number not yet in use, so leaves can only lie in blocks 1 to
    // free_block - 1.
    uint64_t free_block = zfs_le64(header + zfs_zap_freeblk);
    if (free_block > zfs_zap_max_blocks) return -1;
    if (free_block <= 1) return 0;
    bool wide_keys = zfs_le64(header + zfs_zap_flags) & 1;
    uint8_t *leaf = static_cast<uint8_t *>(malloc(block_bytes));
    if (!leaf) return -1;
    int result = 0;
    for (uint64_t block = 1; block < free_block && result == 0; block++) {
        // An unreadable block loses its entries only.
        if (zfs_reader_read_object(pool, zap_dnode, block * block_bytes, leaf, block_bytes) != 0) continue;
        // Blocks in this range that are not leaves, such as pointer-table blocks, are passed over.
        if (zfs_le64(leaf) != zfs_zbt_leaf || zfs_le32(leaf + zfs_leaf_magic_offset) != zfs_zap_leaf_magic) continue;
        result = zfs_reader_leaf_iterate(leaf, block_bytes, wide_keys, callback, cookie);
    }
    free(leaf);
    return result;
}

int zfs_reader_zap_iterate(zfs_pool_handle *pool, const uint8_t *zap_dnode, zfs_zap_callback callback, void *cookie) {
    uint64_t block_bytes = zfs_dn_block_bytes(zap_dnode);
    if (block_bytes == 0 || block_bytes > zfs_zap_max_block_bytes) return -1;
    uint8_t *block = static_cast<uint8_t *>(malloc(block_bytes));
    if (!block) return -1;
    // This stays -1 when block 0 cannot be read or has an unknown type. Otherwise 0 means the walk
    // reached its end and 1 means the callback stopped it.
    int result = -1;
    if (zfs_reader_read_object(pool, zap_dnode, 0, block, block_bytes) == 0) {
        uint64_t type = block_bytes >= 8 ? zfs_le64(block) : 0;
        if (type == zfs_zbt_micro)
            result = iterate_micro(block, block_bytes, callback, cookie);
        else if (type == zfs_zbt_header && block_bytes >= zfs_zap_flags + 8)
            result = iterate_fat(pool, zap_dnode, block, block_bytes, callback, cookie);
    }
    free(block);
    return result;
}

namespace {
// Carries the wanted name into the callback and the value back out to the lookup.
struct zap_match {
    const char *name;
    size_t name_bytes;
    uint64_t value;
};
}  // namespace

static int zfs_reader_zap_match(const char *name, uint32_t name_bytes, uint64_t value, int is_integer, void *cookie) {
    zap_match *match = static_cast<zap_match *>(cookie);
    if (!is_integer || name_bytes != match->name_bytes || memcmp(name, match->name, name_bytes) != 0) return 0;
    match->value = value;
    return 1;
}

int zfs_reader_zap_lookup(zfs_pool_handle *pool, const uint8_t *zap_dnode, const char *name, uint64_t *out) {
    // The length includes the NUL because the callback's count does, so "ab" cannot match the
    // start of "abc".
    zap_match match{name, strlen(name) + 1, 0};
    // Only 1 means a match. A full walk without one and a failed walk both give -1, and *out is
    // then left untouched.
    if (zfs_reader_zap_iterate(pool, zap_dnode, zfs_reader_zap_match, &match) != 1) return -1;
    *out = match.value;
    return 0;
}
