// Transaction lifecycle: allocation against the free-block and realtime
// reservations (a directory, attribute or inode change also needs one AG
// that holds its blocks), superblock counter deltas, commit (deferred work
// first, then the counters into the in-core superblock, every logged inode
// flushed into its cluster buffer and, once every buffer of the change
// passes its write check, every logged buffer marked dirty), cancel and
// roll. Nothing is journalled: a buffer reaches the disk only when the
// cache writes back a buffer that a commit marked, so a change that cannot
// be completed ends the process before anything of it is written.
#include "xfs_trans.h"

#include <cstdio>
#include <cstdlib>

#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_mount.h"
#include "format/xfs_sb.h"
#include "xfs_defer.h"
#include "xfs_sb_buf.h"
#include "xfs_trans_inode.h"

xfs_item_cache *xfs_trans_cache;
xfs_item_cache *xfs_buf_item_cache;
xfs_item_cache *xfs_ili_cache;
bool (*xfs_trans_one_ag_holds)(xfs_mount *mp, uint32_t blocks);
int (*xfs_trans_check_ags)(xfs_mount *mp);

static xfs_trans *trans_new(xfs_mount *mp) {
    xfs_trans *tp = static_cast<xfs_trans *>(xfs_item_cache_zalloc(xfs_trans_cache, 0));
    tp->t_mountp = mp;
    tp->t_highest_agno = ~0u;
    list_init(&tp->t_items);
    list_init(&tp->t_dfops);
    return tp;
}

static void trans_free(xfs_trans *tp) { xfs_item_cache_free(xfs_trans_cache, tp); }

// Checks and takes the block and realtime reservations; on failure the
// transaction's reservations are as they were before the call.
static int reserve(xfs_trans *tp, uint32_t blocks, uint32_t rtextents) {
    xfs_mount *mp = tp->t_mountp;
    uint32_t old_blocks = tp->t_blk_res;
    if (blocks) {
        if (mp->m_sb.sb_fdblocks < blocks) return -ENOSPC;
        tp->t_blk_res += blocks;
    }
    if (rtextents) {
        if (mp->m_sb.sb_rextents < rtextents) {
            tp->t_blk_res = old_blocks;
            return -ENOSPC;
        }
        tp->t_rtx_res += rtextents;
    }
    return 0;
}

// Whether a transaction of this kind may take its blocks from several AGs:
// file data and growth may. Directory, attribute and inode changes take
// theirs one block at a time as btrees split, and once the first lands in
// an AG the rest must come from that AG or a later one; the AG chosen
// first is one that holds them all, so the reservation must fit in one AG
// or the change could run out of space halfway, with nothing to undo it.
static bool spreads_over_ags(const xfs_mount *mp, const xfs_trans_res *resp) {
    const xfs_trans_resv &r = mp->m_resv;
    return !resp || resp == &r.tr_write || resp == &r.tr_itruncate || resp == &r.tr_growdata ||
           resp == &r.tr_growrtalloc || resp == &r.tr_growrtzero || resp == &r.tr_growrtfree;
}

int xfslib_trans_alloc(xfs_mount *mp, const xfs_trans_res *resp, uint32_t blocks,
                       uint32_t rtextents, uint32_t flags, xfs_trans **tpp) {
    *tpp = nullptr;
    if (xfs_trans_check_ags) {
        int error = xfs_trans_check_ags(mp);
        if (error) return error;
    }
    if (blocks && mp->m_sb.sb_fdblocks < blocks) return -ENOSPC;
    if (blocks && !spreads_over_ags(mp, resp) && xfs_trans_one_ag_holds &&
        !xfs_trans_one_ag_holds(mp, blocks))
        return -ENOSPC;
    xfs_trans *tp = trans_new(mp);
    tp->t_blk_res = blocks;
    if (resp && resp->tr_logres) {
        if (resp->tr_logflags & xfs_trans_perm_log_res) tp->t_flags |= xfs_trans_perm_log_res_flag;
        tp->t_log_res = resp->tr_logres;
        tp->t_log_count = resp->tr_logcount;
    }
    if (rtextents) {
        if (mp->m_sb.sb_rextents < rtextents) {
            trans_free(tp);
            return -ENOSPC;
        }
        tp->t_rtx_res = rtextents;
    }
    *tpp = tp;
    return 0;
}

int xfslib_trans_alloc_empty(xfs_mount *mp, xfs_trans **tpp) {
    *tpp = trans_new(mp);
    return 0;
}

int xfslib_trans_alloc_rollable(xfs_mount *mp, uint32_t blocks, xfs_trans **tpp) {
    return xfslib_trans_alloc(mp, &mp->m_resv.tr_itruncate, blocks, 0, 0, tpp);
}

int xfslib_trans_reserve_more(xfs_trans *tp, uint32_t blocks, uint32_t rtextents) {
    return reserve(tp, blocks, rtextents);
}

void xfs_log_item_init(xfs_mount *mp, xfs_log_item *item, int type, const xfs_item_ops *ops) {
    item->li_mount = mp;
    item->li_type = uint32_t(type);
    item->li_ops = ops;
    list_init(&item->li_trans);
    list_init(&item->li_bio_list);
}

void xfslib_trans_add_item(xfs_trans *tp, xfs_log_item *lip) {
    list_add_tail(&lip->li_trans, &tp->t_items);
}

void xfs_trans_del_item(xfs_log_item *lip) {
    lip->li_flags &= ~xfs_li_dirty;
    list_del_init(&lip->li_trans);
}

void xfslib_trans_mod_sb(xfs_trans *tp, int field, int64_t delta) {
    switch (field) {
    case xfs_trans_sb_icount: tp->t_icount_delta += delta; break;
    case xfs_trans_sb_ifree: tp->t_ifree_delta += delta; break;
    case xfs_trans_sb_fdblocks:
        if (delta < 0) {
            tp->t_blk_res_used += uint32_t(-delta);
            if (tp->t_blk_res_used > tp->t_blk_res)
                fprintf(stderr, "Transaction block reservation exceeded! %u > %u\n",
                        tp->t_blk_res_used, tp->t_blk_res);
        }
        tp->t_fdblocks_delta += delta;
        break;
    case xfs_trans_sb_frextents:
        if (delta < 0) {
            tp->t_rtx_res_used += uint32_t(-delta);
            if (tp->t_rtx_res_used > tp->t_rtx_res)
                fprintf(stderr, "Transaction rt block reservation exceeded! %u > %u\n",
                        tp->t_rtx_res_used, tp->t_rtx_res);
        }
        tp->t_frextents_delta += delta;
        break;
    default: return;
    }
    tp->t_flags |= xfs_trans_dirty | xfs_trans_sb_dirty;
}

// ---- ending a transaction ---------------------------------------------------------

static void free_buf_item(xfs_buf_log_item *bip) {
    xfs_buf *bp = bip->bli_buf;
    bp->b_log_item = nullptr;
    xfs_item_cache_free(xfs_buf_item_cache, bip);
}

// Releases every item without writing anything (cancel and failed or
// clean commits).
static void free_items(xfs_trans *tp) {
    while (!list_empty(&tp->t_items)) {
        xfs_log_item *lip = xfs_container_of(tp->t_items.next, xfs_log_item, li_trans);
        xfs_trans_del_item(lip);
        if (lip->li_type == xfs_li_buf) {
            xfs_buf_log_item *bip = reinterpret_cast<xfs_buf_log_item *>(lip);
            xfs_buf *bp = bip->bli_buf;
            bool held = bip->bli_flags & xfs_bli_hold;
            bp->b_trans = nullptr;
            bip->bli_flags &= ~xfs_bli_hold;
            free_buf_item(bip);
            if (!held) xfslib_buf_release(bp);
        } else if (lip->li_type == xfs_li_inode) {
            xfs_inode_item_release(lip);
        } else {
            fprintf(stderr, "%s: unrecognised log item type\n", xfslib_progname);
        }
    }
}

static int item_cmp(void *, const list_head *a, const list_head *b) {
    const xfs_log_item *la = xfs_container_of(const_cast<list_head *>(a), xfs_log_item, li_trans);
    const xfs_log_item *lb = xfs_container_of(const_cast<list_head *>(b), xfs_log_item, li_trans);
    bool ka = la->li_ops && la->li_ops->iop_sort, kb = lb->li_ops && lb->li_ops->iop_sort;
    if (!ka || !kb) return ka == kb ? 0 : ka ? -1 : 1;
    int64_t d = int64_t(la->li_ops->iop_sort(const_cast<xfs_log_item *>(la)) -
                        lb->li_ops->iop_sort(const_cast<xfs_log_item *>(lb)));
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

static int run_precommits(xfs_trans *tp) {
    list_merge_sort(nullptr, &tp->t_items, item_cmp);
    for (list_head *l = tp->t_items.next; l != &tp->t_items; l = l->next) {
        xfs_log_item *lip = xfs_container_of(l, xfs_log_item, li_trans);
        if (!(lip->li_flags & xfs_li_dirty) || !lip->li_ops || !lip->li_ops->iop_precommit) continue;
        int error = lip->li_ops->iop_precommit(tp, lip);
        if (error) return error;
    }
    return 0;
}

static void apply_sb_deltas(xfs_trans *tp) {
    xfs_sb &sb = tp->t_mountp->m_sb;
    pthread_mutex_lock(&tp->t_mountp->m_sb_lock);
    sb.sb_icount = uint64_t(int64_t(sb.sb_icount) + tp->t_icount_delta);
    sb.sb_ifree = uint64_t(int64_t(sb.sb_ifree) + tp->t_ifree_delta);
    sb.sb_fdblocks = uint64_t(int64_t(sb.sb_fdblocks) + tp->t_fdblocks_delta);
    sb.sb_frextents = uint64_t(int64_t(sb.sb_frextents) + tp->t_frextents_delta);
    pthread_mutex_unlock(&tp->t_mountp->m_sb_lock);
}

// The check a buffer meets at write-back, run now: 0 or its error.
static int passes_write_check(xfs_buf *bp) {
    if (!bp->b_ops) return 0;
    bp->b_error = 0;
    bp->b_ops->verify_write(bp);
    int error = bp->b_error;
    bp->b_error = 0;
    if (error)
        fprintf(stderr, "%s: write verifier failed on %s bno 0x%llx/0x%x\n", "xfslib_trans_commit",
                bp->b_ops->name, (unsigned long long)xfs_buf_daddr(bp), bp->b_length);
    return error;
}

// A commit is all or nothing. Before any buffer of it is marked for
// write-back, every logged inode is flushed into its cluster buffer and
// every buffer it changed must pass the check it will meet at write-back:
// one refused there would be dropped while the rest of the change reached
// the disk.
static int check_items(xfs_trans *tp) {
    if (tp->t_flags & xfs_trans_sb_unlogged) {
        fprintf(stderr, "%s: the superblock could not be read to log its change\n", xfslib_progname);
        return -EIO;
    }
    for (list_head *l = tp->t_items.next; l != &tp->t_items; l = l->next) {
        xfs_log_item *lip = xfs_container_of(l, xfs_log_item, li_trans);
        xfs_buf *bp = nullptr;
        int error = 0;
        if (lip->li_type == xfs_li_inode) {
            error = xfs_inode_item_flush(lip, &bp);
            if (error)
                fprintf(stderr, "%s: flushing inode %llu failed (%d)\n", xfslib_progname,
                        (unsigned long long)xfs_inode_item_sort_key(lip), error);
        } else if (lip->li_type == xfs_li_buf) {
            xfs_buf_log_item *bip = reinterpret_cast<xfs_buf_log_item *>(lip);
            if ((bip->bli_flags & xfs_bli_logged) && !(bip->bli_buf->b_flags & xbf_stale)) bp = bip->bli_buf;
        }
        if (!error && bp) error = passes_write_check(bp);
        if (error) return error;
    }
    return 0;
}

static void write_items(xfs_trans *tp) {
    while (!list_empty(&tp->t_items)) {
        xfs_log_item *lip = xfs_container_of(tp->t_items.next, xfs_log_item, li_trans);
        xfs_trans_del_item(lip);
        if (lip->li_type == xfs_li_inode) {
            xfs_inode_item_commit(lip);
            continue;
        }
        if (lip->li_type != xfs_li_buf) {
            fprintf(stderr, "%s: unrecognised log item type\n", xfslib_progname);
            continue;
        }
        xfs_buf_log_item *bip = reinterpret_cast<xfs_buf_log_item *>(lip);
        xfs_buf *bp = bip->bli_buf;
        bool held = bip->bli_flags & xfs_bli_hold;
        bp->b_trans = nullptr;
        if (bip->bli_flags & xfs_bli_logged) xfslib_buf_mark_dirty(bp);
        bip->bli_flags &= ~xfs_bli_hold;
        free_buf_item(bip);
        if (!held) xfslib_buf_release(bp);
    }
}

static int trans_commit(xfs_trans **tpp, bool regrant) {
    xfs_trans *tp = *tpp;
    if (!tp) return 0;
    int error = run_precommits(tp);
    if (error) {
        if (tp->t_flags & xfs_trans_perm_log_res_flag) xfs_defer_cancel(tp);
        // The changes already made in memory cannot be undone: as for a
        // dirty cancel, nothing of them may reach the disk.
        if (tp->t_flags & xfs_trans_dirty) xfslib_trans_cancel(tp);
        free_items(tp);
        trans_free(tp);
        return error;
    }
    if (!regrant && (tp->t_flags & xfs_trans_perm_log_res_flag)) {
        error = xfs_defer_finish_all(tpp);
        tp = *tpp;
        if (!error) error = run_precommits(tp);
        if (error) {
            // Deferred work that failed after changes were made (in this
            // transaction or an earlier step of its chain) leaves them
            // half done in memory: as for a dirty cancel, nothing of them
            // may reach the disk.
            xfslib_trans_cancel(tp);
            return error;
        }
    }
    if (!(tp->t_flags & xfs_trans_dirty)) {
        error = tp->t_flags & xfs_trans_sb_unlogged ? -EIO : 0;
        free_items(tp);
        trans_free(tp);
        return error;
    }
    if (tp->t_flags & xfs_trans_sb_dirty) {
        apply_sb_deltas(tp);
        xfs_log_sb(tp);
    }
    if (check_items(tp)) {
        fprintf(stderr, "%s: a change fails its checks at commit; nothing of it is written\n", xfslib_progname);
        xfslib_trans_cancel(tp);
    }
    write_items(tp);
    trans_free(tp);
    return 0;
}

int xfslib_trans_commit(xfs_trans *tp) { return trans_commit(&tp, false); }

void xfslib_trans_cancel(xfs_trans *tp) {
    if (!tp) return;
    bool had_work = !list_empty(&tp->t_dfops);
    if (had_work) xfs_defer_cancel(tp);
    if ((tp->t_flags & xfs_trans_dirty) || had_work) {
        // In-memory changes cannot be undone: the process ends as the
        // library's other fatal checks end it, before any buffer of this
        // or an earlier change still in the cache reaches the disk.
        fprintf(stderr, "Cancelling dirty transaction!\n");
        exit(1);
    }
    free_items(tp);
    trans_free(tp);
}

int xfslib_trans_roll(xfs_trans **tpp) {
    xfs_trans *old = *tpp;
    uint32_t logres = old->t_log_res, logcount = old->t_log_count;
    xfs_trans *tp = trans_new(old->t_mountp);
    tp->t_flags = (old->t_flags & (xfs_trans_no_writecount | xfs_trans_res_fdblks)) |
                  xfs_trans_perm_log_res_flag;
    tp->t_blk_res = old->t_blk_res - old->t_blk_res_used;
    old->t_blk_res = old->t_blk_res_used;
    old->t_flags |= xfs_trans_res_fdblks;
    xfs_defer_move(tp, old);
    *tpp = tp;
    int error = trans_commit(&old, true);
    if (!error && logres) {
        tp->t_flags |= xfs_trans_perm_log_res_flag;
        tp->t_log_res = logres;
        tp->t_log_count = logcount;
    }
    return error;
}
