// Opening and closing a UFS device and finding its super block. A name that
// is neither a file nor a device is resolved through /dev/ and the system
// filesystem table; the super block is searched at the usual locations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "ufsdisk.h"

static constexpr const char *fstab_path = "/etc/fstab";
// A table whose entries lead from one missing name to another must not send
// the lookup round forever.
static constexpr int resolve_rounds = 16;

static const int64_t super_locations[] = {65536, 8192, 0, 262144, -1};

// The special device of the table entry mounted at `dir`, or false.
static bool fstab_special(const char *dir, char *out, size_t out_bytes) {
    FILE *table = setmntent(fstab_path, "r");
    if (!table) return false;
    bool found = false;
    while (struct mntent *entry = getmntent(table)) {
        if (strcmp(entry->mnt_dir, dir) == 0) {
            snprintf(out, out_bytes, "%s", entry->mnt_fsname);
            found = true;
            break;
        }
    }
    endmntent(table);
    return found;
}

// Turns a user's name (file, device, bare device name, mount point) into the
// path to open. Returns false when no special device is found.
static bool resolve_special(const char *given, char *path, size_t path_bytes) {
    snprintf(path, path_bytes, "%s", given);
    for (int round = 0; round < resolve_rounds; round++) {
        struct stat st;
        char found[4096];
        if (stat(path, &st) != 0) {
            if (path[0] != '/') {
                size_t length = strlen(path);
                if (length + 6 > path_bytes) return false;
                memmove(path + 5, path, length + 1);
                memcpy(path, "/dev/", 5);
                continue;
            }
            if (!fstab_special(given, found, sizeof found)) return false;
            snprintf(path, path_bytes, "%s", found);
            continue;
        }
        if (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return true;
        if (fstab_special(path, found, sizeof found)) {
            snprintf(path, path_bytes, "%s", found);
            continue;
        }
        struct statfs fs_stat;
        return S_ISDIR(st.st_mode) && statfs(path, &fs_stat) == 0;
    }
    return false;
}

int ufsdisk_open_blank(ufsdisk_handle *disk, const char *path) {
    disk->d_error = nullptr;
    disk->d_fd = -1;
    disk->d_flags = 0;
    disk->d_name = nullptr;
    disk->d_summary = nullptr;
    char used[4096];
    if (!resolve_special(path, used, sizeof used)) {
        disk->d_error = "could not find special device";
        return -1;
    }
    int fd = open(used, O_RDONLY);
    if (fd < 0) {
        disk->d_error = "could not open special device";
        return -1;
    }
    disk->d_bsize = 1;
    disk->d_ccg = 0;
    disk->d_fd = fd;
    disk->d_summary = nullptr;
    disk->d_reserved_ptr = nullptr;
    disk->d_reserved = 0;
    disk->d_lcg = 0;
    disk->d_flags = 0;
    disk->d_ufs = 0;
    disk->d_sblock = 0;
    disk->d_name = path;
    if (strcmp(used, path) != 0) {
        char *copy = strdup(used);
        if (!copy) {
            disk->d_error = "could not allocate memory for disk name";
            return -1;
        }
        disk->d_name = copy;
        disk->d_flags |= ufsdisk_owns_name;
    }
    return 0;
}

int ufsdisk_open(ufsdisk_handle *disk, const char *path) {
    if (ufsdisk_open_blank(disk, path) != 0) return -1;
    if (ufsdisk_find_super(disk) != 0) {
        disk->d_error = "could not read superblock to fill out disk";
        return -1;
    }
    return 0;
}

int ufsdisk_close(ufsdisk_handle *disk) {
    disk->d_error = nullptr;
    if (disk->d_fd >= 0) close(disk->d_fd);
    disk->d_fd = -1;
    free(disk->d_summary);
    disk->d_summary = nullptr;
    if (disk->d_flags & ufsdisk_owns_name) free(const_cast<char *>(disk->d_name));
    disk->d_name = nullptr;
    disk->d_flags = 0;
    return 0;
}

int ufsdisk_open_write(ufsdisk_handle *disk) {
    disk->d_error = nullptr;
    if (disk->d_flags & ufsdisk_writable) return 0;
    if (disk->d_fd >= 0) close(disk->d_fd);
    disk->d_fd = open(disk->d_name, O_RDWR);
    if (disk->d_fd < 0) {
        disk->d_error = "failed to open disk for writing";
        return -1;
    }
    disk->d_flags |= ufsdisk_writable;
    return 0;
}

// A copy is usable when its magic is known (a UFS2 copy must also name the
// place it was found at), its block size is plausible, and its fragment
// size and shift give a whole device block, which every later address is
// divided and multiplied by.
static int usable_super(ufsdisk_handle *disk, int64_t location) {
    const uint8_t *sb = disk->d_fs;
    int32_t magic = ufs_get_i32(sb, ufs_sb_magic);
    int version = 0;
    if (magic == ufs1_magic)
        version = 1;
    else if (magic == ufs2_magic && ufs_get_i64(sb, ufs_sb_sblockloc) == location)
        version = 2;
    if (!version) return 0;
    int32_t bsize = ufs_get_i32(sb, ufs_sb_bsize);
    if (bsize < 1376 || bsize > int32_t(ufs_buffer_bytes)) return 0;
    int32_t fsize = ufs_get_i32(sb, ufs_sb_fsize);
    int32_t shift = ufs_get_i32(sb, ufs_sb_fsbtodb);
    if (fsize <= 0 || shift < 0 || shift > 30 || (fsize >> shift) < 1) return 0;
    return version;
}

int ufsdisk_find_super(ufsdisk_handle *disk) {
    disk->d_error = nullptr;
    // Block numbers are byte offsets until a super block gives the unit.
    disk->d_bsize = 1;
    for (const int64_t *at = super_locations; *at != -1; at++) {
        if (ufsdisk_read_block(disk, *at, disk->d_fs, ufs_super_bytes) < 0) {
            disk->d_error = "non-existent or truncated superblock";
            return -1;
        }
        int version = usable_super(disk, *at);
        if (!version) {
            disk->d_ufs = 0;
            continue;
        }
        disk->d_ufs = version;
        disk->d_bsize = ufs_get_i32(disk->d_fs, ufs_sb_fsize) / (int64_t(1) << ufs_get_i32(disk->d_fs, ufs_sb_fsbtodb));
        disk->d_sblock = *at / disk->d_bsize;
        return 0;
    }
    disk->d_error = "no usable known superblock found";
    errno = ENOENT;
    return -1;
}
