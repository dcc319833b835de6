// Quota record checks and the quota block verifiers ("xfs_dquot" and, for
// read-ahead, "xfs_dquot_ra"), timers, and the quota inodes. The record
// count of a block comes from the mount's quota information or the block
// length, never from the block itself.
#include "xfs_quota.h"

#include <uuid/uuid.h>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "metadir/xfs_metadir.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Checks, resets and times on-disk quota records, and finds or creates the inodes that hold them.
// The record checks are nested: the field rules sit inside the magic and version test, that inside
// the UUID test, and the block check applies the result to one record after another. A failed
// check returns its code address, and null means the record passed. Normal reads test checksums
// before contents, while writes test contents alone. The inode half turns a quota type into a
// directory name or a superblock field, and its create and link helpers start an update, change
// it, log the inode and commit.
xfs_failaddr_t xfs_dquot_verify_fields(const xfs_mount *mp, const uint8_t *ddq, int64_t id) {
    uint8_t type = ddq[xfs_dq_type_off];
    uint32_t dq_id = get_be32(ddq + xfs_dq_id_off);
    if (type & 0x78) return xfs_this_address;
    uint8_t kind = type & 0x7;
    if (kind != xfs_dqtype_user && kind != xfs_dqtype_proj && kind != xfs_dqtype_group) return xfs_this_address;
    if (type & xfs_dqtype_bigtime) {
        if (!xfs_has(mp, xfs_feat_bigtime)) return xfs_this_address;
        if (dq_id == 0) return xfs_this_address;
        if (id != -1 && uint32_t(id) != dq_id) return xfs_this_address;
    } else {
        if (id != -1 && uint32_t(id) != dq_id) return xfs_this_address;
        // The default-limits record holds limits only.
        if (dq_id == 0) return nullptr;
    }
    // Byte offsets into the record, so that one loop can apply the same rule to blocks, inodes and
    // realtime blocks.
    struct limit {
        size_t soft, count, timer;
    };
    static const limit limits[] = {{xfs_dq_blk_softlimit_off, xfs_dq_bcount_off, xfs_dq_btimer_off},
                                   {xfs_dq_ino_softlimit_off, xfs_dq_icount_off, xfs_dq_itimer_off},
                                   {xfs_dq_rtb_softlimit_off, xfs_dq_rtbcount_off, xfs_dq_rtbtimer_off}};
    for (const limit &l : limits) {
        uint64_t soft = get_be64(ddq + l.soft);
        // Usage above a soft limit must have its timer running. With a soft limit of 100, a count
        // of 150 and a timer of 0 is refused, while a count of exactly 100 passes. A soft limit of
        // 0 means no limit, so nothing is asked of the timer.
        if (soft && get_be64(ddq + l.count) > soft && get_be32(ddq + l.timer) == 0) return xfs_this_address;
    }
    return nullptr;
}

// The magic fills the first two bytes and the version the third, and both are tested before any
// other field is interpreted.
xfs_failaddr_t xfs_dquot_verify(const xfs_mount *mp, const uint8_t *ddq, int64_t id) {
    if (get_be16(ddq) != xfs_dquot_magic) return xfs_this_address;
    if (ddq[2] != xfs_dquot_version) return xfs_this_address;
    return xfs_dquot_verify_fields(mp, ddq, id);
}

xfs_failaddr_t xfs_dqblk_verify(const xfs_mount *mp, const uint8_t *dqb, int64_t id) {
    // Only filesystems with checksums carry a UUID in the record. It is compared with the metadata
    // UUID, the same one xfs_dqblk_reset stores.
    if (xfs_has_crc(mp) && uuid_compare(dqb + xfs_dq_uuid_off, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
    return xfs_dquot_verify(mp, dqb, id);
}

// The length is in 512-byte units and is widened to 64 bits before multiplying. Eight units are
// 4096 bytes, which hold 30 records of 136 bytes and leave 16 bytes unused.
uint32_t xfs_calc_dquots_per_chunk(uint32_t nbblks) { return uint32_t(uint64_t(nbblks) * 512 / xfs_dqblk_size); }

// Records per block: the mount's figure when quotas are set up, else what
// the buffer's length holds; never more than the buffer holds.
static uint32_t records_in(const xfs_mount *mp, const xfs_buf *bp) {
    uint32_t fit = xfs_calc_dquots_per_chunk(bp->b_length);
    if (!mp->m_quotainfo) return fit;
    uint32_t n = static_cast<const xfs_quotainfo *>(mp->m_quotainfo)->qi_dqperchunk;
    return n < fit ? n : fit;
}

xfs_failaddr_t xfs_dquot_buf_verify(xfs_mount *mp, xfs_buf *bp, bool quiet) {
    uint32_t ndquots = records_in(mp, bp);
    // With no record in the block, its first id must not be read.
    if (ndquots == 0) return nullptr;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    // The first record supplies the base id, so its own id is compared with itself. If it says 60,
    // the record at index 1 must say 61. The value is read as unsigned, so it cannot turn into the
    // -1 that switches the id check off.
    int64_t id = get_be32(b + xfs_dq_id_off);
    for (uint32_t i = 0; i < ndquots; i++) {
        xfs_failaddr_t fa = xfs_dqblk_verify(mp, b + size_t(i) * xfs_dqblk_size, id + i);
        if (fa) {
            if (!quiet) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
            return fa;
        }
    }
    return nullptr;
}

// Each record has its own checksum, and the first mismatch ends the scan. A filesystem without
// checksums passes at once.
bool xfs_dquot_buf_verify_crc(xfs_mount *mp, xfs_buf *bp, bool quiet) {
    if (!xfs_has_crc(mp)) return true;
    uint32_t ndquots = records_in(mp, bp);
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    for (uint32_t i = 0; i < ndquots; i++) {
        if (!xfs_verify_cksum(b + size_t(i) * xfs_dqblk_size, xfs_dqblk_size, xfs_dq_crc_off)) {
            if (!quiet) xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
            return false;
        }
    }
    return true;
}

static void xfs_dquot_buf_read_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    // Contents are judged only once the checksums match, so a damaged block is reported once, as a
    // checksum error.
    if (xfs_dquot_buf_verify_crc(mp, bp, false)) xfs_dquot_buf_verify(mp, bp, false);
}

// Read-ahead stays quiet: the reader that needs the block reports it.
static void xfs_dquot_buf_readahead_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    // Both kinds of failure become a plain -EIO here, so the buffer does not say which check
    // failed.
    if (!xfs_dquot_buf_verify_crc(mp, bp, true) || xfs_dquot_buf_verify(mp, bp, true)) bp->b_error = -EIO;
}

// Neither computes nor tests the record checksums; whoever changes a record has to store its
// checksum as well, as xfs_dqblk_reset does.
static void dquot_buf_write_verify(xfs_buf *bp) { xfs_dquot_buf_verify(bp->b_mount, bp, false); }

static xfs_failaddr_t xfs_dquot_buf_verify_struct(xfs_buf *bp) { return xfs_dquot_buf_verify(bp->b_mount, bp, false); }

const xfs_buf_ops xfs_dquot_buf_ops = {
    "xfs_dquot", {.magic16 = {xfs_magic16(xfs_dquot_magic), xfs_magic16(xfs_dquot_magic)}},
    xfs_dquot_buf_read_verify, dquot_buf_write_verify, xfs_dquot_buf_verify_struct,
};
// Differs from the normal table in its silent read check and in having no structure check; writes
// are checked in the same way.
const xfs_buf_ops xfs_dquot_buf_ra_ops = {
    "xfs_dquot_ra", {.magic16 = {xfs_magic16(xfs_dquot_magic), xfs_magic16(xfs_dquot_magic)}},
    xfs_dquot_buf_readahead_verify, dquot_buf_write_verify, nullptr,
};

// Builds an empty record with no limits, usage or timers. The type is stored as given, so a
// bigtime bit on id 0 would produce a record that xfs_dquot_verify_fields refuses.
void xfs_dqblk_reset(const xfs_mount *mp, uint8_t *dqb, uint32_t id, uint8_t type) {
    memset(dqb, 0, xfs_dqblk_size);
    put_be16(dqb, xfs_dquot_magic);
    dqb[2] = xfs_dquot_version;
    dqb[xfs_dq_type_off] = type;
    put_be32(dqb + xfs_dq_id_off, id);
    if (xfs_has_crc(mp)) {
        memcpy(dqb + xfs_dq_uuid_off, mp->m_sb.sb_meta_uuid, 16);
        // The checksum comes last because it covers the whole record, including the UUID just
        // copied.
        xfs_update_cksum(dqb, xfs_dqblk_size, xfs_dq_crc_off);
    }
}

int64_t xfs_dquot_from_disk_ts(const uint8_t *ddq, uint32_t dtimer) {
    // A bigtime record counts in units of four seconds, which stretches the 32-bit field: a stored
    // 100 means 400.
    if (ddq[xfs_dq_type_off] & xfs_dqtype_bigtime) return int64_t(dtimer) * 4;
    return int64_t(dtimer);
}

uint32_t xfs_dquot_to_disk_ts(const uint8_t *ddq, int64_t timer) {
    // Zero means that no timer is running and must stay zero in either encoding.
    if (timer == 0) return 0;
    // Rounds up so that a timer never expires early: 401 is stored as 101 and reads back as 404.
    if (ddq[xfs_dq_type_off] & xfs_dqtype_bigtime) return uint32_t((uint64_t(timer) + 3) / 4);
    return uint32_t(timer);
}

// ---- quota inodes --------------------------------------------------------------------

int xfs_dqinode_metafile_type(uint8_t type) {
    switch (type) {
    case xfs_dqtype_user: return 2;
    case xfs_dqtype_group: return 3;
    case xfs_dqtype_proj: return 4;
    default: return 0;
    }
}

const char *xfs_dqinode_path(uint8_t type) {
    switch (type) {
    case xfs_dqtype_user: return "user";
    case xfs_dqtype_group: return "group";
    case xfs_dqtype_proj: return "project";
    default: return nullptr;
    }
}

static unsigned dq_sick_mask(uint8_t type) {
    return type == xfs_dqtype_user ? 2 : type == xfs_dqtype_group ? 4 : 8;
}

// On success the caller owns the returned inode and must release it; on failure the result stays
// null.
int xfslib_dqinode_load(xfs_trans *tp, xfs_inode *dp, uint8_t type, xfs_inode **ipp) {
    xfs_mount *mp = tp->t_mountp;
    xfs_inode *ip = nullptr;
    int error;
    *ipp = nullptr;
    int metafile_type = xfs_dqinode_metafile_type(type);
    if (xfs_has(mp, xfs_feat_metadir)) {
        error = xfs_metadir_load(tp, dp, xfs_dqinode_path(type), uint8_t(metafile_type), &ip);
        if (error == -ENOENT) return error;
    } else {
        uint64_t ino;
        switch (type) {
        case xfs_dqtype_user: ino = mp->m_sb.sb_uquotino; break;
        case xfs_dqtype_group: ino = mp->m_sb.sb_gquotino; break;
        case xfs_dqtype_proj: ino = mp->m_sb.sb_pquotino; break;
        default: return -EFSCORRUPTED;
        }
        // An unset superblock field gives the same -ENOENT as a missing name in the metadata
        // directory, so callers need not know which layout is in use.
        if (ino == nullfsino) return -ENOENT;
        error = xfs_metafile_iget(tp, ino, metafile_type, &ip);
    }
    if (error) {
        // Only corruption and checksum errors mark the quota type as sick; other errors say
        // nothing about the metadata itself.
        if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_fs(mp, dq_sick_mask(type));
        return error;
    }
    const char *fn = "xfslib_dqinode_load";
    if (xfs_warn_corrupt(mp,
                         ip->i_df.if_format != xfs_dinode_fmt_extents && ip->i_df.if_format != xfs_dinode_fmt_btree,
                         "(ip->i_df.if_format != XFS_DINODE_FMT_EXTENTS && ip->i_df.if_format != "
                         "XFS_DINODE_FMT_BTREE)",
                         fn, 276) ||
        xfs_warn_corrupt(mp, ip->i_projid != 0, "(ip->i_projid != 0)", fn, 281)) {
        // The inode was obtained above and is not handed out, so its reference has to be dropped
        // here.
        xfslib_inode_release(ip);
        xfs_health_mark_fs(mp, dq_sick_mask(type));
        return -EFSCORRUPTED;
    }
    *ipp = ip;
    return 0;
}

int xfs_dqinode_metadir_create(xfs_inode *dp, uint8_t type, xfs_inode **ipp) {
    xfs_metadir_update upd{};
    upd.dp = dp;
    upd.path = xfs_dqinode_path(type);
    upd.metafile_type = uint8_t(xfs_dqinode_metafile_type(type));
    *ipp = nullptr;
    // Tested before the update starts, so an unknown type leaves nothing to cancel.
    if (!upd.path) return -EINVAL;
    int error = xfs_metadir_start_create(&upd);
    if (error) return error;
    error = xfs_metadir_create(&upd, xfs_ifreg);
    if (error) {
        // The update is cancelled before the inode is released, and the inode may not exist yet if
        // creation failed early.
        xfs_metadir_cancel(&upd, error);
        if (upd.ip) xfslib_inode_release(upd.ip);
        return error;
    }
    // The inode core has to be logged before the commit, so that it goes out in the same
    // transaction as the directory entry.
    xfslib_trans_log_inode(upd.tp, upd.ip, xfs_ilog_core);
    error = xfs_metadir_commit(&upd);
    if (error) {
        xfslib_inode_release(upd.ip);
        return error;
    }
    *ipp = upd.ip;
    return 0;
}

// Gives an existing inode its name in the quota directory. The inode stays the caller's, so no
// error path here releases it.
int xfs_dqinode_metadir_link(xfs_inode *dp, uint8_t type, xfs_inode *ip) {
    xfs_metadir_update upd{};
    upd.dp = dp;
    upd.ip = ip;
    upd.path = xfs_dqinode_path(type);
    upd.metafile_type = uint8_t(xfs_dqinode_metafile_type(type));
    if (!upd.path) return -EINVAL;
    int error = xfs_metadir_start_link(&upd);
    if (error) return error;
    error = xfs_metadir_link(&upd);
    if (error) {
        xfs_metadir_cancel(&upd, error);
        return error;
    }
    xfslib_trans_log_inode(upd.tp, ip, xfs_ilog_core);
    return xfs_metadir_commit(&upd);
}

int xfs_dqinode_mkdir_parent(xfs_mount *mp, xfs_inode **dpp) {
    // Without a loaded metadata directory root there is nowhere to look or create, and this is
    // reported as corruption rather than as a missing directory.
    if (!mp->m_metadirip) {
        xfs_health_mark_fs(mp, 64);
        return -EFSCORRUPTED;
    }
    return xfs_metadir_mkdir(mp->m_metadirip, "quota", dpp);
}

int xfs_dqinode_load_parent(xfs_trans *tp, xfs_inode **dpp) {
    xfs_mount *mp = tp->t_mountp;
    if (!mp->m_metadirip) {
        xfs_health_mark_fs(mp, 64);
        return -EFSCORRUPTED;
    }
    return xfs_metadir_load(tp, mp->m_metadirip, "quota", xfs_metafile_dir, dpp);
}
