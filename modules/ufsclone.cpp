// UFS module: one block is one UFS fragment (block n at byte n x fragment
// size). Every fragment starts used; a fragment is free only when its bit is
// set in the free-fragment map of its cylinder group, so fragments no group
// covers stay used. Reads through the UFS disk helpers; never writes.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "module.h"
#include "ufsdisk.h"

static const char ufs_name[] = "ufsclone";

constexpr uint64_t ufs_total_limit = uint64_t(1) << 40;
constexpr int64_t ufs_ncg_limit = 0x1000000;
constexpr int64_t ufs_ndata_limit = 0x100000;
// Fragments between two progress redraws: a time check per fragment would
// cost more than the walk itself.
constexpr int64_t refresh_stride = 4096;

// Opened and closed by each entry point; ufsdisk_open_blank sets every field.
static ufsdisk_handle disk;

static int debug_level() { return module_settings.debug; }
static int32_t sb_i32(size_t off) { return ufs_get_i32(disk.d_fs, off); }
static int64_t sb_i64(size_t off) { return ufs_get_i64(disk.d_fs, off); }
static int32_t cg_i32(size_t off) { return ufs_get_i32(disk.d_cg, off); }

static int64_t total_fragments() {
    return disk.d_ufs == 1 ? int64_t(sb_i32(ufs_sb_old_size)) : sb_i64(ufs_sb_size);
}

// The reason of a failed helper call that errno was cleared before: the
// helpers' short reads at the end of the device set no error number.
static const char *failure_text() { return read_failure_text(errno ? errno : read_ended_early); }

static void fs_close() {
    log_only(1, debug_level(), "%s: close\n", ufs_name);
    ufsdisk_close(&disk);
    log_only(1, debug_level(), "%s: done\n\n", ufs_name);
}

static void log_super_block() {
    if (disk.d_ufs == 1)
        log_only(1, debug_level(), "%s: magic = %x (UFS1)\n", ufs_name, sb_i32(ufs_sb_magic));
    else if (disk.d_ufs == 2)
        log_only(1, debug_level(), "%s: magic = %x (UFS2)\n", ufs_name, sb_i32(ufs_sb_magic));
    else {
        log_only(1, debug_level(), "%s: disk.d_ufs = %c", ufs_name, disk.d_ufs);
        return;
    }
    log_only(1, debug_level(), "%s: superblock location = %lld\nid = [ %x %x ]\n", ufs_name,
             (long long)sb_i64(ufs_sb_sblockloc), sb_i32(ufs_sb_id), sb_i32(ufs_sb_id + 4));
    log_only(1, debug_level(), "%s: group (ncg) = %d\n", ufs_name, sb_i32(ufs_sb_ncg));
    log_only(1, debug_level(), "%s: UFS size = %lld\n", ufs_name, (long long)sb_i64(ufs_sb_size));
    log_only(1, debug_level(), "%s: Blocksize fs_fsize = %i\n", ufs_name, sb_i32(ufs_sb_fsize));
    log_only(1, debug_level(), "%s: partition size = %lld\n", ufs_name,
             (long long)(uint64_t(total_fragments()) * uint64_t(int64_t(sb_i32(ufs_sb_fsize)))));
    log_only(1, debug_level(), "%s: block per group %i\n", ufs_name, sb_i32(ufs_sb_fpg));
}

// A volume that is not marked clean is refused only when its flags say it
// was left unclean or needs a check; the flags live in the 32-bit field when
// the old flags byte says so.
static void check_clean_state() {
    if (module_settings.ignore_fschk) {
        log_only(1, debug_level(), "%s: %s: Ignore filesystem check\n", ufs_name, ufs_name);
        return;
    }
    int clean = int8_t(disk.d_fs[ufs_sb_clean]);
    if (clean == 1) {
        log_only(1, debug_level(), "%s: FS CLEAN (%i)\n", ufs_name, 1);
        return;
    }
    uint8_t old_flags = disk.d_fs[ufs_sb_old_flags];
    int32_t flags = (old_flags & ufs_old_flags_extended) ? sb_i32(ufs_sb_flags) : int32_t(old_flags);
    if (flags & (ufs_flag_unclean | ufs_flag_needsfsck))
        log_fatal(debug_level(), "%s: UFS flag FS_UNCLEAN or FS_NEEDSFSCK\n\n", ufs_name);
    log_only(1, debug_level(), "%s: FS CLEAN not set!(%i)\n", ufs_name, clean);
}

static int fs_open(const char *device) {
    log_only(3, debug_level(), "%s: UFS partition Open\n", ufs_name);
    // The two steps of ufsdisk_open apart, so the message says which failed:
    // a device without a UFS super block is not a device that is missing.
    errno = 0;
    if (ufsdisk_open_blank(&disk, device) != 0) {
        log_fatal(debug_level(), "%s: ERROR: UFS open fail for %s: %s: %s\n", ufs_name, device, disk.d_error,
                  failure_text());
        ufsdisk_close(&disk);
        return -1;
    }
    errno = 0;
    if (ufsdisk_find_super(&disk) != 0) {
        if (disk.d_ufs == 0 && errno == ENOENT)
            log_fatal(debug_level(), "%s: ERROR: %s holds no UFS file system: %s\n", ufs_name, device, disk.d_error);
        else
            log_fatal(debug_level(), "%s: ERROR: UFS open fail for %s: %s: %s\n", ufs_name, device, disk.d_error,
                      failure_text());
        ufsdisk_close(&disk);
        return -1;
    }
    log_only(0, debug_level(), "%s: UFS open well\n", ufs_name);
    log_super_block();
    check_clean_state();
    return 0;
}

// Reads every cylinder group in turn and hands it to `visit` (group number,
// data fragments). The group count, each group's data-fragment count and the
// place of its free map are read from disk, so each meets its bound first:
// the free map must lie inside the group block that was read. Returns 0, or
// -1 after a fatal message in a forced run.
template <typename F>
static int walk_groups(F visit) {
    int32_t ncg = sb_i32(ufs_sb_ncg);
    if (ncg < 1 || ncg > ufs_ncg_limit) {
        log_fatal(debug_level(),
                  "ERROR: Maliciously large or zero number of cylinder groups detected: %d. Max allowed: %llu\n", ncg,
                  (unsigned long long)ufs_ncg_limit);
        return -1;
    }
    int32_t fpg = sb_i32(ufs_sb_fpg);
    if (fpg < 1) {
        log_fatal(debug_level(), "ERROR: Invalid fragments per cylinder group detected: %d.\n", fpg);
        return -1;
    }
    int32_t group_bytes = sb_i32(ufs_sb_bsize);
    disk.d_lcg = -1;
    for (int32_t i = 0; i < ncg; i++) {
        errno = 0;
        int rc = ufsdisk_read_cg(&disk);
        if (rc == 0) {
            log_fatal(debug_level(), "ERROR: Unexpected end of cylinder groups (only read %d out of %d).\n", i, ncg);
            return -1;
        }
        if (rc < 0) {
            log_fatal(debug_level(), "ERROR: Failed to read cylinder group %d: %s.\n", i, failure_text());
            return -1;
        }
        int32_t ndata = cg_i32(ufs_cg_ndblk);
        log_only(2, debug_level(), "%s: \ncg = %d\n", ufs_name, disk.d_lcg);
        log_only(2, debug_level(), "%s: data blocks = %i\n", ufs_name, ndata);
        if (ndata < 1 || ndata > ufs_ndata_limit) {
            log_fatal(debug_level(),
                      "ERROR: Maliciously large or zero blocks in cylinder group detected: %d. Max allowed: %llu\n",
                      ndata, (unsigned long long)ufs_ndata_limit);
            return -1;
        }
        int64_t map_offset = cg_i32(ufs_cg_freeoff);
        int64_t map_bytes = (int64_t(ndata > fpg ? ndata : fpg) + 7) / 8;
        if (map_offset < 0 || map_offset + map_bytes > group_bytes) {
            log_fatal(debug_level(),
                      "ERROR: Free fragment map of cylinder group %d out of bounds (offset %lld, %lld bytes, group "
                      "block %d bytes).\n",
                      i, (long long)map_offset, (long long)map_bytes, group_bytes);
            return -1;
        }
        visit(i, ndata, disk.d_cg + map_offset);
    }
    return 0;
}

static bool fragment_free(const uint8_t *map, int64_t j) { return (map[j / 8] >> (j % 8)) & 1; }

void read_fs_info(const char *device, fs_info *out) {
    if (fs_open(device) != 0) return;
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "UFS", sizeof out->fs - 1);
    uint32_t fsize = uint32_t(sb_i32(ufs_sb_fsize));
    out->block_size = fsize;
    if (fsize < 512 || fsize > 65536 || (fsize & (fsize - 1))) {
        log_fatal(debug_level(), "ERROR: Invalid block size detected in superblock: %u.\n", fsize);
        fs_close();
        return;
    }
    int64_t total;
    if (disk.d_ufs == 1) {
        total = sb_i32(ufs_sb_old_size);
        if (total <= 0) {
            log_fatal(debug_level(),
                      "ERROR: Maliciously large or zero total blocks (UFS1) detected: %d. Max allowed: %llu\n",
                      int32_t(total), (unsigned long long)ufs_total_limit);
            fs_close();
            return;
        }
    } else if (disk.d_ufs == 2) {
        total = sb_i64(ufs_sb_size);
        if (total <= 0 || uint64_t(total) > ufs_total_limit) {
            log_fatal(debug_level(),
                      "ERROR: Maliciously large or zero total blocks (UFS2) detected: %lld. Max allowed: %llu\n",
                      (long long)total, (unsigned long long)ufs_total_limit);
            fs_close();
            return;
        }
    } else {
        log_fatal(debug_level(), "ERROR: Unknown UFS version [%d].\n", disk.d_ufs);
        fs_close();
        return;
    }
    out->totalblock = uint64_t(total);

    int64_t free_frags = 0;
    int walked = walk_groups([&](int32_t, int32_t ndata, const uint8_t *map) {
        for (int64_t j = 0; j < ndata; j++) free_frags += fragment_free(map, j);
    });
    if (walked != 0) {
        fs_close();
        return;
    }
    log_only(1, debug_level(), "%s: total blocks = %llu, total free = %lli, total used = %lli\n", ufs_name,
             (unsigned long long)total, (long long)free_frags, (long long)(total - free_frags));
    out->usedblocks = uint64_t(total - free_frags);
    out->superBlockUsedBlocks = out->usedblocks;
    if (__builtin_mul_overflow(uint64_t(out->block_size), out->totalblock, &out->device_size)) {
        log_fatal(debug_level(),
                  "ERROR: Potential overflow or division by zero in device size calculation. totalblock: %llu, "
                  "block_size: %u\n",
                  (unsigned long long)out->totalblock, out->block_size);
        out->device_size = 0;
    }
    fs_close();
}

void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts) {
    if (fs_open(device) != 0) return;
    const uint64_t total = facts.totalblock;
    bitmap_fill(bitmap, total, true);

    progress_state progress;
    progress_start(&progress, 0, total, total, progress_kind_bitmap, 1);
    const int64_t fpg = sb_i32(ufs_sb_fpg);
    const bool trace = debug_level() >= 3;
    int64_t free_frags = 0;
    int walked = walk_groups([&](int32_t i, int32_t, const uint8_t *map) {
        const uint64_t base = uint64_t(int64_t(i) * fpg);
        for (int64_t j = 0; j < fpg && base + uint64_t(j) < total; j++) {
            const uint64_t frag = base + uint64_t(j);
            if (fragment_free(map, j)) {
                qv_clear_bit(frag, bitmap, total);
                free_frags++;
                if (trace)
                    log_only(3, debug_level(), "%s: bitmap is free %lli (abs %lli)\n", ufs_name, (long long)j,
                             (long long)frag);
            } else {
                qv_set_bit(frag, bitmap, total);
                if (trace)
                    log_only(3, debug_level(), "%s: bitmap is used %lli (abs %lli)\n", ufs_name, (long long)j,
                             (long long)frag);
            }
            if (j % refresh_stride == 0) progress_refresh(&progress, frag, frag, 0);
        }
        log_only(3, debug_level(), "%s: read bitmap done for cg %d\n", ufs_name, i);
    });
    fs_close();
    if (walked != 0) return;
    log_only(1, debug_level(), "%s: total reported free = %lli\n", ufs_name, (long long)free_frags);
    progress_refresh(&progress, 1, 1, 1);
}
