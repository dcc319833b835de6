// Key and item printing: object id and key type names, and the body of every
// item type, read field by field through the bounds-checked accessors.
// Variable parts (names, references, stripes, checksums) are bounded by the
// item they sit in before they are read.
#include "print-tree.h"

#include <uuid/uuid.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "../base/checksum.h"
#include "../base/messages.h"
#include "../base/string-utils.h"
#include "accessors.h"
#include "ctree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "hash.h"
#include "messages.h"
#include "raid-profiles.h"
#include "super.h"

static constexpr char src_print_tree[] = "btrfs/kernel-shared/print-tree";
// Special ids are small negative numbers seen as unsigned, which puts them at the top of the
// range: -13 is stored as 18446744073709551603.
static constexpr uint64_t csum_change_objectid = uint64_t(-13);
static constexpr uint64_t multiple_objectids = uint64_t(-255);
static constexpr uint64_t log_fixup_objectid = uint64_t(-7);

// In these four readers pos counts from the start of the tree block, not of the item, so callers
// add the item's own offset first.
static uint64_t u64_at(const extent_buffer *eb, unsigned long pos) { return eb_get_u64(eb, pos); }
static uint32_t u32_at(const extent_buffer *eb, unsigned long pos) { return eb_get_u32(eb, pos); }
static uint16_t u16_at(const extent_buffer *eb, unsigned long pos) { return eb_get_u16(eb, pos); }
static uint8_t u8_at(const extent_buffer *eb, unsigned long pos) { return eb_get_u8(eb, pos); }

// The text buffer must hold 37 bytes: 36 characters and the closing zero written by uuid_unparse.
static void uuid_text_at(const extent_buffer *eb, unsigned long pos, char *text) {
    uint8_t uuid[16];
    copy_from_extent_buffer(eb, uuid, pos, 16);
    uuid_unparse(uuid, text);
}

// A buffer without a filesystem handle has no such setting, so its names are shown.
static bool names_hidden(const extent_buffer *eb) { return eb->fs_info && eb->fs_info->hide_names; }

// The key type is looked at first, because the same number means different things under different
// types: 0 is DEV_STATS in a persistent item, and in a UUID key the number is half of a UUID, so
// it is printed in hex. Other types go through the name table and fall back to decimal. Callers
// that have only a tree id and no key pass type 0.
void print_objectid_name(FILE *out, uint64_t objectid, uint8_t key_type) {
    switch (key_type) {
    case btrfs_persistent_item_key:
        if (objectid == 0)
            fputs("DEV_STATS", out);
        else
            fprintf(out, "%llu", (unsigned long long)objectid);
        return;
    case btrfs_uuid_key_subvol:
    case btrfs_uuid_key_received_subvol: fprintf(out, "0x%016llx", (unsigned long long)objectid); return;
    case btrfs_dev_extent_key: fprintf(out, "%llu", (unsigned long long)objectid); return;
    case btrfs_qgroup_relation_key:
        // A qgroup id keeps its level in the top 16 bits and its number in the low 48, so
        // 0x0001000000000064 prints as 1/100.
        fprintf(out, "%u/%llu", unsigned(objectid >> 48), (unsigned long long)(objectid & ((uint64_t(1) << 48) - 1)));
        return;
    default: break;
    }
    // This id is 256, which is also the first ordinary inode and subvolume number. The name is
    // therefore used for chunk items only, and elsewhere the number is printed.
    if (objectid == btrfs_first_chunk_tree_objectid) {
        if (key_type == btrfs_chunk_item_key)
            fputs("FIRST_CHUNK_TREE", out);
        else
            fprintf(out, "%llu", (unsigned long long)objectid);
        return;
    }
    static const struct {
        uint64_t id;
        const char *name;
    } names[] = {
        {1, "ROOT_TREE"}, {2, "EXTENT_TREE"}, {3, "CHUNK_TREE"}, {4, "DEV_TREE"}, {5, "FS_TREE"},
        {6, "ROOT_TREE_DIR"}, {7, "CSUM_TREE"}, {8, "QUOTA_TREE"}, {9, "UUID_TREE"}, {10, "FREE_SPACE_TREE"},
        {11, "BLOCK_GROUP_TREE"}, {12, "RAID_STRIPE_TREE"}, {13, "REMAP_TREE"}, {multiple_objectids, "MULTIPLE"},
        {csum_change_objectid, "CSUM_CHANGE"}, {btrfs_free_ino_objectid, "FREE_INO"},
        {btrfs_free_space_objectid, "FREE_SPACE"}, {btrfs_extent_csum_objectid, "EXTENT_CSUM"},
        {btrfs_data_reloc_tree_objectid, "DATA_RELOC_TREE"}, {btrfs_tree_reloc_objectid, "TREE_RELOC"},
        {log_fixup_objectid, "LOG_FIXUP"}, {btrfs_tree_log_objectid, "TREE_LOG"}, {btrfs_orphan_objectid, "ORPHAN"},
        {btrfs_balance_objectid, "BALANCE"}, {uint64_t(-1), "-1"},
    };
    // The device items id is 1, the same as ROOT_TREE in the table, so this test must come before
    // the table search.
    if (objectid == btrfs_dev_items_objectid && key_type == btrfs_dev_item_key) {
        fputs("DEV_ITEMS", out);
        return;
    }
    for (const auto &n : names)
        if (n.id == objectid) {
            fputs(n.name, out);
            return;
        }
    fprintf(out, "%llu", (unsigned long long)objectid);
}

// Maps the key type byte as stored on disk to its name. Null tells print_key_type_name to print
// the number, as in UNKNOWN.5.
static const char *key_type_name(uint8_t type) {
    switch (type) {
    case 1: return "INODE_ITEM";
    case 12: return "INODE_REF";
    case 13: return "INODE_EXTREF";
    case 24: return "XATTR_ITEM";
    case 36: return "VERITY_DESC_ITEM";
    case 37: return "VERITY_MERKLE_ITEM";
    case 41: return "FSCRYPT_INODE_CTX";
    case 42: return "FSCRYPT_CTX";
    case 48: return "ORPHAN_ITEM";
    case 60: return "DIR_LOG_ITEM";
    case 72: return "DIR_LOG_INDEX";
    case 84: return "DIR_ITEM";
    case 96: return "DIR_INDEX";
    case 108: return "EXTENT_DATA";
    case 120: return "CSUM_ITEM";
    case 128: return "EXTENT_CSUM";
    case 132: return "ROOT_ITEM";
    case 144: return "ROOT_BACKREF";
    case 156: return "ROOT_REF";
    case 168: return "EXTENT_ITEM";
    case 169: return "METADATA_ITEM";
    case 172: return "EXTENT_OWNER_REF";
    case 176: return "TREE_BLOCK_REF";
    case 178: return "EXTENT_DATA_REF";
    case 180: return "EXTENT_REF_V0";
    case 182: return "SHARED_BLOCK_REF";
    case 184: return "SHARED_DATA_REF";
    case 192: return "BLOCK_GROUP_ITEM";
    case 198: return "FREE_SPACE_INFO";
    case 199: return "FREE_SPACE_EXTENT";
    case 200: return "FREE_SPACE_BITMAP";
    case 204: return "DEV_EXTENT";
    case 216: return "DEV_ITEM";
    case 228: return "CHUNK_ITEM";
    case 230: return "RAID_STRIPE";
    case 234: return "IDENTITY_REMAP";
    case 235: return "REMAP";
    case 236: return "REMAP_BACKREF";
    case 240: return "QGROUP_STATUS";
    case 242: return "QGROUP_INFO";
    case 244: return "QGROUP_LIMIT";
    case 246: return "QGROUP_RELATION";
    case 248: return "TEMPORARY_ITEM";
    case 249: return "PERSISTENT_ITEM";
    case 250: return "DEV_REPLACE";
    case 251: return "UUID_KEY_SUBVOL";
    case 252: return "UUID_KEY_RECEIVED_SUBVOL";
    case 253: return "STRING_ITEM";
    default: return nullptr;
    }
}

void print_key_type_name(FILE *out, uint8_t key_type, uint64_t objectid) {
    // Type 0 has a meaning only together with the free space id, where it marks a free space cache
    // header. With other ids it prints as UNKNOWN.0.
    if (key_type == 0 && objectid == btrfs_free_space_objectid) {
        fputs("UNTYPED", out);
        return;
    }
    const char *name = key_type_name(key_type);
    if (name)
        fputs(name, out);
    else
        fprintf(out, "UNKNOWN.%d", key_type);
}

// These are the types whose key offset is a qgroup id, which print_disk_key splits into level and
// number. The qgroup status key is not one of them.
static bool is_qgroup_key(uint8_t type) {
    return type == btrfs_qgroup_info_key || type == btrfs_qgroup_limit_key || type == btrfs_qgroup_relation_key;
}

// Prints "key (objectid type offset)"; an inode item of inode 256 gives "key (256 INODE_ITEM 0)".
// What the offset means depends on the type, so the branches pick its format, and each of them
// also writes the closing bracket.
void print_disk_key(FILE *out, const disk_key *key) {
    uint64_t objectid = disk_key_objectid(key), offset = disk_key_offset(key);
    uint8_t type = disk_key_type(key);
    fputs("key (", out);
    print_objectid_name(out, objectid, type);
    fputc(' ', out);
    print_key_type_name(out, type, objectid);
    if (is_qgroup_key(type)) {
        fprintf(out, " %u/%llu)", unsigned(offset >> 48), (unsigned long long)(offset & ((uint64_t(1) << 48) - 1)));
    } else if (type == btrfs_root_item_key) {
        fputc(' ', out);
        // For a relocation tree the offset is the id of the tree being relocated, so it is printed
        // by name where it has one.
        if (objectid == btrfs_tree_reloc_objectid)
            print_objectid_name(out, offset, type);
        else
            fprintf(out, "%llu", (unsigned long long)offset);
        fputc(')', out);
    } else if (type == btrfs_uuid_key_subvol || type == btrfs_uuid_key_received_subvol) {
        fprintf(out, " 0x%016llx)", (unsigned long long)offset);
    } else if (offset == UINT64_MAX) {
        fputs(" -1)", out);
    } else {
        fprintf(out, " %llu)", (unsigned long long)offset);
    }
}

// The key is copied out of the block first, because print_disk_key works on a plain key and not on
// a buffer position.
static void print_key_at(FILE *out, const extent_buffer *eb, unsigned long pos) {
    disk_key key;
    copy_from_extent_buffer(eb, key.bytes, pos, sizeof key.bytes);
    print_disk_key(out, &key);
}

// The caller must provide 64 bytes, the size on which the two snprintf calls below count. The
// longest list of type names, DATA|METADATA|SYSTEM|METADATA_REMAP, takes 35 characters, which
// leaves 28 and the closing zero for the profile.
void block_group_flags_text(uint64_t flags, char *text) {
    text[0] = 0;
    if (flags & btrfs_block_group_data) {
        strcat(text, "DATA");
        if (flags & btrfs_block_group_metadata) strcat(text, "|METADATA");
        if (flags & btrfs_block_group_system) strcat(text, "|SYSTEM");
        if (flags & btrfs_block_group_metadata_remap) strcat(text, "|METADATA_REMAP");
    } else {
        if (flags & btrfs_block_group_metadata) strcat(text, "METADATA");
        if (flags & btrfs_block_group_system) strcat(text, "SYSTEM");
        if (flags & btrfs_block_group_metadata_remap) strcat(text, "METADATA_REMAP");
    }
    uint64_t profile = flags & btrfs_block_group_profile_mask;
    // No profile bit means the single profile, which adds nothing to the text: flags 0x1 give just
    // DATA, while 0x11 adds the RAID1 profile after it.
    if (!profile) return;
    size_t len = strlen(text);
    // Two profile bits at once name no profile.
    if (__builtin_popcountll(profile) > 1)
        snprintf(text + len, 64 - len, "|UNKNOWN.0x%llx", (unsigned long long)profile);
    else
        snprintf(text + len, 64 - len, "|%s", profile_upper_name(profile));
}

// Reads a 12-byte time stamp, 8 bytes of seconds and then 4 of nanoseconds, and prints it raw and
// as local time.
void print_time_field(FILE *out, const extent_buffer *eb, unsigned long pos, const char *prefix) {
    uint64_t sec = u64_at(eb, pos);
    uint32_t nsec = u32_at(eb, pos + 8);
    time_t t = time_t(sec);
    // Cleared first, so that strftime still gets defined values if localtime_r cannot convert a
    // far-off number of seconds.
    struct tm tm = {};
    localtime_r(&t, &tm);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    fprintf(out, "%s%llu.%u (%s)\n", prefix, (unsigned long long)sec, nsec, when);
}

// Bytes [pos, pos + len) of an item, cut at the item's end and at 255 bytes.
static size_t copy_item_text(const extent_buffer *eb, unsigned long pos, size_t len, unsigned long item_end,
                             char *buf) {
    // This test must come first, since item_end - pos would wrap round for a position beyond the
    // end. After it, a length of 300 with 40 bytes left becomes 40. The buffer needs 256 bytes,
    // because the closing zero follows up to 255 copied ones.
    if (pos >= item_end) return 0;
    if (len > item_end - pos) len = item_end - pos;
    if (len > 255) len = 255;
    copy_from_extent_buffer(eb, buf, pos, len);
    buf[len] = 0;
    return len;
}

static void print_name_line(FILE *out, const extent_buffer *eb, const char *lead, unsigned long pos, size_t len,
                            unsigned long item_end) {
    // Hiding replaces the whole text, so not even its length shows on this line. Since
    // print_dir_item sends xattr data through here too, the data is hidden along with the names.
    if (names_hidden(eb)) {
        fprintf(out, "%sHIDDEN\n", lead);
        return;
    }
    char buf[256];
    size_t n = copy_item_text(eb, pos, len, item_end, buf);
    fputs(lead, out);
    // Names may hold any bytes, including control characters, so they are written escaped and by
    // length, not up to a zero byte.
    fprint_escaped(out, buf, n);
    fputc('\n', out);
}

static void print_inode_ref(FILE *out, const extent_buffer *eb, unsigned long ptr, uint32_t size, bool extended) {
    // A plain reference has an 8-byte index and a 2-byte name length, 10 bytes in all. An extended
    // one puts the 8-byte parent in front, which makes 18 and moves the index to 8 and the length
    // to 16.
    const uint32_t head = extended ? 18 : 10;
    unsigned long end = ptr + size;
    // One item packs several references back to back: names of 3 and 4 bytes fill 13 + 14 = 27
    // bytes. The test cur < size comes first because a damaged name length can push cur past the
    // end, where size - cur would wrap. A tail too short for another head ends the loop.
    for (uint32_t cur = 0; cur < size && size - cur >= head;) {
        unsigned long p = ptr + cur;
        uint32_t len = u16_at(eb, p + (extended ? 16 : 8));
        if (extended)
            fprintf(out, "\t\tindex %llu parent %llu namelen %u ", (unsigned long long)u64_at(eb, p + 8),
                    (unsigned long long)u64_at(eb, p), len);
        else
            fprintf(out, "\t\tindex %llu namelen %u ", (unsigned long long)u64_at(eb, p), len);
        print_name_line(out, eb, "name: ", p + head, len, end);
        cur += head + len;
    }
}

static const char *dir_type_name(uint8_t type, char *buf) {
    static const char *const names[] = {nullptr, "FILE", "DIR", "CHRDEV", "BLKDEV", "FIFO", "SOCK", "SYMLINK", "XATTR"};
    // The top bit is a flag beside the type (encrypted names), so it is masked off: 0x82 prints as
    // DIR. Type 0 and types above 8 print as a number into the caller's buffer of 24 bytes.
    unsigned t = type & 0x7F;
    if (t >= 1 && t <= 8) return names[t];
    snprintf(buf, 24, "DIR_ITEM.%u", t);
    return buf;
}

// Entries of a directory or xattr item: a 30-byte head (location key,
// transid, data length, name length, type), the name, then the data.
static void print_dir_item(FILE *out, const extent_buffer *eb, unsigned long ptr, uint32_t size) {
    unsigned long end = ptr + size;
    for (uint32_t cur = 0; cur < size;) {
        unsigned long p = ptr + cur;
        // The 17-byte key and the 8-byte transid come first, which puts the data length at 25, the
        // name length at 27 and the type at 29.
        uint32_t name_len = u16_at(eb, p + 27), data_len = u16_at(eb, p + 25);
        // The sum is made in 64 bits, so damaged lengths cannot wrap it. A 5-byte name without
        // data needs 35 bytes: a 35-byte item passes and a 34-byte one stops the listing with an
        // error. After this check the name and the data are known to lie inside the item.
        if (uint64_t(cur) + 30 + name_len + data_len > size) {
            msg_error("invalid length, cur=%u name_len=%u data_len=%u size=%u", cur, name_len, data_len, size);
            return;
        }
        char tbuf[24];
        fputs("\t\tlocation ", out);
        print_key_at(out, eb, p);
        fprintf(out, " type %s\n", dir_type_name(u8_at(eb, p + 29), tbuf));
        fprintf(out, "\t\ttransid %llu data_len %u name_len %u\n", (unsigned long long)u64_at(eb, p + 17), data_len,
                name_len);
        print_name_line(out, eb, "\t\tname: ", p + 30, name_len, end);
        if (data_len) print_name_line(out, eb, "\t\tdata ", p + 30 + name_len, data_len, end);
        // Each step is at least 30 bytes, so the loop ends even when names and data are empty.
        cur += 30 + name_len + data_len;
    }
}

// The buffer is used only for codes above 3; for the others a constant string is returned and the
// buffer stays untouched.
static const char *compression_name(uint8_t code, char *buf) {
    static const char *const names[] = {"none", "zlib", "lzo", "zstd"};
    if (code < 4) return names[code];
    snprintf(buf, 24, "UNKNOWN.%d", code);
    return buf;
}

static void print_file_extent(FILE *out, const extent_buffer *eb, unsigned long ptr, uint32_t size) {
    // These fields belong to the 21-byte head that every kind of file extent has. What follows at
    // byte 21 depends on the type.
    uint8_t type = u8_at(eb, ptr + 20), compression = u8_at(eb, ptr + 16), encryption = u8_at(eb, ptr + 17);
    unsigned long long generation = u64_at(eb, ptr), ram = u64_at(eb, ptr + 8);
    char cbuf[24];
    const char *type_name = type == 0 ? "inline" : type == 1 ? "regular" : type == 2 ? "prealloc" : "unknown";
    fprintf(out, "\t\tgeneration %llu type %hhu (%s)\n", generation, type, type_name);
    // An inline extent keeps the file's data from byte 21 on, so the disk fields below do not
    // exist and reading them would print file contents as numbers. A 121-byte item holds 100 bytes
    // of data; an item shorter than the head gives 0 instead of wrapping.
    if (type == 0) {
        fprintf(out, "\t\tinline extent data size %u ram_bytes %llu compression %hhu (%s) encryption %hhu\n",
                size >= 21 ? size - 21 : 0, ram, compression, compression_name(compression, cbuf), encryption);
        return;
    }
    unsigned long long disk = u64_at(eb, ptr + 21), disk_nr = u64_at(eb, ptr + 29), offset = u64_at(eb, ptr + 37),
                       nr = u64_at(eb, ptr + 45);
    // Preallocated space holds no written data yet, so the ram size, compression and encryption
    // are left out.
    if (type == 2) {
        fprintf(out, "\t\tprealloc data disk byte %llu nr %llu\n", disk, disk_nr);
        fprintf(out, "\t\tprealloc data offset %llu nr %llu\n", offset, nr);
        return;
    }
    fprintf(out, "\t\textent data disk byte %llu nr %llu\n", disk, disk_nr);
    fprintf(out, "\t\textent data offset %llu nr %llu ram %llu\n", offset, nr, ram);
    fprintf(out, "\t\textent compression %hhu (%s)\n", compression, compression_name(compression, cbuf));
    fprintf(out, "\t\textent encryption %hhu\n", encryption);
}

static void print_extent_csum(FILE *out, const extent_buffer *eb, const tree_key &key, unsigned long ptr,
                              uint32_t size, unsigned flags) {
    const btrfs_fs_handle *fs = eb->fs_info;
    // The checksum size and the sector size come from the filesystem. Without them only the start
    // is known, which is the key's offset.
    if (!fs || !fs->csum_size) {
        fprintf(out, "\t\trange start %llu\n", (unsigned long long)key.offset);
        return;
    }
    // The item is an array of checksums, one per sector. With 4-byte checksums and 4096-byte
    // sectors, 40 bytes are 10 checksums that cover 40960 bytes from the key's offset.
    uint32_t csum_size = fs->csum_size, count = size / csum_size;
    uint32_t length = count * fs->sectorsize;
    fprintf(out, "\t\trange start %llu end %llu length %u\n", (unsigned long long)key.offset,
            (unsigned long long)(key.offset + length), length);
    if (!(flags & print_data_csum)) return;
    // Wider checksums get fewer columns: 4 bytes give 8 / 2 = 4 per row and 8 bytes give 2. For 32
    // bytes the division gives 0, which is raised to 1 because it is the divisor of the row test
    // below.
    uint32_t per_row = (32 / csum_size) / 2;
    if (!per_row) per_row = 1;
    for (uint32_t i = 0; i < count; i++) {
        // The first checksum starts an indented row, each multiple of per_row starts a new one,
        // and the others are set off by a space. The closing line feed is written after the loop.
        fputs(i == 0 ? "\t\t" : i % per_row == 0 ? "\n\t\t" : " ", out);
        fprintf(out, "[%llu] 0x", (unsigned long long)(key.offset + uint64_t(i) * fs->sectorsize));
        uint8_t csum[btrfs_csum_size];
        copy_from_extent_buffer(eb, csum, ptr + uint64_t(i) * csum_size, csum_size);
        for (uint32_t b = 0; b < csum_size; b++) fprintf(out, "%02x", csum[b]);
    }
    fputc('\n', out);
}

static void print_root_body(FILE *out, const extent_buffer *eb, int slot) {
    // Old items are shorter: the rest of the record stays zero.
    uint8_t item[btrfs_root_item_size] = {};
    uint32_t size = btrfs_item_size(eb, slot);
    // An item longer than the known record is cut as well, so the copy cannot run over the local
    // array.
    copy_from_extent_buffer(eb, item, btrfs_item_ptr_offset(eb, slot), size < sizeof item ? size : sizeof item);
    auto r64 = [&](uint32_t off) { return (unsigned long long)get_le64(item + off); };
    // The record begins with a 160-byte inode item that is not printed, so the root's own fields
    // start at byte 160 with the generation.
    uint64_t flags = get_le64(item + 208);
    fprintf(out, "\t\tgeneration %llu root_dirid %llu bytenr %llu byte_limit %llu bytes_used %llu\n", r64(160),
            r64(168), r64(176), r64(184), r64(192));
    fprintf(out, "\t\tlast_snapshot %llu flags 0x%llx(%s) refs %u\n", r64(200), (unsigned long long)flags,
            (flags & 1) ? "RDONLY" : "none", get_le32(item + 216));
    fputs("\t\tdrop_progress ", out);
    disk_key drop;
    memcpy(drop.bytes, item + 220, sizeof drop.bytes);
    print_disk_key(out, &drop);
    fprintf(out, " drop_level %hhu\n", item[237]);
    fprintf(out, "\t\tlevel %hhu generation_v2 %llu\n", item[238], r64(239));
    // A kernel that does not know the newer fields updates generation but leaves generation_v2
    // behind. Differing values, such as 100 and 90, therefore mean that the UUIDs, transids and
    // times after it may be out of date, and they are not printed.
    if (get_le64(item + 239) != get_le64(item + 160)) return;
    char a[37];
    uuid_unparse(item + 247, a);
    fprintf(out, "\t\tuuid %s\n", a);
    uuid_unparse(item + 263, a);
    fprintf(out, "\t\tparent_uuid %s\n", a);
    uuid_unparse(item + 279, a);
    fprintf(out, "\t\treceived_uuid %s\n", a);
    fprintf(out, "\t\tctransid %llu otransid %llu stransid %llu rtransid %llu\n", r64(295), r64(303), r64(311),
            r64(319));
    // The time stamps are printed from a private buffer holding the record.
    extent_buffer record = {};
    // Only the length and the data pointer are set; fs_info stays null. The data is the local
    // array, so this buffer must not be used after the function returns.
    record.len = btrfs_root_item_size;
    record.data = item;
    static const struct {
        uint32_t off;
        const char *prefix;
    } times[] = {{327, "\t\tctime "}, {339, "\t\totime "}, {351, "\t\tstime "}, {363, "\t\trtime "}};
    for (const auto &t : times) print_time_field(out, &record, t.off, t.prefix);
}

// Prints the head of an extent or metadata item, then the references stored inside the item.
// Skinny means a METADATA_ITEM, whose key offset holds the tree level, so its references follow
// the head directly.
static void print_extent_item(FILE *out, const extent_buffer *eb, int slot, const tree_key &key, bool skinny) {
    uint32_t size = btrfs_item_size(eb, slot);
    // The head is three 8-byte fields: references, generation and flags. An item too short for it
    // prints nothing.
    if (size < 24) return;
    unsigned long ptr = btrfs_item_ptr_offset(eb, slot), end = ptr + size;
    uint64_t flags = u64_at(eb, ptr + 16);
    char text[64] = "";
    if (flags & 0x1) strcat(text, "DATA");
    if (flags & 0x2) strcat(text, (flags & 0x1) ? "|TREE_BLOCK" : "TREE_BLOCK");
    if (flags & 0x100) strcat(text, "|FULL_BACKREF");
    fprintf(out, "\t\trefs %llu gen %llu flags %s\n", (unsigned long long)u64_at(eb, ptr),
            (unsigned long long)u64_at(eb, ptr + 8), text);
    unsigned long p = ptr + 24;
    // An old-style tree block item has 18 more bytes here, a 17-byte key and the level at 24 + 17
    // = 41, so its references begin at 42. Data extents and skinny items keep the start at 24.
    if ((flags & 0x2) && !skinny) {
        fputs("\t\ttree block ", out);
        print_key_at(out, eb, ptr + 24);
        fprintf(out, " level %d\n", u8_at(eb, ptr + 41));
        p = ptr + 42;
    } else if (skinny) {
        fprintf(out, "\t\ttree block skinny level %d\n", int(key.offset));
    }
    // Each inline reference starts with a type byte, which alone decides its length: 9 bytes with
    // one 8-byte value, 13 when a 4-byte count follows, 29 for a full data reference. A tree block
    // reference and then a shared data reference thus take 9 + 13 = 22 bytes.
    while (p < end) {
        uint8_t type = u8_at(eb, p);
        uint64_t value = u64_at(eb, p + 1);
        unsigned long next;
        switch (type) {
        case btrfs_extent_owner_ref_key:
            fprintf(out, "\t\t(%u 0x%llx) extent owner root %llu\n", type, (unsigned long long)value,
                    (unsigned long long)value);
            next = p + 9;
            break;
        case btrfs_tree_block_ref_key:
            fprintf(out, "\t\t(%u 0x%llx) tree block backref root ", type, (unsigned long long)value);
            print_objectid_name(out, value, 0);
            fputc('\n', out);
            next = p + 9;
            break;
        case btrfs_extent_data_ref_key: {
            // There is no separate value here: the root id follows the type byte directly. The
            // line shows a hash of the three ids instead, the same number that a data reference
            // kept as its own item has in its key offset.
            uint64_t root = u64_at(eb, p + 1), objectid = u64_at(eb, p + 9), offset = u64_at(eb, p + 17);
            fprintf(out, "\t\t(%u 0x%llx) extent data backref root ", type,
                    (unsigned long long)data_ref_hash(root, objectid, offset));
            print_objectid_name(out, root, 0);
            fprintf(out, " objectid %llu offset %llu count %u\n", (unsigned long long)objectid,
                    (unsigned long long)offset, u32_at(eb, p + 25));
            next = p + 29;
            break;
        }
        case btrfs_shared_block_ref_key:
            fprintf(out, "\t\t(%u 0x%llx) shared block backref parent %llu\n", type, (unsigned long long)value,
                    (unsigned long long)value);
            next = p + 9;
            break;
        case btrfs_shared_data_ref_key:
            fprintf(out, "\t\t(%u 0x%llx) shared data backref parent %llu count %u\n", type, (unsigned long long)value,
                    (unsigned long long)value, u32_at(eb, p + 9));
            next = p + 13;
            break;
        // The length of an unknown type is not known, so the next reference cannot be found and
        // the listing of this item ends.
        default: return;
        }
        p = next;
    }
    // The references should end exactly at the item's end. Overshooting means that the last one
    // was cut off or the item is damaged; this is reported and printing goes on.
    if (p > end) lib_warn_on_fail("ptr > end", src_print_tree, "print_extent_item", 605);
}

// A chunk is a 48-byte head followed by one 32-byte record per stripe: device id, offset and
// device UUID.
void print_chunk_body(FILE *out, const extent_buffer *eb, unsigned long pos) {
    uint16_t stripes = u16_at(eb, pos + 44);
    // The stripe count comes from the block itself, so the space it needs is checked before the
    // stripes are read. Two stripes need 48 + 64 = 112 bytes from pos; if the buffer ends earlier,
    // one line says so and no field is printed.
    if (pos + 48 + 32 * uint64_t(stripes) > eb->len) {
        fputs("\t\tchunk item invalid\n", out);
        return;
    }
    char type[64];
    block_group_flags_text(u64_at(eb, pos + 24), type);
    fprintf(out, "\t\tlength %llu owner %llu stripe_len %llu type %s\n", (unsigned long long)u64_at(eb, pos),
            (unsigned long long)u64_at(eb, pos + 8), (unsigned long long)u64_at(eb, pos + 16), type);
    fprintf(out, "\t\tio_align %u io_width %u sector_size %u\n", u32_at(eb, pos + 32), u32_at(eb, pos + 36),
            u32_at(eb, pos + 40));
    fprintf(out, "\t\tnum_stripes %hu sub_stripes %hu\n", stripes, u16_at(eb, pos + 46));
    for (int i = 0; i < stripes; i++) {
        unsigned long s = pos + 48 + 32 * unsigned(i);
        char uuid[37];
        uuid_text_at(eb, s + 16, uuid);
        fprintf(out, "\t\t\tstripe %d devid %llu offset %llu\n", i, (unsigned long long)u64_at(eb, s),
                (unsigned long long)u64_at(eb, s + 8));
        fprintf(out, "\t\t\tdev_uuid %s\n", uuid);
    }
}

static void print_inode_item(FILE *out, const extent_buffer *eb, unsigned long p) {
    static const struct {
        uint64_t bit;
        const char *name;
    } inode_flags[] = {{0x1, "NODATASUM"}, {0x2, "NODATACOW"}, {0x4, "READONLY"}, {0x8, "NOCOMPRESS"},
                       {0x10, "PREALLOC"}, {0x20, "SYNC"}, {0x40, "IMMUTABLE"}, {0x80, "APPEND"},
                       {0x100, "NODUMP"}, {0x200, "NOATIME"}, {0x400, "DIRSYNC"}, {0x800, "COMPRESS"},
                       {0x1000, "ENCRYPT"}, {0x80000000, "ROOT_ITEM_INIT"}};
    // Named bits are removed from rest one by one, so what remains are the bits without a name.
    // Flags 0x3 give NODATASUM|NODATACOW, and 0x2001 gives NODATASUM|UNKNOWN: 0x2000. All names
    // with their separators take 125 characters, so the unchecked strcat calls fit; a longer table
    // must be checked against the 256 bytes.
    uint64_t flags = u64_at(eb, p + 64), rest = flags;
    char text[256] = "";
    for (const auto &f : inode_flags)
        if (flags & f.bit) {
            if (*text) strcat(text, "|");
            strcat(text, f.name);
            rest &= ~f.bit;
        }
    if (rest) {
        size_t len = strlen(text);
        snprintf(text + len, sizeof text - len, "%sUNKNOWN: 0x%llx", *text ? "|" : "", (unsigned long long)rest);
    }
    // Only flags of 0 leave the text empty at this point, since an unnamed bit has already written
    // UNKNOWN.
    if (!*text) strcpy(text, "none");
    fprintf(out, "\t\tgeneration %llu transid %llu size %llu nbytes %llu\n", (unsigned long long)u64_at(eb, p),
            (unsigned long long)u64_at(eb, p + 8), (unsigned long long)u64_at(eb, p + 16),
            (unsigned long long)u64_at(eb, p + 24));
    fprintf(out, "\t\tblock group %llu mode %o links %u uid %u gid %u rdev %llu\n",
            (unsigned long long)u64_at(eb, p + 32), u32_at(eb, p + 52), u32_at(eb, p + 40), u32_at(eb, p + 44),
            u32_at(eb, p + 48), (unsigned long long)u64_at(eb, p + 56));
    fprintf(out, "\t\tsequence %llu flags 0x%llx(%s)\n", (unsigned long long)u64_at(eb, p + 72),
            (unsigned long long)flags, text);
    // The four times are 12 bytes each, from 112 up to the end of the record at 160. Bytes 80 to
    // 111, between the sequence number and the times, are not printed.
    print_time_field(out, eb, p + 112, "\t\tatime ");
    print_time_field(out, eb, p + 124, "\t\tctime ");
    print_time_field(out, eb, p + 136, "\t\tmtime ");
    print_time_field(out, eb, p + 148, "\t\totime ");
}

static void print_qgroup_status(FILE *out, const extent_buffer *eb, unsigned long p) {
    uint64_t flags = u64_at(eb, p + 16);
    char text[64];
    // The lowest bit always prints as ON or OFF, so the text is never empty and every further name
    // can start with a separator: 0x5 gives ON|INCONSISTENT.
    strcpy(text, (flags & 0x1) ? "ON" : "OFF");
    if (flags & 0x8) strcat(text, "|SIMPLE_MODE");
    if (flags & 0x2) strcat(text, "|SCANNING");
    if (flags & 0x4) strcat(text, "|INCONSISTENT");
    // More than 15 means that a bit above the four known ones is set, and only those bits are
    // shown: 0x11 gives ON|UNKNOWN(0x10). The snprintf limit cuts the text if it would grow too
    // long.
    if (flags > 15) {
        size_t len = strlen(text);
        snprintf(text + len, sizeof text - len, "|UNKNOWN(0x%llx)", (unsigned long long)(flags & ~uint64_t(15)));
    }
    fprintf(out, "\t\tversion %llu generation %llu flags %s scan %llu", (unsigned long long)u64_at(eb, p),
            (unsigned long long)u64_at(eb, p + 8), text, (unsigned long long)u64_at(eb, p + 24));
    const btrfs_fs_handle *fs = eb->fs_info;
    // The enable generation at byte 32 belongs to simple quotas, so it is read only when the super
    // block has that feature bit. A buffer without a handle or a super block copy counts as not
    // having it.
    bool simple = fs && fs->super_block_copy &&
                  (sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_simple_quota);
    if (simple)
        fprintf(out, " enable_gen %llu\n", (unsigned long long)u64_at(eb, p + 32));
    else
        fputc('\n', out);
}

// Prints one of the three filter records of a balance item. The usage, limit and stripes filters
// are each read as a pair of 32-bit numbers, minimum first.
static void print_balance_args_record(FILE *out, const extent_buffer *eb, unsigned long p) {
    fprintf(out, "\t\tprofiles %llu devid %llu target %llu flags %llu\n", (unsigned long long)u64_at(eb, p),
            (unsigned long long)u64_at(eb, p + 16), (unsigned long long)u64_at(eb, p + 56),
            (unsigned long long)u64_at(eb, p + 64));
    fprintf(out, "\t\tusage_min %u usage_max %u pstart %llu pend %llu\n", u32_at(eb, p + 8), u32_at(eb, p + 12),
            (unsigned long long)u64_at(eb, p + 24), (unsigned long long)u64_at(eb, p + 32));
    fprintf(out, "\t\tvstart %llu vend %llu limit_min %u limit_max %u\n", (unsigned long long)u64_at(eb, p + 40),
            (unsigned long long)u64_at(eb, p + 48), u32_at(eb, p + 72), u32_at(eb, p + 76));
    fprintf(out, "\t\tstripes_min %u stripes_max %u\n", u32_at(eb, p + 80), u32_at(eb, p + 84));
}

static void print_temporary_item(FILE *out, const extent_buffer *eb, const tree_key &key, unsigned long p) {
    fputs("\t\ttemporary item objectid ", out);
    print_objectid_name(out, key.objectid, key.type);
    fprintf(out, " offset %llu\n", (unsigned long long)key.offset);
    // A balance item starts with 8 bytes of flags, followed by three records of 136 bytes for
    // data, metadata and system chunks: 8, 8 + 136 = 144 and 144 + 136 = 280.
    if (key.objectid == btrfs_balance_objectid) {
        fprintf(out, "\t\tbalance status flags %llu\n", (unsigned long long)u64_at(eb, p));
        fputs("\t\tDATA\n", out);
        print_balance_args_record(out, eb, p + 8);
        fputs("\t\tMETADATA\n", out);
        print_balance_args_record(out, eb, p + 144);
        fputs("\t\tSYSTEM\n", out);
        print_balance_args_record(out, eb, p + 280);
    } else if (key.objectid == csum_change_objectid) {
        // The target type is in the key's offset, so the item body is not read. Types 0 to 3 have
        // names; the test keeps other numbers away from csum_type_name.
        if (key.offset < 4)
            fprintf(out, "\t\ttarget csum type %s (%llu)\n", csum_type_name(int(key.offset)),
                    (unsigned long long)key.offset);
        else
            fprintf(out, "\t\tunknown csum type %llu\n", (unsigned long long)key.offset);
    } else {
        fprintf(out, "\t\tunknown temporary item objectid %llu\n", (unsigned long long)key.objectid);
    }
}

static void print_persistent_item(FILE *out, const extent_buffer *eb, const tree_key &key, unsigned long p,
                                  uint32_t size) {
    fputs("\t\tpersistent item objectid ", out);
    print_objectid_name(out, key.objectid, key.type);
    fprintf(out, " offset %llu\n", (unsigned long long)key.offset);
    // Object id 0 is the device statistics, the one persistent item whose layout is known here.
    if (key.objectid != 0) {
        fprintf(out, "\t\tunknown persistent item objectid %llu\n", (unsigned long long)key.objectid);
        return;
    }
    fputs("\t\tdevice stats\n", out);
    fprintf(out, "\t\twrite_errs %llu read_errs %llu flush_errs %llu corruption_errs %llu generation %llu\n",
            (unsigned long long)u64_at(eb, p), (unsigned long long)u64_at(eb, p + 8),
            (unsigned long long)u64_at(eb, p + 16), (unsigned long long)u64_at(eb, p + 24),
            (unsigned long long)u64_at(eb, p + 32));
    if (size <= 40) return;
    fprintf(out, "\t\tunknown stats item bytes %u", size - 40);
    int index = 5;
    // The five known counters fill 40 bytes, so further ones are numbered from 5. A 56-byte item
    // lists item 5 at offset 40 and item 6 at 48; a rest shorter than 8 bytes is not read.
    for (uint32_t off = 40; off + 8 <= size; off += 8, index++)
        fprintf(out, "\t\tunknown item %d offset %zu value %llu\n", index, size_t(off),
                (unsigned long long)u64_at(eb, p + off));
}

// The replace item stores its times as plain 8-byte seconds. print_time_field does not fit here,
// since it would take the next 4 bytes of the item as nanoseconds.
static void print_replace_time(FILE *out, const extent_buffer *eb, unsigned long pos, const char *lead) {
    uint64_t sec = u64_at(eb, pos);
    time_t t = time_t(sec);
    struct tm tm = {};
    localtime_r(&t, &tm);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    fprintf(out, "%s%llu (%s)\n", lead, (unsigned long long)sec, when);
}

static void print_dev_replace(FILE *out, const extent_buffer *eb, unsigned long p) {
    static const char *const modes[] = {"ALWAYS", "AVOID"};
    static const char *const states[] = {"NEVER_STARTED", "STARTED", "FINISHED", "CANCELED", "SUSPENDED"};
    uint64_t mode = u64_at(eb, p + 24), state = u64_at(eb, p + 32);
    char mbuf[40], sbuf[40];
    // Both fallback texts are made in advance and are used only if the number lies outside its
    // name table, so a damaged mode or state never indexes past the arrays.
    snprintf(mbuf, sizeof mbuf, "unknown(%llu)", (unsigned long long)mode);
    snprintf(sbuf, sizeof sbuf, "unknown(%llu)", (unsigned long long)state);
    // The source device id is printed as a signed number, so a value of all ones appears as -1.
    fprintf(out, "\t\tsrc devid %lld cursor left %llu cursor right %llu mode %s\n", (long long)u64_at(eb, p),
            (unsigned long long)u64_at(eb, p + 8), (unsigned long long)u64_at(eb, p + 16),
            mode < 2 ? modes[mode] : mbuf);
    fprintf(out, "\t\tstate %s write errors %llu uncorrectable read errors %llu\n", state < 5 ? states[state] : sbuf,
            (unsigned long long)u64_at(eb, p + 56), (unsigned long long)u64_at(eb, p + 64));
    print_replace_time(out, eb, p + 40, "\t\tstart time ");
    print_replace_time(out, eb, p + 48, "\t\tstop time ");
}

// For binary values such as the encryption contexts, which are not text. An empty item prints the
// lead alone.
static void print_hex_value(FILE *out, const extent_buffer *eb, unsigned long p, uint32_t size) {
    fputs("\t\tvalue: ", out);
    for (uint32_t i = 0; i < size; i++) fprintf(out, "%02x", u8_at(eb, p + i));
    fputc('\n', out);
}

// Prints only the body of the item; the key's type selects the layout. Here p is the body's
// position in the tree block and size its length, and helpers for items of variable length get
// both so that they can stop at the item's end. The flags matter only to the checksum items.
void print_item_body(FILE *out, const extent_buffer *eb, int slot, unsigned flags) {
    tree_key key;
    btrfs_item_key_to_cpu(eb, &key, slot);
    unsigned long p = btrfs_item_ptr_offset(eb, slot);
    uint32_t size = btrfs_item_size(eb, slot);
    char text[64];
    switch (key.type) {
    case btrfs_inode_item_key: print_inode_item(out, eb, p); break;
    case btrfs_inode_ref_key: print_inode_ref(out, eb, p, size, false); break;
    case btrfs_inode_extref_key: print_inode_ref(out, eb, p, size, true); break;
    case btrfs_xattr_item_key:
    case btrfs_dir_item_key:
    case btrfs_dir_index_key: print_dir_item(out, eb, p, size); break;
    case 41:
    case 42: print_hex_value(out, eb, p, size); break;
    case btrfs_orphan_item_key: fputs("\t\torphan item\n", out); break;
    case btrfs_dir_log_item_key:
    case btrfs_dir_log_index_key: fprintf(out, "\t\tdir log end %llu\n", (unsigned long long)u64_at(eb, p)); break;
    case btrfs_extent_data_key: print_file_extent(out, eb, p, size); break;
    case 120: fputs("\t\tcsum item\n", out); break;
    case btrfs_extent_csum_key: print_extent_csum(out, eb, key, p, size, flags); break;
    case btrfs_root_item_key: print_root_body(out, eb, slot); break;
    case btrfs_root_backref_key:
    case btrfs_root_ref_key: {
        char name[256];
        // The directory id and the sequence take 8 bytes each and the name length 2, so the name
        // starts at 18. copy_item_text returns at most 255 bytes and cuts the stored length at the
        // item's end, so the local array is large enough.
        size_t n = copy_item_text(eb, p + 18, u16_at(eb, p + 16), p + size, name);
        fprintf(out, "\t\troot %s key dirid %llu sequence %llu name %.*s\n",
                key.type == btrfs_root_ref_key ? "ref" : "backref", (unsigned long long)u64_at(eb, p),
                (unsigned long long)u64_at(eb, p + 8), int(n), name);
        break;
    }
    case btrfs_extent_item_key: print_extent_item(out, eb, slot, key, false); break;
    case btrfs_metadata_item_key: print_extent_item(out, eb, slot, key, true); break;
    case btrfs_extent_owner_ref_key:
        fprintf(out, "\t\textent owner root %llu\n", (unsigned long long)u64_at(eb, p));
        break;
    case btrfs_tree_block_ref_key: fputs("\t\ttree block backref\n", out); break;
    case btrfs_extent_data_ref_key:
        fputs("\t\textent data backref root ", out);
        // As an item of its own this reference has no type byte in front, so its fields start at
        // 0, 8, 16 and 24, one byte earlier than in the inline form read by print_extent_item.
        print_objectid_name(out, u64_at(eb, p), 0);
        fprintf(out, " objectid %llu offset %llu count %u\n", (unsigned long long)u64_at(eb, p + 8),
                (unsigned long long)u64_at(eb, p + 16), u32_at(eb, p + 24));
        break;
    case 180: fputs("\t\textent ref v0 (deprecated)\n", out); break;
    case btrfs_shared_block_ref_key: fputs("\t\tshared block backref\n", out); break;
    // The parent block is part of the key here, so the body is just the 4-byte count.
    case btrfs_shared_data_ref_key: fprintf(out, "\t\tshared data backref count %u\n", u32_at(eb, p)); break;
    case btrfs_block_group_item_key:
        block_group_flags_text(u64_at(eb, p + 16), text);
        fprintf(out, "\t\tblock group used %llu chunk_objectid %llu flags %s\n", (unsigned long long)u64_at(eb, p),
                (unsigned long long)u64_at(eb, p + 8), text);
        break;
    case btrfs_free_space_info_key:
        fprintf(out, "\t\tfree space info extent count %u flags %u\n", u32_at(eb, p), u32_at(eb, p + 4));
        break;
    case btrfs_free_space_extent_key: fputs("\t\tfree space extent\n", out); break;
    case btrfs_free_space_bitmap_key: fputs("\t\tfree space bitmap\n", out); break;
    case btrfs_dev_extent_key: {
        char uuid[37];
        uuid_text_at(eb, p + 32, uuid);
        fprintf(out, "\t\tdev extent chunk_tree %llu\n\t\tchunk_objectid %llu chunk_offset %llu length %llu\n"
                     "\t\tchunk_tree_uuid %s\n",
                (unsigned long long)u64_at(eb, p), (unsigned long long)u64_at(eb, p + 8),
                (unsigned long long)u64_at(eb, p + 16), (unsigned long long)u64_at(eb, p + 24), uuid);
        break;
    }
    case btrfs_dev_item_key: {
        char uuid[37], fsid[37];
        // The fields are packed without padding: two single bytes at 64 and 65 put the device UUID
        // at 66 and the filesystem UUID 16 bytes later at 82.
        uuid_text_at(eb, p + 66, uuid);
        uuid_text_at(eb, p + 82, fsid);
        fprintf(out, "\t\tdevid %llu total_bytes %llu bytes_used %llu\n", (unsigned long long)u64_at(eb, p),
                (unsigned long long)u64_at(eb, p + 8), (unsigned long long)u64_at(eb, p + 16));
        fprintf(out, "\t\tio_align %u io_width %u sector_size %u type %llu\n", u32_at(eb, p + 24),
                u32_at(eb, p + 28), u32_at(eb, p + 32), (unsigned long long)u64_at(eb, p + 36));
        fprintf(out, "\t\tgeneration %llu start_offset %llu dev_group %u\n", (unsigned long long)u64_at(eb, p + 44),
                (unsigned long long)u64_at(eb, p + 52), u32_at(eb, p + 60));
        fprintf(out, "\t\tseek_speed %hhu bandwidth %hhu\n", u8_at(eb, p + 64), u8_at(eb, p + 65));
        fprintf(out, "\t\tuuid %s\n\t\tfsid %s\n", uuid, fsid);
        break;
    }
    case btrfs_chunk_item_key: print_chunk_body(out, eb, p); break;
    case btrfs_raid_stripe_key:
        // One 16-byte record per stripe, device id and physical address, so a 32-byte item gives
        // stripes 0 and 1. A rest shorter than a full record is left out.
        for (uint32_t i = 0; i + 1 <= size / 16; i++)
            fprintf(out, "\t\t\tstripe %d devid %llu physical %llu\n", int(i), (unsigned long long)u64_at(eb, p + 16 * i),
                    (unsigned long long)u64_at(eb, p + 16 * i + 8));
        break;
    case btrfs_remap_key:
    case 236: fprintf(out, "\t\taddress %llu\n", (unsigned long long)u64_at(eb, p)); break;
    case btrfs_qgroup_status_key: print_qgroup_status(out, eb, p); break;
    case btrfs_qgroup_info_key:
        fprintf(out, "\t\tgeneration %llu\n\t\treferenced %llu referenced_compressed %llu\n"
                     "\t\texclusive %llu exclusive_compressed %llu\n",
                (unsigned long long)u64_at(eb, p), (unsigned long long)u64_at(eb, p + 8),
                (unsigned long long)u64_at(eb, p + 16), (unsigned long long)u64_at(eb, p + 24),
                (unsigned long long)u64_at(eb, p + 32));
        break;
    case btrfs_qgroup_limit_key:
        // The limits are printed as signed numbers, so a stored value of all ones reads as -1.
        fprintf(out, "\t\tflags %llx\n\t\tmax_referenced %lld max_exclusive %lld\n"
                     "\t\trsv_referenced %lld rsv_exclusive %lld\n",
                (unsigned long long)u64_at(eb, p), (long long)u64_at(eb, p + 8), (long long)u64_at(eb, p + 16),
                (long long)u64_at(eb, p + 24), (long long)u64_at(eb, p + 32));
        break;
    case btrfs_temporary_item_key: print_temporary_item(out, eb, key, p); break;
    case btrfs_persistent_item_key: print_persistent_item(out, eb, key, p, size); break;
    case btrfs_dev_replace_key: print_dev_replace(out, eb, p); break;
    case btrfs_uuid_key_subvol:
    case btrfs_uuid_key_received_subvol:
        // The body is a plain list of 8-byte subvolume ids, so 24 bytes are three ids. A size that
        // is not a multiple of 8 cannot be such a list, and none of it is printed.
        if (size % 8) {
            fprintf(out, "btrfs: uuid item with illegal size %lu!\n", (unsigned long)size);
            break;
        }
        for (uint32_t off = 0; off < size; off += 8)
            fprintf(out, "\t\tsubvol_id %llu\n", (unsigned long long)u64_at(eb, p + off));
        break;
    case btrfs_string_item_key: {
        // The extra byte stays zero after the copy, so the text is terminated and even an empty
        // item gives a valid pointer. The precision in the format also limits the output to the
        // item's size.
        std::vector<char> data(size_t(size) + 1);
        copy_from_extent_buffer(eb, data.data(), p, size);
        fprintf(out, "\t\titem data %.*s\n", int(size), data.data());
        break;
    }
    case 0:
        // Type 0 is only known as the header of a free space cache: the 17-byte key of the cache
        // inode, then generation, entries and bitmaps at 17, 25 and 33. Type 0 with another object
        // id prints nothing.
        if (key.objectid == btrfs_free_space_objectid) {
            fputs("\t\tlocation ", out);
            print_key_at(out, eb, p);
            fputc('\n', out);
            fprintf(out, "\t\tcache generation %llu entries %llu bitmaps %llu\n",
                    (unsigned long long)u64_at(eb, p + 17), (unsigned long long)u64_at(eb, p + 25),
                    (unsigned long long)u64_at(eb, p + 33));
        }
        break;
    // Types without a case, such as the verity items 36 and 37, have no body printed.
    default: break;
    }
}
