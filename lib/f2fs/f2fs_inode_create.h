// Creating inodes (regular files, directories, symbolic links) under a
// parent directory, hard links through a cache of host files already
// created, and the lookup of a volume path. The entry description `de`
// says what to create; f2fs_create leaves the new inode number in it.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"

// A host file with more than one link: the inode made for its first path.
struct hardlink_cache_entry {
    uint64_t from_devino;  // host device and inode
    uint32_t to_ino;       // 0 until the inode exists
    uint32_t nbuild;       // paths of it loaded so far
};

struct f2fs_dentry {
    char *path;             // volume path
    char *full_path;        // host path
    const uint8_t *name;
    int32_t len;
    char *link;             // symbolic-link target (malloc'ed); released and cleared once stored
    uint64_t size;
    uint8_t file_type;      // F2FS_FT_*
    uint16_t mode;          // permission bits
    uint16_t uid;
    uint16_t gid;
    void *loader_data;
    uint32_t mtime;
    char *secon;            // SELinux label
    uint64_t capabilities;
    uint32_t ino;           // set by f2fs_create
    uint32_t pino;          // parent directory
    uint64_t from_devino;   // host device/inode key of a hard-linked file, else 0
};

// File type of an entry from the type bits of a mode.
uint8_t f2fs_file_type_of_mode(uint32_t mode);

int f2fs_create(f2fs_mount_info *sbi, f2fs_dentry *de);
int f2fs_make_dir(f2fs_mount_info *sbi, f2fs_dentry *de);
int f2fs_make_node(f2fs_mount_info *sbi, f2fs_dentry *de);
hardlink_cache_entry *f2fs_search_hardlink(f2fs_mount_info *sbi, f2fs_dentry *de);
// 0 with the inode number of `path` (which starts with "/"), or -2.
int f2fs_find_path(f2fs_mount_info *sbi, const char *path, uint32_t *ino);
