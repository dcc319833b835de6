// Leaf checks: level, item count, key order, item placement, and for blocks
// written by a completed transaction the contents of every known item type.
// Each problem is one report line (through msg_fs) and a dump of the block.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../base/messages.h"
#include "accessors.h"
#include "ctree.h"
#include "fs-handle.h"
#include "hash.h"
#include "messages.h"
#include "print-tree.h"
#include "super.h"
#include "tree-checker-ctx.h"
#include "tree-checker.h"

// Validates a leaf from the outside in: level, item count, key order and item placement first,
// then the contents of known item types through one method per type. Placement comes first because
// the content checks read at offsets that the item records supply. The first problem ends the run
// with one report line and a dump, and its code goes back to the caller. The context built here
// gives the checks the filesystem's sizes, features and generation, or stand-alone defaults when
// the block has no super block to consult.
checker_ctx checker_ctx_of(const extent_buffer *eb) {
    checker_ctx c = {};
    const btrfs_fs_handle *fs = eb->fs_info;
    if (!fs || !fs->super_block_copy) {
        c.sectorsize = 4096;
        c.nodesize = eb->len;
        c.csum_size = 4;
        // One below the maximum, because the checks compare with super_gen + 1. That sum is then
        // the largest 64-bit value and accepts any generation; starting from the maximum itself
        // would wrap to 0 and refuse nearly everything.
        c.super_gen = ~uint64_t(0) - 1;
        c.nr_global_roots = 1;
        return c;
    }
    const uint8_t *sb = fs->super_block_copy;
    c.sectorsize = fs->sectorsize;
    c.nodesize = fs->nodesize;
    c.csum_size = fs->csum_size;
    c.super_gen = sb_u64(sb, sb_off_generation);
    c.sb_flags = sb_u64(sb, sb_off_flags);
    c.incompat = sb_u64(sb, sb_off_incompat_flags);
    c.temp_magic = sb_magic_is(sb, btrfs_magic_temporary);
    c.skip_items = fs->skip_leaf_item_checks;
    c.nr_global_roots = fs->nr_global_roots;
    c.last_committed = fs->last_committed;
    return c;
}

// Taken from the block's own level, so a block with a nonzero level that reaches the leaf check is
// reported as a node.
static const char *kind(const extent_buffer *eb) { return btrfs_header_level(eb) == 0 ? "leaf" : "node"; }

static void report(extent_buffer *eb, const char *line) {
    msg_fs(eb->fs_info, "%s", line);
    print_tree_block(stderr, eb);
}

// The detail is formatted separately because the prefix has arguments of its own. Both buffers are
// bounded: detail holds 1023 characters and line leaves room for the prefix, so longer text is
// cut. The block number printed is the one stored in the header, which can differ from the address
// that was read.
void tree_check_leaf_error(extent_buffer *eb, int slot, const char *format, ...) {
    char detail[1024], line[1400];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    snprintf(line, sizeof line, "corrupt %s: root=%llu block=%llu slot=%d, %s", kind(eb),
             (unsigned long long)btrfs_header_owner(eb), (unsigned long long)btrfs_header_bytenr(eb), slot, detail);
    report(eb, line);
}

#define leaf_error tree_check_leaf_error

// Adds the key's objectid as the inode number, which suits items keyed by inode. The format
// attribute lets the compiler match the arguments from the fourth on against the third.
__attribute__((format(printf, 3, 4))) static void leaf_error_ino(extent_buffer *eb, int slot, const char *format,
                                                                 ...) {
    char detail[1024], line[1400];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    tree_key k;
    btrfs_item_key_to_cpu(eb, &k, slot);
    snprintf(line, sizeof line, "corrupt %s: root=%llu block=%llu slot=%d ino=%llu, %s", kind(eb),
             (unsigned long long)btrfs_header_owner(eb), (unsigned long long)btrfs_header_bytenr(eb), slot,
             (unsigned long long)k.objectid, detail);
    report(eb, line);
}

// For file extents the key's offset is the position in the file, so the report names both the
// inode and that position.
__attribute__((format(printf, 3, 4))) static void file_extent_error(extent_buffer *eb, int slot,
                                                                    const char *format, ...) {
    char detail[1024], line[1400];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    tree_key k;
    btrfs_item_key_to_cpu(eb, &k, slot);
    snprintf(line, sizeof line, "corrupt %s: root=%llu block=%llu slot=%d ino=%llu file_offset=%llu, %s", kind(eb),
             (unsigned long long)btrfs_header_owner(eb), (unsigned long long)btrfs_header_bytenr(eb), slot,
             (unsigned long long)k.objectid, (unsigned long long)k.offset, detail);
    report(eb, line);
}

// A block group has its start and length in the key, as objectid and offset; both are printed even
// when the item body cannot be used.
__attribute__((format(printf, 3, 4))) static void block_group_error(extent_buffer *eb, int slot,
                                                                    const char *format, ...) {
    char detail[1024], line[1400];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    tree_key k;
    btrfs_item_key_to_cpu(eb, &k, slot);
    snprintf(line, sizeof line, "corrupt %s: root=%llu block=%llu slot=%d bg_start=%llu bg_len=%llu, %s", kind(eb),
             (unsigned long long)btrfs_header_owner(eb), (unsigned long long)btrfs_header_bytenr(eb), slot,
             (unsigned long long)k.objectid, (unsigned long long)k.offset, detail);
    report(eb, line);
}

// The device id comes from the key's offset, not from the item, so it can be printed when the item
// has the wrong size.
__attribute__((format(printf, 3, 4))) static void dev_item_error(extent_buffer *eb, int slot, const char *format,
                                                                 ...) {
    char detail[1024], line[1400];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    tree_key k;
    btrfs_item_key_to_cpu(eb, &k, slot);
    snprintf(line, sizeof line, "corrupt %s: root=%llu block=%llu slot=%d devid=%llu %s", kind(eb),
             (unsigned long long)btrfs_header_owner(eb), (unsigned long long)btrfs_header_bytenr(eb), slot,
             (unsigned long long)k.offset, detail);
    report(eb, line);
}

__attribute__((format(printf, 3, 4))) static void extent_error(extent_buffer *eb, int slot, const char *format,
                                                               ...) {
    char detail[1024], line[1400];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    tree_key k;
    btrfs_item_key_to_cpu(eb, &k, slot);
    // An extent item keeps its length in the key's offset. The types tested below keep something
    // else there, such as a level, a root id or a parent address, so the node size is shown as the
    // length instead.
    uint64_t len = k.offset;
    if (k.type == btrfs_metadata_item_key || k.type == btrfs_tree_block_ref_key ||
        k.type == btrfs_shared_block_ref_key)
        len = checker_ctx_of(eb).nodesize;
    snprintf(line, sizeof line, "corrupt %s: block=%llu slot=%d extent bytenr=%llu len=%llu %s", kind(eb),
             (unsigned long long)btrfs_header_bytenr(eb), slot, (unsigned long long)k.objectid,
             (unsigned long long)len, detail);
    report(eb, line);
}

// A unit of 0 gives false instead of dividing by zero, so with no sector size known every value
// counts as unaligned.
static bool aligned(uint64_t v, uint32_t to) { return to && v % to == 0; }

// Types 12, 24, 84, 96 and 108 in a subvolume leaf: the previous item must
// belong to the same inode.
static bool check_prev_key(extent_buffer *eb, int slot, const tree_key &key, const tree_key &prev) {
    // An inode's own item sorts ahead of its other items, so something of the same inode should
    // come directly before this one. In slot 0 the predecessor sits in another leaf and cannot be
    // tested.
    if (slot > 0 && is_fstree(btrfs_header_owner(eb)) && prev.objectid != key.objectid) {
        leaf_error_ino(eb, slot, "invalid previous key objectid, have %llu expect %llu",
                       (unsigned long long)prev.objectid, (unsigned long long)key.objectid);
        return false;
    }
    return true;
}

// An inline extent has a 21-byte header followed by file data; the other two kinds have a fixed
// 53-byte record. The header tests apply to both, then the inline branch returns early, so the
// overlap test at the end runs for fixed records alone.
static bool check_file_extent(extent_buffer *eb, int slot, const tree_key &key, const tree_key &prev,
                              const checker_ctx &c) {
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot);
    uint32_t size = btrfs_item_size(eb, slot);
    if (!aligned(key.offset, c.sectorsize)) {
        file_extent_error(eb, slot, "unaligned file_offset for file extent, have %llu should be aligned to %u",
                          (unsigned long long)key.offset, c.sectorsize);
        return false;
    }
    if (!check_prev_key(eb, slot, key, prev)) return false;
    // The type byte is the last header byte, at offset 20, so 21 bytes must exist before any field
    // is read.
    if (size < 21) {
        file_extent_error(eb, slot, "invalid item size, have %u expect [%zu, %u)", size, size_t(21), 4096u);
        return false;
    }
    uint8_t type = eb_get_u8(eb, ptr, 20), compression = eb_get_u8(eb, ptr, 16), encryption = eb_get_u8(eb, ptr, 17);
    if (type > 2) {
        file_extent_error(eb, slot, "invalid type for file extent, have %u expect range [0, %u]", type, 2u);
        return false;
    }
    if (compression > 3) {
        file_extent_error(eb, slot, "invalid compression for file extent, have %u expect range [0, %u]", compression,
                          3u);
        return false;
    }
    if (encryption > 1) {
        file_extent_error(eb, slot, "invalid encryption for file extent, have %u expect range [0, %u]", encryption,
                          1u);
        return false;
    }
    uint64_t ram_bytes = eb_get_u64(eb, ptr, 8);
    if (type == 0) {
        // Inline data can hold just the start of a file, so its key offset has to be 0.
        if (key.offset) {
            file_extent_error(eb, slot, "invalid file_offset for inline file extent, have %llu expect 0",
                              (unsigned long long)key.offset);
            return false;
        }
        // Without compression the stored bytes are the file bytes: ram_bytes of 100 requires an
        // item of 121. With compression ram_bytes is the unpacked length, which says nothing about
        // the item size.
        if (!compression && uint64_t(size) != 21 + ram_bytes) {
            file_extent_error(eb, slot, "invalid ram_bytes for uncompressed inline extent, have %u expect %llu", size,
                              (unsigned long long)(21 + ram_bytes));
            return false;
        }
        return true;
    }
    // 21 header bytes plus four 64-bit fields make 53.
    if (size != 53) {
        file_extent_error(eb, slot, "invalid item size for reg/prealloc file extent, have %u expect %zu", size,
                          size_t(53));
        return false;
    }
    // Offsets are relative to the item's start. A hole, with a disk address of 0, passes as well,
    // since 0 is aligned.
    static const struct {
        uint32_t off;
        const char *name;
    } fields[] = {{8, "ram_bytes"}, {21, "disk_bytenr"}, {29, "disk_num_bytes"}, {37, "offset"}, {45, "num_bytes"}};
    for (const auto &f : fields) {
        uint64_t v = eb_get_u64(eb, ptr, f.off);
        if (!aligned(v, c.sectorsize)) {
            file_extent_error(eb, slot, "invalid %s for file extent, have %llu, should be aligned to %u", f.name,
                              (unsigned long long)v, c.sectorsize);
            return false;
        }
    }
    // The previous item went through this same method one slot earlier, so its type and length
    // fields can be read without testing its size again.
    if (slot > 0 && prev.type == btrfs_extent_data_key && prev.objectid == key.objectid) {
        unsigned long pptr = btrfs_item_ptr_offset(eb, slot - 1);
        uint64_t end;
        if (eb_get_u8(eb, pptr, 20) == 0) {
            uint64_t r = eb_get_u64(eb, pptr, 8);
            // Inline data occupies whole sectors of the file: 100 bytes at offset 0 with 4096-byte
            // sectors end at 4096, so the next extent may start there but not before.
            end = prev.offset + (r + c.sectorsize - 1) / c.sectorsize * c.sectorsize;
        } else {
            end = prev.offset + eb_get_u64(eb, pptr, 45);
        }
        // Touching extents pass and gaps are allowed; an overlap is reported against the earlier
        // slot, whose end is too far.
        if (end > key.offset) {
            file_extent_error(eb, slot - 1,
                              "file extent end range (%llu) goes beyond start offset (%llu) of the next file extent",
                              (unsigned long long)end, (unsigned long long)key.offset);
            return false;
        }
    }
    return true;
}

// One csum item holds a run of checksums, one for each sector, starting at the logical address in
// the key's offset.
static bool check_csum_item(extent_buffer *eb, int slot, const tree_key &key, const tree_key &prev,
                            const checker_ctx &c) {
    // While a checksum conversion is under way, items of the old and the new kind can exist
    // together, so the single csum_size in the context does not fit them all.
    if (c.sb_flags & (btrfs_super_flag_changing_data_csum | btrfs_super_flag_changing_meta_csum)) return true;
    uint32_t size = btrfs_item_size(eb, slot);
    if (key.objectid != btrfs_extent_csum_objectid) {
        leaf_error(eb, slot, "invalid key objectid for csum item, have %llu expect %llu",
                   (unsigned long long)key.objectid, (unsigned long long)btrfs_extent_csum_objectid);
        return false;
    }
    if (!aligned(key.offset, c.sectorsize)) {
        leaf_error(eb, slot, "unaligned key offset for csum item, have %llu should be aligned to %u",
                   (unsigned long long)key.offset, c.sectorsize);
        return false;
    }
    // The zero test guards the remainder here and the division in the overlap test below.
    if (!c.csum_size || size % c.csum_size) {
        leaf_error(eb, slot, "unaligned item size for csum item, have %u should be aligned to %u", size, c.csum_size);
        return false;
    }
    if (slot > 0 && prev.type == btrfs_extent_csum_key) {
        // The previous item's size gives its reach. With 4-byte checksums and 4096-byte sectors,
        // 40 bytes cover 10 sectors, or 40960 bytes, so an item at 1048576 ends at 1089536 and the
        // next may start there.
        uint64_t end = prev.offset + uint64_t(btrfs_item_size(eb, slot - 1) / c.csum_size) * c.sectorsize;
        if (end > key.offset) {
            leaf_error(eb, slot - 1, "csum end range (%llu) goes beyond the start range (%llu) of the next csum item",
                       (unsigned long long)end, (unsigned long long)key.offset);
            return false;
        }
    }
    return true;
}

// A key used as an inode address: an inode item's own key, or a directory
// entry's location key (`location` set).
static bool check_inode_key(extent_buffer *eb, int slot, const tree_key &k, bool location) {
    tree_key item;
    btrfs_item_key_to_cpu(eb, &item, slot);
    // The kind of item is looked up from the slot, because k may be a location key found inside
    // the item. An attribute points to no inode, so its location has to be empty.
    if (item.type == btrfs_xattr_item_key) {
        // An extended attribute's location key is all zero; this check has no report.
        return !(k.objectid || k.type || k.offset);
    }
    // Two special ids are accepted besides the normal inode range. The same ids are valid for an
    // inode's own key and for a directory entry's target.
    bool ok_id = k.objectid == btrfs_root_tree_dir_objectid || k.objectid == btrfs_free_ino_objectid ||
                 (k.objectid >= btrfs_first_free_objectid && k.objectid <= btrfs_last_free_objectid);
    if (!ok_id) {
        const char *fmt = location ? "invalid location key objectid: has %llu expect %llu or [%llu, %llu] or %llu"
                                   : "invalid key objectid: has %llu expect %llu or [%llu, %llu] or %llu";
        char text[256];
        snprintf(text, sizeof text, fmt, (unsigned long long)k.objectid, 6ULL, 256ULL,
                 (unsigned long long)btrfs_last_free_objectid, (unsigned long long)btrfs_free_ino_objectid);
        if (location)
            leaf_error_ino(eb, slot, "%s", text);
        else
            leaf_error(eb, slot, "%s", text);
        return false;
    }
    // Inode item keys leave the offset unused, so a nonzero value cannot name an existing inode.
    if (k.offset) {
        if (location)
            leaf_error_ino(eb, slot, "invalid location key offset:has %llu expect 0", (unsigned long long)k.offset);
        else
            leaf_error_ino(eb, slot, "invalid key offset: has %llu expect 0", (unsigned long long)k.offset);
        return false;
    }
    return true;
}

// Two uses share this method. For a root item's own key almost any nonzero id is valid; as the
// target of a directory entry the id must be a subvolume's, because a directory can hold no other
// kind of tree.
static bool check_root_key(extent_buffer *eb, int slot, const tree_key &k, bool location) {
    if (!location) {
        // A relocation tree's key stores in its offset the id of the tree it was made for, which
        // has to be a subvolume tree.
        if (k.objectid == btrfs_tree_reloc_objectid && !is_fstree(k.offset)) {
            leaf_error(eb, slot, "invalid reloc tree for root %lld, root id is not a subvolume tree",
                       (long long)k.offset);
            return false;
        }
        if (k.objectid == 0) {
            leaf_error(eb, slot, "invalid root id 0");
            return false;
        }
        return true;
    }
    if (k.objectid == 0) {
        leaf_error_ino(eb, slot, "invalid location key root id 0");
        return false;
    }
    if (!is_fstree(k.objectid)) {
        leaf_error_ino(eb, slot, "invalid location key objectid, have %llu expect [%llu, %llu]",
                       (unsigned long long)k.objectid, 256ULL, (unsigned long long)btrfs_last_free_objectid);
        return false;
    }
    return true;
}

// Names with the same hash share one item, so the item is a chain of entries, each with a 30-byte
// header followed by name and data. The whole chain is walked, and the lengths of an entry are
// tested against the item's end before its name is read.
static bool check_dir_item(extent_buffer *eb, int slot, const tree_key &key, const tree_key &prev,
                           const checker_ctx &c) {
    if (!check_prev_key(eb, slot, key, prev)) return false;
    unsigned long base = btrfs_item_ptr_offset(eb, slot);
    uint32_t size = btrfs_item_size(eb, slot);
    uint32_t cur = 0;
    while (cur < size) {
        // The header must fit before any of its fields is read. The sum is formed in size_t, so it
        // cannot wrap for a large cur.
        if (size_t(cur) + 30 > size) {
            leaf_error_ino(eb, slot, "dir item header crosses item boundary, have %zu boundary %u", size_t(cur) + 30,
                           size);
            return false;
        }
        unsigned long p = base + cur;
        disk_key dk;
        copy_from_extent_buffer(eb, dk.bytes, p, btrfs_disk_key_size);
        tree_key loc;
        disk_key_to_cpu(&loc, &dk);
        // A root key as target means the entry leads into a subvolume, an inode key means an
        // ordinary file or directory. Type 0 also goes to check_inode_key, which wants an all-zero
        // location for an attribute.
        if (loc.type == btrfs_root_item_key) {
            if (!check_root_key(eb, slot, loc, true)) return false;
        } else if (loc.type == 0 || loc.type == btrfs_inode_item_key) {
            if (!check_inode_key(eb, slot, loc, true)) return false;
        } else {
            leaf_error_ino(eb, slot, "invalid location key type, have %u, expect %u or %u", loc.type,
                           unsigned(btrfs_root_item_key), unsigned(btrfs_inode_item_key));
            return false;
        }
        // The top bit is masked off, so it does not take part in the comparison with the known
        // types.
        uint8_t type = eb_get_u8(eb, p, 29) & 0x7F;
        if (type == 0 || type >= 9) {
            leaf_error_ino(eb, slot, "invalid dir item type, have %u expect (0, %u)", type, 9u);
            return false;
        }
        // This test and the next tie type 8 to attribute items in both directions: an attribute
        // key needs it and a directory key must not have it.
        if (key.type == btrfs_xattr_item_key && type != 8) {
            leaf_error_ino(eb, slot, "invalid dir item type for XATTR key, have %u expect %u", type, 8u);
            return false;
        }
        if (key.type != btrfs_xattr_item_key && type == 8) {
            leaf_error_ino(eb, slot, "xattr dir type found for non-XATTR key");
            return false;
        }
        // Both lengths are 16-bit values widened to 32 bits, so their sum cannot overflow.
        uint32_t name_len = eb_get_u16(eb, p, 27), data_len = eb_get_u16(eb, p, 25);
        if (name_len > 255) {
            leaf_error_ino(eb, slot, "dir item name len too long, have %u max %u", name_len, 255u);
            return false;
        }
        // Bounds the entry by what a leaf of this node size could hold: with 16384-byte nodes,
        // name and data together may take 16228 bytes.
        if (name_len + data_len > c.nodesize - 156) {
            leaf_error_ino(eb, slot, "dir item name and data len too long, have %u max %u", name_len + data_len,
                           c.nodesize - 156);
            return false;
        }
        // Data after the name belongs to attributes, as their value; directory entries carry none.
        if (data_len && key.type != btrfs_xattr_item_key) {
            leaf_error_ino(eb, slot, "dir item with invalid data len, have %u expect 0", data_len);
            return false;
        }
        uint32_t total = 30 + name_len + data_len;
        if (cur + total > size) {
            leaf_error_ino(eb, slot, "dir item data crosses item boundary, have %u boundary %u", cur + total, size);
            return false;
        }
        // Both types use the name's hash as the key offset. The index type is left out because its
        // offset is a sequence number. The 255-byte limit tested above is what keeps the copy
        // inside name.
        if (key.type == btrfs_dir_item_key || key.type == btrfs_xattr_item_key) {
            char name[256];
            copy_from_extent_buffer(eb, name, p + 30, name_len);
            uint64_t hash = btrfs_name_hash(name, name_len);
            if (hash != key.offset) {
                leaf_error_ino(eb, slot, "name hash mismatch with key, have 0x%016x expect 0x%016llx", unsigned(hash),
                               (unsigned long long)key.offset);
                return false;
            }
        }
        // Moves on by the full entry. Names of 5 and 8 bytes without data take 35 and 38 bytes, so
        // cur goes 0, 35, 73 and the item must be 73 bytes long.
        cur += total;
    }
    return true;
}

// Several names of one inode in the same parent directory are stored as consecutive records: an
// 8-byte index, a 2-byte name length and the name. The item must be larger than a bare header, so
// an empty one is refused as well.
static bool check_inode_ref(extent_buffer *eb, int slot, const tree_key &key, const tree_key &prev,
                            const checker_ctx &c) {
    if (!check_prev_key(eb, slot, key, prev)) return false;
    uint32_t size = btrfs_item_size(eb, slot);
    if (size <= 10) {
        leaf_error_ino(eb, slot, "invalid item size, have %u expect (%zu, %u)", size, size_t(10), c.nodesize - 101);
        return false;
    }
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot), end = ptr + size;
    // Each pass advances by at least 10 bytes, so the walk ends even when a stored length is 0.
    // Names of 2 and 3 bytes give records of 12 and 13, which fill an item of 25 exactly.
    while (ptr < end) {
        if (ptr + 10 > end) {
            leaf_error_ino(eb, slot, "inode ref overflow, ptr %lu end %lu inode_ref_size %zu", ptr, end, size_t(10));
            return false;
        }
        uint16_t name_len = eb_get_u16(eb, ptr, 8);
        // The name has to end inside the item; otherwise a reader would run into the data of a
        // neighbouring item.
        if (ptr + 10 + name_len > end) {
            leaf_error_ino(eb, slot, "inode ref overflow, ptr %lu end %lu namelen %u", ptr, end, name_len);
            return false;
        }
        ptr += 10 + name_len;
    }
    return true;
}

// Runs the key test first, then requires the fixed 160-byte size before any field is read. The
// field tests look for values no writer should produce, such as numbers from the future or unknown
// bits.
static bool check_inode_item(extent_buffer *eb, int slot, const tree_key &key, const checker_ctx &c) {
    if (!check_inode_key(eb, slot, key, false)) return false;
    uint32_t size = btrfs_item_size(eb, slot);
    if (size != 160) {
        leaf_error(eb, slot, "invalid item size: has %u expect %zu", size, size_t(160));
        return false;
    }
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot);
    // A block written by the transaction in progress is one generation ahead of the super block,
    // so one more is allowed. With a super block generation of 50, an inode of generation 51
    // passes and 52 fails.
    uint64_t limit = c.super_gen + 1;
    uint64_t gen = eb_get_u64(eb, ptr, 0), transid = eb_get_u64(eb, ptr, 8);
    if (gen > limit) {
        leaf_error_ino(eb, slot, "invalid inode generation: has %llu expect (0, %llu]", (unsigned long long)gen,
                       (unsigned long long)limit);
        return false;
    }
    if (transid > limit) {
        leaf_error_ino(eb, slot, "invalid inode transid: has %llu expect [0, %llu]", (unsigned long long)transid,
                       (unsigned long long)limit);
        return false;
    }
    uint32_t mode = eb_get_u32(eb, ptr, 52);
    if (mode & ~0xFFFFu) {
        leaf_error_ino(eb, slot, "unknown mode bit detected: 0x%x", mode & ~0xFFFFu);
        return false;
    }
    // The format is one value out of seven, not a set of independent bits: 0x6000, a block device,
    // is valid, while 0x3000 is not.
    uint32_t fmt = mode & 0xF000;
    if (fmt != 0x1000 && fmt != 0x2000 && fmt != 0x4000 && fmt != 0x8000 && fmt != 0x6000 && fmt != 0xA000 &&
        fmt != 0xC000) {
        leaf_error_ino(eb, slot, "invalid mode: has 0%o expect valid S_IF* bit(s)", fmt);
        return false;
    }
    uint32_t nlink = eb_get_u32(eb, ptr, 40);
    // Directories cannot have hard links here, so more than one link is an error. A count of 0 is
    // let through.
    if (fmt == 0x4000 && nlink > 1) {
        leaf_error_ino(eb, slot, "invalid nlink: has %u expect no more than 1 for dir", nlink);
        return false;
    }
    uint64_t flags = eb_get_u64(eb, ptr, 64);
    // The 64-bit field holds two sets of flags: the low half those a reader must know, the high
    // half those that matter for writing.
    uint32_t incompat = uint32_t(flags), ro = uint32_t(flags >> 32);
    // The mask covers bits 13 to 30 as unknown; bits 0 to 12 and bit 31 pass.
    if (incompat & 0x7FFFE000u) {
        leaf_error_ino(eb, slot, "unknown incompat flags detected: 0x%x", incompat);
        return false;
    }
    if (ro > 1) {
        leaf_error_ino(eb, slot, "unknown ro-compat flags detected on writeable mount: 0x%x", ro);
        return false;
    }
    return true;
}

// An extent item is a 24-byte head, for some tree blocks an 18-byte info record, and then inline
// references up to the item's end. The key type, the flags and the size must agree on which of
// these parts exist before the references are walked.
static bool check_extent_item(extent_buffer *eb, int slot, const tree_key &key, const tree_key &prev,
                              const checker_ctx &c) {
    if (key.type == btrfs_metadata_item_key && !(c.incompat & btrfs_incompat_skinny_metadata)) {
        leaf_error(eb, slot, "invalid key type, METADATA_ITEM type invalid when SKINNY_METADATA feature disabled");
        return false;
    }
    if (!aligned(key.objectid, c.sectorsize)) {
        leaf_error(eb, slot, "invalid key objectid, have %llu expect to be aligned to %u",
                   (unsigned long long)key.objectid, c.sectorsize);
        return false;
    }
    // In this key type the offset holds the tree level and not a length, so it is limited like a
    // level.
    if (key.type == btrfs_metadata_item_key && key.offset >= btrfs_max_level) {
        extent_error(eb, slot, "invalid tree level, have %llu expect [0, %u]", (unsigned long long)key.offset,
                     unsigned(btrfs_max_level - 1));
        return false;
    }
    uint32_t size = btrfs_item_size(eb, slot);
    // Three 64-bit fields, reference count, generation and flags, must be present before they are
    // read.
    if (size < 24) {
        extent_error(eb, slot, "invalid item size, have %u expect [%zu, %u)", size, size_t(24), c.nodesize - 101);
        return false;
    }
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot), end = ptr + size;
    uint64_t refs = eb_get_u64(eb, ptr, 0), gen = eb_get_u64(eb, ptr, 8), flags = eb_get_u64(eb, ptr, 16);
    if (gen > c.super_gen + 1) {
        extent_error(eb, slot, "invalid generation, have %llu expect (0, %llu]", (unsigned long long)gen,
                     (unsigned long long)(c.super_gen + 1));
        return false;
    }
    uint64_t kind_bits = flags & 3;
    // An extent is either data (1) or a tree block (2); neither bit or both together is refused.
    if (kind_bits != 1 && kind_bits != 2) {
        extent_error(eb, slot, "invalid extent flag, have 0x%llx expect 1 bit set in 0x%llx",
                     (unsigned long long)flags, 3ULL);
        return false;
    }
    unsigned long iref = ptr + 24;
    if (kind_bits == 2) {
        // Tree blocks under the older key type store the length in the key and have an info record
        // of a 17-byte key plus the level byte. That makes 24 + 18 = 42 bytes as the minimum; the
        // other key type goes straight to the references.
        if (key.type == btrfs_extent_item_key) {
            if (key.offset != c.nodesize) {
                extent_error(eb, slot, "invalid extent length, have %llu expect %u", (unsigned long long)key.offset,
                             c.nodesize);
                return false;
            }
            if (iref + 18 > end) {
                extent_error(eb, slot, "invalid item size, have %u expect [%zu, %u)", size, size_t(42),
                             c.nodesize - 101);
                return false;
            }
            uint8_t level = eb_get_u8(eb, iref, 17);
            if (level >= btrfs_max_level) {
                extent_error(eb, slot, "invalid tree block info level, have %u expect [0, %u]", level,
                             unsigned(btrfs_max_level - 1));
                return false;
            }
            iref += 18;
        }
    } else {
        // The compact key has no place for a length, so a data extent has to use the full one.
        if (key.type != btrfs_extent_item_key) {
            extent_error(eb, slot, "invalid key type, have %u expect %u for data backref", key.type,
                         unsigned(btrfs_extent_item_key));
            return false;
        }
        if (!aligned(key.offset, c.sectorsize)) {
            extent_error(eb, slot, "invalid extent length, have %llu expect aligned to %u",
                         (unsigned long long)key.offset, c.sectorsize);
            return false;
        }
        // This flag is meaningful for tree blocks alone, so on data it is a sign of damage.
        if (flags & 0x100) {
            extent_error(eb, slot, "invalid extent flag, data has full backref set");
            return false;
        }
    }
    // Starting from the largest value lets the first reference pass the order test whatever its
    // own value is.
    uint64_t counted = 0, last_seq = ~uint64_t(0);
    uint8_t last_type = 0;
    while (iref < end) {
        // Type byte and 64-bit offset form the smallest reference, so 9 bytes must be left before
        // either is read.
        if (iref + 9 > end) {
            extent_error(eb, slot, "inline ref item overflows extent item, ptr %lu iref size %zu end %lu", iref,
                         size_t(9), end);
            return false;
        }
        uint8_t type = eb_get_u8(eb, iref, 0);
        uint64_t offset = eb_get_u64(eb, iref, 1), seq = offset;
        uint32_t isize;
        switch (type) {
        case btrfs_extent_owner_ref_key:
        case btrfs_tree_block_ref_key:
        case btrfs_shared_block_ref_key: isize = 9; break;
        // A shared data reference adds a 4-byte count to the 9 bytes, which gives 13. A data
        // reference puts root, inode, offset and count, 28 bytes, directly after the type byte,
        // which gives 29.
        case btrfs_shared_data_ref_key: isize = 13; break;
        case btrfs_extent_data_ref_key: isize = 29; break;
        default: extent_error(eb, slot, "unknown inline ref type: %u", type); return false;
        }
        if (iref + isize > end) {
            extent_error(eb, slot, "inline ref item overflows extent item, ptr %lu iref size %u end %lu", iref, isize,
                         end);
            return false;
        }
        switch (type) {
        case btrfs_tree_block_ref_key: counted++; break;
        case btrfs_shared_block_ref_key:
            if (!aligned(offset, c.sectorsize)) {
                extent_error(eb, slot, "invalid tree parent bytenr, have %llu expect aligned to %u",
                             (unsigned long long)offset, c.sectorsize);
                return false;
            }
            counted++;
            break;
        case btrfs_shared_data_ref_key:
            if (!aligned(offset, c.sectorsize)) {
                extent_error(eb, slot, "invalid data parent bytenr, have %llu expect aligned to %u",
                             (unsigned long long)offset, c.sectorsize);
                return false;
            }
            // Data references carry a count, so one record can stand for several uses; each tree
            // block reference adds exactly one. An owner reference adds nothing.
            counted += eb_get_u32(eb, iref, 9);
            break;
        case btrfs_extent_data_ref_key: {
            uint64_t root = eb_get_u64(eb, iref, 1), objectid = eb_get_u64(eb, iref, 9),
                     doff = eb_get_u64(eb, iref, 17);
            if (!aligned(doff, c.sectorsize)) {
                extent_error(eb, slot, "invalid data ref offset, have %llu expect aligned to %u",
                             (unsigned long long)doff, c.sectorsize);
                return false;
            }
            // Data references are ordered by a hash of root, inode and offset, so the hash
            // replaces the plain offset as the value to compare.
            seq = extent_data_ref_hash(root, objectid, doff);
            counted += eb_get_u32(eb, iref, 25);
            break;
        }
        default: break;
        }
        // Types must not decrease along the item, and within one type the compared value must not
        // increase. Values 900 and 700 pass, but a following 800 fails; the reset for a larger
        // type lets its first reference start anywhere.
        if (type < last_type) {
            extent_error(eb, slot, "inline ref out-of-order: has type %u, prev type %u", type, last_type);
            return false;
        }
        if (type > last_type) last_seq = ~uint64_t(0);
        if (seq > last_seq) {
            extent_error(eb, slot, "inline ref out-of-order: has type %u offset %llu seq 0x%llx, prev type %u seq 0x%llx",
                         type, (unsigned long long)offset, (unsigned long long)seq, last_type,
                         (unsigned long long)last_seq);
            return false;
        }
        last_type = type;
        last_seq = seq;
        iref += isize;
    }
    if (iref != end) {
        extent_error(eb, slot, "invalid extent item size, padding bytes found");
        return false;
    }
    // The total may exceed the inline sum, because further references can live in items of their
    // own: 5 with 3 counted inline leaves two to be found elsewhere. A smaller total would free
    // the extent while it is still in use.
    if (refs < counted) {
        extent_error(eb, slot, "invalid extent refs, have %llu expect >= inline %llu", (unsigned long long)refs,
                     (unsigned long long)counted);
        return false;
    }
    // The test needs an extent directly before this one; after a separate reference item it is
    // skipped. A compact key has no length, so the node size is used: a 16384-byte block at
    // 1048576 ends at 1064960.
    if (slot > 0 && (prev.type == btrfs_extent_item_key || prev.type == btrfs_metadata_item_key)) {
        uint64_t prev_end = prev.objectid + (prev.type == btrfs_metadata_item_key ? c.nodesize : prev.offset);
        if (prev_end > key.objectid) {
            extent_error(eb, slot, "previous extent [%llu %u %llu] overlaps current extent [%llu %u %llu]",
                         (unsigned long long)prev.objectid, prev.type, (unsigned long long)prev.offset,
                         (unsigned long long)key.objectid, key.type, (unsigned long long)key.offset);
            return false;
        }
    }
    return true;
}

// These references are expressed by the key itself. Just the shared data type has a body, a 4-byte
// count; the others must be empty.
static bool check_simple_ref(extent_buffer *eb, int slot, const tree_key &key, const checker_ctx &c) {
    uint32_t size = btrfs_item_size(eb, slot);
    uint32_t want = key.type == btrfs_shared_data_ref_key ? 4 : 0;
    if (size != want) {
        leaf_error(eb, slot, "invalid item size, have %u expect %u for key type %u", size, want, key.type);
        return false;
    }
    if (!aligned(key.objectid, c.sectorsize)) {
        leaf_error(eb, slot, "invalid key objectid for shared block ref, have %llu expect aligned to %u",
                   (unsigned long long)key.objectid, c.sectorsize);
        return false;
    }
    // For a tree block reference the offset is a root id and has no alignment. For the two shared
    // types it is the address of the parent block.
    if (key.type != btrfs_tree_block_ref_key && !aligned(key.offset, c.sectorsize)) {
        extent_error(eb, slot, "invalid tree parent bytenr, have %llu expect aligned to %u",
                     (unsigned long long)key.offset, c.sectorsize);
        return false;
    }
    return true;
}

// The item is an array of 28-byte records, more than one when different references hash to the
// same key. The size must be a multiple of 28, so the loop below cannot read past the end.
static bool check_data_ref(extent_buffer *eb, int slot, const tree_key &key, const checker_ctx &c) {
    uint32_t size = btrfs_item_size(eb, slot);
    if (size % 28) {
        leaf_error(eb, slot, "invalid item size, have %u expect aligned to %zu for key type %u", size, size_t(28),
                   key.type);
        return false;
    }
    if (!aligned(key.objectid, c.sectorsize)) {
        leaf_error(eb, slot, "invalid key objectid for shared block ref, have %llu expect aligned to %u",
                   (unsigned long long)key.objectid, c.sectorsize);
        return false;
    }
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot);
    for (uint32_t off = 0; off < size; off += 28) {
        // The file offset sits behind root and inode, 16 bytes into the record.
        uint64_t doff = eb_get_u64(eb, ptr + off, 16);
        if (!aligned(doff, c.sectorsize)) {
            extent_error(eb, slot, "invalid extent data backref offset, have %llu expect aligned to %u",
                         (unsigned long long)doff, c.sectorsize);
            return false;
        }
    }
    return true;
}

static int bits_set(uint64_t v) { return __builtin_popcountll(v); }

// The group's start and length are in the key; the item adds the used bytes, a chunk field and the
// flags. The size test comes before the fields are read, and its expected value depends on the
// filesystem's features.
static bool check_block_group_item(extent_buffer *eb, int slot, const tree_key &key, const checker_ctx &c) {
    uint32_t size = btrfs_item_size(eb, slot);
    if (key.offset == 0) {
        block_group_error(eb, slot, "invalid block group size 0");
        return false;
    }
    size_t want = (c.incompat & btrfs_incompat_remap_tree) ? 36 : 24;
    if (size != want) {
        block_group_error(eb, slot, "invalid item size, have %u expect %zu", size, want);
        return false;
    }
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot);
    uint64_t used = eb_get_u64(eb, ptr, 0), chunk_objectid = eb_get_u64(eb, ptr, 8), flags = eb_get_u64(eb, ptr, 16);
    // With this feature the field that otherwise holds a fixed object id selects a global root.
    // Ids count from 0, so with 4 such roots the values 0 to 3 are valid.
    if (c.incompat & btrfs_incompat_extent_tree_v2) {
        if (chunk_objectid >= c.nr_global_roots) {
            block_group_error(eb, slot, "invalid block group global root id, have %llu, needs to be <= %llu",
                              (unsigned long long)chunk_objectid, (unsigned long long)c.nr_global_roots);
            return false;
        }
    } else if (chunk_objectid != btrfs_first_chunk_tree_objectid) {
        block_group_error(eb, slot, "invalid block group chunk objectid, have %llu expect %llu",
                          (unsigned long long)chunk_objectid, (unsigned long long)btrfs_first_chunk_tree_objectid);
        return false;
    }
    if (used > key.offset) {
        block_group_error(eb, slot, "invalid block group used, have %llu expect [0, %llu)", (unsigned long long)used,
                          (unsigned long long)key.offset);
        return false;
    }
    uint64_t profile = flags & btrfs_block_group_profile_mask;
    // No profile bit at all is valid and stands for a single copy. Two bits would name two layouts
    // at once.
    if (bits_set(profile) > 1) {
        block_group_error(eb, slot, "invalid profile flags, have 0x%llx (%lu bits set) expect no more than 1 bit set",
                          (unsigned long long)profile, (unsigned long)bits_set(profile));
        return false;
    }
    uint64_t type = flags & btrfs_block_group_type_mask;
    // The types are compared as whole values and not bit by bit, because the one combination
    // allowed is 0x5, data and metadata in a mixed group; 0x3, for example, is refused.
    if (type != 0x1 && type != 0x2 && type != 0x4 && type != 0x5 && type != 0x1000) {
        block_group_error(eb, slot,
                          "invalid type, have 0x%llx (%lu bits set) expect either 0x%llx, 0x%llx, 0x%llx, 0x%llx or "
                          "0x%llx",
                          (unsigned long long)type, (unsigned long)bits_set(type), 0x1ULL, 0x4ULL, 0x2ULL, 0x1000ULL,
                          0x5ULL);
        return false;
    }
    return true;
}

// The key names the device and the position on it, and the item points back to the chunk that uses
// the range. The back pointer must name the chunk tree and its fixed object id.
static bool check_dev_extent(extent_buffer *eb, int slot, const tree_key &key, const tree_key &prev,
                             const checker_ctx &c) {
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot);
    uint64_t tree = eb_get_u64(eb, ptr, 0), objectid = eb_get_u64(eb, ptr, 8), chunk_off = eb_get_u64(eb, ptr, 16),
             length = eb_get_u64(eb, ptr, 24);
    if (tree != btrfs_chunk_tree_objectid) {
        leaf_error(eb, slot, "invalid dev extent chunk tree id, has %llu expect %llu", (unsigned long long)tree,
                   (unsigned long long)btrfs_chunk_tree_objectid);
        return false;
    }
    if (objectid != btrfs_first_chunk_tree_objectid) {
        leaf_error(eb, slot, "invalid dev extent chunk objectid, has %llu expect %llu", (unsigned long long)objectid,
                   (unsigned long long)btrfs_first_chunk_tree_objectid);
        return false;
    }
    if (!aligned(key.offset, c.sectorsize)) {
        leaf_error(eb, slot, "invalid dev extent key.offset, has %llu not aligned to %u", (unsigned long long)key.offset,
                   c.sectorsize);
        return false;
    }
    if (!aligned(chunk_off, c.sectorsize)) {
        leaf_error(eb, slot, "invalid dev extent chunk offset, has %llu not aligned to %u",
                   (unsigned long long)chunk_off, c.sectorsize);
        return false;
    }
    if (!aligned(length, c.sectorsize)) {
        leaf_error(eb, slot, "invalid dev extent length, has %llu not aligned to %u", (unsigned long long)length,
                   c.sectorsize);
        return false;
    }
    // Only a neighbour on the same device can overlap, hence the objectid test. An extent that
    // starts exactly where the previous one ends is accepted.
    if (slot > 0 && prev.objectid == key.objectid && prev.type == key.type) {
        uint64_t prev_len = eb_get_u64(eb, btrfs_item_ptr_offset(eb, slot - 1), 24);
        if (prev.offset + prev_len > key.offset) {
            leaf_error(eb, slot, "dev extent overlap, prev offset %llu len %llu current offset %llu",
                       (unsigned long long)prev.offset, (unsigned long long)prev_len, (unsigned long long)key.offset);
            return false;
        }
    }
    return true;
}

// The device id is stored twice, in the key's offset and in the item, and both must agree. A size
// mismatch returns before any field of the item is read.
static bool check_dev_item(extent_buffer *eb, int slot, const tree_key &key) {
    if (key.objectid != btrfs_dev_items_objectid) {
        dev_item_error(eb, slot, "invalid objectid: has=%llu expect=%llu", (unsigned long long)key.objectid,
                       (unsigned long long)btrfs_dev_items_objectid);
        return false;
    }
    uint32_t size = btrfs_item_size(eb, slot);
    if (size != btrfs_dev_item_size) {
        dev_item_error(eb, slot, "invalid item size: has %u expect %zu", size, size_t(btrfs_dev_item_size));
        return false;
    }
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot);
    uint64_t devid = eb_get_u64(eb, ptr, 0), total = eb_get_u64(eb, ptr, 8), used = eb_get_u64(eb, ptr, 16);
    if (devid != key.offset) {
        dev_item_error(eb, slot, "devid mismatch: key has=%llu item has=%llu", (unsigned long long)key.offset,
                       (unsigned long long)devid);
        return false;
    }
    if (used > total) {
        dev_item_error(eb, slot, "invalid bytes used: have %llu expect [0, %llu]", (unsigned long long)used,
                       (unsigned long long)total);
        return false;
    }
    return true;
}

// Tests here that the item is large enough for its stripes; the meaning of the fields is left to
// check_chunk_record, which takes the logical start from the key's offset.
static bool check_chunk_item(extent_buffer *eb, int slot, const tree_key &key, const checker_ctx &c) {
    uint32_t size = btrfs_item_size(eb, slot);
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot);
    // Prints the tree id as the constant 3, the chunk tree's, so the line shows that number
    // whatever owner the header claims.
    auto chunk_err = [&](const char *text) {
        msg_fs(eb->fs_info, "corrupt leaf: root=%llu block=%llu slot=%d chunk_start=%llu, %s", 3ULL,
               (unsigned long long)btrfs_header_bytenr(eb), slot, (unsigned long long)key.offset, text);
        print_tree_block(stderr, eb);
    };
    char text[256];
    // 80 bytes are the 48-byte head plus one 32-byte stripe, the smallest chunk there can be.
    if (size < 80) {
        snprintf(text, sizeof text, "invalid chunk item size: have %u expect [%zu, %u)", size, size_t(80),
                 c.nodesize - 101);
        chunk_err(text);
        return false;
    }
    uint16_t num_stripes = eb_get_u16(eb, ptr, 44);
    // Two stripes need 48 + 2 * 32 = 112 bytes. A stripe count of 0 skips this comparison and goes
    // on to check_chunk_record.
    if (num_stripes && size != 48 + 32ul * num_stripes) {
        snprintf(text, sizeof text, "invalid chunk item size: have %u expect %lu", size, 48 + 32ul * num_stripes);
        chunk_err(text);
        return false;
    }
    return check_chunk_record(eb, ptr, key.offset) == 0;
}

// Such an item is valid only on a filesystem with the matching feature bit, because software that
// does not know the feature would overlook it.
static bool check_raid_stripe(extent_buffer *eb, int slot, const tree_key &key, const checker_ctx &c) {
    if (!aligned(key.objectid, c.sectorsize)) {
        leaf_error(eb, slot, "invalid key objectid for raid stripe extent, have %llu expect aligned to %u",
                   (unsigned long long)key.objectid, c.sectorsize);
        return false;
    }
    if (!(c.incompat & btrfs_incompat_raid_stripe_tree)) {
        leaf_error(eb, slot, "RAID_STRIPE_EXTENT present but RAID_STRIPE_TREE incompat bit unset");
        return false;
    }
    return true;
}

// Decides whether check_item is called at all, so a type added to the switch there has to be added
// here too, or its check will not run. Types not listed pass without a look at their contents.
static bool known_item_type(uint8_t t) {
    switch (t) {
    case btrfs_extent_data_key:
    case btrfs_extent_csum_key:
    case btrfs_xattr_item_key:
    case btrfs_dir_item_key:
    case btrfs_dir_index_key:
    case btrfs_inode_ref_key:
    case btrfs_inode_item_key:
    case btrfs_root_item_key:
    case btrfs_extent_item_key:
    case btrfs_metadata_item_key:
    case btrfs_tree_block_ref_key:
    case btrfs_shared_block_ref_key:
    case btrfs_shared_data_ref_key:
    case btrfs_extent_data_ref_key:
    case btrfs_block_group_item_key:
    case btrfs_dev_extent_key:
    case btrfs_dev_item_key:
    case btrfs_chunk_item_key:
    case btrfs_raid_stripe_key: return true;
    default: return false;
    }
}

// Hands the previous key to the checks that compare neighbours. In slot 0 that key is all zero, so
// those checks test the slot before they rely on it.
static bool check_item(extent_buffer *eb, int slot, const tree_key &key, const tree_key &prev, const checker_ctx &c) {
    switch (key.type) {
    case btrfs_extent_data_key: return check_file_extent(eb, slot, key, prev, c);
    case btrfs_extent_csum_key: return check_csum_item(eb, slot, key, prev, c);
    case btrfs_xattr_item_key:
    case btrfs_dir_item_key:
    case btrfs_dir_index_key: return check_dir_item(eb, slot, key, prev, c);
    case btrfs_inode_ref_key: return check_inode_ref(eb, slot, key, prev, c);
    case btrfs_inode_item_key: return check_inode_item(eb, slot, key, c);
    // The key is judged first; the body is examined only when the key is valid.
    case btrfs_root_item_key: return check_root_key(eb, slot, key, false) && check_root_item(eb, slot) == 0;
    case btrfs_extent_item_key:
    case btrfs_metadata_item_key: return check_extent_item(eb, slot, key, prev, c);
    case btrfs_tree_block_ref_key:
    case btrfs_shared_block_ref_key:
    case btrfs_shared_data_ref_key: return check_simple_ref(eb, slot, key, c);
    case btrfs_extent_data_ref_key: return check_data_ref(eb, slot, key, c);
    case btrfs_block_group_item_key: return check_block_group_item(eb, slot, key, c);
    case btrfs_dev_extent_key: return check_dev_extent(eb, slot, key, prev, c);
    case btrfs_dev_item_key: return check_dev_item(eb, slot, key);
    case btrfs_chunk_item_key: return check_chunk_item(eb, slot, key, c);
    case btrfs_raid_stripe_key: return check_raid_stripe(eb, slot, key, c);
    default: return true;
    }
}

// Requires a block whose header was already checked, because the item count drives the loop and is
// not limited here. Returns tree_check_clean or the code of the first problem, which
// read_block_from_mirrors uses to move on to another copy.
int check_tree_leaf(extent_buffer *eb) {
    checker_ctx c = checker_ctx_of(eb);
    if (btrfs_header_level(eb) != 0) {
        leaf_error(eb, 0, "invalid level for leaf, have %d expect 0", btrfs_header_level(eb));
        return tree_check_bad_level;
    }
    uint32_t nritems = btrfs_header_nritems(eb);
    if (nritems == 0) {
        // A filesystem still being created, a run with item checks turned off and a relocation
        // tree may all have empty leaves, whatever the owner says.
        if (c.temp_magic || c.skip_items || btrfs_header_flag(eb, btrfs_header_flag_reloc)) return tree_check_clean;
        uint64_t owner = btrfs_header_owner(eb);
        // These trees hold at least one item on a finished filesystem, so an empty leaf means lost
        // contents. Other owners may be empty, except for the two cases tested below.
        if (owner == btrfs_root_tree_objectid || owner == btrfs_chunk_tree_objectid ||
            owner == btrfs_dev_tree_objectid || owner == btrfs_fs_tree_objectid ||
            owner == btrfs_data_reloc_tree_objectid) {
            leaf_error(eb, 0, "invalid root, root %llu must never be empty", (unsigned long long)owner);
            return tree_check_bad_nritems;
        }
        if (owner == 0) {
            leaf_error(eb, 0, "invalid owner, root 0 is not defined");
            return tree_check_bad_owner;
        }
        // With the newer extent tree layout there can be several extent trees, and one of them may
        // have nothing to record.
        if (owner == btrfs_extent_tree_objectid && !(c.incompat & btrfs_incompat_extent_tree_v2)) {
            leaf_error(eb, 0, "invalid root, root %llu must never be empty", (unsigned long long)owner);
            return tree_check_bad_nritems;
        }
        return tree_check_clean;
    }
    uint32_t data_size = btrfs_leaf_data_size(eb->len);
    // A block still being built in memory may have item records whose contents are not filled in
    // yet. The written flag, set by write_tree_block just before it runs these checks, tells that
    // the contents are final.
    bool check_items = btrfs_header_flag(eb, btrfs_header_flag_written) && !c.skip_items;
    tree_key prev = {0, 0, 0};
    for (uint32_t i = 0; i < nritems; i++) {
        int slot = int(i);
        tree_key key;
        btrfs_item_key_to_cpu(eb, &key, slot);
        // Keys must rise strictly, so a duplicate is an error too. As prev starts at all zeros, a
        // first key of (0 0 0) is refused by the same test.
        if (btrfs_comp_cpu_keys(&prev, &key) >= 0) {
            leaf_error(eb, slot, "bad key order, prev (%llu %u %llu) current (%llu %u %llu)",
                       (unsigned long long)prev.objectid, prev.type, (unsigned long long)prev.offset,
                       (unsigned long long)key.objectid, key.type, (unsigned long long)key.offset);
            return tree_check_bad_key_order;
        }
        // Added in 64 bits, so a huge offset plus size cannot wrap around to a value that looks
        // valid.
        uint64_t item_end = uint64_t(btrfs_item_offset(eb, slot)) + btrfs_item_size(eb, slot);
        // Item data is packed downwards from the block's end without gaps. In a 16384-byte leaf
        // the data area is 16283 bytes: a 160-byte item in slot 0 starts at 16123, and the item in
        // slot 1 must end exactly there.
        uint32_t expect = slot == 0 ? data_size : btrfs_item_offset(eb, slot - 1);
        if (item_end != expect) {
            leaf_error(eb, slot, "unexpected item end, have %llu expect %u", (unsigned long long)item_end, expect);
            return tree_check_bad_offsets;
        }
        if (item_end > data_size) {
            leaf_error(eb, slot, "slot end outside of leaf, have %llu expect range [0, %u]",
                       (unsigned long long)item_end, data_size);
            return tree_check_bad_offsets;
        }
        // Item records grow upwards from the header while data grows downwards. The record of this
        // slot has to end before its data starts, or the two would overwrite each other.
        unsigned long rec_end = btrfs_item_nr_offset(slot + 1);
        unsigned long data_start = btrfs_item_ptr_offset(eb, slot);
        if (rec_end > data_start) {
            leaf_error(eb, slot, "slot overlaps with its data, item end %lu data start %lu", rec_end, data_start);
            return tree_check_bad_offsets;
        }
        // Runs last, after the placement tests have shown that the item's data lies inside the
        // block and apart from the records.
        if (check_items && known_item_type(key.type) && !check_item(eb, slot, key, prev, c)) return tree_check_bad_item;
        prev = key;
    }
    return tree_check_clean;
}
