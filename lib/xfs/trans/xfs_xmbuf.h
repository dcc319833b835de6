// Memory buffer targets: a buffer target whose blocks live in a memory file
// (xfs_xfile.h). Its cache hands out buffers that are shared mappings of
// the file, so reading and writing them copies nothing; a block's address
// in 512-byte units is its byte offset in the file / 512. The memory block
// size is the system page size.
#pragma once

#include <cstdint>

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_buftarg;
struct xfs_buf;
struct xfs_trans;
struct xfs_cache;
struct list_head;

extern uint32_t xmbuf_blocksize;
extern uint32_t xmbuf_blockshift;
void xmbuf_libinit();

// 0 or a negative error number; *btpp is set only on success.
int xmbuf_alloc(xfs_mount *mp, const char *description, uint64_t maxbytes, xfs_buftarg **btpp);
// Releases every cached buffer, then the cache, the memory file and the target.
void xmbuf_free(xfs_buftarg *btp);
// True when a block starting at `daddr` lies inside the target's maximum.
bool xmbuf_verify_daddr(const xfs_buftarg *btp, xfs_daddr_t daddr);
void xmbuf_unmap_page(xfs_buf *bp);
// At commit of an in-memory btree change: a stale buffer's bytes are given
// back to the system (they read as zeroes); any other buffer must pass its
// structure check (-117 otherwise).
int xmbuf_finalize(xfs_buf *bp);
// Takes a buffer out of a transaction without logging it.
void xmbuf_trans_bdetach(xfs_trans *tp, xfs_buf *bp);
bool xfs_buftarg_is_mem(const xfs_buftarg *btp);
