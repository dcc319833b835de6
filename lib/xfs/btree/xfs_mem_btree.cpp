// In-memory btrees (see xfs_mem_btree.h). Block numbers are handed out
// densely from 0; only the last block handed out can be taken back, any
// other freed block is abandoned. A btree's buffers stay in the
// transaction that changed them, unlogged by the filesystem, until commit
// detaches them and checks each one, or drops the stale ones from the file.
#include "xfs_mem_btree.h"

#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_xmbuf.h"

namespace {

xfs_mem_btree *mem_btree(const xfs_btree_cur *cur) { return cur->bc_mem.mem_btree; }

int block_shift() { return int(xmbuf_blockshift) - xfs_bb_shift; }

// Detaches the btree's buffers from the transaction; with `write`, each is
// finalized into the memory file until the first failure.
int detach_buffers(xfs_mem_btree *mbt, xfs_trans *tp, bool write) {
    int error = 0;
    bool dirty = false;
    for (list_head *l = tp->t_items.next, *next; l != &tp->t_items; l = next) {
        next = l->next;
        xfs_log_item *lip = xfs_container_of(l, xfs_log_item, li_trans);
        xfs_buf *bp = lip->li_type == xfs_li_buf ? reinterpret_cast<xfs_buf_log_item *>(lip)->bli_buf : nullptr;
        if (!bp || bp->b_target != mbt->target) {
            if (lip->li_flags & xfs_li_dirty) dirty = true;
            continue;
        }
        xmbuf_trans_bdetach(tp, bp);
        if (write && !error) error = xmbuf_finalize(bp);
        xfslib_buf_release(bp);
    }
    if (dirty)
        tp->t_flags |= xfs_trans_dirty;
    else
        tp->t_flags &= ~xfs_trans_dirty;
    return error;
}

}  // namespace

int xfs_mem_btree_init(xfs_mount *mp, xfs_mem_btree *mbt, xfs_buftarg *target,
                       const xfs_btree_ops *ops) {
    if (!xfs_has_crc(mp) || ops->ptr_len != 8) return -EINVAL;
    uint64_t owner = mbt->owner;
    *mbt = {};
    mbt->owner = owner;
    mbt->target = target;
    uint32_t room = xmbuf_blocksize - uint32_t(xfs_btree_lblock_crc_len);
    mbt->maxrecs[0] = room / uint32_t(ops->rec_len);
    mbt->maxrecs[1] = room / uint32_t(ops->key_len + 8);
    mbt->minrecs[0] = mbt->maxrecs[0] / 2;
    mbt->minrecs[1] = mbt->maxrecs[1] / 2;
    mbt->levels = 1;
    mbt->next_block = 1;
    xfs_buf_map map{0, xmbuf_blocksize >> xfs_bb_shift};
    xfs_buf *bp;
    int error = xfslib_buf_get_map(target, &map, 1, 0, &bp);
    if (error) {
        xfs_mem_btree_destroy(mbt);
        return error;
    }
    xfs_btree_init_buf(mp, bp, ops, 0, 0, mbt->owner);
    xfslib_buf_release(bp);
    mbt->root.l.set(0);
    return 0;
}

void xfs_mem_btree_destroy(xfs_mem_btree *mbt) {
    if (mbt->target && mbt->target->bt_cache) xfs_cache_purge(mbt->target->bt_cache);
}

int xfs_mem_btree_trans_commit(xfs_mem_btree *mbt, xfs_trans *tp) { return detach_buffers(mbt, tp, true); }

void xfs_mem_btree_trans_cancel(xfs_mem_btree *mbt, xfs_trans *tp) { detach_buffers(mbt, tp, false); }

// ---- operation slots --------------------------------------------------------------

void xfs_mem_btree_set_root(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc) {
    xfs_mem_btree *mbt = mem_btree(cur);
    mbt->root = *ptr;
    mbt->levels = uint32_t(int64_t(mbt->levels) + inc);
}

void xfs_mem_btree_root_ptr(xfs_btree_cur *cur, xfs_btree_ptr *ptr) { *ptr = mem_btree(cur)->root; }

xfs_btree_cur *xfs_mem_btree_clone_cursor(xfs_btree_cur *cur) {
    xfs_btree_cur *n = xfs_btree_alloc_cursor(cur->bc_mount, cur->bc_trans, cur->bc_ops,
                                              cur->bc_maxlevels, cur->bc_cache);
    n->bc_flags = cur->bc_flags;
    n->bc_nlevels = cur->bc_nlevels;
    n->bc_mem.mem_btree = cur->bc_mem.mem_btree;
    if (cur->bc_group) n->bc_group = xfs_group_hold(cur->bc_group);
    return n;
}

int xfs_mem_btree_alloc_block(xfs_btree_cur *cur, const xfs_btree_ptr *, xfs_btree_ptr *newp,
                              int *stat) {
    xfs_mem_btree *mbt = mem_btree(cur);
    uint64_t bno = mbt->next_block++;
    // A number too large to address is out of the target as well.
    if (bno >= (uint64_t(1) << (63 - block_shift())) ||
        !xmbuf_verify_daddr(mbt->target, xfs_daddr_t(bno << block_shift()))) {
        *stat = 0;
        return 0;
    }
    newp->l.set(bno);
    *stat = 1;
    return 0;
}

int xfs_mem_btree_free_block(xfs_btree_cur *cur, xfs_buf *bp) {
    xfs_mem_btree *mbt = mem_btree(cur);
    uint64_t bno = uint64_t(xfs_buf_daddr(bp)) >> block_shift();
    if (bno + 1 == mbt->next_block) mbt->next_block = bno;
    return 0;
}

int xfs_mem_btree_minrecs(xfs_btree_cur *cur, int level) { return int(mem_btree(cur)->minrecs[level != 0]); }

int xfs_mem_btree_maxrecs(xfs_btree_cur *cur, int level) { return int(mem_btree(cur)->maxrecs[level != 0]); }

// ---- where a cursor's blocks live ------------------------------------------------------

xfs_buftarg *xfs_btree_buftarg(const xfs_btree_cur *cur) {
    if (cur->bc_ops->type == xfs_btree_type_mem) return mem_btree(cur)->target;
    return cur->bc_mount->m_ddev_targp;
}

uint32_t xfs_btree_bbsize(const xfs_btree_cur *cur) {
    if (cur->bc_ops->type == xfs_btree_type_mem) return xmbuf_blocksize >> xfs_bb_shift;
    return 1u << cur->bc_mount->m_blkbb_log;
}
