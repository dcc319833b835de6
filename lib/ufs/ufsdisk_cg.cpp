// Cylinder groups and super-block copies: where each group keeps its
// cylinder-group block and its super-block copy, sequential and direct group
// reads into d_cg, and writing groups and the super block back.
#include "ufsdisk.h"

// Group addresses are computed from the super block in d_fs, so that buffer and d_bsize must be
// filled before these functions are used. Reads fill the single d_cg buffer and group writes send
// that same buffer out, so a changed group must be written before another read replaces it. The
// sequential reader keeps its position in d_ccg and leaves the read itself to the direct one,
// which records the group in d_lcg.
static int32_t group_count(const ufsdisk_handle *disk) { return ufs_get_i32(disk->d_fs, ufs_sb_ncg); }
static int32_t block_bytes(const ufsdisk_handle *disk) { return ufs_get_i32(disk->d_fs, ufs_sb_bsize); }
static int32_t frag_shift(const ufsdisk_handle *disk) { return ufs_get_i32(disk->d_fs, ufs_sb_fsbtodb); }

// The sum counts fragments and the shift turns it into device blocks: with a shift of 3, fragment
// 100 is device block 800.
int64_t ufsdisk_cg_address(const ufsdisk_handle *disk, int64_t c) {
    return (ufs_group_start(disk->d_fs, c) + ufs_get_i32(disk->d_fs, ufs_sb_cblkno)) << frag_shift(disk);
}

int64_t ufsdisk_super_copy_address(const ufsdisk_handle *disk, int64_t c) {
    return (ufs_group_start(disk->d_fs, c) + ufs_get_i32(disk->d_fs, ufs_sb_sblkno)) << frag_shift(disk);
}

int ufsdisk_read_cg_at(ufsdisk_handle *disk, int c) {
    disk->d_error = nullptr;
    if (ufsdisk_read_block(disk, ufsdisk_cg_address(disk, c), disk->d_cg, size_t(block_bytes(disk))) < 0) {
        disk->d_error = "unable to read cylinder group";
        return -1;
    }
    disk->d_lcg = c;
    return 1;
}

int ufsdisk_read_cg(ufsdisk_handle *disk) {
    disk->d_error = nullptr;
    // The position advances before the read, so after a failure the next call goes on to the
    // following group.
    int c = disk->d_ccg++;
    if (uint32_t(c) >= uint32_t(group_count(disk))) return 0;
    return ufsdisk_read_cg_at(disk, c);
}

int ufsdisk_get_cg(ufsdisk_handle *disk, int c) {
    disk->d_error = nullptr;
    if (c >= group_count(disk)) return 0;
    return ufsdisk_read_cg_at(disk, c);
}

int ufsdisk_write_cg(ufsdisk_handle *disk, int c) {
    disk->d_error = nullptr;
    if (ufsdisk_write_block(disk, ufsdisk_cg_address(disk, c), disk->d_cg, size_t(block_bytes(disk))) < 0) {
        disk->d_error = "unable to write cylinder group";
        return -1;
    }
    return 0;
}

int ufsdisk_write_super(ufsdisk_handle *disk, int all_copies) {
    disk->d_error = nullptr;
    // The stored location is in bytes: 65536 with d_bsize 512 becomes block 128.
    if (disk->d_sblock == 0) disk->d_sblock = ufs_get_i64(disk->d_fs, ufs_sb_sblockloc) / disk->d_bsize;
    if (ufsdisk_write_block(disk, disk->d_sblock, disk->d_fs, ufs_super_bytes) < 0) {
        disk->d_error = "failed to write superblock";
        return -1;
    }
    if (!all_copies) return 0;
    for (int32_t c = 0; c < group_count(disk); c++) {
        if (ufsdisk_write_block(disk, ufsdisk_super_copy_address(disk, c), disk->d_fs, ufs_super_bytes) < 0) {
            disk->d_error = "failed to update a superblock";
            return -1;
        }
    }
    return 0;
}
