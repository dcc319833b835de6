// Directory leaf blocks: a hash-sorted table of (hash, address) entries.
// A leaf-form directory has one leaf1 block, whose tail also records the
// longest free region of every data block; a node-form directory has leafn
// blocks below the directory/attribute btree. Stale entries (address 0)
// stay until a compaction; an insertion reuses the nearest one.
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// The block's own magic picks the header layout, so decoding needs nothing from the mount.
static bool is_v3(uint16_t magic) { return magic == xfs_dir3_leaf1_magic || magic == xfs_dir3_leafn_magic; }
static bool is_leaf1(uint16_t magic) { return magic == xfs_dir2_leaf1_magic || magic == xfs_dir3_leaf1_magic; }

// ---- format --------------------------------------------------------------------------------

uint32_t xfs_dir_leaf_bestcount(const xfs_da_geo *geo, const void *block) {
    // The count fills the last four bytes of the block. It has meaning only in a leaf1 block, as a
    // leafn block keeps no tail there.
    return get_be32(static_cast<const uint8_t *>(block) + geo->blksize - 4);
}

void xfs_dir_leaf_set_bestcount(const xfs_da_geo *geo, void *block, uint32_t count) {
    put_be32(static_cast<uint8_t *>(block) + geo->blksize - 4, count);
}

// The array ends right below the count and grows downwards: with 4096-byte blocks and a count of 3
// it starts at byte 4096 - 4 - 6 = 4086. Changing the count therefore moves element 0, so set the
// count before asking for this pointer, and don't keep an older pointer across a change.
xfs_be16 *xfs_dir_leaf_bests(const xfs_da_geo *geo, void *block) {
    uint8_t *b = static_cast<uint8_t *>(block);
    return reinterpret_cast<xfs_be16 *>(b + geo->blksize - 4 - 2 * size_t(xfs_dir_leaf_bestcount(geo, b)));
}

// The numbers are copied out in host order, but ents points into the block itself. An entry
// changed through it is changed in the buffer at once, while a new count or stale reaches the
// block only through xfs_dir_leaf_hdr_to_disk.
void xfs_dir_leaf_hdr_from_disk(const xfs_mount *, xfs_dir_leaf_ichdr *to, void *block) {
    uint8_t *b = static_cast<uint8_t *>(block);
    to->forw = get_be32(b + xfs_da_forw_off);
    to->back = get_be32(b + xfs_da_back_off);
    to->magic = get_be16(b + xfs_da_magic_off);
    size_t h = is_v3(to->magic) ? xfs_da3_blkinfo_size : xfs_da_blkinfo_size;
    to->count = get_be16(b + h);
    to->stale = get_be16(b + h + 2);
    to->ents = reinterpret_cast<xfs_dir2_leaf_entry *>(b + (is_v3(to->magic) ? 64 : 16));
}

// Nothing is logged here; a caller changing a live block follows up with xfs_dir_leaf_log_header.
// The magic in the header passed in decides where the counts go.
void xfs_dir_leaf_hdr_to_disk(const xfs_mount *, void *block, const xfs_dir_leaf_ichdr *from) {
    uint8_t *b = static_cast<uint8_t *>(block);
    put_be32(b + xfs_da_forw_off, from->forw);
    put_be32(b + xfs_da_back_off, from->back);
    put_be16(b + xfs_da_magic_off, from->magic);
    size_t h = is_v3(from->magic) ? xfs_da3_blkinfo_size : xfs_da_blkinfo_size;
    put_be16(b + h, from->count);
    put_be16(b + h + 2, from->stale);
}

void xfs_dir_leaf_log_header(xfs_da_op_args *args, xfs_buf *bp) {
    xfslib_trans_log_buf(args->trans, bp, 0, args->geo->leafhdrsize - 1);
}

// Both ends are inclusive. Entries 2 to 3 after a 16-byte header cover bytes 32 to 47, as each
// entry takes 8 bytes.
void xfs_dir_leaf_log_ents(xfs_da_op_args *args, const xfs_dir_leaf_ichdr *hdr, xfs_buf *bp, int first, int last) {
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    unsigned from = unsigned(reinterpret_cast<uint8_t *>(&hdr->ents[first]) - b);
    unsigned to = unsigned(reinterpret_cast<uint8_t *>(&hdr->ents[last + 1]) - b) - 1;
    xfslib_trans_log_buf(args->trans, bp, from, to);
}

// The range is found through the count stored in the block, so that count must be final before
// this call.
void xfs_dir_leaf_log_bests(const xfs_da_geo *geo, xfs_trans *tp, xfs_buf *bp, int first, int last) {
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    xfs_be16 *bests = xfs_dir_leaf_bests(geo, b);
    unsigned from = unsigned(reinterpret_cast<uint8_t *>(&bests[first]) - b);
    unsigned to = unsigned(reinterpret_cast<uint8_t *>(&bests[last + 1]) - b) - 1;
    xfslib_trans_log_buf(tp, bp, from, to);
}

void xfs_dir_leaf_log_tail(xfs_da_op_args *args, xfs_buf *bp) {
    xfslib_trans_log_buf(args->trans, bp, args->geo->blksize - 4, args->geo->blksize - 1);
}

// Entries are sorted, so the last one has the highest hash, even if it is stale. An empty block
// gives 0, which is also a possible hash; count tells the two apart.
uint32_t xfs_dir_leaf_lasthash(xfs_inode *dp, xfs_buf *bp, int *count) {
    xfs_dir_leaf_ichdr hdr;
    xfs_dir_leaf_hdr_from_disk(dp->i_mount, &hdr, bp->b_addr);
    if (count) *count = hdr.count;
    if (!hdr.count) return 0;
    return hdr.ents[hdr.count - 1].hashval.get();
}

// ---- checks -----------------------------------------------------------------------------------

xfs_failaddr_t xfs_dir_leaf_check(const xfs_mount *mp, const xfs_dir_leaf_ichdr *hdr, void *block, bool full) {
    const xfs_da_geo *geo = mp->m_dirgeo;
    if (hdr->count > geo->leafmaxents) return xfs_this_address;
    bool leaf1 = is_leaf1(hdr->magic);
    uint32_t bestcount = 0;
    if (leaf1) {
        bestcount = xfs_dir_leaf_bestcount(geo, block);
        // The sum is done in 64 bits because bestcount comes straight from the block: 0x80000000
        // doubled in 32 bits would wrap to 0 and pass.
        int64_t ents_end = int64_t(geo->leafhdrsize) + 8 * int64_t(hdr->count);
        if (ents_end > int64_t(geo->blksize) - 4 - 2 * int64_t(bestcount)) return xfs_this_address;
    }
    // Without full only the sizes are checked, which spares the walk over the whole table.
    if (!full) return nullptr;
    uint32_t stale = 0;
    for (int i = 0; i < hdr->count; i++) {
        // Equal hashes are allowed, since different names can share one.
        if (i + 1 < hdr->count && hdr->ents[i].hashval.get() > hdr->ents[i + 1].hashval.get())
            return xfs_this_address;
        uint32_t addr = hdr->ents[i].address.get();
        if (addr == xfs_dir2_null_dataptr) stale++;
        if (leaf1 && xfs_dir2_dataptr_to_db(geo, addr) >= bestcount) return xfs_this_address;
    }
    // The stale count must be exact: insertion decides by it whether to look for a slot to reuse
    // or to grow the table.
    if (stale != hdr->stale) return xfs_this_address;
    return nullptr;
}

xfs_failaddr_t xfs_dir_leaf_verify(xfs_buf *bp) {
    xfs_failaddr_t fa = xfs_da_blkinfo_verify(bp, bp->b_addr);
    if (fa) return fa;
    xfs_dir_leaf_ichdr hdr;
    xfs_dir_leaf_hdr_from_disk(bp->b_mount, &hdr, bp->b_addr);
    return xfs_dir_leaf_check(bp->b_mount, &hdr, bp->b_addr, true);
}

void xfs_dir_leaf_read_verify(xfs_buf *bp) { xfs_da_crc_read_verify(bp, xfs_da_crc_off, xfs_dir_leaf_verify); }

void xfs_dir_leaf_write_verify(xfs_buf *bp) {
    xfs_da_crc_write_verify(bp, xfs_da_lsn_off, xfs_da_crc_off, xfs_dir_leaf_verify);
}

// Both kinds share the same verifiers and differ only in name and magics; slot 0 takes the magic
// without checksums, slot 1 the one with them.
static xfs_buf_ops leaf_ops(const char *name, uint16_t v4, uint16_t v5) {
    xfs_buf_ops ops{};
    ops.name = name;
    ops.magic16[0] = xfs_magic16(v4);
    ops.magic16[1] = xfs_magic16(v5);
    ops.verify_read = xfs_dir_leaf_read_verify;
    ops.verify_write = xfs_dir_leaf_write_verify;
    ops.verify_struct = xfs_dir_leaf_verify;
    return ops;
}

const xfs_buf_ops xfs_dir3_leaf1_buf_ops = leaf_ops("xfs_dir3_leaf1", xfs_dir2_leaf1_magic, xfs_dir3_leaf1_magic);
const xfs_buf_ops xfs_dir3_leafn_buf_ops = leaf_ops("xfs_dir3_leafn", xfs_dir2_leafn_magic, xfs_dir3_leafn_magic);

// Blocks without checksums carry no owner field, so there is nothing to compare and they pass.
xfs_failaddr_t xfs_dir_leaf_check_owner(xfs_buf *bp, uint64_t owner) {
    if (!xfs_has_crc(bp->b_mount)) return nullptr;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    uint16_t magic = xfs_da_block_magic(b);
    if (magic != xfs_dir3_leaf1_magic && magic != xfs_dir3_leafn_magic) return xfs_this_address;
    if (get_be64(b + xfs_da_owner_off) != owner) return xfs_this_address;
    return nullptr;
}

// ---- reading and making leaf blocks ----------------------------------------------------------------

static int leaf_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, xfs_buf **bpp,
                     const xfs_buf_ops *ops) {
    int error = xfs_da_read_buf(tp, dp, fbno, 0, bpp, xfs_data_fork, ops);
    if (error) return error;
    // The verifier sees only the buffer and can't know which inode was meant, so the owner is
    // compared here, after the read.
    xfs_failaddr_t fa = xfs_dir_leaf_check_owner(*bpp, owner);
    return fa ? xfs_da_reject_buf(tp, dp, xfs_data_fork, bpp, fa) : 0;
}

int xfs_dir_leaf1_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, xfs_buf **bpp) {
    return leaf_read(tp, dp, owner, fbno, bpp, &xfs_dir3_leaf1_buf_ops);
}

int xfs_dir_leafn_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, xfs_buf **bpp) {
    return leaf_read(tp, dp, owner, fbno, bpp, &xfs_dir3_leafn_buf_ops);
}

// The caller passes the dir2 magic even on a checksummed filesystem, where it is swapped for its
// dir3 partner. bno is a directory block number, unlike the fbno of the read functions, and is
// converted here.
int xfs_dir_leaf_get_buf(xfs_da_op_args *args, uint32_t bno, xfs_buf **bpp, uint16_t magic) {
    xfs_mount *mp = args->dp->i_mount;
    xfs_buf *bp;
    int error = xfs_da_get_buf(args->trans, args->dp, xfs_dir2_db_to_da(args->geo, bno), &bp, xfs_data_fork);
    if (error) return error;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    bool leaf1 = magic == xfs_dir2_leaf1_magic;
    if (xfs_has_crc(mp)) {
        // Clearing the head also sets count, stale and the sibling links to 0. Old bytes further
        // on stay, but lie outside the empty table.
        memset(b, 0, 64);
        put_be16(b + xfs_da_magic_off, leaf1 ? xfs_dir3_leaf1_magic : xfs_dir3_leafn_magic);
        put_be64(b + xfs_da_blkno_off, uint64_t(xfs_buf_daddr(bp)));
        put_be64(b + xfs_da_owner_off, args->owner);
        memcpy(b + xfs_da_uuid_off, mp->m_sb.sb_meta_uuid, 16);
    } else {
        memset(b, 0, 16);
        put_be16(b + xfs_da_magic_off, magic);
    }
    bp->b_ops = leaf1 ? &xfs_dir3_leaf1_buf_ops : &xfs_dir3_leafn_buf_ops;
    if (leaf1) {
        // The tail lies beyond the cleared head, so a leftover count would otherwise be taken as
        // real.
        xfs_dir_leaf_set_bestcount(args->geo, b, 0);
        xfs_dir_leaf_log_tail(args, bp);
    }
    xfs_dir_leaf_log_header(args, bp);
    *bpp = bp;
    return 0;
}

// ---- stale entries and the hash search -------------------------------------------------------------

void xfs_dir_leaf_find_stale(const xfs_dir_leaf_ichdr *hdr, const xfs_dir2_leaf_entry *ents, int index,
                             int *lowstale, int *highstale) {
    // The nearest stale entry before index, or -1 if there is none.
    int low = index - 1;
    for (; low >= 0; low--)
        if (ents[low].address.get() == xfs_dir2_null_dataptr) break;
    int high = index;
    for (; high < hdr->count; high++) {
        if (ents[high].address.get() == xfs_dir2_null_dataptr) break;
        // The upward scan stops once it can't beat low, so highstale may name a live entry. With
        // index 5 and low 3 it stops at 7 at the latest. Callers may use highstale only when it is
        // strictly nearer than lowstale, or when lowstale is -1 and highstale is below count.
        if (low >= 0 && index - low <= high - index) break;
    }
    *lowstale = low;
    *highstale = high;
}

xfs_dir2_leaf_entry *xfs_dir_leaf_find_entry(xfs_dir_leaf_ichdr *hdr, xfs_dir2_leaf_entry *ents, int index,
                                             int compact, int lowstale, int highstale, int *lfloglow,
                                             int *lfloghigh) {
    // With no stale entry the table grows by one, so the caller must have made sure of the room.
    // With count 10 and index 4, entries 4 to 9 move to 5 to 10, and 4 to 10 need logging.
    if (!hdr->stale) {
        if (index < hdr->count)
            memmove(&ents[index + 1], &ents[index], size_t(hdr->count - index) * sizeof(*ents));
        *lfloglow = index;
        *lfloghigh = hdr->count;
        hdr->count++;
        return &ents[index];
    }
    // After a compaction the caller passes in the positions that xfs_dir_leaf_compact_keep_one
    // returned. The log range must also be set on entry, since the branches below only widen it to
    // keep the compaction's moves covered.
    if (!compact) xfs_dir_leaf_find_stale(hdr, ents, index, &lowstale, &highstale);
    if (lowstale < 0 || (highstale < hdr->count && highstale - index < index - lowstale)) {
        if (highstale > index)
            memmove(&ents[index + 1], &ents[index], size_t(highstale - index) * sizeof(*ents));
        *lfloglow = index < *lfloglow ? index : *lfloglow;
        *lfloghigh = highstale > *lfloghigh ? highstale : *lfloghigh;
        hdr->stale--;
        return &ents[index];
    }
    // The entries between the stale one and index slide down, and the new entry goes just before
    // index. With index 6 and lowstale 3, entries 4 and 5 move to 3 and 4, and slot 5 is returned;
    // the count stays the same.
    if (index - lowstale - 1 > 0)
        memmove(&ents[lowstale], &ents[lowstale + 1], size_t(index - lowstale - 1) * sizeof(*ents));
    *lfloglow = lowstale < *lfloglow ? lowstale : *lfloglow;
    *lfloghigh = index - 1 > *lfloghigh ? index - 1 : *lfloghigh;
    hdr->stale--;
    return &ents[index - 1];
}

void xfs_dir_leaf_compact(xfs_da_op_args *args, xfs_dir_leaf_ichdr *hdr, xfs_buf *bp) {
    if (!hdr->stale) return;
    int loglow = -1, to = 0;
    for (int from = 0; from < hdr->count; from++) {
        if (hdr->ents[from].address.get() == xfs_dir2_null_dataptr) continue;
        if (from > to) {
            // Entries before the first gap keep their place, so logging starts at the first slot
            // rewritten. If the stale entries are all at the end, nothing moves and only the
            // header is logged.
            if (loglow == -1) loglow = to;
            hdr->ents[to] = hdr->ents[from];
        }
        to++;
    }
    hdr->count = uint16_t(to);
    hdr->stale = 0;
    xfs_dir_leaf_hdr_to_disk(args->dp->i_mount, bp->b_addr, hdr);
    xfs_dir_leaf_log_header(args, bp);
    if (loglow != -1) xfs_dir_leaf_log_ents(args, hdr, bp, loglow, to - 1);
}

// Drops every stale entry but the one the coming insertion will reuse, and translates index to the
// packed table. At least one stale entry must exist. The header is changed in memory only, so the
// caller writes and logs it. With count 8, stale entries 1, 4 and 6 and index 5, entry 4 is kept
// and moves to 3, index becomes 4 and count 6.
void xfs_dir_leaf_compact_keep_one(xfs_dir_leaf_ichdr *hdr, xfs_dir2_leaf_entry *ents, int *indexp,
                                   int *lowstalep, int *highstalep, int *lowlogp, int *highlogp) {
    int index = *indexp, lowstale, highstale;
    xfs_dir_leaf_find_stale(hdr, ents, index, &lowstale, &highstale);
    // This makes the same choice as xfs_dir_leaf_find_entry, with a tie going to the lower entry,
    // so the survivor is the one that will be used.
    int keepstale =
        lowstale >= 0 && (highstale == hdr->count || index - lowstale <= highstale - index) ? lowstale : highstale;
    int from, to, newindex = -1, keptat = -1, loglow = -1;
    for (from = to = 0; from < hdr->count; from++) {
        // Recorded before the skip below, so that index still leads to the next survivor when its
        // own entry is dropped.
        if (from == index) newindex = to;
        if (from != keepstale && ents[from].address.get() == xfs_dir2_null_dataptr) continue;
        if (from == keepstale) keptat = to;
        if (from > to) {
            // If nothing moves, loglow stays -1 and the range returned is empty, from count to
            // count - 1, ready to be widened by the insertion.
            if (loglow == -1) loglow = to;
            ents[to] = ents[from];
        }
        to++;
    }
    // An index equal to count is never met inside the loop, so an insertion at the end is
    // translated here.
    if (from == index) newindex = to;
    *indexp = newindex;
    hdr->count = uint16_t(hdr->count - (from - to));
    hdr->stale = 1;
    *lowlogp = loglow == -1 ? hdr->count : loglow;
    *highlogp = hdr->count - 1;
    // The side without a stale entry gets its "none" value, -1 or count, which leaves the
    // insertion a single choice.
    if (keptat < newindex) {
        *lowstalep = keptat;
        *highstalep = hdr->count;
    } else {
        *lowstalep = -1;
        *highstalep = keptat;
    }
}

// Returns the first position whose hash is not below the wanted one, which serves both as the
// start of a lookup and as the insertion point; it equals count if all hashes are lower. Stale
// entries take part, so the result may be one. For hashes 10, 20, 20, 30, wanting 20 gives 1, 25
// gives 3 and 40 gives 4.
int xfs_dir_leaf_search_hash(xfs_da_op_args *args, xfs_buf *bp) {
    xfs_dir_leaf_ichdr hdr;
    xfs_dir_leaf_hdr_from_disk(args->dp->i_mount, &hdr, bp->b_addr);
    // Without this, an empty table would give 1 for any hash but 0, as hash would keep its
    // starting 0 and mid be raised below.
    if (!hdr.count) return 0;
    uint32_t want = args->hashval, hash = 0;
    int low = 0, high = hdr.count - 1, mid = 0;
    while (low <= high) {
        mid = (low + high) >> 1;
        hash = hdr.ents[mid].hashval.get();
        if (hash == want) break;
        if (hash < want)
            low = mid + 1;
        else
            high = mid - 1;
    }
    // The search may hit any entry of a run of equal hashes, so mid steps back to the first and a
    // caller walking forward misses none.
    if (hash == want) {
        while (mid > 0 && hdr.ents[mid - 1].hashval.get() == want) mid--;
    } else if (hash < want) {
        mid++;
    }
    return mid;
}
