// Short-form attributes, kept inside the inode right after the data fork:
// whether a fork of a given size fits and where it then starts (the fork
// offset), and creating, finding, adding, removing and reading entries.
// Entries follow each other unaligned after a 4-byte header whose total
// size covers the whole fork; the inode reader has checked them.
#include "format/xfs_attr_format.h"

#include <pthread.h>

#include "xfs_attr.h"
#include "bmap/xfs_bmap_btree.h"
#include "btree/xfs_btree.h"
#include "dir/xfs_da_btree.h"
#include "format/xfs_format.h"
#include "format/xfs_mount.h"
#include "format/xfs_sb.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_sb_buf.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// The smallest block-mapping roots kept in an inode: 3 key/pointer pairs
// for the data fork, 2 for the attribute fork.
constexpr int min_data_root = 4 + 3 * 16, min_attr_root = 4 + 2 * 16;

int xfs_attr_sf_fits(xfs_inode *ip, int bytes) {
    xfs_mount *mp = ip->i_mount;
    int lit = int(mp->m_sb.sb_inodesize) - (xfs_has(mp, xfs_feat_v3inodes) ? 176 : 100);
    if (bytes > lit) return 0;
    int offset = (lit - bytes) >> 3;
    if (ip->i_df.if_format == xfs_dinode_fmt_dev) return offset > 0 ? 1 : 0;
    if (ip->i_forkoff && lit - ip->i_forkoff * 8 >= bytes) return ip->i_forkoff;
    if (!xfs_has(mp, xfs_feat_attr2)) return 0;
    int dsize = int(ip->i_df.if_bytes);
    switch (ip->i_df.if_format) {
    case xfs_dinode_fmt_extents:
        // An extent list that the default fork offset would push into a
        // btree needs only room for the smallest root.
        if (!ip->i_forkoff && int64_t(xfs_default_attr_fork_offset(ip)) < ip->i_df.if_bytes) dsize = min_data_root;
        break;
    case xfs_dinode_fmt_btree:
        if (ip->i_forkoff) return offset >= ip->i_forkoff ? ip->i_forkoff : 0;
        dsize = 4 + 16 * xfs_btree_get_numrecs(static_cast<const xfs_btree_block *>(ip->i_df.if_broot));
        break;
    default: break;
    }
    int minforkoff = ((dsize > min_data_root ? dsize : min_data_root) + 7) >> 3;
    int maxforkoff = (lit - min_attr_root) >> 3;
    if (offset >= maxforkoff) return maxforkoff;
    return offset >= minforkoff ? offset : 0;
}

int xfs_attr_sf_total_size(xfs_inode *ip) {
    if (!ip->i_forkoff || ip->i_af.if_format != xfs_dinode_fmt_local || ip->i_af.if_bytes < 2) return 0;
    return get_be16(ip->i_af.if_data);
}

void xfs_attr_sf_create(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_ifork *ifp = &dp->i_af;
    ifp->if_format = xfs_dinode_fmt_local;
    ifp->if_data = nullptr;
    ifp->if_bytes = 0;
    uint8_t *hdr = static_cast<uint8_t *>(xfs_ifork_resize_local(dp, xfs_attr_sf_hdr_size, xfs_attr_fork));
    put_be16(hdr, xfs_attr_sf_hdr_size);
    hdr[2] = 0;
    hdr[3] = 0;
    xfslib_trans_log_inode(args->trans, dp, xfs_ilog_core | xfs_ilog_adata);
}

uint8_t *xfs_attr_sf_find(xfs_da_op_args *args) {
    xfs_ifork *ifp = &args->dp->i_af;
    if (ifp->if_format != xfs_dinode_fmt_local || ifp->if_bytes < xfs_attr_sf_hdr_size) return nullptr;
    uint8_t *p = static_cast<uint8_t *>(ifp->if_data);
    int end = get_be16(p);
    if (end > ifp->if_bytes) end = int(ifp->if_bytes);
    for (int at = xfs_attr_sf_hdr_size; at + 3 <= end;) {
        uint8_t *e = p + at;
        int next = at + xfs_attr_sf_entsize_byname(e[0], e[1]);
        if (next > end) break;
        if (xfs_attr_match(args, e[2], e + 3, e[0], e + 3 + e[0], e[1])) return e;
        at = next;
    }
    return nullptr;
}

// The one-time move to the second attribute format on filesystems whose
// mount asks for it.
static void sb_add_attr2(xfs_trans *tp) {
    xfs_mount *mp = tp->t_mountp;
    if ((mp->m_sb.sb_features2 & xfs_sb_version2_attr2bit) || !xfs_has(mp, xfs_feat_attr2)) return;
    pthread_mutex_lock(&mp->m_sb_lock);
    mp->m_sb.sb_versionnum |= xfs_sb_version_morebitsbit;
    mp->m_features |= xfs_feat_attr2;
    mp->m_sb.sb_features2 |= xfs_sb_version2_attr2bit;
    // Both copies of the second feature word agree, or checkers report a
    // mismatch.
    mp->m_sb.sb_bad_features2 |= xfs_sb_version2_attr2bit;
    pthread_mutex_unlock(&mp->m_sb_lock);
    xfs_log_sb(tp);
}

void xfs_attr_sf_add(xfs_da_op_args *args, int forkoff) {
    xfs_inode *dp = args->dp;
    dp->i_forkoff = uint8_t(forkoff);
    int namelen = args->name_len & 0xff, valuelen = args->value_len & 0xff;
    int size = xfs_attr_sf_entsize_byname(namelen, valuelen);
    int64_t old = dp->i_af.if_bytes;
    uint8_t *p = static_cast<uint8_t *>(xfs_ifork_resize_local(dp, size, xfs_attr_fork));
    uint8_t *e = p + old;
    e[0] = uint8_t(namelen);
    e[1] = uint8_t(valuelen);
    e[2] = args->attr_filter;
    memcpy(e + 3, args->name, size_t(namelen));
    if (valuelen) memcpy(e + 3 + namelen, args->value, size_t(valuelen));
    p[2]++;
    put_be16(p, uint16_t(get_be16(p) + size));
    xfslib_trans_log_inode(args->trans, dp, xfs_ilog_core | xfs_ilog_adata);
    sb_add_attr2(args->trans);
}

int xfs_attr_sf_remove(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint8_t *e = xfs_attr_sf_find(args);
    if (!e) return (args->op_flags & xfs_da_op_recovery) ? 0 : -ENODATA;
    uint8_t *p = static_cast<uint8_t *>(dp->i_af.if_data);
    int size = xfs_attr_sf_entsize_byname(e[0], e[1]);
    int at = int(e - p), total = get_be16(p);
    memmove(e, e + size, size_t(total - at - size));
    p[2]--;
    total -= size;
    put_be16(p, uint16_t(total));
    if (total == xfs_attr_sf_hdr_size && xfs_has(mp, xfs_feat_attr2) &&
        dp->i_df.if_format != xfs_dinode_fmt_btree &&
        !(args->op_flags & (xfs_da_op_replace | xfs_da_op_addname)) && !xfs_has(mp, xfs_feat_parent)) {
        xfs_attr_fork_drop(dp, args->trans);
    } else {
        xfs_ifork_resize_local(dp, -size, xfs_attr_fork);
        dp->i_forkoff = uint8_t(xfs_attr_sf_fits(dp, total));
        xfslib_trans_log_inode(args->trans, dp, xfs_ilog_core | xfs_ilog_adata);
    }
    sb_add_attr2(args->trans);
    return 0;
}

int xfs_attr_sf_get(xfs_da_op_args *args) {
    uint8_t *e = xfs_attr_sf_find(args);
    if (!e) return -ENODATA;
    return xfs_attr_copy_value(args, e + 3 + e[0], e[1]);
}

void xfs_attr_fork_drop(xfs_inode *ip, xfs_trans *tp) {
    xfs_ifork_reset_attr(ip);
    ip->i_forkoff = 0;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
}
