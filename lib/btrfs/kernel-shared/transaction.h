// The transaction record. Transactions run only on the write side of the
// library (the imaging program opens read-only and starts none); the tree
// block writer and the extent buffer code only read the handle and the
// generation this transaction writes.
#pragma once

#include <cstdint>

#include "../common/list.h"

struct btrfs_fs_handle;

struct trans_handle {
    btrfs_fs_handle *fs_info;
    uint64_t transid;
    uint32_t num_items;
    uint32_t flags;
    list_link dirty_block_groups;
};
