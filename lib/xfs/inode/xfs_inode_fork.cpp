// Inode forks: loading the data and attribute forks of an inode that has
// passed the on-disk checks (inline data, an extent list read into the
// extent tree, or the in-inode root of a block-mapping btree), their own
// checks of counts, sizes and records, resizing inline data and btree
// roots, extent-count limits and writing the forks back at a flush.
#include "xfs_inode_fork.h"

#include <cstdlib>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_bmbt_format.h"
#include "format/xfs_da_format.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "format/xfs_symlink_format.h"
#include "xfs_inode.h"
#include "xfs_inode_buf.h"

// Moves inode forks between their on-disk form and memory. xfs_iformat_data_fork and
// xfs_iformat_attr_fork choose a loader by format: inline bytes are copied, extent records are
// checked and put into the extent tree, and a btree root is expanded while its extents are left
// for later, marked by if_needextents. A loader that fails releases what it had built. The resize
// functions may move a fork's memory, so pointers into it must be fetched again afterwards.
// if_format tells xfs_ifork_destroy what to free and must match what the fork holds.
// xfs_iextents_copy and xfs_bmbt_root_to_disk produce the on-disk form again.
uint64_t xfs_iext_max_nextents(bool has_large, int whichfork) {
    if (whichfork == xfs_attr_fork)
        return has_large ? xfs_max_extcnt_attr_fork_large : xfs_max_extcnt_attr_fork_small;
    return has_large ? xfs_max_extcnt_data_fork_large : xfs_max_extcnt_data_fork_small;
}

// In-core counterpart of xfs_dfork_size. It takes the core size from the filesystem's feature
// instead of the inode's version and uses the current i_forkoff, which can differ from the one on
// disk until the inode is flushed.
int xfs_inode_fork_size(const xfs_inode *ip, int whichfork) {
    const xfs_mount *mp = ip->i_mount;
    int lit = int(mp->m_sb.sb_inodesize) - int(xfs_has(mp, xfs_feat_v3inodes) ? 176 : 100);
    int boff = ip->i_forkoff << 3;
    if (whichfork == xfs_attr_fork) return ip->i_forkoff ? lit - boff : 0;
    return ip->i_forkoff ? boff : lit;
}

static void report_fork(xfs_inode *ip, const char *name, const void *data, size_t size, xfs_failaddr_t fa) {
    xfs_inode_verifier_error(ip, -EFSCORRUPTED, name, data, size, fa);
    xfs_health_mark_inode(ip, 0);
}

// ---- loading -------------------------------------------------------------------------------

void xfs_ifork_init_local(xfs_inode *ip, int whichfork, const void *data, int64_t size) {
    xfs_ifork *ifp = whichfork == xfs_attr_fork ? &ip->i_af : xfs_inode_fork(ip, whichfork);
    // Empty inline data is represented by a null pointer and 0 bytes, with no allocation.
    if (size == 0) {
        ifp->if_data = nullptr;
    } else {
        // A symlink target keeps a terminating NUL after its bytes.
        bool nul = whichfork == xfs_data_fork && xfs_mode_is_lnk(ip->i_mode);
        // The extra byte is not counted in if_bytes: a 5-byte target allocates 6 bytes but still
        // reports 5, which is the length that belongs on disk.
        uint8_t *p = static_cast<uint8_t *>(xfs_malloc(size_t(size) + (nul ? 1 : 0), 0));
        memcpy(p, data, size_t(size));
        if (nul) p[size] = 0;
        ifp->if_data = p;
    }
    ifp->if_bytes = size;
}

static int iformat_local(xfs_inode *ip, const xfs_dinode *dip, int whichfork, int64_t size) {
    int forksize = xfs_dfork_size(dip, ip->i_mount, whichfork);
    // Must precede the copy, which would otherwise read beyond the fork. For attributes this is
    // the first test of their length, as xfs_dinode_verify does not look at it.
    if (size > forksize) {
        xfs_message(xfs_msg_warn, "corrupt inode %llu (bad size %d for local fork, size = %zd).",
                    (unsigned long long)ip->i_ino, int(size), ssize_t(forksize));
        report_fork(ip, "xfs_iformat_local", dip, sizeof(xfs_dinode), xfs_this_address);
        return -EFSCORRUPTED;
    }
    xfs_ifork_init_local(ip, whichfork, xfs_dfork_ptr(dip, whichfork), size);
    return 0;
}

int xfs_iformat_extents(xfs_inode *ip, const void *dipv, int whichfork) {
    const xfs_dinode *dip = static_cast<const xfs_dinode *>(dipv);
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = whichfork == xfs_attr_fork ? &ip->i_af : &ip->i_df;
    int state = whichfork == xfs_attr_fork ? xfs_bmap_attrfork : 0;
    uint64_t nex = xfs_dfork_nextents(dip, whichfork);
    // Bounds the loop below to records inside the fork: 192 bytes hold 12 records of 16 bytes.
    if (nex > uint64_t(xfs_dfork_size(dip, mp, whichfork)) / 16) {
        xfs_message(xfs_msg_warn, "corrupt inode %llu ((a)extents = %llu).", (unsigned long long)ip->i_ino,
                    (unsigned long long)nex);
        report_fork(ip, "xfs_iformat_extents(1)", dip, sizeof(xfs_dinode), xfs_this_address);
        return -EFSCORRUPTED;
    }
    // The tree starts out empty, with height 0. If the fork has no extents it stays that way and
    // the function returns success.
    ifp->if_bytes = 0;
    ifp->if_data = nullptr;
    ifp->if_height = 0;
    const xfs_bmbt_rec *dp = reinterpret_cast<const xfs_bmbt_rec *>(xfs_dfork_ptr(dip, whichfork));
    xfs_iext_cursor cur;
    xfs_iext_first(ifp, &cur);
    uint64_t next_off = 0;
    for (uint64_t i = 0; i < nex; i++, dp++) {
        xfs_bmbt_irec irec;
        xfs_bmbt_rec_unpack(dp, &irec);
        xfs_failaddr_t fa = xfs_bmap_validate_extent(ip, whichfork, &irec);
        // The extent tree relies on mappings in offset order that do not
        // overlap; a list that breaks this is refused with the record.
        if (!fa && irec.br_startoff < next_off) fa = xfs_this_address;
        if (fa) {
            report_fork(ip, "xfs_iformat_extents(2)", dp, sizeof(*dp), fa);
            // Drops the extents inserted so far, so a bad record in the middle does not leave a
            // partial tree.
            xfs_iext_destroy(ifp);
            return xfs_bmap_report_corrupt_rec(ip, whichfork, fa, &irec);
        }
        next_off = irec.br_startoff + irec.br_blockcount;
        // Inserts at the cursor and then steps past the new record, so that each record lands
        // after the previous one.
        xfs_iext_insert(ip, &cur, &irec, state);
        xfs_iext_next(ifp, &cur);
    }
    return 0;
}

int xfs_iformat_btree(xfs_inode *ip, const void *dipv, int whichfork) {
    const xfs_dinode *dip = static_cast<const xfs_dinode *>(dipv);
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = whichfork == xfs_attr_fork ? &ip->i_af : &ip->i_df;
    const uint8_t *dfp = xfs_dfork_ptr(dip, whichfork);
    int forksize = xfs_dfork_size(dip, mp, whichfork);
    // The on-disk root has a 4-byte header, level and record count, in place of a full btree block
    // header. Keys and then pointers follow, 8 bytes each.
    unsigned level = get_be16(dfp), nrecs = get_be16(dfp + 2);
    // The in-core root has a full block header and room for exactly the records present, so its
    // size differs from that of the fork.
    size_t size = xfs_bmbt_block_hdr_len(mp) + size_t(nrecs) * 16;
    uint64_t nextents = xfs_dfork_nextents(dip, whichfork);
    xfs_failaddr_t fa = nullptr;
    // A btree is valid only when the extents would not fit as a plain list, so with a 192-byte
    // fork 12 or fewer are refused. The root itself must fit: 4 + 11 * 16 = 180 is fine, 12
    // records need 196. Level 0 would be a leaf, which the in-inode root cannot be.
    if (nextents <= uint64_t(forksize) / 16 || nrecs == 0 || 4 + size_t(nrecs) * 16 > size_t(forksize) ||
        nextents > ip->i_nblocks || level == 0 || level >= mp->m_bm_maxlevels[whichfork])
        fa = xfs_this_address;
    else
        fa = xfs_bmbt_check_keys(dfp + 4, nrecs);
    if (fa) {
        xfs_message(xfs_msg_warn, "corrupt inode %llu (btree).", (unsigned long long)ip->i_ino);
        report_fork(ip, "xfs_iformat_btree", dfp, size, fa);
        return -EFSCORRUPTED;
    }
    ifp->if_broot_bytes = int16_t(size);
    ifp->if_broot = xfs_malloc(size, 0);
    xfs_bmbt_root_from_disk(ip, dfp, forksize, static_cast<xfs_btree_block *>(ifp->if_broot), int(size));
    ifp->if_bytes = 0;
    ifp->if_data = nullptr;
    ifp->if_height = 0;
    return 0;
}

// Loads the data fork according to the file type and then the fork format. i_mode, i_nblocks and
// i_diflags must already be set. On an error the fork holds no memory.
int xfs_iformat_data_fork(xfs_inode *ip, const void *dipv) {
    const xfs_dinode *dip = static_cast<const xfs_dinode *>(dipv);
    xfs_ifork *ifp = &ip->i_df;
    ifp->if_format = int8_t(dip->di_format);
    ifp->if_nextents = xfs_dfork_data_extents(dip);
    // Extents of a btree fork are not in memory yet and have to be read before the extent tree is
    // used.
    ifp->if_needextents = ifp->if_format == xfs_dinode_fmt_btree;
    int error;
    switch (ip->i_mode & xfs_ifmt) {
    case xfs_ififo:
    case xfs_ifchr:
    case xfs_ifblk:
    case xfs_ifsock:
        // Special files have no data, so any stored size is dropped; the fork holds a 32-bit
        // big-endian device number.
        ip->i_disk_size = 0;
        ip->i_rdev = get_be32(xfs_dfork_ptr(dip, xfs_data_fork));
        return 0;
    case xfs_ifreg:
    case xfs_iflnk:
    case xfs_ifdir:
        switch (ifp->if_format) {
        case xfs_dinode_fmt_local:
            error = iformat_local(ip, dip, xfs_data_fork, int64_t(dip->di_size.get()));
            // The contents can be checked only after the copy, because the verifiers work on
            // if_data and if_bytes. A failure reaches the common cleanup below.
            if (!error) error = xfs_ifork_verify_local_data(ip);
            break;
        case xfs_dinode_fmt_extents: error = xfs_iformat_extents(ip, dip, xfs_data_fork); break;
        case xfs_dinode_fmt_btree: error = xfs_iformat_btree(ip, dip, xfs_data_fork); break;
        default:
            report_fork(ip, "xfs_iformat_data_fork", dip, sizeof(xfs_dinode), xfs_this_address);
            return -EFSCORRUPTED;
        }
        // Nothing half-loaded is left behind for the caller to free.
        if (error) xfs_ifork_destroy(ifp);
        return error;
    default:
        report_fork(ip, "xfs_iformat_data_fork", dip, sizeof(xfs_dinode), xfs_this_address);
        return -EFSCORRUPTED;
    }
}

// Attribute counterpart of xfs_iformat_data_fork. It is called only when di_forkoff is nonzero,
// and after any error the fork is back to an empty extents fork.
int xfs_iformat_attr_fork(xfs_inode *ip, const void *dipv) {
    const xfs_dinode *dip = static_cast<const xfs_dinode *>(dipv);
    // Has to come first: the switch uses the format set here, and so does the cleanup when it
    // decides what to free.
    xfs_ifork_init_attr(ip, dip->di_aformat, xfs_dfork_attr_extents(dip));
    int error;
    switch (ip->i_af.if_format) {
    case xfs_dinode_fmt_local:
        // Inline attributes begin with their own total length in two big-endian bytes, as no inode
        // field records it.
        error = iformat_local(ip, dip, xfs_attr_fork, get_be16(xfs_dfork_ptr(dip, xfs_attr_fork)));
        if (!error) error = xfs_ifork_verify_local_attr(ip);
        break;
    case xfs_dinode_fmt_extents: error = xfs_iformat_extents(ip, dip, xfs_attr_fork); break;
    case xfs_dinode_fmt_btree: error = xfs_iformat_btree(ip, dip, xfs_attr_fork); break;
    default:
        report_fork(ip, "xfs_iformat_attr_fork", dip, sizeof(xfs_dinode), xfs_this_address);
        error = -EFSCORRUPTED;
        break;
    }
    if (error) xfs_ifork_reset_attr(ip);
    return error;
}

void xfs_ifork_init_attr(xfs_inode *ip, int format, uint64_t nextents) {
    ip->i_af.if_format = int8_t(format);
    ip->i_af.if_nextents = nextents;
    ip->i_af.if_needextents = format == xfs_dinode_fmt_btree;
}

// Repeated calls do no harm: an existing fork is kept. A new one is zeroed, so setting the format
// is enough to make it an empty extents fork.
void xfs_ifork_init_cow(xfs_inode *ip) {
    if (ip->i_cowfp) return;
    ip->i_cowfp = static_cast<xfs_ifork *>(xfs_item_cache_zalloc(xfs_ifork_cache, 0));
    ip->i_cowfp->if_format = xfs_dinode_fmt_extents;
}

// ---- checks of inline data ------------------------------------------------------------------

int xfs_ifork_verify_local_data(xfs_inode *ip) {
    xfs_failaddr_t fa = nullptr;
    if (xfs_mode_is_dir(ip->i_mode))
        fa = xfs_dir2_shortform_verify(ip->i_mount, ip->i_df.if_data, ip->i_df.if_bytes);
    else if (xfs_mode_is_lnk(ip->i_mode))
        fa = xfs_symlink_shortform_verify(ip->i_df.if_data, ip->i_df.if_bytes);
    if (!fa) return 0;
    xfs_inode_verifier_error(ip, -EFSCORRUPTED, "data fork", ip->i_df.if_data, size_t(ip->i_df.if_bytes), fa);
    return -EFSCORRUPTED;
}

int xfs_ifork_verify_local_attr(xfs_inode *ip) {
    // Inline attributes without a fork offset contradict each other, so that case fails without
    // looking at the data.
    xfs_failaddr_t fa = ip->i_forkoff ? xfs_attr_shortform_verify(ip->i_af.if_data, ip->i_af.if_bytes)
                                      : xfs_this_address;
    if (!fa) return 0;
    xfs_inode_verifier_error(ip, -EFSCORRUPTED, "attr fork", ip->i_af.if_data, size_t(ip->i_af.if_bytes), fa);
    return -EFSCORRUPTED;
}

// ---- resizing ----------------------------------------------------------------------------------

void xfs_ifork_resize_broot(xfs_inode *ip, int rec_diff, int whichfork) {
    if (rec_diff == 0) return;
    xfs_ifork *ifp = xfs_iext_state_to_fork(
        ip, whichfork == xfs_attr_fork ? xfs_bmap_attrfork : whichfork == xfs_cow_fork ? xfs_bmap_cowfork : 0);
    size_t h = xfs_bmbt_block_hdr_len(ip->i_mount);
    // A first root is just allocated; the caller must fill in its header, keys and pointers.
    if (rec_diff > 0 && ifp->if_broot_bytes == 0) {
        size_t size = h + size_t(rec_diff) * 16;
        ifp->if_broot = xfs_malloc(size, 0);
        ifp->if_broot_bytes = int16_t(size);
        return;
    }
    // The capacity is derived from the allocated size, not from the number of records in use.
    int cur_max = int((size_t(ifp->if_broot_bytes) - h) / 16);
    int new_max = cur_max + rec_diff;
    uint8_t *old = static_cast<uint8_t *>(ifp->if_broot);
    if (rec_diff > 0) {
        // Keys stay where they are; the pointers move out to make room.
        size_t size = h + size_t(new_max) * 16;
        uint8_t *p = static_cast<uint8_t *>(xfs_realloc(old, size, 0));
        // Growing from 3 to 4 records moves the pointers from 24 to 32 bytes past the header. The
        // 24 bytes moved overlap their old place, hence memmove.
        memmove(p + h + size_t(new_max) * 8, p + h + size_t(cur_max) * 8, size_t(cur_max) * 8);
        ifp->if_broot = p;
        ifp->if_broot_bytes = int16_t(size);
        return;
    }
    // Shrinking to nothing frees the root and leaves size 0, which a later growth recognizes as a
    // first allocation.
    if (new_max <= 0) {
        free(old);
        ifp->if_broot = nullptr;
        ifp->if_broot_bytes = 0;
        return;
    }
    size_t size = h + size_t(new_max) * 16;
    uint8_t *p = static_cast<uint8_t *>(xfs_malloc(size, 0));
    memcpy(p, old, h);
    // Keeps the first new_max keys and pointers and drops the rest. From 4 to 3 records the
    // pointers move from 32 to 24 bytes past the header, so keys and pointers are copied
    // separately.
    memcpy(p + h, old + h, size_t(new_max) * 8);
    memcpy(p + h + size_t(new_max) * 8, old + h + size_t(cur_max) * 8, size_t(new_max) * 8);
    free(old);
    ifp->if_broot = p;
    ifp->if_broot_bytes = int16_t(size);
}

// Changes the size of inline data by byte_diff, which may be negative but must not exceed the
// current size then. Returns the current data pointer, which may have moved.
void *xfs_ifork_resize_local(xfs_inode *ip, int64_t byte_diff, int whichfork) {
    xfs_ifork *ifp = xfs_iext_state_to_fork(
        ip, whichfork == xfs_attr_fork ? xfs_bmap_attrfork : whichfork == xfs_cow_fork ? xfs_bmap_cowfork : 0);
    if (byte_diff == 0) return ifp->if_data;
    int64_t size = ifp->if_bytes + byte_diff;
    ifp->if_data = xfs_realloc(ifp->if_data, size_t(size), 0);
    ifp->if_bytes = size;
    return ifp->if_data;
}

// Frees what the fork holds and clears those pointers, so a second call finds nothing to free. The
// format and the extent count stay, and the ifp structure itself is not freed.
void xfs_ifork_destroy(xfs_ifork *ifp) {
    if (ifp->if_broot) {
        free(ifp->if_broot);
        ifp->if_broot = nullptr;
        ifp->if_broot_bytes = 0;
    }
    switch (ifp->if_format) {
    case xfs_dinode_fmt_local:
        free(ifp->if_data);
        ifp->if_data = nullptr;
        break;
    case xfs_dinode_fmt_extents:
    case xfs_dinode_fmt_btree:
        // A height of 0 means that no tree was built, as in an empty fork or a btree fork whose
        // extents were not read.
        if (ifp->if_height) xfs_iext_destroy(ifp);
        break;
    }
}

// The format is set again after the memset because 0 is the device format, which the attribute
// fork loader refuses.
void xfs_ifork_reset_attr(xfs_inode *ip) {
    xfs_ifork_destroy(&ip->i_af);
    memset(&ip->i_af, 0, sizeof ip->i_af);
    ip->i_af.if_format = xfs_dinode_fmt_extents;
}

// ---- extent counts ------------------------------------------------------------------------------

bool xfs_ifork_is_realtime(const xfs_inode *ip, int whichfork) {
    // Attributes stay on the data device even if the file is realtime; the data and copy-on-write
    // forks follow the flag.
    return (ip->i_diflags & xfs_diflag_realtime) && whichfork != xfs_attr_fork;
}

// ---- writing back -----------------------------------------------------------------------------

// A delayed-allocation placeholder has bits 17 to 51 of its start block set.
static bool is_delayed(uint64_t startblock) {
    constexpr uint64_t mask = ((uint64_t(1) << 52) - 1) & ~((uint64_t(1) << 17) - 1);
    // All 35 bits must be set; a real block number that has just some of them does not match.
    return (startblock & mask) == mask;
}

// Packs the fork's extents in tree order into dest, which must have room for them, and returns the
// number of bytes written. Three extents of which one is delayed give 32.
int xfs_iextents_copy(xfs_inode *ip, void *dest, int whichfork) {
    xfs_ifork *ifp = xfs_iext_state_to_fork(
        ip, whichfork == xfs_attr_fork ? xfs_bmap_attrfork : whichfork == xfs_cow_fork ? xfs_bmap_cowfork : 0);
    xfs_bmbt_rec *dp = static_cast<xfs_bmbt_rec *>(dest);
    int copied = 0;
    xfs_iext_cursor cur;
    xfs_bmbt_irec rec;
    for (xfs_iext_first(ifp, &cur); xfs_iext_get_extent(ifp, &cur, &rec); xfs_iext_next(ifp, &cur)) {
        // Delayed allocations have no blocks on disk yet, so there is nothing valid to record for
        // them.
        if (is_delayed(rec.br_startblock)) continue;
        xfs_bmbt_rec_pack(dp++, &rec);
        copied += 16;
    }
    return copied;
}

// ---- the mappings of a fork ---------------------------------------------------------

xfs_failaddr_t xfs_bmap_check_mapping(const xfs_mount *mp, bool realtime, int whichfork,
                                      const xfs_bmbt_irec *irec) {
    if (!xfs_verify_file_range(mp, irec->br_startoff, irec->br_blockcount)) return xfs_this_address;
    // Data mappings of a realtime file are checked against the realtime device and return early,
    // so the data device test below does not see them. Other forks go through the data device test
    // even when the file is realtime.
    if (realtime && whichfork == xfs_data_fork) {
        if (!xfs_verify_rtbext(mp, irec->br_startblock, irec->br_blockcount)) return xfs_this_address;
        return nullptr;
    }
    if (!xfslib_verify_fsbext(mp, irec->br_startblock, irec->br_blockcount)) return xfs_this_address;
    // A nonzero state is accepted in the data fork and refused in the others.
    if (irec->br_state && whichfork != xfs_data_fork) return xfs_this_address;
    return nullptr;
}
xfs_failaddr_t xfs_bmap_validate_extent(xfs_inode *ip, int whichfork, const xfs_bmbt_irec *irec) {
    return xfs_bmap_check_mapping(ip->i_mount, ip->i_diflags & xfs_diflag_realtime, whichfork, irec);
}

// Logs the fork and the decoded record. It returns -EFSCORRUPTED in all cases so that a caller can
// report and fail in one statement.
int xfs_bmap_report_corrupt_rec(xfs_inode *ip, int whichfork, xfs_failaddr_t fa, const xfs_bmbt_irec *irec) {
    const char *fork = whichfork == xfs_data_fork ? "data"
                       : whichfork == xfs_attr_fork ? "attr"
                       : whichfork == xfs_cow_fork  ? "CoW"
                                                    : "???";
    xfs_message(xfs_msg_warn, "Bmap BTree record corruption in inode 0x%llx %s fork detected at %p!",
                (unsigned long long)ip->i_ino, fork, fa);
    xfs_message(xfs_msg_warn, "Offset 0x%llx, start block 0x%llx, block count 0x%llx state 0x%x",
                (unsigned long long)irec->br_startoff, (unsigned long long)irec->br_startblock,
                (unsigned long long)irec->br_blockcount, unsigned(irec->br_state));
    return -EFSCORRUPTED;
}

// Expands the short root of a fork into a full in-core block. The header fields that the disk form
// lacks are filled in first, then level and record count are taken from the fork. rblock must have
// room for the header and all records.
void xfs_bmbt_root_from_disk(xfs_inode *ip, const void *dblock, int dblocklen, xfs_btree_block *rblock,
                             int rblocklen) {
    xfs_mount *mp = ip->i_mount;
    const uint8_t *d = static_cast<const uint8_t *>(dblock);
    uint8_t *r = reinterpret_cast<uint8_t *>(rblock);
    xfs_btree_fill_block_header(mp, rblock, xfs_has_crc(mp) ? xfs_bmap_crc_magic : xfs_bmap_magic, true, ~uint64_t(0),
                                0, 0, ip->i_ino);
    rblock->l.bb_level.set(get_be16(d));
    uint16_t n = get_be16(d + 2);
    rblock->l.bb_numrecs.set(n);
    size_t h = xfs_bmbt_block_hdr_len(mp);
    memcpy(r + h, d + 4, size_t(n) * 8);
    // Pointers start after room for the maximum number of keys, not after the keys in use, and
    // that maximum differs on each side. A 192-byte fork has dmax (192 - 4) / 16 = 11, so its
    // pointers start at 4 + 88 = 92. If the in-core root was sized for 3 records, they go 24 bytes
    // past the header.
    size_t dmax = size_t(dblocklen - 4) / 16, rmax = (size_t(rblocklen) - h) / 16;
    memcpy(r + h + rmax * 8, d + 4 + dmax * 8, size_t(n) * 8);
}

// Inverse of xfs_bmbt_root_from_disk: keeps level, count, keys and pointers and drops the rest of
// the header. The caller must ensure that the records fit the fork, as no bound is checked here.
void xfs_bmbt_root_to_disk(xfs_mount *mp, const xfs_btree_block *rblock, int rblocklen, void *dblock,
                           int dblocklen) {
    const uint8_t *r = reinterpret_cast<const uint8_t *>(rblock);
    uint8_t *d = static_cast<uint8_t *>(dblock);
    uint16_t n = rblock->l.bb_numrecs.get();
    put_be16(d, rblock->l.bb_level.get());
    put_be16(d + 2, n);
    size_t h = xfs_bmbt_block_hdr_len(mp);
    memcpy(d + 4, r + h, size_t(n) * 8);
    // dblocklen must be the fork size that a later load will compute, because the place of the
    // pointers follows from it.
    size_t dmax = size_t(dblocklen - 4) / 16, rmax = (size_t(rblocklen) - h) / 16;
    memcpy(d + 4 + dmax * 8, r + h + rmax * 8, size_t(n) * 8);
}
