// Realtime group metadata files: the table of the two kinds, loading them
// into the group's inode slots (checked: mapped data fork, project id equal
// to the group number), joining them to a transaction, and allocating and
// filling their blocks one transaction per mapping and per block.
#include "xfs_rtginode.h"

#include <cstdlib>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "format/xfs_rtgroup.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "metadir/xfs_metadir.h"
#include "xfs_rtbitmap.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Loads, creates and fills the bitmap and summary inodes that a realtime group keeps in
// rtg_inodes, indexed by type. With realtime groups the files are found by name in the directory
// m_rtdirip, so xfs_rtginode_load_parent or xfs_rtginode_mkdir_parent must run first; otherwise
// their inode numbers come from the superblock. A slot owns its inode: loading and creating
// release the old one only once the new one is ready. Blocks are allocated and filled last,
// through an inode already in its slot.
struct rtginode_kind {
    const char *name;
    int metafile_type;
    unsigned sick;
};

// Indexed by type, so the row order must match the slot order in rtg_inodes: bitmap first, summary
// second. The last column is the health bit that a bad file sets on its group.
static const rtginode_kind rtginode_kinds[xfs_rtginode_max] = {
    {"bitmap", 5, 0x2},
    {"summary", 6, 0x4},
};

// Also the second half of the file's name in the directory. Like the other table lookups, it needs
// a type below xfs_rtginode_max.
const char *xfs_rtginode_name(int type) { return rtginode_kinds[type].name; }
int xfs_rtginode_metafile_type(int type) { return rtginode_kinds[type].metafile_type; }
bool xfs_rtginode_enabled(xfs_rtgroup *, int) { return true; }
void xfs_rtginode_mark_sick(xfs_rtgroup *rtg, int type) {
    xfs_health_mark_group(&rtg->rtg_group, rtginode_kinds[type].sick);
}

// Puts the inode of one kind into the group's slot, where it stays beyond this transaction. On any
// failure the slot keeps what it had.
int xfslib_rtginode_load(xfs_rtgroup *rtg, int type, xfs_trans *tp) {
    xfs_mount *mp = tp->t_mountp;
    if (!xfs_rtginode_enabled(rtg, type)) return 0;
    xfs_inode *ip = nullptr;
    int error;
    if (xfs_has(mp, xfs_feat_metadir)) {
        // The "rtgroups" directory is loaded by the metadata-directory code;
        // without it the group's files cannot be found.
        if (!mp->m_rtdirip) {
            xfs_health_mark_fs(mp, 64);
            return -EFSCORRUPTED;
        }
        // Group 3's bitmap, for instance, is the entry "3.bitmap". The string is allocated and
        // freed right after the lookup, before the error is examined.
        char *name = xfs_asprintf(0, "%u.%s", rtg->rtg_group.xg_gno, xfs_rtginode_name(type));
        if (!name) return -ENOMEM;
        error = xfs_metadir_load(tp, mp->m_rtdirip, name, uint8_t(xfs_rtginode_metafile_type(type)), &ip);
        free(name);
    } else {
        if (type >= xfs_rtginode_max) return 0;
        uint64_t ino = type == xfs_rtginode_summary ? mp->m_sb.sb_rsumino : mp->m_sb.sb_rbmino;
        error = xfs_metafile_iget(tp, ino, xfs_rtginode_metafile_type(type), &ip);
    }
    if (error) {
        // Running out of memory or a failed read says nothing about the file itself, so only
        // corruption errors mark the group sick.
        if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_rtginode_mark_sick(rtg, type);
        return error;
    }
    const char *fn = "xfslib_rtginode_load";
    // Only the extent and btree formats map blocks, which xfs_rtbuf_get depends on. The project id
    // stores the owning group, so a mismatch means the file belongs to another one. The inode is
    // not in its slot yet and must be released here.
    if (xfs_warn_corrupt(mp,
                         ip->i_df.if_format != xfs_dinode_fmt_extents && ip->i_df.if_format != xfs_dinode_fmt_btree,
                         "(ip->i_df.if_format != XFS_DINODE_FMT_EXTENTS && ip->i_df.if_format != "
                         "XFS_DINODE_FMT_BTREE)",
                         fn, 357) ||
        xfs_warn_corrupt(mp, ip->i_projid != rtg->rtg_group.xg_gno, "(ip->i_projid != rtg_rgno(rtg))", fn, 362)) {
        xfslib_inode_release(ip);
        xfs_rtginode_mark_sick(rtg, type);
        return -EFSCORRUPTED;
    }
    xfs_rtginode_release(&rtg->rtg_inodes[type]);
    rtg->rtg_inodes[type] = ip;
    return 0;
}

// The create steps of the two kinds: the file's size, and on filesystems
// without realtime groups the all-free mark of a new bitmap.
static void create_step(xfs_rtgroup *rtg, int type, xfs_inode *ip, bool init) {
    xfs_mount *mp = ip->i_mount;
    if (type == xfs_rtginode_bitmap) {
        // The widening to 64 bits comes before the multiplication, so a large bitmap does not
        // overflow a 32-bit product.
        ip->i_disk_size = int64_t(mp->m_sb.sb_rbmblocks) * mp->m_sb.sb_blocksize;
        if (init && !xfs_has(mp, xfs_feat_metadir)) {
            // The same flag and zero access time that xfs_rtfree_extent sets when the last
            // allocated extent is freed.
            ip->i_diflags |= xfs_diflag_newrtbm;
            ip->i_atime = {0, 0};
        }
    } else {
        ip->i_disk_size = int64_t(mp->m_sb.sb_blocksize) * int64_t(mp->m_rsumblocks);
    }
    (void)rtg;
}

// Creates the file in the realtime group directory and puts it into the slot. The project id and
// size are set in the creating transaction, so the file never appears on disk without them.
int xfs_rtginode_create(xfs_rtgroup *rtg, int type, bool init) {
    xfs_mount *mp = rtg->rtg_group.xg_mount;
    if (!xfs_rtginode_enabled(rtg, type)) return 0;
    if (!mp->m_rtdirip) {
        xfs_health_mark_fs(mp, 64);
        return -EFSCORRUPTED;
    }
    char *name = xfs_asprintf(0, "%u.%s", rtg->rtg_group.xg_gno, xfs_rtginode_name(type));
    if (!name) return -ENOMEM;
    xfs_metadir_update upd{};
    upd.dp = mp->m_rtdirip;
    upd.path = name;
    upd.metafile_type = uint8_t(xfs_rtginode_metafile_type(type));
    int error = xfs_metadir_start_create(&upd);
    if (!error) {
        error = xfs_metadir_create(&upd, xfs_ifreg);
        if (!error) {
            // xfslib_rtginode_load rejects a file whose project id is not its group number, so
            // this has to be set before the inode is logged.
            upd.ip->i_projid = rtg->rtg_group.xg_gno;
            create_step(rtg, type, upd.ip, init);
            xfslib_trans_log_inode(upd.tp, upd.ip, xfs_ilog_core);
            error = xfs_metadir_commit(&upd);
        } else {
            xfs_metadir_cancel(&upd, error);
        }
        if (error) {
            // The create step may fail before there is an inode, hence the null test.
            if (upd.ip) xfslib_inode_release(upd.ip);
        } else {
            xfs_rtginode_release(&rtg->rtg_inodes[type]);
            rtg->rtg_inodes[type] = upd.ip;
        }
    }
    free(name);
    return error;
}

// Creates the directory that holds the files of all groups and leaves its inode in m_rtdirip,
// which loading and creating group files rely on.
int xfs_rtginode_mkdir_parent(xfs_mount *mp) {
    if (!mp->m_metadirip) {
        xfs_health_mark_fs(mp, 64);
        return -EFSCORRUPTED;
    }
    return xfs_metadir_mkdir(mp->m_metadirip, "rtgroups", &mp->m_rtdirip);
}

int xfs_rtginode_load_parent(xfs_trans *tp) {
    xfs_mount *mp = tp->t_mountp;
    if (!mp->m_metadirip) {
        xfs_health_mark_fs(mp, 64);
        return -EFSCORRUPTED;
    }
    return xfs_metadir_load(tp, mp->m_metadirip, "rtgroups", xfs_metafile_dir, &mp->m_rtdirip);
}

// Acts only when the bitmap lock flag is given, and then covers both files. Empty slots and inodes
// that already have a log item are skipped, so repeated calls within one transaction are harmless.
void xfs_rtgroup_trans_join(xfs_trans *tp, xfs_rtgroup *rtg, unsigned lock_flags) {
    if (!(lock_flags & xfs_rtglock_bitmap)) return;
    for (xfs_inode *ip : rtg->rtg_inodes)
        if (ip && !ip->i_itemp) xfslib_trans_join_inode(tp, ip, 0);
}

// Writes one block of a bitmap or summary file: its header (with realtime
// groups), then a block of words from data, or zeros.
static int fill_block(xfs_rtgroup *rtg, int type, xfs_inode *ip, uint64_t fsbno, const uint8_t **data) {
    xfs_mount *mp = ip->i_mount;
    xfs_trans *tp;
    // One transaction per block keeps the log space needed to a single full block, however large
    // the file is.
    int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_growrtzero, 0, 0, 0, &tp);
    if (error) return error;
    xfslib_trans_join_inode(tp, ip, 0);
    xfs_buf_map map{xfs_fsb_to_daddr(mp, fsbno), 1u << mp->m_blkbb_log};
    xfs_buf *bp;
    if ((error = xfslib_trans_get_buf_map(tp, mp->m_ddev_targp, &map, 1, 0, &bp))) {
        xfslib_trans_cancel(tp);
        return error;
    }
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    size_t start = 0;
    if (xfs_has(mp, xfs_feat_metadir)) {
        bp->b_ops = type == xfs_rtginode_bitmap ? &xfs_rtbitmap_buf_ops : &xfs_rtsummary_buf_ops;
        // Clears the checksum and LSN fields as well; rtbuf_verify_write fills in the checksum
        // when the block is written. The offsets below match the rt_ constants of the bitmap code.
        memset(b, 0, xfs_rtbuf_hdr_size);
        put_be32(b, type == xfs_rtginode_bitmap ? xfs_rtbitmap_magic : xfs_rtsummary_magic);
        // This is the owner that xfs_rtbuf_get compares with the inode number.
        put_be64(b + 8, ip->i_ino);
        put_be64(b + 16, uint64_t(xfs_buf_daddr(bp)));
        memcpy(b + 32, mp->m_sb.sb_meta_uuid, 16);
        start = xfs_rtbuf_hdr_size;
    } else {
        bp->b_ops = &xfs_rtbuf_ops;
    }
    size_t bytes = size_t(mp->m_blockwsize) * 4;
    // The words are copied as they are, so data must already be in the on-disk byte order. The
    // pointer moves on by one block of words, and the next call continues from there.
    if (*data) {
        memcpy(b + start, *data, bytes);
        *data += bytes;
    } else {
        memset(b + start, 0, bytes);
    }
    xfslib_trans_log_full_buf(tp, bp);
    (void)rtg;
    return xfslib_trans_commit(tp);
}

// Maps file blocks start_fsb up to but not including end_fsb and fills each one. If data is not
// null it must hold a full block of words for every block in the range. An error part of the way
// leaves the earlier mappings and blocks committed.
int xfs_rtfile_alloc_and_fill(xfs_rtgroup *rtg, int type, uint64_t start_fsb, uint64_t end_fsb,
                              const void *data) {
    if (type != xfs_rtginode_bitmap && type != xfs_rtginode_summary) return -EINVAL;
    xfs_inode *ip = rtg->rtg_inodes[type];
    if (!ip) return -EFSCORRUPTED;
    xfs_mount *mp = ip->i_mount;
    const uint8_t *words = static_cast<const uint8_t *>(data);
    uint64_t offset = start_fsb;
    while (offset < end_fsb) {
        xfs_trans *tp;
        uint64_t left = end_fsb - offset;
        // The length is capped so that it fits a 32-bit reservation, and the extra levels leave
        // room for splits in the file's mapping btree.
        uint32_t resblks = uint32_t(left > 0xFFFFFFF ? 0xFFFFFFF : left) + mp->m_bm_maxlevels[0] - 1;
        int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_growrtalloc, resblks, 0, 0, &tp);
        if (error) return error;
        xfslib_trans_join_inode(tp, ip, 0);
        xfs_bmbt_irec map;
        int nmap = 1;
        error = xfs_iext_count_upgrade(tp, ip, xfs_data_fork, 1);
        if (!error) error = xfslib_bmapi_write(tp, ip, offset, left, xfs_bmapi_metadata, 0, &map, &nmap);
        // Success without a mapping means no space was found; without this test the loop would use
        // an unset map.
        if (!error && nmap != 1) error = -ENOSPC;
        if (error) {
            xfslib_trans_cancel(tp);
            return error;
        }
        // The mapping is committed before its blocks are written, since fill_block starts
        // transactions of its own.
        if ((error = xfslib_trans_commit(tp))) return error;
        for (uint64_t i = 0; i < map.br_blockcount; i++)
            if ((error = fill_block(rtg, type, ip, map.br_startblock + i, &words))) return error;
        // One call may map less than was asked for. For 10 blocks with a first mapping of 6,
        // blocks 0 to 5 are filled and the next round begins at 6.
        offset = map.br_startoff + map.br_blockcount;
    }
    return 0;
}

// Clearing the slot makes a second release do nothing and keeps later code from using the released
// inode.
void xfs_rtginode_release(xfs_inode **slot) {
    if (*slot) xfslib_inode_release(*slot);
    *slot = nullptr;
}
