// The ext2/3/4 module: one filesystem block is one image block. Every block
// starts used; each block group's block bitmap (read through libext2fs)
// then clears its free blocks, so metadata, the journal and blocks no group
// covers (block 0 of 1 KiB filesystems) stay in the image. On bigalloc
// filesystems one bitmap bit stands for a whole cluster of blocks.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include <malloc.h>

#include <ext2fs/ext2fs.h>

#include "byte_order.h"
#include "module.h"

static const char *const module_name = "extfsclone";
constexpr int ext_open_flags = EXT2_FLAG_64BITS | EXT2_FLAG_SOFTSUPP_FEATURES | EXT2_FLAG_JOURNAL_DEV_OK;
static_assert(ext_open_flags == 0x29000);
constexpr uint16_t ext_state_valid = 0x0001;   // cleanly unmounted
constexpr uint16_t ext_state_error = 0x0002;   // errors detected
constexpr uint32_t ext_compat_has_journal = 0x0004;
constexpr uint32_t ext_incompat_recover = 0x0004;  // journal holds transactions not yet replayed
constexpr uint32_t ext_ro_compat_gdt_csum = 0x0010;
constexpr uint16_t ext_bg_block_uninit = 0x0002;

// The superblock as it lies on disk: 1024 bytes at byte 1024, little-endian.
constexpr uint64_t super_offset = 1024;
constexpr size_t super_bytes = 1024;
constexpr size_t sb_inodes_count = 0, sb_blocks_count_lo = 4, sb_first_data_block = 20, sb_log_block_size = 24,
                 sb_log_cluster_size = 28, sb_blocks_per_group = 32, sb_clusters_per_group = 36,
                 sb_inodes_per_group = 40, sb_magic = 56, sb_feature_incompat = 96, sb_feature_ro_compat = 100,
                 sb_blocks_count_hi = 0x150;
static_assert(sb_blocks_count_hi + 4 <= super_bytes);
constexpr uint16_t ext_magic = 0xEF53;
constexpr uint32_t ext_incompat_64bit = 0x0080;
constexpr uint32_t ext_ro_compat_bigalloc = 0x0200;
constexpr uint32_t ext_max_log_block_size = 6;  // 64 KiB blocks
constexpr uint32_t ext_max_cluster_bits = 16;

static ext2_filsys fs;

// The group geometry libext2fs sizes its bitmap buffers and reads by. The
// library trusts it: a first data block that does not fit the block size
// (any but 1 for 1 KiB blocks, 0 otherwise) makes it write past a buffer
// while it loads the bitmaps. Checked on the raw superblock before the
// library opens anything; false after a fatal message. A superblock that is
// not ext at all, or cannot be read, is left to the library to refuse.
static bool geometry_fits(const char *device) {
    int debug = module_settings.debug;
    uint8_t sb[super_bytes];
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    int reason = read_exact(fd, sb, super_bytes, super_offset);
    uint64_t device_bytes = get_device_size(&fd);
    close(fd);
    if (reason || get_le16(sb + sb_magic) != ext_magic) return true;

    uint32_t log_block = get_le32(sb + sb_log_block_size);
    if (log_block > ext_max_log_block_size) {
        log_fatal(debug, "ERROR: %s: block size exponent %u is out of range (0-%u)\n", device, log_block,
                  ext_max_log_block_size);
        return false;
    }
    uint32_t block_size = 1024u << log_block;
    bool bigalloc = get_le32(sb + sb_feature_ro_compat) & ext_ro_compat_bigalloc;
    uint32_t log_cluster = get_le32(sb + sb_log_cluster_size);
    if (bigalloc && (log_cluster < log_block || log_cluster - log_block > ext_max_cluster_bits)) {
        log_fatal(debug, "ERROR: %s: cluster size exponent %u does not fit block size exponent %u\n", device,
                  log_cluster, log_block);
        return false;
    }
    uint32_t cluster_bits = bigalloc ? log_cluster - log_block : 0;
    uint32_t first = get_le32(sb + sb_first_data_block);
    uint32_t expected_first = block_size == 1024 && !bigalloc ? 1 : 0;
    if (first != expected_first) {
        log_fatal(debug, "ERROR: %s: first data block %u does not fit block size %u (expected %u)\n", device, first,
                  block_size, expected_first);
        return false;
    }
    // One group's block (or cluster) bitmap and inode bitmap are one block each.
    uint64_t blocks_per_group = get_le32(sb + sb_blocks_per_group);
    uint64_t group_bits = bigalloc ? get_le32(sb + sb_clusters_per_group) : blocks_per_group;
    if (group_bits == 0 || group_bits % 8 || group_bits > 8ull * block_size ||
        (bigalloc && blocks_per_group != group_bits << cluster_bits)) {
        log_fatal(debug, "ERROR: %s: blocks per group %llu (clusters per group %llu) do not fit block size %u\n",
                  device, (unsigned long long)blocks_per_group, (unsigned long long)group_bits, block_size);
        return false;
    }
    uint32_t inodes_per_group = get_le32(sb + sb_inodes_per_group);
    if (inodes_per_group == 0 || inodes_per_group > 8ull * block_size) {
        log_fatal(debug, "ERROR: %s: inodes per group %u do not fit block size %u\n", device, inodes_per_group,
                  block_size);
        return false;
    }
    uint64_t blocks = get_le32(sb + sb_blocks_count_lo);
    if (get_le32(sb + sb_feature_incompat) & ext_incompat_64bit)
        blocks |= uint64_t(get_le32(sb + sb_blocks_count_hi)) << 32;
    if (blocks <= first) {
        log_fatal(debug, "ERROR: %s: block count %llu leaves no block after the first data block %u\n", device,
                  (unsigned long long)blocks, first);
        return false;
    }
    uint64_t groups = (blocks - first + blocks_per_group - 1) / blocks_per_group;
    uint32_t inodes = get_le32(sb + sb_inodes_count);
    uint64_t group_inodes;
    if (__builtin_mul_overflow(groups, uint64_t(inodes_per_group), &group_inodes) || group_inodes != inodes) {
        log_fatal(debug, "ERROR: %s: inode count %u is not %llu groups of %u inodes\n", device, inodes,
                  (unsigned long long)groups, inodes_per_group);
        return false;
    }
    // Blocks past the device's end cannot be read; the library's reads of
    // them fail, which the bitmap pass reports.
    if (device_bytes && blocks > device_bytes / block_size)
        log_fatal(debug, "ERROR: %s: block count %llu of %u bytes exceeds the device size of %llu bytes\n", device,
                  (unsigned long long)blocks, block_size, (unsigned long long)device_bytes);
    return true;
}

// Opens the filesystem read-only and, unless told to ignore it, refuses one
// that is not clean. Leaves fs null when the open fails.
static void fs_open(const char *device) {
    int debug = module_settings.debug;
    // The library's error texts ("Bad magic number in super-block") reach
    // error_message only once its table is registered; a static program
    // gets no constructor that does it. Registering again changes nothing.
    initialize_ext2_error_table();
    fs = nullptr;
    if (!geometry_fits(device)) return;
    errcode_t err = ext2fs_open(device, ext_open_flags, 0, 0, unix_io_manager, &fs);
    if (err || !fs) {
        fs = nullptr;
        log_fatal(debug, "%s: Couldn't find valid filesystem superblock. %s: %s (error %ld)\n", module_name, device,
                  error_message(err), (long)err);
        return;
    }
    fs->flags |= EXT2_FLAG_VALID;
    if (module_settings.ignore_fschk) {
        log_only(1, debug, "%s: Ignore filesystem check\n", module_name);
        return;
    }
    const ext2_super_block *sb = fs->super;
    if (sb->s_state & ext_state_error) {
        log_fatal(debug, "%s: FS contains a file system with errors\n", module_name);
        return;
    }
    // A journalled filesystem keeps its valid state while mounted or after a
    // crash; the journal's recovery flag is what says the on-disk bitmaps may
    // lag behind committed transactions, so blocks in use could be left out.
    bool needs_recovery = (sb->s_feature_compat & ext_compat_has_journal) &&
                          (sb->s_feature_incompat & ext_incompat_recover);
    if (!(sb->s_state & ext_state_valid) || needs_recovery) {
        log_fatal(debug, "%s: FS was not cleanly unmounted\n", module_name);
        return;
    }
    int16_t max_mounts = static_cast<int16_t>(sb->s_max_mnt_count);
    if (max_mounts > 0 && sb->s_mnt_count >= max_mounts)
        log_fatal(debug, "%s: FS has been mounted %hu times without being checked\n", module_name,
                  (unsigned short)sb->s_mnt_count);
}

static void fs_close() {
    if (fs) ext2fs_close(fs);
    fs = nullptr;
}

void read_fs_info(const char *device, fs_info *out) {
    int debug = module_settings.debug;
    fs_open(device);
    if (!fs) return;
    int version;
    if (fs->super->s_feature_ro_compat & ext_ro_compat_gdt_csum) {
        version = 3;
        log_only(1, debug, "%s: test feature as EXT4\n", module_name);
    } else if (fs->super->s_feature_compat & ext_compat_has_journal) {
        version = 2;
        log_only(1, debug, "%s: test feature as EXT3\n", module_name);
    } else {
        version = 1;
        log_only(1, debug, "%s: test feature as EXT2\n", module_name);
    }
    fs_close();
    log_only(1, debug, "%s: extfs version is %i\n", module_name, version);

    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "EXTFS", sizeof out->fs - 1);
    fs_open(device);
    if (!fs) return;
    out->block_size = 1024u << fs->super->s_log_block_size;
    out->totalblock = ext2fs_blocks_count(fs->super);
    out->usedblocks = out->totalblock - ext2fs_free_blocks_count(fs->super);
    out->superBlockUsedBlocks = out->usedblocks;
    out->device_size = uint64_t(out->block_size) * out->totalblock;
    log_only(1, debug, "%s: extfs block_size %i\n", module_name, out->block_size);
    log_only(1, debug, "%s: extfs total block %lli\n", module_name, (long long)out->totalblock);
    log_only(1, debug, "%s: extfs used blocks %lli\n", module_name, (long long)out->usedblocks);
    log_only(1, debug, "%s: extfs superBlock used blocks %lli\n", module_name, (long long)out->superBlockUsedBlocks);
    log_only(1, debug, "%s: extfs device size %lli\n", module_name, (long long)out->device_size);
    fs_close();
}

// Applies one group's bitmap to the blocks first .. first + blocks_per_group
// - 1, stopping after block total - 1. Returns the group's free blocks.
static uint64_t mark_group(const unsigned char *group_bits, uint64_t first, uint64_t blocks_per_group,
                           int cluster_bits, unsigned long group, int init_flag, uint64_t *bitmap,
                           uint64_t total, uint64_t *last_block) {
    int debug = module_settings.debug;
    uint64_t group_free = 0;
    uint64_t i = 0;
    // Without clusters the group's bits are the engine's bits for the same
    // blocks, bytes in the same order: a byte-aligned group is copied
    // whole bytes at a time, and the tail a bit at a time below.
    if (!cluster_bits && debug < 3 && first % 8 == 0 && *last_block < total - 1 && first < total) {
        uint64_t count = blocks_per_group < total - first ? blocks_per_group : total - first;
        uint64_t bytes = count / 8;
        memcpy(reinterpret_cast<unsigned char *>(bitmap) + first / 8, group_bits, bytes);
        uint64_t used = 0;
        for (uint64_t b = 0; b < bytes; b++) used += __builtin_popcount(group_bits[b]);
        group_free = bytes * 8 - used;
        i = bytes * 8;
        if (i) *last_block = first + i - 1;
    }
    for (; i < blocks_per_group && *last_block < total - 1; i++) {
        uint64_t block = first + i;
        uint64_t bit = i >> cluster_bits;
        if (group_bits[bit >> 3] & (1u << (bit & 7))) {
            qv_set_bit(block, bitmap, total);
            if (debug >= 3)
                log_only(3, debug, "%s: used block %llu at group %lu\n", module_name, (unsigned long long)block, group);
        } else {
            qv_clear_bit(block, bitmap, total);
            group_free++;
            if (debug >= 3)
                log_only(3, debug, "%s: free block %llu at group %lu init %i\n", module_name, (unsigned long long)block,
                         group, init_flag);
        }
        *last_block = block;
    }
    return group_free;
}

// Runs of set bits among the first `bits` bits of a group's bitmap.
static uint64_t count_runs(const unsigned char *bits, uint64_t count) {
    uint64_t runs = 0;
    bool in_run = false;
    for (uint64_t i = 0; i < count; i++) {
        bool set = bits[i >> 3] & (1u << (i & 7));
        runs += set && !in_run;
        in_run = set;
    }
    return runs;
}

// The library keeps the block bitmap it loads either as a plain bit array
// (a bit per cluster) or as a tree of used extents, a small malloc'd node
// each. Beside the engine's own bit per block the plain array doubles a
// clone's memory, while on a volume whose used space lies in few runs the
// tree is a fraction of it; on one whose used and free blocks alternate it
// is many times the array. So the runs are counted before the library
// loads anything: from the descriptors when they already settle it (a
// group with u used and f free clusters holds at most min(u, f + 1) runs),
// else from each initialised group's bitmap block (the library reads the
// same blocks right after, from the cache); a group whose bitmap the
// library builds itself holds its superblock copy and the metadata of at
// most a few groups. The tree is taken only when it stays below the array.
// The choice changes no bit of the result, only memory.
static void choose_bitmap_kind(unsigned char *scratch) {
    constexpr uint64_t tree_node_bytes = 64;
    const ext2_super_block *sb = fs->super;
    const uint64_t group_clusters = fs->cluster_ratio_bits ? sb->s_clusters_per_group : sb->s_blocks_per_group;
    const uint64_t limit = uint64_t(fs->group_desc_count) * group_clusters / 8 / tree_node_bytes;
    // Uninitialised groups exist with either kind of descriptor checksum;
    // their bitmap blocks hold whatever was on the disk before.
    const bool desc_csum = ext2fs_has_group_desc_csum(fs);
    uint64_t bound = 0;
    for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
        uint64_t free_clusters = ext2fs_bg_free_blocks_count(fs, group);
        uint64_t used = free_clusters < group_clusters ? group_clusters - free_clusters : 0;
        bound += used < free_clusters + 1 ? used : free_clusters + 1;
    }
    uint64_t runs = bound;
    if (bound > limit) {
        runs = 0;
        for (dgrp_t group = 0; group < fs->group_desc_count && runs <= limit; group++) {
            blk64_t where = ext2fs_block_bitmap_loc(fs, group);
            if (desc_csum && (ext2fs_bg_flags(fs, group) & ext_bg_block_uninit)) {
                runs += 4;
            } else if (where == 0 || where >= ext2fs_blocks_count(fs->super) ||
                       io_channel_read_blk64(fs->io, where, 1, scratch)) {
                // The library's own read reports it; count the group full.
                runs += group_clusters / 2;
            } else {
                runs += count_runs(scratch, group_clusters);
            }
        }
    }
    const bool tree = runs <= limit;
    fs->default_bitmap_type = tree ? EXT2FS_BMAP64_RBTREE : EXT2FS_BMAP64_BITARRAY;
    log_only(1, module_settings.debug, "%s: block bitmap as %s (%llu used runs, %llu at most by the descriptors)\n",
             module_name, tree ? "extent tree" : "bit array", (unsigned long long)runs, (unsigned long long)bound);
}

void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    int debug = module_settings.debug;
    log_only(2, debug, "%s: read_bitmap %p\n", module_name, (void *)bitmap);
    const uint64_t total = facts.totalblock;
    // Every block the walk does not decide stays used: blocks no group
    // covers, and everything when a forced run cannot read the bitmaps.
    // The engine's array is filled as the walk goes, so that its pages
    // come in while the library's tree gives its memory back.
    uint64_t next = 0;
    auto rest_used = [&]() {
        if (next < total) bitmap_set_range(bitmap, next, total - next, total);
        // The image stores the last word's spare bits as they are: used.
        if (total % 64) bitmap[total / 64] |= ~uint64_t(0) << (total % 64);
    };
    fs_open(device);
    if (!fs) {
        rest_used();
        return;
    }
    const ext2_super_block *sb = fs->super;
    const int cluster_bits = fs->cluster_ratio_bits;
    const bool bigalloc = cluster_bits != 0;
    const uint64_t blocks_per_group = sb->s_blocks_per_group;
    // One group's bitmap: a bit per cluster on bigalloc, else per block
    // (geometry_fits has bounded both by the block size, which is at least
    // the size of one group's bitmap).
    const uint64_t group_bits_count = bigalloc ? sb->s_clusters_per_group : blocks_per_group;
    unsigned char *group_bits = static_cast<unsigned char *>(calloc(fs->blocksize, 1));
    if (!group_bits) {
        log_fatal(debug, "%s, %i, not enough memory\n", __func__, __LINE__);
        fs_close();
        rest_used();
        return;
    }
    choose_bitmap_kind(group_bits);
    if (errcode_t err = ext2fs_read_block_bitmap(fs)) {
        log_fatal(debug, "%s: Couldn't find valid filesystem bitmap. %s: %s (error %ld)\n", module_name, device,
                  error_message(err), (long)err);
        fs_close();
        free(group_bits);
        rest_used();
        return;
    }
    if (bigalloc)
        log_only(1, debug, "%s: Bigalloc filesystem detected (cluster_ratio=%d blocks/cluster)\n", module_name,
                 1 << cluster_bits);

    progress_state progress;
    progress_start(&progress, 0, total, total, progress_kind_bitmap, 1);
    const bool gdt_csum = sb->s_feature_ro_compat & ext_ro_compat_gdt_csum;
    const bool tree = fs->default_bitmap_type == EXT2FS_BMAP64_RBTREE;
    uint64_t first = sb->s_first_data_block;
    if (first && total) bitmap_set_range(bitmap, 0, first < total ? first : total, total);
    next = first;
    uint64_t total_free = 0;
    uint64_t last_block = 0;
    bool uninit_mismatch = false;
    for (dgrp_t group = 0; group < fs->group_desc_count && total > 0; group++) {
        // The library counts a bigalloc bitmap in clusters: the range starts
        // at the group's first cluster, not at its first block. Its tree
        // only sets the bits of the extents it holds, so the buffer starts
        // clear.
        memset(group_bits, 0, group_bits_count / 8);
        errcode_t err = ext2fs_get_block_bitmap_range2(fs->block_map, first >> cluster_bits,
                                                       group_bits_count, group_bits);
        if (err) {
            log_fatal(debug, "%s: Couldn't read the block bitmap of group %lu. %s: %s (error %ld)\n", module_name,
                      (unsigned long)group, device, error_message(err), (long)err);
            break;
        }
        // A copied group leaves the tree: its nodes go back as the engine's
        // array fills, every few hundred groups to the system.
        const uint64_t fs_blocks = ext2fs_blocks_count(fs->super);
        if (tree && first < fs_blocks) {
            uint64_t count = blocks_per_group < fs_blocks - first ? blocks_per_group : fs_blocks - first;
            ext2fs_unmark_block_bitmap_range2(fs->block_map, first, count);
            if (group % 512 == 511) malloc_trim(0);
        }
        int init_flag = 0;
        if (gdt_csum) {
            if (ext2fs_bg_flags(fs, group) & ext_bg_block_uninit) {
                log_only(1, debug, "%s: BLOCK_UNINIT for group %lu\n", module_name, (unsigned long)group);
                init_flag = 1;
            } else {
                log_only(2, debug, "%s: BLOCK_INIT for group %lu\n", module_name, (unsigned long)group);
            }
        }
        uint64_t group_free = mark_group(group_bits, first, blocks_per_group, cluster_bits, group, init_flag,
                                         bitmap, total, &last_block);
        total_free += group_free;
        progress_refresh(&progress, last_block, last_block, 0);
        first += blocks_per_group;
        next = first;
        uint32_t desc_free = ext2fs_bg_free_blocks_count(fs, group);
        log_only(2, debug, "%s: free bitmap (gfree = %lli, bg_blocks_count = %lli)at %lu group.\n", module_name,
                 (long long)group_free, (long long)desc_free, (unsigned long)group);
        if (!bigalloc && desc_free != group_free) {
            if (init_flag)
                uninit_mismatch = true;
            else
                log_fatal(debug, "%s: bitmap error at %lu group.\n", module_name, (unsigned long)group);
        }
    }
    rest_used();

    if (bigalloc) {
        log_only(1, debug, "%s: Bigalloc filesystem - skipping free block count validation (counts %llu free blocks)\n",
                 module_name, (unsigned long long)total_free);
    } else if (ext2fs_free_blocks_count(fs->super) != total_free) {
        if (gdt_csum && uninit_mismatch)
            log_only(1, debug, "%s: EXT4 bitmap metadata mismatch\n", module_name);
        else
            log_fatal(debug,
                      "%s: bitmap free count err, quorvalin get free:%llu but extfs get %llu.\n"
                      "Please run fsck to check and repair the file system\n",
                      module_name, (unsigned long long)total_free,
                      (unsigned long long)ext2fs_free_blocks_count(fs->super));
    }
    fs_close();
    progress_refresh(&progress, 1, 1, 1);
    free(group_bits);
}
