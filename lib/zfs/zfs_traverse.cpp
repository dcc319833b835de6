// Traversal of an object set: every block pointer reachable from the
// meta-dnode and from each allocated dnode, indirect blocks included, is
// handed to the callback. Embedded pointers and holes name no disk space and
// are not reported; the recursion stops at a fixed depth, and a pointer in an
// indirect block must be one level below that block: an indirect block that
// names itself (or a block of its own level) fails the walk, where the depth
// bound alone would let its pointers multiply into billions of reads.
#include <cstdlib>

#include "zfs_reader.h"

// parent_level is -1 for the pointers of a dnode.
static int zfs_reader_visit_bp(zfs_pool_handle *pool, const uint8_t *bp, int depth, int parent_level,
                               zfs_traverse_callback callback, void *cookie) {
    if (depth == zfs_traverse_max_depth) return 0;
    if (zfs_bp_is_embedded(bp) || zfs_dva_is_zero(bp, 0)) return 0;
    int level = int(zfs_bp_level(bp));
    if (parent_level >= 0 && level != parent_level - 1) return -1;
    callback(bp, cookie);
    if (level == 0) return 0;
    uint8_t *block;
    size_t size;
    if (zfs_reader_read_blkptr(pool, bp, &block, &size) != 0) return -1;
    int result = 0;
    for (size_t at = 0; at + zfs_blkptr_bytes <= size && result == 0; at += zfs_blkptr_bytes)
        result = zfs_reader_visit_bp(pool, block + at, depth + 1, level, callback, cookie);
    free(block);
    return result;
}

static int visit_dnode(zfs_pool_handle *pool, const uint8_t *dnode, zfs_traverse_callback callback, void *cookie) {
    int count = dnode[zfs_dn_nblkptr];
    if (count < 1 || count > zfs_dn_max_blkptr) return -1;
    for (int i = 0; i < count; i++)
        if (zfs_reader_visit_bp(pool, zfs_dn_bp(dnode, i), 0, -1, callback, cookie) != 0) return -1;
    return 0;
}

int zfs_reader_traverse(zfs_pool_handle *pool, const uint8_t *objset, size_t size, zfs_traverse_callback callback,
                        void *cookie) {
    if (size < zfs_dnode_bytes) return -1;
    const uint8_t *meta_dnode = objset;
    if (visit_dnode(pool, meta_dnode, callback, cookie) != 0) return -1;
    uint64_t block_bytes = zfs_dn_block_bytes(meta_dnode);
    uint64_t max_blkid = zfs_le64(meta_dnode + zfs_dn_maxblkid);
    if (block_bytes == 0 || max_blkid > 1048576) return -1;
    uint8_t *block = static_cast<uint8_t *>(malloc(block_bytes));
    if (!block) return -1;
    int result = 0;
    for (uint64_t blkid = 0; blkid <= max_blkid && result == 0; blkid++) {
        if (zfs_reader_read_object(pool, meta_dnode, blkid * block_bytes, block, block_bytes) != 0) {
            result = -1;
            break;
        }
        for (uint64_t at = 0; at + zfs_dnode_bytes <= block_bytes && result == 0; at += zfs_dnode_bytes)
            if (block[at + zfs_dn_type] != 0) result = visit_dnode(pool, block + at, callback, cookie);
    }
    free(block);
    return result;
}
