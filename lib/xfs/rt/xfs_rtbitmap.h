// Realtime free space of one realtime group: the bitmap file (one bit per
// realtime extent, 1 = free) and the summary file (one 32-bit counter per
// run-length order and bitmap block: how many free runs of that order start
// in that block), read through the group's two metadata inodes; run searches,
// range changes and checks, summary updates, frees and free-space queries.
// Without realtime groups the words are in the host's byte order from the
// block start; with them they are big-endian after a 48-byte header.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_rtgroup;

// The working state of one operation: the cached bitmap and summary
// buffers (block numbers -1 when none), kept so that neighbouring bits and
// counters cost no further reads.
struct xfs_rtbitmap_ctx {
    xfs_rtgroup *rtg;
    xfs_mount *mp;
    xfs_trans *tp;
    xfs_buf *rbmbp;
    int64_t rbmoff;
    xfs_buf *sumbp;
    int64_t sumoff;
};

// A run of free realtime extents handed to a query's function.
struct xfs_rtalloc_rec {
    uint64_t ar_startext;
    uint64_t ar_extcount;
};
using xfs_rtalloc_query_range_fn = int (*)(xfs_rtgroup *rtg, xfs_trans *tp, const xfs_rtalloc_rec *rec,
                                           void *priv);

constexpr uint32_t xfs_rtbitmap_magic = 0x424D505A;   // "BMPZ"
constexpr uint32_t xfs_rtsummary_magic = 0x53554D59;  // "SUMY"
constexpr size_t xfs_rtbuf_hdr_size = 48;
extern const xfs_buf_ops xfs_rtbitmap_buf_ops;
extern const xfs_buf_ops xfs_rtsummary_buf_ops;
extern const xfs_buf_ops xfs_rtbuf_ops;

void xfs_rtbitmap_ctx_init(xfs_rtbitmap_ctx *args, xfs_rtgroup *rtg, xfs_trans *tp);
int xfs_rtbuf_get(xfs_rtbitmap_ctx *args, uint64_t block, bool issum);
int xfs_rtbitmap_read_buf(xfs_rtbitmap_ctx *args, uint64_t block);
int xfs_rtsummary_read_buf(xfs_rtbitmap_ctx *args, uint64_t block);
void xfs_rtbuf_release_cached(xfs_rtbitmap_ctx *args);

// Bitmap and summary words of a block buffer, in the host's order.
uint32_t xfs_rtbuf_word_get(const xfs_mount *mp, const xfs_buf *bp, uint32_t index);
void xfs_rtbuf_word_set(const xfs_mount *mp, xfs_buf *bp, uint32_t index, uint32_t value);

int xfs_rtbitmap_find_run_start(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t *rtx);
int xfs_rtbitmap_find_run_end(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t limit, uint64_t *rtx);
int xfs_rtbitmap_set_range(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t len, int val);
int xfs_rtbitmap_check_range(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t len, int val, uint64_t *new_rtx,
                             int *stat);
int xfs_rtsummary_add(xfs_rtbitmap_ctx *args, int log, uint64_t bbno, int delta);
int xfs_rtsummary_get(xfs_rtbitmap_ctx *args, int log, uint64_t bbno, uint32_t *sum);
// The bitmap block of a realtime extent.
uint64_t xfs_rtx_to_rbmblock(const xfs_mount *mp, uint64_t rtx);

int xfs_rtbitmap_free_range(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t len);
int xfs_rtfree_extent(xfs_trans *tp, xfs_rtgroup *rtg, uint64_t start, uint64_t len);
int xfs_rtfree_blocks(xfs_trans *tp, xfs_rtgroup *rtg, uint64_t rtbno, uint64_t rtlen);
int xfs_rtfree_query_range(xfs_rtgroup *rtg, xfs_trans *tp, uint64_t low, uint64_t high,
                           xfs_rtalloc_query_range_fn fn, void *priv);
int xfs_rtfree_query_all(xfs_rtgroup *rtg, xfs_trans *tp, xfs_rtalloc_query_range_fn fn, void *priv);
int xfs_rtfree_range_is_free(xfs_rtgroup *rtg, xfs_trans *tp, uint64_t start, uint64_t len, bool *is_free);

// Frees the extent of a realtime extent-free work item.
struct xfs_extfree_item;
int xfs_rtfree_extent_item(xfs_trans *tp, xfs_extfree_item *xefi);
