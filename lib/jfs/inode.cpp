// JFS extent-tree lookups and inode access. An inode's extent tree maps
// logical blocks of its file to aggregate blocks; its root lies in the inode
// at byte 224, lower levels are 4096-byte nodes. The JFS module finds the
// block allocation map's pages through here.
#include "jfs_disk.h"

#include <cstring>

// Turns a logical block of a file, or an inode number, into a byte address on the aggregate.
// ujfs_xtree_lookup walks the tree from the root in the inode and returns a block number;
// ujfs_rwdaddr scales that to bytes and prints a diagnostic on failure. ujfs_inode_rw uses both
// fixed positions and this lookup to find an inode, then transfers its 512 bytes. Aggregate inode
// 16 serves as the map for ordinary inodes, so it is read from the fixed table first.
static constexpr int node_flags_offset = 0x10;
static constexpr int node_next_slot_offset = 0x12;
// Slots 0 and 1 hold the node header, so entries start at byte 32 and an empty node has next slot
// 2.
static constexpr int xtree_first_slot = 2;
static constexpr int iag_extents_offset = 3072;
static constexpr int iag_extent_count = 128;
static constexpr int inodes_per_extent = 32;
static constexpr uint32_t max_aggregate_inode = 31;

static int read_node_directly(FILE *stream, int64_t byte_address, uint8_t *node, void *) {
    return ujfs_rw_diskblocks(stream, byte_address, ujfs_page_bytes, node, 0);
}

ujfs_xtree_result ujfs_xtree_lookup(FILE *stream, const uint8_t *inode, int64_t logical_block, int32_t block_size,
                                    ujfs_node_reader read_node, void *context) {
    if (!read_node) read_node = read_node_directly;
    uint8_t node[ujfs_page_bytes];
    const uint8_t *page = inode + ujfs_xtree_root_offset;
    int max_slots = ujfs_xtree_root_slots;
    for (int depth = 0;; depth++) {
        // The root is depth 0, so at most 16 levels below it are searched before the tree counts
        // as corrupt.
        if (depth > ujfs_xtree_max_depth) return {ujfs_err_corrupt, 0, 0};
        uint8_t flags = page[node_flags_offset];
        // The count is signed: 0xFFFF becomes -1 and fails the lower bound instead of passing as a
        // large slot number.
        int next_slot = int16_t(ujfs_le16(page + node_next_slot_offset));
        // Every slot the search may touch must lie inside this node.
        if (next_slot < xtree_first_slot || next_slot > max_slots) return {ujfs_err_corrupt, 0, 0};
        int lo = xtree_first_slot, n = next_slot - xtree_first_slot;
        const uint8_t *found = nullptr;
        // Candidates are slots lo to lo + n - 1. With entries covering blocks 0-9, 10-19 and 20-29
        // in slots 2 to 4, block 25 tries slot 3, moves to lo 4 with n 1, and hits slot 4.
        while (n > 0) {
            int mid = lo + n / 2;
            ujfs_xad x = ujfs_decode_xad(page + ujfs_xtree_slot_bytes * mid);
            if (logical_block >= x.offset + x.length) {
                lo = mid + 1;
                n = (n - 1) / 2;
            } else if (logical_block >= x.offset) {
                found = page + ujfs_xtree_slot_bytes * mid;
                break;
            } else {
                n = n / 2;
            }
        }
        const uint8_t *child;
        if (found) {
            ujfs_xad x = ujfs_decode_xad(found);
            // Offsets within an extent carry over: an entry with offset 10 and address 500 maps
            // block 13 to 503.
            if (flags & ujfs_bt_leaf) return {0, 0, x.address + logical_block - x.offset};
            child = found;
        } else {
            // An internal node's entry covers keys from its offset up to the
            // next entry's; a key below the first entry is not in the tree.
            if (!(flags & ujfs_bt_internal) || lo - 1 < xtree_first_slot) return {ujfs_err_not_mapped, 0, 0};
            // After a miss lo is the first entry that starts beyond the block, so lo - 1 is the
            // last one starting at or before it.
            child = page + ujfs_xtree_slot_bytes * (lo - 1);
        }
        // Below the root, child points into node, the very buffer this read overwrites. The
        // address is decoded as an argument, before the call, and child must not be used after it.
        int rc = read_node(stream, ujfs_decode_xad(child).address * block_size, node, context);
        if (rc != 0) return {rc, 1, 0};
        page = node;
        max_slots = ujfs_xtree_node_slots;
    }
}

int ujfs_rwdaddr(FILE *stream, int64_t *byte_address, const uint8_t *inode, int64_t logical_block, int mode,
                 int32_t block_size) {
    ujfs_xtree_result r = ujfs_xtree_lookup(stream, inode, logical_block, block_size, nullptr, nullptr);
    if (r.code == 0) {
        *byte_address = r.block * block_size;
        return 0;
    }
    if (r.read_failed)
        fprintf(stderr, "Internal error: %s(%d): Error reading btree node\n", "inode.cpp", __LINE__);
    else if (r.code == ujfs_err_corrupt)
        fprintf(stderr, "Internal error: %s(%d): Damaged btree while looking up block %lld\n", "inode.cpp", __LINE__,
                (long long)logical_block);
    else
        fprintf(stderr, "Internal error: %s(%d): Block %lld not found!\n", "inode.cpp", __LINE__,
                (long long)logical_block);
    return r.code;
}

int ujfs_inode_rw(FILE *stream, uint8_t *buffer, uint32_t inode_number, int mode, int32_t block_size,
                  uint32_t map_inode) {
    int64_t address;
    if (map_inode == 1) {
        if (inode_number > max_aggregate_inode) {
            fprintf(stderr, "Internal error: %s(%d): Aggregate inode out of range (%d)\n", "inode.cpp", __LINE__,
                    int(inode_number));
            return ujfs_err_aggr_range;
        }
        address = ujfs_aggr_inode_table + int64_t(ujfs_inode_bytes) * inode_number;
    } else if (map_inode == 16) {
        // Guards the division below: a block size of 0 would divide by zero, and one above 4096
        // would make the blocks per page 0.
        if (!ujfs_pow2_in_range(uint32_t(block_size), 512, ujfs_page_bytes)) return ujfs_err_inval;
        uint8_t map[ujfs_inode_bytes];
        int rc = ujfs_rw_diskblocks(stream, ujfs_aggr_inode_table + int64_t(ujfs_inode_bytes) * 16, ujfs_inode_bytes,
                                    map, 0);
        if (rc != 0) return rc;
        int64_t iag_byte;
        // Each map page covers 4096 inodes, and the page at the start of the file is skipped.
        // Inode 5000 with 1024-byte blocks lies in page 2, which starts at logical block 2 * 4 =
        // 8.
        int64_t logical = (int64_t(inode_number) / 4096 + 1) * (ujfs_page_bytes / block_size);
        rc = ujfs_rwdaddr(stream, &iag_byte, map, logical, 0, block_size);
        if (rc != 0) return rc;
        uint8_t iag[ujfs_page_bytes];
        rc = ujfs_rw_diskblocks(stream, iag_byte, ujfs_page_bytes, iag, 0);
        if (rc != 0) return rc;
        // Inode 5000 is in extent 156, which is descriptor 156 % 128 = 28 of its page, and is
        // inode 5000 % 32 = 8 within that extent, 4096 bytes in.
        int k = int((inode_number / inodes_per_extent) % iag_extent_count);
        ujfs_extent e = ujfs_decode_pxd(iag + iag_extents_offset + 8 * k);
        // An extent never allocated holds no inodes: do not touch block 0.
        if (e.length == 0) return ujfs_err_not_mapped;
        address = int64_t(e.address) * block_size + int64_t(ujfs_inode_bytes) * (inode_number % inodes_per_extent);
    } else {
        fprintf(stderr, "Internal error: %s(%d): Bad map inode number (%d)\n", "inode.cpp", __LINE__, int(map_inode));
        return ujfs_err_inval;
    }
    // The caller's mode applies to this transfer alone; the map lookups before it only read.
    return ujfs_rw_diskblocks(stream, address, ujfs_inode_bytes, buffer, mode);
}
