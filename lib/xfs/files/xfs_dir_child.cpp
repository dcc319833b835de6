// Directory entry changes together with everything that changes with
// them in the same transaction: link counts (a directory's ".." counts as
// a link of its parent), the unlinked list, the ".." of a moved directory,
// inode times and parent pointers. Each change first refuses what the
// kernel's file calls refuse (bad names, links to directories, moves of a
// directory into its own subtree, a directory over a file and a file over
// a directory, links and moves into another project's directory), before
// anything is changed.
#include "xfs_dir_child.h"

#include "attr/xfs_parent.h"
#include "dir/xfs_dir.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "ialloc/xfs_ialloc.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

const xfs_entry_name xfs_dotdot_name = {reinterpret_cast<const uint8_t *>(".."), 2, 2};

constexpr int times_mod_chg = xfs_ichgtime_mod | xfs_ichgtime_chg;

static void touch(xfs_trans *tp, xfs_inode *ip, int flags) {
    xfslib_trans_set_inode_times(tp, ip, flags);
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
}

static bool is_dir(const xfs_inode *ip) { return xfs_mode_is_dir(ip->i_mode); }

// The directory of a change and the name it gives or takes.
static int check_name(const xfs_dir_child_update *du) {
    if (!is_dir(du->dp)) return -ENOTDIR;
    return xfs_dir_check_name(du->name->name, du->name->len);
}

// Into a directory whose project its new entries inherit only an inode of
// that project may be linked or moved (else its blocks would escape the
// project's quota); special files without a project are let in, as the
// kernel lets them.
static int check_project(const xfs_inode *dp, const xfs_inode *ip) {
    if (!(dp->i_diflags & xfs_diflag_projinherit) || dp->i_projid == ip->i_projid) return 0;
    uint32_t type = ip->i_mode & xfs_ifmt;
    bool special = type != xfs_ifreg && type != xfs_ifdir && type != xfs_iflnk;
    return special && ip->i_projid == 0 ? 0 : -EXDEV;
}

// Sets *within when directory dp is the directory `top` or lies below it,
// following ".." up to the root. The ".." chain of a damaged tree may loop:
// a loop (found by comparing with a mark moved to every power-of-two step)
// is -EFSCORRUPTED.
static int dir_within(xfs_trans *tp, xfs_inode *dp, const xfs_inode *top, bool *within) {
    xfs_mount *mp = dp->i_mount;
    uint64_t ino = dp->i_ino, mark = ino;
    *within = false;
    for (uint64_t steps = 1, power = 1; ino != top->i_ino; steps++) {
        if (ino == mp->m_sb.sb_rootino) return 0;
        xfs_inode *ip = dp;
        int error = ino == dp->i_ino ? 0 : xfs_iget(mp, tp, ino, 0, &ip);
        // (a ".." naming no inode of the filesystem is damage)
        if (error) return error == -EINVAL ? -EFSCORRUPTED : error;
        uint64_t parent = 0;
        error = is_dir(ip) ? xfs_dir_lookup(tp, ip, &xfs_dotdot_name, &parent, nullptr) : -EFSCORRUPTED;
        if (ip != dp) xfslib_inode_release(ip);
        if (error) return error == -ENOENT ? -EFSCORRUPTED : error;
        ino = parent;
        if (ino == mark) return -EFSCORRUPTED;
        if (steps == power) {
            mark = ino;
            power *= 2;
            steps = 0;
        }
    }
    *within = true;
    return 0;
}

// Takes an inode of link count 0 off its AG's unlinked list.
static int unlinked_remove(xfs_trans *tp, xfs_inode *ip) {
    xfs_mount *mp = ip->i_mount;
    xfs_group *xg = xfs_group_get(mp, xfs_ino_to_agno(mp, ip->i_ino), xg_type_ag);
    int error = xfs_iunlink_remove(tp, to_perag(xg), ip);
    xfs_group_put(xg);
    return error;
}

int xfs_dir_create_child(xfs_trans *tp, uint32_t resblks, xfs_dir_child_update *du) {
    xfs_inode *dp = du->dp, *ip = du->ip;
    int error = check_name(du);
    if (error) return error;
    error = xfs_dir_createname(tp, dp, du->name, ip->i_ino, resblks);
    if (error) return error;
    touch(tp, dp, times_mod_chg);
    if (is_dir(ip)) {
        error = xfs_dir_init(tp, ip, dp);
        if (error) return error;
        xfs_inode_bump_link(tp, dp);
    }
    if (du->ppargs) return xfs_parent_addname(tp, du->ppargs, dp, du->name, ip);
    return 0;
}

int xfs_dir_link_child(xfs_trans *tp, uint32_t resblks, xfs_dir_child_update *du) {
    xfs_inode *dp = du->dp, *ip = du->ip;
    int error = check_name(du);
    if (error) return error;
    // A directory has one name: a second would give it two parents.
    if (is_dir(ip)) return -EPERM;
    if ((error = check_project(dp, ip))) return error;
    if (!resblks) {
        error = xfs_dir_check_fits(tp, dp, du->name);
        if (error) return error;
    }
    if (ip->i_nlink == 0) {
        error = unlinked_remove(tp, ip);
        if (error) return error;
    }
    error = xfs_dir_createname(tp, dp, du->name, ip->i_ino, resblks);
    if (error) return error;
    touch(tp, dp, times_mod_chg);
    xfs_inode_bump_link(tp, ip);
    if (du->ppargs) return xfs_parent_addname(tp, du->ppargs, dp, du->name, ip);
    return 0;
}

int xfs_dir_remove_child(xfs_trans *tp, uint32_t resblks, xfs_dir_child_update *du) {
    xfs_inode *dp = du->dp, *ip = du->ip;
    xfs_mount *mp = dp->i_mount;
    // "." and ".." name the directory itself and its parent.
    int error = check_name(du);
    if (error) return error;
    if (is_dir(ip)) {
        if (ip->i_nlink != 2 || !xfs_dir_is_empty(ip)) return -ENOTEMPTY;
        error = xfs_inode_drop_link(tp, dp);
        if (error) return error;
        error = xfs_inode_drop_link(tp, ip);
        if (error) return error;
        if (dp->i_ino != mp->m_sb.sb_rootino) {
            error = xfs_dir_replace(tp, ip, &xfs_dotdot_name, mp->m_sb.sb_rootino, 0);
            if (error) return error;
        }
    } else {
        xfslib_trans_log_inode(tp, dp, xfs_ilog_core);
    }
    xfslib_trans_set_inode_times(tp, dp, times_mod_chg);
    error = xfs_inode_drop_link(tp, ip);
    if (error) return error;
    error = xfs_dir_removename(tp, dp, du->name, ip->i_ino, resblks);
    if (error) return error;
    if (du->ppargs) return xfs_parent_removename(tp, du->ppargs, dp, du->name, ip);
    return 0;
}

// A directory moved from its parent into dp must not land in its own
// subtree, where no path from the root would reach it any more: -EINVAL.
static int check_move(xfs_trans *tp, xfs_inode *ip, xfs_inode *from, xfs_inode *dp) {
    if (!is_dir(ip) || from == dp) return 0;
    bool within;
    int error = dir_within(tp, dp, ip, &within);
    return error ? error : within ? -EINVAL : 0;
}

int xfs_dir_exchange_children(xfs_trans *tp, xfs_dir_child_update *du1, xfs_dir_child_update *du2,
                              uint32_t spaceres) {
    xfs_inode *dp1 = du1->dp, *ip1 = du1->ip, *dp2 = du2->dp, *ip2 = du2->ip;
    int error = check_name(du1);
    if (!error) error = check_name(du2);
    if (!error) error = check_move(tp, ip1, dp1, dp2);
    if (!error) error = check_move(tp, ip2, dp2, dp1);
    if (error) return error;
    // Two names of one inode: nothing to exchange.
    if (ip1->i_ino == ip2->i_ino) return 0;
    if ((error = check_project(dp2, ip1))) return error;
    error = xfs_dir_replace(tp, dp1, du1->name, ip2->i_ino, spaceres);
    if (error) return error;
    error = xfs_dir_replace(tp, dp2, du2->name, ip1->i_ino, spaceres);
    if (error) return error;
    int ip1_flags = 0, ip2_flags = 0, dp2_flags = 0;
    if (dp1 != dp2) {
        dp2_flags = times_mod_chg;
        if (is_dir(ip2)) {
            error = xfs_dir_replace(tp, ip2, &xfs_dotdot_name, dp1->i_ino, spaceres);
            if (error) return error;
            if (!is_dir(ip1)) {
                error = xfs_inode_drop_link(tp, dp2);
                if (error) return error;
                xfs_inode_bump_link(tp, dp1);
            }
            ip1_flags |= xfs_ichgtime_chg;
            ip2_flags |= times_mod_chg;
        }
        if (is_dir(ip1)) {
            error = xfs_dir_replace(tp, ip1, &xfs_dotdot_name, dp2->i_ino, spaceres);
            if (error) return error;
            if (!is_dir(ip2)) {
                error = xfs_inode_drop_link(tp, dp1);
                if (error) return error;
                xfs_inode_bump_link(tp, dp2);
            }
            ip1_flags |= times_mod_chg;
            ip2_flags |= xfs_ichgtime_chg;
        }
    }
    if (ip1_flags) touch(tp, ip1, ip1_flags);
    if (ip2_flags) touch(tp, ip2, ip2_flags);
    if (dp2_flags) touch(tp, dp2, dp2_flags);
    touch(tp, dp1, times_mod_chg);
    if (du1->ppargs) {
        error = xfs_parent_replacename(tp, du1->ppargs, dp1, du1->name, dp2, du2->name, ip1);
        if (error) return error;
    }
    if (du2->ppargs) return xfs_parent_replacename(tp, du2->ppargs, dp2, du2->name, dp1, du1->name, ip2);
    return 0;
}

int xfs_dir_rename_children(xfs_trans *tp, xfs_dir_child_update *du_src, xfs_dir_child_update *du_tgt,
                            uint32_t spaceres, xfs_dir_child_update *du_wip) {
    xfs_inode *src_dp = du_src->dp, *src_ip = du_src->ip;
    xfs_inode *target_dp = du_tgt->dp, *target_ip = du_tgt->ip;
    xfs_inode *wip = du_wip ? du_wip->ip : nullptr;
    bool new_parent = src_dp != target_dp, src_is_dir = is_dir(src_ip);
    int error = check_name(du_src);
    if (!error) error = check_name(du_tgt);
    if (!error) error = check_move(tp, src_ip, src_dp, target_dp);
    if (!error && target_ip && new_parent && is_dir(target_ip)) {
        // A directory the source lies below is not empty, as the kernel's
        // rename calls it before it looks at types.
        bool above;
        error = dir_within(tp, src_dp, target_ip, &above);
        if (!error && above) error = -ENOTEMPTY;
    }
    if (error) return error;
    if (target_ip) {
        // Two names of one inode: the rename leaves both, as the kernel's does.
        if (target_ip->i_ino == src_ip->i_ino) return 0;
        if (src_is_dir && !is_dir(target_ip)) return -ENOTDIR;
        if (!src_is_dir && is_dir(target_ip)) return -EISDIR;
    }
    if ((error = check_project(target_dp, src_ip))) return error;
    if (!target_ip) {
        if (!spaceres) {
            error = xfs_dir_check_fits(tp, target_dp, du_tgt->name);
            if (error) return error;
        }
        if (wip) {
            error = unlinked_remove(tp, wip);
            if (error) return error;
            xfs_inode_bump_link(tp, wip);
        }
        error = xfs_dir_createname(tp, target_dp, du_tgt->name, src_ip->i_ino, spaceres);
        if (error) return error;
        xfslib_trans_set_inode_times(tp, target_dp, times_mod_chg);
        if (new_parent && src_is_dir) xfs_inode_bump_link(tp, target_dp);
    } else {
        if (is_dir(target_ip) && (!xfs_dir_is_empty(target_ip) || target_ip->i_nlink > 2)) return -EEXIST;
        if (wip) {
            error = unlinked_remove(tp, wip);
            if (error) return error;
            xfs_inode_bump_link(tp, wip);
        }
        error = xfs_dir_replace(tp, target_dp, du_tgt->name, src_ip->i_ino, spaceres);
        if (error) return error;
        xfslib_trans_set_inode_times(tp, target_dp, times_mod_chg);
        error = xfs_inode_drop_link(tp, target_ip);
        if (error) return error;
        if (src_is_dir) {
            error = xfs_inode_drop_link(tp, target_ip);
            if (error) return error;
        }
    }
    if (new_parent && src_is_dir) {
        error = xfs_dir_replace(tp, src_ip, &xfs_dotdot_name, target_dp->i_ino, spaceres);
        if (error) return error;
    }
    touch(tp, src_ip, xfs_ichgtime_chg);
    if (src_is_dir && (new_parent || target_ip)) {
        error = xfs_inode_drop_link(tp, src_dp);
        if (error) return error;
    }
    if (wip)
        error = xfs_dir_replace(tp, src_dp, du_src->name, wip->i_ino, spaceres);
    else
        error = xfs_dir_removename(tp, src_dp, du_src->name, src_ip->i_ino, spaceres);
    if (error) return error;
    touch(tp, src_dp, times_mod_chg);
    if (new_parent) xfslib_trans_log_inode(tp, target_dp, xfs_ilog_core);
    if (wip && du_wip->ppargs) {
        error = xfs_parent_addname(tp, du_wip->ppargs, src_dp, du_src->name, wip);
        if (error) return error;
    }
    if (du_src->ppargs) {
        error = xfs_parent_replacename(tp, du_src->ppargs, src_dp, du_src->name, target_dp, du_tgt->name, src_ip);
        if (error) return error;
    }
    if (target_ip && du_tgt->ppargs)
        return xfs_parent_removename(tp, du_tgt->ppargs, target_dp, du_tgt->name, target_ip);
    return 0;
}
