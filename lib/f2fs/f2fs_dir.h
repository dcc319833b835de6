// Directory entries: the entry-table views of dentry blocks and of inline
// directories, name lookup by hash level, adding an entry (growing the hash
// levels as buckets fill), a new directory's first block, and turning an
// inline directory into block form. Names are hashed with the volume's
// encoding and the directory's casefold flag.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"

struct f2fs_dentry;

// One entry table: the slot bitmap (least significant bit first), the
// entries and the 8-byte name slots.
struct f2fs_dentry_ptr {
    uint8_t *bitmap;
    f2fs_dir_entry *dentry;
    uint8_t (*filename)[F2FS_SLOT_LEN];
    uint32_t max;        // slots
    uint32_t nr_bitmap;  // bitmap bytes
};

constexpr int DENTRY_BLOCK_VIEW = 1;
constexpr uint32_t MAX_DIR_HASH_DEPTH = 63;

// Kind DENTRY_BLOCK_VIEW: `addr` is a dentry block; otherwise the inline
// area of `inode` at `addr`.
void set_dentry_view(f2fs_dentry_ptr *d, const f2fs_node *inode, void *addr, int kind);
// Sets the inline view; returns the inline area's bytes.
uint32_t set_inline_dentry_view(f2fs_dentry_ptr *d, const f2fs_node *inode, void *addr);

// Hash-table geometry: buckets of a level and the first file block of a
// bucket.
uint32_t dir_buckets(uint32_t level, uint32_t dir_level);
uint32_t bucket_blocks(uint32_t level);
uint64_t dir_block_index(uint32_t level, uint32_t dir_level, uint32_t bucket);

int find_in_level(f2fs_mount_info *sbi, f2fs_node *dir, uint32_t level, f2fs_dentry *de);
uint32_t lookup_in_dir(f2fs_mount_info *sbi, f2fs_node *dir, const uint8_t *name, int len);
int f2fs_add_link(f2fs_mount_info *sbi, f2fs_node *parent, const uint8_t *name, uint32_t name_len, uint32_t ino,
                  int file_type, uint32_t p_blkaddr, int inc_link);
int make_empty_dir(f2fs_mount_info *sbi, f2fs_node *inode);
int convert_inline_dentry(f2fs_mount_info *sbi, f2fs_node *node, uint32_t p_blkaddr);
