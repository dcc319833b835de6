// Link counts and the AGI's unlinked lists: an inode whose link count
// falls to 0 goes to the head of list (AG inode mod 64) until it is freed.
// Without an inode cache only a list's head can be taken off it; anything
// else is reported as corruption. Every check runs before the first change,
// so a refusal leaves its transaction clean.
#include "xfs_ialloc.h"

#include "ag/xfs_agi.h"
#include "base/xfs_report.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Keeps link counts and moves inodes on and off the AGI's 64 unlinked lists. Each list is singly
// linked: the AGI bucket holds the first AG inode number, and every inode's di_next_unlinked names
// the next. Dropping the last link leads through xfs_iunlink, which points the inode at the old
// head and then the bucket at the inode. xfs_iunlink_remove does the reverse, clearing the inode's
// pointer and moving the bucket on to the next inode. Both change the disk through
// xfs_iunlink_log_dinode and xfs_iunlink_update_bucket.
constexpr uint32_t nlink_pinned = 0xFFFFFFFFu;
constexpr unsigned unlinked_buckets = 64;
constexpr size_t agi_unlinked_off = 40;

// Buckets are 4-byte big-endian numbers, so bucket 3 sits at byte 40 + 12 = 52. The index is not
// checked here; callers get it from agino modulo 64.
static uint32_t *bucket_ptr(xfs_buf *agibp, unsigned bucket) {
    return reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(agibp->b_addr) + agi_unlinked_off + 4 * bucket);
}
static uint32_t bucket_get(xfs_buf *agibp, unsigned bucket) { return get_be32(bucket_ptr(agibp, bucket)); }

// Both bounds are inclusive.
static bool agino_in_ag(const xfs_perag *pag, uint32_t agino) {
    return agino >= pag->agino_min && agino <= pag->agino_max;
}

// The count saturates: one step below nlink_pinned it warns and moves onto the pinned value, and
// from there neither this method nor xfs_inode_drop_link changes it again.
void xfs_inode_bump_link(xfs_trans *tp, xfs_inode *ip) {
    xfslib_trans_set_inode_times(tp, ip, xfs_ichgtime_chg);
    if (ip->i_nlink == nlink_pinned - 1)
        xfs_message(xfs_msg_warn, "Inode 0x%llx link count exceeded maximum.  Pinning link count.",
                    (unsigned long long)ip->i_ino);
    if (ip->i_nlink != nlink_pinned) ip->i_nlink++;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
}

int xfs_inode_drop_link(xfs_trans *tp, xfs_inode *ip) {
    xfslib_trans_set_inode_times(tp, ip, xfs_ichgtime_chg);
    // Dropping below 0 pins the count instead of wrapping, so the inode is not put on an unlinked
    // list a second time.
    if (ip->i_nlink == 0) {
        xfs_message(xfs_msg_warn, "Inode 0x%llx link count dropped below zero.  Pinning link count.",
                    (unsigned long long)ip->i_ino);
        ip->i_nlink = nlink_pinned;
    } else if (ip->i_nlink != nlink_pinned) {
        ip->i_nlink--;
    }
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    // The list is touched only when the count is 0 after the drop: going from 2 to 1 just logs the
    // inode, going from 1 to 0 also queues it.
    return ip->i_nlink == 0 ? xfs_iunlink(tp, ip) : 0;
}

int xfs_iunlink_update_bucket(xfs_trans *tp, xfs_perag *pag, xfs_buf *agibp, unsigned bucket_index,
                              uint32_t new_agino) {
    // Adding puts a new inode at the head and removing puts the next one there, so the value must
    // differ from the old one. An equal value means the list loops or the inode is already on it.
    if (bucket_get(agibp, bucket_index) == new_agino) {
        xfslib_buf_mark_corrupt(agibp, xfs_this_address);
        xfs_health_mark_group(&pag->pag_group, 0x8);
        return -EFSCORRUPTED;
    }
    put_be32(bucket_ptr(agibp, bucket_index), new_agino);
    unsigned off = unsigned(agi_unlinked_off + 4 * bucket_index);
    xfslib_trans_log_buf(tp, agibp, off, off + 3);
    return 0;
}

int xfs_iunlink_log_dinode(xfs_trans *tp, xfs_inode *ip, xfs_perag *, uint32_t next_agino) {
    // Null over null is normal when the last inode of a list is removed, and nothing needs
    // writing. Any other equal value would link the inode to where it already points, which is
    // corruption.
    if (ip->i_next_unlinked == next_agino) return next_agino == nullagino ? 0 : -EFSCORRUPTED;
    xfs_mount *mp = ip->i_mount;
    xfs_buf *bp;
    int error = xfs_imap_read_cluster(mp, tp, &ip->i_imap, &bp);
    if (error) return error;
    // A stale buffer's contents are not going back to disk, so the pointer is not updated in it.
    if (bp->b_flags & xbf_stale) {
        xfslib_trans_release_buf(tp, bp);
        return 0;
    }
    xfs_dinode *dip = reinterpret_cast<xfs_dinode *>(static_cast<uint8_t *>(bp->b_addr) + ip->i_imap.im_boffset);
    // The disk must still agree with the pointer in memory; otherwise the list has changed in a
    // way this record does not know of.
    if (dip->di_next_unlinked.get() != ip->i_next_unlinked) {
        xfs_inode_verifier_error(ip, -EFSCORRUPTED, "xfs_iunlink_log_dinode", dip, sizeof(*dip), xfs_this_address);
        xfslib_trans_release_buf(tp, bp);
        return -EFSCORRUPTED;
    }
    dip->di_next_unlinked.set(next_agino);
    // The checksum covers the pointer, so it is recomputed after the change. The in-memory
    // i_next_unlinked is left for the caller to set.
    xfs_dinode_calc_crc(mp, dip);
    unsigned off = unsigned(ip->i_imap.im_boffset + xfs_dinode_next_unlinked_off);
    xfslib_trans_log_buf(tp, bp, off, off + 3);
    return 0;
}

// Reads the neighbour and requires a link count of 0, as an inode still linked has no place on an
// unlinked list. The neighbour is released again without being changed.
int xfs_iunlink_check_next(xfs_trans *tp, xfs_buf *agibp, uint32_t, uint32_t next_agino) {
    xfs_mount *mp = agibp->b_mount;
    xfs_inode *next;
    int error = xfs_iget(mp, tp, xfs_agino_to_ino(mp, agibp->b_group->xg_gno, next_agino), xfs_iget_untrusted,
                         &next);
    if (error) return error;
    error = next->i_nlink == 0 ? 0 : -EFSCORRUPTED;
    xfslib_inode_release(next);
    return error;
}

int xfs_iunlink(xfs_trans *tp, xfs_inode *ip) {
    xfs_mount *mp = ip->i_mount;
    xfs_perag *pag = to_perag(xfs_group_get(mp, xfs_ino_to_agno(mp, ip->i_ino), xg_type_ag));
    xfs_buf *agibp;
    int error = xfs_read_agi(pag, tp, 0, &agibp);
    if (!error) {
        uint32_t agino = xfs_ino_to_agino(mp, ip->i_ino);
        unsigned bucket = agino % unlinked_buckets;
        uint32_t head = bucket_get(agibp, bucket);
        // A head equal to this inode means it is already listed, and a head outside the AG's inode
        // range can't be followed.
        if (head == agino || (head != nullagino && !agino_in_ag(pag, head))) {
            xfslib_buf_mark_corrupt(agibp, xfs_this_address);
            xfs_health_mark_group(&pag->pag_group, 0x8);
            error = -EFSCORRUPTED;
        } else if (head != nullagino) {
            error = xfs_iunlink_check_next(tp, agibp, agino, head);
            // The inode points at the old head before the bucket points at the inode. Adding 131
            // to bucket 3 (131 mod 64) with head 67 gives 131 the next pointer 67, then sets the
            // bucket to 131.
            if (!error) error = xfs_iunlink_log_dinode(tp, ip, pag, head);
            if (!error) ip->i_next_unlinked = head;
        }
        if (!error) {
            ip->i_prev_unlinked = nullagino;
            error = xfs_iunlink_update_bucket(tp, pag, agibp, bucket, agino);
        }
    }
    xfs_group_put(&pag->pag_group);
    return error;
}

// Makes no change to the list, so it can also be called ahead of time just to ask whether a
// removal would be accepted; agibpp may then be null.
int xfs_iunlink_check_remove(xfs_trans *tp, xfs_perag *pag, xfs_inode *ip, xfs_buf **agibpp) {
    xfs_mount *mp = ip->i_mount;
    xfs_buf *agibp;
    int error = xfs_read_agi(pag, tp, 0, &agibp);
    if (error) return error;
    uint32_t agino = xfs_ino_to_agino(mp, ip->i_ino);
    uint32_t head = bucket_get(agibp, agino % unlinked_buckets);
    if (head == nullagino || !agino_in_ag(pag, head)) {
        xfs_message(xfs_msg_alert, "%s: XFS_CORRUPTION_ERROR", "xfs_iunlink_remove_inode");
        xfs_health_mark_group(&pag->pag_group, 0x8);
        return -EFSCORRUPTED;
    }
    // Only a list's head can be taken off it. Checked before the inode's
    // pointer changes, so that the refusal leaves nothing to undo.
    if (head != agino || ip->i_next_unlinked == agino) {
        xfs_health_mark_inode(ip, 0);
        return -EFSCORRUPTED;
    }
    if (agibpp) *agibpp = agibp;
    return 0;
}

int xfs_iunlink_remove(xfs_trans *tp, xfs_perag *pag, xfs_inode *ip) {
    xfs_mount *mp = ip->i_mount;
    xfs_buf *agibp;
    int error = xfs_iunlink_check_remove(tp, pag, ip, &agibp);
    if (error) return error;
    unsigned bucket = xfs_ino_to_agino(mp, ip->i_ino) % unlinked_buckets;
    // The next inode is about to become the head, so it is checked first. The last inode on a list
    // has no neighbour to check.
    if (ip->i_next_unlinked != nullagino) {
        error = xfs_iunlink_check_next(tp, agibp, ip->i_prev_unlinked, ip->i_next_unlinked);
        if (error) return error;
    }
    // Only the disk pointer is cleared here; the in-memory copy is still needed as the bucket's
    // new value.
    error = xfs_iunlink_log_dinode(tp, ip, pag, nullagino);
    if (error) return error;
    // With 131 at the head of bucket 3 and 67 after it, the bucket becomes 67; if 131 was alone,
    // it becomes nullagino and the list is empty.
    error = xfs_iunlink_update_bucket(tp, pag, agibp, bucket, ip->i_next_unlinked);
    ip->i_next_unlinked = nullagino;
    // An inode at the head of a list has nullagino here, as set by xfs_iunlink; one taken off gets
    // 0.
    ip->i_prev_unlinked = 0;
    return error;
}
