// Directory name hashes and the shared pieces of the directory and
// attribute code that library start-up and inode checks need. The
// directory and attribute operations themselves are not built yet.
#pragma once

#include "xfs_base.h"

extern uint32_t xfs_dot_hash;
extern uint32_t xfs_dotdot_hash;

uint32_t xfs_da_name_hash(const uint8_t *name, int namelen);
void xfs_dir_init_dot_hashes();
// Directory entry file type of an inode mode (0 when the type is unknown).
uint8_t xfs_mode_to_ftype(uint16_t mode);

// Sizes of the object-cache records of the directory/attribute btree state
// and the parent-pointer arguments; start-up makes their caches.
constexpr uint32_t xfs_da_state_size = 1024;
constexpr uint32_t xfs_parent_args_size = 256;
