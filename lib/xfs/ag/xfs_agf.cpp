// AGF and AGFL verifiers, the free-list consistency rule, reading the AGF
// into the per-AG record, logging AGF fields and taking blocks off or
// putting them on the circular AG free list. The imaging program reads these
// headers raw and then runs these checks itself, so a damaged header is
// skipped (its blocks stay used) rather than trusted.
#include <pthread.h>
#include <uuid/uuid.h>

#include "xfs_agf.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// AG header sectors pass through the buffer ops tables: the read hooks check the checksum and then
// the structure, and the write hooks check the structure, stamp the log position and renew the
// checksum. xfs_alloc_read_agf copies the AGF into the per-AG record once, after which the
// free-list functions must change header and record together. The free list is a ring of block
// numbers in the AGFL sector, while its first index, last index and count live in the AGF. Blocks
// leave at the first index and enter after the last.
constexpr size_t agf_crc_off = offsetof(xfs_agf, agf_crc);
constexpr size_t agfl_crc_off = offsetof(xfs_agfl, agfl_crc);

// Returns null when the length is acceptable. With a group attached, the AG number must match it
// and only the last AG may be short: for sb_agblocks 1000 and four AGs, a length of 600 passes for
// AG 3 alone. Without a group the position is not checked, so any AG may have a length from 64 up
// to sb_agblocks.
xfs_failaddr_t xfs_ag_check_length(xfs_buf *bp, uint32_t agno, uint32_t length) {
    const xfs_mount *mp = bp->b_mount;
    if (bp->b_group && agno != bp->b_group->xg_gno) return xfs_this_address;
    if (length == mp->m_sb.sb_agblocks) return nullptr;
    if (bp->b_group && agno != mp->m_sb.sb_agcount - 1) return xfs_this_address;
    if (length < 64 || length > mp->m_sb.sb_agblocks) return xfs_this_address;
    return nullptr;
}

bool xfs_agfl_needs_reset(const xfs_mount *mp, const xfs_agf *agf) {
    uint32_t f = agf->agf_flfirst.get(), l = agf->agf_fllast.get(), c = agf->agf_flcount.get();
    uint32_t n = xfs_agfl_entry_count(mp);
    // The range test comes first because the subtractions below are unsigned and need both indexes
    // inside the ring.
    if (f >= n || l >= n || c > n) return true;
    // Counts the entries the indexes span. In a ring of 119, first 3 and last 7 give 5, and first
    // 117 and last 2 wrap to 119 - 117 + 2 + 1 = 5. Equal indexes span one entry, so an empty list
    // is known only by its count and passes with any indexes in range.
    uint32_t live = c == 0 ? 0 : l >= f ? l - f + 1 : n - f + l + 1;
    return live != c;
}

static xfs_failaddr_t xfs_agf_verify_struct(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const xfs_agf *agf = static_cast<const xfs_agf *>(bp->b_addr);
    if (xfs_has_crc(mp)) {
        if (uuid_compare(agf->agf_uuid, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
        if (!xfs_log_check_lsn(mp, int64_t(agf->agf_lsn.get()))) return xfs_this_address;
    }
    // The magic is compared in its on-disk byte order, matching the converted values in the ops
    // tables.
    if (!xfs_verify_magic(bp, xfs_raw32(agf->agf_magicnum.raw))) return xfs_this_address;
    if (agf->agf_versionnum.get() != xfs_agf_version) return xfs_this_address;
    uint32_t length = agf->agf_length.get();
    xfs_failaddr_t fa = xfs_ag_check_length(bp, agf->agf_seqno.get(), length);
    if (fa) return fa;
    uint32_t n = xfs_agfl_entry_count(mp);
    // Each value is only bounded here. A count that disagrees with the indexes does not fail the
    // buffer; xfs_alloc_read_agf marks the AG as needing a free-list reset instead.
    if (agf->agf_flfirst.get() >= n || agf->agf_fllast.get() >= n || agf->agf_flcount.get() > n)
        return xfs_this_address;
    // The longest free extent cannot exceed the total free space, which cannot exceed the AG.
    if (agf->agf_freeblks.get() < agf->agf_longest.get() || agf->agf_freeblks.get() > length)
        return xfs_this_address;
    // Both free-space btrees have at least a root block, so a height of 0 is as wrong as one above
    // the mount's limit.
    for (int i = xfs_btnum_bno; i <= xfs_btnum_cnt; i++) {
        uint32_t lv = agf->agf_levels[i].get();
        if (lv < 1 || lv > mp->m_alloc_maxlevels) return xfs_this_address;
    }
    if (xfs_has(mp, xfs_feat_lazysbcount) && agf->agf_btreeblks.get() > length) return xfs_this_address;
    // The reverse-map and refcount fields mean something only with their features enabled, so they
    // are ignored otherwise.
    if (xfs_has(mp, xfs_feat_rmapbt)) {
        uint32_t lv = agf->agf_levels[xfs_btnum_rmap].get();
        if (agf->agf_rmap_blocks.get() > length || lv < 1 || lv > mp->m_rmap_maxlevels)
            return xfs_this_address;
    }
    if (xfs_has(mp, xfs_feat_reflink)) {
        uint32_t lv = agf->agf_refcount_level.get();
        if (agf->agf_refcount_blocks.get() > length || lv < 1 || lv > mp->m_refc_maxlevels)
            return xfs_this_address;
    }
    return nullptr;
}

static void xfs_agf_read_verify(xfs_buf *bp) {
    // Testing the checksum first reports damaged bytes as -EFSBADCRC, and keeps -EFSCORRUPTED for
    // contents that match their checksum but make no sense.
    if (xfs_has_crc(bp->b_mount) && !xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), agf_crc_off)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = xfs_agf_verify_struct(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

// An AGF that fails the check is reported and gets no new checksum, so bad contents are not sealed
// as valid.
static void xfs_agf_write_verify(xfs_buf *bp) {
    xfs_failaddr_t fa = xfs_agf_verify_struct(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    if (!xfs_has_crc(bp->b_mount)) return;
    xfs_agf *agf = static_cast<xfs_agf *>(bp->b_addr);
    // The log position lies inside the checksummed sector, so it must be set before the checksum
    // is computed. A buffer without a log item keeps the one it has.
    if (bp->b_log_item) agf->agf_lsn.set(uint64_t(bp->b_log_item->bli_item.li_lsn));
    xfs_update_cksum(bp->b_addr, xfs_buf_bytes(bp), agf_crc_off);
}

static xfs_failaddr_t xfs_agfl_verify_struct(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    // Without CRCs the sector is a bare array of block numbers with no header to check, so it is
    // accepted as it is.
    if (!xfs_has_crc(mp)) return nullptr;
    const xfs_agfl *agfl = static_cast<const xfs_agfl *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(agfl->agfl_magicnum.raw))) return xfs_this_address;
    if (uuid_compare(agfl->agfl_uuid, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
    if (bp->b_group && agfl->agfl_seqno.get() != bp->b_group->xg_gno) return xfs_this_address;
    const uint8_t *entries = static_cast<const uint8_t *>(bp->b_addr) + sizeof(xfs_agfl);
    uint32_t n = xfs_agfl_entry_count(mp);
    // Every slot is examined, not just the live ones, since the indexes are in another sector.
    // Unused slots may hold nullagblock.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t bno = get_be32(entries + 4 * i);
        if (bno != nullagblock && bno >= mp->m_sb.sb_agblocks) return xfs_this_address;
    }
    if (!xfs_log_check_lsn(mp, int64_t(agfl->agfl_lsn.get()))) return xfs_this_address;
    return nullptr;
}

static void xfs_agfl_read_verify(xfs_buf *bp) {
    if (!xfs_has_crc(bp->b_mount)) return;
    if (!xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), agfl_crc_off)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = xfs_agfl_verify_struct(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void xfs_agfl_write_verify(xfs_buf *bp) {
    if (!xfs_has_crc(bp->b_mount)) return;
    xfs_failaddr_t fa = xfs_agfl_verify_struct(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    xfs_agfl *agfl = static_cast<xfs_agfl *>(bp->b_addr);
    if (bp->b_log_item) agfl->agfl_lsn.set(uint64_t(bp->b_log_item->bli_item.li_lsn));
    xfs_update_cksum(bp->b_addr, xfs_buf_bytes(bp), agfl_crc_off);
}

const xfs_buf_ops xfs_agf_buf_ops = {
    "xfs_agf", {{xfs_magic32(xfs_agf_magic), xfs_magic32(xfs_agf_magic)}},
    xfs_agf_read_verify, xfs_agf_write_verify, xfs_agf_verify_struct,
};
const xfs_buf_ops xfs_agfl_buf_ops = {
    "xfs_agfl", {{xfs_magic32(xfs_agfl_magic), xfs_magic32(xfs_agfl_magic)}},
    xfs_agfl_read_verify, xfs_agfl_write_verify, xfs_agfl_verify_struct,
};

// The library's one lock for its shared counters.
static pthread_mutex_t allocbt_blks_lock = PTHREAD_MUTEX_INITIALIZER;

void xfs_allocbt_blks_add(xfs_mount *mp, int64_t delta) {
    pthread_mutex_lock(&allocbt_blks_lock);
    // The signed addition lets a negative delta lower the unsigned counter.
    mp->m_allocbt_blks = uint64_t(int64_t(mp->m_allocbt_blks) + delta);
    pthread_mutex_unlock(&allocbt_blks_lock);
}

int xfs_agf_read(xfs_perag *pag, xfs_trans *tp, int flags, xfs_buf **agfbpp) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_buf_map map{xfs_agf_daddr(mp, pag_agno(pag)), xfs_sector_bb(mp)};
    int error = xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &map, 1, flags, agfbpp, &xfs_agf_buf_ops);
    // Only corruption and checksum errors mark the group's health; other errors, such as a failed
    // read, are just returned.
    if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_group(&pag->pag_group, 2);
    return error;
}

int xfs_agfl_read(xfs_perag *pag, xfs_trans *tp, xfs_buf **agflbpp) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_buf_map map{xfs_agfl_daddr(mp, pag_agno(pag)), xfs_sector_bb(mp)};
    int error = xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &map, 1, 0, agflbpp, &xfs_agfl_buf_ops);
    if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_group(&pag->pag_group, 4);
    return error;
}

// Besides returning the buffer, this makes sure the per-AG record is filled. Passing null for
// agfbpp asks for the record alone, and the buffer is then released here.
int xfs_alloc_read_agf(xfs_perag *pag, xfs_trans *tp, int flags, xfs_buf **agfbpp) {
    xfs_buf *bp;
    int error = xfs_agf_read(pag, tp, 0, &bp);
    if (error) return error;
    // The record is loaded once. Later calls must not reload it, or the btree blocks below would
    // be added to the mount's total again.
    if (!(pag->pag_opstate & xfs_pagstate_agf_init)) {
        xfs_mount *mp = pag->pag_group.xg_mount;
        const xfs_agf *agf = static_cast<const xfs_agf *>(bp->b_addr);
        pag->pagf_freeblks = agf->agf_freeblks.get();
        pag->pagf_btreeblks = agf->agf_btreeblks.get();
        pag->pagf_flcount = agf->agf_flcount.get();
        pag->pagf_longest = agf->agf_longest.get();
        for (int i = 0; i < 3; i++) pag->pagf_levels[i] = uint8_t(agf->agf_levels[i].get());
        pag->pagf_refcount_level = uint8_t(agf->agf_refcount_level.get());
        if (xfs_agfl_needs_reset(mp, agf))
            pag->pag_opstate |= xfs_pagstate_agfl_needs_reset;
        else
            pag->pag_opstate &= ~xfs_pagstate_agfl_needs_reset;
        int64_t allocbt = int64_t(agf->agf_btreeblks.get());
        // agf_btreeblks leaves out root blocks but agf_rmap_blocks includes its root, hence the 1.
        // With 10 btree blocks and 4 reverse-map blocks, 10 - 3 = 7 belong to the free-space
        // btrees.
        if (xfs_has(mp, xfs_feat_rmapbt)) allocbt -= int64_t(agf->agf_rmap_blocks.get()) - 1;
        if (allocbt > 0) xfs_allocbt_blks_add(mp, allocbt);
        pag->pag_opstate |= xfs_pagstate_agf_init;
    }
    if (agfbpp)
        *agfbpp = bp;
    else
        xfslib_trans_release_buf(tp, bp);
    return 0;
}

// ---- AGF field logging and the free list ------------------------------------------

void xfs_agf_log_fields(xfs_trans *tp, xfs_buf *bp, uint32_t fields) {
    // One offset for each field bit, in bit order, plus the structure size so that the last field
    // has an end too. A new field needs its entry at the matching position and a higher count in
    // the call below.
    static const short offsets[] = {
        offsetof(xfs_agf, agf_magicnum),    offsetof(xfs_agf, agf_versionnum),
        offsetof(xfs_agf, agf_seqno),       offsetof(xfs_agf, agf_length),
        offsetof(xfs_agf, agf_roots),       offsetof(xfs_agf, agf_levels),
        offsetof(xfs_agf, agf_flfirst),     offsetof(xfs_agf, agf_fllast),
        offsetof(xfs_agf, agf_flcount),     offsetof(xfs_agf, agf_freeblks),
        offsetof(xfs_agf, agf_longest),     offsetof(xfs_agf, agf_btreeblks),
        offsetof(xfs_agf, agf_uuid),        offsetof(xfs_agf, agf_rmap_blocks),
        offsetof(xfs_agf, agf_refcount_blocks), offsetof(xfs_agf, agf_refcount_root),
        offsetof(xfs_agf, agf_refcount_level),  offsetof(xfs_agf, agf_spare64),
        sizeof(xfs_agf),
    };
    int first, last;
    // The result is one continuous range, so fields lying between two selected ones are logged as
    // well.
    xfs_btree_field_range(fields, offsets, 18, &first, &last);
    xfslib_trans_log_buf(tp, bp, unsigned(first), unsigned(last));
}

// The free-list entries of an AGFL sector (after the header with CRCs).
static uint8_t *agfl_entries(const xfs_mount *mp, xfs_buf *agflbp) {
    uint8_t *b = static_cast<uint8_t *>(agflbp->b_addr);
    return xfs_has_crc(mp) ? b + sizeof(xfs_agfl) : b;
}

// Takes the block at the first index. An empty list is no error: it returns 0 with nullagblock in
// *bnop, so callers must test the block as well as the return value.
int xfs_alloc_get_freelist(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, uint32_t *bnop, int btreeblk) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    if (agf->agf_flcount.get() == 0) {
        *bnop = nullagblock;
        return 0;
    }
    xfs_buf *agflbp;
    int error = xfs_agfl_read(pag, tp, &agflbp);
    if (error) return error;
    uint32_t first = agf->agf_flfirst.get();
    uint32_t bno = get_be32(agfl_entries(mp, agflbp) + 4 * size_t(first));
    // The entry is checked before the header or the record changes, so a bad block number leaves
    // the list as it was.
    if (bno >= pag->pag_group.xg_block_count || bno < pag->pag_group.xg_min_block) {
        xfslib_trans_release_buf(tp, agflbp);
        xfs_warn_corrupt(mp, true, "(!xfslib_verify_agbno(pag, bno))", "xfs_alloc_get_freelist", 3060);
        xfs_health_mark_group(&pag->pag_group, 2);
        return -EFSCORRUPTED;
    }
    first++;
    xfslib_trans_release_buf(tp, agflbp);
    // Wraps the ring: in one of 119 entries, index 118 is followed by 0.
    if (first == xfs_agfl_entry_count(mp)) first = 0;
    agf->agf_flfirst.set(first);
    agf->agf_flcount.set(agf->agf_flcount.get() - 1);
    pag->pagf_flcount--;
    uint32_t mask = xfs_agf_flfirst_bit | xfs_agf_flcount_bit;
    // A block meant for a btree moves from the free-list count to the btree count, so the sum used
    // for the free-block total stays the same.
    if (btreeblk) {
        agf->agf_btreeblks.set(agf->agf_btreeblks.get() + 1);
        pag->pagf_btreeblks++;
        mask |= xfs_agf_btreeblks_bit;
    }
    xfs_agf_log_fields(tp, agbp, mask);
    *bnop = bno;
    return 0;
}

int xfs_alloc_put_freelist(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, xfs_buf *agflbp, uint32_t bno,
                           int btreeblk) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    // A caller that already holds the AGFL buffer passes it in; otherwise it is read here, before
    // any count changes, so a failed read leaves the list intact.
    if (!agflbp) {
        int error = xfs_agfl_read(pag, tp, &agflbp);
        if (error) return error;
    }
    // The last index names the newest entry, so it advances before the block is stored. The ring
    // must have a vacant slot.
    uint32_t last = agf->agf_fllast.get() + 1;
    if (last == xfs_agfl_entry_count(mp)) last = 0;
    agf->agf_fllast.set(last);
    agf->agf_flcount.set(agf->agf_flcount.get() + 1);
    pag->pagf_flcount++;
    uint32_t mask = xfs_agf_fllast_bit | xfs_agf_flcount_bit;
    // The reverse of the move in xfs_alloc_get_freelist: a block coming back from a btree leaves
    // that count as it joins the free list.
    if (btreeblk) {
        agf->agf_btreeblks.set(agf->agf_btreeblks.get() - 1);
        pag->pagf_btreeblks--;
        mask |= xfs_agf_btreeblks_bit;
    }
    uint8_t *slot = agfl_entries(mp, agflbp) + 4 * size_t(last);
    put_be32(slot, bno);
    xfs_agf_log_fields(tp, agbp, mask);
    unsigned off = unsigned(slot - static_cast<uint8_t *>(agflbp->b_addr));
    // The range includes its last byte, so a slot at offset 44 logs bytes 44 to 47, exactly one
    // entry.
    xfslib_trans_log_buf(tp, agflbp, off, off + 3);
    return 0;
}

// Calls fn for each live entry, oldest first, and stops at the first nonzero result, which it
// returns. Both indexes must lie inside the ring for the walk to end.
int xfs_agfl_for_each(xfs_mount *mp, const xfs_agf *agf, xfs_buf *agflbp,
                      int (*fn)(xfs_mount *, uint32_t, void *), void *priv) {
    // The indexes cannot express an empty list, so without this test a stale entry would be passed
    // to fn.
    if (agf->agf_flcount.get() == 0) return 0;
    const uint8_t *entries = agfl_entries(mp, agflbp);
    uint32_t n = xfs_agfl_entry_count(mp);
    for (uint32_t i = agf->agf_flfirst.get();; i = i + 1 == n ? 0 : i + 1) {
        int error = fn(mp, get_be32(entries + 4 * size_t(i)), priv);
        if (error) return error;
        // Tested after the call so that the last entry is visited and a list of one works. From
        // 117 to 2 in a ring of 119, the walk visits 117, 118, 0, 1 and 2.
        if (i == agf->agf_fllast.get()) break;
    }
    return 0;
}
