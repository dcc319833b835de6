// Space maps: the header in a space-map object's bonus buffer and the walk
// over its entries (one-word ranges, two-word ranges with a vdev number,
// debug entries that carry the txg of the ranges after them). The entries
// are read one data block at a time, so each block is read and decompressed
// once, not once per word.
#include <cstdlib>
#include <cstring>

#include "zfs_reader.h"

int zfs_reader_spacemap_header(zfs_pool_handle *pool, const uint8_t *meta_dnode, uint64_t object,
                               uint8_t *dnode_buffer, uint64_t *out_length, uint64_t *out_allocated) {
    static uint8_t shared_dnode[zfs_dnode_bytes];
    uint8_t *dnode = dnode_buffer ? dnode_buffer : shared_dnode;
    if (zfs_reader_read_dnode(pool, meta_dnode, object, dnode) != 0) return -1;
    int bonus = zfs_dnode_bonus_offset(dnode);
    if (dnode[zfs_dn_bonustype] != zfs_bonus_space_map_header || bonus < 0 ||
        zfs_le16(dnode + zfs_dn_bonuslen) < zfs_sm_header_bytes)
        return -1;
    if (out_length) *out_length = zfs_le64(dnode + bonus + zfs_smh_length);
    if (out_allocated) *out_allocated = zfs_le64(dnode + bonus + zfs_smh_alloc);
    return 0;
}

namespace {
// The entries of one space map, read a data block at a time.
struct entry_reader {
    zfs_pool_handle *pool;
    const uint8_t *dnode;
    uint64_t length;
    uint64_t block_bytes;
    uint8_t *block;
    uint64_t block_start;  // byte offset of the block held, or UINT64_MAX
};
}  // namespace

static int read_word(entry_reader *r, uint64_t position, uint64_t *out) {
    uint64_t start = position - position % r->block_bytes;
    if (start != r->block_start) {
        uint64_t n = r->length - start < r->block_bytes ? r->length - start : r->block_bytes;
        r->block_start = UINT64_MAX;
        if (zfs_reader_read_object(r->pool, r->dnode, start, r->block, n) != 0) return -1;
        r->block_start = start;
    }
    *out = zfs_le64(r->block + (position - start));
    return 0;
}

static int walk_entries(entry_reader *r, uint64_t start, uint32_t shift, zfs_spacemap_callback callback,
                        void *cookie) {
    uint64_t txg = 0;
    for (uint64_t position = 0; r->length - position >= 8; position += 8) {
        uint64_t word;
        if (read_word(r, position, &word) != 0) return -1;
        if (!(word >> 63)) {
            uint64_t run = (word & 0x7FFF) + 1;
            int freed = (word >> 15) & 1;
            uint64_t offset = (word >> 16) & ((uint64_t(1) << 47) - 1);
            callback(!freed, (offset << shift) + start, run << shift, 0, txg, cookie);
        } else if (((word >> 62) & 1) == 0) {
            uint64_t debug_txg = word & ((uint64_t(1) << 50) - 1);
            if (debug_txg != 0) txg = debug_txg;
        } else {
            if (r->length - position < 16) return -1;
            uint64_t second;
            if (read_word(r, position + 8, &second) != 0) return -1;
            uint64_t vdev = word & 0xFFFFFF;
            uint64_t run = ((word >> 24) & ((uint64_t(1) << 36) - 1)) + 1;
            uint64_t offset = second & ~(uint64_t(1) << 63);
            int freed = int(second >> 63);
            callback(!freed, (offset << shift) + start, run << shift, vdev, txg, cookie);
            position += 8;
        }
    }
    return 0;
}

int zfs_reader_walk_spacemap(zfs_pool_handle *pool, const uint8_t *meta_dnode, uint64_t object, uint64_t start,
                             uint32_t shift, zfs_spacemap_callback callback, void *cookie, uint64_t *out_allocated) {
    uint8_t dnode[zfs_dnode_bytes];
    uint64_t length, allocated;
    if (zfs_reader_spacemap_header(pool, meta_dnode, object, dnode, &length, &allocated) != 0) return -1;
    if (out_allocated) *out_allocated = allocated;
    if (length > zfs_sm_max_length || shift > 63) return -1;
    if (length < 8) return 0;
    entry_reader reader{pool, dnode, length, zfs_dn_block_bytes(dnode), nullptr, UINT64_MAX};
    if (reader.block_bytes == 0) return -1;
    reader.block = static_cast<uint8_t *>(malloc(reader.block_bytes));
    if (!reader.block) return -1;
    int result = walk_entries(&reader, start, shift, callback, cookie);
    free(reader.block);
    return result;
}
