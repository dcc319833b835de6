// The verifiers of attribute leaf and remote value blocks (the
// "xfs_attr3_leaf" and "xfs_attr3_rmt" block kinds) and the owner check of
// a leaf.
#pragma once

#include "format/xfs_attr_format.h"

struct xfs_buf;
struct xfs_buf_ops;

extern const xfs_buf_ops xfs_attr3_leaf_buf_ops;
extern const xfs_buf_ops xfs_attr3_rmt_buf_ops;

xfs_failaddr_t xfs_attr_leaf_verify(xfs_buf *bp);
int xfs_attr_rmt_verify_blocks(xfs_buf *bp, bool check_crc, xfs_failaddr_t *fa);
xfs_failaddr_t xfs_attr_leaf_check_owner(xfs_buf *bp, uint64_t owner);
