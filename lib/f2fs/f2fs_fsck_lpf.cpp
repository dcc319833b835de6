// Reconnecting lost files: inodes still in use by the NAT that the walk
// never reached are checked as files of their own and linked into
// "lost+found" under the root (made when missing) by their inode number;
// an inode that cannot be linked has its accounting taken back and its
// nodes count as unreachable again, so that the report and the repair
// neither count its blocks nor keep NAT entries that name them. Only regular inodes, symbolic
// links and device files are reconnected; directories and quota inodes are
// not. Node ids and addresses are checked before a block is read.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "f2fs_dir.h"
#include "f2fs_file.h"
#include "f2fs_fsck.h"
#include "f2fs_inode_create.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "mkquota.h"

// Reads node `nid` through its NAT entry into `node`; false when the entry
// names no block of the main area.
static bool read_nat_node(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node, f2fs_node_info *ni,
                          const char *function) {
    get_nat_entry(sbi, nid, ni);
    if (!is_main_blkaddr(sbi, ni->blk_addr)) return false;
    if (dev_read_block(node, ni->blk_addr) < 0) f2fs_assert_fail(function, __LINE__, "err >= 0");
    return true;
}

static f2fs_node *alloc_node(const char *function, int line) {
    auto *node = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail(function, line, "node");
    return node;
}

uint32_t fsck_get_lpf(f2fs_mount_info *sbi, f2fs_node *lpf_node) {
    const char *fn = "fsck_get_lpf";
    f2fs_node *root = alloc_node(fn, __LINE__);
    f2fs_node_info ni;
    // A root directory the NAT does not lead to (the walk found it broken)
    // holds no lost+found and takes none: the run goes on without it.
    if (!read_nat_node(sbi, sbi->root_ino, root, &ni, fn) || root->footer.nid.get() != sbi->root_ino ||
        (root->i.i_mode.get() & 0xF000) != 0x4000) {
        f2fs_report(fn, __LINE__, " --> root inode [0x%x] unreadable: cannot add files to lost+found\n",
                    sbi->root_ino);
        free(root);
        return 0;
    }
    static const uint8_t name[] = "lost+found";
    uint32_t ino = lookup_in_dir(sbi, root, name, 10);
    free(root);
    if (ino) {
        if (!read_nat_node(sbi, ino, lpf_node, &ni, fn)) f2fs_assert_fail(fn, __LINE__, "err >= 0");
        f2fs_msg(1, "[%s:%4d] Found lost+found 0x%x at blkaddr [0x%x]\n", fn, __LINE__, ino, ni.blk_addr);
        if ((lpf_node->i.i_mode.get() & 0xF000) != 0x4000) {
            f2fs_report(fn, __LINE__, " --> lost+found is not directory [0%o]\n\n", lpf_node->i.i_mode.get());
            return 0;
        }
    } else {
        f2fs_dentry de{};
        de.name = name;
        de.len = 10;
        de.path = const_cast<char *>("/lost+found");
        de.file_type = F2FS_FT_DIR;
        de.mode = 0x1C0;  // the directory bits are added by the creator
        de.uid = uint16_t(getuid());
        de.gid = uint16_t(getgid());
        de.mtime = uint32_t(time(nullptr));
        de.pino = sbi->root_ino;
        if (f2fs_make_dir(sbi, &de) < 0 || de.ino == 0) {
            f2fs_report(fn, __LINE__, " --> Failed create lost+found\n");
            return 0;
        }
        ino = de.ino;
        if (!read_nat_node(sbi, ino, lpf_node, &ni, fn)) f2fs_assert_fail(fn, __LINE__, "err >= 0");
        f2fs_msg(1, "[%s:%4d] Create lost+found 0x%x at blkaddr [0x%x]\n", fn, __LINE__, ino, ni.blk_addr);
        // (the creator charged the new directory, and the root's blocks it
        // took, to their owners)
    }
    c.lost_found_ino = int32_t(ino);
    return ino;
}

int fsck_do_reconnect_file(f2fs_mount_info *sbi, f2fs_node *lpf, f2fs_node *fnode) {
    const char *fn = "fsck_do_reconnect_file";
    uint32_t ino = fnode->footer.ino.get();
    char name[80];
    int len = snprintf(name, sizeof(name), "%u", ino);
    const auto *uname = reinterpret_cast<const uint8_t *>(name);
    if (lookup_in_dir(sbi, lpf, uname, len)) {
        f2fs_report(fn, __LINE__, " --> Name %s already exist in lost+found\n", name);
        return -1;
    }
    f2fs_node_info lni;
    get_nat_entry(sbi, lpf->footer.ino.get(), &lni);
    int err = convert_inline_dentry(sbi, lpf, lni.blk_addr);
    if (err == 0)
        err = f2fs_add_link(sbi, lpf, uname, uint32_t(len), ino, f2fs_file_type_of_mode(fnode->i.i_mode.get()),
                            lni.blk_addr, 0);
    if (err) {
        f2fs_report(fn, __LINE__, " --> Failed to add inode [0x%x] to lost+found\n", ino);
        return -1;
    }
    memset(fnode->i.i_name, 0, sizeof(fnode->i.i_name));
    memcpy(fnode->i.i_name, name, size_t(len));
    fnode->i.i_namelen.set(uint32_t(len));
    fnode->i.i_pino.set(lpf->footer.ino.get());
    fsck_write_node_block(sbi, fnode, fn, __LINE__);
    f2fs_msg(1, "[%s:%4d] Reconnect inode [0x%x] to lost+found\n", fn, __LINE__, ino);
    quota_add_inode_usage(F2FS_FSCK(sbi)->quota_ctx, ino, &fnode->i);
    return 0;
}

// A node of a file that stays lost: unreachable again, so that the repair
// clears its NAT entry along with the blocks it no longer counts.
static void lose_node(f2fs_mount_info *sbi, uint32_t nid) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    if (nid < fsck->nat_entry_count) f2fs_set_bit(nid, fsck->nat_area_bitmap);
}

// Takes one block out of the checker's accounting.
static void unaccount_block(f2fs_mount_info *sbi, uint32_t blk_addr, bool node) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    if (blk_addr == NULL_ADDR) return;
    if (fsck->found_valid_blocks) fsck->found_valid_blocks--;
    if (node && fsck->found_valid_nodes) fsck->found_valid_nodes--;
    if (blk_addr != NEW_ADDR && is_main_blkaddr(sbi, blk_addr))
        f2fs_clear_bit(BLKOFF_FROM_MAIN(sbi, blk_addr), fsck->main_area_bitmap);
}

static void unaccount_addrs(f2fs_mount_info *sbi, const le32 *addrs, uint32_t count) {
    for (uint32_t k = 0; k < count; k++) unaccount_block(sbi, addrs[k].get(), false);
}

void fsck_failed_reconnect_file_dnode(f2fs_mount_info *sbi, const f2fs_inode *inode, uint32_t nid) {
    const char *fn = "fsck_failed_reconnect_file_dnode";
    f2fs_node *node = alloc_node(fn, __LINE__);
    f2fs_node_info ni;
    if (read_nat_node(sbi, nid, node, &ni, fn)) {
        unaccount_block(sbi, ni.blk_addr, true);
        lose_node(sbi, nid);
        unaccount_addrs(sbi, node->dn.addr, dnode_addr_count(inode));
    }
    free(node);
}

void fsck_failed_reconnect_file_idnode(f2fs_mount_info *sbi, const f2fs_inode *inode, uint32_t nid) {
    const char *fn = "fsck_failed_reconnect_file_idnode";
    f2fs_node *node = alloc_node(fn, __LINE__);
    f2fs_node_info ni;
    if (read_nat_node(sbi, nid, node, &ni, fn)) {
        unaccount_block(sbi, ni.blk_addr, true);
        lose_node(sbi, nid);
        for (uint32_t k = 0; k < NIDS_PER_BLOCK; k++)
            if (uint32_t child = node->in.nid[k].get()) fsck_failed_reconnect_file_dnode(sbi, inode, child);
    }
    free(node);
}

void fsck_failed_reconnect_file_didnode(f2fs_mount_info *sbi, const f2fs_inode *inode, uint32_t nid) {
    const char *fn = "fsck_failed_reconnect_file_didnode";
    f2fs_node *node = alloc_node(fn, __LINE__);
    f2fs_node_info ni;
    if (read_nat_node(sbi, nid, node, &ni, fn)) {
        unaccount_block(sbi, ni.blk_addr, true);
        lose_node(sbi, nid);
        for (uint32_t k = 0; k < NIDS_PER_BLOCK; k++)
            if (uint32_t child = node->in.nid[k].get()) fsck_failed_reconnect_file_idnode(sbi, inode, child);
    }
    free(node);
}

void fsck_failed_reconnect_file(f2fs_mount_info *sbi, uint32_t ino) {
    const char *fn = "fsck_failed_reconnect_file";
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    f2fs_node *node = alloc_node(fn, __LINE__);
    f2fs_node_info ni;
    if (!read_nat_node(sbi, ino, node, &ni, fn)) {
        free(node);
        return;
    }
    if (fsck->found_valid_inodes) fsck->found_valid_inodes--;
    unaccount_block(sbi, ni.blk_addr, true);
    lose_node(sbi, ino);
    const f2fs_inode &i = node->i;
    if (uint32_t xnid = i.i_xattr_nid.get()) {
        f2fs_node_info xi;
        get_nat_entry(sbi, xnid, &xi);
        if (is_main_blkaddr(sbi, xi.blk_addr)) {
            unaccount_block(sbi, xi.blk_addr, true);
            lose_node(sbi, xnid);
        }
    }
    if (!(i.i_inline & F2FS_INLINE_DATA)) {
        uint32_t start = inode_addr_start(&i);
        uint32_t count = inode_addr_count(&i);
        if (start + count > DEF_ADDRS_PER_INODE) count = start < DEF_ADDRS_PER_INODE ? DEF_ADDRS_PER_INODE - start : 0;
        unaccount_addrs(sbi, &i.i_addr[start], count);
        for (uint32_t k = 0; k < DEF_NIDS_PER_INODE; k++) {
            uint32_t nid = i.i_nid[k].get();
            if (!nid) continue;
            if (k < 2) fsck_failed_reconnect_file_dnode(sbi, &i, nid);
            else if (k < 4) fsck_failed_reconnect_file_idnode(sbi, &i, nid);
            else fsck_failed_reconnect_file_didnode(sbi, &i, nid);
        }
    }
    free(node);
}

uint32_t fsck_reconnect_file(f2fs_mount_info *sbi) {
    const char *fn = "fsck_reconnect_file";
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    f2fs_node *node = alloc_node(fn, __LINE__);
    auto *reconnect = static_cast<uint8_t *>(calloc(fsck->nat_area_bitmap_sz ? fsck->nat_area_bitmap_sz : 1, 1));
    if (!reconnect) f2fs_assert_fail(fn, __LINE__, "reconnect_bitmap");
    uint32_t limit = fsck_nid_limit(sbi);
    for (uint32_t nid = 0; nid < fsck->nat_entry_count && nid < limit; nid++) {
        if (!f2fs_test_bit(nid, fsck->nat_area_bitmap)) continue;
        if (is_quota_inode(sbi, nid)) {
            f2fs_msg(1, "[%s:%4d] Not support quota inode [0x%x]\n", fn, __LINE__, nid);
            continue;
        }
        f2fs_node_info ni;
        // An entry that names no main-area block has nothing to reconnect.
        if (!read_nat_node(sbi, nid, node, &ni, fn)) continue;
        if (!is_inode_block(node)) {
            f2fs_msg(1, "[%s:%4d] Not support non-inode node [0x%x]\n", fn, __LINE__, nid);
            continue;
        }
        if ((node->i.i_mode.get() & 0xF000) == 0x4000) {
            f2fs_msg(1, "[%s:%4d] Not support directory inode [0x%x]\n", fn, __LINE__, nid);
            continue;
        }
        int ftype = f2fs_file_type_of_mode(node->i.i_mode.get());
        if (sanity_check_nid(sbi, nid, node, ftype, TYPE_INODE, &ni) < 0) {
            f2fs_report(fn, __LINE__, " --> Invalid nid [0x%x]\n\n", nid);
            continue;
        }
        f2fs_msg(1, "[%s:%4d] Check inode 0x%x\n", fn, __LINE__, nid);
        uint32_t blk_cnt = 1;
        compr_count cbc{0, FSCK_NO_CLUSTER_HEADER};
        fsck_chk_inode_blk(sbi, nid, ftype, node, &blk_cnt, &cbc, &ni, nullptr);
        f2fs_set_bit(nid, reconnect);
    }

    uint32_t count = 0;
    f2fs_node *lpf = alloc_node(fn, __LINE__);
    bool candidates = false;
    for (uint32_t b = 0; b < fsck->nat_area_bitmap_sz && !candidates; b++) candidates = reconnect[b] != 0;
    // lost+found is made only for a file to link.
    uint32_t lpf_ino = candidates ? fsck_get_lpf(sbi, lpf) : 0;
    for (uint32_t nid = 0; lpf_ino && nid < fsck->nat_entry_count; nid++) {
        if (!f2fs_test_bit(nid, reconnect)) continue;
        f2fs_node_info ni;
        if (!read_nat_node(sbi, nid, node, &ni, fn)) f2fs_assert_fail(fn, __LINE__, "err >= 0");
        // The directory is read again each time: a link may have moved it.
        if (!read_nat_node(sbi, lpf_ino, lpf, &ni, fn)) f2fs_assert_fail(fn, __LINE__, "err >= 0");
        if (fsck_do_reconnect_file(sbi, lpf, node) == 0) {
            f2fs_msg(1, "[%s:%4d] Reconnected inode [0x%x] to lost+found\n", fn, __LINE__, nid);
            count++;
        } else {
            c.errors_found = 1;
            f2fs_msg(1, "[%s:%4d] Failed to reconnect inode [0x%x]\n", fn, __LINE__, nid);
            fsck_failed_reconnect_file(sbi, nid);
        }
    }
    free(lpf);
    free(node);
    free(reconnect);
    f2fs_msg_always("[FSCK] Reconnect %u files to lost+found\n", count);
    return count;
}
