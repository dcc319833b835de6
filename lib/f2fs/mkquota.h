// The quota usage context: per quota type, the space and inode usage of
// every id as a walk of the volume counts it, compared with the quota files
// and written into them. The checker holds the one context of a volume
// (`quota_ctx` of its state). The writers, on a volume that keeps quota
// files, hold one in the same place: the files' usage, changed by every
// inode made and every block an inode gains or gives up, written back into
// the files before the checkpoint that commits the changes.
#pragma once

#include <cstdint>

#include "dict.h"
#include "quotaio.h"

struct quota_context {
    f2fs_mount_info *sbi;
    ordered_dict *quota_dict[MAXQUOTAS];  // null for a type without a quota inode
    quota_handle *quota_file[MAXQUOTAS];
    ordered_dict linked_inode_dict;       // inodes with several links already counted
    // The writers' upkeep: blocks the quota files hold and ids met that the
    // files do not list yet, which bound what writing them back takes.
    uint32_t file_blocks;
    uint32_t new_ids;
};

// A usage record the writers changed since the files were last written.
constexpr uint32_t DQF_CHANGED = 0x2;

int quota_init_context(f2fs_mount_info *sbi);
void quota_release_context(quota_context **qctx);
void quota_data_add(quota_context *qctx, const f2fs_inode *inode, int64_t space);
void quota_data_sub(quota_context *qctx, const f2fs_inode *inode, int64_t space);
void quota_data_inodes(quota_context *qctx, const f2fs_inode *inode, int adjust);
void quota_add_inode_usage(quota_context *qctx, uint32_t ino, const f2fs_inode *inode);
int quota_write_inode(f2fs_mount_info *sbi, int qtype);
int quota_compare_and_update(f2fs_mount_info *sbi, int qtype, int *usage_inconsistent, int preserve_limits);
// The usage record of an id, made on first use; null when none can be made.
dquot *get_dq(ordered_dict *dict, uint32_t id);
// True for an inode number the superblock names as a quota file's.
bool is_quota_inode(const f2fs_mount_info *sbi, uint32_t ino);
// The id an inode is charged to for a quota type.
uint32_t quota_id_of(const f2fs_inode *inode, int qtype);

// ---- The writers' upkeep (not the checker's, which counts every inode) ----

// The quota files' usage, read when the writers begin on a volume that
// keeps them: 0; -22 when the files cannot be read or the checkpoint says
// they are stale (the writers then leave the volume alone); -95 without a
// checker state to hold the usage; -12.
int quota_begin_writes(f2fs_mount_info *sbi);
// `blocks` blocks and `inodes` inodes more (or fewer) for the owners of an
// inode; quota inodes themselves count for nobody. In a checker run the
// walk's usage takes them: its repairs change what it counted.
void quota_charge(f2fs_mount_info *sbi, const f2fs_node *inode, int64_t blocks, int inodes);
// What writing the changed usage back takes, added to a change's need.
struct f2fs_space_need;
void quota_add_writeback_need(const f2fs_mount_info *sbi, f2fs_space_need *need);
// Writes every changed usage record into its quota file: 0 or negative.
int quota_commit_writes(f2fs_mount_info *sbi);
// Frees the writers' usage (the checker's goes with its state).
void quota_end_writes(f2fs_mount_info *sbi);
