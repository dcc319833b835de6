// Directories: name hashes and comparison rules, and the entry points that
// look up, add, remove and replace names in any format.
#pragma once

#include "base/xfs_base.h"

extern uint32_t xfs_dot_hash;
extern uint32_t xfs_dotdot_hash;

uint32_t xfs_da_name_hash(const uint8_t *name, int namelen);
void xfs_dir_init_dot_hashes();

struct xfs_mount;
struct xfs_inode;


// Name comparison results.
enum xfs_dacmp { xfs_cmp_different = 0, xfs_cmp_exact = 1, xfs_cmp_case = 2 };

uint32_t xfs_dir_ci_name_hash(const uint8_t *name, int namelen);
uint32_t xfs_dir_name_hash(const xfs_mount *mp, const uint8_t *name, int namelen);
xfs_dacmp xfs_da_name_equal(const uint8_t *want, int wantlen, const uint8_t *name, int namelen);
xfs_dacmp xfs_dir_ci_name_compare(const uint8_t *want, const uint8_t *name, int namelen);
xfs_dacmp xfs_dir_name_compare(const xfs_mount *mp, const uint8_t *want, int wantlen,
                               const uint8_t *name, int namelen);
bool xfs_dir_name_valid(const uint8_t *name, int namelen);
// Whether a name may be given to a new or moved entry, as the kernel's
// file calls accept names: 0, -ENAMETOOLONG past 255 bytes, -EINVAL when
// empty, holding '/' or NUL, or "." or ".." (which every directory has).
int xfs_dir_check_name(const uint8_t *name, int namelen);


// ---- directory operations --------------------------------------------------------------------------

struct xfs_trans;
struct xfs_da_op_args;

// A name with its file type (only the low byte is stored in entries).
struct xfs_entry_name {
    const uint8_t *name;
    int len;
    int type;
};

// The last step of every lookup: -2 when nothing matched, -17 when the
// match was exact or the caller wants no stored name, else -17 with a copy
// of the stored name in value/value_len.
int xfs_dir_ci_lookup_result(xfs_da_op_args *args, const uint8_t *name, int len);

// Directory formats as xfslib_dir2_format reports them.
constexpr int xfs_dir2_fmt_sf = 0, xfs_dir2_fmt_block = 1, xfs_dir2_fmt_leaf = 2, xfs_dir2_fmt_node = 3,
              xfs_dir2_fmt_error = 4;

xfs_dacmp xfs_dir_ci_compare_checked(const uint8_t *want, int wantlen, const uint8_t *name, int namelen);
bool xfs_dir_is_empty(xfs_inode *dp);
int xfs_dir_init(xfs_trans *tp, xfs_inode *dp, xfs_inode *pdp);
int xfslib_dir2_format(xfs_da_op_args *args, int *error);
int xfs_dir_createname(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name, uint64_t inum, uint32_t total);
int xfs_dir_check_fits(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name);
int xfs_dir_createname_args(xfs_da_op_args *args);
// On success *ci_name (when asked) holds a copy of the stored name after a
// case-insensitive match (the caller frees it), else no name and length 0.
int xfs_dir_lookup(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name, uint64_t *inum,
                   xfs_entry_name *ci_name);
int xfs_dir_lookup_args(xfs_da_op_args *args);
int xfs_dir_removename(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name, uint64_t ino, uint32_t total);
int xfs_dir_removename_args(xfs_da_op_args *args);
int xfs_dir_replace(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name, uint64_t inum, uint32_t total);
int xfs_dir_replace_args(xfs_da_op_args *args);
