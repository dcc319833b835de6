// Creating an inode under a parent directory: the inode block, a new
// directory's "." and ".." block, a symbolic link's target (inline when it
// fits, else a block of its own), the parent's entry, and the node id's NAT
// entry. Hard-linked host files become one inode with several entries
// through a search tree of their device/inode keys. Path lookup walks the
// hash levels (or the inline table) of each directory on the way.
#include "f2fs_inode_create.h"

#include <search.h>

#include <cstdlib>
#include <cstring>

#include "f2fs_crc.h"
#include "f2fs_dir.h"
#include "f2fs_dump.h"
#include "f2fs_file.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "f2fs_text.h"
#include "mkquota.h"

// Creation runs in two stages. Parent, name, space and hard-link target are checked while the
// volume is untouched; then inline entries are converted, the name is looked up, a new inode is
// built in memory with its contents, the directory entry is added, and last the inode is placed or
// the existing one's link count raised. A hard-link record gets its inode number in that last
// step, which turns later entries with the same key into links. Failures after the write session
// has begun leave through f2fs_writes_fail, which is told whether changes had started.
uint8_t f2fs_file_type_of_mode(uint32_t mode) {
    // The type sits in the four bits above the permission and set-id bits: octal 100644 is 0x81A4,
    // giving 8, a regular file.
    switch ((mode >> 12) & 0xF) {
    case 0x1: return F2FS_FT_FIFO;
    case 0x2: return F2FS_FT_CHRDEV;
    case 0x4: return F2FS_FT_DIR;
    case 0x6: return F2FS_FT_BLKDEV;
    case 0x8: return F2FS_FT_REG_FILE;
    case 0xA: return F2FS_FT_SYMLINK;
    case 0xC: return F2FS_FT_SOCK;
    default: return F2FS_FT_UNKNOWN;
    }
}

// ---- Hard links ----

hardlink_cache_entry *f2fs_search_hardlink(f2fs_mount_info *sbi, f2fs_dentry *de) {
    // The record serves both as search key and as the entry to insert. Zeroed memory leaves to_ino
    // at 0, which find_link_target reads as no inode made yet.
    auto *rec = static_cast<hardlink_cache_entry *>(calloc(1, sizeof(hardlink_cache_entry)));
    if (!rec) f2fs_assert_fail("f2fs_search_hardlink", 661, "find_hardlink");
    rec->from_devino = de->from_devino;
    void *result = tsearch(rec, &sbi->hardlink_cache, hardlink_key_cmp);
    if (!result) f2fs_assert_fail("f2fs_search_hardlink", 666, "search_result != 0");
    // tsearch returns a pointer to the tree's stored key pointer. If that is our own record, it
    // was just inserted and the tree keeps it; otherwise an equal key was there and ours is freed
    // below.
    auto *found = *static_cast<hardlink_cache_entry **>(result);
    if (found != rec) {
        if (found->from_devino != rec->from_devino)
            f2fs_assert_fail("f2fs_search_hardlink", 669,
                             "find_hardlink->from_devino == found_hardlink->from_devino");
        free(rec);
    }
    return found;
}

void f2fs_free_hardlink_cache(f2fs_mount_info *sbi) {
    // Each record is a single calloc block, so plain free releases it. Pointers handed out by the
    // search die with the tree, and the reset lets a later search start a new one.
    if (sbi->hardlink_cache) tdestroy(sbi->hardlink_cache, free);
    sbi->hardlink_cache = nullptr;
}

// ---- The inode block ----

static bool name_has_extension(const uint8_t *name, uint32_t len, const uint8_t ext[F2FS_EXTENSION_LEN]) {
    // An extension that fills its whole field has no terminator, hence the bounded length.
    uint32_t elen = uint32_t(strnlen(reinterpret_cast<const char *>(ext), F2FS_EXTENSION_LEN));
    // At least one character must stand before the dot: "a.mp3" has length 5 against 3 + 1 and
    // goes on, while ".mp3" has 4 and does not match.
    if (elen == 0 || len <= elen + 1) return false;
    return name[len - elen - 1] == '.' && memcmp(name + len - elen, ext, elen) == 0;
}

// Cold or hot by the volume's file-name extension lists.
static uint8_t temperature_advise(const f2fs_super_block *sb, const uint8_t *name, uint32_t len) {
    uint32_t cold = sb->extension_count.get(), hot = sb->hot_ext_count;
    uint32_t total = cold + hot;
    // The counts come from the superblock, so their sum is capped to keep the loop inside the
    // table.
    if (total > F2FS_MAX_EXTENSION) total = F2FS_MAX_EXTENSION;
    // Cold extensions come first in the list and the first match wins. With 3 cold and 2 hot,
    // index 2 gives 0x01 and index 3 gives 0x20.
    for (uint32_t i = 0; i < total; i++)
        if (name_has_extension(name, len, sb->extension_list[i])) return i < cold ? 0x01 : 0x20;
    return 0;
}

// Expects a zeroed block, since fields not set here are meant to be zero, and a name length
// already checked by f2fs_create. Nothing is written to disk yet.
static void init_inode_block(f2fs_mount_info *sbi, f2fs_node *child, const f2fs_dentry *de) {
    f2fs_inode &i = child->i;
    uint32_t mode = de->mode;
    switch (de->file_type) {
    case F2FS_FT_DIR:
        i.i_mode.set(uint16_t(mode | 0x4000));
        i.i_size.set(F2FS_BLKSIZE);
        // Two blocks are the inode and the block for "." and ".."; two links are the parent's
        // entry and the directory's own ".".
        i.i_blocks.set(2);
        i.i_links.set(2);
        i.i_current_depth.set(1);
        break;
    case F2FS_FT_REG_FILE:
        i.i_mode.set(uint16_t(mode | 0x8000));
        // A new regular file is its inode alone, with the size left at zero.
        i.i_blocks.set(1);
        i.i_links.set(1);
        break;
    case F2FS_FT_SYMLINK:
        if (!de->link) f2fs_assert_fail("init_inode_block", 484, "de->link");
        i.i_mode.set(uint16_t(mode | 0xA000));
        i.i_size.set(strlen(de->link));
        i.i_links.set(1);
        break;
    default:
        f2fs_assert_fail("init_inode_block", 494, "0");
    }
    i.i_atime.set(de->mtime);
    i.i_ctime.set(de->mtime);
    i.i_mtime.set(de->mtime);
    i.i_uid.set(de->uid);
    i.i_gid.set(de->gid);
    i.i_pino.set(de->pino);
    i.i_inline = F2FS_INLINE_XATTR;
    if (c.features & F2FS_FEATURE_EXTRA_ATTR) {
        i.i_inline |= F2FS_EXTRA_ATTR;
        i.extra.i_extra_isize.set(uint16_t(extra_inode_size()));
        // With a sized inline xattr area, an inode that says it has one must
        // give its size: zero is refused by the kernel and by the checker.
        if (c.features & F2FS_FEATURE_FLEXIBLE_INLINE_XATTR) i.extra.i_inline_xattr_size.set(DEF_INLINE_XATTR_ADDRS);
    }
    // The inline capacity is asked of the inode itself, so the inline flags and extra fields above
    // must be set first. The terminator has to fit too, and store_contents repeats the same test;
    // if the two differed, the block count would not match what is stored.
    if (de->file_type == F2FS_FT_SYMLINK)
        i.i_blocks.set(strlen(de->link) + 1 <= max_inline_data(&i) ? 1 : 2);
    uint32_t len = uint32_t(de->len);
    i.i_namelen.set(len);
    memcpy(i.i_name, de->name, len);
    // A name of the full length fills the field and gets no terminator, so readers must go by
    // i_namelen.
    if (len < F2FS_NAME_LEN) i.i_name[len] = 0;
    const f2fs_super_block *sb = sbi->superblock;
    if (sb->extension_count.get() + sb->hot_ext_count > 0) i.i_advise |= temperature_advise(sb, de->name, len);
    child->footer.nid.set(de->ino);
    child->footer.ino.set(de->ino);
    child->footer.cp_ver.set(sbi->checkpoint->checkpoint_ver.get());
    child->footer.flag.set(de->file_type == F2FS_FT_DIR ? 0 : 1);
}

static int page_symlink(f2fs_mount_info *sbi, f2fs_node *child, const char *link, uint32_t len) {
    // The longest target accepted is one byte short of a block, so at least one zero byte from
    // calloc follows it as terminator.
    if (len >= F2FS_BLKSIZE) return -36;
    auto *blk = static_cast<uint8_t *>(calloc(1, F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("page_symlink", 398, "data_blk");
    memcpy(blk, link, len);
    f2fs_summary sum = summary_of(sbi, child->footer.ino.get(), 0);
    uint32_t blkaddr = NULL_ADDR;
    int err = reserve_new_block(sbi, &blkaddr, &sum, CURSEG_WARM_DATA, false);
    if (err == 0 && dev_write_block(blk, blkaddr) < 0) err = F2FS_EIO;
    // The address enters the inode only after the block has been written, and it reaches the disk
    // when the inode itself is stored later.
    if (err == 0) child->i.i_addr[inode_addr_start(&child->i)].set(blkaddr);
    free(blk);
    return err;
}

// Runs after init_inode_block, which still needs de->link and sets the flags that fix the inline
// area's place. Regular files have nothing to store here.
static int store_contents(f2fs_mount_info *sbi, f2fs_node *child, f2fs_dentry *de) {
    int err = 0;
    if (de->file_type == F2FS_FT_DIR) {
        err = make_empty_dir(sbi, child);
    } else if (de->file_type == F2FS_FT_SYMLINK) {
        uint32_t len = uint32_t(strlen(de->link));
        if (len + 1 <= max_inline_data(&child->i)) {
            memcpy(reinterpret_cast<uint8_t *>(child) + inline_data_offset(&child->i), de->link, len + 1);
            child->i.i_inline |= F2FS_INLINE_DATA | F2FS_DATA_EXIST;
        } else {
            err = page_symlink(sbi, child, de->link, len);
        }
        // The target string is consumed on success and failure alike. It must therefore be heap
        // memory, and the caller must not use it afterwards.
        free(de->link);
        de->link = nullptr;
    }
    return err;
}

// Worst case of one creation: the child's inode and first block, the
// parent's entry block (new or moved), its inline entries turned into a
// block, its inode moved, and the nodes its next hash level may need.
static f2fs_space_need create_need(const f2fs_node *parent, const f2fs_dentry *de) {
    f2fs_space_need need{};
    uint64_t a = inode_addr_count(&parent->i);
    uint64_t blocks = parent->i.i_size.get() / F2FS_BLKSIZE;
    // A new directory under a parent with inline entries needs 1 + 1 + 1 = 3 blocks here.
    need.blocks[CURSEG_HOT_DATA] = 1 + ((parent->i.i_inline & F2FS_INLINE_DENTRY) ? 1 : 0) +
                                   (de->file_type == F2FS_FT_DIR ? 1 : 0);
    need.blocks[CURSEG_WARM_DATA] = de->file_type == F2FS_FT_SYMLINK ? 1 : 0;
    // The extra node block is for a hard link, whose existing inode is rewritten with a higher
    // count.
    need.blocks[CURSEG_HOT_NODE] = 3 + (de->from_devino ? 1 : 0);
    // With 923 addresses in the parent's inode, a directory of 460 blocks gives 924 and asks for
    // two more nodes, while 459 blocks give 922 and ask for none.
    need.blocks[CURSEG_COLD_NODE] = 2 * blocks + 4 > a ? 2 : 0;
    for (uint32_t t = 0; t < NR_CURSEG_TYPE; t++) need.new_blocks += need.blocks[t];
    need.new_nodes = need.blocks[CURSEG_HOT_NODE] + need.blocks[CURSEG_COLD_NODE];
    return need;
}

// A further name for an inode already made from the same host file: the
// target must exist and be of the entry's kind. A directory is never
// linked again (its one entry and its ".." entries are what its link count
// counts): -1, as link(2) refuses it.
static int find_link_target(f2fs_mount_info *sbi, f2fs_dentry *de, hardlink_cache_entry **rec, bool *new_inode) {
    *rec = f2fs_search_hardlink(sbi, de);
    uint32_t to = (*rec)->to_ino;
    // The first name of a host file finds an empty record. It is handed back all the same, so that
    // store_new_inode can fill it in.
    if (!to) return 0;
    f2fs_node_info ni;
    get_nat_entry(sbi, to, &ni);
    // The record is filled before its inode gets a block, so a number in it does not prove that
    // the inode was placed; the NAT entry has to confirm it.
    if (!is_main_blkaddr(sbi, ni.blk_addr)) {
        f2fs_msg(2, "No original inode for hard link to_ino=%x\n", to);
        return -2;
    }
    auto *target = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!target) f2fs_assert_fail("f2fs_create", 766, "child");
    int err = read_inode_block(sbi, to, target);
    uint8_t kind = err ? uint8_t(F2FS_FT_UNKNOWN) : f2fs_file_type_of_mode(target->i.i_mode.get());
    free(target);
    if (err) return err;
    // Either side being a directory is refused before the kinds are compared, so two directories
    // get -1 and not the mismatch error.
    if (kind == F2FS_FT_DIR || de->file_type == F2FS_FT_DIR) return -1;
    if (kind != de->file_type) return F2FS_EINVAL;
    de->ino = to;
    *new_inode = false;
    f2fs_msg(2, "Info: Creating \"%s\" as hard link to inode %d\n", de->path ? de->path : "", de->ino);
    return 0;
}

// Called once the new entry is in the directory, so the count rises only for a name that was
// really added. The inode is read again because find_link_target kept no copy.
static int link_to_existing(f2fs_mount_info *sbi, f2fs_dentry *de) {
    auto *target = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!target) f2fs_assert_fail("f2fs_create", 766, "child");
    int err = read_inode_block(sbi, de->ino, target);
    if (err == 0) {
        target->i.i_links.set(target->i.i_links.get() + 1);
        f2fs_msg(3, "Number of links on inode %d is now %d\n", de->ino, target->i.i_links.get());
        err = write_node_block(sbi, target);
    }
    free(target);
    return err;
}

static int store_new_inode(f2fs_mount_info *sbi, f2fs_node *child, f2fs_dentry *de, hardlink_cache_entry *rec) {
    if (rec) {
        rec->to_ino = de->ino;
        f2fs_msg(3, "Adding inode %d from %s to hardlink cache\n", de->ino, de->full_path ? de->full_path : "");
    }
    f2fs_summary sum = summary_of(sbi, de->ino, 0);
    uint32_t blkaddr = NULL_ADDR;
    // The NAT entry needs the block's address, so the block is reserved first, and the inode is
    // written once the entry points to it. Each step is skipped after an earlier failure.
    int err = reserve_new_block(sbi, &blkaddr, &sum, CURSEG_HOT_NODE, true);
    if (err == 0) err = update_nat_blkaddr(sbi, de->ino, de->ino, blkaddr);
    if (err == 0 && write_inode(child, blkaddr) < 0) err = F2FS_EIO;
    // The inode and the blocks it was made with (its own not counted).
    if (err == 0) quota_charge(sbi, child, int64_t(child->i.i_blocks.get()) - 1, 1);
    return err;
}

static void report_created(const f2fs_node *child, const f2fs_dentry *de) {
    if (c.debug_level == 0) print_flush();
    f2fs_msg(2,
             "Info: Create %s -> %s\n  -- ino=%x, type=%x, mode=%x, uid=%x, gid=%x, cap=%lx, size=%lu, link=%u "
             "blocks=%lx pino=%x\n",
             de->full_path ? de->full_path : "", de->path ? de->path : "", de->ino, de->file_type, de->mode, de->uid,
             de->gid, (unsigned long)de->capabilities, (unsigned long)de->size, child->i.i_links.get(),
             (unsigned long)child->i.i_blocks.get(), de->pino);
}

// A volume whose casefolding is strict takes only UTF-8 names into its
// casefolded directories, as its kernel does (it could not look up any
// other name there).
static bool name_fits_encoding(const f2fs_mount_info *sbi, const f2fs_node *dir, const uint8_t *name, uint32_t len) {
    const f2fs_super_block *sb = sbi->superblock;
    bool strict = (sb->feature.get() & F2FS_FEATURE_CASEFOLD) && (sb->s_encoding_flags.get() & F2FS_ENC_STRICT_MODE_FL);
    // Both the volume's strict mode and the directory's own casefold flag are needed; elsewhere
    // names are taken as plain bytes.
    if (!strict || !(dir->i.i_flags.get() & F2FS_CASEFOLD_FL)) return true;
    return utf8_is_valid(name, len);
}

// Returns a negative error on failure. A name that already exists is not a failure: the call ends
// early and reports the outcome through de->ino.
int f2fs_create(f2fs_mount_info *sbi, f2fs_dentry *de) {
    // This bound is what lets init_inode_block copy the name into its fixed field unchecked. It
    // comes before the write session begins, so it can return directly.
    if (de->len <= 0 || uint32_t(de->len) > F2FS_NAME_LEN) return F2FS_EINVAL;
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    f2fs_node_info pni;
    get_nat_entry(sbi, de->pino, &pni);
    if (de->pino == 0 || !is_main_blkaddr(sbi, pni.blk_addr)) {
        f2fs_msg(1, "No parent directory pino=%x\n", de->pino);
        // Nothing was made: the caller must not take this for success.
        return f2fs_writes_fail(sbi, -2, false);
    }
    auto *parent = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    auto *child = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!parent) f2fs_assert_fail("f2fs_create", 698, "parent");
    if (!child) f2fs_assert_fail("f2fs_create", 720, "child");
    hardlink_cache_entry *rec = nullptr;
    bool new_inode = true;
    // Stays false through the checks, so a failure there is reported as having altered nothing.
    bool changed = false;
    uint32_t existing;
    if ((err = read_inode_block(sbi, de->pino, parent)) == 0 && (parent->i.i_mode.get() & 0xF000) != 0x4000)
        err = -20;
    if (err == 0 && !name_fits_encoding(sbi, parent, de->name, uint32_t(de->len))) err = F2FS_EINVAL;
    if (err == 0) {
        // The worst case is tested ahead of the first change, so a shortage is found while the
        // volume is still as it was.
        f2fs_space_need need = create_need(parent, de);
        err = check_free_space(sbi, &need);
    }
    if (err == 0 && de->from_devino) err = find_link_target(sbi, de, &rec, &new_inode);
    if (err) goto out;
    // Set before the conversion and not after it, because a conversion that fails may already have
    // altered something.
    changed = true;
    if ((err = convert_inline_dentry(sbi, parent, pni.blk_addr)) < 0) {
        f2fs_msg(1, "Convert inline dentry for pino=%x failed.\n", de->pino);
        goto out;
    }
    if ((existing = lookup_in_dir(sbi, parent, de->name, de->len)) != 0) {
        f2fs_msg(1, "Skip the existing \"%s\" pino=%x ERR=%d\n", de->path ? de->path : "", de->pino, 1);
        // An existing regular file gives inode number 0, while other kinds give the number found.
        // Callers must test for 0 before using it.
        de->ino = de->file_type == F2FS_FT_REG_FILE ? 0 : existing;
        goto out;
    }
    if (new_inode) {
        if ((err = f2fs_alloc_nid(sbi, &de->ino)) < 0) goto out;
        init_inode_block(sbi, child, de);
        if ((err = store_contents(sbi, child, de)) < 0) {
            // No entry refers to the id yet, so it can be given back.
            f2fs_release_nid(sbi, de->ino);
            goto out;
        }
    }
    // The entry goes in before the inode is placed or a link count raised, so a refused entry
    // leaves both undone.
    err = f2fs_add_link(sbi, parent, de->name, uint32_t(de->len), de->ino, de->file_type, pni.blk_addr, 1);
    if (err) {
        f2fs_msg(1, "Skip the existing \"%s\" pino=%x ERR=%d\n", de->path ? de->path : "", de->pino, err);
        goto out;
    }
    err = new_inode ? store_new_inode(sbi, child, de, rec) : link_to_existing(sbi, de);
    if (err == 0) report_created(child, de);
out:
    free(parent);
    free(child);
    // Only negative results count as failed writes; zero, including the case of an existing name,
    // is passed on as it is.
    if (err < 0) return f2fs_writes_fail(sbi, err, changed);
    return err;
}

// This and f2fs_make_node do the same thing: de->file_type alone decides what is made, and the
// caller must have set it.
int f2fs_make_dir(f2fs_mount_info *sbi, f2fs_dentry *de) { return f2fs_create(sbi, de); }

int f2fs_make_node(f2fs_mount_info *sbi, f2fs_dentry *de) { return f2fs_create(sbi, de); }

// Resolves an absolute path from the root and sets *ino only on success; every failure, read
// errors included, comes back as -2. A path of just slashes gives the root.
int f2fs_find_path(f2fs_mount_info *sbi, const char *path, uint32_t *ino) {
    if (!path || path[0] != '/') return -2;
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("f2fs_find_path", 834, "parent");
    uint32_t current = sbi->root_ino;
    const char *p = path;
    int ret = 0;
    while (*p) {
        while (*p == '/') p++;
        // Repeated and trailing slashes are skipped, so "//a/" resolves like "/a".
        if (!*p) break;
        const char *end = strchr(p, '/');
        size_t len = end ? size_t(end - p) : strlen(p);
        // The directory is read and tested before a name is looked up in it, so the last component
        // may be of any kind. A symbolic link in the middle is not followed: it fails the
        // directory test.
        if (len > F2FS_NAME_LEN || read_inode_block(sbi, current, node) < 0 ||
            (node->i.i_mode.get() & 0xF000) != 0x4000) {
            ret = -2;
            break;
        }
        uint32_t next = lookup_in_dir(sbi, node, reinterpret_cast<const uint8_t *>(p), int(len));
        if (!next) {
            ret = -2;
            break;
        }
        current = next;
        p += len;
    }
    free(node);
    if (ret == 0) *ino = current;
    return ret;
}
