// Short-form attributes: whether an attribute fork of a given size fits in
// the inode's literal area beside the data fork, and where it then starts.
#include "xfs_attr_format.h"

#include "xfs_bmap_btree.h"
#include "xfs_btree.h"
#include "xfs_inode.h"
#include "xfs_inode_buf.h"
#include "xfs_mount.h"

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
