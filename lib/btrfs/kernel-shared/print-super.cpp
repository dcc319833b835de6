// The super block dump: every field by name, the flag names of the feature
// sets, the embedded device item, the system chunk array (walked within its
// recorded size, each entry checked against what is left) and the backup
// roots.
#include "print-tree.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cstring>

#include "../base/checksum.h"
#include "../base/messages.h"
#include "ctree.h"
#include "extent_io.h"
#include "super.h"

// Each row pairs a mask with the name printed for it, and row order is print order. A bit with no
// row here still shows up, since print_flag_names reports leftover bits in hex.
static const flag_name super_flags[] = {
    {0x1, "WRITTEN"},
    {0x2, "RELOC"},
    {btrfs_super_flag_changing_fsid, "CHANGING_FSID"},
    {btrfs_super_flag_changing_fsid_v2, "CHANGING_FSID_V2"},
    {btrfs_super_flag_seeding, "SEEDING"},
    {btrfs_super_flag_metadump, "METADUMP"},
    {btrfs_super_flag_metadump_v2, "METADUMP_V2"},
    {btrfs_super_flag_changing_bg_tree, "CHANGING_BG_TREE"},
    {btrfs_super_flag_changing_data_csum, "CHANGING_DATA_CSUM"},
    {btrfs_super_flag_changing_meta_csum, "CHANGING_META_CSUM"},
};

static const flag_name compat_ro_flags[] = {
    {btrfs_compat_ro_free_space_tree, "FREE_SPACE_TREE"},
    {btrfs_compat_ro_free_space_tree_valid, "FREE_SPACE_TREE_VALID"},
    {btrfs_compat_ro_verity, "VERITY"},
    {btrfs_compat_ro_block_group_tree, "BLOCK_GROUP_TREE"},
};

// The masks skip 0x8000, so a value with that bit set prints it as "unknown flag: 0x8000" after
// the named flags.
static const flag_name incompat_flags[] = {
    {0x1, "MIXED_BACKREF"},     {0x2, "DEFAULT_SUBVOL"},    {0x4, "MIXED_GROUPS"},     {0x8, "COMPRESS_LZO"},
    {0x10, "COMPRESS_ZSTD"},    {0x20, "BIG_METADATA"},     {0x40, "EXTENDED_IREF"},   {0x80, "RAID56"},
    {0x100, "SKINNY_METADATA"}, {0x200, "NO_HOLES"},        {0x400, "METADATA_UUID"},  {0x800, "RAID1C34"},
    {0x1000, "ZONED"},          {0x2000, "EXTENT_TREE_V2"}, {0x4000, "RAID_STRIPE_TREE"},
    {0x10000, "SIMPLE_QUOTA"},  {0x20000, "REMAP_TREE"},
};

// Takes the array by reference so the row count comes from its type. A plain pointer would not
// compile here, and adding a row to a table needs no count changed elsewhere.
template <size_t n> static constexpr int rows(const flag_name (&)[n]) { return int(n); }

// Prints the names in table order, with the separator written before every entry but the first. A
// zero value prints nothing, not even the parentheses. With super_flags, 0x3 gives WRITTEN, then a
// bar and a new line, then RELOC.
void print_flag_names(FILE *out, uint64_t value, const flag_name *table, int count) {
    if (!value) return;
    fputs("\t\t\t( ", out);
    bool first = true;
    uint64_t known = 0;
    for (int i = 0; i < count; i++) {
        // Gathered before the test below, so that known ends up covering the whole table and not
        // just the bits that were set.
        known |= table[i].value;
        if (!(value & table[i].value)) continue;
        fprintf(out, first ? "%s " : "|\n\t\t\t  %s ", table[i].name);
        first = false;
    }
    // All bits without a row are printed together as one number: incompat flags of 0x8001 give
    // MIXED_BACKREF and then unknown flag 0x8000. If no name was printed, first is still true and
    // the bar is left out.
    if (value & ~known)
        fprintf(out, first ? "unknown flag: 0x%llx " : "|\n\t\t\t  unknown flag: 0x%llx ",
                (unsigned long long)(value & ~known));
    fputs(")\n", out);
}

static void print_uuid_field(FILE *out, const char *lead, const uint8_t *uuid) {
    // The text form of a UUID is 36 characters, plus the terminating NUL.
    char text[37];
    uuid_unparse(uuid, text);
    fprintf(out, "%s%s\n", lead, text);
}

// Text bytes with every unprintable byte as a dot.
static void print_dotted(FILE *out, const uint8_t *bytes, size_t len) {
    // The bytes are unsigned, so isprint never receives a negative value, which it is not defined
    // for.
    for (size_t i = 0; i < len; i++) fputc(isprint(bytes[i]) ? bytes[i] : '.', out);
}

// Prints the stored checksum, then computes it again over the super block and reports whether the
// two agree. A mismatch is only labelled; the rest of the dump still follows.
static void print_csum_lines(FILE *out, const uint8_t *sb) {
    uint16_t type = sb_u16(sb, sb_off_csum_type);
    // Guards the two lookups below, which are called only for types 0 to 3. For any other type the
    // whole checksum field is dumped, as its used length is not known.
    bool known = type < 4;
    int size = known ? csum_type_size(type) : btrfs_csum_size;
    fprintf(out, "csum_type\t\t%hu (%s)\n", type, known ? csum_type_name(type) : "INVALID");
    fprintf(out, "csum_size\t\t%u\n", unsigned(size));
    fputs("csum\t\t\t0x", out);
    for (int i = 0; i < size; i++) fprintf(out, "%02x", sb[sb_off_csum + i]);
    if (!known) {
        fputs(" [UNKNOWN CSUM TYPE OR SIZE]\n", out);
        return;
    }
    uint8_t result[btrfs_csum_size];
    // The checksum cannot cover itself, so the sum starts right after its field and runs to the
    // end of the super block. This is why sb must point to a full btrfs_super_info_size bytes.
    csum_by_type(type, sb + btrfs_csum_field_bytes, result, btrfs_super_info_size - btrfs_csum_field_bytes);
    // Only the first size bytes are compared; what follows a shorter checksum in the field has no
    // effect on the verdict.
    fputs(memcmp(sb + sb_off_csum, result, size_t(size)) ? " [DON'T MATCH]\n" : " [match]\n", out);
}

static void print_dev_item(FILE *out, const uint8_t *sb) {
    const uint8_t *item = sb + sb_off_dev_item;
    print_uuid_field(out, "dev_item.uuid\t\t", item + dev_item_off_uuid);
    bool metadata_uuid = sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_metadata_uuid;
    // With the metadata_uuid feature set, the device item is expected to carry the metadata UUID,
    // and otherwise the fsid. Comparing with the fsid in both cases would flag healthy file
    // systems.
    const uint8_t *expect = sb + (metadata_uuid ? sb_off_metadata_uuid : sb_off_fsid);
    char text[37];
    uuid_unparse(item + dev_item_off_fsid, text);
    fprintf(out, "dev_item.fsid\t\t%s %s\n", text,
            memcmp(item + dev_item_off_fsid, expect, 16) ? "[DON'T MATCH]" : "[match]");
    auto d64 = [&](uint32_t off) { return (unsigned long long)get_le64(item + off); };
    auto d32 = [&](uint32_t off) { return get_le32(item + off); };
    fprintf(out, "dev_item.type\t\t%llu\n", d64(dev_item_off_type));
    fprintf(out, "dev_item.total_bytes\t%llu\n", d64(dev_item_off_total_bytes));
    fprintf(out, "dev_item.bytes_used\t%llu\n", d64(dev_item_off_bytes_used));
    fprintf(out, "dev_item.io_align\t%u\n", d32(dev_item_off_io_align));
    fprintf(out, "dev_item.io_width\t%u\n", d32(dev_item_off_io_width));
    fprintf(out, "dev_item.sector_size\t%u\n", d32(dev_item_off_sector_size));
    fprintf(out, "dev_item.devid\t\t%llu\n", d64(dev_item_off_devid));
    fprintf(out, "dev_item.dev_group\t%u\n", d32(dev_item_off_dev_group));
    fprintf(out, "dev_item.seek_speed\t%u\n", unsigned(item[dev_item_off_seek_speed]));
    fprintf(out, "dev_item.bandwidth\t%u\n", unsigned(item[dev_item_off_bandwidth]));
    fprintf(out, "dev_item.generation\t%llu\n", d64(dev_item_off_generation));
}

// The array is a packed run of entries, each a disk key followed by a chunk whose length depends
// on its stripe count. An entry that fails a check ends this section, because the start of the
// next one can't be found; the caller still goes on to the backup roots.
static void print_sys_chunk_array(FILE *out, const uint8_t *sb) {
    fprintf(out, "sys_chunk_array[%d]:\n", int(btrfs_system_chunk_array_size));
    uint32_t array_size = sb_u32(sb, sb_off_sys_array_size);
    // The checks in the loop compare with array_size alone, so it must be known to fit the array
    // before the walk starts.
    if (array_size > btrfs_system_chunk_array_size) {
        msg_error("sys_array_size %u shouldn't exceed %u bytes", array_size, btrfs_system_chunk_array_size);
        return;
    }
    // The chunk printer reads through a block holding a copy of the super block.
    uint8_t copy[btrfs_super_info_size];
    memcpy(copy, sb, sizeof copy);
    extent_buffer block = {};
    block.start = btrfs_super_info_offset;
    block.len = btrfs_super_info_size;
    block.data = copy;
    uint32_t cur = 0;
    // cur counts from the start of the array, offset from the start of the super block. cur never
    // passes array_size, so the unsigned subtractions below cannot wrap.
    for (int item = 0; cur < array_size; item++) {
        uint32_t offset = sb_off_sys_chunk_array + cur;
        if (array_size - cur < btrfs_disk_key_size) {
            msg_error("sys_array too short to read %u bytes at offset %u", btrfs_disk_key_size, cur);
            return;
        }
        disk_key key;
        memcpy(key.bytes, sb + offset, sizeof key.bytes);
        fprintf(out, "\titem %d ", item);
        print_disk_key(out, &key);
        fputc('\n', out);
        // Both positions move past the key together. Messages from here on therefore give the
        // offset of the chunk body, not of its key.
        cur += btrfs_disk_key_size;
        offset += btrfs_disk_key_size;
        if (disk_key_type(&key) != btrfs_chunk_item_key) {
            msg_error("unexpected item type %u in sys_array at offset %u", disk_key_type(&key), cur);
            return;
        }
        // 80 bytes is a chunk with a single stripe, 48 + 32, the smallest accepted. It also
        // ensures that the stripe count at byte 44 can be read.
        if (array_size - cur < 80) {
            msg_error("sys_array too short to read %u bytes at offset %u", 80u, cur);
            return;
        }
        uint16_t stripes = sb_u16(sb, offset + 44);
        if (!stripes) {
            msg_error("invalid number of stripes %u in sys_array at offset %u", stripes, cur);
            return;
        }
        // Two stripes give 48 + 64 = 112 bytes. The largest 16-bit count gives 2097168, so the sum
        // cannot overflow, and the next check rejects whatever runs past the array before it is
        // printed.
        uint32_t len = 48 + 32 * uint32_t(stripes);
        if (array_size - cur < len) {
            msg_error("sys_array too short to read %u bytes at offset %u", len, cur);
            return;
        }
        // The offset suits both sb and the block, as the block's data starts at the first byte of
        // the super block.
        print_chunk_body(out, &block, offset);
        cur += len;
    }
}

static void print_backup_roots(FILE *out, const uint8_t *sb) {
    fprintf(out, "backup_roots[%d]:\n", int(btrfs_num_backup_roots));
    // The same slot fields are read either way; the feature bit only changes the label they are
    // printed under.
    bool tree_v2 = sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_extent_tree_v2;
    for (int i = 0; i < int(btrfs_num_backup_roots); i++) {
        const uint8_t *b = sb_backup(sb, i);
        auto v = [&](uint32_t off) { return (unsigned long long)get_le64(b + off); };
        // A slot is skipped only if both the tree root and its generation are zero. The printed
        // number stays the slot index, so gaps can appear.
        if (!v(backup_off_tree_root) && !v(backup_off_tree_root_gen)) continue;
        fprintf(out, "\tbackup %d:\n", i);
        fprintf(out, "\t\tbackup_tree_root:\t%llu\tgen: %llu\tlevel: %d\n", v(backup_off_tree_root),
                v(backup_off_tree_root_gen), b[backup_off_tree_root_level]);
        fprintf(out, "\t\tbackup_chunk_root:\t%llu\tgen: %llu\tlevel: %d\n", v(backup_off_chunk_root),
                v(backup_off_chunk_root_gen), b[backup_off_chunk_root_level]);
        fprintf(out, "\t\t%s:\t%llu\tgen: %llu\tlevel: %d\n", tree_v2 ? "backup_block_group_root" : "backup_extent_root",
                v(backup_off_extent_root), v(backup_off_extent_root_gen), b[backup_off_extent_root_level]);
        fprintf(out, "\t\tbackup_fs_root:\t\t%llu\tgen: %llu\tlevel: %d\n", v(backup_off_fs_root),
                v(backup_off_fs_root_gen), b[backup_off_fs_root_level]);
        fprintf(out, "\t\tbackup_dev_root:\t%llu\tgen: %llu\tlevel: %d\n", v(backup_off_dev_root),
                v(backup_off_dev_root_gen), b[backup_off_dev_root_level]);
        fprintf(out, "\t\tcsum_root:\t%llu\tgen: %llu\tlevel: %d\n", v(backup_off_csum_root),
                v(backup_off_csum_root_gen), b[backup_off_csum_root_level]);
        fprintf(out, "\t\tbackup_total_bytes:\t%llu\n", v(backup_off_total_bytes));
        fprintf(out, "\t\tbackup_bytes_used:\t%llu\n", v(backup_off_bytes_used));
        fprintf(out, "\t\tbackup_num_devices:\t%llu\n", v(backup_off_num_devices));
        fputc('\n', out);
    }
}

// Values are printed as found, without rejecting a bad magic or checksum, so a damaged super block
// can still be inspected. Without full, the dump ends after the device item.
void print_super_block(FILE *out, const uint8_t *sb, bool full) {
    auto u64 = [&](uint32_t off) { return (unsigned long long)sb_u64(sb, off); };
    print_csum_lines(out, sb);
    fprintf(out, "bytenr\t\t\t%llu\n", u64(sb_off_bytenr));
    fprintf(out, "flags\t\t\t0x%llx\n", u64(sb_off_flags));
    print_flag_names(out, sb_u64(sb, sb_off_flags), super_flags, rows(super_flags));
    fputs("magic\t\t\t", out);
    print_dotted(out, sb + sb_off_magic, 8);
    // The magic is 8 raw bytes with no terminator, hence memcmp and the fixed length.
    fputs(memcmp(sb + sb_off_magic, btrfs_magic, 8) ? " [DON'T MATCH]\n" : " [match]\n", out);
    print_uuid_field(out, "fsid\t\t\t", sb + sb_off_fsid);
    print_uuid_field(out, "metadata_uuid\t\t", sb + sb_off_metadata_uuid);
    fputs("label\t\t\t", out);
    // A label may fill its field with no NUL, so the search for its end is bounded by the field
    // size.
    print_dotted(out, sb + sb_off_label, strnlen(reinterpret_cast<const char *>(sb + sb_off_label), btrfs_label_size));
    fputc('\n', out);
    fprintf(out, "generation\t\t%llu\n", u64(sb_off_generation));
    fprintf(out, "root\t\t\t%llu\n", u64(sb_off_root));
    fprintf(out, "sys_array_size\t\t%u\n", sb_u32(sb, sb_off_sys_array_size));
    fprintf(out, "chunk_root_generation\t%llu\n", u64(sb_off_chunk_root_generation));
    fprintf(out, "root_level\t\t%u\n", sb[sb_off_root_level]);
    fprintf(out, "chunk_root\t\t%llu\n", u64(sb_off_chunk_root));
    fprintf(out, "chunk_root_level\t%u\n", sb[sb_off_chunk_root_level]);
    fprintf(out, "log_root\t\t%llu\n", u64(sb_off_log_root));
    fprintf(out, "log_root_transid (deprecated)\t%llu\n", u64(0x68));
    fprintf(out, "log_root_level\t\t%u\n", sb[sb_off_log_root_level]);
    fprintf(out, "total_bytes\t\t%llu\n", u64(sb_off_total_bytes));
    fprintf(out, "bytes_used\t\t%llu\n", u64(sb_off_bytes_used));
    fprintf(out, "sectorsize\t\t%u\n", sb_u32(sb, sb_off_sectorsize));
    fprintf(out, "nodesize\t\t%u\n", sb_u32(sb, sb_off_nodesize));
    fprintf(out, "leafsize (deprecated)\t%u\n", sb_u32(sb, sb_off_leafsize));
    fprintf(out, "stripesize\t\t%u\n", sb_u32(sb, sb_off_stripesize));
    fprintf(out, "root_dir\t\t%llu\n", u64(sb_off_root_dir));
    fprintf(out, "num_devices\t\t%llu\n", u64(sb_off_num_devices));
    fprintf(out, "compat_flags\t\t0x%llx\n", u64(sb_off_compat_flags));
    fprintf(out, "compat_ro_flags\t\t0x%llx\n", u64(sb_off_compat_ro_flags));
    print_flag_names(out, sb_u64(sb, sb_off_compat_ro_flags), compat_ro_flags, rows(compat_ro_flags));
    fprintf(out, "incompat_flags\t\t0x%llx\n", u64(sb_off_incompat_flags));
    print_flag_names(out, sb_u64(sb, sb_off_incompat_flags), incompat_flags, rows(incompat_flags));
    fprintf(out, "cache_generation\t%llu\n", u64(sb_off_cache_generation));
    fprintf(out, "uuid_tree_generation\t%llu\n", u64(sb_off_uuid_tree_generation));
    print_dev_item(out, sb);
    if (!full) return;
    print_sys_chunk_array(out, sb);
    print_backup_roots(out, sb);
}
