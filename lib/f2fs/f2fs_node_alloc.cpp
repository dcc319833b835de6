// Node ids, block allocation and the node path of a file block. Every node
// id and block address read from disk is checked before it names a table
// slot or a block to read. Blocks the last checkpoint still uses are never
// written over: write_node_block and prepare_data_write move them first.
#include "f2fs_node_alloc.h"

#include <ctime>
#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_crc.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "mkquota.h"

// Tells whether an address lies in the main area, end excluded. With a start of 5120 and 4
// segments of 512 blocks, 5120 to 7167 pass. The sum is made in 64 bits so that a large volume
// cannot wrap it. Address 0 and the placeholder 1 of the node and meta inodes lie below the area
// and fail.
bool is_main_blkaddr(const f2fs_mount_info *sbi, uint64_t blk_addr) {
    const f2fs_segment_manager *sm = SM_I(sbi);
    return blk_addr >= sm->main_blkaddr &&
           blk_addr < sm->main_blkaddr + (uint64_t(sm->main_seg_count) << sbi->log_blocks_per_seg);
}

// ---- Node ids ----

int f2fs_alloc_nid(f2fs_mount_info *sbi, uint32_t *nid) {
    // Hands out the lowest free id. The search starts at lowest_free_nid, below which no id is
    // free; f2fs_release_nid keeps that true by moving it back. The id is marked in memory only,
    // and gets its NAT entry later through update_nat_blkaddr.
    f2fs_node_manager *nm = NM_I(sbi);
    // Without a bitmap there is no telling which ids are free; f2fs_build_nid_bitmap has to run
    // first.
    if (!nm->nid_bitmap) return F2FS_EINVAL;
    uint32_t i = nm->lowest_free_nid;
    while (i < nm->max_nid) {
        // A full byte can be skipped only from its first bit. Starting at 13, the loop tests 13,
        // 14 and 15 one by one, and at 16 it may jump to 24 if byte 2 is 0xFF.
        if ((i & 7) == 0 && nm->nid_bitmap[i >> 3] == 0xFF) {
            i += 8;
            continue;
        }
        if (!f2fs_test_bit(i, nm->nid_bitmap)) break;
        i++;
    }
    // Running out of node ids is a full volume, not a broken one.
    if (i >= nm->max_nid) {
        c.allocation_failed = 1;
        return F2FS_ENOSPC;
    }
    f2fs_set_bit(i, nm->nid_bitmap);
    nm->lowest_free_nid = i + 1;
    *nid = i;
    return 0;
}

// Takes back an id from f2fs_alloc_nid, for instance when no block could be found for its node.
// The id must be in range and marked as taken, so releasing it twice trips the second assertion.
void f2fs_release_nid(f2fs_mount_info *sbi, uint32_t nid) {
    f2fs_node_manager *nm = NM_I(sbi);
    if (nid >= nm->max_nid) f2fs_assert_fail("f2fs_release_nid", 37, "nid < nm_i->max_nid");
    if (!f2fs_test_bit(nid, nm->nid_bitmap)) f2fs_assert_fail("f2fs_release_nid", 38, "f2fs_test_bit(nid, nm_i->nid_bitmap)");
    f2fs_clear_bit(nid, nm->nid_bitmap);
    // Without this the search would start above the freed id and pass it over.
    if (nid < nm->lowest_free_nid) nm->lowest_free_nid = nid;
}

// ---- Blocks ----

static bool is_node_type(int type) { return type >= CURSEG_HOT_NODE; }

// Prints the reason, records the failure in c.allocation_failed and returns the error code, so a
// caller can report and leave in one statement.
static int no_space(const char *what, int line) {
    f2fs_msg_always("[%s:%d] %s\n", "reserve_new_block", line, what);
    c.allocation_failed = 1;
    return F2FS_ENOSPC;
}

// Checks the limits before a block is added. The checker compares against the blocks and nodes it
// has found so far, other programs against the mounted volume's counts. A node must pass both
// tests: room for one more block and room for one more node.
static int space_for_new_block(f2fs_mount_info *sbi, int type) {
    if (c.func == FSCK) {
        const f2fs_check_state *fsck = F2FS_FSCK(sbi);
        if (fsck->found_valid_blocks >= sbi->user_block_count) return no_space("Not enough space", 36);
        if (is_node_type(type) && fsck->found_valid_nodes >= sbi->nid_capacity)
            return no_space("Not enough space for node block", 41);
        return 0;
    }
    if (sbi->valid_block_count >= sbi->user_block_count) return no_space("Not enough space", 47);
    if (is_node_type(type) && sbi->valid_node_count >= sbi->nid_capacity)
        return no_space("Not enough space for node block", 52);
    return 0;
}

// Marks a block as taken in each map that tracks it: the segment's entry, the saved map when two
// are kept, and the checker's bitmaps. Volume-wide counts are left to reserve_new_block, since a
// moved block must not raise them.
static void mark_block_used(f2fs_mount_info *sbi, uint64_t blkaddr, int type) {
    f2fs_segment_manager *sm = SM_I(sbi);
    uint32_t segno = GET_SEGNO(sbi, blkaddr);
    uint32_t offset = OFFSET_IN_SEG(sbi, blkaddr);
    f2fs_seg_entry *se = get_seg_entry(sbi, segno);
    // The first block taken in a segment ends its time as a free one. This has to be tested before
    // valid_blocks grows below. Current segments are left out of the adjustment.
    if (se->valid_blocks == 0 && sm->free_segments_known && !is_curseg(sbi, segno) && sm->free_segments)
        sm->free_segments--;
    se->type = uint8_t(type);
    // f2fs_set_bit returns the bit's former value, so the count rises only when the block was not
    // marked yet.
    if (!f2fs_set_bit(offset, se->valid_bits)) se->valid_blocks++;
    if (f2fs_two_map_mode(sbi)) {
        se->saved_type = uint8_t(type);
        if (!f2fs_set_bit(offset, se->saved_valid_bits)) se->saved_valid_blocks++;
    }
    if (c.func == FSCK) {
        f2fs_check_state *fsck = F2FS_FSCK(sbi);
        // The checker's bitmaps are indexed by block from the start of the main area, not by
        // volume address.
        uint64_t n = blkaddr - sm->main_blkaddr;
        if (fsck->main_area_bitmap) f2fs_set_bit(n, fsck->main_area_bitmap);
        if (fsck->sit_area_bitmap) f2fs_set_bit(n, fsck->sit_area_bitmap);
    }
    se->dirty = 1;
}

// Finds a free block and marks it as taken. `to` works both ways: NULL_ADDR on entry asks for an
// additional block, which is checked against the limits and counted; any other value means a
// replacement for a block already counted, so the totals stay as they are. The old block is not
// released here, so a caller that moves data must do that itself. On success `to` holds the new
// address.
int reserve_new_block(f2fs_mount_info *sbi, uint32_t *to, const f2fs_summary *sum, int type, bool is_inode) {
    f2fs_segment_manager *sm = SM_I(sbi);
    bool is_new = *to == NULL_ADDR;
    if (is_new) {
        int err = space_for_new_block(sbi, type);
        if (err) return err;
    }
    uint64_t blkaddr = sm->main_blkaddr;
    int left = 0;
    // Volumes with the read-only feature use one log for data and one for nodes. Nodes are
    // searched from the end of the main area towards the left, data from its start, so the two
    // grow towards each other.
    if (sbi->superblock->feature.get() & F2FS_FEATURE_RO) {
        if (is_node_type(type)) {
            type = CURSEG_HOT_NODE;
            blkaddr = sm->main_blkaddr + (uint64_t(MAIN_SEGS(sbi)) << sbi->log_blocks_per_seg);
            left = 1;
        } else if (type == CURSEG_WARM_DATA || type == CURSEG_COLD_DATA) {
            type = CURSEG_HOT_DATA;
        }
    }
    // The hint lets a search to the right begin where the last one of this type ended. Leftward
    // searches ignore it.
    uint64_t from = !left && sm->alloc_hint[type] > blkaddr ? sm->alloc_hint[type] : blkaddr;
    uint64_t found = from;
    int ret = find_next_free_block(sbi, &found, left, type, false);
    // A search that began at the hint has not seen the blocks before it, so it is repeated once
    // from the start of the area before the volume is called full.
    if (ret && from != blkaddr) {
        found = blkaddr;
        ret = find_next_free_block(sbi, &found, left, type, false);
    }
    // The search failing is a full volume: the caller is told so instead of
    // the program ending.
    if (ret) return no_space("Can't find free block", 73);
    BLKOFF_FROM_MAIN(sbi, found);
    mark_block_used(sbi, found, type);
    // The hint names the block just taken, whose bit is now set, so the next search finds it
    // occupied and goes on from there.
    if (!left) sm->alloc_hint[type] = found;
    if (is_new) {
        sbi->valid_block_count++;
        if (is_node_type(type)) {
            sbi->valid_node_count++;
            if (is_inode) sbi->valid_inode_count++;
        }
        if (c.func == FSCK) {
            f2fs_check_state *fsck = F2FS_FSCK(sbi);
            fsck->found_valid_blocks++;
            if (is_node_type(type)) {
                fsck->found_valid_nodes++;
                if (is_inode) fsck->found_valid_inodes++;
            }
        }
    }
    sbi->allocated_block_count++;
    *to = uint32_t(found);
    // The summary records the owner of the block, as node id and slot, so the owner can be found
    // from the block address alone.
    return update_sum_entry(sbi, uint32_t(found), sum);
}

// Keeps the inode's block count and the quota in step. A negative `delta` takes blocks away, hence
// the signed sum. Just the inode in memory changes, so the caller must see that it gets written.
void inode_blocks_add(f2fs_mount_info *sbi, f2fs_node *inode, int64_t delta) {
    inode->i.i_blocks.set(uint64_t(int64_t(inode->i.i_blocks.get()) + delta));
    quota_charge(sbi, inode, delta, 0);
}

// Builds the owner record for a block, taking the version from the node's current NAT entry. For
// an id with no entry yet, get_nat_entry yields zeros and the version is 0.
f2fs_summary summary_of(f2fs_mount_info *sbi, uint32_t nid, uint16_t ofs) {
    f2fs_node_info ni;
    get_nat_entry(sbi, nid, &ni);
    f2fs_summary sum;
    sum.nid.set(nid);
    sum.version = ni.version;
    sum.ofs_in_node.set(ofs);
    return sum;
}

// Node offsets number the inode's tree. 3 and 1022 are the two indirect nodes, each followed by
// its 1018 direct nodes, and 2041 is the double indirect one. From 2042 on each indirect node and
// its children take 1019 numbers: 2042 and 3061 are indirect, 2043 is direct. The attribute node's
// special offset is ruled out first, so it cannot be taken for one of these.
bool is_indirect_offset(uint32_t ofs) {
    if (ofs == XATTR_NODE_OFFSET) return false;
    return ofs == 3 || ofs == 1022 || ofs == 2041 || (ofs >= 2042 && (ofs - 2042) % 1019 == 0);
}

// The top four mode bits hold the file type. 0x41ED & 0xF000 gives 0x4000, a directory.
static bool is_dir_inode(const f2fs_inode *inode) { return (inode->i_mode.get() & 0xF000) == 0x4000; }

// Creates an empty node in memory for dn->nid, which the caller must have allocated, and gives it
// a block and a NAT entry. The node itself is not written to the device here. On success dn owns
// the buffer. A return of 0 means failure, with the code in sbi->write_error.
uint32_t new_node_block(f2fs_mount_info *sbi, dnode_of_data *dn, uint32_t ofs) {
    auto *node = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("new_node_block", 124, "node_blk");
    f2fs_node *inode = dn->inode_blk;
    bool dir = is_dir_inode(&inode->i);
    node->footer.nid.set(dn->nid);
    node->footer.ino.set(inode->footer.ino.get());
    node->footer.cp_ver.set(sbi->checkpoint->checkpoint_ver.get());
    // The node's place in the tree goes above the low flag bits. Bit 0 marks nodes of anything but
    // a directory; node_type_of reads it again when the node is moved.
    node->footer.flag.set((ofs << OFFSET_BIT_SHIFT) | (dir ? 0 : 1));

    int type = is_indirect_offset(ofs) ? CURSEG_COLD_NODE : dir ? CURSEG_HOT_NODE : CURSEG_WARM_NODE;
    if (sbi->superblock->feature.get() & F2FS_FEATURE_RO) type = CURSEG_HOT_NODE;
    f2fs_summary sum = summary_of(sbi, dn->nid, 0);
    uint32_t blkaddr = NULL_ADDR;
    int err = reserve_new_block(sbi, &blkaddr, &sum, type, ofs == 0);
    if (err == 0) err = update_nat_blkaddr(sbi, inode->footer.ino.get(), dn->nid, blkaddr);
    if (err) {
        sbi->write_error = err;
        free(node);
        return 0;
    }
    // Charged after both the block and the NAT entry succeeded, so a failed attempt leaves the
    // inode's count and the quota alone.
    inode_blocks_add(sbi, inode, 1);
    dn->node_blk = node;
    dn->node_blkaddr = blkaddr;
    dn->inode_dirty = 1;
    return blkaddr;
}

// ---- Reading and writing nodes ----

int read_node_block(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node) {
    // Each step is checked before the next relies on it: the id before the NAT lookup, the address
    // before the read, the footer before the content is used. `node` must have room for a whole
    // block, and may have been overwritten even when an error is returned.
    if (nid == 0 || nid >= NM_I(sbi)->max_nid) return F2FS_EINVAL;
    f2fs_node_info ni;
    get_nat_entry(sbi, nid, &ni);
    if (!is_main_blkaddr(sbi, ni.blk_addr)) return F2FS_EINVAL;
    if (dev_read_block(node, ni.blk_addr) < 0) return F2FS_EIO;
    // A stale or damaged NAT entry can lead to a valid block that belongs to another node; the id
    // in the footer reveals that.
    if (node->footer.nid.get() != nid) return F2FS_EINVAL;
    return 0;
}

// Node blocks of directories and inodes are hot, other direct nodes warm,
// indirect nodes cold (all hot on read-only-feature volumes).
static int node_type_of(const f2fs_mount_info *sbi, const f2fs_node *node) {
    if (sbi->superblock->feature.get() & F2FS_FEATURE_RO) return CURSEG_HOT_NODE;
    if (is_inode_block(node)) return CURSEG_HOT_NODE;
    if (is_indirect_offset(ofs_of_node(node))) return CURSEG_COLD_NODE;
    return (node->footer.flag.get() & 1) ? CURSEG_WARM_NODE : CURSEG_HOT_NODE;
}

// Writes a node back under the id in its footer, so the id must already have a NAT entry with a
// main-area address. The address may change on the way; callers that need it afterwards have to
// look it up again.
int write_node_block(f2fs_mount_info *sbi, f2fs_node *node) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    uint32_t nid = node->footer.nid.get();
    f2fs_node_info ni;
    get_nat_entry(sbi, nid, &ni);
    if (!is_main_blkaddr(sbi, ni.blk_addr)) return f2fs_writes_fail(sbi, F2FS_EINVAL, true);
    uint32_t addr = ni.blk_addr;
    // Blocks of the last checkpoint stay as they are, so that the volume can still be read from it
    // if the writes stop halfway. A block taken since then is simply overwritten.
    if (f2fs_block_committed(sbi, addr)) {
        f2fs_summary sum;
        sum.nid.set(nid);
        sum.version = ni.version;
        sum.ofs_in_node.set(0);
        uint32_t moved = addr;
        // `moved` starts as the old address, not NULL_ADDR, so the move does not count as an
        // additional node. The NAT is pointed at the new block before the old one is queued for
        // release. Passing inode number 0 to update_nat_blkaddr keeps the owner already stored.
        if ((err = reserve_new_block(sbi, &moved, &sum, node_type_of(sbi, node), is_inode_block(node))) != 0 ||
            (err = update_nat_blkaddr(sbi, 0, nid, moved)) != 0 ||
            (err = release_block_at_checkpoint(sbi, addr)) != 0)
            return f2fs_writes_fail(sbi, err, true);
        addr = moved;
    }
    node->footer.cp_ver.set(sbi->checkpoint->checkpoint_ver.get());
    int ret = is_inode_block(node) ? write_inode(node, addr) : dev_write_block(node, addr);
    if (ret < 0) return f2fs_writes_fail(sbi, F2FS_EIO, true);
    return 0;
}

// ---- The node path of a file block ----

uint32_t datablock_addr(const f2fs_node *node, uint32_t slot) {
    if (!node) f2fs_assert_fail("datablock_addr", 66, "node_page");
    // Address slots of an inode are counted from inode_addr_start, as other data may come before
    // them in the same array. A slot past the end of either kind of node reads as NULL_ADDR, the
    // same as a hole.
    if (is_inode_block(node)) {
        uint32_t start = inode_addr_start(&node->i);
        return start + slot < DEF_ADDRS_PER_INODE ? node->i.i_addr[start + slot].get() : NULL_ADDR;
    }
    return slot < ADDRS_PER_BLOCK ? node->dn.addr[slot].get() : NULL_ADDR;
}

// Stores dn->data_blkaddr in its slot and flags the block in memory that now has to be written.
// `ofs_in_node` must be a slot of this node, as get_dnode_of_data leaves it.
void set_data_blkaddr(dnode_of_data *dn) {
    f2fs_node *node = dn->node_blk;
    if (is_inode_block(node)) {
        node->i.i_addr[inode_addr_start(&node->i) + dn->ofs_in_node].set(dn->data_blkaddr);
        dn->inode_dirty = 1;
    } else {
        node->dn.addr[dn->ofs_in_node].set(dn->data_blkaddr);
        if (node == dn->inode_blk) dn->inode_dirty = 1;
        else dn->node_dirty = 1;
    }
}

// Number of address slots where dn stands. With no separate node loaded the inode's own slots are
// counted, otherwise those of a direct node.
uint32_t dnode_slot_count(const dnode_of_data *dn) {
    if (!dn->node_blk || dn->node_blk == dn->inode_blk) return inode_addr_count(&dn->inode_blk->i);
    return dnode_addr_count(&dn->inode_blk->i);
}

// Frees the node only when it is a buffer of its own; at level 0 node_blk is the inode, which
// belongs to the caller. Clearing the pointer makes a second call do nothing.
void put_dnode(dnode_of_data *dn) {
    if (dn->node_blk && dn->node_blk != dn->inode_blk) free(dn->node_blk);
    dn->node_blk = nullptr;
}

// Adds up what the tree can reach: the inode's slots, two direct nodes, two indirect nodes and one
// double indirect node. With 923 slots in the inode and 1018 per node that is 923 + 2036 + 2072648
// + 1054977832 = 1057053439 blocks.
uint64_t max_file_blocks(const f2fs_inode *inode) {
    uint64_t d = dnode_addr_count(inode);
    return inode_addr_count(inode) + 2 * d + 2 * d * NIDS_PER_BLOCK + d * NIDS_PER_BLOCK * NIDS_PER_BLOCK;
}

// The way from the inode to the slot of one file block. `level` is the number of nodes below the
// inode, 0 to 3, and array entries past it are not filled in.
struct node_path {
    int level;
    uint32_t offset[4];   // slot at each level (level 0: the inode's i_nid slot or address slot)
    uint32_t noffset[4];  // node offset of the node at each level
};

// Takes the ranges of the tree in order and subtracts each one the block lies beyond, so `b` is
// relative to the range being tested. Returns the level, or -1 past the last range. With 923 inode
// slots and 1018 per node, block 1000 leaves 77: slot 77 of the first direct node, at node offset
// 1.
static int get_node_path(const f2fs_inode *inode, uint32_t block, node_path *p) {
    const uint64_t direct_index = inode_addr_count(inode);
    const uint64_t direct_blks = dnode_addr_count(inode);
    const uint64_t dptrs = NIDS_PER_BLOCK;
    const uint64_t indirect_blks = direct_blks * dptrs;
    const uint64_t dindirect_blks = indirect_blks * dptrs;
    uint64_t b = block;
    p->noffset[0] = 0;
    if (b < direct_index) {
        p->offset[0] = uint32_t(b);
        return p->level = 0;
    }
    b -= direct_index;
    if (direct_blks == 0) return -1;
    for (uint32_t k = 0; k < 2; k++) {
        if (b < direct_blks) {
            p->offset[0] = NODE_DIR1_BLOCK + k;
            p->noffset[1] = 1 + k;
            p->offset[1] = uint32_t(b);
            return p->level = 1;
        }
        b -= direct_blks;
    }
    for (uint32_t k = 0; k < 2; k++) {
        if (b < indirect_blks) {
            p->offset[0] = NODE_IND1_BLOCK + k;
            // The first indirect node is at offset 3 and the second, after 1018 children, at 4 +
            // 1018 = 1022. Block 5000 with the sizes above leaves 2041 here: child 2041 / 1018 =
            // 2, at node offset 3 + 1 + 2 = 6, slot 5.
            p->noffset[1] = k == 0 ? 3 : 4 + uint32_t(dptrs);
            p->offset[1] = uint32_t(b / direct_blks);
            p->noffset[2] = p->noffset[1] + 1 + p->offset[1];
            p->offset[2] = uint32_t(b % direct_blks);
            return p->level = 2;
        }
        b -= indirect_blks;
    }
    if (b < dindirect_blks) {
        p->offset[0] = NODE_DIND_BLOCK;
        // The double indirect node is at 5 + 2 * 1018 = 2041. Each indirect node below it takes
        // 1019 offsets with its children. For offset[1] = 1 and offset[2] = 3 the nodes are at
        // 2042 + 1019 = 3061 and 3061 + 1 + 3 = 3065. These must agree with is_indirect_offset, or
        // new nodes would go to the wrong log.
        p->noffset[1] = 5 + uint32_t(dptrs) * 2;
        p->offset[1] = uint32_t(b / indirect_blks);
        p->noffset[2] = 6 + uint32_t(dptrs) * 2 + p->offset[1] * (uint32_t(dptrs) + 1);
        p->offset[2] = uint32_t((b / direct_blks) % dptrs);
        p->noffset[3] = 7 + uint32_t(dptrs) * 2 + p->offset[1] * (uint32_t(dptrs) + 1) + p->offset[2];
        p->offset[3] = uint32_t(b % direct_blks);
        return p->level = 3;
    }
    return -1;
}

// The node id slot `slot` of a parent at path level `level`.
static le32 *child_slot(f2fs_node *parent, int level, uint32_t slot) {
    return level == 0 ? &parent->i.i_nid[slot] : &parent->in.nid[slot];
}

// Walks from the inode to the node that holds the address of file block `index` and leaves the
// result in dn. With ALLOC_NODE missing nodes are created; otherwise a missing one gives -2, with
// dn describing a hole. On success put_dnode must release the node later. An index the tree cannot
// reach trips the assertion, so callers should stay below max_file_blocks.
int get_dnode_of_data(f2fs_mount_info *sbi, dnode_of_data *dn, uint32_t index, int mode) {
    f2fs_node *inode = dn->inode_blk;
    uint32_t ino = inode->footer.ino.get();
    node_path path;
    if (get_node_path(&inode->i, index, &path) < 0) f2fs_assert_fail("get_node_path", 237, "0");

    f2fs_node *parent = inode;
    uint32_t nid = ino;
    f2fs_node_info ni;
    // At level 0 the loop does not run, and the inode's own address becomes the result.
    get_nat_entry(sbi, ino, &ni);
    uint32_t blkaddr = ni.blk_addr;
    for (int i = 1; i <= path.level; i++) {
        le32 *slot = child_slot(parent, i - 1, path.offset[i - 1]);
        uint32_t child = slot->get();
        f2fs_node *node = nullptr;
        if (child == 0) {
            if (mode != ALLOC_NODE) {
                if (parent != inode) free(parent);
                dn->node_blk = nullptr;
                dn->nid = 0;
                dn->node_blkaddr = NULL_ADDR;
                dn->ofs_in_node = path.offset[path.level];
                dn->data_blkaddr = NULL_ADDR;
                return -2;
            }
            int err = f2fs_alloc_nid(sbi, &child);
            // new_node_block overwrites the node fields of the dnode it is given. A copy keeps dn
            // unchanged until the walk is complete; the inode's dirty flag is merged back below.
            dnode_of_data sub = *dn;
            sub.nid = child;
            if (err == 0 && new_node_block(sbi, &sub, path.noffset[i]) == 0) {
                // No block was found for the node, so its id goes back to the pool.
                f2fs_release_nid(sbi, child);
                err = sbi->write_error;
            }
            if (err) {
                if (parent != inode) free(parent);
                return err;
            }
            dn->inode_dirty |= sub.inode_dirty;
            node = sub.node_blk;
            blkaddr = sub.node_blkaddr;
            // The parent is linked to the child only after the child has a block and a NAT entry.
            // A changed inode is left for the caller to write, while any other parent is written
            // now because its buffer is freed at the end of this round.
            slot->set(child);
            if (parent == inode) {
                dn->inode_dirty = 1;
            } else if ((err = write_node_block(sbi, parent)) < 0) {
                free(parent);
                free(node);
                return err;
            }
        } else {
            node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
            if (!node) f2fs_assert_fail("get_dnode_of_data", 289, "dn->node_blk");
            int err = read_node_block(sbi, child, node);
            // A node of another inode, or of another place in this one's
            // tree, is not followed.
            if (err == 0 && (node->footer.ino.get() != ino || ofs_of_node(node) != path.noffset[i])) err = F2FS_EINVAL;
            if (err) {
                free(node);
                if (parent != inode) free(parent);
                return err;
            }
            get_nat_entry(sbi, child, &ni);
            blkaddr = ni.blk_addr;
        }
        // Intermediate nodes live for one step. The inode is spared because the caller owns it.
        if (parent != inode) free(parent);
        parent = node;
        nid = child;
    }
    dn->node_blk = parent;
    dn->nid = nid;
    dn->node_blkaddr = blkaddr;
    dn->ofs_in_node = path.offset[path.level];
    dn->data_blkaddr = datablock_addr(parent, dn->ofs_in_node);
    return 0;
}

// Gives the slot of dn a new block and clears the caller's buffer, which must hold F2FS_BLKSIZE
// bytes. The cleared data is not written here; that is up to the caller, as is writing the changed
// node or inode.
int new_data_block(f2fs_mount_info *sbi, void *block, dnode_of_data *dn, int type) {
    memset(block, 0, F2FS_BLKSIZE);
    if (sbi->superblock->feature.get() & F2FS_FEATURE_RO) type = CURSEG_HOT_DATA;
    f2fs_summary sum = summary_of(sbi, dn->nid, uint16_t(dn->ofs_in_node));
    uint32_t old = dn->data_blkaddr;
    uint32_t addr = old;
    int err = reserve_new_block(sbi, &addr, &sum, type, false);
    if (err) return err;
    // A slot holding NEW_ADDR was counted when it was reserved, so only a slot that was empty adds
    // to the inode's blocks and the quota.
    if (old == NULL_ADDR) inode_blocks_add(sbi, dn->inode_blk, 1);
    dn->inode_dirty = 1;
    dn->data_blkaddr = addr;
    set_data_blkaddr(dn);
    return 0;
}

// The inode's largest-extent record must not name a block that moved.
static void drop_extent_of(f2fs_node *inode, uint32_t old_addr, int *dirty) {
    f2fs_extent &ext = inode->i.i_ext;
    uint64_t start = ext.blk_addr.get(), len = ext.len.get();
    // A record with start 1000 and length 8 covers 1000 to 1007, so moving block 1003 empties it.
    // A length of 0 means there is no record to drop.
    if (len && start <= old_addr && old_addr < start + len) {
        ext.len.set(0);
        *dirty = 1;
    }
}

// Makes sure dn->data_blkaddr names a block that may be written. `old_addr` tells where the
// present content is, or NULL_ADDR if there is none. When the two differ, a caller that writes
// part of the block must read the rest from the old one. The node and inode are changed in memory
// and flagged for the caller to write.
int prepare_data_write(f2fs_mount_info *sbi, dnode_of_data *dn, int type, uint32_t *old_addr) {
    uint32_t addr = dn->data_blkaddr;
    *old_addr = NULL_ADDR;
    if (addr == NULL_ADDR || addr == NEW_ADDR) {
        // new_data_block insists on a buffer to clear; its content is not needed here.
        uint8_t scratch[F2FS_BLKSIZE];
        return new_data_block(sbi, scratch, dn, type);
    }
    if (!is_main_blkaddr(sbi, addr)) return F2FS_EINVAL;
    *old_addr = addr;
    // The last checkpoint does not use this block, so it can be written in place and both
    // addresses stay equal.
    if (!f2fs_block_committed(sbi, addr)) return 0;
    f2fs_summary sum = summary_of(sbi, dn->nid, uint16_t(dn->ofs_in_node));
    // Starting from the old address marks this as a replacement: block counts, i_blocks and quota
    // stay the same.
    uint32_t moved = addr;
    int err = reserve_new_block(sbi, &moved, &sum, type, false);
    if (err == 0) err = release_block_at_checkpoint(sbi, addr);
    if (err) return err;
    drop_extent_of(dn->inode_blk, addr, &dn->inode_dirty);
    dn->data_blkaddr = moved;
    set_data_blkaddr(dn);
    return 0;
}

// Changes one address slot of a node known by its id and writes the node at once. The old address
// is kept because the owner's extent record may cover it and then has to be dropped as well.
int update_data_blkaddr(f2fs_mount_info *sbi, uint32_t nid, uint16_t ofs_in_node, uint32_t newaddr) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("update_data_blkaddr", 2313, "node_blk");
    if ((err = read_node_block(sbi, nid, node)) < 0) {
        free(node);
        return err;
    }
    uint32_t old;
    if (is_inode_block(node)) {
        // The slot is counted from the start of the inode's addresses and checked against the
        // whole array, so an offset from damaged data cannot write past it.
        uint32_t slot = inode_addr_start(&node->i) + ofs_in_node;
        if (slot >= DEF_ADDRS_PER_INODE) {
            free(node);
            return F2FS_EINVAL;
        }
        old = node->i.i_addr[slot].get();
        node->i.i_addr[slot].set(newaddr);
    } else {
        if (ofs_in_node >= ADDRS_PER_BLOCK) {
            free(node);
            return F2FS_EINVAL;
        }
        old = node->dn.addr[ofs_in_node].get();
        node->dn.addr[ofs_in_node].set(newaddr);
    }
    if ((err = write_node_block(sbi, node)) == 0 && !is_inode_block(node)) {
        // The owner's extent record is looked at in its own block.
        uint32_t ino = node->footer.ino.get();
        // The node is already written, so its buffer is reused for the owning inode, whose number
        // was taken from the footer beforehand.
        if ((err = read_node_block(sbi, ino, node)) == 0) {
            int dirty = 0;
            drop_extent_of(node, old, &dirty);
            if (dirty) err = write_node_block(sbi, node);
        }
    } else if (err == 0) {
        // The node was the inode itself, so the record is in the buffer at hand. It is written
        // again only if the record was dropped.
        int dirty = 0;
        drop_extent_of(node, old, &dirty);
        if (dirty) err = write_node_block(sbi, node);
    }
    free(node);
    return err;
}

// Puts a fresh, empty inode under the id that the superblock names for this quota type. The id is
// kept, so the superblock needs no change. Only the inode is made; its address slots stay zero,
// and the quota data has to be written separately.
int f2fs_rebuild_qf_inode(f2fs_mount_info *sbi, int qtype) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    f2fs_super_block *sb = sbi->superblock;
    const f2fs_checkpoint *cp = sbi->checkpoint;
    uint32_t ino = sb->qf_ino[qtype].get();
    if (ino == 0 || ino >= NM_I(sbi)->max_nid) return F2FS_EINVAL;
    auto *node = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!node) {
        f2fs_msg(2, "\tError: Calloc Failed for raw_node!!!\n");
        return -12;
    }
    uint64_t cp_ver = cp->checkpoint_ver.get();
    // When the checkpoint has this flag, node footers carry its checksum in the upper 32 bits next
    // to the version.
    if (cp->ckpt_flags.get() & CP_CRC_RECOVERY_FLAG) cp_ver |= uint64_t(f2fs_checkpoint_crc(cp)) << 32;
    node->footer.nid.set(ino);
    node->footer.ino.set(ino);
    node->footer.cp_ver.set(cp_ver);
    f2fs_inode &i = node->i;
    // A regular file, 0x8000, with mode 0600, which is 0x180.
    i.i_mode.set(0x8180);
    i.i_links.set(1);
    i.i_uid.set(c.owner_uid);
    i.i_gid.set(c.owner_gid);
    i.i_size.set(6144);
    // The inode's own block is the one counted, as there is no data yet.
    i.i_blocks.set(1);
    uint64_t now = uint64_t(time(nullptr));
    i.i_atime.set(now);
    i.i_ctime.set(now);
    i.i_mtime.set(now);
    i.i_flags.set(0x10);
    // Has to be set before the inode is written, since it decides where the address slots begin.
    if (c.features & F2FS_FEATURE_EXTRA_ATTR) {
        i.i_inline = F2FS_EXTRA_ATTR;
        i.extra.i_extra_isize.set(uint16_t(extra_inode_size()));
    }
    f2fs_summary sum = summary_of(sbi, ino, 0);
    // NULL_ADDR makes the reservation count one more block, node and inode.
    uint32_t blkaddr = NULL_ADDR;
    if ((err = reserve_new_block(sbi, &blkaddr, &sum, CURSEG_HOT_NODE, true)) != 0) {
        f2fs_msg(2, "\tError: Failed to reserve new block!\n");
        free(node);
        return err;
    }
    // The inode reaches the device before the NAT names its block, so a failed write leaves the
    // old NAT entry in place.
    if (write_inode(node, blkaddr) < 0) {
        f2fs_msg(2, "\tError: While rebuilding the quota inode to disk!\n");
        free(node);
        return f2fs_writes_fail(sbi, F2FS_EIO, true);
    }
    err = update_nat_blkaddr(sbi, ino, ino, blkaddr);
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    if (fsck && fsck->nat_area_bitmap && ino < fsck->nat_entry_count) f2fs_clear_bit(ino, fsck->nat_area_bitmap);
    // Marks the id as taken so that f2fs_alloc_nid cannot give it to another node. The bitmap must
    // have been built by now.
    f2fs_set_bit(ino, NM_I(sbi)->nid_bitmap);
    f2fs_msg(1, "[%s:%4d] Rebuild quota inode ([%3d] ino [0x%x]) at offset:0x%x\n", "f2fs_rebuild_qf_inode", 83,
             qtype, ino, blkaddr);
    free(node);
    return err;
}
