// Parent pointers: on filesystems with the parent-pointer feature every
// directory entry has a mirror attribute on the child (namespace 0x08) whose
// name is the entry's name and whose 12-byte value names the parent
// directory (inode number, generation; big-endian). The value's checks and
// the attribute's hash: the directory name hash XOR both halves of the
// parent's inode number.
#pragma once

#include "base/xfs_base.h"
#include "dir/xfs_da_btree.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_inode;
struct xfs_entry_name;

constexpr int xfs_parent_rec_size = 12;
constexpr unsigned xfs_attr_parent_ns = 0x08;
constexpr unsigned xfs_attr_incomplete_flag = 0x80;

struct xfs_parent_rec {
    uint8_t p_ino[8];
    uint8_t p_gen[4];
};
static_assert(sizeof(xfs_parent_rec) == xfs_parent_rec_size);

void xfs_parent_rec_init(xfs_parent_rec *rec, uint64_t ino, uint32_t gen);
bool xfs_parent_check_name(unsigned attr_flags, const uint8_t *name, int length);
bool xfs_parent_check_value(const xfs_mount *mp, const void *value, int valuelen);
uint32_t xfs_parent_hash_from_value(const xfs_mount *mp, const uint8_t *name, int length, uint64_t parent_ino);
uint32_t xfs_parent_hash_from_attr(const xfs_mount *mp, const uint8_t *name, int length, const void *value,
                                   int valuelen);
// -117 unless the attribute is a complete, well-formed parent pointer; the
// outputs given are filled.
int xfs_parent_from_attr(const xfs_mount *mp, unsigned attr_flags, const uint8_t *name, int length,
                         const void *value, int valuelen, uint64_t *parent_ino, uint32_t *parent_gen);

// The arguments a queued parent-pointer change works from (items of the
// "xfs_parent_args" cache): the parent record, the new parent's record of
// a rename, and the attribute operation's arguments.
struct xfs_parent_args {
    xfs_parent_rec rec;
    xfs_parent_rec new_rec;
    xfs_da_op_args args;
};

// The object cache of those arguments (records of xfs_parent_args_size
// bytes, at least the record above); start-up makes it.
constexpr uint32_t xfs_parent_args_size = 256;
static_assert(sizeof(xfs_parent_args) <= xfs_parent_args_size);
extern struct xfs_item_cache *xfs_parent_args_cache;

// Queue the parent pointer of a new, removed or renamed entry as attribute
// work on the child (the child must have an attribute fork: -117 else).
int xfs_parent_addname(xfs_trans *tp, xfs_parent_args *ppargs, xfs_inode *dp, const xfs_entry_name *name,
                       xfs_inode *child);
int xfs_parent_removename(xfs_trans *tp, xfs_parent_args *ppargs, xfs_inode *dp, const xfs_entry_name *name,
                          xfs_inode *child);
int xfs_parent_replacename(xfs_trans *tp, xfs_parent_args *ppargs, xfs_inode *old_dp,
                           const xfs_entry_name *old_name, xfs_inode *new_dp, const xfs_entry_name *new_name,
                           xfs_inode *child);
// Looks a parent pointer up (0 when the child has it); sets or removes one
// directly (-117 for a name or record that is not a valid parent pointer).
int xfs_parent_lookup(xfs_trans *tp, xfs_inode *child, const xfs_entry_name *name, xfs_parent_rec *rec,
                      xfs_da_op_args *scratch);
int xfs_parent_set(xfs_inode *child, uint64_t owner, const xfs_entry_name *name, xfs_parent_rec *rec,
                   xfs_da_op_args *scratch);
int xfs_parent_unset(xfs_inode *child, uint64_t owner, const xfs_entry_name *name, xfs_parent_rec *rec,
                     xfs_da_op_args *scratch);
