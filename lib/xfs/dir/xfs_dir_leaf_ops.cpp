// Leaf-form directories: data blocks indexed by one leaf1 block, whose
// tail records the longest free region of every data block. Adding,
// looking up, removing and replacing names; the step up from block form,
// the steps back to block form (trailing empty data blocks trimmed first)
// and from node form when a single leaf and free block remain.
#include "base/xfs_report.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Adding, looking up, replacing and removing start from the leaf: the name's hash picks a run of
// entries with that hash, and an entry's address gives the data block and byte offset of a name.
// Entries grow up from the leaf header while the best-free array ends at the tail and grows down,
// so both share one gap and the array's start moves when its count changes. Adding and removing
// copy a data block's first best-free length into its slot. Removal and the step down from node
// form normally finish by offering the leaf to xfs_dir_leaf_to_block.
static void set_bestcount_and_log(xfs_da_op_args *args, xfs_buf *lbp, uint32_t count) {
    xfs_dir_leaf_set_bestcount(args->geo, lbp->b_addr, count);
    xfs_dir_leaf_log_tail(args, lbp);
    if (count) xfs_dir_leaf_log_bests(args->geo, args->trans, lbp, 0, int(count) - 1);
}

// Turns the only block of a block-form directory into data block 0 and moves its entry table into
// a newly grown leaf. Entries keep their order and stale ones are copied too, so the stale count
// taken from the tail stays right.
int xfs_dir_block_to_leaf(xfs_da_op_args *args, xfs_buf *dbp) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    uint32_t blkno;
    int error = xfs_da_grow(args, &blkno);
    if (error) return error;
    xfs_buf *lbp;
    error = xfs_dir_leaf_get_buf(args, xfs_dir2_da_to_db(geo, blkno), &lbp, xfs_dir2_leaf1_magic);
    if (error) return error;
    uint8_t *hdr = static_cast<uint8_t *>(dbp->b_addr);
    uint32_t count = xfs_dir_block_tail_count(hdr, geo->blksize);
    uint32_t stale = xfs_dir_block_tail_stale(hdr, geo->blksize);
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, hdr);
    xfs_dir_leaf_ichdr lhdr;
    xfs_dir_leaf_hdr_from_disk(mp, &lhdr, lbp->b_addr);
    lhdr.count = uint16_t(count);
    lhdr.stale = uint16_t(stale);
    xfs_dir_leaf_hdr_to_disk(mp, lbp->b_addr, &lhdr);
    xfs_dir_leaf_log_header(args, lbp);
    // The entries have to be copied before the region they occupy is freed below, because freeing
    // writes into that space.
    memcpy(lhdr.ents, blp, count * sizeof(*blp));
    if (count) xfs_dir_leaf_log_ents(args, &lhdr, lbp, 0, int(count) - 1);
    bool needlog = true, needscan = false;
    uint32_t tstart = uint32_t(reinterpret_cast<uint8_t *>(blp) - hdr);
    xfs_dir_data_make_free(args, dbp, tstart, geo->blksize - tstart, &needlog, &needscan);
    // The magic keeps its generation: a dir2 block becomes dir2 data, anything else dir3 data. The
    // buffer ops change with it, so the block is verified as a data block from here on.
    put_be32(hdr, get_be32(hdr) == xfs_dir2_block_magic ? xfs_dir2_data_magic : xfs_dir3_data_magic);
    dbp->b_ops = &xfs_dir3_data_buf_ops;
    if (needscan) xfs_dir_data_freescan(mp, hdr, &needlog);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    // The count comes first because the position of the best-free array is derived from it. The
    // length stored next is read after the rescan, when the table is final.
    xfs_dir_leaf_set_bestcount(geo, lbp->b_addr, 1);
    xfs_dir_leaf_bests(geo, lbp->b_addr)[0] = bf[0].length;
    if (needlog) xfs_dir_data_log_header(args, dbp);
    set_bestcount_and_log(args, lbp, 1);
    return 0;
}

// Works in three phases: choose a data block, make sure the leaf has room, then change things. A
// justcheck call returns before the first change, which is why compaction is only noted as a flag
// at first.
int xfs_dir_leaf_addname(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_trans *tp = args->trans;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_buf *lbp;
    int error = xfs_dir_leaf1_read(tp, dp, args->owner, geo->leafblk, &lbp);
    if (error) return error;
    int index = xfs_dir_leaf_search_hash(args, lbp);
    uint8_t *leaf = static_cast<uint8_t *>(lbp->b_addr);
    xfs_dir_leaf_ichdr lhdr;
    xfs_dir_leaf_hdr_from_disk(mp, &lhdr, leaf);
    uint32_t bestcount = xfs_dir_leaf_bestcount(geo, leaf);
    xfs_be16 *bests = xfs_dir_leaf_bests(geo, leaf);
    uint32_t length = uint32_t(xfs_dir2_data_entsize(mp, args->name_len));

    // A block that already holds a name with this hash is preferred, so names that collide tend to
    // share a data block and a lookup reads fewer of them.
    int64_t use_block = -1;
    for (int i = index; i < lhdr.count && lhdr.ents[i].hashval.get() == args->hashval; i++) {
        uint32_t addr = lhdr.ents[i].address.get();
        if (addr == xfs_dir2_null_dataptr) continue;
        uint32_t db = xfs_dir2_dataptr_to_db(geo, addr);
        if (bests[db].get() != xfs_dir2_null_best && bests[db].get() >= length) {
            use_block = db;
            break;
        }
    }
    if (use_block == -1) {
        int64_t hole = -1;
        for (uint32_t i = 0; i < bestcount; i++) {
            if (bests[i].get() == xfs_dir2_null_best) {
                if (hole == -1) hole = i;
                continue;
            }
            if (bests[i].get() >= length) {
                use_block = i;
                break;
            }
        }
        if (use_block == -1) use_block = hole;
    }
    // A new entry takes 8 bytes unless a stale one can be reused, and a new best-free slot takes
    // 2. With no stale entry and no usable block or hole that makes 10 bytes. A hole already has
    // its slot, so it adds nothing here; only afterwards is it turned back into "no block", since
    // its data block must still be allocated.
    int needbytes = (lhdr.stale ? 0 : 8) + (use_block == -1 ? 2 : 0);
    if (use_block != -1 && bests[use_block].get() == xfs_dir2_null_best) use_block = -1;
    int64_t room = int64_t(reinterpret_cast<uint8_t *>(bests) - reinterpret_cast<uint8_t *>(&lhdr.ents[lhdr.count]));
    bool compact = false;
    if (room < needbytes) {
        // Compaction keeps one stale entry for the new name, so it frees 8 bytes for each stale
        // entry beyond the first: three stale entries give 16 bytes. With one or none it gains
        // nothing, and the directory must go to node form.
        if (lhdr.stale > 1) {
            compact = true;
        } else {
            if ((args->op_flags & xfs_da_op_justcheck) || !args->total) {
                xfslib_trans_release_buf(tp, lbp);
                return -ENOSPC;
            }
            error = xfs_dir_leaf_to_node(args, lbp);
            if (error) return error;
            return xfs_dir_node_addname(args);
        }
    }
    if (args->op_flags & xfs_da_op_justcheck) {
        xfslib_trans_release_buf(tp, lbp);
        return use_block == -1 ? -ENOSPC : 0;
    }
    // A zero total means no blocks are reserved for this operation, so the name can only go into a
    // data block that exists already.
    if (!args->total && use_block == -1) {
        xfslib_trans_release_buf(tp, lbp);
        return -ENOSPC;
    }
    int lowstale = 0, highstale = 0, lfloglow = 0, lfloghigh = 0;
    if (compact) {
        xfs_dir_leaf_compact_keep_one(&lhdr, lhdr.ents, &index, &lowstale, &highstale, &lfloglow, &lfloghigh);
    } else if (lhdr.stale) {
        // Low above high is an empty log range, which xfs_dir_leaf_find_entry receives by pointer
        // and can widen to the entries it touches.
        lfloglow = lhdr.count;
        lfloghigh = -1;
    }
    xfs_buf *dbp;
    bool grown = false;
    if (use_block == -1) {
        uint32_t db;
        error = xfs_dir_grow(args, xfs_dir_data_space, &db);
        if (!error && db > bestcount) {
            // The data space maps blocks the best-free table does not describe.
            xfslib_buf_mark_corrupt(lbp, xfs_this_address);
            error = -EFSCORRUPTED;
        }
        if (!error) error = xfs_dir_data_init(args, db, &dbp);
        if (error) {
            xfslib_trans_release_buf(tp, lbp);
            return error;
        }
        use_block = db;
        if (db == bestcount) {
            // The array is anchored at its end, so appending a slot means sliding the old values
            // down by one. The slide uses the old start; the pointer is fetched again once the
            // larger count is stored.
            memmove(bests - 1, bests, bestcount * sizeof(*bests));
            bestcount++;
            xfs_dir_leaf_set_bestcount(geo, leaf, bestcount);
            bests = xfs_dir_leaf_bests(geo, leaf);
            xfs_dir_leaf_log_tail(args, lbp);
            xfs_dir_leaf_log_bests(geo, tp, lbp, 0, int(bestcount) - 1);
        } else {
            xfs_dir_leaf_log_bests(geo, tp, lbp, int(db), int(db));
        }
        // The slot was logged just before this store. That works because logging marks a byte
        // range whose contents are picked up at commit, and it is why the later update skips
        // logging when the block is new.
        bests[db] = xfs_dir_data_bestfree(mp, dbp->b_addr)[0].length;
        grown = true;
    } else {
        error = xfs_dir_data_read(tp, dp, args->owner, xfs_dir2_db_to_da(geo, uint32_t(use_block)), 0, &dbp);
        if (error) {
            xfslib_trans_release_buf(tp, lbp);
            return error;
        }
    }
    uint8_t *hdr = static_cast<uint8_t *>(dbp->b_addr);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    // The entry goes at the start of the longest free region. The offset is saved first because
    // using the space changes the best-free table.
    uint32_t dup_off = bf[0].offset.get();
    bool needlog = false, needscan = false;
    error = xfslib_dir2_data_use_free(args, dbp, hdr + dup_off, dup_off, length, &needlog, &needscan);
    if (error) {
        xfslib_trans_release_buf(tp, lbp);
        return error;
    }
    uint8_t *dep = hdr + dup_off;
    xfs_dir_data_put_entry(mp, hdr, dep, args->inumber, args->name, args->name_len, args->filetype);
    // The rescan walks the block's entries, so the new one must be fully written before it.
    if (needscan) xfs_dir_data_freescan(mp, hdr, &needlog);
    if (needlog) xfs_dir_data_log_header(args, dbp);
    xfs_dir_data_log_entry(args, dbp, dep);
    if (bests[use_block].get() != bf[0].length.get()) {
        bests[use_block] = bf[0].length;
        if (!grown) xfs_dir_leaf_log_bests(geo, tp, lbp, int(use_block), int(use_block));
    }
    xfs_dir2_leaf_entry *lep =
        xfs_dir_leaf_find_entry(&lhdr, lhdr.ents, index, compact, lowstale, highstale, &lfloglow, &lfloghigh);
    lep->hashval.set(args->hashval);
    lep->address.set(xfs_dir2_db_off_to_dataptr(geo, uint32_t(use_block), dup_off));
    xfs_dir_leaf_hdr_to_disk(mp, leaf, &lhdr);
    xfs_dir_leaf_log_header(args, lbp);
    xfs_dir_leaf_log_ents(args, &lhdr, lbp, lfloglow, lfloghigh);
    return 0;
}

// On success both the leaf and the data block holding the match stay held, and the caller has to
// log or release them. On failure neither is left held. Only args->cmp_result is written in args,
// so args->inumber survives the search.
int xfs_dir_leaf_lookup_int(xfs_da_op_args *args, xfs_buf **lbpp, int *indexp, xfs_buf **dbpp) {
    xfs_inode *dp = args->dp;
    xfs_trans *tp = args->trans;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_buf *lbp;
    int error = xfs_dir_leaf1_read(tp, dp, args->owner, geo->leafblk, &lbp);
    if (error) return error;
    xfs_dir_leaf_ichdr lhdr;
    xfs_dir_leaf_hdr_from_disk(mp, &lhdr, lbp->b_addr);
    xfs_buf *dbp = nullptr;
    int64_t curdb = -1, cidb = -1;
    for (int index = xfs_dir_leaf_search_hash(args, lbp);
         index < lhdr.count && lhdr.ents[index].hashval.get() == args->hashval; index++) {
        uint32_t addr = lhdr.ents[index].address.get();
        if (addr == xfs_dir2_null_dataptr) continue;
        uint32_t newdb = xfs_dir2_dataptr_to_db(geo, addr);
        if (int64_t(newdb) != curdb) {
            if (dbp) xfslib_trans_release_buf(tp, dbp);
            dbp = nullptr;
            error = xfs_dir_data_read(tp, dp, args->owner, xfs_dir2_db_to_da(geo, newdb), 0, &dbp);
            if (error) {
                xfslib_trans_release_buf(tp, lbp);
                return error;
            }
            curdb = newdb;
        }
        uint8_t *hdr = static_cast<uint8_t *>(dbp->b_addr);
        // The leaf's address is not taken on faith: it must land on the start of an entry in the
        // data block, or the leaf is marked corrupt.
        int off = xfs_dir_data_entry_at(mp, hdr, xfs_dir_data_end_offset(geo, hdr), xfs_dir2_dataptr_to_off(geo, addr));
        if (off < 0) {
            xfslib_buf_mark_corrupt(lbp, xfs_this_address);
            xfslib_trans_release_buf(tp, dbp);
            xfslib_trans_release_buf(tp, lbp);
            return -EFSCORRUPTED;
        }
        const uint8_t *dep = hdr + off;
        xfs_dacmp cmp = xfs_dir_name_compare(mp, args->name, args->name_len, dep + xfs_dir2_data_name_off,
                                             dep[xfs_dir2_data_namelen_off]);
        // The first case-insensitive match is remembered and later ones of the same kind are
        // skipped, while the loop goes on in case an exact match follows. An exact match ends the
        // search at once.
        if (cmp != xfs_cmp_different && cmp != args->cmp_result) {
            args->cmp_result = cmp;
            *indexp = index;
            if (cmp == xfs_cmp_exact) {
                *lbpp = lbp;
                *dbpp = dbp;
                return 0;
            }
            cidb = curdb;
        }
    }
    if (args->cmp_result == xfs_cmp_case) {
        // Only one data block is held at a time, so the block with the case-insensitive match may
        // have been released while later entries were tried. It is then read again.
        if (cidb != curdb) {
            xfslib_trans_release_buf(tp, dbp);
            dbp = nullptr;
            error = xfs_dir_data_read(tp, dp, args->owner, xfs_dir2_db_to_da(geo, uint32_t(cidb)), 0, &dbp);
            if (error) {
                xfslib_trans_release_buf(tp, lbp);
                return error;
            }
        }
        *lbpp = lbp;
        *dbpp = dbp;
        return 0;
    }
    if (dbp) xfslib_trans_release_buf(tp, dbp);
    xfslib_trans_release_buf(tp, lbp);
    return -ENOENT;
}

// The data entry a found leaf entry names (the lookup checked it).
static uint8_t *found_entry(xfs_da_op_args *args, xfs_buf *lbp, int index, xfs_buf *dbp) {
    xfs_dir_leaf_ichdr lhdr;
    xfs_dir_leaf_hdr_from_disk(args->dp->i_mount, &lhdr, lbp->b_addr);
    return static_cast<uint8_t *>(dbp->b_addr) + xfs_dir2_dataptr_to_off(args->geo, lhdr.ents[index].address.get());
}

int xfs_dir_leaf_lookup(xfs_da_op_args *args) {
    xfs_buf *lbp, *dbp;
    int index;
    int error = xfs_dir_leaf_lookup_int(args, &lbp, &index, &dbp);
    if (error) return error;
    const uint8_t *dep = found_entry(args, lbp, index, dbp);
    args->inumber = get_be64(dep);
    args->filetype = xfs_dir_data_get_ftype(args->dp->i_mount, dep);
    // The name pointer reaches into the data buffer, so this call must come before the buffer is
    // released. Its return value, not the zero from the search, is what the caller gets.
    error = xfs_dir_ci_lookup_result(args, dep + xfs_dir2_data_name_off, dep[xfs_dir2_data_namelen_off]);
    xfslib_trans_release_buf(args->trans, dbp);
    xfslib_trans_release_buf(args->trans, lbp);
    return error;
}

// Only the inode number and file type change; the name, its hash and its address stay the same.
// The leaf is therefore released untouched and just the data entry is logged.
int xfs_dir_leaf_replace(xfs_da_op_args *args) {
    xfs_buf *lbp, *dbp;
    int index;
    int error = xfs_dir_leaf_lookup_int(args, &lbp, &index, &dbp);
    if (error) return error;
    uint8_t *dep = found_entry(args, lbp, index, dbp);
    put_be64(dep, args->inumber);
    xfs_dir_data_put_ftype(args->dp->i_mount, dep, args->filetype);
    xfs_dir_data_log_entry(args, dbp, dep);
    xfslib_trans_release_buf(args->trans, lbp);
    return 0;
}

int xfs_dir_leaf_removename(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_trans *tp = args->trans;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_buf *lbp, *dbp;
    int index;
    int error = xfs_dir_leaf_lookup_int(args, &lbp, &index, &dbp);
    if (error) return error;
    uint8_t *leaf = static_cast<uint8_t *>(lbp->b_addr);
    xfs_dir_leaf_ichdr lhdr;
    xfs_dir_leaf_hdr_from_disk(mp, &lhdr, leaf);
    uint32_t addr = lhdr.ents[index].address.get();
    uint32_t db = xfs_dir2_dataptr_to_db(geo, addr), off = xfs_dir2_dataptr_to_off(geo, addr);
    uint8_t *hdr = static_cast<uint8_t *>(dbp->b_addr);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    xfs_be16 *bests = xfs_dir_leaf_bests(geo, leaf);
    uint32_t bestcount = xfs_dir_leaf_bestcount(geo, leaf);
    // The leaf's slot and the data block's own table must agree before anything is modified; a
    // mismatch means one of them is damaged.
    if (bests[db].get() != bf[0].length.get()) {
        xfslib_buf_mark_corrupt(lbp, xfs_this_address);
        xfs_health_mark_dirattr(dp, xfs_data_fork);
        return -EFSCORRUPTED;
    }
    bool needlog = false, needscan = false;
    xfs_dir_data_make_free(args, dbp, off, uint32_t(xfs_dir2_data_entsize(mp, hdr[off + xfs_dir2_data_namelen_off])),
                           &needlog, &needscan);
    lhdr.stale++;
    xfs_dir_leaf_hdr_to_disk(mp, leaf, &lhdr);
    xfs_dir_leaf_log_header(args, lbp);
    // The entry stays in place with its hash, marked by a null address. Entries remain sorted for
    // the hash search, and an add can reuse the slot.
    lhdr.ents[index].address.set(xfs_dir2_null_dataptr);
    xfs_dir_leaf_log_ents(args, &lhdr, lbp, index, index);
    if (needscan) xfs_dir_data_freescan(mp, hdr, &needlog);
    if (needlog) xfs_dir_data_log_header(args, dbp);
    if (bests[db].get() != bf[0].length.get()) {
        bests[db] = bf[0].length;
        xfs_dir_leaf_log_bests(geo, tp, lbp, int(db), int(db));
    }
    // One free region spans everything after the header, so the block holds no names. With
    // 4096-byte blocks and entries starting at 64 that length is 4032.
    if (bf[0].length.get() == geo->blksize - geo->dataentryoffset) {
        error = xfs_dir_shrink(args, db, dbp);
        // Without a reservation, freeing the block may fail for lack of space. The name is already
        // gone, so the empty block is left in place and the removal succeeds.
        if (error == -ENOSPC && !args->total) return 0;
        if (error) return error;
        dbp = nullptr;
        if (db == bestcount - 1) {
            // Slots of holes just before the freed last block are dropped with it. With five
            // slots, block 4 freed and slot 3 a hole, i stops at 2 and drop is 2: the first three
            // values slide up by two and the count becomes 3.
            int64_t i = int64_t(db) - 1;
            for (; i > 0; i--)
                if (bests[i].get() != xfs_dir2_null_best) break;
            uint32_t drop = uint32_t(int64_t(db) - i);
            memmove(&bests[drop], &bests[0], size_t(bestcount - drop) * sizeof(*bests));
            set_bestcount_and_log(args, lbp, bestcount - drop);
        } else {
            // A block freed in the middle leaves a hole whose slot stays, so later slots keep
            // matching their block numbers and an add can fill it.
            bests[db].set(xfs_dir2_null_best);
            xfs_dir_leaf_log_bests(geo, tp, lbp, int(db), int(db));
        }
    } else if (db != geo->datablk) {
        dbp = nullptr;
    }
    return xfs_dir_leaf_to_block(args, lbp, dbp);
}

// Requires db to be the last data block and empty: the slide below always discards the last slot,
// whatever db is. Shrinking comes first, so a failure leaves the leaf's array unchanged.
int xfs_dir_leaf_trim_data(xfs_da_op_args *args, xfs_buf *lbp, uint32_t db) {
    const xfs_da_geo *geo = args->geo;
    xfs_buf *dbp;
    int error = xfs_dir_data_read(args->trans, args->dp, args->owner, xfs_dir2_db_to_da(geo, db), 0, &dbp);
    if (error) return error;
    error = xfs_dir_shrink(args, db, dbp);
    if (error) {
        xfslib_trans_release_buf(args->trans, dbp);
        return error;
    }
    uint8_t *leaf = static_cast<uint8_t *>(lbp->b_addr);
    uint32_t bestcount = xfs_dir_leaf_bestcount(geo, leaf);
    xfs_be16 *bests = xfs_dir_leaf_bests(geo, leaf);
    memmove(&bests[1], &bests[0], size_t(bestcount - 1) * sizeof(*bests));
    set_bestcount_and_log(args, lbp, bestcount - 1);
    return 0;
}

int xfs_dir_node_to_leaf(xfs_da_state *state) {
    if (state->path.active > 1) return 0;
    xfs_da_op_args *args = state->args;
    xfs_inode *dp = args->dp;
    xfs_trans *tp = args->trans;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_buf *lbp = state->path.blk[0].bp;
    uint64_t fo;
    int error = xfslib_bmap_last_offset(dp, &fo, xfs_data_fork);
    if (error) return error;
    // Walks back from the last mapped directory block towards the first free-index block, trimming
    // as it goes. If one of these blocks cannot be removed, the directory stays in node form and 0
    // is returned.
    for (fo -= geo->fsbperblk; fo > geo->freeblk; fo -= geo->fsbperblk) {
        int removed;
        error = xfs_dir_node_trim_free(args, uint32_t(fo), &removed);
        if (error) return error;
        if (!removed) return 0;
    }
    uint64_t end = geo->freeblk;
    error = xfs_bmap_end_before(tp, dp, &end, xfs_data_fork);
    if (error) return error;
    // Mapped space below the free index may reach at most one directory block past byte 2^35.
    // Anything beyond that means more than a single leaf block, so no conversion takes place.
    if ((end << mp->m_sb.sb_blocklog) > (uint64_t(1) << 35) + geo->blksize) return 0;
    xfs_buf *fbp;
    error = xfs_dir_free_read(tp, dp, args->owner, geo->freeblk, &fbp);
    if (error) return error;
    xfs_dir_free_ichdr fhdr;
    xfs_dir_free_hdr_from_disk(mp, &fhdr, fbp->b_addr);
    uint8_t *leaf = static_cast<uint8_t *>(lbp->b_addr);
    xfs_dir_leaf_ichdr lhdr;
    xfs_dir_leaf_hdr_from_disk(mp, &lhdr, leaf);
    // Header, live entries, best-free slots and the 4-byte tail must fit in one block. With a
    // 64-byte header, 400 live entries and 20 slots this is 64 + 3200 + 40 + 4 = 3308 bytes, which
    // fits in 4096.
    if (geo->leafhdrsize + (lhdr.count - lhdr.stale) * 8u + fhdr.nvalid * 2u + 4 > geo->blksize) {
        xfslib_trans_release_buf(tp, fbp);
        return 0;
    }
    // The size check counted live entries only, so stale ones must go before the array is written
    // at the block's end.
    if (lhdr.stale) xfs_dir_leaf_compact(args, &lhdr, lbp);
    lbp->b_ops = &xfs_dir3_leaf1_buf_ops;
    lhdr.magic = lhdr.magic == xfs_dir2_leafn_magic ? xfs_dir2_leaf1_magic : xfs_dir3_leaf1_magic;
    xfs_dir_leaf_set_bestcount(geo, leaf, fhdr.nvalid);
    // The lengths must be copied out before the free block is given up below.
    memcpy(xfs_dir_leaf_bests(geo, leaf), fhdr.bests, fhdr.nvalid * sizeof(xfs_be16));
    xfs_dir_leaf_hdr_to_disk(mp, leaf, &lhdr);
    xfs_dir_leaf_log_header(args, lbp);
    set_bestcount_and_log(args, lbp, fhdr.nvalid);
    error = xfs_dir_shrink(args, xfs_dir2_da_to_db(geo, geo->freeblk), fbp);
    if (error) return error;
    // The path drops its reference because the leaf buffer is passed on to xfs_dir_leaf_to_block.
    state->path.blk[0].bp = nullptr;
    return xfs_dir_leaf_to_block(args, lbp, nullptr);
}
