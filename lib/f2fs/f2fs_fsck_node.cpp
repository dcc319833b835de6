// The checker's per-block primitives: a node id checked against the NAT,
// the node's footer and its segment summary; a data address checked
// against its summary; every accounted block recorded in the main-area
// bitmap with its segment's type. Addresses from the volume are tested
// against the main area before they index a bitmap or a segment entry.
#include "f2fs_fsck.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"

void f2fs_fix_report(const char *function, int line, const char *format, ...) {
    if (c.debug_level < 0 || c.layout_mode || c.file_map_mode) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    f2fs_msg(0, "[FIX] (%s:%4d) %s", function, line, text);
}

uint32_t fsck_nid_limit(const f2fs_mount_info *sbi) {
    uint64_t limit = (uint64_t(sbi->superblock->segment_count_nat.get()) << (sbi->log_blocks_per_seg - 1)) *
                     NAT_ENTRY_PER_BLOCK;
    // The checker's NAT copy and bitmap hold the entries of whole NAT
    // segment pairs: an odd NAT segment count would put the limit past them.
    const f2fs_check_state *fsck = F2FS_FSCK(sbi);
    if (fsck && fsck->nat_entry_count < limit) limit = fsck->nat_entry_count;
    if (NM_I(sbi) && NM_I(sbi)->max_nid < limit) limit = NM_I(sbi)->max_nid;
    return uint32_t(limit);
}

bool is_valid_blk_addr(const f2fs_mount_info *sbi, uint32_t blk_addr) {
    if (blk_addr == NULL_ADDR || blk_addr == NEW_ADDR) return true;
    // Blocks past the last main segment (a volume's tail) have no segment
    // entry and no bit in the checker's bitmaps.
    const f2fs_segment_manager *sm = SM_I(sbi);
    uint64_t main_end = sm->main_blkaddr + (uint64_t(sm->main_seg_count) << sbi->log_blocks_per_seg);
    if (blk_addr >= sbi->superblock->block_count.get() || blk_addr < sm->main_blkaddr || blk_addr >= main_end) {
        f2fs_msg(1, "[%s:%4d] block addr [0x%x]\n", "IS_VALID_BLK_ADDR", __LINE__, blk_addr);
        return false;
    }
    return true;
}

static bool test_main_bitmap(const f2fs_mount_info *sbi, uint32_t blk_addr) {
    return f2fs_test_bit(BLKOFF_FROM_MAIN(sbi, blk_addr), F2FS_FSCK(sbi)->main_area_bitmap);
}

static bool test_sit_bitmap(const f2fs_mount_info *sbi, uint32_t blk_addr) {
    return f2fs_test_bit(BLKOFF_FROM_MAIN(sbi, blk_addr), F2FS_FSCK(sbi)->sit_area_bitmap);
}

static bool is_data_seg_type(int type) { return type >= CURSEG_HOT_DATA && type <= CURSEG_COLD_DATA; }

int f2fs_set_main_bitmap(f2fs_mount_info *sbi, uint32_t blk_addr, int type) {
    uint32_t segno = GET_SEGNO(sbi, blk_addr);
    f2fs_seg_entry *se = get_seg_entry(sbi, segno);
    bool wrong = se->type >= NR_CURSEG_TYPE || is_data_seg_type(se->type) != is_data_seg_type(type);
    if (wrong) {
        f2fs_msg(1, "[%s:%4d] Wrong segment type [0x%x] %x -> %x\n", "f2fs_set_main_bitmap", __LINE__, segno,
                 se->type, type);
        se->type = uint8_t(type);
    }
    return f2fs_set_bit(BLKOFF_FROM_MAIN(sbi, blk_addr), F2FS_FSCK(sbi)->main_area_bitmap);
}

int set_sit_area_bit(f2fs_mount_info *sbi, uint32_t blk_addr) {
    return f2fs_set_bit(BLKOFF_FROM_MAIN(sbi, blk_addr), F2FS_FSCK(sbi)->sit_area_bitmap);
}

void readahead_node_block(f2fs_mount_info *sbi, uint32_t nid) {
    if (nid == 0 || nid >= fsck_nid_limit(sbi)) return;
    f2fs_node_info ni;
    get_nat_entry(sbi, nid, &ni);
    // Addresses 0 and NEW_ADDR pass the address test but name no block.
    if (is_valid_blk_addr(sbi, ni.blk_addr) && ni.blk_addr != NULL_ADDR && ni.blk_addr != NEW_ADDR)
        dev_readahead_block(ni.blk_addr);
}

void readahead_child_nodes(f2fs_mount_info *sbi, const f2fs_node *node_blk) {
    for (uint32_t i = 0; i < NIDS_PER_BLOCK; i++) readahead_node_block(sbi, node_blk->in.nid[i].get());
}

// Owned summary blocks (read from disk) are freed by the caller; those of
// current segments stay with the segment manager.
static void put_sum_block(f2fs_summary_block *sum, int kind) {
    if (kind == 0 || kind == 2 || kind == 4) free(sum);
}

static bool is_node_seg_type(int type) { return type >= CURSEG_HOT_NODE && type <= CURSEG_COLD_NODE; }

// A summary entry the checker corrected goes back through the writers,
// which keep the current segments' summaries and the held one coherent;
// the footer's type follows the segment's.
static void write_summary_entry(f2fs_mount_info *sbi, uint32_t blk_addr, const f2fs_summary &entry) {
    if (!f2fs_dev_is_writable()) return;
    if (update_sum_entry(sbi, blk_addr, &entry) < 0) f2fs_assert_fail("write_summary_entry", __LINE__, "ret2 >= 0");
}

static int is_valid_ssa_node_blk(f2fs_mount_info *sbi, uint32_t nid, uint32_t blk_addr) {
    const char *fn = "is_valid_ssa_node_blk";
    uint32_t segno = GET_SEGNO(sbi, blk_addr);
    uint32_t offset = OFFSET_IN_SEG(sbi, blk_addr);
    int kind;
    f2fs_summary_block *sum = get_sum_block(sbi, segno, &kind);
    int ret = 0;
    bool write = false;
    if (kind != 2 && kind != 3) {
        if (!c.fix_errors || kind < 0) {
            f2fs_report(fn, __LINE__, " --> Summary footer is not for node segment\n");
            ret = -22;
        } else if (is_node_seg_type(get_seg_entry(sbi, segno)->type)) {
            f2fs_fix_report(fn, __LINE__, " --> Summary footer indicates a node segment: 0x%x\n", segno);
            sum->footer.entry_type = SUM_TYPE_NODE;
            write = true;
        } else {
            ret = -22;
        }
    }
    f2fs_summary &e = sum->entries[offset];
    if (ret == 0 && e.nid.get() != nid) {
        if (c.fix_errors && kind >= 0) {
            f2fs_fix_report(fn, __LINE__, " --> Set node summary 0x%x -> [0x%x] [0x%x]\n", segno, nid, blk_addr);
            e.nid.set(nid);
            write = true;
        } else {
            f2fs_msg(0, "[%s:%4d] nid                       [0x%x]\n", fn, __LINE__, nid);
            f2fs_msg(0, "[%s:%4d] target blk_addr           [0x%x]\n", fn, __LINE__, blk_addr);
            f2fs_msg(0, "[%s:%4d] summary blk_addr          [0x%x]\n", fn, __LINE__, GET_SUM_BLKADDR(sbi, segno));
            f2fs_msg(0, "[%s:%4d] seg no / offset           [0x%x / 0x%x]\n", fn, __LINE__, segno, offset);
            f2fs_msg(0, "[%s:%4d] summary_entry.nid         [0x%x]\n", fn, __LINE__, e.nid.get());
            f2fs_msg(0, "[%s:%4d] --> node block's nid      [0x%x]\n", fn, __LINE__, nid);
            f2fs_report(fn, __LINE__, " --> Invalid node seg summary\n");
            ret = -22;
        }
    }
    if (write) write_summary_entry(sbi, blk_addr, e);
    put_sum_block(sum, kind);
    return ret;
}

// Whether a data summary entry names another real owner of the block: a
// node that exists and holds this very address at the entry's slot.
static bool is_valid_summary(f2fs_mount_info *sbi, const f2fs_summary &e, uint32_t blk_addr) {
    uint32_t nid = e.nid.get();
    if (nid >= fsck_nid_limit(sbi)) return false;
    f2fs_node_info ni;
    get_nat_entry(sbi, nid, &ni);
    if (!is_valid_blk_addr(sbi, ni.blk_addr) || ni.blk_addr == NULL_ADDR || ni.blk_addr == NEW_ADDR) return false;
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("is_valid_summary", __LINE__, "node_blk != NULL");
    if (dev_read_block(node, ni.blk_addr) < 0) f2fs_assert_fail("is_valid_summary", __LINE__, "ret >= 0");
    bool owner = false;
    uint32_t ofs = e.ofs_in_node.get();
    if (node->footer.nid.get() == nid) {
        if (is_inode_block(node)) {
            uint32_t start = (node->i.i_inline & F2FS_EXTRA_ATTR) ? node->i.extra.i_extra_isize.get() / 4 : 0;
            if (start + ofs < DEF_ADDRS_PER_INODE) owner = node->i.i_addr[start + ofs].get() == blk_addr;
        } else if (ofs < ADDRS_PER_BLOCK) {
            owner = node->dn.addr[ofs].get() == blk_addr;
        }
    }
    free(node);
    return owner;
}

static int is_valid_ssa_data_blk(f2fs_mount_info *sbi, uint32_t blk_addr, uint32_t parent_nid,
                                 uint16_t idx_in_node, uint8_t version) {
    const char *fn = "is_valid_ssa_data_blk";
    uint32_t segno = GET_SEGNO(sbi, blk_addr);
    uint32_t offset = OFFSET_IN_SEG(sbi, blk_addr);
    int kind;
    f2fs_summary_block *sum = get_sum_block(sbi, segno, &kind);
    int ret = 0;
    bool write = false;
    if (kind != 0 && kind != 1) {
        if (!c.fix_errors || kind < 0) {
            f2fs_report(fn, __LINE__, " --> Summary footer is not for data segment\n");
            ret = -22;
        } else if (is_node_seg_type(get_seg_entry(sbi, segno)->type)) {
            ret = -22;
        } else {
            f2fs_fix_report(fn, __LINE__, " --> Summary footer indicates a data segment: 0x%x\n", segno);
            sum->footer.entry_type = SUM_TYPE_DATA;
            write = true;
        }
    }
    f2fs_summary &e = sum->entries[offset];
    if (ret == 0 && (e.nid.get() != parent_nid || e.version != version || e.ofs_in_node.get() != idx_in_node)) {
        if (c.fix_errors && kind >= 0) {
            // An entry naming this very node and slot differs in its
            // version alone: the node the walk holds maps the block, and
            // the kernel reads it through that node, so the entry is what
            // gets corrected, never the block dropped.
            bool same_slot = e.nid.get() == parent_nid && e.ofs_in_node.get() == idx_in_node;
            if (!same_slot && is_valid_summary(sbi, e, blk_addr)) {
                ret = -22;
            } else {
                f2fs_fix_report(fn, __LINE__, " --> Set data summary 0x%x -> [0x%x] [0x%x] [0x%x]\n", segno,
                                parent_nid, version, idx_in_node);
                e.nid.set(parent_nid);
                e.version = version;
                e.ofs_in_node.set(idx_in_node);
                write = true;
            }
        } else {
            f2fs_msg(0, "[%s:%4d] summary_entry.nid         [0x%x]\n", fn, __LINE__, e.nid.get());
            f2fs_msg(0, "[%s:%4d] summary_entry.version     [0x%x]\n", fn, __LINE__, e.version);
            f2fs_msg(0, "[%s:%4d] summary_entry.ofs_in_node [0x%x]\n", fn, __LINE__, e.ofs_in_node.get());
            f2fs_msg(0, "[%s:%4d] parent nid                [0x%x]\n", fn, __LINE__, parent_nid);
            f2fs_msg(0, "[%s:%4d] version from nat          [0x%x]\n", fn, __LINE__, version);
            f2fs_msg(0, "[%s:%4d] idx in parent node        [0x%x]\n", fn, __LINE__, idx_in_node);
            f2fs_msg(0, "[%s:%4d] Target data block addr    [0x%x]\n", fn, __LINE__, blk_addr);
            f2fs_report(fn, __LINE__, " --> Invalid data seg summary\n");
            ret = -22;
        }
    }
    if (write) write_summary_entry(sbi, blk_addr, e);
    put_sum_block(sum, kind);
    return ret;
}

// The inode's mode must be of the kind its directory entry names.
static int check_inode_mode(uint32_t nid, int ftype, uint16_t mode) {
    int want;
    switch (mode & 0xF000) {
    case 0x8000: want = F2FS_FT_REG_FILE; break;
    case 0xA000: want = F2FS_FT_SYMLINK; break;
    case 0x4000: want = F2FS_FT_DIR; break;
    case 0x2000: want = F2FS_FT_CHRDEV; break;
    case 0x6000: want = F2FS_FT_BLKDEV; break;
    case 0x1000: want = F2FS_FT_FIFO; break;
    case 0xC000: want = F2FS_FT_SOCK; break;
    default:
        f2fs_report("__check_inode_mode", __LINE__, " --> inode [0x%x] unknown file type i_mode [0x%x]\n", nid, mode);
        return -22;
    }
    if (want == ftype) return 0;
    f2fs_report("__check_inode_mode", __LINE__, " --> inode [0x%x] mismatch i_mode [0x%x vs. 0x%x]\n", nid, ftype,
                mode);
    return -22;
}

static int check_footer(uint32_t nid, int ntype, const f2fs_node *node_blk, const f2fs_node_info *ni) {
    uint32_t fnid = node_blk->footer.nid.get(), fino = node_blk->footer.ino.get();
    const char *fn = "sanity_check_nid";
    if (ntype == TYPE_INODE) {
        if (fnid != fino) {
            f2fs_report(fn, __LINE__, " --> nid[0x%x] footer.nid[0x%x] footer.ino[0x%x]\n", nid, fnid, fino);
            return -22;
        }
        if (fnid != ni->ino) {
            f2fs_report(fn, __LINE__, " --> nid[0x%x] nat_entry->ino[0x%x] footer.ino[0x%x]\n", nid, ni->ino, fino);
            return -22;
        }
    } else {
        if (fino != ni->ino) {
            f2fs_report(fn, __LINE__, " --> nid[0x%x] nat_entry->ino[0x%x] footer.ino[0x%x]\n", nid, ni->ino, fino);
            return -22;
        }
        if (fnid == fino) {
            f2fs_report(fn, __LINE__, " --> nid[0x%x] footer.nid[0x%x] footer.ino[0x%x]\n", nid, fnid, fino);
            return -22;
        }
    }
    if (fnid != nid) {
        f2fs_report(fn, __LINE__, " --> nid[0x%x] blk_addr[0x%x] footer.nid[0x%x]\n", nid, ni->blk_addr, fnid);
        return -22;
    }
    if (ntype == TYPE_XATTR) {
        uint32_t flag = node_blk->footer.flag.get();
        if ((flag >> OFFSET_BIT_SHIFT) != (0xFFFFFFFFu >> OFFSET_BIT_SHIFT)) {
            f2fs_report(fn, __LINE__, " --> xnid[0x%x] has wrong ofs:[0x%x]\n", nid, flag);
            return -22;
        }
    }
    return 0;
}

static void count_checked_node(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    uint32_t total = sbi->checkpoint->valid_node_count.get();
    if (c.file_map_mode || total <= 1000) return;
    uint32_t ten = total / 10;
    uint64_t old = fsck->nodes_checked++;
    if (old % ten == 0)
        f2fs_msg_always("[FSCK] Check node %lu / %u (%.2f%%)\n", (unsigned long)fsck->nodes_checked, total,
                        double(float(fsck->nodes_checked) * 10.0f / float(ten)));
}

// Node id `idx` of indirect node `parent` as the disk holds it; 0 when the
// parent names no node block of its own.
static uint32_t child_nid_of(f2fs_mount_info *sbi, uint32_t parent, uint32_t idx) {
    if (parent == 0 || parent >= fsck_nid_limit(sbi) || idx >= NIDS_PER_BLOCK) return 0;
    f2fs_node_info ni;
    get_nat_entry(sbi, parent, &ni);
    if (!is_main_blkaddr(sbi, ni.blk_addr)) return 0;
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("check_owner", __LINE__, "node_blk != NULL");
    if (dev_read_block(node, ni.blk_addr) < 0) f2fs_assert_fail("check_owner", __LINE__, "ret >= 0");
    uint32_t nid = node->footer.nid.get() == parent ? node->in.nid[idx].get() : 0;
    free(node);
    return nid;
}

// The node id an inode's tree holds at node offset `ofs` (0: none). The
// offsets number the tree in walk order: the two direct nodes, the first
// indirect node and its direct nodes, the second and its, then the
// double-indirect node with each of its indirect nodes followed by theirs.
static uint32_t nid_at_node_ofs(f2fs_mount_info *sbi, const f2fs_node *inode, uint32_t ofs) {
    constexpr uint32_t n = NIDS_PER_BLOCK;
    const le32 *top = inode->i.i_nid;
    if (ofs == XATTR_NODE_OFFSET) return inode->i.i_xattr_nid.get();
    if (ofs == 0) return inode->footer.ino.get();
    if (ofs <= 3) return top[ofs - 1].get();
    if (ofs < 4 + n) return child_nid_of(sbi, top[2].get(), ofs - 4);
    if (ofs == 4 + n) return top[3].get();
    if (ofs < 5 + 2 * n) return child_nid_of(sbi, top[3].get(), ofs - 5 - n);
    if (ofs == 5 + 2 * n) return top[4].get();
    uint32_t rest = ofs - 6 - 2 * n, k = rest / (n + 1), m = rest % (n + 1);
    if (k >= n) return 0;
    uint32_t indirect = child_nid_of(sbi, top[4].get(), k);
    return m == 0 ? indirect : child_nid_of(sbi, indirect, m - 1);
}

// A node block names its owner inode and its place in the owner's tree in
// its footer. A pointer from any other inode, or from another place while
// the footer's place points to the node too, is the damaged one: the node
// is refused there, whichever claim the walk meets first, so that a repair
// cuts the false claim and never the owner's. When the footer names the
// right inode and a place that does not point to the node, the pointer is
// its only claim and the footer's offset is what was damaged: the offset is
// put right (in memory, so that the node's own children are checked at
// their places) and the node stays with its subtree.
static int check_owner(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, node_owner *owner) {
    uint32_t ino = node_blk->footer.ino.get(), ofs = ofs_of_node(node_blk);
    const char *fn = "sanity_check_nid";
    if (!owner || (ino == owner->ino && ofs == owner->ofs)) return 0;
    if (ino == owner->ino && owner->inode && nid_at_node_ofs(sbi, owner->inode, ofs) != nid) {
        f2fs_report(fn, __LINE__, " --> nid[0x%x] of inode [0x%x] has wrong ofs:[0x%x], its place is [0x%x]\n", nid,
                    ino, ofs, owner->ofs);
        uint32_t marks = node_blk->footer.flag.get() & ((1u << OFFSET_BIT_SHIFT) - 1);
        node_blk->footer.flag.set((owner->ofs << OFFSET_BIT_SHIFT) | marks);
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> nid[0x%x] ofs:[0x%x] -> [0x%x]\n", nid, ofs, owner->ofs);
            owner->ofs_fixed = true;
        }
        return 0;
    }
    f2fs_report(fn, __LINE__, " --> nid[0x%x] is node [0x%x] of inode [0x%x], not node [0x%x] of inode [0x%x]\n",
                nid, ofs, ino, owner->ofs, owner->ino);
    return -22;
}

int sanity_check_nid(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, int ftype, int ntype,
                     f2fs_node_info *ni) {
    return sanity_check_owned_nid(sbi, nid, node_blk, ftype, ntype, ni, nullptr);
}

int sanity_check_owned_nid(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, int ftype, int ntype,
                           f2fs_node_info *ni, node_owner *owner) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const char *fn = "sanity_check_nid";
    if (nid >= fsck_nid_limit(sbi)) {
        f2fs_report(fn, __LINE__, " --> nid is not valid. [0x%x]\n", nid);
        return -22;
    }
    get_nat_entry(sbi, nid, ni);
    if (ni->ino == 0) {
        f2fs_report(fn, __LINE__, " --> nid[0x%x] ino is 0\n", nid);
        return -22;
    }
    if (ni->blk_addr == NEW_ADDR) {
        f2fs_report(fn, __LINE__, " --> nid is NEW_ADDR. [0x%x]\n", nid);
        return -22;
    }
    if (!is_valid_blk_addr(sbi, ni->blk_addr)) {
        f2fs_report(fn, __LINE__, " --> blkaddress is not valid. [0x%x]\n", ni->blk_addr);
        return -22;
    }
    if (dev_read_block(node_blk, ni->blk_addr) < 0) f2fs_assert_fail(fn, __LINE__, "ret >= 0");
    if (check_footer(nid, ntype, node_blk, ni) < 0 || check_owner(sbi, nid, node_blk, owner) < 0) return -22;
    // The footer checks cannot pass for address 0 (its node id would have
    // to be 0 too); past them the address lies in the main area.

    if (ftype == F2FS_FT_MAX) return 0;
    if ((ftype == F2FS_FT_DIR || ftype == F2FS_FT_XATTR) && test_main_bitmap(sbi, ni->blk_addr)) {
        f2fs_report(fn, __LINE__, " --> Duplicated node blk. nid[0x%x][0x%x]\n\n", nid, ni->blk_addr);
        return -22;
    }
    // A node block of a file's tree is reached once: only inodes have
    // further links. Walking a shared node again would repeat its whole
    // subtree once per reference.
    if ((ntype == TYPE_DIRECT_NODE || ntype == TYPE_INDIRECT_NODE || ntype == TYPE_DOUBLE_INDIRECT_NODE) &&
        test_main_bitmap(sbi, ni->blk_addr)) {
        f2fs_report(fn, __LINE__, " --> Duplicated node blk. nid[0x%x][0x%x]\n\n", nid, ni->blk_addr);
        return -22;
    }
    if (ntype == TYPE_INODE && ftype < F2FS_FT_MAX && check_inode_mode(nid, ftype, node_blk->i.i_mode.get()) < 0)
        return -22;

    if (ftype == F2FS_FT_ORPHAN && !f2fs_test_bit(nid, fsck->nat_area_bitmap)) {
        f2fs_report(fn, __LINE__, " --> orphan or xattr nid is duplicated [0x%x]\n\n", nid);
        return -22;
    }
    f2fs_clear_bit(nid, fsck->nat_area_bitmap);
    if (NM_I(sbi)->nid_bitmap) f2fs_set_bit(nid, NM_I(sbi)->nid_bitmap);

    if (!(sbi->superblock->feature.get() & F2FS_FEATURE_RO) && is_valid_ssa_node_blk(sbi, nid, ni->blk_addr) < 0) {
        f2fs_report(fn, __LINE__, " --> summary node block is not valid. [0x%x]\n", nid);
        return -22;
    }
    if (!test_sit_bitmap(sbi, ni->blk_addr))
        f2fs_report(fn, __LINE__, " --> SIT bitmap is 0x0. blk_addr[0x%x]\n", ni->blk_addr);
    if (!test_main_bitmap(sbi, ni->blk_addr)) {
        fsck->found_valid_blocks++;
        fsck->found_valid_nodes++;
        count_checked_node(sbi);
    }
    return 0;
}

int check_nid_entry(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, int ftype, int ntype,
                    f2fs_node_info *ni) {
    return sanity_check_nid(sbi, nid, node_blk, ftype, ntype, ni);
}

int fsck_chk_data_blk(f2fs_mount_info *sbi, int casefolded, uint32_t blk_addr, inode_walk_state *child,
                      int last_blk, int ftype, uint32_t parent_nid, uint16_t idx_in_node, uint8_t ver,
                      int enc_name) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const char *fn = "fsck_chk_data_blk";
    if (blk_addr == NEW_ADDR) {
        fsck->found_valid_blocks++;
        return 0;
    }
    if (blk_addr == NULL_ADDR || !is_valid_blk_addr(sbi, blk_addr)) {
        f2fs_report(fn, __LINE__, " --> blkaddress is not valid. [0x%x]\n", blk_addr);
        return -22;
    }
    if (!(sbi->superblock->feature.get() & F2FS_FEATURE_RO) &&
        is_valid_ssa_data_blk(sbi, blk_addr, parent_nid, idx_in_node, ver) < 0) {
        f2fs_report(fn, __LINE__, " --> summary data block is not valid. [0x%x]\n", parent_nid);
        return -22;
    }
    if (!test_sit_bitmap(sbi, blk_addr))
        f2fs_report(fn, __LINE__, " --> SIT bitmap is 0x0. blk_addr[0x%x]\n", blk_addr);
    if (test_main_bitmap(sbi, blk_addr))
        f2fs_report(fn, __LINE__, " --> Duplicated data [0x%x]. pnid[0x%x] idx[0x%x]\n", blk_addr, parent_nid,
                    idx_in_node);
    fsck->found_valid_blocks++;
    if (ftype == F2FS_FT_DIR) {
        f2fs_set_main_bitmap(sbi, blk_addr, CURSEG_HOT_DATA);
        f2fs_summary owner;
        owner.nid.set(parent_nid);
        owner.version = ver;
        owner.ofs_in_node.set(idx_in_node);
        return fsck_chk_dentry_blk(sbi, casefolded, blk_addr, child, last_blk, enc_name, &owner);
    }
    f2fs_set_main_bitmap(sbi, blk_addr, CURSEG_WARM_DATA);
    return 0;
}

int fsck_write_data_block(f2fs_mount_info *sbi, uint32_t blk_addr, const void *buf, const f2fs_summary *owner,
                          uint32_t *new_addr) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    *new_addr = blk_addr;
    if (f2fs_block_committed(sbi, blk_addr)) {
        uint32_t moved = blk_addr;
        int type = get_seg_entry(sbi, GET_SEGNO(sbi, blk_addr))->type;
        if (type > CURSEG_COLD_DATA) type = CURSEG_HOT_DATA;
        if ((err = reserve_new_block(sbi, &moved, owner, type, false)) != 0 ||
            (err = release_block_at_checkpoint(sbi, blk_addr)) != 0)
            return f2fs_writes_fail(sbi, err, true);
        *new_addr = moved;
    }
    if (dev_write_block(buf, *new_addr) < 0) return f2fs_writes_fail(sbi, F2FS_EIO, true);
    return 0;
}

void fsck_write_node_block(f2fs_mount_info *sbi, f2fs_node *node, const char *function, int line) {
    if (write_node_block(sbi, node) < 0) f2fs_assert_fail(function, line, "ret >= 0");
}
