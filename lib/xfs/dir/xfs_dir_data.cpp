// Directory data blocks: entries and unused regions packed from the header
// to the block's end (or, in a single-block directory, to its leaf table),
// each 8-byte aligned and ending in a tag naming its own offset; the
// header's best-free table names the three longest unused regions, so an
// adder finds room without scanning. Use-free and make-free keep table and
// regions in step; the consistency check refuses any block where they
// disagree.
#include <uuid/uuid.h>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// ---- accessors --------------------------------------------------------------------------

xfs_dir2_data_free *xfs_dir_data_bestfree(const xfs_mount *mp, void *hdr) {
    return reinterpret_cast<xfs_dir2_data_free *>(static_cast<uint8_t *>(hdr) + (xfs_has_crc(mp) ? 48 : 4));
}

// An entry's size depends on its name length, so that byte must be stored before the tag can be
// located.
uint8_t *xfs_dir_data_entry_tag(const xfs_mount *mp, uint8_t *dep) {
    return dep + xfs_dir2_data_entsize(mp, dep[xfs_dir2_data_namelen_off]) - 2;
}

uint8_t xfs_dir_data_get_ftype(const xfs_mount *mp, const uint8_t *dep) {
    if (!xfs_has(mp, xfs_feat_ftype)) return 0;
    uint8_t t = dep[xfs_dir2_data_name_off + dep[xfs_dir2_data_namelen_off]];
    // A stored type of 9 or more is reported as 0 instead of being passed on.
    return t < 9 ? t : 0;
}

// The type byte sits right after the name, so the name length must already be in place.
void xfs_dir_data_put_ftype(const xfs_mount *mp, uint8_t *dep, uint8_t type) {
    if (xfs_has(mp, xfs_feat_ftype)) dep[xfs_dir2_data_name_off + dep[xfs_dir2_data_namelen_off]] = type;
}

// Gives the offset where entries and unused regions stop. A 4096-byte block with 10 leaf slots
// ends its data at 4096 - 8 - 80 = 4008, while a plain data block runs to its full size. An
// unknown magic gives 0, which walkers treat as nothing to visit. The count comes from the tail
// and could push the result out of range, so the consistency check bounds it first.
uint32_t xfs_dir_data_end_offset(const xfs_da_geo *geo, const void *hdr) {
    uint32_t magic = get_be32(hdr);
    if (xfs_dir_block_magic_ok(magic))
        return uint32_t(int64_t(geo->blksize) - 8 - 8 * int64_t(xfs_dir_block_tail_count(hdr, geo->blksize)));
    if (xfs_dir_data_magic_ok(magic)) return geo->blksize;
    return 0;
}

// Fills in an entry but neither logs it nor touches the free-space records: the caller must have
// taken the space already. The name length goes in before the type and the closing tag, whose
// positions depend on it.
void xfs_dir_data_put_entry(const xfs_mount *mp, uint8_t *hdr, uint8_t *dep, uint64_t ino, const uint8_t *name,
                            int namelen, uint8_t ftype) {
    put_be64(dep + xfs_dir2_data_ino_off, ino);
    dep[xfs_dir2_data_namelen_off] = uint8_t(namelen);
    memcpy(dep + xfs_dir2_data_name_off, name, size_t(namelen));
    xfs_dir_data_put_ftype(mp, dep, ftype);
    put_be16(xfs_dir_data_entry_tag(mp, dep), uint16_t(dep - hdr));
}

// Marks len bytes as unused and leaves the bytes in between as they were. A region of 48 bytes at
// offset 200 gets its free tag at 200, its length at 202 and its own offset at 246. Best-free
// upkeep and logging are left to the caller.
void xfs_dir_data_put_unused(uint8_t *hdr, uint8_t *dup, uint32_t len) {
    put_be16(dup, xfs_dir2_data_freetag);
    put_be16(dup + 2, uint16_t(len));
    put_be16(dup + len - 2, uint16_t(dup - hdr));
}

int xfs_dir_data_entry_at(const xfs_mount *mp, const uint8_t *hdr, uint32_t end, uint32_t off) {
    // No entry is shorter than 16 bytes, so this much must fit before the name length can be read.
    // The sum is done in 64 bits so that a huge offset cannot wrap round and pass.
    if (off < mp->m_dirgeo->dataentryoffset || uint64_t(off) + 16 > end) return -1;
    const uint8_t *dep = hdr + off;
    if (get_be16(dep) == xfs_dir2_data_freetag) return -1;
    uint32_t size = uint32_t(xfs_dir2_data_entsize(mp, dep[xfs_dir2_data_namelen_off]));
    // The closing tag must give the entry's own offset, which turns down addresses pointing into
    // the middle of something else.
    if (uint64_t(off) + size > end || get_be16(dep + size - 2) != off) return -1;
    return int(off);
}

// ---- logging ------------------------------------------------------------------------------

void xfs_dir_data_log_entry(xfs_da_op_args *args, xfs_buf *bp, uint8_t *dep) {
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    unsigned first = unsigned(dep - hdr);
    // Both ends of a logged range are inclusive, hence the - 1; the range runs through the closing
    // tag.
    xfslib_trans_log_buf(args->trans, bp, first,
                         first + unsigned(xfs_dir2_data_entsize(bp->b_mount, dep[xfs_dir2_data_namelen_off])) - 1);
}

// Entries begin right after the best-free table, so this range covers the header and that table.
void xfs_dir_data_log_header(xfs_da_op_args *args, xfs_buf *bp) {
    xfslib_trans_log_buf(args->trans, bp, 0, unsigned(args->geo->dataentryoffset) - 1);
}

// Logs only the leading tag and length and the closing tag, as the bytes between carry no meaning.
// The region must already be marked, because the tag's place comes from the stored length: for 48
// bytes at 200, bytes 200-203 and 246-247 are logged.
void xfs_dir_data_log_unused(xfs_da_op_args *args, xfs_buf *bp, uint8_t *dup) {
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    unsigned first = unsigned(dup - hdr);
    xfslib_trans_log_buf(args->trans, bp, first, first + 3);
    unsigned tag = first + get_be16(dup + 2) - 2;
    xfslib_trans_log_buf(args->trans, bp, tag, tag + 1);
}

// ---- the best-free table -------------------------------------------------------------------

xfs_dir2_data_free *xfs_dir_bestfree_find(void *hdr, xfs_dir2_data_free *bf, const uint8_t *dup) {
    uint32_t off = uint32_t(dup - static_cast<uint8_t *>(hdr));
    uint16_t len = get_be16(dup + 2);
    // The table is kept longest first, so a region shorter than the third entry cannot be listed.
    // The length is read from the region itself, which means a caller has to look it up before
    // rewriting its header.
    if (len < bf[2].length.get()) return nullptr;
    for (int i = 0; i < xfs_dir2_data_fd_count && bf[i].offset.get(); i++)
        if (bf[i].offset.get() == off) return &bf[i];
    return nullptr;
}

// Keeps the table longest first and lets the shortest entry fall out: adding 48 to 64, 40, 0 gives
// 64, 48, 40. A region no longer than the third entry is not listed and null comes back. An equal
// length goes behind the one already there.
xfs_dir2_data_free *xfs_dir_bestfree_insert(void *hdr, xfs_dir2_data_free *bf, const uint8_t *dup, bool *needlog) {
    xfs_dir2_data_free n;
    n.offset.set(uint16_t(dup - static_cast<uint8_t *>(hdr)));
    n.length = reinterpret_cast<const xfs_dir2_data_unused *>(dup)->length;
    uint16_t len = n.length.get();
    int at;
    if (len > bf[0].length.get()) {
        bf[2] = bf[1];
        bf[1] = bf[0];
        at = 0;
    } else if (len > bf[1].length.get()) {
        bf[2] = bf[1];
        at = 1;
    } else if (len > bf[2].length.get()) {
        at = 2;
    } else {
        return nullptr;
    }
    bf[at] = n;
    *needlog = true;
    return &bf[at];
}

// Later entries move up and the last slot is emptied. If all three slots were in use, some
// unlisted region may now belong in the last one; this function cannot tell, so the caller has to
// decide whether a rescan is needed.
void xfs_dir_bestfree_remove(xfs_dir2_data_free *bf, xfs_dir2_data_free *dfp, bool *needlog) {
    if (dfp == &bf[0]) {
        bf[0] = bf[1];
        bf[1] = bf[2];
    } else if (dfp == &bf[1]) {
        bf[1] = bf[2];
    }
    bf[2].offset.set(0);
    bf[2].length.set(0);
    *needlog = true;
}

// Rebuilds the table from nothing by walking the data area and offering each unused region to the
// insert. The walk trusts the region headers, the entries' name lengths and, in block form, the
// tail's count, so all of these must be up to date first.
void xfs_dir_data_freescan(const xfs_mount *mp, void *hdr, bool *needlog) {
    uint8_t *h = static_cast<uint8_t *>(hdr);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, h);
    memset(bf, 0, sizeof(xfs_dir2_data_free) * xfs_dir2_data_fd_count);
    *needlog = true;
    uint32_t end = xfs_dir_data_end_offset(mp->m_dirgeo, h);
    for (uint32_t off = uint32_t(mp->m_dirgeo->dataentryoffset); off + 4 <= end;) {
        uint8_t *p = h + off;
        // Byte 8 of a live entry is its name length, from which the step to the next item is
        // worked out.
        uint32_t size = get_be16(p) == xfs_dir2_data_freetag ? get_be16(p + 2)
                                                              : uint32_t(xfs_dir2_data_entsize(mp, p[8]));
        // A zero-length region cannot occur in a checked block; stop rather than spin.
        if (size == 0) break;
        if (get_be16(p) == xfs_dir2_data_freetag) xfs_dir_bestfree_insert(h, bf, p, needlog);
        off += size;
    }
}

// ---- use-free and make-free -------------------------------------------------------------------

static xfs_failaddr_t check_free(const uint8_t *hdr, const uint8_t *dup, uint32_t offset, uint32_t len) {
    uint32_t magic = get_be32(hdr);
    if (!xfs_dir_block_magic_ok(magic) && !xfs_dir_data_magic_ok(magic)) return xfs_this_address;
    if (get_be16(dup) != xfs_dir2_data_freetag) return xfs_this_address;
    uint32_t dup_off = uint32_t(dup - hdr), dup_len = get_be16(dup + 2);
    if (offset < dup_off) return xfs_this_address;
    // The wanted range has to lie wholly inside the unused region. Adding in 64 bits keeps a large
    // len from wrapping round and passing.
    if (uint64_t(offset) + len > uint64_t(dup_off) + dup_len) return xfs_this_address;
    if (dup_len < 4 || get_be16(dup + dup_len - 2) != dup_off) return xfs_this_address;
    return nullptr;
}

static int use_free_corrupt(xfs_da_op_args *args) {
    xfs_message(xfs_msg_alert, "%s: XFS_CORRUPTION_ERROR", "xfslib_dir2_data_use_free");
    xfs_health_mark_dirattr(args->dp, args->whichfork);
    return -EFSCORRUPTED;
}

// Takes len bytes at offset out of the unused region dup and writes headers for whatever is left
// on either side; the bytes taken are left for the caller to fill. needlog is only ever raised
// here, but needscan is overwritten, so a rescan asked for by an earlier call has to be done
// before calling again.
int xfslib_dir2_data_use_free(xfs_da_op_args *args, xfs_buf *bp, uint8_t *dup, uint32_t offset, uint32_t len,
                              bool *needlog, bool *needscan) {
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    if (check_free(hdr, dup, offset, len)) return use_free_corrupt(args);
    const xfs_mount *mp = bp->b_mount;
    uint32_t dup_off = uint32_t(dup - hdr), oldlen = get_be16(dup + 2);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    // Looked up before any header is rewritten, since the search goes by the region's present
    // length.
    xfs_dir2_data_free *dfp = xfs_dir_bestfree_find(hdr, bf, dup);
    bool matchfront = dup_off == offset, matchback = dup_off + oldlen == offset + len;
    *needscan = false;
    if (matchfront && matchback) {
        if (dfp) {
            // A full table may have left out a fourth region that should now move in, and only a
            // scan can find it. With a free slot the table already lists all regions, so dropping
            // one is enough.
            if (bf[2].offset.get()) {
                *needscan = true;
                return 0;
            }
            xfs_dir_bestfree_remove(bf, dfp, needlog);
        }
        return 0;
    }
    if (matchfront || matchback) {
        uint8_t *newdup;
        // What is left keeps the far end of the region. Taking 24 bytes from the front of 64 at
        // offset 200 leaves 40 bytes at 224; taking them from the back leaves 40 at 200.
        if (matchfront) {
            newdup = hdr + offset + len;
            xfs_dir_data_put_unused(hdr, newdup, oldlen - len);
        } else {
            newdup = dup;
            xfs_dir_data_put_unused(hdr, newdup, offset - dup_off);
        }
        xfs_dir_data_log_unused(args, bp, newdup);
        // An unlisted region has only become shorter, so the table still names the longest ones.
        if (!dfp) return 0;
        xfs_dir_bestfree_remove(bf, dfp, needlog);
        // The remainder may now be shorter than some unlisted region. If it comes back in the last
        // slot that cannot be ruled out, so a rescan is asked for.
        dfp = xfs_dir_bestfree_insert(hdr, bf, newdup, needlog);
        // The removal has just emptied the last slot, so a remainder of any length must find a
        // place; failing to is treated as corruption.
        if (!dfp || dfp->length.get() != get_be16(newdup + 2) || dfp->offset.get() != uint32_t(newdup - hdr))
            return use_free_corrupt(args);
        *needscan = dfp == &bf[2];
        return 0;
    }
    // The range lies in the middle, so the region splits in two. Taking 32 bytes at 232 out of 96
    // at 200 leaves 32 bytes at 200 and 32 at 264.
    uint8_t *newdup2 = hdr + offset + len;
    xfs_dir_data_put_unused(hdr, dup, offset - dup_off);
    xfs_dir_data_log_unused(args, bp, dup);
    xfs_dir_data_put_unused(hdr, newdup2, oldlen - len - (offset - dup_off));
    xfs_dir_data_log_unused(args, bp, newdup2);
    if (dfp) {
        // Two pieces replace one entry. With the last slot empty there is room for both and no
        // unlisted region to consider; with a full table only a scan can tell which regions
        // belong.
        if (bf[2].offset.get()) {
            *needscan = true;
            return 0;
        }
        xfs_dir_bestfree_remove(bf, dfp, needlog);
        xfs_dir_bestfree_insert(hdr, bf, dup, needlog);
        xfs_dir_bestfree_insert(hdr, bf, newdup2, needlog);
    }
    return 0;
}

// Removes the table entry naming the region at `off`, if any.
static void remove_at(xfs_dir2_data_free *bf, uint32_t off, bool *needlog) {
    for (int i = 0; i < xfs_dir2_data_fd_count; i++)
        if (bf[i].offset.get() == off && bf[i].length.get()) {
            xfs_dir_bestfree_remove(bf, &bf[i], needlog);
            return;
        }
}

// Gives a range back as unused space and merges it with unused neighbours, because two adjacent
// unused regions fail the consistency check. The range must not be marked unused yet. needlog is
// only raised; needscan is set afresh for the caller to act on.
void xfs_dir_data_make_free(xfs_da_op_args *args, xfs_buf *bp, uint32_t offset, uint32_t len, bool *needlog,
                            bool *needscan) {
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    const xfs_mount *mp = bp->b_mount;
    uint32_t end = xfs_dir_data_end_offset(args->geo, hdr);
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    uint8_t *prevdup = nullptr, *postdup = nullptr;
    if (offset > args->geo->dataentryoffset) {
        // The two bytes before the range are the closing tag of whatever ends there. It counts as
        // an unused neighbour only if the tag leads back into the data area, to a free tag.
        uint32_t t = get_be16(hdr + offset - 2);
        if (t >= args->geo->dataentryoffset && t + 4 <= offset && get_be16(hdr + t) == xfs_dir2_data_freetag)
            prevdup = hdr + t;
    }
    // A range reaching the end of the data area has no neighbour after it; the extra 4 bytes make
    // sure that the neighbour's tag and length lie inside.
    if (offset + len + 4 <= end && get_be16(hdr + offset + len) == xfs_dir2_data_freetag)
        postdup = hdr + offset + len;

    if (prevdup && postdup) {
        // Both lookups come before the merged header is written, which changes the length they
        // depend on.
        xfs_dir2_data_free *dfp = xfs_dir_bestfree_find(hdr, bf, prevdup);
        xfs_dir2_data_free *dfp2 = xfs_dir_bestfree_find(hdr, bf, postdup);
        uint32_t prev_off = uint32_t(prevdup - hdr), post_off = uint32_t(postdup - hdr);
        // One region now covers all three parts: 32 bytes before, 24 freed and 40 after become 96
        // bytes at the earlier offset.
        xfs_dir_data_put_unused(hdr, prevdup, get_be16(prevdup + 2) + len + get_be16(postdup + 2));
        xfs_dir_data_log_unused(args, bp, prevdup);
        // Two listed regions may have become one, which would open a slot for an unlisted region.
        // Only a full table can have unlisted ones, so only then is a scan needed.
        if (bf[2].offset.get()) {
            *needscan = true;
            return;
        }
        // Removal goes by offset because the first one shifts later entries up, after which the
        // second pointer might name a different slot.
        if (dfp) remove_at(bf, prev_off, needlog);
        if (dfp2) remove_at(bf, post_off, needlog);
        xfs_dir_bestfree_insert(hdr, bf, prevdup, needlog);
        *needscan = false;
    } else if (prevdup) {
        xfs_dir2_data_free *dfp = xfs_dir_bestfree_find(hdr, bf, prevdup);
        xfs_dir_data_put_unused(hdr, prevdup, get_be16(prevdup + 2) + len);
        xfs_dir_data_log_unused(args, bp, prevdup);
        // An unlisted region that has grown matters only if it is now longer than the third entry.
        if (!dfp) {
            *needscan = bf[2].length.get() < get_be16(prevdup + 2);
        } else {
            // A listed region has only grown, so it still outranks the unlisted ones and can go
            // straight back in.
            xfs_dir_bestfree_remove(bf, dfp, needlog);
            xfs_dir_bestfree_insert(hdr, bf, prevdup, needlog);
            *needscan = false;
        }
    } else if (postdup) {
        xfs_dir2_data_free *dfp = xfs_dir_bestfree_find(hdr, bf, postdup);
        uint8_t *newdup = hdr + offset;
        // The region now starts at the freed range, so its offset changes too. The old table entry
        // is dropped through the pointer found beforehand.
        xfs_dir_data_put_unused(hdr, newdup, len + get_be16(postdup + 2));
        xfs_dir_data_log_unused(args, bp, newdup);
        if (!dfp) {
            *needscan = bf[2].length.get() < get_be16(newdup + 2);
        } else {
            xfs_dir_bestfree_remove(bf, dfp, needlog);
            xfs_dir_bestfree_insert(hdr, bf, newdup, needlog);
            *needscan = false;
        }
    } else {
        uint8_t *newdup = hdr + offset;
        xfs_dir_data_put_unused(hdr, newdup, len);
        xfs_dir_data_log_unused(args, bp, newdup);
        // If the new region is no longer than the third entry it stays unlisted, which is correct
        // as it stands.
        xfs_dir_bestfree_insert(hdr, bf, newdup, needlog);
        *needscan = false;
    }
}

// ---- the consistency check -------------------------------------------------------------------------

// The leaf table of a single-block directory holds (hash, address).
static bool block_leaf_has(const uint8_t *hdr, uint32_t blksize, uint32_t count, uint32_t hash, uint32_t addr) {
    const xfs_dir2_leaf_entry *lep =
        reinterpret_cast<const xfs_dir2_leaf_entry *>(hdr + blksize - 8 - 8 * size_t(count));
    uint32_t lo = 0, hi = count;
    // Finds the first slot with this hash, then walks the equal ones for the address. The sort
    // order is checked only later in the caller; if the table is out of order the search may miss,
    // and a miss is refused as well.
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (lep[mid].hashval.get() < hash)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (; lo < count && lep[lo].hashval.get() == hash; lo++)
        if (lep[lo].address.get() == addr) return true;
    return false;
}

static xfs_failaddr_t check_unused(const uint8_t *p, uint32_t off, uint32_t end, xfs_dir2_data_free *bf, bool *seen) {
    uint32_t len = get_be16(p + 2);
    // A zero length would make the walk stand still.
    if (len == 0 || len % 8) return xfs_this_address;
    if (uint64_t(off) + len > end) return xfs_this_address;
    if (get_be16(p + len - 2) != off) return xfs_this_address;
    int found = -1;
    int i = 0;
    // Compares the region with each listed one: the same offset must come with the same length,
    // and otherwise the two may not overlap.
    for (; i < xfs_dir2_data_fd_count && bf[i].offset.get(); i++) {
        uint32_t fo = bf[i].offset.get(), fl = bf[i].length.get();
        if (fo == off) {
            if (fl != len) return xfs_this_address;
            found = i;
        } else if ((fo > off && fo < off + len) || (off > fo && off < fo + fl)) {
            return xfs_this_address;
        }
        // Entries run longest first, so reaching a shorter one before this region has turned up
        // means it was left out wrongly. A 48-byte region with a table of 64, 40 is refused.
        if (found < 0 && fl < len) return xfs_this_address;
    }
    // The list ends at the first slot without an offset, and from there on all slots must be
    // blank.
    for (; i < xfs_dir2_data_fd_count; i++)
        if (bf[i].offset.get() || bf[i].length.get()) return xfs_this_address;
    // A listed region may be met only once. An unlisted one may be no longer than the third entry,
    // so a table with an empty slot allows no unlisted region at all.
    if (found >= 0) {
        if (seen[found]) return xfs_this_address;
        seen[found] = true;
    } else if (len > bf[2].length.get()) {
        return xfs_this_address;
    }
    return nullptr;
}

// Walks the block from first entry to end and returns the place of the first mismatch, or null if
// everything agrees. dp may be null, as the verifiers pass it, and then the inode's mode is not
// tested.
xfs_failaddr_t xfs_dir_data_check(xfs_inode *dp, xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const xfs_da_geo *geo = mp->m_dirgeo;
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    if (dp && !xfs_mode_is_dir(dp->i_mode)) return xfs_this_address;
    uint32_t magic = get_be32(hdr);
    bool block = xfs_dir_block_magic_ok(magic);
    uint32_t count = 0;
    if (block) {
        count = xfs_dir_block_tail_count(hdr, geo->blksize);
        // Bounds the count before the table's start is derived from it, so that the table stays
        // clear of the header. With 4096-byte blocks and entries from byte 64 the limit is 4024 /
        // 8 = 503, and a count of 503 is already refused.
        if (count >= (geo->blksize - 8 - geo->dataentryoffset) / 8) return xfs_this_address;
    } else if (!xfs_dir_data_magic_ok(magic)) {
        return xfs_this_address;
    }
    uint32_t end = xfs_dir_data_end_offset(geo, hdr);
    if (end == 0) return xfs_this_address;

    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    bool seen[xfs_dir2_data_fd_count] = {};
    // Empty slots are marked as seen from the start, so the test after the walk fails only for a
    // listed region that the walk never met.
    for (int i = 0; i < xfs_dir2_data_fd_count; i++) {
        if (bf[i].length.get()) continue;
        if (bf[i].offset.get()) return xfs_this_address;
        seen[i] = true;
    }
    if (bf[0].length.get() < bf[1].length.get()) return xfs_this_address;
    if (bf[1].length.get() < bf[2].length.get()) return xfs_this_address;

    uint32_t entries = 0;
    bool lastfree = false;
    for (uint32_t off = uint32_t(geo->dataentryoffset); off < end;) {
        if (end - off < 8) return xfs_this_address;
        const uint8_t *p = hdr + off;
        if (get_be16(p) == xfs_dir2_data_freetag) {
            // Neighbouring unused regions are merged when space is freed, so two in a row mean
            // that the records are wrong.
            if (lastfree) return xfs_this_address;
            xfs_failaddr_t fa = check_unused(p, off, end, bf, seen);
            if (fa) return fa;
            lastfree = true;
            off += get_be16(p + 2);
            continue;
        }
        lastfree = false;
        if (end - off < 16) return xfs_this_address;
        int namelen = p[xfs_dir2_data_namelen_off];
        if (namelen == 0) return xfs_this_address;
        uint32_t size = uint32_t(xfs_dir2_data_entsize(mp, namelen));
        if (uint64_t(off) + size > end) return xfs_this_address;
        if (!xfs_verify_dir_ino(mp, get_be64(p))) return xfs_this_address;
        if (get_be16(p + size - 2) != off) return xfs_this_address;
        entries++;
        if (block) {
            uint32_t hash = xfs_dir_name_hash(mp, p + xfs_dir2_data_name_off, namelen);
            uint32_t addr = xfs_dir2_db_off_to_dataptr(geo, geo->datablk, off);
            // Looking for a name goes through the leaf table, so an entry missing from it could
            // never be found.
            if (count == 0 || !block_leaf_has(hdr, geo->blksize, count, hash, addr)) return xfs_this_address;
        }
        off += size;
    }
    for (bool s : seen)
        if (!s) return xfs_this_address;
    if (block) {
        const xfs_dir2_leaf_entry *lep =
            reinterpret_cast<const xfs_dir2_leaf_entry *>(hdr + geo->blksize - 8 - 8 * size_t(count));
        uint32_t stale = 0;
        for (uint32_t i = 0; i < count; i++) {
            if (i > 0 && lep[i].hashval.get() < lep[i - 1].hashval.get()) return xfs_this_address;
            if (lep[i].address.get() == xfs_dir2_null_dataptr) stale++;
        }
        // Each data entry was found in the table under its own address, so equal totals also prove
        // that no live slot points at something that is not an entry.
        if (count - stale != entries) return xfs_this_address;
        if (stale != xfs_dir_block_tail_stale(hdr, geo->blksize)) return xfs_this_address;
    }
    return nullptr;
}

// ---- verifiers ---------------------------------------------------------------------------------------

xfs_failaddr_t xfs_dir3_head_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(b))) return xfs_this_address;
    if (xfs_has_crc(mp)) {
        // These fields tie the block to this filesystem and to its own disk address, so a block
        // copied from another filesystem or written to the wrong place is refused even when its
        // contents are well formed.
        if (uuid_compare(b + xfs_dir3_uuid_off, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
        if (get_be64(b + xfs_dir3_blkno_off) != uint64_t(xfs_buf_daddr(bp))) return xfs_this_address;
        if (!xfs_log_check_lsn(mp, int64_t(get_be64(b + xfs_dir3_lsn_off)))) return xfs_this_address;
    }
    return nullptr;
}

// A verifier has only the buffer, so null is passed for the inode. The block's owner is not
// checked here either; the read functions do that.
xfs_failaddr_t xfs_dir_data_verify(xfs_buf *bp) {
    xfs_failaddr_t fa = xfs_dir3_head_verify(bp);
    return fa ? fa : xfs_dir_data_check(nullptr, bp);
}

// The structure check is taken from the buffer's own ops because single-block directories come
// through here too, with their own set.
void xfs_dir_data_read_verify(xfs_buf *bp) {
    xfs_da_crc_read_verify(bp, xfs_dir3_crc_off, bp->b_ops->verify_struct);
}

void xfs_dir_data_write_verify(xfs_buf *bp) {
    xfs_da_crc_write_verify(bp, xfs_dir3_lsn_off, xfs_dir3_crc_off, bp->b_ops->verify_struct);
}

// Readahead does not know whether the block is a plain data block or a whole single-block
// directory, so the magic decides which ops the buffer gets.
void xfs_dir_data_reada_verify(xfs_buf *bp) {
    uint32_t magic = get_be32(bp->b_addr);
    if (xfs_dir_block_magic_ok(magic)) {
        // Replaced before the call below, since the read verifier uses the buffer's ops for its
        // structure check.
        bp->b_ops = &xfs_dir3_block_buf_ops;
        bp->b_ops->verify_read(bp);
    } else if (xfs_dir_data_magic_ok(magic)) {
        bp->b_ops = &xfs_dir3_data_buf_ops;
        bp->b_ops->verify_read(bp);
    } else {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
    }
}

const xfs_buf_ops xfs_dir3_data_buf_ops = {
    "xfs_dir3_data", {{xfs_magic32(xfs_dir2_data_magic), xfs_magic32(xfs_dir3_data_magic)}},
    xfs_dir_data_read_verify, xfs_dir_data_write_verify, xfs_dir_data_verify,
};

// Meant only for the time until the read completes: the read verifier swaps in the real ops once
// the magic is known, and no structure check is given here.
const xfs_buf_ops xfs_dir3_data_reada_buf_ops = {
    "xfs_dir3_data_reada", {{xfs_magic32(xfs_dir2_data_magic), xfs_magic32(xfs_dir3_data_magic)}},
    xfs_dir_data_reada_verify, xfs_dir_data_write_verify, nullptr,
};

// ---- blocks -----------------------------------------------------------------------------------------

int xfs_dir_data_init(xfs_da_op_args *args, uint32_t blkno, xfs_buf **bpp) {
    xfs_mount *mp = args->dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_buf *bp;
    int error = xfs_da_get_buf(args->trans, args->dp, xfs_dir2_db_to_da(geo, blkno), &bp, xfs_data_fork);
    if (error) return error;
    bp->b_ops = &xfs_dir3_data_buf_ops;
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    if (xfs_has_crc(mp)) {
        // Clears the header first so that fields not filled in here, such as the checksum and LSN,
        // start as zero.
        memset(hdr, 0, 48);
        put_be32(hdr, xfs_dir3_data_magic);
        put_be64(hdr + xfs_dir3_blkno_off, uint64_t(xfs_buf_daddr(bp)));
        put_be64(hdr + xfs_dir3_owner_off, args->owner);
        memcpy(hdr + xfs_dir3_uuid_off, mp->m_sb.sb_meta_uuid, 16);
        // The best-free table takes 3 * 4 bytes from 48 to 59; these last 4 bring the header up to
        // byte 64.
        memset(hdr + 60, 0, 4);
    } else {
        put_be32(hdr, xfs_dir2_data_magic);
    }
    xfs_dir2_data_free *bf = xfs_dir_data_bestfree(mp, hdr);
    uint32_t len = geo->blksize - uint32_t(geo->dataentryoffset);
    // A new block is one unused region from the entry offset to the block's end, so it takes the
    // first slot and the others are blank. In a 4096-byte block with entries from byte 64 it is
    // 4032 bytes long.
    bf[0].offset.set(uint16_t(geo->dataentryoffset));
    bf[0].length.set(uint16_t(len));
    for (int i = 1; i < xfs_dir2_data_fd_count; i++) {
        bf[i].offset.set(0);
        bf[i].length.set(0);
    }
    uint8_t *dup = hdr + geo->dataentryoffset;
    xfs_dir_data_put_unused(hdr, dup, len);
    xfs_dir_data_log_header(args, bp);
    xfs_dir_data_log_unused(args, bp, dup);
    *bpp = bp;
    return 0;
}

// Accepts the plain data form only, so a single-block directory's block is refused here. Without
// CRCs there is no owner to compare and the block passes.
xfs_failaddr_t xfs_dir_data_header_check(xfs_buf *bp, uint64_t owner) {
    if (!xfs_has_crc(bp->b_mount)) return nullptr;
    const uint8_t *hdr = static_cast<const uint8_t *>(bp->b_addr);
    if (get_be32(hdr) != xfs_dir3_data_magic) return xfs_this_address;
    if (get_be64(hdr + xfs_dir3_owner_off) != owner) return xfs_this_address;
    return nullptr;
}

int xfs_dir_data_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t bno, unsigned flags, xfs_buf **bpp) {
    int error = xfs_da_read_buf(tp, dp, bno, flags, bpp, xfs_data_fork, &xfs_dir3_data_buf_ops);
    // A read can succeed without giving a buffer; that is passed on as 0 with a null pointer, as
    // there is no header to check.
    if (error || !*bpp) return error;
    xfs_failaddr_t fa = xfs_dir_data_header_check(*bpp, owner);
    return fa ? xfs_da_reject_buf(tp, dp, xfs_data_fork, bpp, fa) : 0;
}

int xfs_dir_data_readahead(xfs_inode *dp, uint32_t bno, unsigned flags) {
    return xfs_da_readahead(dp, bno, flags, xfs_data_fork);
}
