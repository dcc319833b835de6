// Printers of the on-disk records: the superblock and checkpoint dumps that
// a mount shows at debug level 1 and above (or in the listing style of the
// layout mode), the checkpoint-state, feature, stop-reason and error lines,
// and the inode and node dumps of the checker and the dump tool.
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "f2fs_inode_geometry.h"
#include "f2fs_mount.h"
#include "f2fs_text.h"
#include "f2fs_xattr.h"

// Turns on-disk records into text without changing them. print_u32 and print_u64 pick the listing
// or the bracketed dump style for each field from c.layout_mode, so the record printers mainly
// name fields in order. These two helpers look at no debug level, which leaves the check to
// whoever starts a dump: the superblock and checkpoint printers ask dump_style_silent, and
// print_node_info compares levels before it calls print_inode_info. The one-line states go through
// f2fs_msg, which takes a level. A node dump runs from print_node_info through print_inode_info to
// print_xattrs.
static void print_u32(const char *name, uint64_t value) {
    if (c.layout_mode) {
        char label[80];
        // The colon is joined to the name before padding, so it sits next to the name while the
        // values still line up. The label holds names of up to 78 characters with their colon.
        snprintf(label, sizeof(label), "%s:", name);
        f2fs_msg_always("%-30s %u\n", label, unsigned(value));
    } else {
        // Only the low 32 bits are printed, so 64-bit fields have to go through print_u64. The hex
        // column is padded with blanks, not zeros: 42 appears as [0x      2a : 42].
        f2fs_msg_always("%-30s\t\t[0x%8x : %u]\n", name, unsigned(value), unsigned(value));
    }
}

static void print_u64(const char *name, uint64_t value) {
    if (c.layout_mode) {
        char label[80];
        snprintf(label, sizeof(label), "%s:", name);
        f2fs_msg_always("%-30s %lu\n", label, (unsigned long)value);
    } else {
        f2fs_msg_always("%-30s\t\t[0x%8lx : %lu]\n", name, (unsigned long)value, (unsigned long)value);
    }
}

// The title line has to bring its own side bars and padding, since nothing here fits it to the
// width of the border.
static void print_box(const char *title_line) {
    f2fs_msg_always("+--------------------------------------------------------+\n");
    f2fs_msg_always("%s\n", title_line);
    f2fs_msg_always("+--------------------------------------------------------+\n");
}

// The field helpers print at any debug level, so a dump has to ask this before its first line.
// Layout mode is never silent, even at debug level 0.
static bool dump_style_silent() { return !c.layout_mode && c.debug_level == 0; }

static void print_volume_name(const f2fs_super_block *sb) {
    char name[F2FS_MAX_VOLUME_NAME + 1] = "";
    // A failed conversion may leave part of a name in the buffer; emptying it prints a blank name
    // instead of a fragment.
    if (utf16_to_utf8(name, sb->volume_name, F2FS_MAX_VOLUME_NAME, F2FS_MAX_VOLUME_NAME) < 0) name[0] = '\0';
    if (c.layout_mode)
        f2fs_msg_always("%-30s %s\n", "Filesystem volume name:", name);
    else
        f2fs_msg_always("%-30s\t\t[%s]\n", "volum_name", name);
}

void print_raw_sb_info(const f2fs_super_block *sb) {
    if (dump_style_silent()) return;
    if (!c.layout_mode) {
        f2fs_msg_always("\n");
        print_box("| Super block                                            |");
    }
    print_u32("magic", sb->magic.get());
    print_u32("major_ver", sb->major_ver.get());
    print_volume_name(sb);
    print_u32("minor_ver", sb->minor_ver.get());
    print_u32("log_sectorsize", sb->log_sectorsize.get());
    print_u32("log_sectors_per_block", sb->log_sectors_per_block.get());
    print_u32("log_blocksize", sb->log_blocksize.get());
    print_u32("log_blocks_per_seg", sb->log_blocks_per_seg.get());
    print_u32("segs_per_sec", sb->segs_per_sec.get());
    print_u32("secs_per_zone", sb->secs_per_zone.get());
    print_u32("checksum_offset", sb->checksum_offset.get());
    print_u64("block_count", sb->block_count.get());
    print_u32("section_count", sb->section_count.get());
    print_u32("segment_count", sb->segment_count.get());
    print_u32("segment_count_ckpt", sb->segment_count_ckpt.get());
    print_u32("segment_count_sit", sb->segment_count_sit.get());
    print_u32("segment_count_nat", sb->segment_count_nat.get());
    print_u32("segment_count_ssa", sb->segment_count_ssa.get());
    print_u32("segment_count_main", sb->segment_count_main.get());
    print_u32("segment0_blkaddr", sb->segment0_blkaddr.get());
    print_u32("cp_blkaddr", sb->cp_blkaddr.get());
    print_u32("sit_blkaddr", sb->sit_blkaddr.get());
    print_u32("nat_blkaddr", sb->nat_blkaddr.get());
    print_u32("ssa_blkaddr", sb->ssa_blkaddr.get());
    print_u32("main_blkaddr", sb->main_blkaddr.get());
    print_u32("root_ino", sb->root_ino.get());
    print_u32("node_ino", sb->node_ino.get());
    print_u32("meta_ino", sb->meta_ino.get());
    print_u32("cp_payload", sb->cp_payload.get());
    print_u32("crc", sb->crc.get());
    // The precision stops the read after 252 bytes, so the version field needs no terminator
    // within that length. This line has the same form in both output styles.
    f2fs_msg_always("%-30s%-.252s", "version", reinterpret_cast<const char *>(sb->version));
    f2fs_msg_always("\n");
}

void print_ckpt_info(const f2fs_mount_info *sbi) {
    if (dump_style_silent()) return;
    const f2fs_checkpoint *cp = sbi->checkpoint;
    if (!c.layout_mode) {
        f2fs_msg_always("\n");
        print_box("| Checkpoint                                             |");
    }
    print_u64("checkpoint_ver", cp->checkpoint_ver.get());
    print_u64("user_block_count", cp->user_block_count.get());
    print_u64("valid_block_count", cp->valid_block_count.get());
    print_u32("rsvd_segment_count", cp->rsvd_segment_count.get());
    print_u32("overprov_segment_count", cp->overprov_segment_count.get());
    print_u32("free_segment_count", cp->free_segment_count.get());
    // One buffer serves all the indexed labels below; each print_u32 call uses the text before the
    // next snprintf overwrites it.
    char name[64];
    // alloc_type is one array indexed by log type, so the node and data loops use the CURSEG
    // constants directly. The segment and offset arrays are separate for node and data, and their
    // indexes start again at 0.
    for (int t = CURSEG_HOT_NODE; t <= CURSEG_COLD_NODE; t++) {
        snprintf(name, sizeof(name), "alloc_type[%s]", f2fs_curseg_names[t]);
        print_u32(name, cp->alloc_type[t]);
    }
    for (int i = 0; i < 3; i++) {
        snprintf(name, sizeof(name), "cur_node_segno[%d]", i);
        print_u32(name, cp->cur_node_segno[i].get());
    }
    for (int i = 0; i < 3; i++) {
        snprintf(name, sizeof(name), "cur_node_blkoff[%d]", i);
        print_u32(name, cp->cur_node_blkoff[i].get());
    }
    for (int t = CURSEG_HOT_DATA; t <= CURSEG_COLD_DATA; t++) {
        snprintf(name, sizeof(name), "alloc_type[%s]", f2fs_curseg_names[t]);
        print_u32(name, cp->alloc_type[t]);
    }
    for (int i = 0; i < 3; i++) {
        snprintf(name, sizeof(name), "cur_data_segno[%d]", i);
        print_u32(name, cp->cur_data_segno[i].get());
    }
    for (int i = 0; i < 3; i++) {
        snprintf(name, sizeof(name), "cur_data_blkoff[%d]", i);
        print_u32(name, cp->cur_data_blkoff[i].get());
    }
    print_u32("ckpt_flags", cp->ckpt_flags.get());
    print_u32("cp_pack_total_block_count", cp->cp_pack_total_block_count.get());
    print_u32("cp_pack_start_sum", cp->cp_pack_start_sum.get());
    print_u32("valid_node_count", cp->valid_node_count.get());
    print_u32("valid_inode_count", cp->valid_inode_count.get());
    print_u32("next_free_nid", cp->next_free_nid.get());
    print_u32("sit_ver_bitmap_bytesize", cp->sit_ver_bitmap_bytesize.get());
    print_u32("nat_ver_bitmap_bytesize", cp->nat_ver_bitmap_bytesize.get());
    print_u32("checksum_offset", cp->checksum_offset.get());
    print_u64("elapsed_time", cp->elapsed_time.get());
    // Only the first element of the bitmap is shown, as a sample and not as its full contents.
    print_u32("sit_nat_version_bitmap[0]", cp->sit_nat_version_bitmap[0]);
    f2fs_msg_always("\n\n");
}

void show_checkpoint_flags(uint32_t flags) {
    // The state line's opening also shows in file-map mode.
    if (c.debug_level >= 1 && !c.layout_mode) f2fs_msg_always("Info: checkpoint state = %x : ", flags);
    // Names come out in table order, not bit order of the value. A set bit without a table entry
    // shows up only in the hex number above.
    for (const f2fs_feature_name &f : f2fs_ckpt_flag_names)
        if (flags & f.mask) f2fs_msg(1, " %s", f.name);
    // Exactly one of these two words closes the list, decided by CP_UMOUNT_FLAG alone: when it is
    // clear, the state counts as a sudden power-off whatever the other flags say.
    f2fs_msg(1, (flags & CP_UMOUNT_FLAG) ? " unmount" : " sudden-power-off");
    f2fs_msg(1, "\n");
}

// File-map mode is held back only here; a direct call to show_checkpoint_flags still prints in
// that mode.
void print_cp_state(uint32_t flags) {
    if (!c.file_map_mode) show_checkpoint_flags(flags);
}

void print_sb_state(const f2fs_super_block *sb) {
    uint32_t features = sb->feature.get();
    f2fs_msg(1, "Info: superblock features = %x : ", features);
    for (const f2fs_feature_name &f : f2fs_feature_names)
        if (features & f.mask) f2fs_msg(1, " %s", f.name);
    f2fs_msg(1, "\n");
    f2fs_msg(1, "Info: superblock encrypt level = %d, salt = ", sb->encrypt_level);
    // Two digits per byte keep leading zeros, so a byte of 5 prints as 05 and the salt always has
    // the same length.
    for (uint8_t b : sb->encrypt_pw_salt) f2fs_msg(1, "%02x", b);
    f2fs_msg(1, "\n");
}

void print_sb_stop_reason(const f2fs_super_block *sb) {
    if (!c.stop_reason_set) return;
    f2fs_msg(1, "Info: checkpoint stop reason: ");
    // The position in the name table is also the index into s_stop_reason, so the table has to
    // keep the on-disk order. The table's length bounds the loop, and entries past it are not
    // shown. The number in parentheses is the stored value.
    for (size_t i = 0; i < sizeof(f2fs_stop_reason_names) / sizeof(f2fs_stop_reason_names[0]); i++)
        if (sb->s_stop_reason[i]) f2fs_msg(1, "%s(%d) ", f2fs_stop_reason_names[i], sb->s_stop_reason[i]);
    f2fs_msg(1, "\n");
}

void print_sb_errors(const f2fs_super_block *sb) {
    if (!c.fs_errors_set) return;
    f2fs_msg(1, "Info: fs errors: ");
    // s_errors is a bitmap with the lowest bit of each byte first: error 10 is tested in byte 10 /
    // 8 = 1 with mask 1 << 2 = 4. Reordering the name table would attach names to the wrong bits.
    for (size_t i = 0; i < sizeof(f2fs_error_names) / sizeof(f2fs_error_names[0]); i++)
        if (sb->s_errors[i / 8] & (1 << (i % 8))) f2fs_msg(1, "%s ", f2fs_error_names[i]);
    f2fs_msg(1, "\n");
}

// The inode's name as printable text: at most i_namelen bytes of i_name,
// in the encoded form when the name is encrypted.
static void inode_name(const f2fs_inode *inode, char *out, bool encrypted) {
    uint32_t len = inode->i_namelen.get();
    // The length comes from disk and may claim more than a name can have; the cap keeps the read
    // inside i_name. The i_namelen line of the inode dump still shows the uncapped value.
    if (len > F2FS_NAME_LEN) len = F2FS_NAME_LEN;
    printable_name(inode->i_name, len, out, encrypted);
}

static void print_bytes_hex(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) f2fs_msg(1, "%02X", p[i]);
}

// An encryption context: format, modes, flags, key descriptor and nonce.
static void print_encryption_context(const uint8_t *v) {
    f2fs_msg(1, "format: %d\n", v[0]);
    f2fs_msg(1, "contents_encryption_mode: 0x%x\n", v[1]);
    f2fs_msg(1, "filenames_encryption_mode: 0x%x\n", v[2]);
    f2fs_msg(1, "flags: 0x%x\n", v[3]);
    f2fs_msg(1, "master_key_descriptor: ");
    print_bytes_hex(v + 4, 8);
    f2fs_msg(1, "\nnonce: ");
    print_bytes_hex(v + 12, 16);
    f2fs_msg(1, "\n");
}

// Does nothing without a mounted node manager, so an inode can also be dumped with a null sbi; its
// attributes are then left out.
static void print_xattrs(const f2fs_mount_info *sbi, const f2fs_node *node) {
    if (c.debug_level < 1 || !sbi || !sbi->node_manager) return;
    // The returned area belongs to this function and is freed after the walk. The cast is needed
    // because the reader takes a non-const mount.
    void *area = read_all_xattrs(const_cast<f2fs_mount_info *>(sbi), node);
    if (!area) return;
    // The area is the inode's inline attributes followed by one block's worth of space, and this
    // size is the limit handed to the entry walk.
    size_t size = inline_xattr_size(&node->i) + F2FS_BLKSIZE;
    for (const f2fs_xattr_entry *e = first_xattr_entry(area, size); e; e = next_xattr_entry(area, size, e)) {
        uint32_t value_size = e->e_value_size.get();
        // The value follows the name directly, with no terminator between them. That is also why
        // the name is printed by character count and not as a string.
        const auto *value = reinterpret_cast<const uint8_t *>(e->e_name) + e->e_name_len;
        f2fs_msg(1, "\nxattr: e_name_index:%d e_name:", e->e_name_index);
        for (uint32_t i = 0; i < e->e_name_len; i++) f2fs_msg(1, "%c", e->e_name[i]);
        f2fs_msg(1, " e_name_len:%d e_value_size:%d e_value:\n", e->e_name_len, int(value_size));
        // The size test comes before value[0] is read, so an empty value is never touched, and it
        // guarantees the 28 bytes that print_encryption_context reads. Any other value is dumped
        // as plain hex.
        if (e->e_name_index == 9 && value_size == 28 && value[0] == 1) {
            print_encryption_context(value);
        } else {
            print_bytes_hex(value, value_size);
            f2fs_msg(1, "\n");
        }
    }
    free(area);
}

// With name_only set, a named inode gets just its name and size. An inode whose name is empty
// falls through to the full dump, which itself checks no debug level before printing its fields.
void print_inode_info(const f2fs_mount_info *sbi, const f2fs_node *node, int name_only) {
    const f2fs_inode *inode = &node->i;
    bool encrypted = inode->i_advise & 0x8;
    char name[F2FS_PRINTABLE_NAME];
    inode_name(inode, name, encrypted);
    if (name_only && name[0]) {
        f2fs_msg(1, " - File name         : %s%s\n", name, encrypted ? " <encrypted>" : "");
        // The apostrophe in %'lu groups digits only if the numeric locale defines a separator, and
        // the default C locale has none. The user's locale can turn 1234567 into 1,234,567. The
        // setting is process-wide and stays in force after this call.
        setlocale(LC_NUMERIC, "");
        f2fs_msg(1, " - File size         : %'lu (bytes)\n", (unsigned long)inode->i_size.get());
        return;
    }
    print_u32("i_mode", inode->i_mode.get());
    print_u32("i_advise", inode->i_advise);
    print_u32("i_uid", inode->i_uid.get());
    print_u32("i_gid", inode->i_gid.get());
    print_u32("i_links", inode->i_links.get());
    print_u64("i_size", inode->i_size.get());
    print_u64("i_blocks", inode->i_blocks.get());
    print_u64("i_atime", inode->i_atime.get());
    print_u32("i_atime_nsec", inode->i_atime_nsec.get());
    print_u64("i_ctime", inode->i_ctime.get());
    print_u32("i_ctime_nsec", inode->i_ctime_nsec.get());
    print_u64("i_mtime", inode->i_mtime.get());
    print_u32("i_mtime_nsec", inode->i_mtime_nsec.get());
    print_u32("i_generation", inode->i_generation.get());
    print_u32("i_current_depth", inode->i_current_depth.get());
    print_u32("i_xattr_nid", inode->i_xattr_nid.get());
    print_u32("i_flags", inode->i_flags.get());
    print_u32("i_inline", inode->i_inline);
    print_u32("i_pino", inode->i_pino.get());
    print_u32("i_dir_level", inode->i_dir_level);
    if (name[0]) {
        print_u32("i_namelen", inode->i_namelen.get());
        f2fs_msg_always("%-30s\t\t[%s]\n", "i_name", name);
    }
    f2fs_msg_always("i_ext: fofs:%x blkaddr:%x len:%x\n", inode->i_ext.fofs.get(), inode->i_ext.blk_addr.get(),
                    inode->i_ext.len.get());
    // Each extra field needs its own feature bit as well as this one; without extra attributes
    // none of them is printed, even if the other bits are set.
    if (c.features & F2FS_FEATURE_EXTRA_ATTR) {
        const f2fs_inode_extra &x = inode->extra;
        print_u32("i_extra_isize", x.i_extra_isize.get());
        if (c.features & F2FS_FEATURE_FLEXIBLE_INLINE_XATTR) print_u32("i_inline_xattr_size", x.i_inline_xattr_size.get());
        if (c.features & F2FS_FEATURE_PRJQUOTA) print_u32("i_projid", x.i_projid.get());
        if (c.features & F2FS_FEATURE_INODE_CHKSUM) print_u32("i_inode_checksum", x.i_inode_checksum.get());
        if (c.features & F2FS_FEATURE_INODE_CRTIME) {
            print_u64("i_crtime", x.i_crtime.get());
            print_u32("i_crtime_nsec", x.i_crtime_nsec.get());
        }
        if (c.features & F2FS_FEATURE_COMPRESSION) {
            print_u64("i_compr_blocks", x.i_compr_blocks.get());
            print_u32("i_compress_algrithm", x.i_compress_algorithm);
            print_u32("i_log_cluster_size", x.i_log_cluster_size);
            print_u32("i_padding", x.i_compress_flag.get());
        }
    }
    // Printed indexes count from the beginning of i_addr, not from the first usable slot: with a
    // start of 9, the first line possible is i_addr[0x9].
    uint32_t start = inode_addr_start(inode);
    uint32_t end = start + inode_addr_count(inode);
    // Start and count are worked out from the inode's own on-disk fields, so a damaged inode could
    // give an end past the array; the cap keeps the loop inside i_addr.
    if (end > DEF_ADDRS_PER_INODE) end = DEF_ADDRS_PER_INODE;
    for (uint32_t i = start; i < end; i++) {
        uint32_t addr = inode->i_addr[i].get();
        // Empty slots are skipped, so holes in the file show as gaps in the printed indexes.
        if (!addr) continue;
        // These two values are markers stored in place of a block address, and the label keeps a
        // reader from taking them for real blocks. Ordinary addresses get a blank label of the
        // same width.
        const char *label = addr == COMPRESS_ADDR ? "cluster flag" : addr == NEW_ADDR ? "reserved flag" : "";
        f2fs_msg_always("i_addr[0x%x] %-16s\t\t[0x%8x : %u]\n", i, label, addr, addr);
    }
    char nid_name[16];
    for (uint32_t i = 0; i < DEF_NIDS_PER_INODE; i++) {
        snprintf(nid_name, sizeof(nid_name), "i_nid[%u]", i);
        print_u32(nid_name, inode->i_nid[i].get());
    }
    print_xattrs(sbi, node);
}

void print_node_info(const f2fs_mount_info *sbi, const f2fs_node *node, int level) {
    uint32_t nid = node->footer.nid.get();
    // An inode is the node whose own id equals the id of the inode it belongs to; other nodes
    // carry their owner's id in ino.
    if (nid == node->footer.ino.get()) {
        f2fs_msg(level, "[%s:%4d] Node ID [0x%x:%u] is inode\n", "print_node_info", 354, nid, nid);
        // The level doubles as name_only: at level 1 a named inode is shown in short form, while
        // level 0 gives the full dump.
        if (c.debug_level >= level) print_inode_info(sbi, node, level);
        return;
    }
    f2fs_msg(level, "[%s:%4d] Node ID [0x%x:%u] is direct node or indirect node.\n", "print_node_info", 359, nid,
             nid);
    // The slot list needs a debug level above the given one, where the inode dump needs only to
    // reach it: at level 1, debug level 1 leaves the list out and 2 prints it. All slots are
    // listed, zeros included, and the decimal column is signed, so 0xffffffff reads -1. For an
    // indirect node the same words hold node ids, not block addresses.
    if (c.debug_level > level)
        for (uint32_t i = 0; i < ADDRS_PER_BLOCK; i++)
            f2fs_msg_always("[%u]\t\t\t[0x%8x : %d]\n", i, node->dn.addr[i].get(), int(node->dn.addr[i].get()));
}

static uint64_t flush_count;

// Acts only at debug level 0. When no message stream has been set, standard output is flushed
// instead.
void print_flush() {
    if (c.debug_level != 0) return;
    fflush(f2fs_message_stream ? f2fs_message_stream : stdout);
    flush_count++;
}
