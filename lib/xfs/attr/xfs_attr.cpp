// Setting, replacing and removing extended attributes. Each change runs
// as a deferred work item that a state machine advances one step per
// transaction (the deferred-work engine rolls between steps): short-form
// changes finish in one step, leaf and node forms walk through remote
// value allocation, the incomplete-flag flip of a replace and the removal
// of the old entry. The top-level update reserves the transaction, looks
// the name up and queues the work; get reads a value in any form.
#include <cstdlib>

#include "xfs_attr.h"
#include "xfs_attr_node.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// ---- names, hashes and forms ------------------------------------------------------------------

bool xfs_attr_name_ok(unsigned flags, const uint8_t *name, int length) {
    // Lengths outside 0 to 255 are refused because a name's length is stored in one byte. Zero
    // passes here; xfs_attr_update refuses it separately.
    if (length < 0 || length > 255) return false;
    if (!xfs_attr_namespace_ok(flags)) return false;
    // A parent pointer's name is a directory entry name, so the directory rules apply, and a
    // filter that also carries the incomplete flag is refused. Other names may hold any byte
    // except zero.
    if (flags & xfs_attr_parent) return !(flags & xfs_attr_incomplete) && xfs_dir_name_valid(name, length);
    return !memchr(name, 0, size_t(length));
}

uint32_t xfs_attr_name_hash(const uint8_t *name, int length) { return xfs_da_name_hash(name, length); }

// A parent pointer's hash mixes the parent directory's inode number (the
// first 8 bytes of its 12-byte value) into the name's directory hash.
uint32_t xfs_attr_hash_by_namespace(const xfs_mount *mp, unsigned flags, const uint8_t *name, int length,
                                    const void *value, int valuelen) {
    if (!(flags & xfs_attr_parent)) return xfs_attr_name_hash(name, length);
    // Without the full 12-byte value there is no parent inode number to mix in, so the hash is 0.
    if (!value || valuelen != 12) return 0;
    uint64_t ino = get_be64(value);
    // Both halves of the inode number are folded in: for 0x100000080 the name's hash is XORed with
    // 0x80 and with 1, that is with 0x81.
    return xfs_dir_name_hash(mp, name, length) ^ uint32_t(ino) ^ uint32_t(ino >> 32);
}

// An attribute fork in extents format with no extents is empty and counts as short form too. The
// first add therefore goes to sf_addname, which creates the short-form header before using it.
static bool fork_is_shortform(const xfs_inode *ip) {
    return ip->i_af.if_format == xfs_dinode_fmt_local ||
           (ip->i_af.if_format == xfs_dinode_fmt_extents && ip->i_af.if_nextents == 0);
}

bool xfs_inode_has_attrs(const xfs_inode *ip) {
    // A zero i_forkoff means the inode has no attribute fork, so the fork's format is not looked
    // at.
    if (!ip->i_forkoff) return false;
    return !(ip->i_af.if_format == xfs_dinode_fmt_extents && ip->i_af.if_nextents == 0);
}

// True when the fork is one extent that maps exactly block 0. One extent of three blocks fails the
// br_blockcount test and is handled as node form. The extent list must already be in memory, which
// is why lookup_name and xfs_attr_get_locked read it first.
bool xfs_attr_fork_is_single_leaf(const xfs_inode *ip) {
    xfs_ifork *ifp = const_cast<xfs_ifork *>(&ip->i_af);
    if (!ip->i_forkoff || ifp->if_format != xfs_dinode_fmt_extents || ifp->if_nextents != 1) return false;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    xfs_iext_first(ifp, &icur);
    if (!xfs_iext_get_extent(ifp, &icur, &got)) return false;
    return got.br_startoff == 0 && got.br_blockcount == 1;
}

// ---- state transitions ----------------------------------------------------------------------------

int xfs_attr_add_state(xfs_da_op_args *args) {
    // Picks the add step from the fork's form at the moment of the call. The remove steps call
    // this after taking the old entry out, so a leaf that has just shrunk to short form continues
    // at xfs_das_sf_add, and a fork that was dropped gives xfs_das_done.
    xfs_inode *dp = args->dp;
    if (!dp->i_forkoff) return xfs_das_done;
    args->op_flags |= xfs_da_op_addname;
    if (fork_is_shortform(dp)) return xfs_das_sf_add;
    if (xfs_attr_fork_is_single_leaf(dp)) return xfs_das_leaf_add;
    return xfs_das_node_add;
}

int xfs_attr_remove_state(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    if (fork_is_shortform(dp)) return xfs_das_sf_remove;
    if (xfs_attr_fork_is_single_leaf(dp)) return xfs_das_leaf_remove;
    return xfs_das_node_remove;
}

// Gives the state that follows a finished half of an operation: `state` if a replace is pending,
// xfs_das_done otherwise. The replace flag is used up here, so the second call of the same replace
// ends the work. In a leaf replace, leaf_addname's call gives xfs_das_leaf_replace and the later
// one in leaf_remove_attr gives xfs_das_done.
int xfs_attr_complete_step(xfs_attr_intent *attr, int state) {
    xfs_da_op_args *args = attr->xattri_da_args;
    int next = xfs_das_done;
    if (args->op_flags & xfs_da_op_replace) {
        // A parent pointer replace changes name and value together, so the arguments switch to the
        // new pair before the next half runs. The hash depends on both and has to be recomputed
        // with them.
        if (attr->xattri_op_flags == xfs_attr_op_pptr_replace) {
            args->name = args->new_name;
            args->name_len = args->new_name_len;
            args->value = args->new_value;
            args->value_len = args->new_value_len;
            args->hashval = xfs_attr_hash_by_namespace(args->dp->i_mount, args->attr_filter, args->name,
                                                       args->name_len, args->value, args->value_len);
        }
        next = state;
    }
    args->op_flags &= uint8_t(~xfs_da_op_replace);
    args->attr_filter &= uint8_t(~xfs_attr_incomplete);
    return next;
}

// On -EEXIST and -ENODATA the caller owns the buffer and must release it. After another lookup
// error it is released here and *bpp is cleared, so the caller can tell there is nothing to
// release.
int xfs_attr_leaf_find_name(xfs_da_op_args *args, xfs_buf **bpp) {
    int error = xfs_attr_leaf_read(args->trans, args->dp, args->owner, 0, bpp);
    if (error) return error;
    args->blkno = 0;
    error = xfs_attr_leaf_lookup(*bpp, args);
    if (error != -EEXIST && error != -ENODATA) {
        xfslib_trans_release_buf(args->trans, *bpp);
        *bpp = nullptr;
    }
    return error;
}

// ---- the steps ------------------------------------------------------------------------------------

static int sf_addname(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    xfs_inode *dp = args->dp;
    // An empty extents-format fork has no short-form header yet, and the find and size calls below
    // work on the short form.
    if (dp->i_af.if_format == xfs_dinode_fmt_extents && dp->i_af.if_nextents == 0) xfs_attr_sf_create(args);
    bool convert = false;
    if (xfs_attr_sf_find(args)) {
        int error = xfs_attr_sf_remove(args);
        // When the old entry cannot be removed in place for lack of space, the fork becomes a leaf
        // with that entry still in it. The replace flag stays set, so leaf_addname expects to find
        // the name there.
        if (error == -ENOSPC) {
            convert = true;
        } else if (error) {
            attr->xattri_dela_state = xfs_das_done;
            return error;
        } else {
            // The old entry is gone, so what remains is a plain add. If the fork still has to
            // become a leaf, a replace flag left set would make leaf_addname fail with -ENODATA.
            args->op_flags &= uint8_t(~xfs_da_op_replace);
        }
    }
    int forkoff = 0;
    // The size tested is what the fork holds now, after the removal above, plus the new entry: a
    // 5-byte name with a 10-byte value adds 3 + 5 + 10 = 18 bytes. Names or values of 255 bytes
    // and more go to a leaf without this test.
    if (!convert && args->name_len < 255 && args->value_len < 255)
        forkoff = xfs_attr_sf_fits(dp, xfs_attr_sf_total_size(dp) +
                                           xfs_attr_sf_entsize_byname(args->name_len, args->value_len));
    // The conversion moves the existing entries without the new one; the next step adds it through
    // leaf_addname.
    if (!forkoff) {
        int error = xfs_attr_sf_to_leaf(args);
        if (error) return error;
        attr->xattri_dela_state = xfs_das_leaf_add;
        return 0;
    }
    xfs_attr_sf_add(args, forkoff);
    xfslib_trans_set_inode_times(args->trans, dp, xfs_ichgtime_chg);
    attr->xattri_dela_state = xfs_das_done;
    return 0;
}

static int leaf_addname(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    xfs_buf *bp;
    int error = xfs_attr_leaf_read(args->trans, args->dp, args->owner, 0, &bp);
    if (error) return error;
    args->blkno = 0;
    error = xfs_attr_leaf_lookup(bp, args);
    // The lookup has to agree with the replace flag: a plain add must not find the name and a
    // replace must. In both mismatches the buffer is released before the error is returned.
    if (error == -EEXIST) {
        if (!(args->op_flags & xfs_da_op_replace)) {
            xfslib_trans_release_buf(args->trans, bp);
            return -EEXIST;
        }
        // From here on the arguments describe the new entry, so the old value's location is set
        // aside first. restore_old brings the old fields back once the new entry is in place.
        xfs_attr_save_rmt_blk(args);
    } else if (error == -ENODATA) {
        if (args->op_flags & xfs_da_op_replace) {
            xfslib_trans_release_buf(args->trans, bp);
            return -ENODATA;
        }
    } else {
        xfslib_trans_release_buf(args->trans, bp);
        return error;
    }
    // No room in the leaf: nothing has been added yet, the fork becomes a btree, and the next step
    // repeats the add in node form.
    if (!xfs_attr_leaf_add(bp, args)) {
        xfslib_trans_release_buf(args->trans, bp);
        error = xfs_attr_leaf_to_node(args);
        if (error) return error;
        attr->xattri_dela_state = xfs_das_node_add;
        return 0;
    }
    xfslib_trans_release_buf(args->trans, bp);
    // A non-zero rmt_blkno means the value lives outside the leaf and still needs its blocks. A
    // local value is already stored, so the work goes on to the flag flip of a replace or is done.
    attr->xattri_dela_state =
        args->rmt_blkno ? xfs_das_leaf_set_rmt : xfs_attr_complete_step(attr, xfs_das_leaf_replace);
    return 0;
}

// Removes entry `index` of a single leaf and turns the fork back into short
// form (or drops it) when everything left fits in the inode.
static int leaf_remove_and_shrink(xfs_da_op_args *args, xfs_buf *bp) {
    xfs_attr_leaf_remove(bp, args);
    int forkoff = xfs_attr_leaf_fits_sf(bp, args->dp);
    // The buffer is passed on to the conversion here; on the other path it is released by this
    // function.
    if (forkoff) return xfs_attr_leaf_to_sf(bp, args, forkoff);
    xfslib_trans_release_buf(args->trans, bp);
    return 0;
}

static int leaf_removename(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    xfs_buf *bp;
    int error = xfs_attr_leaf_find_name(args, &bp);
    if (error == -ENODATA) {
        xfslib_trans_release_buf(args->trans, bp);
        // During recovery the removal may already have reached the disk before the crash, so a
        // missing name counts as success.
        if (args->op_flags & xfs_da_op_recovery) error = 0;
    } else if (error == -EEXIST) {
        error = leaf_remove_and_shrink(args, bp);
    }
    // xfs_attr_add_state runs after the removal so that it sees the fork's new form. For a plain
    // remove its answer is dropped and the state becomes xfs_das_done.
    attr->xattri_dela_state = xfs_attr_complete_step(attr, xfs_attr_add_state(args));
    return error;
}

// Removes the old entry of a replace by block and index, as set by restore_old, instead of by
// name, because the new entry carries the same name. The index is checked against the leaf's count
// before it is used.
static int leaf_remove_attr(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    xfs_buf *bp;
    int error = xfs_attr_leaf_read(args->trans, args->dp, args->owner, args->blkno, &bp);
    if (!error) {
        xfs_attr_leaf_ichdr h;
        xfs_attr_leaf_hdr_from_disk(args->geo, &h, bp->b_addr);
        if (args->index < 0 || args->index >= h.count) {
            xfslib_trans_release_buf(args->trans, bp);
            error = -EFSCORRUPTED;
        } else {
            error = leaf_remove_and_shrink(args, bp);
        }
    }
    attr->xattri_dela_state = xfs_attr_complete_step(attr, xfs_attr_add_state(args));
    return error;
}

static void restore_old(xfs_da_op_args *args) {
    args->blkno = args->old_blkno;
    args->index = args->old_index;
    args->rmt_blkno = args->old_rmt_blkno;
    args->rmt_blkcnt = args->old_rmt_blkcnt;
    args->rmt_valuelen = args->old_rmt_valuelen;
}

// Runs the step named by xattri_dela_state and stores the next one. A return of 0 with a state
// other than xfs_das_done means more work in a later transaction; cases that fall through do
// several steps in one call. The leaf and node states share code and differ in the state chosen
// next.
int xfs_attr_set_step(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    int error;
    switch (attr->xattri_dela_state) {
    case xfs_das_unset: return -EFSCORRUPTED;
    case xfs_das_sf_add: return sf_addname(attr);
    case xfs_das_sf_remove:
        error = xfs_attr_sf_remove(args);
        attr->xattri_dela_state = xfs_attr_complete_step(attr, xfs_attr_add_state(args));
        return error;
    case xfs_das_leaf_add: return leaf_addname(attr);
    case xfs_das_leaf_remove: return leaf_removename(attr);
    case xfs_das_node_add: return xfs_attr_node_addname(attr);
    case xfs_das_node_remove: return xfs_attr_node_remove_step(attr);
    case xfs_das_leaf_set_rmt:
    case xfs_das_node_set_rmt:
        error = xfs_attr_rmt_prepare(attr);
        if (error) return error;
        // Relies on each set_rmt state being numbered just before its alloc_rmt state: 7 becomes 8
        // for a leaf and 13 becomes 14 for a node.
        attr->xattri_dela_state++;
        [[fallthrough]];
    case xfs_das_leaf_alloc_rmt:
    case xfs_das_node_alloc_rmt: {
        bool leaf = attr->xattri_dela_state == xfs_das_leaf_alloc_rmt;
        // A non-zero result leaves the state at alloc_rmt, so a repeated call resumes with the
        // blocks still counted in xattri_blkcnt. The value is written once the count reaches zero.
        while (attr->xattri_blkcnt > 0) {
            error = xfs_attr_rmt_alloc_step(attr);
            if (error) return error;
        }
        error = xfs_attr_rmt_write_value(args);
        if (error) return error;
        attr->xattri_dela_state =
            xfs_attr_complete_step(attr, leaf ? xfs_das_leaf_replace : xfs_das_node_replace);
        // With no replace pending, clearing the new entry's incomplete flag finishes the add. In a
        // replace the flag is left for the flip below, which handles the old and new entries
        // together.
        if (attr->xattri_dela_state == xfs_das_done) return xfs_attr_leaf_clear_incomplete(args);
    }
        [[fallthrough]];
    case xfs_das_leaf_replace:
    case xfs_das_node_replace:
        error = xfs_attr_leaf_flip_incomplete(args);
        if (error) return error;
        attr->xattri_dela_state =
            attr->xattri_dela_state == xfs_das_leaf_replace ? xfs_das_leaf_remove_old : xfs_das_node_remove_old;
        // Returning here ends the transaction with the flip in it, so the old entry's removal
        // starts in a later one.
        return 0;
    case xfs_das_leaf_remove_old:
    case xfs_das_node_remove_old: {
        bool leaf = attr->xattri_dela_state == xfs_das_leaf_remove_old;
        // The arguments still point at the new entry; without this the steps below would free the
        // new value and remove the new entry.
        restore_old(args);
        if (args->rmt_blkno) {
            // Cached buffers of the old value are invalidated before its blocks are unmapped. An
            // old value stored locally has no such blocks, and its entry is removed in this same
            // call.
            error = xfs_attr_rmtval_invalidate(args);
            if (error) return error;
            attr->xattri_dela_state = leaf ? xfs_das_leaf_remove_rmt : xfs_das_node_remove_rmt;
        } else {
            attr->xattri_dela_state = leaf ? xfs_das_leaf_remove_attr : xfs_das_node_remove_attr;
            return leaf ? leaf_remove_attr(attr) : xfs_attr_node_remove_attr(attr);
        }
    }
        [[fallthrough]];
    case xfs_das_leaf_remove_rmt:
    case xfs_das_node_remove_rmt:
        error = xfs_attr_rmt_unmap_step(attr);
        // More blocks are left to unmap. The state stays as it is, so the next transaction comes
        // back to this case.
        if (error == -EAGAIN) return 0;
        if (error) return error;
        attr->xattri_dela_state =
            attr->xattri_dela_state == xfs_das_leaf_remove_rmt ? xfs_das_leaf_remove_attr : xfs_das_node_remove_attr;
        return 0;
    case xfs_das_leaf_remove_attr: return leaf_remove_attr(attr);
    case xfs_das_node_remove_attr: return xfs_attr_node_remove_attr(attr);
    default: return 0;
    }
}

// ---- the top-level update ---------------------------------------------------------------------------

static uint32_t ceil_div(uint32_t a, uint32_t b) { return b ? (a + b - 1) / b : a; }

// Blocks to reserve for a set, with h the attribute btree's maximum height. A local entry takes 5
// * h, or twice that when it exceeds half a block: with h = 5 and 4096-byte blocks, a 100-byte
// entry needs 25 and a 2500-byte one 50. `local` may be null.
uint32_t xfs_attr_space_for_set(xfs_da_op_args *args, bool *local) {
    xfs_mount *mp = args->dp->i_mount;
    uint32_t h = mp->m_bm_maxlevels[xfs_attr_fork];
    bool is_local;
    int size = xfs_attr_leaf_new_entry_size(args->geo, args->name_len, args->value_len, &is_local);
    if (local) *local = is_local;
    if (is_local) return uint32_t(size) > args->geo->blksize / 2 ? 10 * h : 5 * h;
    uint32_t r = xfs_attr_rmt_block_count(mp, uint32_t(args->value_len));
    // A remote value adds its own blocks and the mapping btree blocks they may need. With h = 5, r
    // = 16 and a record difference of 125, that is 25 + 16 + 1 * 4 = 45.
    return 5 * h + r + ceil_div(r, mp->m_alloc_mxr[0] - mp->m_alloc_mnr[0]) * (h - 1);
}

xfs_trans_res xfs_attr_set_reservation(xfs_da_op_args *args) {
    xfs_mount *mp = args->dp->i_mount;
    xfs_trans_res r{};
    // The log space grows with args->total, so xfs_attr_space_for_set must have filled it in
    // first. With a base of 1000, 10 per block and a total of 25 the result is 1250.
    r.tr_logres = mp->m_resv.tr_attrsetm.tr_logres + mp->m_resv.tr_attrsetrt.tr_logres * args->total;
    r.tr_logcount = 3;
    // A permanent reservation lets the transaction be rolled between the steps of the state
    // machine.
    r.tr_logflags = xfs_trans_perm_log_res;
    return r;
}

// Adds the attribute fork in a transaction of its own, committed before the caller starts the one
// for the attribute. The reservation covers one directory block and the data fork btree blocks
// that mapping it may take.
int xfs_attr_add_fork(xfs_inode *ip, int size, bool rsvd) {
    xfs_mount *mp = ip->i_mount;
    uint32_t f = mp->m_dirgeo->fsbperblk;
    uint32_t b = f + ceil_div(f, mp->m_alloc_mxr[0] - mp->m_alloc_mnr[0]) * (mp->m_bm_maxlevels[xfs_data_fork] - 1);
    xfs_trans *tp;
    int error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_addafork, b, 0, rsvd, &tp);
    if (error) return error;
    // The caller tested i_forkoff before this transaction existed, so the fork may have appeared
    // since; that counts as success.
    if (ip->i_forkoff) {
        xfslib_trans_cancel(tp);
        return 0;
    }
    error = xfs_bmap_attr_fork_add(tp, ip, size, rsvd);
    if (error) {
        xfslib_trans_cancel(tp);
        return error;
    }
    return xfslib_trans_commit(tp);
}

// Whether the name exists: -EEXIST, -ENODATA, or an error.
static int lookup_name(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    if (!xfs_inode_has_attrs(dp)) return -ENODATA;
    if (fork_is_shortform(dp)) return xfs_attr_sf_find(args) ? -EEXIST : -ENODATA;
    // The single-leaf test below reads the extent list, so it has to be loaded first.
    int error = xfslib_iread_extents(args->trans, dp, xfs_attr_fork);
    if (error) return error;
    if (xfs_attr_fork_is_single_leaf(dp)) {
        xfs_buf *bp;
        error = xfs_attr_leaf_find_name(args, &bp);
        if (error == -EEXIST || error == -ENODATA) xfslib_trans_release_buf(args->trans, bp);
        return error;
    }
    return xfs_attr_node_hasname(args);
}

int xfs_attr_update(xfs_da_op_args *args, int op, bool rsvd) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    // Lengths the formats cannot store are refused before anything
    // changes: a name is stored in one byte and never empty, and remote
    // value blocks hold at most 64 KiB.
    if (args->name_len <= 0 || args->name_len > 255 || args->value_len < 0 ||
        args->value_len > xfs_attr_max_value || !xfs_attr_name_ok(args->attr_filter, args->name, args->name_len))
        return -EINVAL;
    if (op < xfs_attr_update_remove || op > xfs_attr_update_replace) return -EINVAL;
    bool is_set = op != xfs_attr_update_remove;
    uint32_t rmt_blks = 0, blocks;
    xfs_trans_res tres;
    if (is_set) {
        bool local;
        args->total = xfs_attr_space_for_set(args, &local);
        if (!dp->i_forkoff) {
            // Room for the 4-byte header and one entry: a 10-byte name with a 20-byte value asks
            // for 4 + 3 + 10 + 20 = 37 bytes.
            int error = xfs_attr_add_fork(dp, 4 + 3 + (args->name_len & 0xff) + (args->value_len & 0xff), rsvd);
            if (error) return error;
        }
        if (!local) rmt_blks = xfs_attr_rmt_block_count(mp, uint32_t(args->value_len));
        tres = xfs_attr_set_reservation(args);
        blocks = args->total;
    } else {
        // The value's size is not known before the lookup, so a removal assumes the largest one.
        rmt_blks = xfs_attr_rmt_block_count(mp, xfs_attr_max_value);
        tres = mp->m_resv.tr_attrrm;
        blocks = 5 * mp->m_bm_maxlevels[xfs_attr_fork] - 5;
    }
    int error = xfslib_trans_alloc_inode(dp, &tres, blocks, 0, rsvd, &args->trans);
    if (error) {
        args->trans = nullptr;
        return error;
    }
    // Makes sure the extent counter can take the new mappings: a 16-block remote value asks for
    // 21, a local one for 6. Removing from an inode without attributes skips this, as the lookup
    // below ends with -ENODATA.
    if (is_set || xfs_inode_has_attrs(dp))
        error = xfs_iext_count_upgrade(args->trans, dp, xfs_attr_fork, (rmt_blks > 1 ? rmt_blks : 1) + 5);
    if (!error) {
        // The lookup decides what is queued. A missing name gives a set for upsert and create and
        // -ENODATA for remove and replace. An existing name gives -EEXIST for create, a remove for
        // remove, and a replace for upsert and replace.
        error = lookup_name(args);
        if (error == -ENODATA) {
            if (op == xfs_attr_update_remove || op == xfs_attr_update_replace)
                error = -ENODATA;
            else
                error = xfs_attr_work_queue(args, xfs_attr_defer_set);
        } else if (error == -EEXIST) {
            if (op == xfs_attr_update_create)
                error = -EEXIST;
            else
                error = xfs_attr_work_queue(args, op == xfs_attr_update_remove ? xfs_attr_defer_remove
                                                                                : xfs_attr_defer_replace);
        }
    }
    if (error) {
        xfslib_trans_cancel(args->trans);
        // The transaction is finished on each path from here, so the pointer is cleared to keep
        // the caller from using it again.
        args->trans = nullptr;
        return error;
    }
    xfslib_trans_set_inode_times(args->trans, dp, xfs_ichgtime_chg);
    xfslib_trans_log_inode(args->trans, dp, xfs_ilog_core);
    error = xfslib_trans_commit(args->trans);
    args->trans = nullptr;
    return error;
}

// ---- reading ----------------------------------------------------------------------------------------

int xfs_attr_get_locked(xfs_da_op_args *args) {
    // Expects the hash, geometry and fork to be filled in already, as xfs_attr_get does.
    xfs_inode *dp = args->dp;
    if (!xfs_inode_has_attrs(dp)) return -ENODATA;
    int error = xfslib_iread_extents(args->trans, dp, xfs_attr_fork);
    if (error) return error;
    if (fork_is_shortform(dp)) return xfs_attr_sf_get(args);
    if (xfs_attr_fork_is_single_leaf(dp)) {
        xfs_buf *bp;
        error = xfs_attr_leaf_find_name(args, &bp);
        // -EEXIST is the lookup's answer for a found name; the value fetch replaces it with its
        // own result.
        if (error == -EEXIST) error = xfs_attr_leaf_get_value(bp, args);
        if (bp) xfslib_trans_release_buf(args->trans, bp);
        return error;
    }
    return xfs_attr_node_get(args);
}

int xfs_attr_get(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    if (!args->owner) args->owner = dp->i_ino;
    args->geo = dp->i_mount->m_attrgeo;
    args->whichfork = xfs_attr_fork;
    // For a parent pointer the value is part of the key, so the caller must pass the 12-byte value
    // in even for a read; otherwise the hash is 0.
    args->hashval = xfs_attr_hash_by_namespace(dp->i_mount, args->attr_filter, args->name, args->name_len,
                                               args->value, args->value_len);
    // Replaces whatever operation flags the caller had set.
    args->op_flags = xfs_da_op_oknoent;
    return xfs_attr_get_locked(args);
}
