// Node-form directories: data blocks, leafn blocks below the
// directory/attribute btree, and free-index blocks that record every data
// block's longest free region. Converting from leaf form; adding (a data
// block with room found through the free index, or a new one), looking up,
// removing (empty data and free blocks given back, small leaves joined)
// and replacing names; removing empty free-index blocks.
#include "base/xfs_report.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Keeps a directory whose names are indexed by a btree of leaf blocks and whose data blocks'
// longest free regions are recorded in separate free-index blocks. Operations other than
// conversion and trimming start with a btree lookup that leaves the leaf position in state->path
// and a data or free block in state->extrablk, and the later steps work from those two. A change
// to a data block comes before the matching change to its free-index slot, and the two must agree
// or later inserts will choose the wrong block. Changes are logged in the caller's transaction,
// and args->total tells whether blocks were reserved for growth.
int xfs_dir_leaf_to_node(xfs_da_op_args *args, xfs_buf *lbp) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    uint32_t fdb;
    int error = xfs_dir_grow(args, xfs_dir_free_space, &fdb);
    if (error) return error;
    xfs_buf *fbp;
    error = xfs_dir_free_get_buf(args, fdb, &fbp);
    if (error) return error;
    uint8_t *leaf = static_cast<uint8_t *>(lbp->b_addr);
    uint32_t bestcount = xfs_dir_leaf_bestcount(geo, leaf);
    xfs_be16 *bests = xfs_dir_leaf_bests(geo, leaf);
    // The leaf cannot describe more data blocks than the directory size covers. With a size of
    // 16384 and 4096-byte blocks, four slots are accepted and five are reported as corruption.
    if (uint64_t(dp->i_disk_size) / geo->blksize < bestcount) {
        xfslib_buf_mark_corrupt(lbp, xfs_this_address);
        xfs_health_mark_dirattr(dp, xfs_data_fork);
        return -EFSCORRUPTED;
    }
    xfs_dir_free_ichdr fhdr;
    xfs_dir_free_hdr_from_disk(mp, &fhdr, fbp->b_addr);
    uint32_t used = 0;
    for (uint32_t i = 0; i < bestcount; i++) {
        fhdr.bests[i] = bests[i];
        // A null slot stands for a hole, so it counts in nvalid but not in nused. Slots of null,
        // 40 and 200 give nvalid 3 and nused 2.
        if (bests[i].get() != xfs_dir2_null_best) used++;
    }
    fhdr.nvalid = bestcount;
    fhdr.nused = used;
    xfs_dir_free_hdr_to_disk(mp, fbp->b_addr, &fhdr);
    if (bestcount) xfs_dir_free_log_bests(args, &fhdr, fbp, 0, int(bestcount) - 1);
    xfs_dir_free_log_header(args, fbp);
    // The leaf block stays where it is and only changes type, keeping its version 2 or version 3
    // layout. The buffer operations must change with the magic number, or the verifier would check
    // the block as the wrong type.
    put_be16(leaf + xfs_da_magic_off,
             xfs_da_block_magic(leaf) == xfs_dir2_leaf1_magic ? xfs_dir2_leafn_magic : xfs_dir3_leafn_magic);
    lbp->b_ops = &xfs_dir3_leafn_buf_ops;
    xfs_dir_leaf_log_header(args, lbp);
    return 0;
}

// ---- adding ---------------------------------------------------------------------------------------

// A new data block and its free-index entry (and free block, when the
// block is the first its free block would describe).
static int add_datablk(xfs_da_op_args *args, xfs_da_path_entry *fblk, uint32_t *dbno, xfs_buf **dbpp,
                       xfs_buf **fbpp, int *findexp) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    int error = xfs_dir_grow(args, xfs_dir_data_space, dbno);
    if (error) return error;
    error = xfs_dir_data_init(args, *dbno, dbpp);
    if (error) return error;
    uint32_t fbno = xfs_dir2_db_to_fdb(geo, *dbno);
    // With map_hole_ok, a free block that does not exist yet comes back as a null buffer and no
    // error, which leads to the branch that creates it.
    error = xfs_dir_free_try_read(args->trans, dp, args->owner, xfs_dir2_db_to_da(geo, fbno), map_hole_ok,
                                  fbpp);
    if (error) return error;
    xfs_dir_free_ichdr fhdr;
    if (!*fbpp) {
        uint32_t got;
        error = xfs_dir_grow(args, xfs_dir_free_space, &got);
        if (error) return error;
        // The free block for a data block is found by arithmetic alone, so a block allocated at
        // another position could never be found again from the data block's number.
        if (got != fbno) {
            if (mp->m_opstate & xfs_opstate_debugger)
                printf("%s: XFS_WARN_CORRUPT at %s:%d", "(xfs_dir2_db_to_fdb(args->geo, *dbno) != fbno)",
                       "xfs_dir2_node_add_datablk", 1734);
            xfs_message(xfs_msg_alert, "%s: dir ino %llu needed freesp block %lld for data block %lld, got %lld",
                        "xfs_dir2_node_add_datablk", (unsigned long long)dp->i_ino, (long long)fbno,
                        (long long)*dbno, (long long)got);
            if (fblk)
                xfs_message(xfs_msg_alert, " fblk %p blkno %llu index %d magic 0x%x", static_cast<void *>(fblk),
                            (unsigned long long)fblk->blkno, fblk->index, fblk->magic);
            else
                xfs_message(xfs_msg_alert, " ... fblk is NULL");
            xfs_health_mark_dirattr(dp, xfs_data_fork);
            return -EFSCORRUPTED;
        }
        error = xfs_dir_free_get_buf(args, fbno, fbpp);
        if (error) return error;
        xfs_dir_free_hdr_from_disk(mp, &fhdr, (*fbpp)->b_addr);
        // Each free block covers freemaxbests consecutive data blocks. If that were 1000, the
        // second free block would start at data block 1000.
        fhdr.firstdb = (fbno - xfs_dir2_free_firstdb(geo)) * geo->freemaxbests;
    } else {
        xfs_dir_free_hdr_from_disk(mp, &fhdr, (*fbpp)->b_addr);
    }
    uint32_t findex = uint32_t(xfs_dir2_db_to_fdindex(geo, *dbno));
    if (findex >= fhdr.nvalid) {
        // Slots skipped on the way to the new one are marked as holes. With nvalid 3 and findex 5,
        // slots 3, 4 and 5 become null and nvalid becomes 6.
        for (uint32_t i = fhdr.nvalid; i <= findex; i++) fhdr.bests[i].set(xfs_dir2_null_best);
        fhdr.nvalid = findex + 1;
    }
    // A null slot was not counted in nused, so it is counted now. A slot just added by the
    // extension above is null as well, so this branch also writes out the raised nvalid.
    if (fhdr.bests[findex].get() == xfs_dir2_null_best) {
        fhdr.nused++;
        xfs_dir_free_hdr_to_disk(mp, (*fbpp)->b_addr, &fhdr);
        xfs_dir_free_log_header(args, *fbpp);
    }
    // The slot is set but not logged here. The caller logs it once the entry has been placed and
    // the final longest region is known.
    fhdr.bests[findex] = xfs_dir_data_bestfree(mp, (*dbpp)->b_addr)[0].length;
    *findexp = int(findex);
    return 0;
}

// Places the data entry: in the data block the search or a free-index scan
// found, else in a new data block.
static int node_addname_int(xfs_da_op_args *args, xfs_da_path_entry *fblk) {
    xfs_inode *dp = args->dp;
    xfs_trans *tp = args->trans;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    uint32_t length = uint32_t(xfs_dir2_data_entsize(mp, args->name_len));
    int64_t dbno = -1, ifbno = -1;
    int findex = -1;
    xfs_buf *fbp = nullptr;
    if (fblk) {
        fbp = fblk->bp;
        findex = fblk->index;
        // A slot number from the lookup identifies the data block directly, as firstdb plus the
        // slot. A negative index means that no slot was chosen, so the block's number is kept to
        // let the scan below pass over it.
        if (findex >= 0) {
            xfs_dir_free_ichdr fhdr;
            xfs_dir_free_hdr_from_disk(mp, &fhdr, fbp->b_addr);
            dbno = int64_t(fhdr.firstdb) + findex;
        } else {
            ifbno = fblk->blkno;
            xfslib_trans_release_buf(tp, fbp);
            fbp = nullptr;
        }
    }
    if (dbno == -1) {
        uint64_t lastfbno;
        int error = xfslib_bmap_last_offset(dp, &lastfbno, xfs_data_fork);
        if (error) return error;
        int64_t last = xfs_dir2_da_to_db(geo, uint32_t(lastfbno)), first = xfs_dir2_free_firstdb(geo);
        // The scan runs from the last free block to the first, and from the last slot to the first
        // within each. It takes the first region that is long enough, not the tightest fit.
        for (int64_t fbno = last - 1; fbno >= first && dbno == -1; fbno--) {
            if (fbno == ifbno) continue;
            error = xfs_dir_free_try_read(tp, dp, args->owner, xfs_dir2_db_to_da(geo, uint32_t(fbno)),
                                          map_hole_ok, &fbp);
            if (error) return error;
            if (!fbp) continue;
            xfs_dir_free_ichdr fhdr;
            xfs_dir_free_hdr_from_disk(mp, &fhdr, fbp->b_addr);
            for (findex = int(fhdr.nvalid) - 1; findex >= 0; findex--) {
                uint16_t best = fhdr.bests[findex].get();
                // A null slot has no data block behind it, so it is excluded before its value is
                // treated as a length. For a length of 24 and slots of 48, null and 16, slot 0 is
                // chosen.
                if (best != xfs_dir2_null_best && best >= length) {
                    dbno = int64_t(fhdr.firstdb) + findex;
                    break;
                }
            }
            if (dbno == -1) {
                // Unsuitable free blocks are released at once, so a long scan does not hold them
                // all in the transaction.
                xfslib_trans_release_buf(tp, fbp);
                fbp = nullptr;
            }
        }
    }
    xfs_buf *dbp;
    bool newblock = false;
    if (dbno == -1) {
        // A new data block needs reserved space. A mere check, or a call with a total of zero,
        // stops here before anything has been changed.
        if ((args->op_flags & xfs_da_op_justcheck) || !args->total) return -ENOSPC;
        uint32_t db;
        int error = add_datablk(args, fblk, &db, &dbp, &fbp, &findex);
        if (error) return error;
        dbno = db;
        newblock = true;
    } else if (args->op_flags & xfs_da_op_justcheck) {
        // For a check, finding a data block with room is enough. The caller then goes on to test
        // the leaf block.
        return 0;
    } else {
        int error = xfs_dir_data_read(tp, dp, args->owner, xfs_dir2_db_to_da(geo, uint32_t(dbno)), 0, &dbp);
        if (error) return error;
    }
    uint8_t *hdr = static_cast<uint8_t *>(dbp->b_addr);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    // The free index records the length of the first bestfree region, the longest, so that is the
    // region with guaranteed room. Its offset is saved first because using the space rewrites the
    // bestfree table.
    uint32_t dup_off = bf[0].offset.get();
    bool needlog = false, needscan = false;
    int error = xfslib_dir2_data_use_free(args, dbp, hdr + dup_off, dup_off, length, &needlog, &needscan);
    if (error) return error;
    uint8_t *dep = hdr + dup_off;
    xfs_dir_data_put_entry(mp, hdr, dep, args->inumber, args->name, args->name_len, args->filetype);
    xfs_dir_data_log_entry(args, dbp, dep);
    // The rescan must come before the comparison with the free index below, which relies on bf[0]
    // being the longest region again.
    if (needscan) xfs_dir_data_freescan(mp, hdr, &needlog);
    if (needlog) xfs_dir_data_log_header(args, dbp);
    xfs_dir_free_ichdr fhdr;
    xfs_dir_free_hdr_from_disk(mp, &fhdr, fbp->b_addr);
    // A new block's slot is logged even if its value no longer changes, because add_datablk left
    // it unlogged.
    bool logfree = newblock;
    if (fhdr.bests[findex].get() != bf[0].length.get()) {
        fhdr.bests[findex] = bf[0].length;
        logfree = true;
    }
    if (logfree) xfs_dir_free_log_bests(args, &fhdr, fbp, findex, findex);
    // The data block and the byte offset of the entry are passed on in args for the leaf entry
    // that is added next.
    args->blkno = uint32_t(dbno);
    args->index = int32_t(dup_off);
    return 0;
}

int xfs_dir_node_addname(xfs_da_op_args *args) {
    xfs_da_state *state = xfs_da_state_new(args);
    int rval;
    int error = xfs_da3_node_lookup_int(state, &rval);
    // Only -ENOENT allows the insert to go on. A name that already exists makes its -EEXIST the
    // error returned.
    if (!error && rval != -ENOENT) error = rval;
    if (!error) {
        xfs_da_path_entry *blk = &state->path.blk[state->path.active - 1];
        error = node_addname_int(args, state->extra_valid ? &state->extrablk : nullptr);
        if (!error) {
            error = xfs_dir_leafn_add(blk->bp, args, blk->index);
            if (!error) {
                // The new entry may have raised the highest hash in the leaf, so the parents'
                // copies are brought up to date. A check has changed nothing and skips this.
                if (!(args->op_flags & xfs_da_op_justcheck)) xfs_da_fix_hash_path(state, &state->path);
            } else if (error == -ENOSPC && args->total) {
                // The leaf is full but blocks were reserved. The data entry is already in place,
                // so the split must also insert the leaf entry, as nothing here retries it.
                error = xfs_da_split(state);
            }
        }
    }
    xfs_da_state_put(state);
    return error;
}

// ---- lookup, replace ------------------------------------------------------------------------------

static void release_state_buffers(xfs_da_state *state) {
    xfs_trans *tp = state->args->trans;
    for (int i = 0; i < state->path.active; i++) {
        if (state->path.blk[i].bp) xfslib_trans_release_buf(tp, state->path.blk[i].bp);
        // The pointers are cleared so that the state no longer refers to buffers it has given up.
        state->path.blk[i].bp = nullptr;
    }
    if (state->extra_valid && state->extrablk.bp) {
        xfslib_trans_release_buf(tp, state->extrablk.bp);
        state->extrablk.bp = nullptr;
    }
}

int xfs_dir_node_lookup(xfs_da_op_args *args) {
    xfs_da_state *state = xfs_da_state_new(args);
    int rval;
    int error = xfs_da3_node_lookup_int(state, &rval);
    if (error) {
        // A match that differs only in case arrives as -ENOENT with cmp_result set to
        // xfs_cmp_case, and extrablk then holds the data block and the byte offset of the entry.
        // The name must be copied out before the buffers are released below.
        rval = error;
    } else if (rval == -ENOENT && args->cmp_result == xfs_cmp_case && state->extra_valid &&
               state->extrablk.index >= 0) {
        const uint8_t *dep = static_cast<uint8_t *>(state->extrablk.bp->b_addr) + state->extrablk.index;
        rval = xfs_dir_ci_lookup_result(args, dep + xfs_dir2_data_name_off, dep[xfs_dir2_data_namelen_off]);
    }
    release_state_buffers(state);
    xfs_da_state_put(state);
    return rval;
}

int xfs_dir_node_replace(xfs_da_op_args *args) {
    xfs_mount *mp = args->dp->i_mount;
    // The lookup overwrites the inode number and file type with those of
    // the entry it finds: keep the new ones to write into that entry.
    uint64_t inumber = args->inumber;
    uint8_t filetype = args->filetype;
    xfs_da_state *state = xfs_da_state_new(args);
    int rval;
    int error = xfs_da3_node_lookup_int(state, &rval);
    if (error) rval = error;
    if (rval == -EEXIST) {
        xfs_da_path_entry *blk = &state->path.blk[state->path.active - 1];
        xfs_dir_leaf_ichdr lhdr;
        xfs_dir_leaf_hdr_from_disk(mp, &lhdr, blk->bp->b_addr);
        // The leaf entry's address packs the data block and the offset within it. Only the offset
        // is needed, as the lookup has already left the data block in extrablk.
        uint32_t off = xfs_dir2_dataptr_to_off(args->geo, lhdr.ents[blk->index].address.get());
        uint8_t *dep = static_cast<uint8_t *>(state->extrablk.bp->b_addr) + off;
        args->inumber = inumber;
        args->filetype = filetype;
        // The inode number fills the first eight bytes of the entry, in big-endian order. The name
        // and its length stay the same, so neither the leaf hash nor the free index needs an
        // update.
        put_be64(dep, inumber);
        xfs_dir_data_put_ftype(mp, dep, filetype);
        xfs_dir_data_log_entry(args, state->extrablk.bp, dep);
        rval = 0;
    }
    release_state_buffers(state);
    xfs_da_state_put(state);
    return rval;
}

// ---- removing -----------------------------------------------------------------------------------------

// Retires the free-index entry of a data block that was given back.
static int retire_free_entry(xfs_da_op_args *args, uint32_t fdb, xfs_buf *fbp, xfs_dir_free_ichdr *fhdr, int findex) {
    xfs_mount *mp = args->dp->i_mount;
    bool logfree;
    // Retiring the last slot shortens the table past any holes before it. With slot 5 retired,
    // slots 3 and 4 null and slot 2 in use, nvalid drops from 6 to 3. The slot itself needs no
    // logging, as it now lies outside the valid range.
    if (findex == int(fhdr->nvalid) - 1) {
        int i = findex - 1;
        for (; i >= 0; i--)
            if (fhdr->bests[i].get() != xfs_dir2_null_best) break;
        fhdr->nvalid = uint32_t(i + 1);
        logfree = false;
    } else {
        fhdr->bests[findex].set(xfs_dir2_null_best);
        logfree = true;
    }
    fhdr->nused--;
    xfs_dir_free_hdr_to_disk(mp, fbp->b_addr, fhdr);
    xfs_dir_free_log_header(args, fbp);
    if (fhdr->nused == 0) {
        int error = xfs_dir_shrink(args, fdb, fbp);
        if (!error) return 0;
        // Without a reservation, -ENOSPC is accepted and the empty free block stays mapped. For a
        // free block that error comes from the unmapping step, before its buffer is invalidated,
        // so the buffer can still be logged below.
        if (error != -ENOSPC || args->total) return error;
    }
    if (logfree) xfs_dir_free_log_bests(args, fhdr, fbp, findex, findex);
    return 0;
}

static int leafn_remove(xfs_da_op_args *args, xfs_buf *bp, int index, xfs_da_path_entry *dblk, bool *small) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_dir_leaf_ichdr lhdr;
    xfs_dir_leaf_hdr_from_disk(mp, &lhdr, bp->b_addr);
    // The address is read before the entry is made stale, because it is the only link from here to
    // the data entry.
    uint32_t addr = lhdr.ents[index].address.get();
    uint32_t db = xfs_dir2_dataptr_to_db(geo, addr), off = xfs_dir2_dataptr_to_off(geo, addr);
    // The leaf entry is not moved out. It stays as a stale slot with a null address, and the
    // header's stale count must rise with it.
    lhdr.stale++;
    xfs_dir_leaf_hdr_to_disk(mp, bp->b_addr, &lhdr);
    xfs_dir_leaf_log_header(args, bp);
    lhdr.ents[index].address.set(xfs_dir2_null_dataptr);
    xfs_dir_leaf_log_ents(args, &lhdr, bp, index, index);

    xfs_buf *dbp = dblk->bp;
    uint8_t *hdr = static_cast<uint8_t *>(dbp->b_addr);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    // The old longest length is kept so that the free index is read and changed only when the
    // removal has altered it.
    uint16_t longest = bf[0].length.get();
    bool needlog = false, needscan = false;
    xfs_dir_data_make_free(args, dbp, off, uint32_t(xfs_dir2_data_entsize(mp, hdr[off + xfs_dir2_data_namelen_off])),
                           &needlog, &needscan);
    if (needscan) xfs_dir_data_freescan(mp, hdr, &needlog);
    if (needlog) xfs_dir_data_log_header(args, dbp);

    if (bf[0].length.get() != longest) {
        uint32_t fdb = xfs_dir2_db_to_fdb(geo, db);
        xfs_buf *fbp;
        int error = xfs_dir_free_read(args->trans, dp, args->owner, xfs_dir2_db_to_da(geo, fdb), &fbp);
        if (error) return error;
        xfs_dir_free_ichdr fhdr;
        xfs_dir_free_hdr_from_disk(mp, &fhdr, fbp->b_addr);
        int findex = xfs_dir2_db_to_fdindex(geo, db);
        if (uint32_t(findex) >= fhdr.nvalid) {
            xfslib_buf_mark_corrupt(fbp, xfs_this_address);
            xfs_health_mark_dirattr(dp, xfs_data_fork);
            return -EFSCORRUPTED;
        }
        longest = bf[0].length.get();
        bool keep = true;
        // A single free region that fills everything after the header means the data block is
        // empty. With 4096-byte blocks and a first entry offset of 64, that length is 4032.
        if (longest == geo->blksize - geo->dataentryoffset) {
            error = xfs_dir_shrink(args, db, dbp);
            if (!error) {
                // Shrinking has invalidated the buffer, so the path entry must no longer point to
                // it.
                dblk->bp = nullptr;
                keep = false;
                error = retire_free_entry(args, fdb, fbp, &fhdr, findex);
                if (error) return error;
            } else if (error != -ENOSPC || args->total) {
                return error;
            }
        }
        // This covers a block that still has entries and an empty one that could not be unmapped
        // without a reservation. Both remain in the directory, so their slot takes the new length.
        if (keep) {
            fhdr.bests[findex].set(longest);
            xfs_dir_free_log_bests(args, &fhdr, fbp, findex, findex);
        }
    }
    *small = geo->leafhdrsize + (lhdr.count - lhdr.stale) * 8u < geo->joinbytes;
    return 0;
}

int xfs_dir_node_removename(xfs_da_op_args *args) {
    xfs_da_state *state = xfs_da_state_new(args);
    int rval;
    int error = xfs_da3_node_lookup_int(state, &rval);
    // Here -EEXIST means that the name was found, and any other result is returned as the failure.
    if (!error && rval != -EEXIST) error = rval;
    if (!error) {
        xfs_da_path_entry *blk = &state->path.blk[state->path.active - 1];
        bool small = false;
        error = leafn_remove(args, blk->bp, blk->index, &state->extrablk, &small);
        if (!error) {
            xfs_da_fix_hash_path(state, &state->path);
            // A leaf counts as small when its header plus 8 bytes for each live entry falls below
            // joinbytes. With a 64-byte header, 100 entries and 90 stale, that is 144 bytes. A
            // leaf that is itself the root has no neighbour to join with.
            if (small && state->path.active > 1) error = xfs_da_join(state);
            // Conversion back to leaf form is tried after each successful removal, once any join
            // has settled the tree.
            if (!error) error = xfs_dir_node_to_leaf(state);
        }
    }
    xfs_da_state_put(state);
    return error;
}

// The offset fo is a block offset in the fork, not a directory block number. The flag is set to 1
// only if the block was removed, while a hole or a block still in use leaves it 0 and returns
// success.
int xfs_dir_node_trim_free(xfs_da_op_args *args, uint32_t fo, int *rvalp) {
    *rvalp = 0;
    xfs_buf *bp;
    int error = xfs_dir_free_try_read(args->trans, args->dp, args->owner, fo, map_hole_ok, &bp);
    if (error) return error;
    if (!bp) return 0;
    xfs_dir_free_ichdr fhdr;
    xfs_dir_free_hdr_from_disk(args->dp->i_mount, &fhdr, bp->b_addr);
    if (fhdr.nused > 0) {
        xfslib_trans_release_buf(args->trans, bp);
        return 0;
    }
    error = xfs_dir_shrink(args, xfs_dir2_da_to_db(args->geo, fo), bp);
    if (error) {
        xfslib_trans_release_buf(args->trans, bp);
        return error;
    }
    *rvalp = 1;
    return 0;
}
