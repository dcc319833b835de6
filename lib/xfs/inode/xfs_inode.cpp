// In-core inodes: every get maps the number, reads the cluster buffer and
// converts the on-disk inode into a new record with one reference (there
// is no inode cache); the last release frees it. Also metadata inodes with
// their type checks, initialising a new inode, flushing an inode into its
// cluster buffer at commit, and the Linux file attribute flag conversions.
#include "xfs_inode.h"

#include "format/xfs_ag.h"
#include "format/xfs_numcheck.h"
#include "trans/xfs_sb_buf.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "buffers/xfs_devices.h"
#include "xfs_inode_buf.h"
#include "xfs_inode_fork.h"
#include "format/xfs_mount.h"
#include "format/xfs_sb.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"
#include "base/xfs_util.h"

xfs_item_cache *xfs_inode_cache;
xfs_item_cache *xfs_ifork_cache;

static xfs_inode *inode_alloc(xfs_mount *mp, uint64_t ino) {
    xfs_inode *ip = static_cast<xfs_inode *>(xfs_item_cache_zalloc(xfs_inode_cache, 0));
    ip->i_ino = ino;
    ip->i_count = 1;
    ip->i_mount = mp;
    ip->i_af.if_format = xfs_dinode_fmt_extents;
    ip->i_diflags2 = mp->m_ino_geo.new_diflags2;
    ip->i_next_unlinked = nullagino;
    ip->i_prev_unlinked = nullagino;
    pthread_mutex_init(&ip->i_lock, nullptr);
    return ip;
}

static void inode_free(xfs_inode *ip) {
    pthread_mutex_destroy(&ip->i_lock);
    xfs_item_cache_free(xfs_inode_cache, ip);
}

int xfs_iget(xfs_mount *mp, xfs_trans *tp, uint64_t ino, unsigned flags, xfs_inode **ipp) {
    *ipp = nullptr;
    if (!xfs_verify_ino(mp, ino)) return -EINVAL;
    xfs_inode *ip = inode_alloc(mp, ino);
    xfs_group *xg = xfs_group_get(mp, xfs_ino_to_agno(mp, ino), xg_type_ag);
    int error = xg ? xfs_imap(to_perag(xg), tp, ino, &ip->i_imap, 0) : -EINVAL;
    if (xg) xfs_group_put(xg);
    if (!error && xfs_has(mp, xfs_feat_v3inodes) && (flags & xfs_iget_create)) {
        ip->i_generation = 0;
        *ipp = ip;
        return 0;
    }
    xfs_buf *bp = nullptr;
    if (!error) error = xfs_imap_read_cluster(mp, tp, &ip->i_imap, &bp);
    if (!error) {
        error = xfs_inode_from_disk(ip, reinterpret_cast<const xfs_dinode *>(
                                            static_cast<uint8_t *>(bp->b_addr) + ip->i_imap.im_boffset));
        xfslib_trans_release_buf(tp, bp);
    }
    if (error) {
        inode_free(ip);
        return error;
    }
    *ipp = ip;
    return 0;
}

void xfslib_inode_release(xfs_inode *ip) {
    if (!ip || --ip->i_count > 0) return;
    uint32_t type = ip->i_mode & xfs_ifmt;
    if (type == xfs_ifreg || type == xfs_iflnk || type == xfs_ifdir) xfs_ifork_destroy(&ip->i_df);
    xfs_ifork_reset_attr(ip);
    if (ip->i_cowfp) {
        xfs_ifork_destroy(ip->i_cowfp);
        xfs_item_cache_free(xfs_ifork_cache, ip->i_cowfp);
        ip->i_cowfp = nullptr;
    }
    inode_free(ip);
}

int xfs_metafile_iget(xfs_trans *tp, uint64_t ino, int metafile_type, xfs_inode **ipp) {
    xfs_mount *mp = tp->t_mountp;
    xfs_inode *ip;
    int error = xfs_iget(mp, tp, ino, 0, &ip);
    *ipp = nullptr;
    if (error) return error;
    uint32_t want = metafile_type == 1 ? xfs_ifdir : xfs_ifreg;
    bool ok = (ip->i_mode & xfs_ifmt) == want;
    if (ok && xfs_has(mp, xfs_feat_metadir))
        ok = (ip->i_diflags2 & xfs_diflag2_metadata) && ip->i_metatype == metafile_type;
    if (!ok) {
        xfslib_inode_release(ip);
        return -EFSCORRUPTED;
    }
    *ipp = ip;
    return 0;
}

int xfs_metafile_iget_own_trans(xfs_mount *mp, uint64_t ino, int metafile_type, xfs_inode **ipp) {
    xfs_trans *tp;
    *ipp = nullptr;
    int error = xfslib_trans_alloc_empty(mp, &tp);
    if (error) return error;
    error = xfs_metafile_iget(tp, ino, metafile_type, ipp);
    xfslib_trans_cancel(tp);
    return error;
}

// ---- creation -------------------------------------------------------------------------------

void xfs_inode_init_owner(void *, xfs_inode *ip, const xfs_inode *pip, uint16_t mode) {
    ip->i_uid = 0;
    if (pip && (pip->i_mode & xfs_isgid)) {
        ip->i_gid = pip->i_gid;
        if (xfs_mode_is_dir(mode)) mode |= xfs_isgid;
    } else {
        ip->i_gid = 0;
    }
    ip->i_mode = mode;
}

uint32_t xfs_inode_initial_projid(const xfs_inode *pip) {
    return (pip->i_diflags & xfs_diflag_projinherit) ? pip->i_projid : 0;
}

static void inherit_flags(xfs_inode *ip, const xfs_inode *pip) {
    xfs_mount *mp = ip->i_mount;
    uint16_t di = 0;
    if (xfs_mode_is_dir(ip->i_mode)) {
        if (pip->i_diflags & xfs_diflag_rtinherit) di |= xfs_diflag_rtinherit;
        if (pip->i_diflags & xfs_diflag_extszinherit) {
            di |= xfs_diflag_extszinherit;
            ip->i_extsize = pip->i_extsize;
        }
        if (pip->i_diflags & xfs_diflag_projinherit) di |= xfs_diflag_projinherit;
    } else if (xfs_mode_is_reg(ip->i_mode)) {
        if ((pip->i_diflags & xfs_diflag_rtinherit) && xfs_has(mp, xfs_feat_realtime)) di |= xfs_diflag_realtime;
        if (pip->i_diflags & xfs_diflag_extszinherit) {
            di |= xfs_diflag_extsize;
            ip->i_extsize = pip->i_extsize;
        }
    }
    if (pip->i_diflags & xfs_diflag_filestream) di |= xfs_diflag_filestream;
    ip->i_diflags |= di;
    if (xfs_inode_validate_extsize(mp, ip->i_extsize, uint16_t(ip->i_mode), ip->i_diflags)) {
        ip->i_diflags &= uint16_t(~(xfs_diflag_extsize | xfs_diflag_extszinherit));
        ip->i_extsize = 0;
    }
}

static void inherit_flags2(xfs_inode *ip, const xfs_inode *pip) {
    xfs_mount *mp = ip->i_mount;
    if (pip->i_diflags2 & xfs_diflag2_cowextsize) {
        ip->i_diflags2 |= xfs_diflag2_cowextsize;
        ip->i_cowextsize = pip->i_cowextsize;
    }
    if (pip->i_diflags2 & xfs_diflag2_dax) ip->i_diflags2 |= xfs_diflag2_dax;
    if (pip->i_diflags2 & xfs_diflag2_metadata) ip->i_diflags2 |= xfs_diflag2_metadata;
    if (xfs_inode_validate_cowextsize(mp, ip->i_cowextsize, uint16_t(ip->i_mode), ip->i_diflags, ip->i_diflags2)) {
        ip->i_diflags2 &= ~xfs_diflag2_cowextsize;
        ip->i_cowextsize = 0;
    }
}

void xfs_inode_init(xfs_trans *tp, const xfs_icreate_args *args, xfs_inode *ip) {
    xfs_mount *mp = tp->t_mountp;
    const xfs_inode *pip = args->pip;
    unsigned flags = xfs_ilog_core;
    if (args->flags & xfs_icreate_tmpfile)
        ip->i_nlink = 0;
    else
        ip->i_nlink = xfs_mode_is_dir(args->mode) ? 2 : 1;
    ip->i_rdev = args->rdev;
    if (!args->idmap || !pip) {
        ip->i_uid = 0;
        ip->i_gid = 0;
        ip->i_projid = 0;
        ip->i_mode = args->mode;
    } else {
        xfs_inode_init_owner(args->idmap, ip, pip, args->mode);
        ip->i_projid = xfs_inode_initial_projid(pip);
    }
    ip->i_disk_size = 0;
    ip->i_df.if_nextents = 0;
    ip->i_extsize = 0;
    ip->i_diflags = 0;
    int times = xfs_ichgtime_mod | xfs_ichgtime_chg | xfs_ichgtime_access;
    if (xfs_has(mp, xfs_feat_v3inodes)) {
        ip->i_version = 1;
        ip->i_cowextsize = 0;
        times |= xfs_ichgtime_create;
    }
    xfslib_trans_set_inode_times(tp, ip, times);
    switch (ip->i_mode & xfs_ifmt) {
    case xfs_ififo:
    case xfs_ifchr:
    case xfs_ifblk:
    case xfs_ifsock:
        ip->i_df.if_format = xfs_dinode_fmt_dev;
        flags |= xfs_ilog_dev;
        break;
    case xfs_ifreg:
    case xfs_ifdir:
        if (pip && (pip->i_diflags & 0x7FFF)) inherit_flags(ip, pip);
        if (pip && (pip->i_diflags2 & 0x3F)) inherit_flags2(ip, pip);
        [[fallthrough]];
    case xfs_iflnk:
        ip->i_df.if_format = xfs_dinode_fmt_extents;
        ip->i_df.if_bytes = 0;
        ip->i_df.if_data = nullptr;
        break;
    }
    if ((args->flags & xfs_icreate_init_xattrs) ||
        (!(args->flags & xfs_icreate_unlinkable) && xfs_has(mp, xfs_feat_parent))) {
        ip->i_forkoff = uint8_t(xfs_default_attr_fork_offset(ip) >> 3);
        xfs_ifork_init_attr(ip, xfs_dinode_fmt_extents, 0);
        if (!xfs_has(mp, xfs_feat_attr)) {
            pthread_mutex_lock(&mp->m_sb_lock);
            mp->m_features |= xfs_feat_attr;
            mp->m_sb.sb_versionnum |= xfs_sb_version_attrbit;
            pthread_mutex_unlock(&mp->m_sb_lock);
            xfs_log_sb(tp);
        }
    }
    xfslib_trans_log_inode(tp, ip, flags);
}

int xfs_inode_create(xfs_trans *tp, uint64_t ino, const xfs_icreate_args *args, xfs_inode **ipp) {
    int error = xfs_iget(tp->t_mountp, tp, ino, xfs_iget_create, ipp);
    if (error) return error;
    xfslib_trans_join_inode(tp, *ipp, 0);
    xfs_inode_init(tp, args, *ipp);
    return 0;
}

// ---- flushing --------------------------------------------------------------------------------

int xfs_iflush_int(xfs_inode *ip, xfs_buf *bp) {
    xfs_mount *mp = ip->i_mount;
    xfs_dinode *dip = reinterpret_cast<xfs_dinode *>(static_cast<uint8_t *>(bp->b_addr) + ip->i_imap.im_boffset);
    if (xfs_has(mp, xfs_feat_v3inodes)) ip->i_version++;
    if (ip->i_df.if_format == xfs_dinode_fmt_local && xfs_ifork_verify_local_data(ip)) return -EFSCORRUPTED;
    if (ip->i_forkoff && ip->i_af.if_format == xfs_dinode_fmt_local && xfs_ifork_verify_local_attr(ip))
        return -EFSCORRUPTED;
    xfs_inode_log_item *iip = ip->i_itemp;
    xfs_inode_to_disk(ip, dip, iip ? iip->ili_item.li_lsn : 0);
    xfs_iflush_fork(ip, dip, iip, xfs_data_fork);
    if (ip->i_forkoff) xfs_iflush_fork(ip, dip, iip, xfs_attr_fork);
    xfs_dinode_calc_crc(mp, dip);
    return 0;
}

// ---- Linux file attribute flags ------------------------------------------------------------

constexpr uint32_t xflag_dax = 0x8000, xflag_cowextsize = 0x10000, xflag_hasattr = 0x80000000;

uint32_t xfs_inode_to_xflags(const xfs_inode *ip) {
    uint32_t x = ip->i_diflags & 0x7FFB;
    if (ip->i_diflags2) {
        if (ip->i_diflags2 & xfs_diflag2_dax) x |= xflag_dax;
        if (ip->i_diflags2 & xfs_diflag2_cowextsize) x |= xflag_cowextsize;
    }
    if (ip->i_forkoff) x |= xflag_hasattr;
    return x;
}

uint16_t xfs_xflags_to_diflags(const xfs_inode *ip, uint32_t xflags) {
    uint16_t di = ip->i_diflags & xfs_diflag_prealloc;
    di |= uint16_t(xflags & (0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x2000 | 0x4000));
    if (xfs_mode_is_dir(ip->i_mode)) di |= uint16_t(xflags & (0x100 | 0x200 | 0x400 | 0x1000));
    if (xfs_mode_is_reg(ip->i_mode)) di |= uint16_t(xflags & (0x1 | 0x800));
    return di;
}

uint64_t xfs_xflags_to_diflags2(const xfs_inode *ip, uint32_t xflags) {
    uint64_t di2 = ip->i_diflags2 & (xfs_diflag2_reflink | xfs_diflag2_bigtime | xfs_diflag2_nrext64);
    if (xflags & xflag_dax) di2 |= xfs_diflag2_dax;
    if (xflags & xflag_cowextsize) di2 |= xfs_diflag2_cowextsize;
    return di2;
}

uint32_t xfs_inode_extsize_hint(xfs_inode *ip) {
    if ((ip->i_diflags & xfs_diflag_extsize) && ip->i_extsize) return ip->i_extsize;
    if ((ip->i_diflags & xfs_diflag_realtime) && ip->i_mount->m_sb.sb_rextsize >= 2) return ip->i_mount->m_sb.sb_rextsize;
    return 0;
}

uint32_t xfs_inode_cowextsize_hint(xfs_inode *ip) {
    uint32_t a = (ip->i_diflags2 & xfs_diflag2_cowextsize) ? ip->i_cowextsize : 0;
    uint32_t b = xfs_inode_extsize_hint(ip);
    uint32_t hint = a > b ? a : b;
    return hint ? hint : 32;
}

uint32_t xfs_default_attr_fork_offset(const xfs_inode *ip) {
    if (ip->i_df.if_format == 0) return 8;
    return ip->i_mount->m_ino_geo.attr_fork_offset;
}
