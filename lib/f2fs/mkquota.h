// The quota usage context: per quota type, the space and inode usage of
// every id as a walk of the volume counts it, compared with the quota files
// and written into them. The checker holds the one context of a volume
// (`quota_ctx` of its state); nothing else makes one.
#pragma once

#include <cstdint>

#include "dict.h"
#include "quotaio.h"

struct quota_context {
    f2fs_mount_info *sbi;
    ordered_dict *quota_dict[MAXQUOTAS];  // null for a type without a quota inode
    quota_handle *quota_file[MAXQUOTAS];
    ordered_dict linked_inode_dict;       // inodes with several links already counted
};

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
// The id an inode is charged to for a quota type.
uint32_t quota_id_of(const f2fs_inode *inode, int qtype);
