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
#include "f2fs_text.h"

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

int find_and_dec_hard_link_list(f2fs_mount_info *sbi, uint32_t nid) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    for (hard_link_entry **at = &fsck->hard_link_list; *at; at = &(*at)->next) {
        hard_link_entry *node = *at;
        if (node->nid != nid) continue;
        if (node->links == 2) {
            *at = node->next;
            free(node);
        } else {
            node->links--;
            node->actual_links++;
        }
        return 0;
    }
    return -22;
}

int fsck_chk_xattr_blk(f2fs_mount_info *sbi, uint32_t ino, uint32_t x_nid, uint32_t *blk_cnt) {
    if (x_nid == 0) return 0;
    auto *node_blk = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!node_blk) f2fs_assert_fail("fsck_chk_xattr_blk", __LINE__, "node_blk != NULL");
    f2fs_node_info ni;
    int ret = sanity_check_nid(sbi, x_nid, node_blk, F2FS_FT_XATTR, TYPE_XATTR, &ni);
    if (ret == 0) {
        (*blk_cnt)++;
        f2fs_set_main_bitmap(sbi, ni.blk_addr, CURSEG_COLD_NODE);
        f2fs_msg(2, "[%s:%4d] ino[0x%x] x_nid[0x%x]\n", "fsck_chk_xattr_blk", __LINE__, ino, x_nid);
    }
    free(node_blk);
    return ret;
}

static bool is_quota_inode(const f2fs_mount_info *sbi, uint32_t nid) {
    for (uint32_t t = 0; t < F2FS_MAX_QUOTAS; t++)
        if (sbi->superblock->qf_ino[t].get() == nid) return true;
    return false;
}

static bool is_device_file(int ftype) { return ftype >= F2FS_FT_CHRDEV && ftype <= F2FS_FT_SOCK; }

// Extra attributes; the address geometry clamps what they leave.
static void check_extra_attr(uint32_t nid, const f2fs_inode &i) {
    if (!(i.i_inline & F2FS_EXTRA_ATTR)) return;
    const char *fn = "fsck_chk_inode_blk";
    if (!(c.features & F2FS_FEATURE_EXTRA_ATTR)) {
        f2fs_report(fn, __LINE__, " --> [0x%x] wrong extra_attr flag\n", nid);
        return;
    }
    if (i.extra.i_extra_isize.get() > 4 * DEF_ADDRS_PER_INODE)
        f2fs_report(fn, __LINE__, " --> [0x%x] wrong i_extra_isize=0x%x\n", nid, i.extra.i_extra_isize.get());
    if ((c.features & F2FS_FEATURE_FLEXIBLE_INLINE_XATTR) && (i.i_inline & F2FS_INLINE_XATTR)) {
        uint32_t size = i.extra.i_inline_xattr_size.get();
        if (size == 0 || size > 903) f2fs_report(fn, __LINE__, " --> [0x%x] wrong inline_xattr_size:%u\n", nid, size);
    }
}

static void check_inline_data(uint32_t nid, const f2fs_node *node_blk) {
    const f2fs_inode &i = node_blk->i;
    const char *fn = "fsck_chk_inode_blk";
    uint32_t capacity = max_inline_data(&i);
    if (current_quota_type >= 0) quota_size_kind[current_quota_type] = QUOTA_SIZE_INLINE;
    uint32_t reserved = i.i_addr[inode_addr_start(&i)].get();
    if (reserved) f2fs_report(fn, __LINE__, " --> [0x%x] wrong inline reserve blkaddr:%u\n", nid, reserved);
    if (i.i_size.get() > capacity)
        f2fs_report(fn, __LINE__, " --> [0x%x] wrong inline size:%lu\n", nid, (unsigned long)i.i_size.get());
    if (!(i.i_inline & F2FS_DATA_EXIST)) {
        const uint8_t *area = reinterpret_cast<const uint8_t *>(node_blk) + inline_data_offset(&i);
        for (uint32_t b = 0; b < capacity; b++) {
            if (!area[b]) continue;
            f2fs_report(fn, __LINE__, " --> [0x%x] junk inline data\n", nid);
            break;
        }
    }
    f2fs_msg(3, "[%s:%4d] ino[0x%x] has inline data!\n", fn, __LINE__, nid);
}

static void check_inline_dentry(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, inode_walk_state *child) {
    const f2fs_inode &i = node_blk->i;
    const char *fn = "fsck_chk_inode_blk";
    f2fs_msg(3, "[%s:%4d] ino[0x%x] has inline dentry!\n", fn, __LINE__, nid);
    uint32_t reserved = i.i_addr[inode_addr_start(&i)].get();
    if (reserved) f2fs_report(fn, __LINE__, " --> [0x%x] wrong inline reserve blkaddr:%u\n", nid, reserved);
    fsck_chk_inline_dentries(sbi, node_blk, child);
}

// The inode's own address slots, then its five node ids.
static void walk_addresses(f2fs_mount_info *sbi, uint32_t nid, int ftype, f2fs_node *node_blk, uint32_t *blk_cnt,
                           compr_count *cbc, const f2fs_node_info *ni, inode_walk_state *child) {
    const f2fs_inode &i = node_blk->i;
    uint32_t start = inode_addr_start(&i);
    uint32_t slots = inode_addr_count(&i);
    uint32_t per_node = dnode_addr_count(&i);
    if (current_quota_type >= 0) {
        quota_size_kind[current_quota_type] = QUOTA_SIZE_BLOCKS;
        quota_max_size[current_quota_type] = (uint64_t(slots) + uint64_t(per_node) * 1038362) * F2FS_BLKSIZE;
    }
    // start + slots never passes the address array (the geometry keeps
    // both inside it).
    for (uint32_t idx = 0; idx < slots && start + idx < DEF_ADDRS_PER_INODE; idx++)
        fsck_chk_addr(sbi, node_blk, nid, ni->version, idx, i.i_addr[start + idx].get(), ftype, blk_cnt, cbc, child);

    for (uint32_t k = 0; k < DEF_NIDS_PER_INODE; k++) readahead_node_block(sbi, i.i_nid[k].get());
    for (uint32_t k = 0; k < DEF_NIDS_PER_INODE; k++) {
        int kind = k < 2 ? TYPE_DIRECT_NODE : k < 4 ? TYPE_INDIRECT_NODE : TYPE_DOUBLE_INDIRECT_NODE;
        uint32_t span = k < 2 ? per_node : k < 4 ? per_node * NIDS_PER_BLOCK : per_node * NIDS_PER_BLOCK * NIDS_PER_BLOCK;
        uint32_t child_nid = i.i_nid[k].get();
        if (child_nid && fsck_chk_node_blk(sbi, node_blk, child_nid, ftype, kind, blk_cnt, cbc, child) == 0) {
            (*blk_cnt)++;
            continue;
        }
        child->pgofs += span;
    }
}

static void print_kind_lines(f2fs_mount_info *sbi, uint32_t nid, int ftype, f2fs_node *node_blk, const char *name,
                             const inode_walk_state &child) {
    f2fs_inode &i = node_blk->i;
    const char *fn = "fsck_chk_inode_blk";
    uint32_t ino = node_blk->footer.ino.get();
    if (ftype == F2FS_FT_ORPHAN)
        f2fs_msg(1, "[%s:%4d] Orphan Inode: 0x%x [%s] i_blocks: %u\n\n", fn, __LINE__, ino, name,
                 uint32_t(i.i_blocks.get()));
    if (is_quota_inode(sbi, nid))
        f2fs_msg(1, "[%s:%4d] Quota Inode: 0x%x [%s] i_blocks: %u\n\n", fn, __LINE__, ino, name,
                 uint32_t(i.i_blocks.get()));
    if (ftype == F2FS_FT_DIR) {
        f2fs_msg(1, "[%s:%4d] Directory Inode: 0x%x [%s] depth: %d has %d files\n\n", fn, __LINE__, ino, name,
                 int(i.i_current_depth.get()), int(child.files));
        if (i.i_links.get() != child.links)
            f2fs_report(fn, __LINE__, " --> ino: 0x%x i_links: %u, real links: %u\n", nid, i.i_links.get(),
                        child.links);
        if (child.dots < 2 && !(i.i_inline & F2FS_INLINE_DOTS))
            f2fs_report(fn, __LINE__, " --> ino: 0x%x dots: %u\n", nid, child.dots);
    }
    if (ftype == F2FS_FT_REG_FILE) {
        // Regular files keep their garbage-collection failure count here.
        uint16_t gc_failures = uint16_t(i.i_current_depth.get());
        if (gc_failures && !(c.preen_level == 2 && gc_failures == 1))
            f2fs_msg(1, "[%s:%4d] Regular Inode: 0x%x [%s] depth: %d\n\n", fn, __LINE__, ino, name, gc_failures);
    }
    if (ftype == F2FS_FT_ORPHAN && i.i_links.get())
        f2fs_report(fn, __LINE__, " --> ino: 0x%x is orphan inode, but has i_links: %u\n", nid, i.i_links.get());
}

// The printable name of the inode, `i_namelen` bounded by the entry that
// led here.
static void inode_name(uint32_t nid, f2fs_inode &i, const inode_walk_state *child_d, char *out) {
    uint32_t namelen = i.i_namelen.get();
    if (namelen > F2FS_NAME_LEN && child_d && child_d->entry_name_len < namelen) {
        f2fs_report("fsck_chk_inode_blk", __LINE__, " --> ino: 0x%x has i_namelen: 0x%x, but has %d characters for name\n",
                    nid, namelen, int(child_d->entry_name_len));
        namelen = child_d->entry_name_len;
    }
    printable_name(i.i_name, namelen, out, (i.i_advise & 0x08) != 0);
}

// A corrected inode reaches the disk only on a writable device.
static void write_back_inode(f2fs_node *node_blk, uint32_t blk_addr) {
    if (!f2fs_dev_is_writable()) return;
    node_blk->i.i_ext.len.set(0);
    if ((c.features & F2FS_FEATURE_INODE_CHKSUM) && (node_blk->i.i_inline & F2FS_EXTRA_ATTR))
        node_blk->i.extra.i_inode_checksum.set(f2fs_inode_crc(node_blk));
    if (dev_write_block(node_blk, blk_addr) < 0) f2fs_assert_fail("fsck_chk_inode_blk", __LINE__, "ret >= 0");
}

void fsck_chk_inode_blk(f2fs_mount_info *sbi, uint32_t nid, int ftype, f2fs_node *node_blk, uint32_t *blk_cnt,
                        compr_count *cbc, f2fs_node_info *ni, inode_walk_state *child_d) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    f2fs_inode &i = node_blk->i;
    const char *fn = "fsck_chk_inode_blk";
    bool need_fix = false;
    bool walk_body = true;

    if ((i.i_flags.get() & F2FS_COMPR_FL) &&
        (!(c.features & F2FS_FEATURE_COMPRESSION) || (i.i_inline & F2FS_INLINE_DATA)))
        i.i_flags.set(i.i_flags.get() & ~F2FS_COMPR_FL);

    inode_walk_state child{};
    child.links = 2;
    child.owner_ino = nid;
    child.owner_parent_ino = i.i_pino.get();
    child.dir_level = i.i_dir_level;

    bool accounted = f2fs_test_bit(BLKOFF_FROM_MAIN(sbi, ni->blk_addr), fsck->main_area_bitmap);
    if (!accounted) fsck->found_valid_inodes++;

    if (ftype == F2FS_FT_DIR) {
        f2fs_set_main_bitmap(sbi, ni->blk_addr, CURSEG_HOT_NODE);
        uint32_t len = i.i_namelen.get() < F2FS_NAME_LEN ? i.i_namelen.get() : F2FS_NAME_LEN;
        memcpy(child.owner_name, i.i_name, len);
        child.owner_name[len] = '\0';
    } else if (accounted) {
        f2fs_msg(3, "[%s:%4d] [0x%x] has hard links [0x%x]\n", fn, __LINE__, nid, i.i_links.get());
        if (find_and_dec_hard_link_list(sbi, nid) == 0) return;
        f2fs_report(fn, __LINE__, " --> [0x%x] needs more i_links=0x%x\n", nid, i.i_links.get());
        walk_body = false;
    } else {
        f2fs_set_main_bitmap(sbi, ni->blk_addr, CURSEG_WARM_NODE);
        if (i.i_links.get() >= 2 && ftype != F2FS_FT_ORPHAN && !is_quota_inode(sbi, nid)) {
            add_into_hard_link_list(sbi, nid, i.i_links.get());
            fsck->multi_link_files++;
        }
    }

    if (walk_body) {
        readahead_node_block(sbi, i.i_xattr_nid.get());
        fsck_chk_xattr_blk(sbi, nid, i.i_xattr_nid.get(), blk_cnt);
        if (!is_device_file(ftype)) {
            child.ext_fofs = i.i_ext.fofs.get();
            child.ext_blk = i.i_ext.blk_addr.get();
            child.ext_len = i.i_ext.len.get();
            child.ext_last_blk = 0;
            check_extra_attr(nid, i);
            if ((i.i_flags.get() & F2FS_CASEFOLD_FL) &&
                ((i.i_mode.get() & 0xF000) != 0x4000 || !(c.features & F2FS_FEATURE_CASEFOLD)))
                f2fs_report(fn, __LINE__, " --> [0x%x] unexpected casefold flag\n", nid);
            if (i.i_inline & F2FS_INLINE_DATA) {
                check_inline_data(nid, node_blk);
                child.state |= FSCK_INLINE_INODE;
            } else if (i.i_inline & F2FS_INLINE_DENTRY) {
                check_inline_dentry(sbi, nid, node_blk, &child);
                child.state |= FSCK_INLINE_INODE;
            } else {
                walk_addresses(sbi, nid, ftype, node_blk, blk_cnt, cbc, ni, &child);
            }
        }
        track_extent_match(&child, 0, 1);
        if (child.state & FSCK_UNMATCHED_EXTENT)
            f2fs_report(fn, __LINE__, " --> ino: 0x%x has wrong ext: [pgofs:%u, blk:%u, len:%u]\n", nid,
                        child.ext_fofs, child.ext_blk, child.ext_len);
        if (i.i_blocks.get() != *blk_cnt)
            f2fs_report(fn, __LINE__, " --> ino: 0x%x has i_blocks: %08lx, but has %u blocks\n", nid,
                        (unsigned long)i.i_blocks.get(), *blk_cnt);
    }

    char *name = static_cast<char *>(malloc(F2FS_PRINTABLE_NAME));
    if (!name) f2fs_assert_fail(fn, __LINE__, "en");
    inode_name(nid, i, child_d, name);
    print_kind_lines(sbi, nid, ftype, node_blk, name, child);
    free(name);

    uint64_t want_blocks = i.i_xattr_nid.get() ? 3 : 2;
    if (ftype == F2FS_FT_SYMLINK && i.i_size.get() == 0 && i.i_blocks.get() == want_blocks) {
        i.i_size.set(F2FS_BLKSIZE);
        f2fs_fix_report(fn, __LINE__, " --> Symlink: recover 0x%x with i_size=%lu\n", nid,
                        (unsigned long)i.i_size.get());
        need_fix = true;
    }

    if ((c.features & F2FS_FEATURE_INODE_CHKSUM) && (i.i_inline & F2FS_EXTRA_ATTR)) {
        uint32_t stored = i.extra.i_inode_checksum.get();
        uint32_t computed = f2fs_inode_crc(node_blk);
        if (stored != computed)
            f2fs_report(fn, __LINE__, " --> ino: 0x%x chksum:0x%x, but calculated one is: 0x%x\n", nid, stored,
                        computed);
    }
    if (need_fix) write_back_inode(node_blk, ni->blk_addr);
}
