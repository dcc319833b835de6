// Adding and removing names in a single-block directory, and the two ways
// into block form: from short form when an add no longer fits the inode,
// and from leaf form when removals leave one data block whose free tail can
// take the leaf table. A block whose table has stale entries is compacted
// down to one stale entry when that makes the room an add needs.
#include <cstdlib>

#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Adding a name first picks an unused region without changing the block, then makes a table slot
// by reusing a stale one or growing the table by 8 bytes, and last writes the entry. Removing one
// frees its region and leaves its slot stale. Both pass needlog and needscan through the
// free-space calls: a requested rescan must run before the next region is taken, and the header is
// logged at the end. Since the table's start follows from the count in the tail, a new count is
// stored before the table is addressed again. Removal and the move from leaf form both finish by
// trying short form.
static uint8_t *table_start(const xfs_da_geo *geo, uint8_t *hdr) {
    return reinterpret_cast<uint8_t *>(xfs_dir_block_leaf(geo, hdr));
}

// count includes the stale entries. Changing it moves the table's start, so a table pointer taken
// earlier no longer matches slot 0.
static void set_tail(const xfs_da_geo *geo, uint8_t *hdr, uint32_t count, uint32_t stale) {
    put_be32(hdr + geo->blksize - 8, count);
    put_be32(hdr + geo->blksize - 4, stale);
}

// The region that ends right where the leaf table starts: its offset.
static uint8_t *entry_before_table(const xfs_da_geo *geo, uint8_t *hdr) {
    // The two bytes before the table are the closing tag of whatever ends there. That may be a
    // live entry, so the caller has to test for the free tag.
    return hdr + get_be16(table_start(geo, hdr) - 2);
}

static void rescan(xfs_da_op_args *args, uint8_t *hdr, bool *needlog, bool *needscan) {
    if (*needscan) xfs_dir_data_freescan(args->dp->i_mount, hdr, needlog);
    *needscan = false;
}

int xfs_dir_block_addname(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_trans *tp = args->trans;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_buf *bp;
    int error = xfs_dir_block_read(tp, dp, args->owner, &bp);
    if (error) return error;
    uint32_t len = uint32_t(xfs_dir2_data_entsize(mp, args->name_len));
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    int count = int(xfs_dir_block_tail_count(hdr, geo->blksize));
    int stale = int(xfs_dir_block_tail_stale(hdr, geo->blksize));
    uint8_t *enddup = entry_before_table(geo, hdr);
    bool enddup_free = get_be16(enddup) == xfs_dir2_data_freetag;
    uint8_t *dup = nullptr;
    bool compact = false;
    if (stale) {
        // With a stale slot to reuse the table need not grow, so the longest region alone decides
        // whether the entry fits.
        if (bf[0].length.get() >= len) {
            dup = hdr + bf[0].offset.get();
        } else {
            compact = true;
            // Compaction gives back all stale slots but one, 8 bytes each. With 5 stale slots that
            // is 32 bytes, and an unused 24-byte region just before the table raises the room to
            // 56.
            uint32_t room = uint32_t(stale - 1) * 8;
            if (enddup_free) {
                dup = enddup;
                room += get_be16(enddup + 2);
            } else {
                // Nothing unused lies before the table, so the space gained will begin where the
                // table begins now.
                dup = table_start(geo, hdr);
            }
            if (room < len) dup = nullptr;
        }
    } else if (enddup_free) {
        // With no stale slot the table must take 8 bytes from the region before it. If that is
        // also the longest region it has to hold both, so a 24-byte entry needs 32 bytes there;
        // failing that, the second longest may take the entry. When a live entry touches the
        // table, the table cannot grow and dup stays null however much is free elsewhere.
        if (bf[0].offset.get() == uint32_t(enddup - hdr)) {
            if (bf[0].length.get() >= len + 8)
                dup = enddup;
            else if (bf[1].length.get() >= len)
                dup = hdr + bf[1].offset.get();
        } else if (bf[0].length.get() >= len) {
            dup = hdr + bf[0].offset.get();
        }
    }
    // A trial run answers here, before anything in the block has changed.
    if (args->op_flags & xfs_da_op_justcheck) {
        xfslib_trans_release_buf(tp, bp);
        return dup ? 0 : -ENOSPC;
    }
    if (!dup) {
        // A total of zero rules out the move to leaf form, so the add fails with the block
        // unchanged.
        if (!args->total) return -ENOSPC;
        error = xfs_dir_block_to_leaf(args, bp);
        if (error) return error;
        return xfs_dir_leaf_addname(args);
    }
    bool needlog = false, needscan = false;
    // The range of slots to log starts out empty, with low above high, so the minimum and maximum
    // taken below work whether or not compaction moved anything.
    int lfloglow = count, lfloghigh = -1;
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, hdr);
    if (compact) {
        // Keep every live entry and the highest stale one, packed toward the tail.
        int to = count - 1, keptstale = -1;
        // Going from the end down copies each entry before its own slot is overwritten. With slots
        // live, stale, live, stale, slots 3 and 2 stay, slot 1 is dropped and slot 0 moves to 1.
        for (int from = count - 1; from >= 0; from--) {
            if (blp[from].address.get() == xfs_dir2_null_dataptr) {
                if (keptstale >= 0) continue;
                keptstale = to;
            }
            if (from < to) {
                blp[to] = blp[from];
                lfloglow = to < lfloglow ? to : lfloglow;
                lfloghigh = to > lfloghigh ? to : lfloghigh;
            }
            to--;
        }
        int dropped = stale - 1;
        uint32_t oldstart = uint32_t(reinterpret_cast<uint8_t *>(blp) - hdr);
        count -= dropped;
        stale = 1;
        // The smaller count has to be stored before the space is freed and rescanned: the data
        // area's end is derived from it, and with the old count a scan would stop short of the
        // freed slots.
        set_tail(geo, hdr, uint32_t(count), uint32_t(stale));
        // The freed slots merge with the region before them if that is unused and otherwise form a
        // region of their own. Either way the result starts at dup.
        xfs_dir_data_make_free(args, bp, oldstart, uint32_t(dropped) * 8, &needlog, &needscan);
        rescan(args, hdr, &needlog, &needscan);
        // Indexes now count from the new start of the table, so a slot that was number 1 before
        // one slot was dropped is number 0.
        lfloglow -= dropped;
        lfloghigh -= dropped;
        blp = xfs_dir_block_leaf(geo, hdr);
    }
    // The last entry whose hash is below the new one (-1 when none).
    int mid = -1;
    // The search may stop on an equal hash or next to the gap, and the step back after it settles
    // the position. With hashes 5, 9, 9, 12 and a new 9, it stops at index 1 and steps back to 0,
    // so the new entry goes ahead of its equals.
    for (int low = 0, high = count - 1; low <= high;) {
        mid = (low + high) >> 1;
        uint32_t h = blp[mid].hashval.get();
        if (h == args->hashval) break;
        if (h < args->hashval)
            low = mid + 1;
        else
            high = mid - 1;
    }
    while (mid >= 0 && blp[mid].hashval.get() >= args->hashval) mid--;
    if (!stale) {
        // The table grows by one entry into the unused region before it.
        error = xfslib_dir2_data_use_free(args, bp, enddup, uint32_t(reinterpret_cast<uint8_t *>(blp) - hdr) - 8, 8,
                                          &needlog, &needscan);
        if (error) return error;
        count++;
        // Stored before the rescan, which takes the end of the data area from this count.
        set_tail(geo, hdr, uint32_t(count), 0);
        rescan(args, hdr, &needlog, &needscan);
        // Slot 0 is now the added one, so old index mid becomes mid + 1. Entries with lower hashes
        // slide down by one and open the slot at mid; if there are none, the new entry takes slot
        // 0. Slots above mid keep their contents and need no logging.
        blp--;
        mid++;
        if (mid) memmove(&blp[0], &blp[1], size_t(mid) * sizeof(*blp));
        lfloglow = 0;
        lfloghigh = mid;
    } else {
        int lowstale, highstale;
        for (lowstale = mid; lowstale >= 0 && blp[lowstale].address.get() != xfs_dir2_null_dataptr; lowstale--) {
        }
        // Looks upward only while that could still beat the distance to the stale slot found
        // below.
        for (highstale = mid + 1; highstale < count && blp[highstale].address.get() != xfs_dir2_null_dataptr &&
                                  (lowstale < 0 || mid - lowstale > highstale - mid);
             highstale++) {
        }
        // The nearer stale slot is reused, so fewer entries move and get logged, and a tie goes to
        // the lower one. With mid 4 and stale slots 2 and 6, slots 3 and 4 move down to 2 and 3
        // and the new entry takes slot 4.
        if (lowstale >= 0 && (highstale == count || mid - lowstale <= highstale - mid)) {
            if (mid - lowstale) memmove(&blp[lowstale], &blp[lowstale + 1], size_t(mid - lowstale) * sizeof(*blp));
            lfloglow = lowstale < lfloglow ? lowstale : lfloglow;
            lfloghigh = mid > lfloghigh ? mid : lfloghigh;
        } else {
            // Entries between the insertion point and the stale slot move up by one, over the
            // stale slot, which frees the slot just after the old mid.
            mid++;
            if (highstale - mid) memmove(&blp[mid + 1], &blp[mid], size_t(highstale - mid) * sizeof(*blp));
            lfloglow = mid < lfloglow ? mid : lfloglow;
            lfloghigh = highstale > lfloghigh ? highstale : lfloghigh;
        }
        stale--;
        set_tail(geo, hdr, uint32_t(count), uint32_t(stale));
    }
    uint32_t dup_off = uint32_t(dup - hdr);
    blp[mid].hashval.set(args->hashval);
    blp[mid].address.set(xfs_dir2_db_off_to_dataptr(geo, geo->datablk, dup_off));
    xfs_dir_block_log_leaf(tp, bp, lfloglow, lfloghigh);
    // Must come before the entry is written, because the call checks the free tag that the entry
    // overwrites. If dup also gave 8 bytes to the table, its header already shows the shorter
    // length.
    error = xfslib_dir2_data_use_free(args, bp, dup, dup_off, len, &needlog, &needscan);
    if (error) return error;
    uint8_t *dep = hdr + dup_off;
    xfs_dir_data_put_entry(mp, hdr, dep, args->inumber, args->name, args->name_len, args->filetype);
    rescan(args, hdr, &needlog, &needscan);
    if (needlog) xfs_dir_data_log_header(args, bp);
    xfs_dir_block_log_tail(tp, bp);
    xfs_dir_data_log_entry(args, bp, dep);
    return 0;
}

// Converts to short form when what is left fits in the inode.
static int maybe_to_sf(xfs_da_op_args *args, xfs_buf *bp) {
    xfs_dir_sf_hdr sfh;
    int size = xfs_dir_block_sf_size(args->dp, static_cast<uint8_t *>(bp->b_addr), &sfh);
    if (size > xfs_dir_sf_room(args->dp)) return 0;
    return xfs_dir_block_to_sf(args, bp, size, &sfh);
}

int xfs_dir_block_removename(xfs_da_op_args *args) {
    xfs_buf *bp;
    int ent;
    int error = xfs_dir_block_lookup_int(args, &bp, &ent);
    if (error) return error;
    const xfs_da_geo *geo = args->geo;
    xfs_mount *mp = args->dp->i_mount;
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, hdr);
    // Taken now because the address is set to null further down, and it is the only link from the
    // table to the data entry.
    uint32_t off = xfs_dir2_dataptr_to_off(geo, blp[ent].address.get());
    bool needlog = false, needscan = false;
    xfs_dir_data_make_free(args, bp, off, uint32_t(xfs_dir2_data_entsize(mp, hdr[off + xfs_dir2_data_namelen_off])),
                           &needlog, &needscan);
    set_tail(geo, hdr, xfs_dir_block_tail_count(hdr, geo->blksize), xfs_dir_block_tail_stale(hdr, geo->blksize) + 1);
    xfs_dir_block_log_tail(args->trans, bp);
    // The slot keeps its hash and place, so the count and sort order hold and a later add can
    // reuse it.
    blp[ent].address.set(xfs_dir2_null_dataptr);
    xfs_dir_block_log_leaf(args->trans, bp, ent, ent);
    rescan(args, hdr, &needlog, &needscan);
    if (needlog) xfs_dir_data_log_header(args, bp);
    return maybe_to_sf(args, bp);
}

int xfs_dir_leaf_to_block(xfs_da_op_args *args, xfs_buf *lbp, xfs_buf *dbp) {
    xfs_inode *dp = args->dp;
    xfs_trans *tp = args->trans;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    uint8_t *leaf = static_cast<uint8_t *>(lbp->b_addr);
    // Trailing empty data blocks go first; any other block keeps leaf form.
    while (dp->i_disk_size > int64_t(geo->blksize)) {
        uint32_t bestcount = xfs_dir_leaf_bestcount(geo, leaf);
        xfs_be16 *bests = xfs_dir_leaf_bests(geo, leaf);
        // A data block is empty when its longest unused region spans everything after the header;
        // with 4096-byte blocks and entries from byte 64 that is 4032 bytes. Returning 0 means the
        // directory simply stays in leaf form.
        if (bestcount == 0 || bests[bestcount - 1].get() != geo->blksize - geo->dataentryoffset) return 0;
        int error = xfs_dir_leaf_trim_data(args, lbp, bestcount - 1);
        if (error) return error;
    }
    if (!dbp) {
        int error = xfs_dir_data_read(tp, dp, args->owner, geo->datablk, 0, &dbp);
        if (error) return error;
    }
    xfs_dir_leaf_ichdr lhdr;
    xfs_dir_leaf_hdr_from_disk(mp, &lhdr, leaf);
    uint8_t *hdr = static_cast<uint8_t *>(dbp->b_addr);
    // The last two bytes of a data block are the tag of whatever ends there, which leads to the
    // start of that region or entry.
    uint8_t *dup = hdr + get_be16(hdr + geo->blksize - 2);
    uint32_t live = uint32_t(lhdr.count - lhdr.stale);
    // Stale leaf entries are left behind: 10 entries with 3 stale need 7 * 8 bytes plus the 8-byte
    // tail, 64 in all. If the block's closing region is smaller than that, the data block is left
    // as it is.
    uint32_t size = live * 8 + 8;
    if (get_be16(dup) != xfs_dir2_data_freetag || get_be16(dup + 2) < size) return 0;
    xfs_dir_block_init(args, dbp);
    // Starts true because the header's magic has just changed.
    bool needlog = true, needscan = false;
    int error = xfslib_dir2_data_use_free(args, dbp, dup, geo->blksize - size, size, &needlog, &needscan);
    if (error) return error;
    set_tail(geo, hdr, live, 0);
    xfs_dir_block_log_tail(tp, dbp);
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, hdr);
    int to = 0;
    // The leaf's entries are in hash order already, so copying them in sequence and skipping stale
    // ones gives a sorted table.
    for (int from = 0; from < lhdr.count; from++) {
        if (lhdr.ents[from].address.get() == xfs_dir2_null_dataptr) continue;
        blp[to++] = lhdr.ents[from];
    }
    if (to) xfs_dir_block_log_leaf(tp, dbp, 0, to - 1);
    rescan(args, hdr, &needlog, &needscan);
    if (needlog) xfs_dir_data_log_header(args, dbp);
    error = xfs_da_shrink(args, geo->leafblk, lbp);
    if (error) return error;
    return maybe_to_sf(args, dbp);
}

// Builds the block from a copy of the inline data: the dot entries go first, then each name goes
// to the offset short form had kept for it, gaps between them become unused regions, and the table
// is sorted once full.
int xfs_dir_sf_to_block(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_trans *tp = args->trans;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    int oldsize = int(dp->i_df.if_bytes);
    // The copy is needed because the fork holding these bytes is emptied next. It is freed on all
    // paths out of this function.
    uint8_t *sfp = static_cast<uint8_t *>(xfs_malloc(size_t(oldsize), 0));
    memcpy(sfp, dp->i_df.if_data, size_t(oldsize));
    xfs_ifork_resize_local(dp, -oldsize, xfs_data_fork);
    xfs_bmap_fork_reset_empty(tp, dp, xfs_data_fork);
    dp->i_disk_size = 0;

    uint32_t blkno;
    xfs_buf *bp;
    int error = xfs_dir_grow(args, xfs_dir_data_space, &blkno);
    if (!error) error = xfs_dir_data_init(args, blkno, &bp);
    if (error) {
        free(sfp);
        return error;
    }
    xfs_dir_block_init(args, bp);
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    // The stored count leaves out "." and "..", which get real entries here. Three names make 5
    // slots, so the table and tail take 48 bytes.
    int n = sfp[0] + 2;
    uint32_t tablesize = uint32_t(n) * 8 + 8;
    uint32_t endoffset = geo->blksize - tablesize;
    uint8_t *dup = hdr + geo->dataentryoffset;
    bool needlog = false, needscan = false;
    // Takes the table and tail off the block's end, then the whole remainder, which leaves the
    // best-free table empty. The loop below enters the real gaps one by one.
    error = xfslib_dir2_data_use_free(args, bp, dup, endoffset, tablesize, &needlog, &needscan);
    if (!error) {
        set_tail(geo, hdr, uint32_t(n), 0);
        error = xfslib_dir2_data_use_free(args, bp, dup, uint32_t(geo->dataentryoffset), get_be16(dup + 2), &needlog,
                                          &needscan);
    }
    if (error) {
        free(sfp);
        return error;
    }
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, hdr);
    uint32_t off = uint32_t(geo->dataentryoffset);
    uint8_t *dep = hdr + off;
    xfs_dir_data_put_entry(mp, hdr, dep, args->owner, reinterpret_cast<const uint8_t *>("."), 1, 2);
    xfs_dir_data_log_entry(args, bp, dep);
    blp[0].hashval.set(xfs_dot_hash);
    blp[0].address.set(xfs_dir2_db_off_to_dataptr(geo, geo->datablk, off));
    off += uint32_t(xfs_dir2_data_entsize(mp, 1));
    dep = hdr + off;
    xfs_dir_data_put_entry(mp, hdr, dep, xfs_dir_sf_get_parent(sfp), reinterpret_cast<const uint8_t *>(".."), 2, 2);
    xfs_dir_data_log_entry(args, bp, dep);
    blp[1].hashval.set(xfs_dotdot_hash);
    blp[1].address.set(xfs_dir2_db_off_to_dataptr(geo, geo->datablk, off));
    off = geo->datafirstoffset;
    uint8_t *sfep = xfs_dir_sf_first_entry(sfp);
    for (int i = 0;;) {
        // A turn fills a gap or places an entry. After a gap, the same entry comes round again
        // with off equal to its offset. Once the names run out, the table's start serves as the
        // next offset, so the space left before it becomes an unused region as well.
        uint32_t newoffset = i == sfp[0] ? endoffset : get_be16(sfep + 1);
        if (off < newoffset) {
            uint8_t *gap = hdr + off;
            xfs_dir_data_put_unused(hdr, gap, newoffset - off);
            xfs_dir_data_log_unused(args, bp, gap);
            xfs_dir_bestfree_insert(hdr, bf, gap, &needlog);
            off = newoffset;
            continue;
        }
        if (i++ == sfp[0]) break;
        dep = hdr + newoffset;
        xfs_dir_data_put_entry(mp, hdr, dep, xfs_dir_sf_get_ino(mp, sfp, sfep), sfep + 3, sfep[0],
                               xfs_dir_sf_get_ftype(mp, sfep));
        xfs_dir_data_log_entry(args, bp, dep);
        // i was already raised by the loop's exit test, so the first name lands in slot 2, after
        // the two dot entries.
        blp[1 + i].hashval.set(xfs_dir_name_hash(mp, sfep + 3, sfep[0]));
        blp[1 + i].address.set(xfs_dir2_db_off_to_dataptr(geo, geo->datablk, newoffset));
        off = newoffset + uint32_t(xfs_dir2_data_entsize(mp, sfep[0]));
        sfep = xfs_dir_sf_next_entry(mp, sfp, sfep);
    }
    free(sfp);
    // The slots were filled in block order, while lookups search by hash. The order among equal
    // hashes does not matter, as a lookup walks the whole run.
    qsort(blp, size_t(n), sizeof(*blp), xfs_dir_block_hash_compare);
    xfs_dir_block_log_leaf(tp, bp, 0, n - 1);
    xfs_dir_block_log_tail(tp, bp);
    if (needlog) xfs_dir_data_log_header(args, bp);
    return 0;
}
