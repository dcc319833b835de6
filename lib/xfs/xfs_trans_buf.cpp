// Buffer access within a transaction. Transactions are not built yet, so
// only the no-transaction path exists: a cached read and a plain release.
// Callers that pass a transaction get -EOPNOTSUPP.
#include "xfs_buf.h"
#include "xfs_trans.h"

void xfslib_trans_brelse(xfs_trans *tp, xfs_buf *bp) {
    if (bp) xfslib_buf_release(bp);
}

int xfslib_trans_read_buf_map(xfs_mount *mp, xfs_trans *tp, xfs_buftarg *btp,
                              const xfs_buf_map *map, int nmaps, int flags, xfs_buf **bpp,
                              const xfs_buf_ops *ops) {
    *bpp = nullptr;
    if (tp) return -EOPNOTSUPP;
    return xfslib_buf_read_map(btp, map, nmaps, flags, bpp, ops);
}
