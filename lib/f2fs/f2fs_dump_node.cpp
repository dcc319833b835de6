// Node and file dumps: a node id described, a regular file or symbolic link
// copied into ./lost_found/ (or its block map printed, in file-map mode),
// the dentries of a directory block listed, a node id's blocks found by
// scanning the main area. Node ids and block addresses come from the
// volume and are checked before a block is read as a node or copied; a
// copy is only ever created directly inside ./lost_found.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "f2fs_dir.h"
#include "f2fs_dump.h"
#include "f2fs_inode_create.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "f2fs_text.h"

namespace {

// The pending run of the block map: first block and length not yet printed.
uint32_t map_start, map_len;
// While dump_inode_blk copies a file: blocks at or past this byte offset
// are cut off by the final truncation, so they need not be written
// (file-map mode walks everything).
uint64_t copy_limit = UINT64_MAX;

f2fs_node *node_buffer(const char *function) {
    auto *blk = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail(function, 0, "node_blk");
    return blk;
}

void read_block_or_die(void *blk, uint32_t addr, const char *function, int line) {
    if (dev_read_block(blk, addr) < 0) f2fs_assert_fail(function, line, "ret >= 0");
}

bool is_dir(const f2fs_inode *i) { return (i->i_mode.get() & 0xF000) == 0x4000; }

}  // namespace

int hardlink_key_cmp(const void *a, const void *b) {
    uint64_t x = static_cast<const hardlink_cache_entry *>(a)->from_devino;
    uint64_t y = static_cast<const hardlink_cache_entry *>(b)->from_devino;
    return x < y ? -1 : x > y ? 1 : 0;
}

void flush_file_map_range(bool end_of_line) {
    if (map_len == 1) f2fs_msg_always(" %d", int(map_start));
    else if (map_len > 1) f2fs_msg_always(" %d-%d", int(map_start), int(map_start + map_len - 1));
    map_start = map_len = 0;
    if (end_of_line) f2fs_msg_always("\n");
}

static bool readable_data_addr(f2fs_mount_info *sbi, uint32_t addr) {
    return addr != NEW_ADDR && addr >= SM_I(sbi)->main_blkaddr && addr < sbi->superblock->block_count.get();
}

void dump_data_blk(f2fs_mount_info *sbi, uint64_t offset, uint32_t blkaddr) {
    if (c.file_map_mode) {
        if (offset >= c.file_map_limit) {
            if (blkaddr != NULL_ADDR) f2fs_assert_fail("dump_data_blk", 0, "blkaddr == NULL_ADDR");
            return;
        }
        if (blkaddr == NULL_ADDR || blkaddr == NEW_ADDR || blkaddr == COMPRESS_ADDR) {
            flush_file_map_range(false);
            map_start = 0;
            map_len = 1;
            flush_file_map_range(false);
        } else if (map_len && blkaddr == map_start + map_len) {
            map_len++;
        } else {
            flush_file_map_range(false);
            map_start = blkaddr;
            map_len = 1;
        }
        return;
    }
    if (blkaddr == NULL_ADDR || offset >= copy_limit) return;  // a hole stays a hole
    uint8_t buf[F2FS_BLKSIZE] = {};
    if (readable_data_addr(sbi, blkaddr)) {
        read_block_or_die(buf, blkaddr, "dump_data_blk", 0);
    } else if (blkaddr != NEW_ADDR) {
        f2fs_msg(1, "[%s:%4d] block addr [0x%x]\n", "IS_VALID_BLK_ADDR", 530, blkaddr);
    }
    if (dev_write_dump(buf, offset, F2FS_BLKSIZE) < 0) f2fs_assert_fail("dump_data_blk", 0, "ret >= 0");
}

void dump_node_blk(f2fs_mount_info *sbi, int ntype, uint32_t nid, uint32_t addrs_per_block, uint32_t *ofs) {
    uint64_t span = ntype == TYPE_DIRECT_NODE ? addrs_per_block
                  : ntype == TYPE_INDIRECT_NODE ? uint64_t(NIDS_PER_BLOCK) * addrs_per_block
                                                : 0;
    f2fs_node *node = nid ? node_buffer("dump_node_blk") : nullptr;
    // A node that cannot be read as this id (no id, an address outside the
    // main area, a footer of another node) is a hole; so is one whose blocks
    // all lie past what the copy keeps.
    bool skip = !nid || (!c.file_map_mode && uint64_t(*ofs) * F2FS_BLKSIZE >= copy_limit) ||
                read_node_block(sbi, nid, node) < 0;
    if (skip) {
        *ofs += uint32_t(span);
        free(node);
        return;
    }
    if (ntype == TYPE_DIRECT_NODE) {
        for (uint32_t i = 0; i < addrs_per_block && i < ADDRS_PER_BLOCK; i++, (*ofs)++)
            dump_data_blk(sbi, uint64_t(*ofs) * F2FS_BLKSIZE, node->dn.addr[i].get());
    } else {
        int child = ntype == TYPE_INDIRECT_NODE ? TYPE_DIRECT_NODE : TYPE_INDIRECT_NODE;
        for (uint32_t i = 0; i < NIDS_PER_BLOCK; i++)
            dump_node_blk(sbi, child, node->in.nid[i].get(), addrs_per_block, ofs);
    }
    free(node);
}

int dump_inode_blk(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk) {
    const f2fs_inode *inode = &node_blk->i;
    if (inode->i_inline & F2FS_INLINE_DATA) {
        f2fs_msg(3, "[%s:%4d] ino[0x%x] has inline data!\n", "dump_inode_blk", 430, nid);
        const uint8_t *area = reinterpret_cast<const uint8_t *>(node_blk) + inline_data_offset(inode);
        // A file map has no output file: the descriptor would be standard
        // input.
        if (!c.file_map_mode && c.dump_fd >= 0 && dev_write_dump(area, 0, max_inline_data(inode)) < 0)
            f2fs_assert_fail("dump_inode_blk", 0, "ret >= 0");
        return -1;
    }
    c.file_map_limit = max_file_offset(inode);
    copy_limit = inode->i_size.get();
    uint32_t ofs = 0;
    uint32_t start = inode_addr_start(inode), count = inode_addr_count(inode);
    for (uint32_t i = 0; i < count && start + i < DEF_ADDRS_PER_INODE; i++, ofs++)
        dump_data_blk(sbi, uint64_t(ofs) * F2FS_BLKSIZE, inode->i_addr[start + i].get());
    uint32_t per_block = dnode_addr_count(inode);
    static const int types[DEF_NIDS_PER_INODE] = {TYPE_DIRECT_NODE, TYPE_DIRECT_NODE, TYPE_INDIRECT_NODE,
                                                  TYPE_INDIRECT_NODE, TYPE_DOUBLE_INDIRECT_NODE};
    for (uint32_t k = 0; k < DEF_NIDS_PER_INODE; k++)
        dump_node_blk(sbi, types[k], inode->i_nid[k].get(), per_block, &ofs);
    flush_file_map_range(true);
    copy_limit = UINT64_MAX;
    f2fs_msg(1, "XATTR does not support\n");
    return 0;
}

// A name that lands directly inside ./lost_found: no slash or NUL, not
// "." or "..".
static bool safe_file_name(const uint8_t *name, uint32_t len) {
    if (memchr(name, '/', len) || memchr(name, 0, len)) return false;
    return !(len == 1 && name[0] == '.') && !(len == 2 && name[0] == '.' && name[1] == '.');
}

// Opens ./lost_found/NAME for the copy, neither following a symbolic link
// in place of the folder nor one in place of the file.
static int open_lost_found_file(const char *name) {
    if (mkdir("./lost_found", 0777) < 0 && errno != EEXIST) f2fs_assert_fail("dump_file", 0, "ret >= 0");
    int dir = open("./lost_found", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) f2fs_assert_fail("dump_file", 0, "c.dump_fd >= 0");
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    close(dir);
    return fd;
}

int dump_file(f2fs_mount_info *sbi, const f2fs_node_info *ni, f2fs_node *node_blk, int force) {
    const f2fs_inode *inode = &node_blk->i;
    if (inode->i_advise & 0x4) {
        if (c.debug_level > force) f2fs_msg_always("File is encrypted\n");
        return -1;
    }
    uint32_t type = inode->i_mode.get() & 0xF000;
    uint32_t namelen = inode->i_namelen.get();
    if ((type != 0x8000 && type != 0xA000) || namelen == 0 || namelen > F2FS_NAME_LEN) {
        if (c.debug_level > force) f2fs_msg_always("Not a regular file or wrong name info\n\n");
        return -1;
    }
    if (!force) {
        // An inline file has no blocks to map: -1 lets the caller take
        // back the line it began.
        if (c.file_map_mode) return dump_inode_blk(sbi, ni->nid, node_blk);
        f2fs_msg_always("Do you want to dump this file into ./lost_found/? [Y/N] ");
        fflush(f2fs_message_stream ? f2fs_message_stream : stdout);
        char answer[255];
        if (scanf("%254s", answer) < 0) f2fs_assert_fail("dump_file", 0, "ret >= 0");
        if (strcasecmp(answer, "y") != 0) return 0;
    }
    if (!safe_file_name(inode->i_name, namelen)) return -1;
    char name[F2FS_NAME_LEN + 1];
    memcpy(name, inode->i_name, namelen);
    name[namelen] = 0;
    c.dump_fd = open_lost_found_file(name);
    if (c.dump_fd < 0) f2fs_assert_fail("dump_file", 0, "c.dump_fd >= 0");
    dump_inode_blk(sbi, ni->nid, node_blk);
    if (ftruncate(c.dump_fd, off_t(inode->i_size.get())) < 0) f2fs_assert_fail("dump_file", 0, "ret >= 0");
    close(c.dump_fd);
    c.dump_fd = -1;
    return 0;
}

void dump_node_from_blkaddr(f2fs_mount_info *sbi, uint32_t blk_addr) {
    f2fs_node *node = node_buffer("dump_node_from_blkaddr");
    read_block_or_die(node, blk_addr, "dump_node_from_blkaddr", 0);
    if (c.debug_level > 0) print_node_info(sbi, node, 0);
    else print_inode_info(sbi, node, 1);
    free(node);
}

int dump_node(f2fs_mount_info *sbi, uint32_t nid, int force) {
    f2fs_node_info ni;
    get_nat_entry(sbi, nid, &ni);
    const char *fn = "dump_node";
    f2fs_msg(1, "[%s:%4d] Node ID               [0x%x]\n", fn, 553, nid);
    f2fs_msg(1, "[%s:%4d] nat_entry.block_addr  [0x%x]\n", fn, 554, ni.blk_addr);
    f2fs_msg(1, "[%s:%4d] nat_entry.version     [0x%x]\n", fn, 555, ni.version);
    f2fs_msg(1, "[%s:%4d] nat_entry.ino         [0x%x]\n", fn, 556, ni.ino);
    uint32_t addr = ni.blk_addr;
    if (addr != NULL_ADDR && addr != NEW_ADDR &&
        (addr < SM_I(sbi)->main_blkaddr || addr >= sbi->superblock->block_count.get())) {
        f2fs_msg(1, "[%s:%4d] block addr [0x%x]\n", "IS_VALID_BLK_ADDR", 530, addr);
        if (c.debug_level > force) f2fs_msg_always("Invalid node blkaddr: %u\n\n", addr);
        return 0;
    }
    f2fs_node *node = node_buffer(fn);
    // No block to read for a free or reserved entry: the node stays zeros.
    if (addr != NULL_ADDR && addr != NEW_ADDR) read_block_or_die(node, addr, fn, 566);
    if (addr != NULL_ADDR && !is_sit_bitmap_set(sbi, addr) && c.debug_level > force)
        f2fs_msg_always("Invalid sit bitmap, %u\n\n", addr);
    if (addr == NULL_ADDR && c.debug_level > force) f2fs_msg_always("Invalid nat entry\n\n");
    f2fs_msg(1, "[%s:%4d] node_blk.footer.ino [0x%x]\n", fn, 570, node->footer.ino.get());
    f2fs_msg(1, "[%s:%4d] node_blk.footer.nid [0x%x]\n", fn, 571, node->footer.nid.get());
    int ret = 0;
    if (node->footer.ino.get() == ni.ino && node->footer.nid.get() == ni.nid) {
        if (!c.file_map_mode) print_node_info(sbi, node, force);
        if (ni.ino == nid) ret = dump_file(sbi, &ni, node, force);
    } else {
        print_node_info(sbi, node, force);
        if (c.debug_level > force) f2fs_msg_always("Invalid (i)node block\n\n");
    }
    free(node);
    return ret;
}

void dump_node_scan_disk(f2fs_mount_info *sbi, uint32_t nid) {
    uint64_t start = SM_I(sbi)->main_blkaddr, end = START_BLOCK(sbi, MAIN_SEGS(sbi));
    auto *node = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("dump_node_scan_disk", 552, "node_blk");
    f2fs_msg(1, "Info: scan all nid: %u from block_addr [%lu: %lu]\n", nid, (unsigned long)start,
             (unsigned long)end);
    for (uint64_t addr = start; addr < end; addr++) {
        if (get_seg_entry(sbi, GET_SEGNO(sbi, addr))->type < CURSEG_HOT_NODE) {
            addr = START_BLOCK(sbi, GET_SEGNO(sbi, addr) + 1) - 1;  // the whole segment is data
            continue;
        }
        read_block_or_die(node, uint32_t(addr), "dump_node_scan_disk", 562);
        if (node->footer.ino.get() != nid || node->footer.nid.get() != nid) continue;
        f2fs_msg(1, "Info: nid: %u, blkaddr: %lu\n", nid, (unsigned long)addr);
        f2fs_msg(1, "node_blk.footer.flag [0x%x]\n", node->footer.flag.get());
        f2fs_msg(1, "node_blk.footer.cp_ver [%x]\n", uint32_t(node->footer.cp_ver.get()));
        print_inode_info(sbi, node, 0);
    }
    free(node);
}

bool has_dirent(uint32_t blk_addr, bool is_inline, int *enc_name) {
    f2fs_node *node = node_buffer("has_dirent");
    read_block_or_die(node, blk_addr, "has_dirent", 0);
    bool found = is_inode_block(node) && is_dir(&node->i) && (!is_inline || (node->i.i_inline & F2FS_INLINE_DENTRY));
    *enc_name = (node->i.i_advise & 0x4) ? 1 : 0;
    free(node);
    return found;
}

void dump_dirent(uint32_t blk_addr, bool is_inline, int enc_name) {
    auto *blk = static_cast<uint8_t *>(calloc(1, F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("dump_dirent", 0, "blk");
    read_block_or_die(blk, blk_addr, "dump_dirent", 0);
    f2fs_dentry_ptr d;
    auto *node = reinterpret_cast<f2fs_node *>(blk);
    if (is_inline) set_inline_dentry_view(&d, node, blk + inline_data_offset(&node->i));
    else set_dentry_view(&d, node, blk, DENTRY_BLOCK_VIEW);
    f2fs_msg(1, "[%s:%4d] %sDentry block:\n", "dump_dirent", 712, is_inline ? "Inline " : "");
    for (uint32_t bit = 0; bit < d.max;) {
        const f2fs_dir_entry &de = d.dentry[bit];
        uint32_t len = de.name_len.get();
        if (!test_bit_le(bit, d.bitmap) || len == 0) {
            bit++;
            continue;
        }
        // A name must lie inside the table's name slots.
        uint32_t slots = (len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN;
        if (len > F2FS_NAME_LEN || bit + slots > d.max) break;
        char name[F2FS_PRINTABLE_NAME];
        bool dots = de.file_type == F2FS_FT_DIR && d.filename[bit][0] == '.' &&
                    (len == 1 || (len == 2 && d.filename[bit][1] == '.'));
        printable_name(d.filename[bit], len, name, enc_name && !dots);
        f2fs_msg(1, "[%s:%4d] bitmap pos[0x%x] name[%s] len[0x%x] hash[0x%x] ino[0x%x] type[0x%x]\n", "dump_dirent",
                 745, bit, name, len, de.hash_code.get(), de.ino.get(), de.file_type);
        bit += slots;
    }
    free(blk);
}
