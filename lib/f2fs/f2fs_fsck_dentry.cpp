// The checker's directory entries: every dentry block and inline dentry
// area of a directory, each entry's inode number, type, name length, name
// hash and hash bucket, "." and "..", the directory tree drawn on request,
// and the walk into the inode each entry names. An entry is used only when
// its name's slots lie inside its table; the path list holds one element
// per directory level being checked.
#include "f2fs_fsck.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_dir.h"
#include "f2fs_dump.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"
#include "f2fs_text.h"

// Checks a directory one table at a time: a dentry block read from disk, or the inline area viewed
// in place inside the inode, is handed to __chk_dentries between a push and a pop of the path
// list. Each entry that passes the field checks leads into fsck_chk_node_blk, which can come back
// here for a subdirectory, so dir_depth, the path list and tree_mark are shared by the whole
// recursion. Links, files and dots gather in the directory's inode_walk_state for its inode check
// to compare. Corrections are made in memory and signalled by -1; a block is then written here,
// while an inline area is left to the inode's writer.
int f2fs_check_hash_code(int encoding, int casefolded, f2fs_dir_entry *dentry, const uint8_t *name, uint32_t len,
                         int enc_name) {
    uint32_t hash = f2fs_dentry_hash(encoding, casefolded, name, int(len));
    uint32_t stored = dentry->hash_code.get();
    if (hash == stored) return 0;
    char text[F2FS_PRINTABLE_NAME];
    printable_name(name, len, text, enc_name != 0);
    f2fs_fix_report("f2fs_check_hash_code", __LINE__, " --> Mismatch hash_code for \"%s\" [%x:%x]\n", text, stored,
                    hash);
    dentry->hash_code.set(hash);
    return 1;
}

// The level is chosen by `pgofs` and the bucket by `hash`; the result says whether that bucket
// covers `pgofs`. The three outputs are filled in on failure too, because the caller prints them
// as the expected range.
bool f2fs_dirent_position(uint32_t hash, uint32_t pgofs, uint8_t dir_level, uint32_t *level_out, uint32_t *start,
                          uint32_t *end) {
    // Levels laid out one after another from file block 0, in 32-bit
    // arithmetic as the directory's block indexes are.
    uint32_t level_start = 0, level = 0;
    // Stops at the first level that ends past `pgofs`. With levels of 2, 4 and 8 blocks, pgofs 7
    // passes the ends 2 and 6 and stops in level 2, which starts at 6. If that level has 4 buckets
    // of 2 blocks, hash 5 falls in bucket 1, blocks 8 to 9, so 7 is a wrong place.
    for (; level < MAX_DIR_HASH_DEPTH; level++) {
        uint32_t level_end = level_start + dir_buckets(level, dir_level) * bucket_blocks(level);
        if (level_end > pgofs) break;
        level_start = level_end;
    }
    if (level == MAX_DIR_HASH_DEPTH) {
        // Past every level: the last one, recomputed from its own start.
        level = MAX_DIR_HASH_DEPTH - 1;
        level_start = 0;
        for (uint32_t l = 0; l < level; l++) level_start += dir_buckets(l, dir_level) * bucket_blocks(l);
    }
    uint32_t buckets = dir_buckets(level, dir_level);
    uint32_t bucket = level == MAX_DIR_HASH_DEPTH - 1 ? hash & ((1u << 30) - 1) : hash % buckets;
    uint32_t blocks = bucket_blocks(level);
    *level_out = level;
    *start = level_start + bucket * blocks;
    *end = *start + blocks - 1;
    return pgofs >= *start && pgofs < *start + blocks;
}

// Reports only and returns 1 for a misplaced entry; the caller decides about the repair. It trusts
// the hash held in the entry, so a wrong hash has to be corrected before this call.
static int f2fs_check_dirent_position(const f2fs_dir_entry *dentry, const char *printable, uint32_t pgofs,
                                      uint8_t dir_level, uint32_t pino) {
    uint32_t level, start, end;
    if (f2fs_dirent_position(dentry->hash_code.get(), pgofs, dir_level, &level, &start, &end)) return 0;
    f2fs_report("f2fs_check_dirent_position", __LINE__,
                " --> Wrong position of dirent pino:%u, name:%s, level:%d, dir_level:%d, pgofs:%u, correct range:[%u, "
                "%u]\n\n",
                pino, printable, int(level), int(dir_level), pgofs, start, end);
    return 1;
}

// A regular file's path from the top directory and its block map.
static void print_file_map(f2fs_mount_info *sbi, const char *name, uint32_t ino) {
    // Elements of depth 0 and 1, the list's root and the directory the walk starts in, are left
    // out, so the path begins with the first name below them.
    for (const f2fs_path_element *p = F2FS_FSCK(sbi)->dentry; p; p = p->next)
        if (p->depth > 1) f2fs_msg_always("/%s", p->name);
    f2fs_msg_always("/%s", name);
    // A file the dump layer does not map leaves no line behind.
    if (dump_node(sbi, ino, 0)) f2fs_msg_always("\033[2K\r");
}

// The tree line of one entry; `tree_mark` keeps, per depth, whether the
// line of that depth goes on below.
static void print_dentry(f2fs_mount_info *sbi, const char *name, const uint8_t *bitmap, uint32_t max, uint32_t idx,
                         uint32_t slots, int last_blk, uint32_t ino, int ftype, int enc_name) {
    if (c.file_map_mode) {
        if (ftype == F2FS_FT_REG_FILE) print_file_map(sbi, name, ino);
        return;
    }
    // push_path has already raised dir_depth for the table being walked, so the depth is at least
    // 1 here.
    uint32_t d = F2FS_FSCK(sbi)->dir_depth;
    while (d >= tree_mark_size) {
        // Doubling zero would never reach the wanted depth, so an empty size ends the program
        // instead of looping.
        if (tree_mark_size == 0) f2fs_assert_fail("print_dentry", __LINE__, "tree_mark_size != 0");
        uint32_t bigger = tree_mark_size * 2;
        auto *grown = static_cast<uint8_t *>(realloc(tree_mark, bigger));
        if (!grown) f2fs_assert_fail("print_dentry", __LINE__, "tree_mark != NULL");
        // realloc leaves the added half undefined; zeroing it keeps unused depths at 0. Depth 256
        // with 256 marks, for example, grows the buffer to 512.
        memset(grown + tree_mark_size, 0, bigger - tree_mark_size);
        tree_mark = grown;
        tree_mark_size = bigger;
    }
    // An entry is the last of its directory when no used slot follows its own slots and no further
    // block follows this one.
    bool last_de = last_blk && find_next_bit_le(bitmap, max, uint64_t(idx) + slots) >= max;
    tree_mark[d] = last_de ? '`' : '|';
    // The parent was the last entry at its depth and its own line is already printed, so its mark
    // becomes a blank and no line is drawn down past it.
    if (d > 0 && tree_mark[d - 1] == '`') tree_mark[d - 1] = ' ';
    for (uint32_t level = 1; level < d; level++) f2fs_msg_always("%c   ", tree_mark[level]);
    f2fs_msg_always("%c-- %s <ino = 0x%x>, <encrypted (%d)>\n", tree_mark[d], name, ino, enc_name);
}

// "." and "..": the numbers they must carry are put right in memory.
static int chk_dots_dentries(f2fs_mount_info *sbi, int casefolded, f2fs_dir_entry *dentry, inode_walk_state *child,
                             const uint8_t *name, uint32_t len, int enc_name) {
    const char *fn = "__chk_dots_dentries";
    int fixed = 0;
    uint32_t ino = dentry->ino.get();
    // The caller has already matched the name with is_dots, so the length alone tells "." from
    // "..".
    if (len == 1) {
        if (ino != child->owner_ino) {
            f2fs_report(fn, __LINE__, " --> Bad inode number[0x%x] for '.', parent_ino is [0x%x]\n\n", ino,
                        child->owner_ino);
            dentry->ino.set(child->owner_ino);
            fixed = 1;
        }
    } else if (child->owner_ino == sbi->root_ino) {
        // The root directory has no parent, so its ".." names the root itself.
        if (ino != sbi->root_ino) {
            f2fs_report(fn, __LINE__, " --> Bad inode number[0x%x] for '..'\n\n", ino);
            dentry->ino.set(sbi->root_ino);
            fixed = 1;
        }
    } else if (ino != child->owner_parent_ino) {
        f2fs_report(fn, __LINE__, " --> Bad inode number[0x%x] for '..', parent parent ino is [0x%x]\n\n", ino,
                    child->owner_parent_ino);
        dentry->ino.set(child->owner_parent_ino);
        fixed = 1;
    }
    // For a name both encrypted and casefolded the hash depends on the directory's key, so it
    // cannot be recomputed from the stored bytes and is left as it is.
    if (!(enc_name && casefolded) &&
        f2fs_check_hash_code(sbi->superblock->s_encoding.get(), casefolded, dentry, name, len, enc_name))
        fixed = 1;
    return fixed;
}

// Compares by length because the name is a counted byte string; a longer name that merely begins
// with dots does not match.
static bool is_dots(const uint8_t *name, uint32_t len) {
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

// One table's entries: returns the entries walked, or -1 when any entry was
// changed in memory.
static int __chk_dentries(f2fs_mount_info *sbi, int casefolded, inode_walk_state *child, uint8_t *bitmap,
                          f2fs_dir_entry *dentry, uint8_t (*filenames)[F2FS_SLOT_LEN], uint32_t max, int last_blk,
                          int enc_name) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const char *fn = "__chk_dentries";
    uint32_t limit = fsck_nid_limit(sbi);
    int dentries = 0;
    bool fixed = false;

    // A first pass that only starts reads of the inode blocks, so that the second pass finds them
    // on their way. Bad entries are passed over silently here and reported below.
    for (uint32_t i = 0; i < max; i++) {
        if (!test_bit_le(i, bitmap)) continue;
        uint32_t ino = dentry[i].ino.get();
        if (ino >= limit) continue;
        f2fs_node_info ni;
        get_nat_entry(sbi, ino, &ni);
        if (ni.blk_addr != NULL_ADDR && ni.blk_addr != NEW_ADDR && is_valid_blk_addr(sbi, ni.blk_addr)) {
            dev_readahead_block(ni.blk_addr);
            uint32_t len = dentry[i].name_len.get();
            // Moves to the entry's last slot, and the loop's own step does the rest: 20 bytes in
            // 8-byte slots take 3 slots, so `i` gains 2 and then 1. A zero length must not get
            // here, since the subtraction would wrap and `i` would stand still for ever.
            if (len) i += (len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN - 1;
        }
    }

    char printable[F2FS_PRINTABLE_NAME];
    // With fix_errors a bad entry's slot is taken out of the table.
    auto clear_slot = [&](uint32_t i) {
        // Only the bitmap bit goes; the entry's bytes stay. Setting `fixed` turns the result into
        // -1, which is how the callers learn that the table differs from the disk.
        test_and_clear_bit_le(i, bitmap);
        fixed = true;
    };
    // An accepted entry advances by its slot count, a rejected one by a single slot, because its
    // length may be the damaged part. Following slots whose bits are set are then examined as
    // entries themselves.
    for (uint32_t i = 0; i < max;) {
        if (!test_bit_le(i, bitmap)) {
            i++;
            continue;
        }
        uint32_t ino = dentry[i].ino.get();
        // The number is bounded before anything below looks up a node by it.
        if (ino >= limit) {
            f2fs_report(fn, __LINE__, " --> Bad dentry 0x%x with invalid NID/ino 0x%x\n", i, ino);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> Clear bad dentry 0x%x with bad ino 0x%x\n", i, ino);
                clear_slot(i);
            }
            i++;
            continue;
        }
        uint8_t ftype = dentry[i].file_type;
        if (ftype < 1 || ftype > F2FS_FT_LAST_FILE_TYPE) {
            f2fs_report(fn, __LINE__, " --> Bad dentry 0x%x with unexpected ftype 0x%x\n", ino, ftype);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> Clear bad dentry 0x%x with bad ftype 0x%x\n", i, ftype);
                clear_slot(i);
            }
            i++;
            continue;
        }
        uint32_t name_len = dentry[i].name_len.get();
        // Rounds up to whole slots. A 255-byte name in 8-byte slots needs 32; at slot 190 of 214
        // only 24 remain, so it is refused. `i` is below `max` here, so `max - i` cannot wrap.
        uint32_t slots = (name_len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN;
        // A name whose slots run past the table has no room to be read from.
        if (name_len == 0 || name_len > F2FS_NAME_LEN || slots > max - i) {
            f2fs_report(fn, __LINE__, " --> Bad dentry 0x%x with invalid name_len\n", i);
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> Clear bad dentry 0x%x\n", i);
                clear_slot(i);
            }
            i++;
            continue;
        }
        // The extra zeroed byte ends the string. The copy may run over several consecutive slots,
        // which the check above has shown to lie inside the table. Each way out of the loop body
        // from here on has to free it.
        auto *name = static_cast<uint8_t *>(calloc(name_len + 1, 1));
        if (!name) f2fs_assert_fail(fn, __LINE__, "name");
        memcpy(name, filenames[i], name_len);

        // "." and ".." are checked but never followed, since walking into them would lead back to
        // this directory or its parent. A dot name with another file type is handled as an
        // ordinary entry.
        if (ftype == F2FS_FT_DIR && is_dots(name, name_len)) {
            if (chk_dots_dentries(sbi, casefolded, &dentry[i], child, name, name_len, enc_name)) fixed = true;
            child->dots++;
            // The count runs over all tables of the directory, not just this one. A third dot
            // entry raises it to 3, is wiped together with its name slot and bit, and the count
            // returns to 2.
            if (child->dots > 2) {
                f2fs_report(fn, __LINE__, " --> More than one '.' or '..', should delete the extra one\n");
                memset(&dentry[i], 0, sizeof(dentry[i]));
                memset(filenames[i], 0, F2FS_SLOT_LEN);
                test_and_clear_bit_le(i, bitmap);
                child->dots--;
                fixed = true;
            }
            free(name);
            i += slots;
            continue;
        }

        // Comes before the position check, which works from the stored hash and would otherwise
        // judge the place by a wrong one.
        if (!(enc_name && casefolded) &&
            f2fs_check_hash_code(sbi->superblock->s_encoding.get(), casefolded, &dentry[i], name, name_len, enc_name))
            fixed = true;
        printable_name(name, name_len, printable, enc_name != 0);
        // Table size tells a full block from an inline area; hash levels and buckets apply to
        // blocks only, so inline entries have no place to check.
        if (max == NR_DENTRY_IN_BLOCK &&
            f2fs_check_dirent_position(&dentry[i], printable, child->pgofs, child->dir_level, child->owner_ino)) {
            // Like the other bad entries, only its own slot is passed: the
            // repair clears that slot's bit.
            if (c.fix_errors) {
                f2fs_fix_report(fn, __LINE__, " --> Clear bad dentry 0x%x\n", i);
                clear_slot(i);
            }
            free(name);
            i++;
            continue;
        }

        f2fs_msg(1, "[%s:%4d] [%3u]-[0x%x] name[%s] len[0x%x] ino[0x%x] type[0x%x]\n", fn, __LINE__, fsck->dir_depth,
                 i, printable, name_len, ino, ftype);
        if (c.print_dentries || c.file_map_mode)
            print_dentry(sbi, printable, bitmap, max, i, slots, last_blk, ino, ftype, enc_name);

        // Set before the descent, because the child's inode check reads it through `child` to
        // bound an oversized name length.
        child->entry_name_len = name_len;
        // Starts at 1 for the inode's own block; the walk adds the blocks below it, and the total
        // is compared with i_blocks.
        uint32_t blk_cnt = 1;
        compr_count cbc{0, FSCK_NO_CLUSTER_HEADER};
        // Zero means the inode was accepted. A subdirectory adds a link because its ".." refers to
        // this directory.
        if (fsck_chk_node_blk(sbi, nullptr, ino, ftype, TYPE_INODE, &blk_cnt, &cbc, child) == 0) {
            if (ftype == F2FS_FT_DIR) child->links++;
            dentries++;
            child->files++;
        } else if (c.fix_errors) {
            // The length has been validated by now, so the bits of all the entry's slots can be
            // cleared: 3 bits for a 20-byte name in 8-byte slots.
            for (uint32_t k = 0; k < slots; k++) test_and_clear_bit_le(i + k, bitmap);
            f2fs_fix_report(fn, __LINE__, " --> Unlink [0x%x] - %s len[0x%x], type[0x%x]\n", ino, printable, name_len,
                            ftype);
            fixed = true;
        }
        free(name);
        i += slots;
    }
    // A change outweighs the count: once anything was altered, the number of entries is not
    // returned.
    return fixed ? -1 : dentries;
}

// True when the entries of the directory being checked lie past the depth
// the walk goes to (reported for each of its entry areas).
static bool past_depth_limit(f2fs_check_state *fsck, const char *fn, int line, const inode_walk_state *child) {
    if (fsck->dir_depth < F2FS_MAX_DIR_DEPTH) return false;
    f2fs_report(fn, line, " --> Directory [0x%x] lies deeper than %u levels: its entries are not checked\n",
                child->owner_ino, F2FS_MAX_DIR_DEPTH);
    // Nothing here resets this mark, so one skipped directory stays on record for the rest of the
    // run.
    fsck->dir_depth_cut = 1;
    return true;
}

// Appends the directory whose entries are about to be walked. Each push needs its pop_path, or
// depth and path stay wrong for the directories that follow.
static void push_path(f2fs_check_state *fsck, const inode_walk_state *child) {
    fsck->dir_depth++;
    auto *element = static_cast<f2fs_path_element *>(calloc(1, sizeof(f2fs_path_element)));
    if (!element) f2fs_assert_fail("fsck_chk_dentry_blk", __LINE__, "new_dentry != NULL");
    element->depth = int32_t(fsck->dir_depth);
    // The copy stops one byte short of the array, and calloc has zeroed that byte, so the name is
    // terminated.
    memcpy(element->name, child->owner_name, sizeof(element->name) - 1);
    fsck->dentry_tail->next = element;
    fsck->dentry_tail = element;
}

// The list is singly linked, so the element before the tail is searched from the head. At least
// one pushed element must exist: with the root alone the search would run off the end.
static void pop_path(f2fs_check_state *fsck) {
    f2fs_path_element *prev = fsck->dentry;
    while (prev->next != fsck->dentry_tail) prev = prev->next;
    free(fsck->dentry_tail);
    prev->next = nullptr;
    fsck->dentry_tail = prev;
    fsck->dir_depth--;
}

// Returns 0 whether or not entries were changed; a failed read, write or allocation ends the
// program. A moved block is made known only through `child->moved_blk`.
int fsck_chk_dentry_blk(f2fs_mount_info *sbi, int casefolded, uint32_t blk_addr, inode_walk_state *child,
                        int last_blk, int enc_name, const f2fs_summary *owner) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const char *fn = "fsck_chk_dentry_blk";
    if (past_depth_limit(fsck, fn, __LINE__, child)) return 0;
    // One buffer per directory level stays allocated while the subtree below is walked, so it is
    // taken from the heap and not the stack.
    auto *de_blk = static_cast<f2fs_dentry_block *>(calloc(1, F2FS_BLKSIZE));
    if (!de_blk) f2fs_assert_fail(fn, __LINE__, "de_blk != NULL");
    if (dev_read_block(de_blk, blk_addr) < 0) f2fs_assert_fail(fn, __LINE__, "ret >= 0");

    push_path(fsck, child);
    int dentries = __chk_dentries(sbi, casefolded, child, de_blk->dentry_bitmap, de_blk->dentry, de_blk->filename,
                                  NR_DENTRY_IN_BLOCK, last_blk, enc_name);
    if (dentries < 0 && f2fs_dev_is_writable()) {
        uint32_t moved;
        if (fsck_write_data_block(sbi, blk_addr, de_blk, owner, &moved) < 0) f2fs_assert_fail(fn, __LINE__, "ret >= 0");
        // The write may put the block at another address; passing it back lets the holder of the
        // block's address follow. An unmoved block leaves the field untouched.
        if (moved != blk_addr) child->moved_blk = moved;
        f2fs_msg(1, "[%s:%4d] [%3d] Dentry Block [0x%x] Fixed hash_codes\n\n", fn, __LINE__, int(fsck->dir_depth),
                 blk_addr);
    } else {
        f2fs_msg(1, "[%s:%4d] [%3d] Dentry Block [0x%x] Done : dentries:%d in %d slots (len:%d)\n\n", fn, __LINE__,
                 int(fsck->dir_depth), blk_addr, dentries, int(NR_DENTRY_IN_BLOCK), int(F2FS_NAME_LEN));
    }
    pop_path(fsck);
    free(de_blk);
    return 0;
}

int fsck_chk_inline_dentries(f2fs_mount_info *sbi, f2fs_node *node_blk, inode_walk_state *child) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const char *fn = "fsck_chk_inline_dentries";
    f2fs_dentry_ptr d;
    // The view points into `node_blk` itself, so entry repairs change the inode buffer directly
    // and reach the disk only if the caller writes the inode.
    set_inline_dentry_view(&d, node_blk, reinterpret_cast<uint8_t *>(node_blk) + inline_data_offset(&node_blk->i));
    if (past_depth_limit(fsck, fn, __LINE__, child)) return 0;

    push_path(fsck, child);
    int casefolded = (node_blk->i.i_flags.get() & F2FS_CASEFOLD_FL) ? 1 : 0;
    int enc_name = (node_blk->i.i_advise & 0x04) ? 1 : 0;
    // The inline area is the directory's whole content, hence last_blk is 1.
    int dentries = __chk_dentries(sbi, casefolded, child, d.bitmap, d.dentry, d.filename, d.max, 1, enc_name);
    if (dentries < 0)
        f2fs_msg(1, "[%s:%4d] [%3d] Inline Dentry Block Fixed hash_codes\n\n", fn, __LINE__, int(fsck->dir_depth));
    else
        f2fs_msg(1, "[%s:%4d] [%3d] Inline Dentry Block Done : dentries:%d in %d slots (len:%d)\n\n", fn, __LINE__,
                 int(fsck->dir_depth), dentries, int(d.max), int(F2FS_NAME_LEN));
    pop_path(fsck);
    return dentries;
}
