// Growing a directory or attribute fork by new btree blocks: the first
// unused fork range of the block's size, mapped in one extent when the
// allocator can, else piece by piece (a directory block of several
// filesystem blocks may then lie in several extents).
#include <cstdlib>

#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"

static uint32_t fork_flags(int whichfork) {
    return whichfork == xfs_attr_fork ? xfs_bmapi_attrfork : whichfork == xfs_cow_fork ? xfs_bmapi_cowfork : 0u;
}

int xfs_da_grow_space(xfs_da_op_args *args, uint32_t *bno, int count) {
    xfs_inode *dp = args->dp;
    int w = args->whichfork;
    uint64_t nblks = dp->i_nblocks;
    uint64_t first = *bno;
    int error = xfs_bmap_first_gap(args->trans, dp, uint64_t(count), &first, w);
    if (error) return error;
    // Fork blocks of the directory/attribute btree are 32-bit numbers.
    if (first + uint64_t(count) > 0xFFFFFFFFull) return -ENOSPC;
    *bno = uint32_t(first);
    uint32_t flags = xfs_bmapi_metadata | fork_flags(w);
    xfs_bmbt_irec one, *mapp = &one;
    int nmap = 1;
    error = xfslib_bmapi_write(args->trans, dp, first, uint64_t(count), flags | xfs_bmapi_contig, args->total, &one,
                               &nmap);
    if (error == -ENOSPC && count > 1) {
        mapp = static_cast<xfs_bmbt_irec *>(xfs_malloc(sizeof(xfs_bmbt_irec) * size_t(count), xfs_malloc_zero));
        int mapi = 0;
        error = 0;
        for (uint64_t b = first; b < first + uint64_t(count) && mapi < count;) {
            int c = count - mapi < 4 ? count - mapi : 4;
            nmap = c;
            error = xfslib_bmapi_write(args->trans, dp, b, first + uint64_t(count) - b, flags, args->total,
                                       &mapp[mapi], &nmap);
            if (error) break;
            if (nmap < 1) break;
            mapi += nmap;
            b = mapp[mapi - 1].br_startoff + mapp[mapi - 1].br_blockcount;
        }
        nmap = mapi;
    }
    if (!error) {
        uint64_t got = 0;
        for (int i = 0; i < nmap; i++) got += mapp[i].br_blockcount;
        if (nmap < 1 || got != uint64_t(count) || mapp[0].br_startoff != first ||
            mapp[nmap - 1].br_startoff + mapp[nmap - 1].br_blockcount != first + uint64_t(count))
            error = -ENOSPC;
    }
    if (mapp != &one) free(mapp);
    if (error) return error;
    uint64_t gained = dp->i_nblocks - nblks;
    args->total = gained >= args->total ? 0 : args->total - uint32_t(gained);
    return 0;
}

int xfs_da_grow(xfs_da_op_args *args, uint32_t *new_blkno) {
    uint32_t bno = args->geo->leafblk;
    int error = xfs_da_grow_space(args, &bno, int(args->geo->fsbperblk));
    if (!error) *new_blkno = bno;
    return error;
}
