// Metadata directory lookups and updates. A name found must lead to a
// well-formed inode number before the inode is loaded, and loading checks
// the inode's metadata-file type; creating or linking a name that exists
// is refused (-17) before anything changes.
#include "xfs_metadir.h"

#include <cstdlib>
#include <cstring>

#include "attr/xfs_parent.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_devices.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "files/xfs_dir_child.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "ialloc/xfs_ialloc.h"
#include "ialloc/xfs_icreate.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"
#include "trans/xfs_trans_resv.h"

// Finds, creates and links entries in metadata directories, with one xfs_metadir_update carrying
// the transaction, the parent arguments, the child inode and the hold flags from start to finish.
// An update begins with xfs_metadir_start_create or xfs_metadir_start_link, goes on to
// xfs_metadir_create or xfs_metadir_link, and ends with xfs_metadir_commit or xfs_metadir_cancel.
// A failed start has already dropped its parent arguments, but a failed create or link cleans up
// nothing and leaves that to the cancel, as xfs_metadir_mkdir shows.
constexpr unsigned sick_metadir = 64;

// Marks the filesystem's health before handing back the error, so a caller can report damage in a
// single return statement without losing the mark.
static int metadir_corrupt(xfs_mount *mp) {
    xfs_health_mark_fs(mp, sick_metadir);
    return -EFSCORRUPTED;
}

// Looks a name up in a metadata directory: 0 with the inode number, -2
// when absent, or an error.
static int metadir_lookup(xfs_trans *tp, xfs_inode *dp, const char *path, uint64_t *ino) {
    xfs_mount *mp = dp->i_mount;
    if (!xfs_mode_is_dir(dp->i_mode)) return metadir_corrupt(mp);
    xfs_da_op_args args{};
    args.geo = mp->m_dirgeo;
    args.name = reinterpret_cast<const uint8_t *>(path);
    args.name_len = int16_t(strlen(path));
    args.hashval = xfs_dir_name_hash(mp, args.name, args.name_len);
    args.dp = dp;
    args.trans = tp;
    args.owner = dp->i_ino;
    args.whichfork = 0;
    // An absent name is an ordinary answer here: refuse_existing depends on getting -ENOENT back
    // to know that the name is free.
    args.op_flags = xfs_da_op_oknoent;
    int error = xfs_dir_lookup_args(&args);
    // Freed before the error test so that both outcomes release it; args starts zeroed, and free
    // accepts a null pointer.
    free(args.value);
    if (error) return error;
    *ino = args.inumber;
    return 0;
}

// Clears *ipp first, so it stays null when the lookup or the number check fails. An absent name
// returns -ENOENT without marking the filesystem, while an ill-formed number counts as damage.
int xfs_metadir_load(xfs_trans *tp, xfs_inode *dp, const char *path, uint8_t metafile_type, xfs_inode **ipp) {
    *ipp = nullptr;
    uint64_t ino;
    int error = metadir_lookup(tp, dp, path, &ino);
    if (error) return error;
    if (!xfs_verify_ino(dp->i_mount, ino)) return metadir_corrupt(dp->i_mount);
    return xfs_metafile_iget(tp, ino, metafile_type, ipp);
}

// Null has two meanings, feature off or allocation failed, so the start functions test the feature
// again before returning -ENOMEM.
static xfs_parent_args *take_parent_args(xfs_mount *mp) {
    if (!xfs_has(mp, xfs_feat_parent)) return nullptr;
    return static_cast<xfs_parent_args *>(xfs_item_cache_zalloc(xfs_parent_args_cache, 0));
}

// Resetting the pointer makes a second call harmless.
static void drop_parent_args(xfs_metadir_update *upd) {
    if (upd->ppargs) xfs_item_cache_free(xfs_parent_args_cache, upd->ppargs);
    upd->ppargs = nullptr;
}

// The real name length is not used yet: blocks are reserved for a length of 256, and
// xfs_metadir_create later works out its figure from the actual path.
int xfs_metadir_start_create(xfs_metadir_update *upd) {
    xfs_mount *mp = upd->dp->i_mount;
    upd->ppargs = take_parent_args(mp);
    if (xfs_has(mp, xfs_feat_parent) && !upd->ppargs) return -ENOMEM;
    int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_create, xfs_create_space_res(mp, 256), 0, 0, &upd->tp);
    if (error) {
        drop_parent_args(upd);
        upd->holds &= uint8_t(~xfs_metadir_holds_dir);
        if (upd->ip) upd->holds &= uint8_t(~xfs_metadir_holds_child);
        return error;
    }
    upd->holds |= xfs_metadir_holds_dir;
    return 0;
}

// A name already present: -17 when it leads to a valid inode, else the
// directory is corrupt.
static int refuse_existing(xfs_metadir_update *upd) {
    uint64_t ino;
    int error = metadir_lookup(upd->tp, upd->dp, upd->path, &ino);
    // Absence is the success case, and the lookup runs in the update's own transaction.
    if (error == -ENOENT) return 0;
    if (error) return error;
    return xfs_verify_ino(upd->dp->i_mount, ino) ? -EEXIST : metadir_corrupt(upd->dp->i_mount);
}

static xfs_entry_name entry_of(const xfs_metadir_update *upd, uint16_t mode) {
    return {reinterpret_cast<const uint8_t *>(upd->path), int(strlen(upd->path)), xfs_mode_to_ftype(mode)};
}

// Refuses an existing name before allocating an inode. Once xfs_inode_create has filled upd->ip, a
// later failure leaves it set, and the caller must release it after cancelling.
int xfs_metadir_create(xfs_metadir_update *upd, uint16_t mode) {
    xfs_mount *mp = upd->dp->i_mount;
    if (!xfs_mode_is_dir(upd->dp->i_mode)) return metadir_corrupt(mp);
    int error = refuse_existing(upd);
    if (error) return error;
    xfs_icreate_args args{};
    args.pip = upd->dp;
    args.mode = mode;
    uint64_t ino;
    // Takes the address of upd->tp because the call may put another transaction there; use upd->tp
    // afterwards, not a saved copy.
    if ((error = xfs_dialloc(&upd->tp, &args, &ino))) return error;
    if ((error = xfs_inode_create(upd->tp, ino, &args, &upd->ip))) return error;
    xfs_metafile_mark(upd->tp, upd->ip, upd->metafile_type);
    upd->holds |= xfs_metadir_holds_child;
    if (!upd->dp->i_itemp) xfslib_trans_join_inode(upd->tp, upd->dp, 0);
    uint32_t namelen = uint32_t(strlen(upd->path));
    uint32_t resblks = xfs_mode_is_dir(mode) ? xfs_mkdir_space_res(mp, namelen) : xfs_create_space_res(mp, namelen);
    xfs_entry_name name = entry_of(upd, mode);
    xfs_dir_child_update du{upd->dp, &name, upd->ip, upd->ppargs};
    return xfs_dir_create_child(upd->tp, resblks, &du);
}

int xfs_metadir_start_link(xfs_metadir_update *upd) {
    xfs_mount *mp = upd->dp->i_mount;
    upd->ppargs = take_parent_args(mp);
    if (xfs_has(mp, xfs_feat_parent) && !upd->ppargs) return -ENOMEM;
    uint32_t resblks = xfs_link_space_res(mp, 256);
    int nospace = 0;
    int error = xfslib_trans_alloc_dir(upd->dp, &mp->m_resv.tr_link, upd->ip, &resblks, &upd->tp, &nospace);
    // The allocation can succeed with its block reservation cut to zero, with the reason left in
    // nospace. Linking does not go ahead without blocks, so the transaction is cancelled and that
    // reason becomes the error.
    if (!error && resblks == 0) {
        xfslib_trans_cancel(upd->tp);
        upd->tp = nullptr;
        error = nospace;
    }
    if (error) {
        drop_parent_args(upd);
        upd->holds = 0;
        return error;
    }
    upd->holds |= xfs_metadir_holds_dir | xfs_metadir_holds_child;
    return 0;
}

int xfs_metadir_link(xfs_metadir_update *upd) {
    xfs_mount *mp = upd->dp->i_mount;
    if (!xfs_mode_is_dir(upd->dp->i_mode)) return metadir_corrupt(mp);
    int error = refuse_existing(upd);
    if (error) return error;
    // The entry's file type comes from the existing child's mode, whereas xfs_metadir_create uses
    // the mode it was asked for.
    xfs_entry_name name = entry_of(upd, uint16_t(upd->ip->i_mode));
    xfs_dir_child_update du{upd->dp, &name, upd->ip, upd->ppargs};
    return xfs_dir_link_child(upd->tp, xfs_link_space_res(mp, uint32_t(strlen(upd->path))), &du);
}

// Ends the update even when the commit fails, so no cancel may follow. upd->ip stays set for the
// caller to keep or release.
int xfs_metadir_commit(xfs_metadir_update *upd) {
    int error = xfslib_trans_commit(upd->tp);
    upd->tp = nullptr;
    drop_parent_args(upd);
    upd->holds = 0;
    return error;
}

// Ignores the error argument and leaves upd->ip alone; releasing a child that was already created
// is the caller's task.
void xfs_metadir_cancel(xfs_metadir_update *upd, int) {
    xfslib_trans_cancel(upd->tp);
    upd->tp = nullptr;
    drop_parent_args(upd);
    upd->holds = 0;
}

int xfs_metadir_mkdir(xfs_inode *dp, const char *path, xfs_inode **ipp) {
    xfs_metadir_update upd{};
    upd.dp = dp;
    upd.path = path;
    upd.metafile_type = xfs_metafile_dir;
    *ipp = nullptr;
    int error = xfs_metadir_start_create(&upd);
    if (error) return error;
    error = xfs_metadir_create(&upd, xfs_ifdir);
    if (error) {
        // Cancel comes before the release because the transaction may still refer to the new
        // inode. upd.ip is null if the failure came before an inode was made.
        xfs_metadir_cancel(&upd, error);
        if (upd.ip) xfslib_inode_release(upd.ip);
        return error;
    }
    error = xfs_metadir_commit(&upd);
    if (error) {
        xfslib_inode_release(upd.ip);
        return error;
    }
    *ipp = upd.ip;
    return 0;
}

void xfs_metafile_mark(xfs_trans *tp, xfs_inode *ip, uint8_t metafile_type) {
    ip->i_metatype = metafile_type;
    // Clears the permission bits but keeps the file type, which the next flag choice reads:
    // 0040755 becomes 0040000 and still counts as a directory.
    ip->i_mode &= ~uint32_t(0777);
    ip->i_uid = ip->i_gid = 0;
    ip->i_diflags |= xfs_mode_is_dir(ip->i_mode) ? xfs_metafile_dir_flags : xfs_metafile_reg_flags;
    ip->i_diflags2 &= ~xfs_diflag2_dax;
    ip->i_diflags2 |= xfs_diflag2_metadata;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
}

// Undoes only the metadata flag; the type, cleared permissions, zeroed owner and other flags set
// by xfs_metafile_mark remain.
void xfs_metafile_unmark(xfs_trans *tp, xfs_inode *ip) {
    ip->i_diflags2 &= ~xfs_diflag2_metadata;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
}
