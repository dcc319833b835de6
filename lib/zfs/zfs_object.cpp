// Object data through a dnode's block-pointer tree, and dnodes by object
// number through the meta-dnode. Holes (all-zero pointers at any level) read
// as zeros. Every pointer index is checked against what the dnode or the
// indirect block really holds.
#include <cstdlib>
#include <cstring>

#include "zfs_reader.h"

int zfs_dnode_bonus_offset(const uint8_t *dnode) {
    size_t offset = zfs_dn_blkptr + zfs_blkptr_bytes * dnode[zfs_dn_nblkptr];
    size_t length = zfs_le16(dnode + zfs_dn_bonuslen);
    if (offset + length > zfs_dnode_bytes) return -1;
    return int(offset);
}

// Finds the level-0 pointer of data block `blkid`. 1 when the block is a
// hole somewhere on the way down, 0 with the pointer in `out`, -1 on failure.
static int find_data_bp(zfs_pool_handle *pool, const uint8_t *dnode, uint64_t blkid, uint8_t *out) {
    int levels = dnode[zfs_dn_nlevels];
    int nblkptr = dnode[zfs_dn_nblkptr];
    if (levels < 1 || levels > zfs_dn_max_levels) return -1;
    // Only three pointers fit in a 512-byte dnode; a larger count would
    // index past it.
    if (nblkptr < 1 || nblkptr > zfs_dn_max_blkptr) return -1;
    if (levels == 1) {
        if (blkid >= uint64_t(nblkptr)) return -1;
        memcpy(out, zfs_dn_bp(dnode, int(blkid)), zfs_blkptr_bytes);
        return 0;
    }
    int shift = dnode[zfs_dn_indblkshift];
    if (shift < 7 || shift > 31) return -1;  // at least one pointer per indirect block
    uint64_t per_block = (uint64_t(1) << shift) / zfs_blkptr_bytes;
    uint64_t index[zfs_dn_max_levels];
    uint64_t rest = blkid;
    for (int level = 0; level < levels - 1; level++) {
        index[level] = rest % per_block;
        rest /= per_block;
    }
    if (rest >= uint64_t(nblkptr)) return -1;
    uint8_t bp[zfs_blkptr_bytes];
    memcpy(bp, zfs_dn_bp(dnode, int(rest)), sizeof bp);
    for (int level = levels - 1; level >= 1; level--) {
        if (zfs_bp_is_embedded(bp)) return -1;
        if (zfs_dva_is_zero(bp, 0)) return 1;
        uint8_t *indirect;
        size_t size;
        if (zfs_reader_read_blkptr(pool, bp, &indirect, &size) != 0) return -1;
        uint64_t child = index[level - 1];
        if ((child + 1) * zfs_blkptr_bytes > size) {
            free(indirect);
            return -1;
        }
        memcpy(bp, indirect + child * zfs_blkptr_bytes, sizeof bp);
        free(indirect);
    }
    memcpy(out, bp, sizeof bp);
    return 0;
}

int zfs_reader_read_object(zfs_pool_handle *pool, const uint8_t *dnode, uint64_t offset, uint8_t *buffer,
                           uint64_t length) {
    uint64_t block_bytes = zfs_dn_block_bytes(dnode);
    if (length == 0) return 0;
    if (block_bytes == 0) return -1;
    while (length > 0) {
        uint64_t blkid = offset / block_bytes;
        uint64_t position = offset % block_bytes;
        uint64_t n = block_bytes - position < length ? block_bytes - position : length;
        uint8_t bp[zfs_blkptr_bytes];
        int found = find_data_bp(pool, dnode, blkid, bp);
        if (found < 0) return -1;
        if (found == 1 || (zfs_dva_is_zero(bp, 0) && !zfs_bp_is_embedded(bp))) {
            memset(buffer, 0, n);
        } else {
            uint8_t *data;
            size_t size;
            if (zfs_reader_read_blkptr(pool, bp, &data, &size) != 0) return -1;
            uint64_t available = size > position ? size - position : 0;
            uint64_t copied = available < n ? available : n;
            memcpy(buffer, data + position, copied);
            memset(buffer + copied, 0, n - copied);
            free(data);
        }
        buffer += n;
        offset += n;
        length -= n;
    }
    return 0;
}

int zfs_reader_read_dnode(zfs_pool_handle *pool, const uint8_t *meta_dnode, uint64_t object, uint8_t *out_dnode) {
    if (object > UINT64_MAX / zfs_dnode_bytes) return -1;
    if (zfs_reader_read_object(pool, meta_dnode, object * zfs_dnode_bytes, out_dnode, zfs_dnode_bytes) != 0) return -1;
    return out_dnode[zfs_dn_type] == 0 ? -1 : 0;
}

int zfs_reader_read_dnode_bonus(zfs_pool_handle *pool, const uint8_t *meta_dnode, uint64_t object,
                                uint8_t *out_dnode) {
    if (zfs_reader_read_dnode(pool, meta_dnode, object, out_dnode) != 0) return -1;
    if (zfs_le16(out_dnode + zfs_dn_bonuslen) == 0 || zfs_dnode_bonus_offset(out_dnode) < 0) return -1;
    return 0;
}
