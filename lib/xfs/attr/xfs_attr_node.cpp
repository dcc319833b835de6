// Attribute forks in node form: leaf blocks under the directory/attribute
// btree, or a lone leaf beside remote value blocks. The set and remove
// states that work through a btree path (add with split, mark a removed
// entry incomplete, remove it and join), finding and reading a name, and
// turning a lone leaf into a btree of one node over it.
#include "xfs_attr_node.h"

#include "xfs_attr.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

namespace {

// Gives each step a state with nothing left from an earlier descent, reusing the one the work item
// holds if there is one. The work item owns it until xfs_attr_intent_free_state.
xfs_da_state *fresh_state(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    if (attr->xattri_da_state)
        xfs_da_state_clear(attr->xattri_da_state, args);
    else
        attr->xattri_da_state = xfs_da_state_new(args);
    return attr->xattri_da_state;
}

// Gives back the buffers a descent left in the path and clears the pointers, so that nothing later
// reaches a released buffer through the state.
void release_path(xfs_da_op_args *args, xfs_da_state *state) {
    for (int i = 0; i < state->path.active; i++) {
        xfslib_trans_release_buf(args->trans, state->path.blk[i].bp);
        state->path.blk[i].bp = nullptr;
    }
}

}  // namespace

void xfs_attr_save_rmt_blk(xfs_da_op_args *args) {
    args->old_blkno = args->blkno;
    args->old_index = args->index;
    args->old_rmt_blkno = args->rmt_blkno;
    args->old_rmt_blkcnt = args->rmt_blkcnt;
    args->old_rmt_valuelen = args->rmt_valuelen;
    // Cleared only after the copies above. xfs_attr_node_addname later reads a nonzero rmt_blkno
    // as a new value that needs blocks of its own.
    args->rmt_blkno = 0;
    args->rmt_blkcnt = 0;
    args->rmt_valuelen = 0;
}

void xfs_attr_intent_free_state(xfs_attr_intent *attr) {
    if (!attr->xattri_da_state) return;
    xfs_da_state_put(attr->xattri_da_state);
    // Clearing the pointer makes a second call do nothing and lets fresh_state allocate again.
    attr->xattri_da_state = nullptr;
}

int xfs_attr_node_addname(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    xfs_da_state *state = fresh_state(attr);
    int retval;
    int error = xfs_da3_node_lookup_int(state, &retval);
    // The lookup reports failure in error and its verdict in retval: -EEXIST for found, -ENODATA
    // for not found. What gets past these tests is a replace of a name that exists or an add of
    // one that does not; a verdict of 0 counts as corruption.
    if (!error) {
        if (retval == -EEXIST && !(args->op_flags & xfs_da_op_replace))
            error = -EEXIST;
        else if (retval == -ENODATA && (args->op_flags & xfs_da_op_replace))
            error = -ENODATA;
        else if (retval != -EEXIST && retval != -ENODATA)
            error = retval ? retval : -EFSCORRUPTED;
    }
    if (error) {
        xfs_attr_intent_free_state(attr);
        return error;
    }
    if (retval == -EEXIST) xfs_attr_save_rmt_blk(args);
    xfs_da_path_entry *blk = &state->path.blk[state->path.active - 1];
    if (xfs_attr_leaf_add(blk->bp, args)) {
        // The new entry may have become the leaf's last, so the hashes in the nodes above are
        // brought up to date.
        xfs_da_fix_hash_path(state, &state->path);
    } else if (state->path.active == 1) {
        // A lone leaf beside remote values: it becomes a btree first, and
        // the step runs again.
        xfs_attr_intent_free_state(attr);
        // xattri_dela_state is left unchanged here, and that is what makes the step run again.
        return xfs_attr_leaf_to_node(args);
    } else {
        error = xfs_da_split(state);
    }
    // Freed before the error test, so a failed split does not leave the state behind.
    xfs_attr_intent_free_state(attr);
    if (error) return error;
    // A remote value still has to get its blocks and be written; a local one is already complete
    // with its entry.
    attr->xattri_dela_state =
        args->rmt_blkno ? xfs_das_node_set_rmt : xfs_attr_complete_step(attr, xfs_das_node_replace);
    return 0;
}

// First half of a removal: finds the entry, marks it incomplete and checks the mappings of a
// remote value. The entry itself stays until xfs_attr_node_remove_attr.
int xfs_attr_node_remove_step(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    xfs_da_state *state = fresh_state(attr);
    int retval;
    int error = xfs_da3_node_lookup_int(state, &retval);
    if (!error && retval != -EEXIST) error = retval ? retval : -EFSCORRUPTED;
    // The mark comes before any value block is unmapped, so an interrupted removal leaves an entry
    // known to be unfinished rather than a live name without its value.
    if (!error) error = xfs_attr_leaf_set_incomplete(args);
    if (!error && args->rmt_blkno) error = xfs_attr_rmtval_invalidate(args);
    xfs_attr_intent_free_state(attr);
    // During recovery the entry may already be gone, so a miss counts as done and the work moves
    // on to the add state.
    if (error == -ENODATA && (args->op_flags & xfs_da_op_recovery)) {
        attr->xattri_dela_state = xfs_attr_complete_step(attr, xfs_attr_add_state(args));
        return 0;
    }
    if (error) return error;
    // Remote blocks are unmapped before the entry goes, because the entry is what records where
    // they are.
    attr->xattri_dela_state = args->rmt_blkno ? xfs_das_node_remove_rmt : xfs_das_node_remove_attr;
    return 0;
}

int xfs_attr_node_remove_attr(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    xfs_attr_intent_free_state(attr);
    xfs_da_state *state = fresh_state(attr);
    // The entry was marked incomplete earlier, so the lookup has to ask for that flag. In a
    // replace this also tells it from the new entry of the same name.
    args->attr_filter |= xfs_attr_incomplete;
    int retval;
    int error = xfs_da3_node_lookup_int(state, &retval);
    // Only the entry the lookup found is removed: the index of a miss is
    // where the name would go, another attribute's entry.
    if (!error && retval == -EEXIST) {
        xfs_da_path_entry *blk = &state->path.blk[state->path.active - 1];
        xfs_attr_leaf_remove(blk->bp, args);
        xfs_da_fix_hash_path(state, &state->path);
        // A path of one block is a lone leaf, with no siblings or parent to join.
        if (state->path.active > 1) error = xfs_da_join(state);
    }
    xfs_attr_intent_free_state(attr);
    // The removal may leave a lone leaf small enough for the inode itself. A forkoff of 0 means it
    // does not fit, and the buffer is given back.
    if (!error && xfs_attr_fork_is_single_leaf(args->dp)) {
        xfs_buf *bp;
        error = xfs_attr_leaf_read(args->trans, args->dp, args->owner, 0, &bp);
        if (!error) {
            int forkoff = xfs_attr_leaf_fits_sf(bp, args->dp);
            if (forkoff)
                error = xfs_attr_leaf_to_sf(bp, args, forkoff);
            else
                xfslib_trans_release_buf(args->trans, bp);
        }
    }
    // A lookup that found nothing also arrives here without an error, and the work still moves on.
    attr->xattri_dela_state = xfs_attr_complete_step(attr, xfs_attr_add_state(args));
    return error;
}

int xfs_attr_node_hasname(xfs_da_op_args *args) {
    xfs_da_state *state = xfs_da_state_new(args);
    int retval;
    int error = xfs_da3_node_lookup_int(state, &retval);
    xfs_da_state_put(state);
    return error ? error : retval;
}

// Reads a value through a btree descent. A name that is not there comes back as -ENODATA; for one
// that is found, the result of reading the value replaces -EEXIST.
int xfs_attr_node_get(xfs_da_op_args *args) {
    xfs_da_state *state = xfs_da_state_new(args);
    int retval;
    int error = xfs_da3_node_lookup_int(state, &retval);
    if (!error) {
        error = retval;
        if (retval == -EEXIST) error = xfs_attr_leaf_get_value(state->path.blk[state->path.active - 1].bp, args);
    }
    // The path must be released while the state still holds the buffer pointers, and after the
    // value has been read from the leaf.
    release_path(args, state);
    xfs_da_state_put(state);
    return error;
}

// The root of the btree has to stay at fork block 0, so the leaf is copied out to a new block and
// block 0 is rewritten as a node of level 1 with a single child.
int xfs_attr_leaf_to_node(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint32_t blkno;
    int error = xfs_da_grow(args, &blkno);
    if (error) return error;
    xfs_buf *bp1, *bp2;
    error = xfs_attr_leaf_read(args->trans, dp, args->owner, 0, &bp1);
    if (error) return error;
    error = xfs_da_get_buf(args->trans, dp, blkno, &bp2, xfs_attr_fork);
    if (error) return error;
    xfs_da_block_copy(bp2, bp1, args->geo->blksize);
    xfslib_trans_log_buf(args->trans, bp2, 0, args->geo->blksize - 1);
    // Must follow the copy, since it overwrites the leaf in block 0.
    error = xfs_da_node_create(args, 0, 1, &bp1, xfs_attr_fork);
    if (error) return error;
    xfs_da_node_ichdr hdr;
    xfs_da_node_hdr_from_disk(mp, &hdr, bp1->b_addr);
    // The hash comes from the copy, because bp1 now holds the node. It is the greatest hash below
    // this child, the key a descent compares with.
    hdr.btree[0].hashval.set(xfs_attr_leaf_last_hash(bp2, nullptr));
    hdr.btree[0].before.set(blkno);
    hdr.count = 1;
    xfs_da_node_hdr_to_disk(mp, bp1->b_addr, &hdr);
    xfslib_trans_log_buf(args->trans, bp1, 0, args->geo->blksize - 1);
    return 0;
}
