// Buffers within a transaction: getting and reading them (a buffer already
// in the transaction is handed out again with a higher recursion count, no
// read, no verification), joining, holding across a roll, logging,
// invalidating and releasing. Without a transaction each call goes
// straight to the buffer cache.
#include <cstring>

#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_mount.h"
#include "xfs_sb_buf.h"
#include "xfs_trans.h"

// ---- buffer log items ----------------------------------------------------------

static const xfs_item_ops buf_item_ops = {nullptr, nullptr};

// An item that is already attached is kept with its flags, so calling this twice neither allocates
// a second item nor loses state. The item and the buffer point at each other from here on, until
// buf_item_free breaks the link.
void xfs_buf_item_init(xfs_buf *bp, xfs_mount *mp) {
    if (bp->b_log_item && bp->b_log_item->bli_item.li_type == xfs_li_buf) return;
    xfs_buf_log_item *bip = static_cast<xfs_buf_log_item *>(xfs_item_cache_zalloc(xfs_buf_item_cache, 0));
    xfs_log_item_init(mp, &bip->bli_item, xfs_li_buf, &buf_item_ops);
    bip->bli_buf = bp;
    bip->bli_format.blf_type = uint16_t(xfs_li_buf);
    bip->bli_format.blf_len = uint16_t(bp->b_length);
    bip->bli_format.blf_blkno = xfs_buf_daddr(bp);
    bp->b_log_item = bip;
}

// Sets only the logged mark. The dirty marks on the item and the transaction come from
// xfslib_trans_dirty_buf, which xfslib_trans_log_buf calls first.
void xfs_buf_item_log(xfs_buf_log_item *bip, unsigned, unsigned) { bip->bli_flags |= xfs_bli_logged; }

static void buf_item_free(xfs_buf *bp) {
    xfs_buf_log_item *bip = bp->b_log_item;
    bp->b_log_item = nullptr;
    xfs_item_cache_free(xfs_buf_item_cache, bip);
}

// Looks for a joined buffer by device, first block and total length. A buffer of several extents
// is matched by the sum of its lengths, so maps of 8 and 8 look for a b_length of 16; the later
// extents' block numbers are not compared.
xfs_buf *xfs_trans_find_buf(xfs_trans *tp, xfs_buftarg *btp, const xfs_buf_map *map, int nmaps) {
    uint32_t len = 0;
    for (int i = 0; i < nmaps; i++) len += map[i].bm_len;
    for (list_head *l = tp->t_items.next; l != &tp->t_items; l = l->next) {
        xfs_log_item *lip = xfs_container_of(l, xfs_log_item, li_trans);
        if (lip->li_type != xfs_li_buf) continue;
        // The cast works because bli_item is the first member of xfs_buf_log_item; the type check
        // above keeps inode items away from it.
        xfs_buf *bp = reinterpret_cast<xfs_buf_log_item *>(lip)->bli_buf;
        if (bp->b_target == btp && xfs_buf_daddr(bp) == map[0].bm_bn && bp->b_length == len) return bp;
    }
    return nullptr;
}

void xfslib_trans_join_buf(xfs_trans *tp, xfs_buf *bp) {
    xfs_buf_item_init(bp, tp->t_mountp);
    // A fresh join counts as zero extra holders. Each later get or read of the same buffer adds
    // one, and each release takes one off before the buffer can really leave.
    bp->b_log_item->bli_recur = 0;
    xfslib_trans_add_item(tp, &bp->b_log_item->bli_item);
    bp->b_trans = tp;
}

// ---- getting and reading ---------------------------------------------------------

int xfslib_trans_get_buf_map(xfs_trans *tp, xfs_buftarg *btp, const xfs_buf_map *map, int nmaps,
                             int flags, xfs_buf **bpp) {
    *bpp = nullptr;
    if (!tp) return xfslib_buf_get_map(btp, map, nmaps, flags, bpp);
    xfs_buf *bp = xfs_trans_find_buf(tp, btp, map, nmaps);
    if (bp) {
        // With bli_recur at 1 after this second get, the first release only lowers it to 0, and
        // the second one may let the buffer go.
        bp->b_log_item->bli_recur++;
        *bpp = bp;
        return 0;
    }
    int error = xfslib_buf_get_map(btp, map, nmaps, 0, &bp);
    if (error) return error;
    xfslib_trans_join_buf(tp, bp);
    *bpp = bp;
    return 0;
}

int xfslib_trans_read_buf_map(xfs_mount *mp, xfs_trans *tp, xfs_buftarg *btp,
                              const xfs_buf_map *map, int nmaps, int flags, xfs_buf **bpp,
                              const xfs_buf_ops *ops) {
    *bpp = nullptr;
    if (!tp) return xfslib_buf_read_map(btp, map, nmaps, flags, bpp, ops);
    xfs_buf *bp = xfs_trans_find_buf(tp, btp, map, nmaps);
    if (bp) {
        bp->b_log_item->bli_recur++;
        *bpp = bp;
        return 0;
    }
    int error = xfslib_buf_read_map(btp, map, nmaps, flags, &bp, ops);
    if (error) return error;
    xfslib_trans_join_buf(tp, bp);
    *bpp = bp;
    return 0;
}

// Shared path of the two superblock getters. It returns null when the device is absent or the read
// fails; otherwise the caller has one more claim to release, whether the buffer was found or newly
// joined.
static xfs_buf *trans_get_super(xfs_trans *tp, xfs_buftarg *btp, uint32_t len,
                                xfs_buf *(*read)(xfs_mount *)) {
    if (!btp) return nullptr;
    xfs_buf_map map{0, len};
    xfs_buf *bp = xfs_trans_find_buf(tp, btp, &map, 1);
    if (bp) {
        bp->b_log_item->bli_recur++;
        return bp;
    }
    bp = read(tp->t_mountp);
    if (!bp) return nullptr;
    xfslib_trans_join_buf(tp, bp);
    return bp;
}

xfs_buf *xfslib_trans_get_sb_buf(xfs_trans *tp) {
    xfs_mount *mp = tp->t_mountp;
    // The length has to equal that of the buffer the read function returns, or the search would
    // miss a superblock already joined. With m_sectbb_log at 3 it is 8 units.
    return trans_get_super(tp, mp->m_ddev_targp, 1u << mp->m_sectbb_log, xfslib_read_sb_buf);
}

xfs_buf *xfslib_trans_get_rtsb_buf(xfs_trans *tp) {
    xfs_mount *mp = tp->t_mountp;
    return trans_get_super(tp, mp->m_rtdev_targp, 1u << mp->m_blkbb_log, xfslib_read_rtsb_buf);
}

// ---- releasing, detaching, holding ---------------------------------------------------

void xfslib_trans_release_buf(xfs_trans *tp, xfs_buf *bp) {
    if (!bp) return;
    if (!tp) {
        xfslib_buf_release(bp);
        return;
    }
    xfs_buf_log_item *bip = bp->b_log_item;
    if (bip->bli_recur > 0) {
        bip->bli_recur--;
        return;
    }
    // A dirty or invalidated buffer stays in the transaction after its last release, because the
    // commit still has to deal with it. Only an untouched one goes back to the cache here.
    if ((bip->bli_item.li_flags & xfs_li_dirty) || (bip->bli_flags & xfs_bli_stale)) return;
    xfs_trans_del_item(&bip->bli_item);
    bip->bli_flags &= ~xfs_bli_hold;
    buf_item_free(bp);
    bp->b_trans = nullptr;
    xfslib_buf_release(bp);
}

// Takes the buffer out of the transaction but keeps its reference, which the caller must then
// release. Recursion is ignored, and the item's dirty mark disappears with the item.
void xfslib_trans_detach_buf(xfs_trans *tp, xfs_buf *bp) {
    xfs_buf_log_item *bip = bp->b_log_item;
    bip->bli_recur = 0;
    xfs_trans_del_item(&bip->bli_item);
    buf_item_free(bp);
    bp->b_trans = nullptr;
}

// The mark lives in the log item, so the buffer must be joined first.
void xfslib_trans_hold_buf(xfs_trans *tp, xfs_buf *bp) { bp->b_log_item->bli_flags |= xfs_bli_hold; }

void xfslib_trans_unhold_buf(xfs_trans *tp, xfs_buf *bp) { bp->b_log_item->bli_flags &= ~xfs_bli_hold; }

// ---- logging and invalidating -------------------------------------------------------

void xfslib_trans_dirty_buf(xfs_trans *tp, xfs_buf *bp) {
    xfs_buf_log_item *bip = bp->b_log_item;
    // A block invalidated earlier in this transaction and now changed again
    // has been reused: the invalidation no longer holds, or the commit would
    // throw the new contents away.
    if (bip->bli_flags & xfs_bli_stale) {
        bip->bli_flags &= ~xfs_bli_stale;
        bp->b_flags &= ~xbf_stale;
        bip->bli_format.blf_flags &= uint16_t(~xfs_blf_cancel);
    }
    // The caller has filled the contents, so even a buffer obtained without a read now counts as
    // valid.
    bp->b_flags |= xbf_uptodate;
    // The transaction's mark makes a cancel fatal, while the item's mark stops
    // xfslib_trans_release_buf from dropping the buffer.
    tp->t_flags |= xfs_trans_dirty;
    bip->bli_item.li_flags |= xfs_li_dirty;
}

void xfslib_trans_log_buf(xfs_trans *tp, xfs_buf *bp, unsigned first, unsigned last) {
    xfslib_trans_dirty_buf(tp, bp);
    xfs_buf_item_log(bp->b_log_item, first, last);
}

bool xfslib_trans_log_full_buf(xfs_trans *tp, xfs_buf *bp) {
    // Must be sampled before logging, which sets the same flag.
    bool was_dirty = bp->b_log_item->bli_item.li_flags & xfs_li_dirty;
    xfslib_trans_log_buf(tp, bp, 0, unsigned(xfs_buf_bytes(bp) - 1));
    return was_dirty;
}

// Drops the buffer's pending contents but keeps its item in the transaction. The item is marked
// dirty although nothing is to be written, so that a release does not remove it. The stale flag on
// the buffer also makes inode items skip their flush into it.
void xfslib_trans_invalidate_buf(xfs_trans *tp, xfs_buf *bp) {
    xfs_buf_log_item *bip = bp->b_log_item;
    if (bip->bli_flags & xfs_bli_stale) return;
    bp->b_flags &= ~xbf_dirty;
    bp->b_flags |= xbf_stale;
    bip->bli_item.li_flags |= xfs_li_dirty;
    bip->bli_flags &= ~xfs_bli_logged;
    bip->bli_flags |= xfs_bli_stale;
    bip->bli_format.blf_flags &= uint16_t(~xfs_blf_inode_buf);
    bip->bli_format.blf_flags |= xfs_blf_cancel;
    tp->t_flags |= xfs_trans_dirty;
}

void xfslib_trans_mark_inode_alloc_buf(xfs_trans *tp, xfs_buf *bp) {
    bp->b_log_item->bli_flags |= xfs_bli_inode_alloc_buf;
}
