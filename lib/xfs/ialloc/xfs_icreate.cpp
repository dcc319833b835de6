// A new inode: its owner, project and the flags it inherits from its
// parent, its fields and forks set up, and the get that makes it within a
// transaction.
#include "xfs_icreate.h"

#include "format/xfs_mount.h"
#include "format/xfs_sb.h"
#include "xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_sb_buf.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Gives a new inode record its starting state and logs it in the caller's transaction.
// xfs_inode_create gets the record, joins it and hands it to xfs_inode_init, which fills in link
// count, owner, times, data fork and, where wanted, an attribute fork. Owner and project come from
// the two small helpers, inherited flags from the two static ones. Fields are cleared before
// inheritance runs, because the inherit helpers only add to what they find.
void xfs_inode_init_owner(void *, xfs_inode *ip, const xfs_inode *pip, uint16_t mode) {
    ip->i_uid = 0;
    // A setgid parent passes on its group, and a new directory also takes the bit itself so that
    // the rule carries on down the tree. A new file gets the group but not the bit.
    if (pip && (pip->i_mode & xfs_isgid)) {
        ip->i_gid = pip->i_gid;
        if (xfs_mode_is_dir(mode)) mode |= xfs_isgid;
    } else {
        ip->i_gid = 0;
    }
    ip->i_mode = mode;
}

// Reads the parent unconditionally, so pip must not be null; xfs_inode_init calls it only when
// there is a parent.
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
        // A directory keeps the inheritable form of the flag, while a file gets the acting form:
        // rtinherit turns into realtime, and only with the realtime feature, just as extszinherit
        // turns into extsize.
        if ((pip->i_diflags & xfs_diflag_rtinherit) && xfs_has(mp, xfs_feat_realtime)) di |= xfs_diflag_realtime;
        if (pip->i_diflags & xfs_diflag_extszinherit) {
            di |= xfs_diflag_extsize;
            ip->i_extsize = pip->i_extsize;
        }
    }
    if (pip->i_diflags & xfs_diflag_filestream) di |= xfs_diflag_filestream;
    ip->i_diflags |= di;
    // A hint that fits the parent may be invalid for the child. It is then dropped together with
    // both of its flags, and the creation goes on without it.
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
    // This check also reads i_diflags, so inherit_flags has to have run first.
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
    // Without an owner mapping or a parent the inode belongs to user, group and project 0, and the
    // mode is taken exactly as given.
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
        // Special files hold a device number in the data fork, so that fork is logged along with
        // the core.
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
        // The fork offset is kept in units of 8 bytes: a byte offset of 120 is stored as 15.
        ip->i_forkoff = uint8_t(xfs_default_attr_fork_offset(ip) >> 3);
        xfs_ifork_init_attr(ip, xfs_dinode_fmt_extents, 0);
        // The first attribute fork on the filesystem turns the feature on, in memory and in the
        // superblock, under m_sb_lock. The superblock is then logged in the same transaction as
        // the inode.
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

// Only the get can fail, and it leaves *ipp null. The join comes before the setup because
// xfs_inode_init logs the inode through tp.
int xfs_inode_create(xfs_trans *tp, uint64_t ino, const xfs_icreate_args *args, xfs_inode **ipp) {
    int error = xfs_iget(tp->t_mountp, tp, ino, xfs_iget_create, ipp);
    if (error) return error;
    xfslib_trans_join_inode(tp, *ipp, 0);
    xfs_inode_init(tp, args, *ipp);
    return 0;
}
