// Directory entries. A directory is a multi-level hash table: level L has
// 2^(i_dir_level + L) buckets of 2 blocks (4 from level 31), laid out level
// after level from file block 0; a name lives in the bucket its hash picks
// at some level below i_current_depth. Small directories keep the same
// entry table inside the inode (inline dentries). Name lengths and slot
// numbers read from disk are checked against the table before use.
#include "f2fs_dir.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_file.h"
#include "f2fs_inode_create.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "f2fs_text.h"

// ---- Views and geometry ----

uint32_t set_inline_dentry_view(f2fs_dentry_ptr *d, const f2fs_node *inode, void *addr) {
    // The whole layout follows from this byte count. For 3488 bytes, n = 27904 / 153 = 182 slots:
    // 23 bitmap bytes, entries at offset 30 and names at offset 2032.
    uint32_t bytes = max_inline_data(&inode->i);
    // Each entry takes a bitmap bit, 11 bytes of entry and an 8-byte slot.
    uint32_t n = bytes * 8 / ((SIZE_OF_DIR_ENTRY + F2FS_SLOT_LEN) * 8 + 1);
    auto *base = static_cast<uint8_t *>(addr);
    d->max = n;
    d->nr_bitmap = (n + 7) / 8;
    d->bitmap = base;
    // Entries and names are measured back from the end of the area, so bytes left by the rounding
    // fall between the bitmap and the entries, not at the end.
    d->dentry = reinterpret_cast<f2fs_dir_entry *>(base + bytes - (SIZE_OF_DIR_ENTRY + F2FS_SLOT_LEN) * n);
    d->filename = reinterpret_cast<uint8_t(*)[F2FS_SLOT_LEN]>(base + bytes - F2FS_SLOT_LEN * n);
    return bytes;
}

void set_dentry_view(f2fs_dentry_ptr *d, const f2fs_node *inode, void *addr, int kind) {
    if (kind != DENTRY_BLOCK_VIEW) {
        set_inline_dentry_view(d, inode, addr);
        return;
    }
    auto *blk = static_cast<f2fs_dentry_block *>(addr);
    d->max = NR_DENTRY_IN_BLOCK;
    d->nr_bitmap = SIZE_OF_DENTRY_BITMAP;
    d->bitmap = blk->dentry_bitmap;
    d->dentry = blk->dentry;
    d->filename = blk->filename;
}

// Doubles with each level: level 3 with dir_level 2 gives 32 buckets. The count stops at 2^30,
// which keeps the shift inside 32 bits for deep levels.
uint32_t dir_buckets(uint32_t level, uint32_t dir_level) {
    return level + dir_level < 30 ? uint32_t(1) << (level + dir_level) : uint32_t(1) << 30;
}

uint32_t bucket_blocks(uint32_t level) { return level < MAX_DIR_HASH_DEPTH / 2 ? 2 : 4; }

// Adds up the blocks of the levels below, then steps to the bucket. With dir_level 0, level 2 and
// bucket 3: 1*2 + 2*2 = 6 blocks lie before the level, and 3*2 more give block 12. The sum is
// 64-bit because one deep level alone can hold 2^30 * 4 blocks.
uint64_t dir_block_index(uint32_t level, uint32_t dir_level, uint32_t bucket) {
    uint64_t bidx = 0;
    for (uint32_t i = 0; i < level; i++) bidx += uint64_t(dir_buckets(i, dir_level)) * bucket_blocks(i);
    return bidx + uint64_t(bucket) * bucket_blocks(level);
}

// Must hash exactly as init_name_match does: f2fs_add_link picks the bucket and stores the hash
// from here, and a lookup compares against the other. If they differed, added names would not be
// found.
static uint32_t name_hash_for(const f2fs_mount_info *sbi, const f2fs_node *dir, const uint8_t *name, uint32_t len) {
    bool casefolded = dir->i.i_flags.get() & F2FS_CASEFOLD_FL;
    return f2fs_dentry_hash(sbi->superblock->s_encoding.get(), casefolded, name, int(len));
}

// Rounds up: 8 bytes take one slot, 9 take two. A length of 0 gives 0 slots, which a caller
// stepping through a table has to handle.
static uint32_t name_slots(uint32_t len) { return (len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN; }

// A name looked for in one directory. In a casefolded directory names are
// one name when they fold equal ("ABC" and "abc"): the kernel finds either
// by the other, so a second such entry could never be reached. A name that
// does not fold (not UTF-8) is matched byte for byte, as the kernel does.
struct name_match {
    const uint8_t *name;
    uint32_t len;
    uint32_t hash;
    const f2fs_casefold_table *table;  // null: byte for byte
    int folded_len;                    // < 0: the name does not fold
    uint8_t folded[F2FS_CASEFOLD_BUF];
};

static void init_name_match(const f2fs_mount_info *sbi, const f2fs_node *dir, const uint8_t *name, uint32_t len,
                            name_match *m) {
    int encoding = sbi->superblock->s_encoding.get();
    bool casefolded = dir->i.i_flags.get() & F2FS_CASEFOLD_FL;
    // The name is borrowed, not copied, so the caller's buffer must outlive the match.
    m->name = name;
    m->len = len;
    m->hash = f2fs_dentry_hash(encoding, casefolded, name, int(len));
    m->table = casefolded ? casefold_table_for(encoding) : nullptr;
    // -1 stands both for a directory without casefolding and for a name that does not fold;
    // names_match then compares bytes in either case.
    m->folded_len = m->table ? utf8_casefold(m->table, name, len, m->folded, sizeof(m->folded)) : -1;
}

static bool names_match(const name_match &m, const uint8_t *name, uint32_t len) {
    if (m.folded_len >= 0) {
        uint8_t folded[F2FS_CASEFOLD_BUF];
        int n = utf8_casefold(m.table, name, len, folded, sizeof(folded));
        // A stored name that does not fold gives a negative length and drops through to the byte
        // comparison below.
        if (n >= 0) return n == m.folded_len && memcmp(folded, m.folded, size_t(n)) == 0;
    }
    return len == m.len && memcmp(name, m.name, len) == 0;
}

// The slot of the name in one table, or the table's size.
static uint32_t find_in_view(const f2fs_dentry_ptr *d, const name_match &m) {
    uint32_t bit = 0;
    // Moves from entry to entry, not from bit to bit: a set bit reached here is taken as the first
    // slot of an entry, and its name length tells where the next one starts.
    while (bit < d->max) {
        if (!test_bit_le(bit, d->bitmap)) {
            bit++;
            continue;
        }
        const f2fs_dir_entry &e = d->dentry[bit];
        uint32_t n = e.name_len.get();
        uint32_t slots = name_slots(n);
        // The length and the slot run are checked before names_match reads the name, since a bad
        // length from disk could otherwise carry the read past the table. The cheap hash
        // comparison also comes before any folding.
        if (n > 0 && n <= F2FS_NAME_LEN && e.hash_code.get() == m.hash && bit + slots <= d->max &&
            names_match(m, d->filename[bit], n))
            return bit;
        // An entry of length 0 still moves on by one slot; without that the loop would not end.
        bit += slots ? slots : 1;
    }
    return d->max;
}

// ---- Lookup ----

// The name in the bucket it hashes to at `level` (or the inline table).
static int find_in_blocks(f2fs_mount_info *sbi, f2fs_node *dir, uint32_t level, f2fs_dentry *de,
                          const name_match &m) {
    uint32_t hash = m.hash;
    f2fs_dentry_ptr d;
    if (dir->i.i_inline & F2FS_INLINE_DENTRY) {
        // The inline table is a single table without levels, so it answers at level 0 and has
        // nothing for higher ones.
        if (level != 0) return 0;
        set_inline_dentry_view(&d, dir, reinterpret_cast<uint8_t *>(dir) + inline_data_offset(&dir->i));
        uint32_t slot = find_in_view(&d, m);
        if (slot == d.max) return 0;
        de->ino = d.dentry[slot].ino.get();
        return 1;
    }
    uint32_t dir_level = dir->i.i_dir_level;
    uint32_t nblock = bucket_blocks(level);
    // The same hash picks a bucket anew at each level: hash 13 falls in bucket 0 of 1, 1 of 2, 1
    // of 4 and 5 of 8.
    uint64_t bidx = dir_block_index(level, dir_level, hash % dir_buckets(level, dir_level));
    // Deep levels can lie beyond the largest file, and no entry can be there. The test precedes
    // the narrowing of the block index to 32 bits below.
    if (bidx + nblock > max_file_blocks(&dir->i)) return 0;
    auto *blk = static_cast<f2fs_dentry_block *>(malloc(F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("find_in_level", 163, "dentry_blk");
    int found = 0;
    for (uint32_t i = 0; i < nblock && !found; i++) {
        dnode_of_data dn{};
        dn.inode_blk = dir;
        int err = get_dnode_of_data(sbi, &dn, uint32_t(bidx + i), LOOKUP_NODE);
        // The node is released before the address is used, which relies on put_dnode leaving
        // data_blkaddr in place.
        put_dnode(&dn);
        // A block that cannot be mapped, or has no main-area address, counts as holding no
        // entries; the search goes on with the bucket's next block.
        if (err || !is_main_blkaddr(sbi, dn.data_blkaddr)) continue;
        if (dev_read_block(blk, dn.data_blkaddr) < 0) f2fs_assert_fail("find_in_level", 181, "ret >= 0");
        set_dentry_view(&d, dir, blk, DENTRY_BLOCK_VIEW);
        uint32_t slot = find_in_view(&d, m);
        if (slot == d.max) continue;
        de->ino = d.dentry[slot].ino.get();
        found = 1;
    }
    free(blk);
    return found;
}

// Returns 1 with de->ino filled in, or 0 when the name is not at this level. An unusable level or
// name length is also just "not found". The match is rebuilt on each call, so a lookup over
// several levels hashes and folds the name once per level.
int find_in_level(f2fs_mount_info *sbi, f2fs_node *dir, uint32_t level, f2fs_dentry *de) {
    if (level >= MAX_DIR_HASH_DEPTH || de->len <= 0 || uint32_t(de->len) > F2FS_NAME_LEN) return 0;
    auto *m = static_cast<name_match *>(malloc(sizeof(name_match)));
    if (!m) f2fs_assert_fail("find_in_level", 163, "name");
    init_name_match(sbi, dir, de->name, uint32_t(de->len), m);
    int found = find_in_blocks(sbi, dir, level, de, *m);
    free(m);
    return found;
}

// Tries the levels from 0 up and stops at the first hit. The result is the inode number, with 0
// meaning not found.
uint32_t lookup_in_dir(f2fs_mount_info *sbi, f2fs_node *dir, const uint8_t *name, int len) {
    f2fs_dentry de{};
    de.name = name;
    de.len = len;
    uint32_t depth = dir->i.i_current_depth.get();
    // An inline directory is searched once whatever depth its inode records; for the block form,
    // the depth read from disk is cut to the limit on the next line.
    if (dir->i.i_inline & F2FS_INLINE_DENTRY) depth = 1;
    if (depth > MAX_DIR_HASH_DEPTH) depth = MAX_DIR_HASH_DEPTH;
    for (uint32_t level = 0; level < depth; level++)
        if (find_in_level(sbi, dir, level, &de)) return de.ino;
    return 0;
}

// ---- Adding entries ----

// The first run of `slots` free slots, or `max`.
static uint32_t room_for_filename(const uint8_t *bitmap, uint32_t slots, uint32_t max) {
    uint64_t bit_start = 0;
    while (true) {
        uint64_t zero_start = find_next_zero_bit_le(bitmap, max, bit_start);
        if (zero_start >= max) return max;
        uint64_t zero_end = find_next_bit_le(bitmap, max, zero_start);
        if (zero_end - zero_start >= slots) return uint32_t(zero_start);
        // The bit at zero_end is known to be set, so the next search can start one past it.
        bit_start = zero_end + 1;
        if (zero_end + 1 >= max) return max;
    }
}

static void put_entry(f2fs_dentry_ptr *d, uint32_t slot, uint32_t hash, uint32_t ino, const uint8_t *name,
                      uint32_t len, int file_type) {
    // The entry fields go into the first slot's entry alone; the further slots of a long name lend
    // just their name bytes and bitmap bits. The caller must have made sure that the whole run is
    // free and inside the table.
    f2fs_dir_entry &e = d->dentry[slot];
    e.hash_code.set(hash);
    e.ino.set(ino);
    e.name_len.set(uint16_t(len));
    e.file_type = uint8_t(file_type);
    // A name runs on over as many 8-byte slots as it needs: it and its
    // terminator are written through the table's whole name area.
    uint8_t *area = reinterpret_cast<uint8_t *>(d->filename) + size_t(slot) * F2FS_SLOT_LEN;
    memcpy(area, name, len);
    // A name that fills its slots exactly gets no terminator: for 16 bytes in two slots, area[16]
    // would be the first byte of the next entry's name.
    if (len % F2FS_SLOT_LEN) area[len] = 0;
    for (uint32_t i = 0; i < name_slots(len); i++) test_and_set_bit_le(slot + i, d->bitmap);
}

// Walks the levels for a bucket block with room, puts the entry there, then updates the directory
// inode. It handles block form alone, so an inline directory must go through convert_inline_dentry
// first. It does not check whether the name already exists; that is up to the caller.
int f2fs_add_link(f2fs_mount_info *sbi, f2fs_node *parent, const uint8_t *name, uint32_t name_len, uint32_t ino,
                  int file_type, uint32_t p_blkaddr, int inc_link) {
    if (parent->footer.ino.get() == 0) {
        f2fs_msg_always("[%s:%d] Wrong parent ino:%d \n", "f2fs_add_link", 242, 0);
        return F2FS_EINVAL;
    }
    if (name_len == 0 || name_len > F2FS_NAME_LEN) return F2FS_EINVAL;
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    auto *blk = static_cast<f2fs_dentry_block *>(malloc(F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("f2fs_add_link", 247, "dentry_blk");
    uint32_t hash = name_hash_for(sbi, parent, name, name_len);
    uint32_t slots = name_slots(name_len);
    uint32_t depth = parent->i.i_current_depth.get();
    uint32_t dir_level = parent->i.i_dir_level;
    int inode_changed = 0;
    dnode_of_data dn{};
    dn.inode_blk = parent;
    f2fs_dentry_ptr d;
    // This value means "no slot yet". It equals the max of a dentry block view, so a full block,
    // for which room_for_filename returns max, keeps the level loop running.
    uint32_t slot = NR_DENTRY_IN_BLOCK;
    uint64_t bidx = 0;
    for (uint32_t level = 0; slot == NR_DENTRY_IN_BLOCK; level++) {
        if (level >= depth) {
            if (depth >= MAX_DIR_HASH_DEPTH) {
                f2fs_msg_always("[%s:%d] \tError: MAX_DIR_HASH\n", "f2fs_add_link", 253);
                err = F2FS_ENOSPC;
                break;
            }
            // The new depth stays local until the entry is on disk, so a failed add does not leave
            // the inode claiming a level it did not gain.
            depth = level + 1;
        }
        uint32_t nblock = bucket_blocks(level);
        uint64_t first = dir_block_index(level, dir_level, hash % dir_buckets(level, dir_level));
        if (first + nblock > max_file_blocks(&parent->i)) {
            err = F2FS_ENOSPC;
            break;
        }
        for (uint32_t i = 0; i < nblock; i++) {
            bidx = first + i;
            // Releases the node of the previous block before the next is looked up. The one for
            // the chosen block stays held, because prepare_data_write needs it after the loop.
            put_dnode(&dn);
            if ((err = get_dnode_of_data(sbi, &dn, uint32_t(bidx), ALLOC_NODE)) < 0) break;
            inode_changed |= dn.inode_dirty;
            // No dentry block was written here yet, so the table starts out zeroed with every slot
            // free. The stale contents of the block tried before must not remain in blk.
            if (dn.data_blkaddr == NULL_ADDR || dn.data_blkaddr == NEW_ADDR) {
                memset(blk, 0, F2FS_BLKSIZE);
            } else if (!is_main_blkaddr(sbi, dn.data_blkaddr)) {
                continue;
            } else if (dev_read_block(blk, dn.data_blkaddr) < 0) {
                f2fs_assert_fail("f2fs_add_link", 279, "ret >= 0");
            }
            set_dentry_view(&d, parent, blk, DENTRY_BLOCK_VIEW);
            slot = room_for_filename(d.bitmap, slots, d.max);
            // Leaves with blk, d, dn and bidx all describing the chosen block; the code after the
            // loops depends on that.
            if (slot < d.max) break;
        }
        if (err) break;
    }
    if (err == 0) {
        put_entry(&d, slot, hash, ino, name, name_len, file_type);
        uint32_t old;
        // The address to write is read from dn after this call, as it may have been NULL_ADDR or
        // NEW_ADDR until now.
        if ((err = prepare_data_write(sbi, &dn, CURSEG_HOT_DATA, &old)) == 0 &&
            dev_write_block(blk, dn.data_blkaddr) < 0)
            err = F2FS_EIO;
        inode_changed |= dn.inode_dirty;
    }
    if (err == 0) {
        if (depth != parent->i.i_current_depth.get()) {
            parent->i.i_current_depth.set(depth);
            inode_changed = 1;
        }
        // A subdirectory's ".." is a link to its parent. Conversion passes inc_link 0, since the
        // entries it moves were already counted.
        if (inc_link && file_type == F2FS_FT_DIR) {
            parent->i.i_links.set(parent->i.i_links.get() + 1);
            inode_changed = 1;
        }
        // The size reaches to the end of the highest block used: an entry in block 2 gives 12288
        // with 4096-byte blocks. Filling a lower block leaves it unchanged.
        if ((bidx + 1) * F2FS_BLKSIZE > parent->i.i_size.get()) {
            parent->i.i_size.set((bidx + 1) * F2FS_BLKSIZE);
            inode_changed = 1;
        }
        // The nodes follow the dentry block, so an address is written out after the block it
        // points to.
        if (dn.node_dirty) err = write_node_block(sbi, dn.node_blk);
        if (err == 0 && inode_changed) err = write_node_block(sbi, parent);
    }
    put_dnode(&dn);
    free(blk);
    if (err) return f2fs_writes_fail(sbi, err, true);
    return 0;
}

// Builds and writes the block with "." and "..", but changes the inode in memory alone: the caller
// has to count the block and write the inode. i_pino must be set beforehand, as ".." is taken from
// it.
int make_empty_dir(f2fs_mount_info *sbi, f2fs_node *inode) {
    auto *blk = static_cast<f2fs_dentry_block *>(calloc(1, F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("make_empty_dir", 349, "dent_blk");
    f2fs_dentry_ptr d;
    set_dentry_view(&d, inode, blk, DENTRY_BLOCK_VIEW);
    uint32_t ino = inode->footer.ino.get();
    // The two entries get fixed slots 0 and 1 and hash 0, without a search, because the zeroed
    // block is known to be empty.
    put_entry(&d, 0, 0, ino, reinterpret_cast<const uint8_t *>("."), 1, F2FS_FT_DIR);
    put_entry(&d, 1, 0, inode->i.i_pino.get(), reinterpret_cast<const uint8_t *>(".."), 2, F2FS_FT_DIR);
    f2fs_summary sum = summary_of(sbi, ino, 0);
    uint32_t blkaddr = NULL_ADDR;
    int err = reserve_new_block(sbi, &blkaddr, &sum, CURSEG_HOT_DATA, false);
    if (err == 0 && dev_write_block(blk, blkaddr) < 0) err = F2FS_EIO;
    // Set only once the block is written, so after a failure the inode does not point at it.
    if (err == 0) inode->i.i_addr[inode_addr_start(&inode->i)].set(blkaddr);
    free(blk);
    return err;
}

// The name of a directory inode, for messages.
static void inode_name_text(const f2fs_node *inode, char *out) {
    uint32_t len = inode->i.i_namelen.get();
    if (len > F2FS_NAME_LEN) len = F2FS_NAME_LEN;
    memcpy(out, inode->i.i_name, len);
    out[len] = '\0';
}

// Copies the table slot for slot into file block 0. This works for dir_level 0 because level 0
// then has a single bucket, starting at block 0, so every hash leads there and no entry has to
// move.
static int move_inline_entries_in_place(f2fs_mount_info *sbi, f2fs_node *node, const f2fs_dentry_ptr *src) {
    auto *blk = static_cast<f2fs_dentry_block *>(calloc(1, F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("convert_inline_dentry", 578, "dentry_blk");
    dnode_of_data dn{};
    dn.inode_blk = node;
    int err = get_dnode_of_data(sbi, &dn, 0, ALLOC_NODE);
    if (err == 0) {
        f2fs_dentry_ptr d;
        set_dentry_view(&d, node, blk, DENTRY_BLOCK_VIEW);
        memcpy(d.bitmap, src->bitmap, src->nr_bitmap);
        // Bits past the inline table's last slot mean nothing there.
        for (uint32_t bit = src->max; bit < src->nr_bitmap * 8; bit++) test_and_clear_bit_le(bit, d.bitmap);
        memcpy(d.dentry, src->dentry, size_t(src->max) * SIZE_OF_DIR_ENTRY);
        memcpy(d.filename, src->filename, size_t(src->max) * F2FS_SLOT_LEN);
        uint32_t old;
        if ((err = prepare_data_write(sbi, &dn, CURSEG_HOT_DATA, &old)) == 0 &&
            dev_write_block(blk, dn.data_blkaddr) < 0)
            err = F2FS_EIO;
    }
    if (dn.node_dirty && err == 0) err = write_node_block(sbi, dn.node_blk);
    put_dnode(&dn);
    free(blk);
    char name[F2FS_NAME_LEN + 1];
    inode_name_text(node, name);
    if (err == 0) f2fs_msg(2, "%s: copy inline entry to block\n", name);
    return err;
}

// With a dir_level above 0, level 0 already has several buckets, so each entry is added again by
// its hash. The first error ends the loop with part of the entries moved; the caller then fails
// the whole conversion.
static int add_inline_entries(f2fs_mount_info *sbi, f2fs_node *node, const f2fs_dentry_ptr *src,
                              uint32_t p_blkaddr) {
    int err = make_empty_dir(sbi, node);
    if (err) return err;
    // The block of "." and ".." is one more block of the directory.
    inode_blocks_add(sbi, node, 1);
    char name[F2FS_NAME_LEN + 1];
    inode_name_text(node, name);
    for (uint32_t bit = 0; bit < src->max;) {
        if (!test_bit_le(bit, src->bitmap)) {
            bit++;
            continue;
        }
        const f2fs_dir_entry &e = src->dentry[bit];
        uint32_t len = e.name_len.get();
        uint32_t slots = name_slots(len);
        // An entry whose length or slot run does not fit the table is left out, and the scan tries
        // again at the very next slot.
        if (len == 0 || len > F2FS_NAME_LEN || bit + slots > src->max) {
            bit++;
            continue;
        }
        const uint8_t *entry_name = src->filename[bit];
        bool dots = (len == 1 && entry_name[0] == '.') || (len == 2 && entry_name[0] == '.' && entry_name[1] == '.');
        // make_empty_dir has already written both dot entries; adding them again would make
        // duplicates.
        if (!dots) {
            err = f2fs_add_link(sbi, node, entry_name, len, e.ino.get(), e.file_type, p_blkaddr, 0);
            if (err) {
                f2fs_msg(1, "Convert file \"%s\" ERR=%d\n", name, err);
                return err;
            }
            f2fs_msg(2, "%s: add inline entry to block\n", name);
        }
        bit += slots;
    }
    return 0;
}

// Does nothing and returns 0 for a directory that is not inline. Otherwise it saves the inline
// table, turns the inode to block form and refills it from the saved copy.
int convert_inline_dentry(f2fs_mount_info *sbi, f2fs_node *node, uint32_t p_blkaddr) {
    bool has_area = (c.features & F2FS_FEATURE_FLEXIBLE_INLINE_XATTR) ||
                    (node->i.i_inline & (F2FS_INLINE_XATTR | F2FS_INLINE_DENTRY));
    if (!has_area || !(node->i.i_inline & F2FS_INLINE_DENTRY)) return 0;
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    uint8_t saved[F2FS_BLKSIZE];
    uint8_t *area = reinterpret_cast<uint8_t *>(node) + inline_data_offset(&node->i);
    f2fs_dentry_ptr src;
    // Only pointers into `saved` are computed here, so the view may be set before the bytes
    // arrive. It is laid out while the inode is still marked inline.
    uint32_t bytes = set_inline_dentry_view(&src, node, saved);
    memcpy(saved, area, bytes);
    // The same bytes serve as block addresses once the flag is cleared. Old entries left here
    // would be read as addresses, while zeros mean unallocated.
    memset(area, 0, bytes);
    node->i.i_inline &= uint8_t(~F2FS_INLINE_DENTRY);
    // The slot before the inline area is the first address slot again.
    node->i.i_addr[inode_addr_start(&node->i)].set(NULL_ADDR);
    // A block-form directory has at least one level and one block.
    if (node->i.i_current_depth.get() == 0) node->i.i_current_depth.set(1);
    if (node->i.i_size.get() < F2FS_BLKSIZE) node->i.i_size.set(F2FS_BLKSIZE);
    if (node->i.i_dir_level == 0)
        err = move_inline_entries_in_place(sbi, node, &src);
    else
        err = add_inline_entries(sbi, node, &src, p_blkaddr);
    // Stores the cleared flag, depth, size and block address together with whatever the helpers
    // changed in the inode.
    if (err == 0) err = write_node_block(sbi, node);
    if (err) return f2fs_writes_fail(sbi, err, true);
    return 0;
}
