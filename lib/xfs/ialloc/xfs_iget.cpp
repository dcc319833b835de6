// Getting an inode: every get maps the number, reads the cluster buffer and
// converts the on-disk inode into a new record with one reference (there
// is no inode cache). Metadata inodes are got with their type checks.
#include "xfs_iget.h"

#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "xfs_ialloc.h"
#include "xfs_imap.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Turns an inode number into an in-memory record owned by the caller, or leaves *ipp null and
// returns an error. The metadata variants build on xfs_iget and reject a record of the wrong kind.
// The last one supplies a transaction for callers that have none.
int xfs_iget(xfs_mount *mp, xfs_trans *tp, uint64_t ino, unsigned flags, xfs_inode **ipp) {
    *ipp = nullptr;
    if (!xfs_verify_ino(mp, ino)) return -EINVAL;
    xfs_inode *ip = xfs_inode_alloc(mp, ino);
    // The group is needed only while the number is mapped, so its reference is dropped at once.
    xfs_group *xg = xfs_group_get(mp, xfs_ino_to_agno(mp, ino), xg_type_ag);
    int error = xg ? xfs_imap(to_perag(xg), tp, ino, &ip->i_imap, 0) : -EINVAL;
    if (xg) xfs_group_put(xg);
    // A create on a filesystem with v3 inodes skips the cluster read, as the old contents are not
    // wanted; without v3 inodes a create reads the cluster like any other get.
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
        xfs_inode_free(ip);
        return error;
    }
    *ipp = ip;
    return 0;
}

int xfs_metafile_iget(xfs_trans *tp, uint64_t ino, int metafile_type, xfs_inode **ipp) {
    xfs_mount *mp = tp->t_mountp;
    xfs_inode *ip;
    int error = xfs_iget(mp, tp, ino, 0, &ip);
    *ipp = nullptr;
    if (error) return error;
    uint32_t want = metafile_type == 1 ? xfs_ifdir : xfs_ifreg;
    bool ok = (ip->i_mode & xfs_ifmt) == want;
    // With metadata directories the inode must also carry the metadata flag and the exact type
    // asked for; otherwise the file mode alone decides.
    if (ok && xfs_has(mp, xfs_feat_metadir))
        ok = (ip->i_diflags2 & xfs_diflag2_metadata) && ip->i_metatype == metafile_type;
    if (!ok) {
        xfslib_inode_release(ip);
        return -EFSCORRUPTED;
    }
    *ipp = ip;
    return 0;
}

// The empty transaction serves only the reads and is cancelled on success too. The record outlives
// it, since the get does not join the inode to it.
int xfs_metafile_iget_own_trans(xfs_mount *mp, uint64_t ino, int metafile_type, xfs_inode **ipp) {
    xfs_trans *tp;
    *ipp = nullptr;
    int error = xfslib_trans_alloc_empty(mp, &tp);
    if (error) return error;
    error = xfs_metafile_iget(tp, ino, metafile_type, ipp);
    xfslib_trans_cancel(tp);
    return error;
}
