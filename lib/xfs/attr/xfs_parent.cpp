// Parent-pointer values, hashes and checks, and the parent-pointer
// attribute changes queued with directory changes. A value is trusted only
// after its length, the feature and the inode number it names are checked.
#include "xfs_parent.h"

#include "xfs_attr.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_devices.h"
#include "dir/xfs_dir.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"

// Turns a directory entry's name and its parent's inode number and generation into an attribute
// operation on the child. The queued calls make sure of the child's attribute fork, fill the
// record inside the caller's xfs_parent_args, build the arguments around it and hand them to the
// attribute work queue. The direct calls take a ready record and a scratch argument block instead.
// In both, the arguments point at the name and record rather than copying them, so these must stay
// valid as long as the arguments are in use.
xfs_item_cache *xfs_parent_args_cache;

static_assert(sizeof(xfs_parent_args) <= xfs_parent_args_size);

// Stores both numbers big-endian in byte arrays, so the record has no padding and can serve as the
// attribute value as it is.
void xfs_parent_rec_init(xfs_parent_rec *rec, uint64_t ino, uint32_t gen) {
    put_be64(rec->p_ino, ino);
    put_be32(rec->p_gen, gen);
}

// An attribute still flagged incomplete is refused whatever its name, as its creation or removal
// has not finished.
bool xfs_parent_check_name(unsigned attr_flags, const uint8_t *name, int length) {
    if (attr_flags & xfs_attr_incomplete_flag) return false;
    return xfs_dir_name_valid(name, length);
}

// The length is tested before the inode number is read from the value. The generation is not
// judged here.
bool xfs_parent_check_value(const xfs_mount *mp, const void *value, int valuelen) {
    if (!xfs_has(mp, xfs_feat_parent)) return false;
    if (!value || valuelen != xfs_parent_rec_size) return false;
    return xfs_verify_dir_ino(mp, get_be64(value));
}

// For parent inode 0x100000080 the halves are 0x1 and 0x80, so the name hash is XORed with 0x81.
// Links of the same name in different directories thus usually get different hashes.
uint32_t xfs_parent_hash_from_value(const xfs_mount *mp, const uint8_t *name, int length, uint64_t parent_ino) {
    return xfs_dir_name_hash(mp, name, length) ^ uint32_t(parent_ino) ^ uint32_t(parent_ino >> 32);
}

// A missing value or one of the wrong length is not read and gives 0.
uint32_t xfs_parent_hash_from_attr(const xfs_mount *mp, const uint8_t *name, int length, const void *value,
                                   int valuelen) {
    if (!value || valuelen != xfs_parent_rec_size) return 0;
    return xfs_parent_hash_from_value(mp, name, length, get_be64(value));
}

// The outputs are written after the checks have passed, so on failure they keep their old
// contents. Either pointer may be null when the caller does not want that number.
int xfs_parent_from_attr(const xfs_mount *mp, unsigned attr_flags, const uint8_t *name, int length,
                         const void *value, int valuelen, uint64_t *parent_ino, uint32_t *parent_gen) {
    if (attr_flags & xfs_attr_incomplete_flag) return -EFSCORRUPTED;
    if (!xfs_dir_name_valid(name, length)) return -EFSCORRUPTED;
    if (!xfs_parent_check_value(mp, value, valuelen)) return -EFSCORRUPTED;
    const uint8_t *v = static_cast<const uint8_t *>(value);
    if (parent_ino) *parent_ino = get_be64(v);
    if (parent_gen) *parent_gen = get_be32(v + 8);
    return 0;
}

// ---- queued changes -------------------------------------------------------------------------

// The child's attribute fork must exist (every entry's child gets one on a
// parent-pointer filesystem) and have its mappings loaded.
static int child_attr_fork(xfs_trans *tp, xfs_inode *child) {
    xfs_mount *mp = child->i_mount;
    // A zero fork offset means the inode has no attribute fork. The inode is then marked in the
    // health records before the error goes back, and nothing has been queued.
    if (xfs_warn_corrupt(mp, !child->i_forkoff, "(!xfs_inode_has_attr_fork(child))", "xfs_parent_iread_extents",
                         176)) {
        xfs_health_mark_inode(child, 128);
        return -EFSCORRUPTED;
    }
    return xfslib_iread_extents(tp, child, xfs_attr_fork);
}

// Starts from zeroed arguments, so fields set by an earlier use do not leak into this one. `rec`
// must already be filled, because the hash is computed from its contents as well as from the name.
static void init_args(xfs_mount *mp, xfs_da_op_args *args, xfs_trans *tp, xfs_inode *child, uint64_t owner,
                      const xfs_entry_name *name, xfs_parent_rec *rec) {
    memset(args, 0, sizeof *args);
    args->geo = mp->m_attrgeo;
    args->name = name->name;
    args->name_len = int16_t(name->len);
    args->value = rec;
    args->value_len = xfs_parent_rec_size;
    args->dp = child;
    args->trans = tp;
    args->owner = owner;
    args->whichfork = xfs_attr_fork;
    args->op_flags = xfs_da_op_oknoent | xfs_da_op_logged;
    args->attr_filter = xfs_attr_parent;
    args->hashval = xfs_attr_hash_by_namespace(mp, xfs_attr_parent, name->name, name->len, rec,
                                               xfs_parent_rec_size);
}

// Common path of adding and removing, which differ in `op` alone. The fork is checked first, so a
// failure leaves `ppargs` untouched. The record names the directory `dp`, while the attribute
// belongs to `child`.
static int queue(xfs_trans *tp, xfs_parent_args *ppargs, xfs_inode *dp, const xfs_entry_name *name,
                 xfs_inode *child, int op) {
    int error = child_attr_fork(tp, child);
    if (error) return error;
    xfs_parent_rec_init(&ppargs->rec, dp->i_ino, dp->i_generation);
    init_args(child->i_mount, &ppargs->args, tp, child, child->i_ino, name, &ppargs->rec);
    return xfs_attr_work_queue(&ppargs->args, op);
}

int xfs_parent_addname(xfs_trans *tp, xfs_parent_args *ppargs, xfs_inode *dp, const xfs_entry_name *name,
                       xfs_inode *child) {
    return queue(tp, ppargs, dp, name, child, xfs_attr_defer_set);
}

int xfs_parent_removename(xfs_trans *tp, xfs_parent_args *ppargs, xfs_inode *dp, const xfs_entry_name *name,
                          xfs_inode *child) {
    return queue(tp, ppargs, dp, name, child, xfs_attr_defer_remove);
}

// The old name and record identify the attribute to replace, and the hash in the arguments is
// theirs. A rename within one directory gives two equal records and differs in the name; a move
// gives different records.
int xfs_parent_replacename(xfs_trans *tp, xfs_parent_args *ppargs, xfs_inode *old_dp,
                           const xfs_entry_name *old_name, xfs_inode *new_dp, const xfs_entry_name *new_name,
                           xfs_inode *child) {
    int error = child_attr_fork(tp, child);
    if (error) return error;
    xfs_parent_rec_init(&ppargs->rec, old_dp->i_ino, old_dp->i_generation);
    init_args(child->i_mount, &ppargs->args, tp, child, child->i_ino, old_name, &ppargs->rec);
    xfs_parent_rec_init(&ppargs->new_rec, new_dp->i_ino, new_dp->i_generation);
    // The new name and value are set after init_args, which would otherwise clear them.
    ppargs->args.new_name = new_name->name;
    ppargs->args.new_name_len = int16_t(new_name->len);
    ppargs->args.new_value = &ppargs->new_rec;
    ppargs->args.new_value_len = xfs_parent_rec_size;
    return xfs_attr_work_queue(&ppargs->args, xfs_attr_defer_replace);
}

// ---- direct lookups and changes ---------------------------------------------------------------

int xfs_parent_lookup(xfs_trans *tp, xfs_inode *child, const xfs_entry_name *name, xfs_parent_rec *rec,
                      xfs_da_op_args *scratch) {
    // The caller fills `rec` with the parent sought. No fork check or loading of mappings is done
    // here, unlike in the queued calls.
    init_args(child->i_mount, scratch, tp, child, child->i_ino, name, rec);
    return xfs_attr_get_locked(scratch);
}

// Refuses a bad name or record before the attribute code is called, so nothing has changed on that
// error. Flags of 0 are passed to the name check because no stored attribute is being examined.
static int set_or_unset(xfs_inode *child, uint64_t owner, const xfs_entry_name *name, xfs_parent_rec *rec,
                        xfs_da_op_args *scratch, int op) {
    xfs_mount *mp = child->i_mount;
    if (!xfs_parent_check_name(0, name->name, name->len) ||
        !xfs_parent_check_value(mp, rec, xfs_parent_rec_size))
        return -EFSCORRUPTED;
    // No transaction is passed in. `owner` comes from the caller and may differ from the child's
    // own inode number, which the queued calls use.
    init_args(mp, scratch, nullptr, child, owner, name, rec);
    return xfs_attr_update(scratch, op, false);
}

int xfs_parent_set(xfs_inode *child, uint64_t owner, const xfs_entry_name *name, xfs_parent_rec *rec,
                   xfs_da_op_args *scratch) {
    return set_or_unset(child, owner, name, rec, scratch, xfs_attr_update_create);
}

int xfs_parent_unset(xfs_inode *child, uint64_t owner, const xfs_entry_name *name, xfs_parent_rec *rec,
                     xfs_da_op_args *scratch) {
    return set_or_unset(child, owner, name, rec, scratch, xfs_attr_update_remove);
}
