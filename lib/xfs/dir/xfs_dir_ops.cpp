// The directory entry points: each fills an argument record, tells the
// directory's format from its data fork (inline, one block, one leaf block,
// or more) and hands the record to that format's operation; and the two
// block services every format uses, adding a directory block in one of the
// three spaces and removing one.
#include <cstdio>
#include <cstdlib>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Carries out directory operations by packing the request into an argument record, working out the
// storage format from the data fork and calling the routine for that format. The record is zeroed,
// used for one call and freed on the way out, so results must be copied from it first. The format
// is worked out afresh on each call, since an earlier change may have converted the directory.
// Growing and shrinking keep the inode size in step with the end of the data blocks, which the
// format test depends on.
bool xfs_dir_is_empty(xfs_inode *dp) {
    if (dp->i_disk_size == 0) return true;
    if (dp->i_disk_size > xfs_dir_sf_room(dp)) return false;
    return dp->i_df.if_data && static_cast<uint8_t *>(dp->i_df.if_data)[0] == 0;
}

static xfs_da_op_args *new_args(xfs_trans *tp, xfs_inode *dp) {
    // Zeroing matters because flags, total and value are set only by the callers that need them.
    // The caller owns the record and must free it.
    xfs_da_op_args *args = static_cast<xfs_da_op_args *>(xfs_malloc(sizeof(xfs_da_op_args), xfs_malloc_zero));
    args->geo = dp->i_mount->m_dirgeo;
    args->dp = dp;
    args->trans = tp;
    args->owner = dp->i_ino;
    args->whichfork = xfs_data_fork;
    return args;
}

static void set_name(xfs_da_op_args *args, const xfs_entry_name *name) {
    args->name = name->name;
    args->name_len = int16_t(name->len);
    args->filetype = uint8_t(name->type);
    args->hashval = xfs_dir_name_hash(args->dp->i_mount, name->name, name->len);
}

int xfs_dir_init(xfs_trans *tp, xfs_inode *dp, xfs_inode *pdp) {
    int error = xfslib_dir_ino_validate(dp->i_mount, pdp->i_ino);
    if (error) return error;
    xfs_da_op_args *args = new_args(tp, dp);
    error = xfs_dir_sf_create(args, pdp->i_ino);
    free(args);
    return error;
}

int xfslib_dir2_format(xfs_da_op_args *args, int *error) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    *error = 0;
    if (dp->i_df.if_format == xfs_dinode_fmt_local) return xfs_dir2_fmt_sf;
    uint64_t eof;
    *error = xfslib_bmap_last_offset(dp, &eof, xfs_data_fork);
    if (*error) return xfs_dir2_fmt_error;
    // The end of the mapping is enough to tell the larger formats apart. If a directory block is 4
    // filesystem blocks, an end of 4 means block form, and the inode size must then be exactly one
    // directory block.
    if (eof == geo->fsbperblk) {
        if (dp->i_disk_size == int64_t(geo->blksize)) return xfs_dir2_fmt_block;
        if (mp->m_opstate & xfs_opstate_debugger)
            printf("%s: XFS_WARN_CORRUPT at %s:%d", "(dp->i_disk_size != geo->blksize)", "xfslib_dir2_format", 284);
        xfs_health_mark_dirattr(dp, xfs_data_fork);
        *error = -EFSCORRUPTED;
        return xfs_dir2_fmt_error;
    }
    // An end just past the first leaf block means a single leaf and no free-index blocks. Other
    // ends are treated as node form.
    if (eof == uint64_t(geo->leafblk) + geo->fsbperblk) return xfs_dir2_fmt_leaf;
    return xfs_dir2_fmt_node;
}

// ---- entry points ---------------------------------------------------------------------------------

int xfs_dir_createname_args(xfs_da_op_args *args) {
    // Inode number zero turns the insert into a trial run that must not change the directory.
    if (!args->inumber) args->op_flags |= xfs_da_op_justcheck;
    int error;
    switch (xfslib_dir2_format(args, &error)) {
    case xfs_dir2_fmt_sf: return xfs_dir_sf_addname(args);
    case xfs_dir2_fmt_block: return xfs_dir_block_addname(args);
    case xfs_dir2_fmt_leaf: return xfs_dir_leaf_addname(args);
    case xfs_dir2_fmt_node: return xfs_dir_node_addname(args);
    default: return error;
    }
}

int xfs_dir_createname(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name, uint64_t inum, uint32_t total) {
    if (inum) {
        int error = xfslib_dir_ino_validate(dp->i_mount, inum);
        if (error) return error;
    }
    // Short-form and data entries store the name length in one byte, and a
    // name with '/' or NUL, or a second "." or "..", no lookup could reach.
    int bad = xfs_dir_check_name(name->name, name->len);
    // The name is checked before the record is allocated, so this return has nothing to free.
    if (bad) return bad;
    xfs_da_op_args *args = new_args(tp, dp);
    set_name(args, name);
    args->inumber = inum;
    args->total = total;
    args->op_flags = xfs_da_op_addname;
    int error = xfs_dir_createname_args(args);
    free(args);
    return error;
}

int xfs_dir_check_fits(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name) {
    // Zero for the inode number asks for a check only, and zero for the total rules out new
    // blocks. In node form, a name that would need a new data block therefore gives -ENOSPC.
    return xfs_dir_createname(tp, dp, name, 0, 0);
}

int xfs_dir_lookup_args(xfs_da_op_args *args) {
    int error, rval;
    switch (xfslib_dir2_format(args, &error)) {
    case xfs_dir2_fmt_sf: rval = xfs_dir_sf_lookup(args); break;
    case xfs_dir2_fmt_block: rval = xfs_dir_block_lookup(args); break;
    case xfs_dir2_fmt_leaf: rval = xfs_dir_leaf_lookup(args); break;
    case xfs_dir2_fmt_node: rval = xfs_dir_node_lookup(args); break;
    default: return error;
    }
    // The format routines report a found name as -EEXIST, which is success for a lookup.
    return rval == -EEXIST ? 0 : rval;
}

int xfs_dir_lookup(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name, uint64_t *inum,
                   xfs_entry_name *ci_name) {
    xfs_da_op_args *args = new_args(tp, dp);
    set_name(args, name);
    if (ci_name) args->op_flags |= xfs_da_op_cilookup;
    int error = xfs_dir_lookup_args(args);
    if (!error) {
        *inum = args->inumber;
        if (ci_name) {
            // Ownership of the copied name passes to the caller. After an exact match no copy was
            // made, so the name is null and its length zero.
            ci_name->name = static_cast<const uint8_t *>(args->value);
            ci_name->len = args->value_len;
            ci_name->type = args->filetype;
        }
    } else {
        free(args->value);
    }
    free(args);
    return error;
}

int xfs_dir_removename_args(xfs_da_op_args *args) {
    int error;
    switch (xfslib_dir2_format(args, &error)) {
    case xfs_dir2_fmt_sf: return xfs_dir_sf_removename(args);
    case xfs_dir2_fmt_block: return xfs_dir_block_removename(args);
    case xfs_dir2_fmt_leaf: return xfs_dir_leaf_removename(args);
    case xfs_dir2_fmt_node: return xfs_dir_node_removename(args);
    default: return error;
    }
}

int xfs_dir_removename(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name, uint64_t ino, uint32_t total) {
    xfs_da_op_args *args = new_args(tp, dp);
    set_name(args, name);
    args->inumber = ino;
    // The total also decides how failures are treated. In node form, zero lets an emptied block
    // stay in place when unmapping it returns -ENOSPC.
    args->total = total;
    int error = xfs_dir_removename_args(args);
    free(args);
    return error;
}

int xfs_dir_replace_args(xfs_da_op_args *args) {
    int error;
    switch (xfslib_dir2_format(args, &error)) {
    case xfs_dir2_fmt_sf: return xfs_dir_sf_replace(args);
    case xfs_dir2_fmt_block: return xfs_dir_block_replace(args);
    case xfs_dir2_fmt_leaf: return xfs_dir_leaf_replace(args);
    case xfs_dir2_fmt_node: return xfs_dir_node_replace(args);
    default: return error;
    }
}

int xfs_dir_replace(xfs_trans *tp, xfs_inode *dp, const xfs_entry_name *name, uint64_t inum, uint32_t total) {
    // Unlike xfs_dir_createname, this validates zero too, since a replacement has no check-only
    // mode.
    int error = xfslib_dir_ino_validate(dp->i_mount, inum);
    if (error) return error;
    xfs_da_op_args *args = new_args(tp, dp);
    set_name(args, name);
    args->inumber = inum;
    args->total = total;
    error = xfs_dir_replace_args(args);
    free(args);
    return error;
}

// ---- adding and removing directory blocks -------------------------------------------------------------

int xfs_dir_grow(xfs_da_op_args *args, int space, uint32_t *dbp) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    // Each space starts 2^35 bytes after the one before it. With 4096-byte filesystem blocks that
    // is 8388608 blocks, which serves as the starting point for the search for room.
    uint32_t bno = uint32_t((uint64_t(space) << 35) >> mp->m_sb.sb_blocklog);
    int error = xfs_da_grow_space(args, &bno, int(geo->fsbperblk));
    if (error) return error;
    *dbp = xfs_dir2_da_to_db(geo, bno);
    if (space == xfs_dir_data_space) {
        int64_t size = int64_t((uint64_t(bno) + geo->fsbperblk) << mp->m_sb.sb_blocklog);
        // Only a data block beyond the current end raises the size, and filling a hole leaves it
        // alone. A one-block directory block at offset 3 with 4096-byte blocks gives 16384.
        if (dp->i_disk_size < size) {
            dp->i_disk_size = size;
            xfslib_trans_log_inode(args->trans, dp, xfs_ilog_core);
        }
    }
    return 0;
}

int xfs_dir_shrink(xfs_da_op_args *args, uint32_t db, xfs_buf *bp) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    uint32_t da = xfs_dir2_db_to_da(geo, db);
    uint64_t len = geo->fsbperblk;
    int error = __xfs_bunmapi(args->trans, dp, da, &len, 0, 0);
    if (error) return error;
    // After this the caller must not use the buffer again. An unmapping failure returns earlier
    // and leaves it usable.
    xfslib_trans_invalidate_buf(args->trans, bp);
    // Leaf and free-index blocks lie above the data space and never count towards the inode size.
    if (db >= xfs_dir2_leaf_firstdb(geo)) return 0;
    // Removing a block before the last one only leaves a hole, so the size stays.
    if (int64_t((uint64_t(da) + geo->fsbperblk) << mp->m_sb.sb_blocklog) < dp->i_disk_size) return 0;
    uint64_t end = da;
    // The new size must also skip holes before the removed block. If blocks 0, 1 and 3 are mapped
    // and 3 goes, the end becomes 2, which is 8192 bytes with 4096-byte blocks.
    error = xfs_bmap_end_before(args->trans, dp, &end, xfs_data_fork);
    if (error) return error;
    dp->i_disk_size = int64_t(end << mp->m_sb.sb_blocklog);
    xfslib_trans_log_inode(args->trans, dp, xfs_ilog_core);
    return 0;
}
