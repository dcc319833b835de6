// The checker's walk of one file's node tree: the dispatcher by node kind,
// direct, indirect and double-indirect nodes, and the running check of the
// inode's cached extent. The walk record carries the file position across
// node boundaries, so every address is checked at its file offset. Depth is
// fixed by the node kinds (an inode's tree is at most three nodes deep).
#include "f2fs_fsck.h"

#include <cstdlib>

#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"
#include "mkquota.h"

// Recursion does the work: a node is loaded and sanity-checked, then handed to the routine for its
// kind, which comes back for each non-zero child id or, in a direct node, hands each address slot
// to the data-block check. The walk record's pgofs moves by one per slot and by a whole span for
// an absent or refused subtree, while blk_cnt gathers the blocks accepted so far. Repairs alter
// the node in memory and raise a changed flag, and the routine that owns the node writes it once
// its loop is over.
void track_extent_match(inode_walk_state *child, uint32_t blk_addr, int last) {
    // A length of zero means there is no extent to compare. The unmatched flag is sticky, so one
    // contradiction settles the matter for the rest of the file.
    if (child->ext_len == 0 || (child->state & FSCK_UNMATCHED_EXTENT)) return;
    bool mismatch;
    uint64_t fofs = child->ext_fofs, blk = child->ext_blk, len = child->ext_len, pgofs = child->pgofs;
    bool in_file_range = pgofs >= fofs && pgofs < fofs + len;
    if (child->state & FSCK_INLINE_INODE) {
        mismatch = true;
    } else if (last) {
        // The closing call asks whether the run reached its end: an extent of 4 blocks from 1000
        // must have left ext_last_blk at 1003. A run cut short leaves a smaller value, or zero.
        mismatch = child->ext_last_blk != uint32_t(blk + len - 1);
    } else if (blk_addr == NULL_ADDR || blk_addr == NEW_ADDR) {
        // A hole or a merely reserved block contradicts the extent if the extent claims that file
        // offset.
        mismatch = in_file_range;
    } else if (!in_file_range) {
        // Outside the extent's file range, a block from inside its block range would be mapped at
        // two offsets, so it counts as a mismatch.
        mismatch = blk_addr >= blk && blk_addr < blk + len;
    } else {
        bool placed = blk_addr == blk + pgofs - fofs;
        // With fofs 10, blk 1000 and len 4, offset 12 must hold 1002, and the block matched before
        // it must have been 1001. Zero in ext_last_blk means nothing has matched yet, which is
        // acceptable just at offset 10.
        bool continues = child->ext_last_blk == 0 ? pgofs == fofs : blk_addr == uint64_t(child->ext_last_blk) + 1;
        mismatch = !(placed && continues);
        if (!mismatch) child->ext_last_blk = blk_addr;
    }
    if (mismatch) child->state |= FSCK_UNMATCHED_EXTENT;
}

static uint32_t cluster_size(const f2fs_inode *inode) {
    uint8_t log = inode->extra.i_log_cluster_size;
    // Shifting a 32-bit value by 32 or more is undefined, so such a log yields 0. Callers test for
    // 0 before they use the size as a divisor.
    return log < 32 ? uint32_t(1) << log : 0;
}

// Cuts an address the check refused (or a misplaced cluster header).
static void cut_addr(le32 *slot, uint32_t nid, uint32_t idx, bool in_inode, bool *changed) {
    // Without repair the slot keeps its value and the changed flag stays as it was, so this
    // address gives no cause to rewrite the node.
    if (!c.fix_errors) return;
    slot->set(NULL_ADDR);
    *changed = true;
    if (in_inode) f2fs_fix_report("fsck_chk_inode_blk", __LINE__, " --> [0x%x] i_addr[%d] = 0\n", nid, int(idx));
    else f2fs_fix_report("fsck_chk_dnode_blk", __LINE__, " --> [0x%x] dn.addr[%d] = 0\n", nid, int(idx));
}

// Checks one address slot, inode or direct node alike, and returns the data check's result, or 0
// for holes and cluster headers. On entry child->pgofs must be the slot's file offset.
int fsck_chk_addr(f2fs_mount_info *sbi, f2fs_node *inode, uint32_t parent_nid, uint8_t parent_version,
                  uint32_t idx, le32 *slot, int ftype, uint32_t *blk_cnt, compr_count *cbc,
                  inode_walk_state *child, bool in_inode, bool *changed) {
    const f2fs_inode &i = inode->i;
    uint32_t blk_addr = slot->get();
    bool compressed = i.i_flags.get() & F2FS_COMPR_FL;
    bool released = i.i_inline & F2FS_COMPRESS_RELEASED;
    uint32_t cluster = cluster_size(&i);
    int ret = 0;
    // The extent is compared with the address as stored, before a cut or a move can replace it and
    // before pgofs advances.
    track_extent_match(child, blk_addr, 0);
    if (blk_addr == COMPRESS_ADDR) {
        // A cluster header counts as a block of the file; one placed off a
        // cluster boundary is dropped by the repair.
        if (compressed && cluster && child->pgofs % cluster == 0) {
            if (!released) {
                F2FS_FSCK(sbi)->found_valid_blocks++;
                (*blk_cnt)++;
                cbc->count++;
                cbc->header_offset = child->pgofs;
            }
        } else {
            cut_addr(slot, parent_nid, idx, in_inode, changed);
        }
    } else if (blk_addr != NULL_ADDR) {
        // With clusters of 4 and a header at offset 8, reserved slots at 9 to 11 join the cluster
        // count; at 12 the difference is 4 and the slot is left out.
        if (blk_addr == NEW_ADDR && !released && cluster && child->pgofs - cbc->header_offset < cluster)
            cbc->count++;
        int last = i.i_blocks.get() == *blk_cnt;
        // Cleared first, so that a non-zero value afterwards can come only from this call.
        child->moved_blk = 0;
        ret = fsck_chk_data_blk(sbi, i.i_flags.get() & F2FS_CASEFOLD_FL ? 1 : 0, blk_addr, child, last, ftype,
                                parent_nid, uint16_t(idx), parent_version, (i.i_advise & 0x04) ? 1 : 0);
        if (ret == 0) {
            (*blk_cnt)++;
            // Slots are visited in file order, so the last assignment leaves the highest offset
            // accepted with a real address. A reserved block has no address on disk yet and is
            // passed over.
            if (current_quota_type >= 0 && blk_addr != NEW_ADDR) quota_last_block[current_quota_type] = child->pgofs;
            if (child->moved_blk) {
                slot->set(child->moved_blk);
                child->moved_blk = 0;
                child->state |= FSCK_BLOCK_MOVED;
                *changed = true;
            }
        } else {
            cut_addr(slot, parent_nid, idx, in_inode, changed);
        }
    }
    // Holes and refused addresses advance the position too; otherwise every later slot would be
    // checked at the wrong offset.
    child->pgofs++;
    return ret;
}

// Results for single addresses are dropped and 0 is returned: a bad address costs its own slot,
// not the whole node.
int fsck_chk_dnode_blk(f2fs_mount_info *sbi, f2fs_node *inode, uint32_t nid, int ftype, f2fs_node *node_blk,
                       uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child, const f2fs_node_info *ni) {
    // For blocks below a direct node the recorded owner is that node's id, not the inode's number.
    child->owner_ino = nid;
    child->owner_parent_ino = inode->i.i_pino.get();
    uint32_t count = dnode_addr_count(&inode->i);
    bool changed = false;
    for (uint32_t idx = 0; idx < count; idx++)
        fsck_chk_addr(sbi, inode, nid, ni->version, idx, &node_blk->dn.addr[idx], ftype, blk_cnt, cbc, child, false,
                      &changed);
    if (changed && f2fs_dev_is_writable()) fsck_write_node_block(sbi, node_blk, "fsck_chk_dnode_blk", __LINE__);
    return 0;
}

// Children of an indirect (kind direct, span one direct node's addresses)
// or double-indirect node (kind indirect, span 1018 times that).
static void walk_children(f2fs_mount_info *sbi, f2fs_node *inode, int ftype, f2fs_node *node_blk, int child_kind,
                          uint32_t span, uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child) {
    readahead_child_nodes(sbi, node_blk);
    bool changed = false;
    for (uint32_t i = 0; i < NIDS_PER_BLOCK; i++) {
        uint32_t nid = node_blk->in.nid[i].get();
        if (nid == 0) {
            // An empty id stands for a hole as large as the subtree it could have held.
            child->pgofs += span;
            continue;
        }
        // Children of the double-indirect node are indirect nodes, each
        // followed by its own children in the numbering of node offsets.
        child->node_ofs = ofs_of_node(node_blk) + 1 + i * (child_kind == TYPE_INDIRECT_NODE ? NIDS_PER_BLOCK + 1 : 1);
        // On success the subtree has already counted its blocks and moved pgofs, so just the child
        // node's own block is added here.
        if (fsck_chk_node_blk(sbi, inode, nid, ftype, child_kind, blk_cnt, cbc, child) == 0) {
            (*blk_cnt)++;
            continue;
        }
        if (c.fix_errors) {
            node_blk->in.nid[i].set(0);
            changed = true;
            if (child_kind == TYPE_DIRECT_NODE)
                f2fs_fix_report("fsck_chk_idnode_blk", __LINE__, " --> Set indirect node 0x%x -> 0\n", i);
            else
                f2fs_fix_report("fsck_chk_didnode_blk", __LINE__, " --> Set double indirect node 0x%x -> 0\n", i);
        } else {
            f2fs_msg(0, "should delete in.nid[i] = 0;\n");
        }
        // A refused child failed before its walk began, so pgofs has not moved and the whole span
        // is still to be skipped, whether or not the id was cleared.
        child->pgofs += span;
    }
    if (changed && f2fs_dev_is_writable()) fsck_write_node_block(sbi, node_blk, "fsck_chk_idnode_blk", __LINE__);
}

int fsck_chk_idnode_blk(f2fs_mount_info *sbi, f2fs_node *inode, int ftype, f2fs_node *node_blk,
                        uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child) {
    walk_children(sbi, inode, ftype, node_blk, TYPE_DIRECT_NODE, dnode_addr_count(&inode->i), blk_cnt, cbc, child);
    return 0;
}

int fsck_chk_didnode_blk(f2fs_mount_info *sbi, f2fs_node *inode, int ftype, f2fs_node *node_blk,
                         uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child) {
    // With 1018 addresses in a direct node, one child here spans 1018 * 1018 = 1036324 file
    // blocks.
    walk_children(sbi, inode, ftype, node_blk, TYPE_INDIRECT_NODE, dnode_addr_count(&inode->i) * NIDS_PER_BLOCK,
                  blk_cnt, cbc, child);
    return 0;
}

// Returns -22 if the node itself is refused, before anything below it is walked, and 0 otherwise,
// even if addresses inside it were cut. The parent relies on this to decide between counting the
// child and clearing its id.
int fsck_chk_node_blk(f2fs_mount_info *sbi, f2fs_node *inode, uint32_t nid, int ftype, int ntype,
                      uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child) {
    auto *node_blk = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!node_blk) f2fs_assert_fail("fsck_chk_node_blk", __LINE__, "node_blk != NULL");
    f2fs_node_info ni;
    node_owner owner{inode ? inode->footer.ino.get() : 0, child ? child->node_ofs : 0, inode, false};
    // An inode is checked without an owner record, so ofs_fixed stays false for it and the write
    // at the end concerns the other kinds.
    if (sanity_check_owned_nid(sbi, nid, node_blk, ftype, ntype, &ni, ntype == TYPE_INODE ? nullptr : &owner) < 0) {
        free(node_blk);
        return -22;
    }
    switch (ntype) {
    case TYPE_INODE:
        fsck_chk_inode_blk(sbi, nid, ftype, node_blk, blk_cnt, cbc, &ni, child);
        // Usage is added after the walk, from the inode as the walk left it.
        quota_add_inode_usage(F2FS_FSCK(sbi)->quota_ctx, nid, &node_blk->i);
        break;
    case TYPE_DIRECT_NODE:
        f2fs_set_main_bitmap(sbi, ni.blk_addr, CURSEG_WARM_NODE);
        fsck_chk_dnode_blk(sbi, inode, nid, ftype, node_blk, blk_cnt, cbc, child, &ni);
        break;
    case TYPE_INDIRECT_NODE:
        f2fs_set_main_bitmap(sbi, ni.blk_addr, CURSEG_COLD_NODE);
        fsck_chk_idnode_blk(sbi, inode, ftype, node_blk, blk_cnt, cbc, child);
        break;
    case TYPE_DOUBLE_INDIRECT_NODE:
        f2fs_set_main_bitmap(sbi, ni.blk_addr, CURSEG_COLD_NODE);
        fsck_chk_didnode_blk(sbi, inode, ftype, node_blk, blk_cnt, cbc, child);
        break;
    default:
        f2fs_assert_fail("fsck_chk_node_blk", __LINE__, "0");
    }
    // (after the walk, which writes the node itself when it changed an
    // address: its new place is then this run's own)
    if (owner.ofs_fixed && f2fs_dev_is_writable()) fsck_write_node_block(sbi, node_blk, "fsck_chk_node_blk", __LINE__);
    free(node_blk);
    return 0;
}
