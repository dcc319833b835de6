// Remote symbolic link targets: read through up to three mappings of the
// data fork (one header per mapping on version 5 filesystems), written
// inline or into new blocks, and freed. A target longer than 1023 bytes is
// never written: its remote header would fail the block verifier.
#include "xfs_symlink.h"

#include <cstdlib>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

int xfs_symlink_inline_capacity(const xfs_inode *ip) {
    const xfs_mount *mp = ip->i_mount;
    // An attribute fork limits the room: i_forkoff counts 8-byte units, so 15 means 120 bytes.
    // Without one the data fork runs from the inode core to the inode's end, for example 512 - 176
    // = 336 bytes.
    if (ip->i_forkoff) return int(ip->i_forkoff) * 8;
    return int(mp->m_sb.sb_inodesize) - (xfs_has(mp, xfs_feat_v3inodes) ? 176 : 100);
}

static xfs_buf_map mapping_range(const xfs_mount *mp, const xfs_bmbt_irec &m) {
    // Rounds the length up to 512-byte units: one 4096-byte block gives 8. Reading, writing and
    // truncating all use this, so the three address a mapping by the same range.
    uint64_t bytes = m.br_blockcount * mp->m_sb.sb_blocksize;
    return {xfs_fsb_to_daddr(mp, m.br_startblock), uint32_t((bytes + 511) / 512)};
}

int xfs_symlink_remote_read(xfs_inode *ip, char *link) {
    xfs_mount *mp = ip->i_mount;
    int64_t pathlen = ip->i_disk_size;
    // The size sizes the copy: one the format cannot hold is corruption.
    if (pathlen <= 0 || pathlen >= xfs_symlink_maxlen) {
        xfs_health_mark_inode(ip, 0);
        return -EFSCORRUPTED;
    }
    xfs_bmbt_irec mval[xfs_symlink_maps];
    int nmaps = xfs_symlink_maps;
    int error = xfslib_bmapi_read(ip, 0, uint64_t(xfs_symlink_blocks(mp, int(pathlen))), mval, &nmaps, 0);
    if (error) return error;
    int64_t offset = 0;
    for (int n = 0; n < nmaps && offset < pathlen; n++) {
        if (!xfs_bmap_is_real_extent(&mval[n])) return -EFSCORRUPTED;
        xfs_buf_map map = mapping_range(mp, mval[n]);
        xfs_buf *bp;
        error = xfslib_buf_read_map(mp->m_ddev_targp, &map, 1, 0, &bp, &xfs_symlink_buf_ops);
        if (error) {
            // Only damaged contents mark the inode; an I/O error says nothing about its metadata.
            if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_inode(ip, 0);
            return error;
        }
        int64_t byte_cnt = int64_t(mval[n].br_blockcount * mp->m_sb.sb_blocksize);
        const char *src = static_cast<const char *>(bp->b_addr);
        if (xfs_has_crc(mp)) {
            // Each mapping gives up one header, then is cut to what is left. Two separate
            // 1024-byte blocks and a target of 1000 bytes: the first holds 1024 - 56 = 968, the
            // second 32 at offset 968.
            byte_cnt -= int64_t(xfs_symlink_hdr_size);
            if (byte_cnt > pathlen - offset) byte_cnt = pathlen - offset;
            // The header must name this inode, this offset and exactly this length, so a block
            // left from another symlink is not copied out.
            if (!xfs_symlink_hdr_ok(ip->i_ino, uint32_t(offset), uint32_t(byte_cnt), bp)) {
                xfs_message(xfs_msg_alert, "symlink header does not match required off/len/owner (0x%x/0x%x,0x%llx)",
                            unsigned(offset), unsigned(byte_cnt), (unsigned long long)ip->i_ino);
                xfslib_buf_release(bp);
                return -EFSCORRUPTED;
            }
            src += xfs_symlink_hdr_size;
        } else if (byte_cnt > pathlen - offset) {
            byte_cnt = pathlen - offset;
        }
        memcpy(link + offset, src, size_t(byte_cnt));
        xfslib_buf_release(bp);
        offset += byte_cnt;
    }
    // Fewer mapped bytes than the size claims: the target is incomplete.
    if (offset != pathlen) return -EFSCORRUPTED;
    link[pathlen] = 0;
    return 0;
}

// A target that fits is stored in the fork; a longer one gets blocks, then the size, then one
// buffer per mapping. The changes are logged in tp, so they take effect only when the caller
// commits it.
int xfs_symlink_write_target(xfs_trans *tp, xfs_inode *ip, uint64_t owner, const char *target_path,
                             int pathlen, uint64_t fs_blocks, uint64_t resblks) {
    xfs_mount *mp = tp->t_mountp;
    if (pathlen <= 0) return -EINVAL;
    if (pathlen >= xfs_symlink_maxlen) return -ENAMETOOLONG;
    xfs_ifork *ifp = &ip->i_df;
    if (pathlen <= xfs_symlink_inline_capacity(ip)) {
        // Whatever the fork held before (an old inline target, an empty
        // mapping tree) gives way to the new target.
        xfs_ifork_destroy(ifp);
        xfs_ifork_init_local(ip, xfs_data_fork, target_path, pathlen);
        ip->i_disk_size = pathlen;
        ifp->if_format = xfs_dinode_fmt_local;
        xfslib_trans_log_inode(tp, ip, xfs_ilog_core | xfs_ilog_ddata);
        return 0;
    }
    // Each mapping covers at least one block, so this bound also ensures that mval can hold all
    // mappings of the range.
    if (fs_blocks == 0 || fs_blocks > xfs_symlink_maps) return -EINVAL;
    if (ifp->if_format == xfs_dinode_fmt_local) {
        // An inline target being replaced: the fork becomes an empty
        // mapping list for the new blocks.
        xfs_ifork_destroy(ifp);
        ifp->if_data = nullptr;
        ifp->if_bytes = 0;
        ifp->if_height = 0;
        ifp->if_nextents = 0;
        ifp->if_format = xfs_dinode_fmt_extents;
        xfslib_trans_log_inode(tp, ip, xfs_ilog_core | xfs_ilog_dext);
    }
    xfs_bmbt_irec mval[xfs_symlink_maps];
    int nmaps = xfs_symlink_maps;
    int error = xfslib_bmapi_write(tp, ip, 0, fs_blocks, xfs_bmapi_metadata, resblks, mval, &nmaps);
    if (error) return error;
    ip->i_disk_size = pathlen;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    const char *cur = target_path;
    int offset = 0;
    for (int n = 0; n < nmaps && offset < pathlen; n++) {
        xfs_buf_map map = mapping_range(mp, mval[n]);
        xfs_buf *bp;
        if ((error = xfslib_trans_get_buf_map(tp, mp->m_ddev_targp, &map, 1, 0, &bp))) return error;
        bp->b_ops = &xfs_symlink_buf_ops;
        int byte_cnt = int(mval[n].br_blockcount * mp->m_sb.sb_blocksize);
        if (xfs_has_crc(mp)) byte_cnt -= int(xfs_symlink_hdr_size);
        if (byte_cnt > pathlen - offset) byte_cnt = pathlen - offset;
        uint8_t *buf = static_cast<uint8_t *>(bp->b_addr);
        // Offset and length are stored as xfs_symlink_remote_read will compute them for the same
        // mapping; otherwise its header check fails.
        int hdr = xfs_symlink_hdr_set(mp, owner, uint32_t(offset), uint32_t(byte_cnt), bp);
        memcpy(buf + hdr, cur, size_t(byte_cnt));
        cur += byte_cnt;
        offset += byte_cnt;
        xfslib_trans_log_buf(tp, bp, 0, unsigned(hdr + byte_cnt - 1));
    }
    return 0;
}

// Works in two passes: first the buffers of the mappings are invalidated, then the whole file
// range is unmapped. i_disk_size is left to the caller.
int xfs_symlink_remote_truncate(xfs_trans *tp, xfs_inode *ip) {
    xfs_mount *mp = tp->t_mountp;
    xfs_bmbt_irec mval[xfs_symlink_maps];
    int nmaps = xfs_symlink_maps;
    int error = xfslib_bmapi_read(ip, 0, xfs_max_fileoff, mval, &nmaps, 0);
    if (error) return error;
    for (int i = 0; i < nmaps; i++) {
        // The read covers the largest file range, so the first mapping that is not real is
        // normally the hole after the target.
        if (!xfs_bmap_is_real_extent(&mval[i])) break;
        xfs_buf_map map = mapping_range(mp, mval[i]);
        xfs_buf *bp;
        if ((error = xfslib_trans_get_buf_map(tp, mp->m_ddev_targp, &map, 1, 0, &bp))) return error;
        // Invalidated while the blocks are still mapped, so no old buffer can be written over them
        // after they are freed and used again.
        xfslib_trans_invalidate_buf(tp, bp);
    }
    int done;
    if ((error = xfs_bunmapi_done(tp, ip, 0, xfs_max_fileoff, 0, uint64_t(nmaps), &done))) return error;
    // The unmapping was allowed nmaps extents; if some remain, the fork holds more than a symlink
    // can have.
    if (!done) {
        xfs_health_mark_inode(ip, 0);
        return -EFSCORRUPTED;
    }
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    return 0;
}
