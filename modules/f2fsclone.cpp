// F2FS module: a block is 4096 bytes. Every block before the main area is
// kept (superblock copies, both checkpoint packs, both SIT and NAT copies,
// the SSA); a main-area block is used when its SIT valid bit is set, SIT
// journal applied. Each entry point mounts the volume read-only through the
// F2FS library, reads what it needs and unmounts again.
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "f2fs_check_state.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"
#include "module.h"

static const char f2fs_name[] = "f2fsclone";

// F2FS addresses blocks with 32 bits: a larger count is not a volume.
constexpr uint64_t f2fs_max_blocks = uint64_t(1) << 32;

static f2fs_mount_info *sbi;

static int debug_level() { return module_settings.debug; }

// The library's messages go to standard error: standard output may carry
// the image.
static void set_library_settings(const char *device) {
    f2fs_init_settings();
    c.fix_errors = 0;
    c.force = 1;
    c.devices[0].path = const_cast<char *>(device);
    c.read_only = 1;
    c.auto_repair = 0;
    c.debug_level = debug_level() > 1 ? debug_level() - 1 : 0;
    f2fs_message_stream = stderr;
}

// The superblock copy the mount will take (the first that passes its
// checks). A volume spread over several devices names the others by paths
// recorded on disk, and an image can hold only this one: refuse it before
// the mount opens anything by those paths.
static bool refuse_multi_device() {
    f2fs_super_block sb;
    uint8_t block[F2FS_BLKSIZE];
    for (int copy = 0; copy < 2; copy++) {
        if (dev_read_block(block, uint64_t(copy)) < 0) continue;
        memcpy(&sb, block + F2FS_SUPER_OFFSET, sizeof(sb));
        if (check_superblock(&sb, copy) != 0) continue;
        if (!sb.devs[0].path[0]) return false;
        int members = 0;
        while (members < int(F2FS_MAX_DEVICES) && sb.devs[members].path[0]) members++;
        // Name a member other than the one given, when there is one.
        const f2fs_device_entry &other = sb.devs[members > 1 ? 1 : 0];
        char path[F2FS_MAX_PATH_LEN + 1];
        memcpy(path, other.path, F2FS_MAX_PATH_LEN);
        path[F2FS_MAX_PATH_LEN] = '\0';
        log_fatal(debug_level(),
                  "%s: ERROR: the volume spans %d devices (member %s); multi-device F2FS is not supported\n", f2fs_name,
                  members, path);
        return true;
    }
    return false;
}

// block_count sizes the engine's bitmap and both passes: it must be a real
// volume's and fit the device it is read from.
static bool refuse_block_count() {
    uint64_t blocks = sbi->superblock->block_count.get();
    if (blocks == 0 || blocks > f2fs_max_blocks) {
        log_fatal(debug_level(), "ERROR: Maliciously large or zero total blocks detected: %llu. Max allowed: %llu\n",
                  (unsigned long long)blocks, (unsigned long long)f2fs_max_blocks);
        return true;
    }
    uint64_t device_bytes = uint64_t(c.sector_size) * c.total_sectors;
    if (blocks > device_bytes / F2FS_BLKSIZE) {
        log_fatal(debug_level(), "ERROR: total blocks %llu (%llu bytes) exceed the device size of %llu bytes\n",
                  (unsigned long long)blocks, (unsigned long long)(blocks * F2FS_BLKSIZE),
                  (unsigned long long)device_bytes);
        return true;
    }
    return false;
}

static void close_devices() {
    for (int i = 0; i < c.device_count && i < int(F2FS_MAX_DEVICES); i++) {
        if (c.devices[i].fd >= 0) close(c.devices[i].fd);
        c.devices[i].fd = -1;
    }
    if (c.version_fd >= 0) close(c.version_fd);
    c.version_fd = -1;
}

// Mounts and builds the checker state; false when a fatal report returned
// (force option) and nothing may be used.
static bool fs_open(const char *device) {
    set_library_settings(device);
    memset(&gfsck, 0, sizeof(gfsck));
    gfsck.sbi.fsck = &gfsck;
    sbi = &gfsck.sbi;
    if (f2fs_devs_are_umounted() < 0) {
        log_fatal(debug_level(), "%s: f2fs_dev_is_umounted\n", f2fs_name);
        return false;
    }
    if (f2fs_get_device_info() < 0) {
        log_fatal(debug_level(), "%s: f2fs_get_device_info fail\n", f2fs_name);
        close_devices();
        return false;
    }
    if (refuse_multi_device()) {
        close_devices();
        return false;
    }
    if (f2fs_do_mount(sbi) < 0) {
        log_fatal(debug_level(), "%s: f2fs_do_mount fail\n", f2fs_name);
        f2fs_unmount_volume(sbi);
        close_devices();
        return false;
    }
    if (refuse_block_count()) {
        f2fs_unmount_volume(sbi);
        close_devices();
        return false;
    }
    fsck_init(sbi);
    return true;
}

static void fs_close() {
    f2fs_unmount_volume(sbi);
    fsck_release_state(sbi);
    close_devices();
}

void read_fs_info(const char *device, fs_info *out) {
    if (!fs_open(device)) {
        // Forced on past a failed open there is no volume to read. Nothing is
        // known to be free: the image holds the whole device instead of a
        // zero block size that no copy road can divide by.
        whole_device_facts(device, "F2FS", out);
        log_screen(0, debug_level(), "%s: no F2FS volume to read, every sector counts as used\n", f2fs_name);
        return;
    }
    const f2fs_super_block *sb = sbi->superblock;
    memset(out->fs, 0, sizeof(out->fs));
    memcpy(out->fs, "F2FS", 4);
    out->block_size = F2FS_BLKSIZE;
    out->totalblock = sb->block_count.get();
    uint32_t used_segments = sb->segment_count.get() - sbi->checkpoint->free_segment_count.get();
    out->superBlockUsedBlocks = uint64_t(used_segments) * F2FS_BLKS_PER_SEG;
    out->usedblocks = out->superBlockUsedBlocks;
    // The filesystem's own size: a volume may end before its device does
    // (a partition grown without growing the volume), and an image records
    // the device its blocks make up. refuse_block_count made sure they fit.
    out->device_size = out->totalblock * F2FS_BLKSIZE;
    log_only(2, debug_level(), "%s: block_size %lld \n", f2fs_name, (long long)F2FS_BLKSIZE);
    fs_close();
}

static void mark_used(uint64_t block, uint64_t *bitmap, uint64_t total) {
    if (debug_level() >= 2)
        log_only(2, debug_level(), "%s: test SIT bitmap is 0x1. blk_addr[0x%x] %i\n", f2fs_name, unsigned(block),
                 int(block));
    qv_set_bit(block, bitmap, total);
    if (debug_level() >= 3) log_only(3, debug_level(), "%s: bitmap is used %llu", f2fs_name, (unsigned long long)block);
}

static void mark_free(uint64_t block, uint64_t *bitmap, uint64_t total) {
    if (debug_level() >= 2)
        log_only(2, debug_level(), "%s: test SIT bitmap is 0x0. blk_addr[0x%x] %i\n", f2fs_name, unsigned(block),
                 int(block));
    qv_clear_bit(block, bitmap, total);
    if (debug_level() >= 3) log_only(3, debug_level(), "%s: bitmap is free %llu", f2fs_name, (unsigned long long)block);
}

void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    if (!fs_open(device)) {
        if (bitmap) bitmap_set_range(bitmap, 0, facts.totalblock, facts.totalblock);
        return;
    }
    uint64_t total = facts.totalblock;
    progress_state prog;
    progress_start(&prog, 0, total, total, progress_kind_bitmap, 1);
    log_only(1, debug_level(), "%s: start f2fs bitmap dump\n", f2fs_name);
    log_only(1, debug_level(), "%s: start fsck sit\n", f2fs_name);

    const f2fs_super_block *sb = sbi->superblock;
    uint64_t main_blk = sb->main_blkaddr.get();
    uint64_t block_count = sb->block_count.get();
    // Everything up to the first main block is kept (block by block when
    // each is to be logged).
    if (debug_level() >= 2)
        for (uint64_t b = 0; b <= main_blk; b++) mark_used(b, bitmap, total);
    else
        bitmap_set_range(bitmap, 0, main_blk + 1, total);

    // The SIT describes the main segments only; blocks past the last one
    // hold nothing of the filesystem and are left out.
    const uint8_t *sit_bits = gfsck.sit_area_bitmap;
    uint64_t described = uint64_t(gfsck.sit_area_bitmap_sz) * 8;
    static const uint8_t empty_map[SIT_VBLOCK_MAP_SIZE] = {};
    for (uint64_t b = main_blk; b < block_count; b++) {
        uint64_t n = BLKOFF_FROM_MAIN(sbi, b);
        // A segment without valid blocks leaves its bits as the engine
        // allocated them, clear; only the first main block was set above.
        if ((n & (F2FS_BLKS_PER_SEG - 1)) == 0 && b != main_blk && debug_level() < 2 &&
            n + F2FS_BLKS_PER_SEG <= described && b + F2FS_BLKS_PER_SEG <= block_count &&
            memcmp(sit_bits + n / 8, empty_map, SIT_VBLOCK_MAP_SIZE) == 0) {
            progress_refresh(&prog, b, b, 0);
            b += F2FS_BLKS_PER_SEG - 1;
            continue;
        }
        if (debug_level() >= 3) log_only(3, debug_level(), "%s: block = %i\n", f2fs_name, int(b));
        if (n < described && f2fs_test_bit(n, sit_bits))
            mark_used(b, bitmap, total);
        else
            mark_free(b, bitmap, total);
        // One refresh per segment: the display redraws at most once per
        // interval anyway.
        if ((n & (F2FS_BLKS_PER_SEG - 1)) == 0) progress_refresh(&prog, b, b, 0);
    }
    fs_close();
    progress_refresh(&prog, 1, 1, 1);
}
