// The checker's inode check: hard links, the xattr node, extra attributes,
// inline data and dentries, the file's addresses and node ids, the cached
// extent, the block count, the name, directory links and dots, and the
// inode checksum. Sizes from the inode bound every slot it reads, so a
// damaged size never takes a read past the 4096-byte block.
#include "f2fs_fsck.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_crc.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "f2fs_text.h"
#include "mkquota.h"

// Checks one inode against what the walk below it finds. fsck_chk_inode_blk lets the xattr, inline
// or address walk fill the block count, the compression count and a fresh inode_walk_state, and
// only then compares i_blocks, links and dots with them. The helpers repair the in-memory inode
// and return true, and these results gather in need_fix for one write at the end. A file reached
// again through another name is recognised by its bit in main_area_bitmap; its body is not walked
// twice, and only the hard link list, which holds files with names still to be found, is brought
// up to date.
void add_into_hard_link_list(f2fs_mount_info *sbi, uint32_t nid, uint32_t link_cnt) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    auto *node = static_cast<hard_link_entry *>(calloc(1, sizeof(hard_link_entry)));
    if (!node) f2fs_assert_fail("add_into_hard_link_list", __LINE__, "node != NULL");
    node->nid = nid;
    node->links = link_cnt;
    node->actual_links = 1;
    // Descending node ids.
    hard_link_entry **at = &fsck->hard_link_list;
    while (*at && (*at)->nid > nid) at = &(*at)->next;
    node->next = *at;
    *at = node;
    f2fs_msg(2, "[%s:%4d] ino[0x%x] has hard links [0x%x]\n", "fsck_chk_inode_blk", __LINE__, nid, link_cnt);
}

// Called for each further name of a file already seen. With i_links 3 the record starts at 3, the
// second name lowers it to 2, and the third finds 2 and removes it. A fourth name finds no record,
// which tells the caller that i_links is too small.
int find_and_dec_hard_link_list(f2fs_mount_info *sbi, uint32_t nid) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    for (hard_link_entry **at = &fsck->hard_link_list; *at; at = &(*at)->next) {
        hard_link_entry *node = *at;
        if (node->nid != nid) continue;
        // At 2 this name is the last one expected, so the record is complete. `at` points at the
        // link leading to the node, so the head of the list needs no special case.
        if (node->links == 2) {
            *at = node->next;
            free(node);
        } else {
            node->links--;
            // Counts the names really met, starting from 1 for the one that created the record.
            node->actual_links++;
        }
        return 0;
    }
    return -22;
}

// Returns 0 when there is no xattr node or it passes its checks. The block is counted and marked
// as reached only after passing, so a rejected node leaves the inode's block count unchanged.
int fsck_chk_xattr_blk(f2fs_mount_info *sbi, uint32_t ino, uint32_t x_nid, uint32_t *blk_cnt) {
    if (x_nid == 0) return 0;
    auto *node_blk = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!node_blk) f2fs_assert_fail("fsck_chk_xattr_blk", __LINE__, "node_blk != NULL");
    f2fs_node_info ni;
    // States which inode and which node offset the block is expected to belong to, for the
    // ownership check below.
    node_owner owner{ino, XATTR_NODE_OFFSET, nullptr, false};
    int ret = sanity_check_owned_nid(sbi, x_nid, node_blk, F2FS_FT_XATTR, TYPE_XATTR, &ni, &owner);
    if (ret == 0) {
        (*blk_cnt)++;
        f2fs_set_main_bitmap(sbi, ni.blk_addr, CURSEG_COLD_NODE);
        f2fs_msg(2, "[%s:%4d] ino[0x%x] x_nid[0x%x]\n", "fsck_chk_xattr_blk", __LINE__, ino, x_nid);
    }
    free(node_blk);
    return ret;
}

// Relies on the device, fifo and socket types having consecutive numbers. The inode check looks
// for no data addresses in these files.
static bool is_device_file(int ftype) { return ftype >= F2FS_FT_CHRDEV && ftype <= F2FS_FT_SOCK; }

// Extra attributes; the address geometry clamps what they leave. True when
// a repair changed the inode.
static bool check_extra_attr(uint32_t nid, f2fs_inode &i) {
    if (!(i.i_inline & F2FS_EXTRA_ATTR)) return false;
    const char *fn = "fsck_chk_inode_blk";
    bool fixed = false;
    // Without the filesystem feature the flag has no meaning, and neither do the extra fields, so
    // they are not examined further.
    if (!(c.features & F2FS_FEATURE_EXTRA_ATTR)) {
        f2fs_report(fn, __LINE__, " --> [0x%x] wrong extra_attr flag\n", nid);
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> ino[0x%x] remove F2FS_EXTRA_ATTR flag in i_inline:%u\n", nid,
                            i.i_inline);
            i.i_inline &= uint8_t(~F2FS_EXTRA_ATTR);
            fixed = true;
        }
        return fixed;
    }
    // The size is in bytes, so the limit is the address array's size: 923 slots of 4 bytes give
    // 3692.
    if (i.extra.i_extra_isize.get() > 4 * DEF_ADDRS_PER_INODE) {
        f2fs_report(fn, __LINE__, " --> [0x%x] wrong i_extra_isize=0x%x\n", nid, i.extra.i_extra_isize.get());
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> ino[0x%x] recover i_extra_isize from %u to %u\n", nid,
                            i.extra.i_extra_isize.get(), extra_inode_size());
            i.extra.i_extra_isize.set(uint16_t(extra_inode_size()));
            fixed = true;
        }
    }
    // The size field is looked at only when the feature is on and this inode has inline xattrs.
    // Zero is refused as well, since such an inode must reserve some room.
    if ((c.features & F2FS_FEATURE_FLEXIBLE_INLINE_XATTR) && (i.i_inline & F2FS_INLINE_XATTR)) {
        uint32_t size = i.extra.i_inline_xattr_size.get();
        if (size == 0 || size > 903) {
            f2fs_report(fn, __LINE__, " --> [0x%x] wrong inline_xattr_size:%u\n", nid, size);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> ino[0x%x] recover inline xattr size from %u to %u\n", nid, size,
                                DEF_INLINE_XATTR_ADDRS);
                i.extra.i_inline_xattr_size.set(DEF_INLINE_XATTR_ADDRS);
                fixed = true;
            }
        }
    }
    return fixed;
}

static bool check_inline_data(uint32_t nid, f2fs_node *node_blk, uint32_t blk_cnt) {
    f2fs_inode &i = node_blk->i;
    const char *fn = "fsck_chk_inode_blk";
    bool fixed = false;
    // Depends on the extra-attribute sizes, which the caller has checked before this point.
    uint32_t capacity = max_inline_data(&i);
    // The type is an index into the array, so a negative value must not be used.
    if (current_quota_type >= 0) quota_size_kind[current_quota_type] = QUOTA_SIZE_INLINE;
    // The first address slot lies in front of the inline bytes and has to be zero. The reference
    // writes straight into the inode buffer.
    le32 &reserved = i.i_addr[inode_addr_start(&i)];
    if (reserved.get()) {
        f2fs_report(fn, __LINE__, " --> [0x%x] wrong inline reserve blkaddr:%u\n", nid, reserved.get());
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> inline_data has wrong 0'th block = %x\n", reserved.get());
            reserved.set(0);
            // Inline content uses no data blocks, so the count so far is already complete: 1 for
            // the inode, or 2 with an xattr node.
            i.i_blocks.set(blk_cnt);
            fixed = true;
        }
    }
    // A larger size would claim bytes beyond the inline area; the repair cuts it to the capacity.
    if (i.i_size.get() > capacity) {
        f2fs_report(fn, __LINE__, " --> [0x%x] wrong inline size:%lu\n", nid, (unsigned long)i.i_size.get());
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> inline_data has wrong i_size %lu\n", (unsigned long)i.i_size.get());
            i.i_size.set(capacity);
            fixed = true;
        }
    }
    // Content without the flag is kept by setting the flag, not by wiping the bytes. One nonzero
    // byte is enough, so the scan ends there; an area of zeros is left as it is.
    if (!(i.i_inline & F2FS_DATA_EXIST)) {
        const uint8_t *area = reinterpret_cast<const uint8_t *>(node_blk) + inline_data_offset(&i);
        for (uint32_t b = 0; b < capacity; b++) {
            if (!area[b]) continue;
            f2fs_report(fn, __LINE__, " --> [0x%x] junk inline data\n", nid);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> inline_data has DATA_EXIST\n");
                i.i_inline |= F2FS_DATA_EXIST;
                fixed = true;
            }
            break;
        }
    }
    f2fs_msg(3, "[%s:%4d] ino[0x%x] has inline data!\n", fn, __LINE__, nid);
    return fixed;
}

static bool check_inline_dentry(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, uint32_t blk_cnt,
                                inode_walk_state *child) {
    f2fs_inode &i = node_blk->i;
    const char *fn = "fsck_chk_inode_blk";
    bool fixed = false;
    f2fs_msg(3, "[%s:%4d] ino[0x%x] has inline dentry!\n", fn, __LINE__, nid);
    le32 &reserved = i.i_addr[inode_addr_start(&i)];
    if (reserved.get()) {
        f2fs_report(fn, __LINE__, " --> [0x%x] wrong inline reserve blkaddr:%u\n", nid, reserved.get());
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> inline_dentry has wrong 0'th block = %x\n", reserved.get());
            // The subdirectories and files named by the inline entries keep their own block
            // counts, so `blk_cnt` still covers just this inode and its xattr node.
            reserved.set(0);
            i.i_blocks.set(blk_cnt);
            fixed = true;
        }
    }
    // The entry walk also returns -1 for corrections made without fix_errors; those do not ask for
    // a write by themselves.
    if (fsck_chk_inline_dentries(sbi, node_blk, child) == -1 && c.fix_errors) fixed = true;
    return fixed;
}

// The inode's own address slots, then its five node ids. True when a
// repair changed the inode.
static bool walk_addresses(f2fs_mount_info *sbi, uint32_t nid, int ftype, f2fs_node *node_blk, uint32_t *blk_cnt,
                           compr_count *cbc, const f2fs_node_info *ni, inode_walk_state *child) {
    f2fs_inode &i = node_blk->i;
    // These values come from the inode's own extra and inline xattr sizes, so they are read after
    // those sizes have been checked.
    uint32_t start = inode_addr_start(&i);
    uint32_t slots = inode_addr_count(&i);
    uint32_t per_node = dnode_addr_count(&i);
    bool changed = false;
    if (current_quota_type >= 0) {
        quota_size_kind[current_quota_type] = QUOTA_SIZE_BLOCKS;
        // The first operands are widened to 64 bits because the byte total does not fit in 32.
        quota_max_size[current_quota_type] = (uint64_t(slots) + uint64_t(per_node) * 1038362) * F2FS_BLKSIZE;
    }
    // start + slots never passes the address array (the geometry keeps
    // both inside it).
    for (uint32_t idx = 0; idx < slots && start + idx < DEF_ADDRS_PER_INODE; idx++)
        fsck_chk_addr(sbi, node_blk, nid, ni->version, idx, &i.i_addr[start + idx], ftype, blk_cnt, cbc, child, true,
                      &changed);

    // Reads of the five nodes are started together, before the first one is walked.
    for (uint32_t k = 0; k < DEF_NIDS_PER_INODE; k++) readahead_node_block(sbi, i.i_nid[k].get());
    // Node offsets of the five nodes: each indirect node is followed by its
    // direct nodes in the numbering.
    const uint32_t node_ofs[DEF_NIDS_PER_INODE] = {1, 2, 3, 4 + NIDS_PER_BLOCK, 5 + 2 * NIDS_PER_BLOCK};
    // With 1018 ids per block the offsets are 1, 2, 3, 1022 and 2041: the first indirect node is
    // 3, its direct nodes are 4 to 1021, and the next indirect node follows at 1022.
    for (uint32_t k = 0; k < DEF_NIDS_PER_INODE; k++) {
        int kind = k < 2 ? TYPE_DIRECT_NODE : k < 4 ? TYPE_INDIRECT_NODE : TYPE_DOUBLE_INDIRECT_NODE;
        // The number of file blocks below this node. With 1018 addresses per node, a direct node
        // spans 1018 blocks and an indirect one 1018 * 1018 = 1036324.
        uint32_t span = k < 2 ? per_node : k < 4 ? per_node * NIDS_PER_BLOCK : per_node * NIDS_PER_BLOCK * NIDS_PER_BLOCK;
        uint32_t child_nid = i.i_nid[k].get();
        // Handed down through `child`, so it has to be set before the node is checked.
        child->node_ofs = node_ofs[k];
        // An accepted node adds its own block to the count and skips the `pgofs` step below, which
        // is meant for holes.
        if (child_nid && fsck_chk_node_blk(sbi, node_blk, child_nid, ftype, kind, blk_cnt, cbc, child) == 0) {
            (*blk_cnt)++;
            continue;
        }
        // A node that failed its check is cut off by clearing its id, which turns the range into a
        // hole.
        if (child_nid && c.fix_errors) {
            f2fs_fix_report("fsck_chk_inode_blk", __LINE__, " --> [0x%x] i_nid[%d] = 0\n", nid, int(k));
            i.i_nid[k].set(0);
            changed = true;
        }
        // An absent or rejected node still takes up its range of the file, so later blocks keep
        // their right file offsets.
        child->pgofs += span;
    }
    return changed;
}

// The kind lines and the directory, regular-file and orphan checks. True
// when a repair changed the inode.
static bool check_by_kind(f2fs_mount_info *sbi, uint32_t nid, int ftype, f2fs_node *node_blk, const char *name,
                          const inode_walk_state &child) {
    f2fs_inode &i = node_blk->i;
    const char *fn = "fsck_chk_inode_blk";
    uint32_t ino = node_blk->footer.ino.get();
    bool fixed = false;
    if (ftype == F2FS_FT_ORPHAN)
        f2fs_msg(1, "[%s:%4d] Orphan Inode: 0x%x [%s] i_blocks: %u\n\n", fn, __LINE__, ino, name,
                 uint32_t(i.i_blocks.get()));
    if (is_quota_inode(sbi, nid))
        f2fs_msg(1, "[%s:%4d] Quota Inode: 0x%x [%s] i_blocks: %u\n\n", fn, __LINE__, ino, name,
                 uint32_t(i.i_blocks.get()));
    if (ftype == F2FS_FT_DIR) {
        f2fs_msg(1, "[%s:%4d] Directory Inode: 0x%x [%s] depth: %d has %d files\n\n", fn, __LINE__, ino, name,
                 int(i.i_current_depth.get()), int(child.files));
        // The walk's count starts at 2, for the directory's own "." and its name in the parent,
        // and grows by one per accepted subdirectory: three of them give 5.
        if (i.i_links.get() != child.links) {
            f2fs_report(fn, __LINE__, " --> ino: 0x%x i_links: %u, real links: %u\n", nid, i.i_links.get(),
                        child.links);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> Dir: 0x%x i_links= 0x%x -> 0x%x\n", nid, i.i_links.get(),
                                child.links);
                i.i_links.set(child.links);
                fixed = true;
            }
        }
        // No entry is created here; the flag records that the dots are missing. A directory that
        // already carries it is not reported again.
        if (child.dots < 2 && !(i.i_inline & F2FS_INLINE_DOTS)) {
            f2fs_report(fn, __LINE__, " --> ino: 0x%x dots: %u\n", nid, child.dots);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> Dir: 0x%x set inline_dots\n", nid);
                i.i_inline |= F2FS_INLINE_DOTS;
                fixed = true;
            }
        }
    }
    if (ftype == F2FS_FT_REG_FILE) {
        // Regular files keep their garbage-collection failure count here.
        uint16_t gc_failures = uint16_t(i.i_current_depth.get());
        // Level 2 preening lets a count of exactly 1 pass; any other nonzero count is reported and
        // can be reset.
        if (gc_failures && !(c.preen_level == 2 && gc_failures == 1)) {
            f2fs_msg(1, "[%s:%4d] Regular Inode: 0x%x [%s] depth: %d\n\n", fn, __LINE__, ino, name, gc_failures);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> Regular: 0x%x reset i_gc_failures from 0x%x to 0x00\n", nid,
                                gc_failures);
                // Only the low 16 bits hold the count, so the upper half is kept: 0x00030002
                // becomes 0x00030000.
                i.i_current_depth.set(i.i_current_depth.get() & 0xFFFF0000u);
                fixed = true;
            }
        }
    }
    // An orphan has lost its last name and waits to be deleted, so a link count above zero
    // contradicts its state.
    if (ftype == F2FS_FT_ORPHAN && i.i_links.get()) {
        f2fs_report(fn, __LINE__, " --> ino: 0x%x is orphan inode, but has i_links: %u\n", nid, i.i_links.get());
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> ino: 0x%x orphan_inode, i_links= 0x%x -> 0\n", nid, i.i_links.get());
            i.i_links.set(0);
            fixed = true;
        }
    }
    return fixed;
}

// The printable name of the inode, `i_namelen` bounded by the entry that
// led here (and, with fix_errors, set to it).
static bool inode_name(uint32_t nid, f2fs_inode &i, const inode_walk_state *child_d, char *out) {
    uint32_t namelen = i.i_namelen.get();
    bool fixed = false;
    // The entry's length steps in only when the inode's is beyond the limit and the entry's is
    // smaller: 300 against an entry of 5 gives 5. `child_d` may be null, and then there is no
    // entry to compare with.
    if (namelen > F2FS_NAME_LEN && child_d && child_d->entry_name_len < namelen) {
        f2fs_report("fsck_chk_inode_blk", __LINE__, " --> ino: 0x%x has i_namelen: 0x%x, but has %d characters for name\n",
                    nid, namelen, int(child_d->entry_name_len));
        if (c.fix_errors) {
            f2fs_fix_report("fsck_chk_inode_blk", __LINE__, " --> [0x%x] i_namelen=0x%x -> 0x%x\n", nid, namelen,
                            child_d->entry_name_len);
            i.i_namelen.set(child_d->entry_name_len);
            fixed = true;
        }
        // The shorter length is used for printing even when nothing is repaired.
        namelen = child_d->entry_name_len;
    }
    printable_name(i.i_name, namelen, out, (i.i_advise & 0x08) != 0);
    return fixed;
}

// A corrected inode reaches the disk only on a writable device; its cached
// extent is dropped (a repair may have moved or cut what it named).
static void write_back_inode(f2fs_mount_info *sbi, f2fs_node *node_blk) {
    if (!f2fs_dev_is_writable()) return;
    // A length of zero empties the cached extent, which is why the extent check needs no corrected
    // values of its own.
    node_blk->i.i_ext.len.set(0);
    fsck_write_node_block(sbi, node_blk, "fsck_chk_inode_blk", __LINE__);
}

// `child_d` is the state of the directory that led here, while the local `child` collects what
// lies below this inode. `blk_cnt` arrives already counting the inode's own block.
void fsck_chk_inode_blk(f2fs_mount_info *sbi, uint32_t nid, int ftype, f2fs_node *node_blk, uint32_t *blk_cnt,
                        compr_count *cbc, f2fs_node_info *ni, inode_walk_state *child_d) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    f2fs_inode &i = node_blk->i;
    const char *fn = "fsck_chk_inode_blk";
    bool need_fix = false;
    bool walk_body = true;

    // Compression needs the feature and cannot go with inline data. The flag is dropped in memory
    // even without fix_errors, so the walk below treats the file as uncompressed; a write is asked
    // for only when repairing.
    if ((i.i_flags.get() & F2FS_COMPR_FL) &&
        (!(c.features & F2FS_FEATURE_COMPRESSION) || (i.i_inline & F2FS_INLINE_DATA))) {
        uint32_t old = i.i_flags.get();
        i.i_flags.set(old & ~F2FS_COMPR_FL);
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> [0x%x] i_flags=0x%x -> 0x%x\n", nid, old, i.i_flags.get());
            need_fix = true;
        }
    }

    inode_walk_state child{};
    // Begins with the two links that a directory without subdirectories has.
    child.links = 2;
    child.owner_ino = nid;
    // This is the number that the directory's ".." entry is later compared with.
    child.owner_parent_ino = i.i_pino.get();
    child.dir_level = i.i_dir_level;

    // Has to be read before the branches below set the same bit, or each inode would look as if it
    // had been seen before.
    bool accounted = f2fs_test_bit(BLKOFF_FROM_MAIN(sbi, ni->blk_addr), fsck->main_area_bitmap);
    if (!accounted) fsck->found_valid_inodes++;

    if (ftype == F2FS_FT_DIR) {
        f2fs_set_main_bitmap(sbi, ni->blk_addr, CURSEG_HOT_NODE);
        // The stored length may be damaged, so the copy is cut to F2FS_NAME_LEN. push_path takes
        // the name from here for the path list.
        uint32_t len = i.i_namelen.get() < F2FS_NAME_LEN ? i.i_namelen.get() : F2FS_NAME_LEN;
        memcpy(child.owner_name, i.i_name, len);
        child.owner_name[len] = '\0';
    } else if (accounted) {
        f2fs_msg(3, "[%s:%4d] [0x%x] has hard links [0x%x]\n", fn, __LINE__, nid, i.i_links.get());
        // An expected further name needs nothing more: the first visit has already walked and
        // counted the file's blocks.
        if (find_and_dec_hard_link_list(sbi, nid) == 0) return;
        f2fs_report(fn, __LINE__, " --> [0x%x] needs more i_links=0x%x\n", nid, i.i_links.get());
        if (c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> File: 0x%x i_links= 0x%x -> 0x%x\n", nid, i.i_links.get(),
                            i.i_links.get() + 1);
            // No record is waiting, so this name exceeds i_links and raises it by one. A file with
            // i_links 1 and two names is never listed, and its second name brings it to 2.
            i.i_links.set(i.i_links.get() + 1);
            need_fix = true;
        }
        // The body was walked on the first visit, so the block count is incomplete now and must
        // not be compared with i_blocks. The name, kind and checksum steps still run.
        walk_body = false;
    } else {
        f2fs_set_main_bitmap(sbi, ni->blk_addr, CURSEG_WARM_NODE);
        // Directory entries do not name orphans and quota inodes, so their records would never be
        // completed.
        if (i.i_links.get() >= 2 && ftype != F2FS_FT_ORPHAN && !is_quota_inode(sbi, nid)) {
            add_into_hard_link_list(sbi, nid, i.i_links.get());
            fsck->multi_link_files++;
        }
    }

    if (walk_body) {
        readahead_node_block(sbi, i.i_xattr_nid.get());
        // Clearing the id here keeps the later steps consistent: the rejected node is not in the
        // block count, and the symlink rule below reads the same field.
        if (i.i_xattr_nid.get() && fsck_chk_xattr_blk(sbi, nid, i.i_xattr_nid.get(), blk_cnt) < 0 && c.fix_errors) {
            f2fs_fix_report(fn, __LINE__, " --> Remove xattr block: 0x%x, x_nid = 0x%x\n", nid, i.i_xattr_nid.get());
            i.i_xattr_nid.set(0);
            need_fix = true;
        }
        if (!is_device_file(ftype)) {
            // The cached extent is copied before the walk, which compares the file's addresses
            // with it as they go by.
            child.ext_fofs = i.i_ext.fofs.get();
            child.ext_blk = i.i_ext.blk_addr.get();
            child.ext_len = i.i_ext.len.get();
            child.ext_last_blk = 0;
            // Runs ahead of the inline and address checks, since the sizes it repairs decide where
            // the addresses and the inline area begin.
            need_fix |= check_extra_attr(nid, i);
            // 0x4000 under the mask 0xF000 is the directory type of a POSIX mode. The flag is
            // settled before the entries are walked, because it changes how their names are
            // hashed.
            if ((i.i_flags.get() & F2FS_CASEFOLD_FL) &&
                ((i.i_mode.get() & 0xF000) != 0x4000 || !(c.features & F2FS_FEATURE_CASEFOLD))) {
                f2fs_report(fn, __LINE__, " --> [0x%x] unexpected casefold flag\n", nid);
                if (c.fix_errors) {
                    f2fs_fix_report(fn, __LINE__, " --> ino[0x%x] clear casefold flag\n", nid);
                    i.i_flags.set(i.i_flags.get() & ~F2FS_CASEFOLD_FL);
                    need_fix = true;
                }
            }
            // Inline data, inline entries and address slots share the same space, so exactly one
            // of the three is examined; inline data goes first if both flags are set.
            if (i.i_inline & F2FS_INLINE_DATA) {
                need_fix |= check_inline_data(nid, node_blk, *blk_cnt);
                child.state |= FSCK_INLINE_INODE;
            } else if (i.i_inline & F2FS_INLINE_DENTRY) {
                need_fix |= check_inline_dentry(sbi, nid, node_blk, *blk_cnt, &child);
                child.state |= FSCK_INLINE_INODE;
            } else {
                need_fix |= walk_addresses(sbi, nid, ftype, node_blk, blk_cnt, cbc, ni, &child);
            }
        }
        // A moved block has changed an address in the inode, so the inode has to be written
        // whatever fix_errors says.
        if (child.state & FSCK_BLOCK_MOVED) need_fix = true;
        // The mismatch state is read only after this last call, when the walk has passed all the
        // file's addresses.
        track_extent_match(&child, 0, 1);
        if (child.state & FSCK_UNMATCHED_EXTENT) {
            f2fs_report(fn, __LINE__, " --> ino: 0x%x has wrong ext: [pgofs:%u, blk:%u, len:%u]\n", nid,
                        child.ext_fofs, child.ext_blk, child.ext_len);
            // Asking for the write is the whole repair, as writing back discards the cached
            // extent.
            if (c.fix_errors) need_fix = true;
        }
        // The count now holds the inode, the xattr node, other nodes and data blocks: an inode
        // with an xattr node and 3 direct data blocks gives 5.
        if (i.i_blocks.get() != *blk_cnt) {
            f2fs_report(fn, __LINE__, " --> ino: 0x%x has i_blocks: %08lx, but has %u blocks\n", nid,
                        (unsigned long)i.i_blocks.get(), *blk_cnt);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> [0x%x] i_blocks=0x%08lx -> 0x%x\n", nid,
                                (unsigned long)i.i_blocks.get(), *blk_cnt);
                i.i_blocks.set(*blk_cnt);
                need_fix = true;
            }
        }
        // The compressed-block count lies among the extra attributes, so the inode must have them.
        // A difference goes unmentioned unless repairs are on.
        if (c.fix_errors && (i.i_flags.get() & F2FS_COMPR_FL) && (i.i_inline & F2FS_EXTRA_ATTR) &&
            i.extra.i_compr_blocks.get() != cbc->count) {
            f2fs_fix_report(fn, __LINE__, " --> [0x%x] i_compr_blocks=0x%08lx -> 0x%x\n", nid,
                            (unsigned long)i.extra.i_compr_blocks.get(), cbc->count);
            i.extra.i_compr_blocks.set(cbc->count);
            need_fix = true;
        }
    }

    // Allocated after the walk, so no name buffer is held while subdirectories are being checked.
    char *name = static_cast<char *>(malloc(F2FS_PRINTABLE_NAME));
    if (!name) f2fs_assert_fail(fn, __LINE__, "en");
    need_fix |= inode_name(nid, i, child_d, name);
    // Needs the finished link and dot counts. When the body was skipped they are only initial
    // values, but that happens solely for non-directories, which do not use them.
    need_fix |= check_by_kind(sbi, nid, ftype, node_blk, name, child);
    free(name);

    // One block for the inode and one for the link text, plus one for an xattr node. An empty size
    // with exactly that many blocks means the text exists but its length was lost.
    uint64_t want_blocks = i.i_xattr_nid.get() ? 3 : 2;
    if (ftype == F2FS_FT_SYMLINK && i.i_size.get() == 0 && i.i_blocks.get() == want_blocks) {
        // The true length is unknown, so the size becomes one whole block. This is done without
        // asking for fix_errors.
        i.i_size.set(F2FS_BLKSIZE);
        f2fs_fix_report(fn, __LINE__, " --> Symlink: recover 0x%x with i_size=%lu\n", nid,
                        (unsigned long)i.i_size.get());
        need_fix = true;
    }

    if ((c.features & F2FS_FEATURE_INODE_CHKSUM) && (i.i_inline & F2FS_EXTRA_ATTR)) {
        uint32_t stored = i.extra.i_inode_checksum.get();
        // Computed over the inode as repaired so far, so it comes after the field corrections; an
        // earlier repair can itself cause the difference reported here.
        uint32_t computed = f2fs_inode_crc(node_blk);
        if (stored != computed) {
            f2fs_report(fn, __LINE__, " --> ino: 0x%x chksum:0x%x, but calculated one is: 0x%x\n", nid, stored,
                        computed);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> ino: 0x%x recover, i_inode_checksum= 0x%x -> 0x%x\n", nid, stored,
                                computed);
                i.extra.i_inode_checksum.set(computed);
                need_fix = true;
            }
        }
    }
    if (need_fix) write_back_inode(sbi, node_blk);
}
