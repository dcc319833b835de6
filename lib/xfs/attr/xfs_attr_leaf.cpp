// Operations on one attribute leaf block: creating it, looking a name up,
// fetching a value, adding an entry (first fit in the free map, compaction
// when the gaps together would do), removing one (merging the freed record
// into its neighbouring free regions), moving entries between blocks, the
// incomplete flags of a replace, and the ordering and last-hash answers
// the btree code needs. Entries stay sorted by hash; records are packed
// down from the block's end, so first used is the lowest record offset.
#include <uuid/uuid.h>

#include <cstdlib>

#include "xfs_attr.h"
#include "xfs_attr_verify.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

namespace {

// Edits a leaf block through an in-memory copy of its header: a method decodes the header, changes
// entries and records in the buffer, then encodes the header back and logs the bytes it touched.
// xfs_attr_leaf_lookup comes first, since it leaves in args the index that adding, removing and
// fetching rely on. The entry table grows up from the header while records grow down from the
// block's end, and three free-map regions describe gaps between and among them. Space the map has
// lost sight of is noted by the holes flag and regained by xfs_attr_leaf_compact.
constexpr size_t entry_size = 8;
// Byte offsets of the self-describing fields, present only in the larger header used with
// checksums.
constexpr size_t blk_blkno_off = 16, blk_uuid_off = 32, blk_owner_off = 48;

// The entry table starts right after the header, so this size enters every table offset. The magic
// in h must be set before the call.
size_t hdr_size(const xfs_attr_leaf_ichdr &h) { return h.magic == xfs_attr3_leaf_magic ? 80 : 32; }

// Does no bounds check: i may equal the count when a new slot is being opened, and other callers
// check the index first.
uint8_t *entry_at(void *block, const xfs_attr_leaf_ichdr &h, int i) {
    return static_cast<uint8_t *>(block) + hdr_size(h) + entry_size * size_t(i);
}
uint32_t entry_hash(const uint8_t *e) { return get_be32(e); }
uint16_t entry_nameidx(const uint8_t *e) { return get_be16(e + 4); }
uint8_t *record_of(void *block, const uint8_t *e) { return static_cast<uint8_t *>(block) + entry_nameidx(e); }

// Rounds up to a multiple of 4: 18 becomes 20, and 20 stays 20.
int round4(int n) { return (n + 3) & ~3; }

// The bytes the record of entry i occupies.
int entsize(const void *block, const uint8_t *e) {
    const uint8_t *rec = static_cast<const uint8_t *>(block) + entry_nameidx(e);
    // A local record has a 2-byte value length, a 1-byte name length, then name and value. A
    // 5-byte name with a 10-byte value makes 18, stored as 20.
    if (e[6] & xfs_attr_local) return round4(rec[2] + get_be16(rec) + 3);
    // The name starts at byte 9, but the format counts 11 fixed bytes because its record structure
    // is padded. A 6-byte name therefore gives 17, stored as 20; using 9 would give 16 and
    // misplace the neighbouring free space.
    return round4(rec[8] + 11);
}

// The logging call takes the first and last byte, both inclusive, hence the minus one. The pointer
// must lie inside bp and len must not be zero.
void log_range(xfs_da_op_args *args, xfs_buf *bp, const void *from, size_t len) {
    size_t first = size_t(static_cast<const uint8_t *>(from) - static_cast<const uint8_t *>(bp->b_addr));
    xfslib_trans_log_buf(args->trans, bp, unsigned(first), unsigned(first + len - 1));
}

void log_header(xfs_da_op_args *args, xfs_buf *bp, const xfs_attr_leaf_ichdr &h) {
    xfslib_trans_log_buf(args->trans, bp, 0, unsigned(hdr_size(h) - 1));
}

// A remote value larger than any value the format stores would size reads
// and unmaps from a damaged length.
bool remote_len_ok(uint32_t len) { return len <= uint32_t(xfs_attr_max_value); }

}  // namespace

// Decides whether a stored entry is the one args asks for; the hash alone cannot, since different
// names can share it. The cheap length and flag tests come before the byte comparison.
bool xfs_attr_match(const xfs_da_op_args *args, unsigned flags, const uint8_t *name, int namelen,
                    const uint8_t *value, int valuelen) {
    if (args->name_len != namelen) return false;
    // Normally an entry matches only if its incomplete state equals the one asked for, which keeps
    // the two halves of a replace apart. Recovery ignores that state and finds either.
    unsigned mask = (args->op_flags & xfs_da_op_recovery) ? xfs_attr_namespace_mask
                                                          : (xfs_attr_namespace_mask | xfs_attr_incomplete);
    if ((args->attr_filter & mask) != (flags & mask)) return false;
    if (memcmp(args->name, name, size_t(namelen)) != 0) return false;
    // For a parent entry the value is part of the identity, so several may have the same name and
    // differ in value alone.
    if (!(flags & xfs_attr_parent)) return true;
    if (!value || args->value_len != valuelen) return false;
    return memcmp(args->value, value, size_t(valuelen)) == 0;
}

// Builds an empty leaf in block blkno and returns its buffer, which belongs to the transaction. On
// failure *bpp is left as it was.
int xfs_attr_leaf_create(xfs_da_op_args *args, uint32_t blkno, xfs_buf **bpp) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    xfs_buf *bp;
    int error = xfs_da_get_buf(args->trans, dp, blkno, &bp, xfs_attr_fork);
    if (error) return error;
    bp->b_ops = &xfs_attr3_leaf_buf_ops;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    memset(b, 0, args->geo->blksize);
    xfs_attr_leaf_ichdr h{};
    // With no records yet, first used is the end of the block, and the first record is placed
    // below it.
    h.firstused = args->geo->blksize;
    if (xfs_has_crc(mp)) {
        h.magic = xfs_attr3_leaf_magic;
        put_be64(b + blk_blkno_off, uint64_t(xfs_buf_daddr(bp)));
        put_be64(b + blk_owner_off, args->owner);
        uuid_copy(b + blk_uuid_off, mp->m_sb.sb_meta_uuid);
    } else {
        h.magic = xfs_attr_leaf_magic;
    }
    // One region spans everything after the header: a 4096-byte block with an 80-byte header gets
    // base 80 and size 4016.
    h.freemap[0].base = uint16_t(hdr_size(h));
    h.freemap[0].size = uint16_t(h.firstused - hdr_size(h));
    xfs_attr_leaf_hdr_to_disk(args->geo, b, &h);
    xfslib_trans_log_buf(args->trans, bp, 0, args->geo->blksize - 1);
    *bpp = bp;
    return 0;
}

// ---- lookup and values ------------------------------------------------------------------------

int xfs_attr_leaf_lookup(xfs_buf *bp, xfs_da_op_args *args) {
    void *b = bp->b_addr;
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(args->geo, &h, b);
    // A table this long could not fit in the block at 8 bytes per entry, so the count is rejected
    // before it is used for addressing.
    if (h.count >= args->geo->blksize / 8) {
        xfslib_buf_mark_corrupt(bp, xfs_this_address);
        xfs_health_mark_dirattr(args->dp, args->whichfork);
        return -EFSCORRUPTED;
    }
    uint32_t want = args->hashval;
    // The binary search only gets close: with 100 entries the probe starts at 50 and moves by 25,
    // 12, 6 and 3, then stops. The two linear walks below finish the job and end on the first
    // entry whose hash is not below the wanted one.
    int count = h.count, probe = count / 2, span = probe;
    while (span > 4) {
        span /= 2;
        uint32_t hv = entry_hash(entry_at(b, h, probe));
        if (hv < want)
            probe += span;
        else if (hv > want)
            probe -= span;
        else
            break;
    }
    if (probe < 0 || (count && probe >= count)) {
        xfslib_buf_mark_corrupt(bp, xfs_this_address);
        xfs_health_mark_dirattr(args->dp, args->whichfork);
        return -EFSCORRUPTED;
    }
    while (probe > 0 && entry_hash(entry_at(b, h, probe)) >= want) probe--;
    while (probe < count && entry_hash(entry_at(b, h, probe)) < want) probe++;
    // No entry has this hash. The probe is at the first larger hash, or at the count if there is
    // none; an empty leaf gives index 0.
    if (probe == count || entry_hash(entry_at(b, h, probe)) != want) {
        args->index = probe;
        return -ENODATA;
    }
    // Equal hashes are adjacent, so the whole run has to be tried before the name can be called
    // missing.
    for (; probe < count; probe++) {
        const uint8_t *e = entry_at(b, h, probe);
        if (entry_hash(e) != want) break;
        const uint8_t *rec = record_of(b, e);
        if (e[6] & xfs_attr_local) {
            if (!xfs_attr_match(args, e[6], rec + 3, rec[2], rec + 3 + rec[2], get_be16(rec))) continue;
            args->index = probe;
            return -EEXIST;
        }
        // A parent entry needs its value compared, and a remote value is not in this block, so
        // such an entry cannot match.
        if (e[6] & xfs_attr_parent) continue;
        if (!xfs_attr_match(args, e[6], rec + 9, rec[8], nullptr, 0)) continue;
        uint32_t len = get_be32(rec + 4);
        if (!remote_len_ok(len)) {
            xfslib_buf_mark_corrupt(bp, xfs_this_address);
            xfs_health_mark_dirattr(args->dp, args->whichfork);
            return -EFSCORRUPTED;
        }
        args->index = probe;
        args->rmt_valuelen = int32_t(len);
        args->rmt_blkno = get_be32(rec);
        args->rmt_blkcnt = int32_t(xfs_attr_rmt_block_count(args->dp->i_mount, len));
        return -EEXIST;
    }
    // The probe is now past the run of equal hashes, so a new entry goes after those already
    // there.
    args->index = probe;
    return -ENODATA;
}

// Gives the caller a value under the length rules of a get: a zero value_len asks for the size
// alone, and one that is too small returns -ERANGE with the needed size filled in.
int xfs_attr_copy_value(xfs_da_op_args *args, const uint8_t *value, int valuelen) {
    // The value of a parent entry was already supplied by the caller in order to match it, so
    // there is nothing to hand back.
    if (args->attr_filter & xfs_attr_parent) return 0;
    if (args->value_len == 0) {
        args->value_len = valuelen;
        return 0;
    }
    if (args->value_len < valuelen) {
        args->value_len = valuelen;
        return -ERANGE;
    }
    // A caller without a buffer gets one allocated here. It stays in args->value even if the
    // remote read then fails, so releasing it is up to the caller.
    if (!args->value) args->value = xfs_malloc(size_t(valuelen), 0);
    args->value_len = valuelen;
    // A nonzero rmt_blkno selects the remote read whatever value holds, so it must be zero when a
    // local value is wanted.
    if (args->rmt_blkno) return xfs_attr_rmt_get(args);
    if (!value) return -EINVAL;
    memcpy(args->value, value, size_t(valuelen));
    return 0;
}

int xfs_attr_leaf_get_value(xfs_buf *bp, xfs_da_op_args *args) {
    void *b = bp->b_addr;
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(args->geo, &h, b);
    // The index comes from an earlier lookup and is checked again against the header as it stands
    // now.
    if (args->index < 0 || args->index >= h.count) return -EFSCORRUPTED;
    const uint8_t *e = entry_at(b, h, args->index);
    const uint8_t *rec = record_of(b, e);
    if (e[6] & xfs_attr_local) return xfs_attr_copy_value(args, rec + 3 + rec[2], get_be16(rec));
    uint32_t len = get_be32(rec + 4);
    if (!remote_len_ok(len)) {
        xfslib_buf_mark_corrupt(bp, xfs_this_address);
        return -EFSCORRUPTED;
    }
    args->rmt_valuelen = int32_t(len);
    args->rmt_blkno = get_be32(rec);
    args->rmt_blkcnt = int32_t(xfs_attr_rmt_block_count(args->dp->i_mount, len));
    // There are no inline bytes to pass for a remote value. If the entry still has block number 0,
    // xfs_attr_copy_value ends in -EINVAL rather than reading.
    return xfs_attr_copy_value(args, nullptr, int(len));
}

// ---- adding ------------------------------------------------------------------------------------

bool xfs_attr_leaf_add(xfs_buf *bp, xfs_da_op_args *args) {
    void *b = bp->b_addr;
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(args->geo, &h, b);
    int esize = xfs_attr_leaf_new_entry_size(args->geo, args->name_len, args->value_len, nullptr);
    // This is where the table would end with one more entry: 10 entries after an 80-byte header
    // give 11 * 8 + 80 = 168.
    size_t tablesize = (size_t(h.count) + 1) * entry_size + hdr_size(h);
    int sum = 0;
    for (int i = 2; i >= 0; i--) {
        // The table would run into the lowest record, so no region can be used directly. The sizes
        // are still summed to judge whether compaction could help.
        if (tablesize > h.firstused) {
            sum += h.freemap[i].size;
            continue;
        }
        if (!h.freemap[i].size) continue;
        // A region below the first used record is also the one the table grows into, so it must
        // hold the new table slot too. A 20-byte record needs 28 bytes there but 20 in a gap
        // between records.
        int need = esize + (h.freemap[i].base < h.firstused ? int(entry_size) : 0);
        if (h.freemap[i].size >= need) {
            xfs_attr_leaf_add_entry(bp, &h, args, i);
            xfs_attr_leaf_hdr_to_disk(args->geo, b, &h);
            log_header(args, bp, h);
            return true;
        }
        sum += h.freemap[i].size;
    }
    // Without holes the map accounts for the free space, so a sum below the record size rules
    // compaction out. With holes the sum may be too low and compaction is tried.
    if (!h.holes && sum < esize) return false;
    xfs_attr_leaf_compact(args, &h, bp);
    // After compaction the free space is a single region next to the table, so it has to hold both
    // the record and its table slot.
    bool added = h.freemap[0].size >= esize + int(entry_size);
    if (added) xfs_attr_leaf_add_entry(bp, &h, args, 0);
    // This must happen even when nothing was added: compaction leaves a header in the block that
    // says zero entries, and the true counts are only in h.
    xfs_attr_leaf_hdr_to_disk(args->geo, b, &h);
    log_header(args, bp, h);
    return added;
}

// Writes the entry into region mapindex, which the caller has found large enough. It changes h in
// memory and logs the entry and record; encoding and logging the header are left to the caller.
void xfs_attr_leaf_add_entry(xfs_buf *bp, xfs_attr_leaf_ichdr *h, xfs_da_op_args *args, int mapindex) {
    void *b = bp->b_addr;
    uint8_t *e = entry_at(b, *h, args->index);
    // Opens a slot by moving the later entries up by one. An index equal to the count appends and
    // moves nothing.
    if (args->index < h->count) {
        size_t n = entry_size * size_t(h->count - args->index);
        memmove(e + entry_size, e, n);
        log_range(args, bp, e, n + entry_size);
    }
    h->count++;
    bool local;
    int esize = xfs_attr_leaf_new_entry_size(args->geo, args->name_len, args->value_len, &local);
    auto &region = h->freemap[mapindex];
    // The record is cut from the top of the region, so the base stays put: base 168 and size 400
    // with a 20-byte record leave size 380 and place the record at 548.
    region.size = uint16_t(region.size - esize);
    uint16_t nameidx = uint16_t(region.base + region.size);
    put_be32(e, args->hashval);
    put_be16(e + 4, nameidx);
    uint8_t flags = uint8_t(args->attr_filter | (local ? xfs_attr_local : 0));
    if (args->op_flags & xfs_da_op_replace) {
        // In a replace that is not logged the new entry starts hidden, so readers go on seeing the
        // old value until the flags are flipped.
        if (!(args->op_flags & xfs_da_op_logged)) flags |= xfs_attr_incomplete;
        // The insertion has just moved the old entry if it sat at or after the new one in this
        // block. With both at index 3, the old one is now at 4, and a stale index would later mark
        // the wrong entry.
        if (args->old_blkno == args->blkno && args->old_index >= args->index) args->old_index++;
    }
    uint8_t *rec = static_cast<uint8_t *>(b) + nameidx;
    if (local) {
        put_be16(rec, uint16_t(args->value_len));
        rec[2] = uint8_t(args->name_len);
        memcpy(rec + 3, args->name, size_t(args->name_len));
        if (args->value_len) memcpy(rec + 3 + args->name_len, args->value, size_t(args->value_len));
    } else {
        // The value's blocks are found and written later; until then the
        // entry is incomplete and readers do not see it.
        flags |= xfs_attr_incomplete;
        put_be32(rec, 0);
        put_be32(rec + 4, 0);
        rec[8] = uint8_t(args->name_len);
        memcpy(rec + 9, args->name, size_t(args->name_len));
        // The 1 is no actual location but a nonzero mark that the value is remote, which is what
        // clear_flag and xfs_attr_copy_value test for.
        args->rmt_blkno = 1;
        args->rmt_blkcnt = int32_t(xfs_attr_rmt_block_count(args->dp->i_mount, uint32_t(args->value_len)));
        args->rmt_valuelen = args->value_len;
    }
    e[6] = flags;
    e[7] = 0;
    log_range(args, bp, e, entry_size);
    log_range(args, bp, rec, size_t(esize));
    if (nameidx < h->firstused) h->firstused = nameidx;
    // The count already includes the new entry, so one is taken off to get the former table end. A
    // region starting there loses 8 bytes at its bottom: base 160 becomes 168. The size stops at
    // zero, because an unsigned subtraction would wrap to a huge region.
    size_t oldend = size_t(h->count - 1) * entry_size + hdr_size(*h);
    for (auto &m : h->freemap) {
        if (m.base == oldend) {
            m.base = uint16_t(m.base + entry_size);
            m.size = uint16_t(m.size - (m.size < entry_size ? m.size : entry_size));
        }
    }
    h->usedbytes = uint16_t(h->usedbytes + esize);
}

// Rewrites the block with its records packed against the end, turning scattered gaps into one
// region. Entry order and indexes stay the same, so args->index remains valid afterwards.
void xfs_attr_leaf_compact(xfs_da_op_args *args, xfs_attr_leaf_ichdr *h, xfs_buf *bp) {
    uint32_t blksize = args->geo->blksize;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    uint8_t *scratch = static_cast<uint8_t *>(xfs_malloc(blksize, 0));
    memcpy(scratch, b, blksize);
    memset(b, 0, blksize);
    xfs_attr_leaf_ichdr src;
    xfs_attr_leaf_hdr_from_disk(args->geo, &src, scratch);
    // The old header is copied first so that fields outside the reset ones survive.
    memcpy(b, scratch, hdr_size(src));
    h->count = 0;
    h->usedbytes = 0;
    h->holes = 0;
    h->firstused = blksize;
    for (auto &m : h->freemap) m.base = m.size = 0;
    // This map stands as it is if there are no entries, since the move then returns at once;
    // otherwise the move sets it again.
    h->freemap[0].base = uint16_t(hdr_size(*h));
    h->freemap[0].size = uint16_t(blksize - hdr_size(*h));
    xfs_attr_leaf_hdr_to_disk(args->geo, b, h);
    xfs_attr_leaf_move_entries(args, scratch, &src, 0, b, h, 0, src.count);
    xfslib_trans_log_buf(args->trans, bp, 0, blksize - 1);
    free(scratch);
}

// Moves count entries, with their records, from src to dst at dst_start and closes the gap in the
// source table. The caller must make sure that dst has the room and that the order stays sorted.
// Only the in-memory headers are updated, and nothing is logged.
void xfs_attr_leaf_move_entries(xfs_da_op_args *args, void *src, xfs_attr_leaf_ichdr *sh, int src_start, void *dst,
                                xfs_attr_leaf_ichdr *dh, int dst_start, int count) {
    if (count <= 0) return;
    if (dst_start < dh->count) {
        uint8_t *from = entry_at(dst, *dh, dst_start);
        memmove(from + entry_size * size_t(count), from, entry_size * size_t(dh->count - dst_start));
    }
    // The loop lowers sh->count as it goes, so the original count is saved for the table
    // arithmetic afterwards.
    int src_count = sh->count;
    for (int i = 0; i < count; i++) {
        uint8_t *es = entry_at(src, *sh, src_start + i);
        uint8_t *ed = entry_at(dst, *dh, dst_start + i);
        int s = entsize(src, es);
        // Records go directly below the lowest one already in dst, which packs them without gaps
        // whatever their spacing in the source.
        dh->firstused -= uint32_t(s);
        memcpy(ed, es, 4);
        put_be16(ed + 4, uint16_t(dh->firstused));
        ed[6] = es[6];
        ed[7] = 0;
        uint8_t *rs = record_of(src, es);
        memcpy(static_cast<uint8_t *>(dst) + dh->firstused, rs, size_t(s));
        memset(rs, 0, size_t(s));
        sh->usedbytes = uint16_t(sh->usedbytes - s);
        dh->usedbytes = uint16_t(dh->usedbytes + s);
        sh->count--;
        dh->count++;
    }
    uint8_t *run = entry_at(src, *sh, src_start);
    // A run at the end of the table is just cleared. Otherwise the later entries slide down and
    // the freed slots at the tail are cleared: taking 2 from index 1 of 5 moves the last 2 down to
    // index 1.
    if (src_start + count == src_count) {
        memset(run, 0, entry_size * size_t(count));
    } else {
        size_t after = entry_size * size_t(src_count - src_start - count);
        memmove(run, run + entry_size * size_t(count), after);
        memset(run + after, 0, entry_size * size_t(count));
    }
    // The destination is described as one region from the table's end to its lowest record; gaps
    // between its older records drop out of the map.
    dh->freemap[0].base = uint16_t(hdr_size(*dh) + size_t(dh->count) * entry_size);
    dh->freemap[0].size = uint16_t(dh->firstused - dh->freemap[0].base);
    dh->freemap[1].base = dh->freemap[1].size = 0;
    dh->freemap[2].base = dh->freemap[2].size = 0;
    // The source's free map and first used offset are left alone, so the flag tells a later add to
    // try compaction even when the map shows too little room.
    sh->holes = 1;
    (void)args;
}

// ---- removing -----------------------------------------------------------------------------------

bool xfs_attr_leaf_remove(xfs_buf *bp, xfs_da_op_args *args) {
    void *b = bp->b_addr;
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(args->geo, &h, b);
    uint8_t *e = entry_at(b, h, args->index);
    uint32_t tablesize = uint32_t(h.count) * entry_size + uint32_t(hdr_size(h));
    uint32_t n = entry_nameidx(e);
    int s = entsize(b, e);
    int before = -1, after = -1, smallest = 2;
    int small = h.freemap[0].size;
    for (int i = 0; i < 3; i++) {
        auto &m = h.freemap[i];
        // The table is about to shrink by one slot, so a region starting at its end gains those 8
        // bytes. This precedes the neighbour tests so that they see the region as it will be; its
        // end does not move.
        if (m.base == tablesize) {
            m.base = uint16_t(m.base - entry_size);
            m.size = uint16_t(m.size + entry_size);
        }
        if (uint32_t(m.base) + m.size == n) {
            before = i;
        } else if (m.base == n + uint32_t(s)) {
            after = i;
        } else if (m.size < small) {
            small = m.size;
            smallest = i;
        }
    }
    // The record joins two regions into one: 40 bytes free at 300, a 20-byte record at 340 and 40
    // bytes free at 360 become 100 bytes at 300. The other region is emptied for reuse.
    if (before >= 0 && after >= 0) {
        h.freemap[before].size = uint16_t(h.freemap[before].size + s + h.freemap[after].size);
        h.freemap[after].base = h.freemap[after].size = 0;
    } else if (before >= 0) {
        h.freemap[before].size = uint16_t(h.freemap[before].size + s);
    } else if (after >= 0) {
        h.freemap[after].base = uint16_t(n);
        h.freemap[after].size = uint16_t(h.freemap[after].size + s);
    } else if (h.freemap[smallest].size < s) {
        h.freemap[smallest].base = uint16_t(n);
        h.freemap[smallest].size = uint16_t(s);
    }
    bool was_first = n == h.firstused;
    uint8_t *rec = static_cast<uint8_t *>(b) + n;
    memset(rec, 0, size_t(s));
    log_range(args, bp, rec, size_t(s));
    h.usedbytes = uint16_t(h.usedbytes - s);
    size_t tail = entry_size * size_t(h.count - args->index - 1);
    memmove(e, e + entry_size, tail);
    memset(e + tail, 0, entry_size);
    log_range(args, bp, e, tail + entry_size);
    h.count--;
    // Only when the lowest record went can first used rise, and then the remaining entries are
    // scanned, since table order follows the hash and not the record offset. An emptied block ends
    // with the block size.
    if (was_first) {
        uint32_t lowest = args->geo->blksize;
        for (int i = 0; i < h.count; i++) {
            uint32_t off = entry_nameidx(entry_at(b, h, i));
            if (off < lowest) lowest = off;
        }
        h.firstused = lowest;
    } else {
        // The record was freed above the lowest one, leaving a gap that compaction can recover.
        h.holes = 1;
    }
    xfs_attr_leaf_hdr_to_disk(args->geo, b, &h);
    log_header(args, bp, h);
    return h.usedbytes + hdr_size(h) + size_t(h.count) * entry_size < args->geo->joinbytes;
}

// ---- ordering and hashes -------------------------------------------------------------------------

bool xfs_attr_leaf_order(const void *leaf1, const xfs_attr_leaf_ichdr *h1, const void *leaf2,
                         const xfs_attr_leaf_ichdr *h2) {
    if (!h1->count || !h2->count) return false;
    auto hash = [](const void *leaf, const xfs_attr_leaf_ichdr *h, int i) {
        return entry_hash(static_cast<const uint8_t *>(leaf) + hdr_size(*h) + entry_size * size_t(i));
    };
    return hash(leaf2, h2, 0) < hash(leaf1, h1, 0) ||
           hash(leaf2, h2, h2->count - 1) < hash(leaf1, h1, h1->count - 1);
}

int xfs_attr_leaf_order_bufs(xfs_buf *leaf1_bp, xfs_buf *leaf2_bp) {
    const xfs_da_geo *geo = leaf1_bp->b_mount->m_attrgeo;
    xfs_attr_leaf_ichdr h1, h2;
    xfs_attr_leaf_hdr_from_disk(geo, &h1, leaf1_bp->b_addr);
    xfs_attr_leaf_hdr_from_disk(geo, &h2, leaf2_bp->b_addr);
    return xfs_attr_leaf_order(leaf1_bp->b_addr, &h1, leaf2_bp->b_addr, &h2);
}

// Entries are sorted, so the last hash is the largest in the block. An empty leaf returns 0, which
// is also a possible hash; count tells the two apart.
uint32_t xfs_attr_leaf_last_hash(xfs_buf *bp, int *count) {
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(bp->b_mount->m_attrgeo, &h, bp->b_addr);
    if (count) *count = h.count;
    if (!h.count) return 0;
    return entry_hash(entry_at(bp->b_addr, h, h.count - 1));
}

// ---- incomplete flags ----------------------------------------------------------------------------

namespace {

// Entry `index` of a leaf read through the operation's transaction.
int read_entry(xfs_da_op_args *args, uint32_t blkno, int index, xfs_buf **bpp, uint8_t **ep) {
    int error = xfs_attr_leaf_read(args->trans, args->dp, args->owner, blkno, bpp);
    if (error) return error;
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(args->geo, &h, (*bpp)->b_addr);
    if (index < 0 || index >= h.count) {
        // The buffer is released on a bad index and the pointer cleared, so a caller that gets an
        // error has nothing to give back.
        xfslib_trans_release_buf(args->trans, *bpp);
        *bpp = nullptr;
        return -EFSCORRUPTED;
    }
    *ep = entry_at((*bpp)->b_addr, h, index);
    return 0;
}

// Makes the entry visible. For a remote one the value's location and length go in together with
// the flag change, so the value itself must have been written before this is called.
void clear_flag(xfs_da_op_args *args, xfs_buf *bp, uint8_t *e) {
    e[6] &= uint8_t(~xfs_attr_incomplete);
    log_range(args, bp, e, entry_size);
    if (args->rmt_blkno && !(e[6] & xfs_attr_local)) {
        uint8_t *rec = record_of(bp->b_addr, e);
        put_be32(rec, args->rmt_blkno);
        put_be32(rec + 4, uint32_t(args->rmt_valuelen));
        // Twelve bytes cover the block number and the value length just written.
        log_range(args, bp, rec, 12);
    }
}

// Hides the entry and zeroes a remote value's location, so the entry no longer points at blocks
// that may then be freed. A caller that still needs the location must have saved it.
void set_flag(xfs_da_op_args *args, xfs_buf *bp, uint8_t *e) {
    e[6] |= xfs_attr_incomplete;
    log_range(args, bp, e, entry_size);
    if (!(e[6] & xfs_attr_local)) {
        uint8_t *rec = record_of(bp->b_addr, e);
        put_be32(rec, 0);
        put_be32(rec + 4, 0);
        log_range(args, bp, rec, 12);
    }
}

}  // namespace

int xfs_attr_leaf_set_incomplete(xfs_da_op_args *args) {
    xfs_buf *bp;
    uint8_t *e;
    int error = read_entry(args, args->blkno, args->index, &bp, &e);
    if (!error) set_flag(args, bp, e);
    return error;
}

int xfs_attr_leaf_clear_incomplete(xfs_da_op_args *args) {
    xfs_buf *bp;
    uint8_t *e;
    int error = read_entry(args, args->blkno, args->index, &bp, &e);
    if (!error) clear_flag(args, bp, e);
    return error;
}

// The switch point of a replace: the new entry appears and the old one disappears within one
// transaction, so a crash leaves one or the other visible but not both.
int xfs_attr_leaf_flip_incomplete(xfs_da_op_args *args) {
    xfs_buf *bp1, *bp2;
    uint8_t *e1, *e2;
    int error = read_entry(args, args->blkno, args->index, &bp1, &e1);
    if (error) return error;
    if (args->old_blkno != args->blkno) {
        error = read_entry(args, args->old_blkno, args->old_index, &bp2, &e2);
        if (error) return error;
    } else {
        // Both entries are in one block, so the buffer already read serves for the second, and the
        // old index is checked here because read_entry is bypassed.
        bp2 = bp1;
        xfs_attr_leaf_ichdr h;
        xfs_attr_leaf_hdr_from_disk(args->geo, &h, bp1->b_addr);
        if (args->old_index < 0 || args->old_index >= h.count) return -EFSCORRUPTED;
        e2 = entry_at(bp1->b_addr, h, args->old_index);
    }
    // Both entries have been located by now, so a bad index or a failed read returns before either
    // flag has changed.
    clear_flag(args, bp1, e1);
    set_flag(args, bp2, e2);
    return 0;
}
