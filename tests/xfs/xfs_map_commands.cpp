// The change driver's file-mapping, reverse-mapping and reference-count
// commands (each change in its own transactions, as the library's callers
// would make it):
//
//   bmap INO...|all            every mapping of the data and attribute forks
//                              through the mapping lookup ("ino N", then
//                              "data|attr OFF FSB COUNT STATE"; holes left out)
//   rmap AG                    every reverse mapping of an AG
//                              ("AGBNO LEN OWNER OFFSET FLAGS", owner signed)
//   map INO OFF LEN FLAGS      the mapping writer over file blocks OFF..OFF+LEN
//                              with the mapping flags, one call per transaction
//                              until the range is done ("map OFF FSB COUNT STATE")
//   prealloc INO POS LEN       bytes POS..POS+LEN preallocated (unwritten)
//   pwrite INO POS LEN SEED    bytes POS..POS+LEN written with a pattern made
//                              from SEED (the bytes of its blocks around them
//                              kept, holes and unwritten blocks read as zeros,
//                              shared blocks first unshared), the size raised
//                              to the end when below it
//   punch INO OFF LEN          file blocks OFF..OFF+LEN unmapped and freed, two
//                              mappings per transaction step
//   refc AG                    every reference-count record of an AG
//                              ("AGBNO LEN REFCOUNT cow|shared")
//   share SRC DST SOFF DOFF LEN [unchecked]
//                              the written blocks of SRC's file blocks SOFF..
//                              mapped into DST at DOFF.. (which must be a hole;
//                              unchecked: left to the deferred mapping work to
//                              refuse), both files marked reflinked: "share ok"
//   unshare INO OFF LEN        shared blocks of file blocks OFF.. copied to new
//                              blocks staged in the copy-on-write fork, then
//                              moved into the data fork: "unshare N" mappings
//   cow-stage INO OFF LEN      copy-on-write blocks staged for file blocks OFF..
//                              and left there, as an interrupted write would
//   recover-cow                staged copy-on-write blocks of every AG freed
//   split INO OFF              the mapping holding file block OFF split there
//   collapse INO OFF LEN       file blocks OFF..OFF+LEN punched out and every
//                              later mapping moved LEN blocks down, the size with
//                              them (one mapping per transaction)
//   insert INO OFF LEN         every mapping from file block OFF on moved LEN
//                              blocks up, leaving a hole, the size with them
//   attrfork INO SIZE          an empty attribute fork added for SIZE bytes of
//                              short-form attributes ("attrfork FORKOFF")
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "change_driver.h"
#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "attr/xfs_attr.h"
#include "files/xfs_file_space.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc.h"
#include "bmap/xfs_bmap.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "refcount/xfs_refcount.h"
#include "refcount/xfs_refcount_btree.h"
#include "alloc/xfs_rmap.h"
#include "alloc/xfs_rmap_btree.h"
#include "base/xfs_report.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

namespace change_driver {
namespace {

// ---- lookups ------------------------------------------------------------------------------

int print_lookup(xfs_inode *ip, int whichfork) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (!ifp || !xfs_ifork_has_extents(ifp)) return 0;
    uint64_t end;
    int error = xfslib_bmap_last_offset(ip, &end, whichfork);
    if (error) return error;
    uint32_t flags = whichfork == xfs_attr_fork ? xfs_bmapi_attrfork : 0;
    for (uint64_t off = 0; off < end;) {
        xfs_bmbt_irec maps[64];
        int n = 64;
        error = xfslib_bmapi_read(ip, off, end - off, maps, &n, flags);
        if (error) return error;
        if (n == 0) return -EFSCORRUPTED;
        for (int i = 0; i < n; i++) {
            if (maps[i].br_startblock != holestartblock)
                print_mapping(whichfork == xfs_attr_fork ? "attr" : "data", maps[i]);
            off = maps[i].br_startoff + maps[i].br_blockcount;
        }
    }
    return 0;
}

int cmd_bmap(const std::vector<std::string> &a) {
    std::vector<uint64_t> inos;
    if (int error = named_inodes(a, &inos)) return fail("bmap walk", error);
    for (uint64_t ino : inos) {
        xfs_inode *ip;
        int error = xfs_iget(mp, nullptr, ino, 0, &ip);
        if (!error) {
            printf("ino %llu\n", (unsigned long long)ino);
            error = print_lookup(ip, xfs_data_fork);
            if (!error) error = print_lookup(ip, xfs_attr_fork);
            xfslib_inode_release(ip);
        }
        if (error) {
            printf("bmap %llu error %d\n", (unsigned long long)ino, error);
            return 1;
        }
    }
    return 0;
}

// ---- reverse mappings -----------------------------------------------------------------------

int print_rmap(xfs_btree_cur *, const xfs_rmap_irec *r, void *) {
    printf("%u %u %" PRId64 " %llu %u\n", r->rm_startblock, r->rm_blockcount, int64_t(r->rm_owner),
           (unsigned long long)r->rm_offset, r->rm_flags);
    return 0;
}

int cmd_rmap(const std::vector<std::string> &a) {
    xfs_perag *pag = perag(num(a[1]));
    xfs_buf *agbp;
    int error = xfs_alloc_read_agf(pag, nullptr, 0, &agbp);
    if (!error) {
        xfs_btree_cur *cur = xfs_rmapbt_cursor_new(mp, nullptr, agbp, pag);
        error = xfs_rmap_query_all(cur, print_rmap, nullptr);
        xfs_btree_free_cursor(cur, error);
        xfslib_buf_release(agbp);
    }
    xfs_group_put(&pag->pag_group);
    return error ? fail("rmap", error) : 0;
}

// ---- writing --------------------------------------------------------------------------------

struct inode_ref {
    xfs_inode *ip = nullptr;
    ~inode_ref() { xfslib_inode_release(ip); }
};

int get_inode(const std::string &s, inode_ref *ref) {
    return xfs_iget(mp, nullptr, strtoull(s.c_str(), nullptr, 0), 0, &ref->ip);
}

// One mapping-writer call in its own transaction, with room for a whole
// mapping and the btree splits it may cause.
int map_step(xfs_inode *ip, uint64_t off, uint64_t len, uint32_t flags, xfs_bmbt_irec *out, int *n) {
    uint64_t r = len < xfs_max_bmbt_extlen ? len : xfs_max_bmbt_extlen;
    // Copy-on-write allocations are widened to the extent-size hint.
    if (flags & xfs_bmapi_cowfork) r += 2 * uint64_t(xfs_inode_cowextsize_hint(ip));
    uint32_t blocks = uint32_t(r) + 2 * mp->m_bm_maxlevels[xfs_data_fork] + 8;
    xfs_trans *tp;
    int error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_write, blocks, 0, false, &tp);
    if (error) return error;
    error = xfs_iext_count_upgrade(tp, ip, xfs_bmapi_whichfork(flags), 2);
    if (!error) error = xfslib_bmapi_write(tp, ip, off, len, flags, 0, out, n);
    if (error) {
        xfslib_trans_cancel(tp);
        return error;
    }
    return xfslib_trans_commit(tp);
}

int map_range(xfs_inode *ip, uint64_t off, uint64_t len, uint32_t flags, bool print) {
    while (len) {
        xfs_bmbt_irec m[4];
        int n = 4;
        int error = map_step(ip, off, len, flags, m, &n);
        if (error) return error;
        uint64_t end = off;
        for (int i = 0; i < n; i++) {
            if (print) print_mapping("map", m[i]);
            end = m[i].br_startoff + m[i].br_blockcount;
        }
        if (end <= off) return -ENOSPC;
        len = end - off < len ? len - (end - off) : 0;
        off = end;
    }
    return 0;
}

int cmd_map(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (!error)
        error = map_range(ref.ip, strtoull(a[2].c_str(), nullptr, 0), strtoull(a[3].c_str(), nullptr, 0),
                          uint32_t(strtoul(a[4].c_str(), nullptr, 0)), true);
    return error ? fail("map", error) : 0;
}

int set_size(xfs_inode *ip, int64_t size) {
    xfs_trans *tp;
    int error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_ichange, 0, 0, false, &tp);
    if (error) return error;
    ip->i_disk_size = size;
    xfslib_trans_set_inode_times(tp, ip, xfs_ichgtime_mod | xfs_ichgtime_chg);
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    return xfslib_trans_commit(tp);
}

int cmd_prealloc(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (!error)
        error = xfslib_alloc_file_space(ref.ip, strtoll(a[2].c_str(), nullptr, 0), strtoll(a[3].c_str(), nullptr, 0),
                                        xfs_bmapi_prealloc);
    if (error) return fail("prealloc", error);
    printf("prealloc ok\n");
    return 0;
}

// The pattern byte at file position p.
uint8_t pattern(uint32_t seed, uint64_t p) { return uint8_t((p * 2654435761u + seed * 97u) >> 7); }

// The blocks' bytes as a reader sees them: written blocks from the disk,
// holes and unwritten blocks as zeros.
int read_blocks(xfs_inode *ip, uint64_t b0, uint64_t n, std::vector<uint8_t> *buf) {
    uint32_t bs = mp->m_sb.sb_blocksize;
    buf->assign(n * bs, 0);
    for (uint64_t b = b0; b < b0 + n;) {
        xfs_bmbt_irec m;
        int nm = 1;
        int error = xfslib_bmapi_read(ip, b, b0 + n - b, &m, &nm, 0);
        if (error) return error;
        if (nm != 1) return -EFSCORRUPTED;
        if (xfs_bmap_is_written_extent(&m)) {
            xfs_buf_map map{xfs_fsb_to_daddr(mp, m.br_startblock), uint32_t(m.br_blockcount << mp->m_blkbb_log)};
            xfs_buf *bp;
            error = xfslib_buf_read_map(mp->m_ddev_targp, &map, 1, 0, &bp, nullptr);
            if (error) return error;
            memcpy(buf->data() + (b - b0) * bs, bp->b_addr, m.br_blockcount * bs);
            xfslib_buf_release(bp);
        }
        b = m.br_startoff + m.br_blockcount;
    }
    return 0;
}

// Shared blocks of file blocks first.. (count) copied to blocks of the
// file's own through staged copy-on-write blocks; *moved mappings moved.
int unshare_range(xfs_inode *ip, uint64_t first, uint64_t count, size_t *moved);

int cmd_pwrite(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("pwrite", error);
    xfs_inode *ip = ref.ip;
    uint64_t pos = strtoull(a[2].c_str(), nullptr, 0), len = strtoull(a[3].c_str(), nullptr, 0);
    uint32_t seed = num(a[4]), bs = mp->m_sb.sb_blocksize;
    if (!len || pos > uint64_t(INT64_MAX)) return fail("pwrite", -EINVAL);
    // As the kernel's write: nothing at or past the largest file size, and a
    // write that reaches past it is cut short there.
    if (pos == uint64_t(INT64_MAX)) return fail("pwrite", -EFBIG);
    if (len > uint64_t(INT64_MAX) - pos) len = uint64_t(INT64_MAX) - pos;
    uint64_t b0 = pos / bs, b1 = (pos + len + bs - 1) / bs;
    std::vector<uint8_t> buf;
    error = read_blocks(ip, b0, b1 - b0, &buf);
    for (uint64_t p = pos; !error && p < pos + len; p++) buf[p - b0 * bs] = pattern(seed, p);
    // A write lands in blocks of the file's own, as the kernel's
    // copy-on-write keeps the other sharers' bytes.
    size_t moved;
    if (!error && (ip->i_diflags2 & xfs_diflag2_reflink)) error = unshare_range(ip, b0, b1 - b0, &moved);
    if (!error) error = map_range(ip, b0, b1 - b0, 0, false);
    if (!error) error = xfslib_file_write(ip, buf.data(), int64_t(b0 * bs), int64_t(buf.size()));
    if (!error && int64_t(pos + len) > ip->i_disk_size) error = set_size(ip, int64_t(pos + len));
    if (error) return fail("pwrite", error);
    printf("pwrite ok\n");
    return 0;
}

// A transaction for changes of one inode's mappings, with room for the
// btree splits a cut may cause.
int inode_trans(xfs_inode *ip, xfs_trans **tpp) {
    return xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_itruncate, 2 * mp->m_bm_maxlevels[xfs_data_fork] + 8, 0,
                                    false, tpp);
}

int finish(xfs_trans *tp, int error) {
    if (error) {
        // A refusal before any change leaves the transaction clean; a
        // failure after one ends the process in the cancel, so nothing of
        // it reaches the disk.
        xfslib_trans_cancel(tp);
        return error;
    }
    return xfslib_trans_commit(tp);
}

int cmd_punch(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("punch", error);
    uint64_t off = strtoull(a[2].c_str(), nullptr, 0), len = strtoull(a[3].c_str(), nullptr, 0);
    if (!len) return fail("punch", -EINVAL);
    if ((error = xfs_file_blocks_check(mp, off, len))) return fail("punch", error);
    xfs_trans *tp;
    error = inode_trans(ref.ip, &tp);
    if (error) return fail("punch", error);
    error = finish(tp, xfs_bunmapi_all(&tp, ref.ip, 0, off, off + len - 1));
    if (error) return fail("punch", error);
    printf("punch ok\n");
    return 0;
}

// ---- reference counts and sharing ----------------------------------------------------------------

int print_refc(xfs_btree_cur *, const xfs_refcount_irec *r, void *) {
    printf("%u %u %u %s\n", r->rc_startblock, r->rc_blockcount, r->rc_refcount,
           r->rc_domain == xfs_refc_domain_cow ? "cow" : "shared");
    return 0;
}

int cmd_refc(const std::vector<std::string> &a) {
    xfs_perag *pag = perag(num(a[1]));
    xfs_buf *agbp;
    int error = xfs_alloc_read_agf(pag, nullptr, 0, &agbp);
    if (!error) {
        xfs_btree_cur *cur = xfs_refcountbt_cursor_new(mp, nullptr, agbp, pag);
        xfs_refcount_irec low{0, 0, 0, xfs_refc_domain_shared}, high{0x7FFFFFFF, 0, 0, xfs_refc_domain_cow};
        error = xfs_refcount_query_range(cur, &low, &high, print_refc, nullptr);
        xfs_btree_free_cursor(cur, error);
        xfslib_buf_release(agbp);
    }
    xfs_group_put(&pag->pag_group);
    return error ? fail("refc", error) : 0;
}

void mark_reflinked(xfs_trans *tp, xfs_inode *ip) {
    if (ip->i_diflags2 & xfs_diflag2_reflink) return;
    ip->i_diflags2 |= xfs_diflag2_reflink;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
}

// One written mapping of the source shared into the destination: its
// reference count goes up and the destination maps it (deferred work).
int share_step(xfs_inode *src, xfs_inode *dst, uint64_t soff, uint64_t doff, uint64_t len, bool checked,
               uint64_t *done) {
    xfs_bmbt_irec m;
    int n = 1;
    int error = xfslib_bmapi_read(src, soff, len, &m, &n, 0);
    if (error) return error;
    if (n != 1) return -EFSCORRUPTED;
    *done = m.br_blockcount;
    if (!xfs_bmap_is_written_extent(&m)) return 0;
    xfs_bmbt_irec d;
    n = 1;
    error = xfslib_bmapi_read(dst, doff, m.br_blockcount, &d, &n, 0);
    if (error) return error;
    if (checked && (n != 1 || d.br_startblock != holestartblock || d.br_blockcount != m.br_blockcount))
        return -EINVAL;
    xfs_trans *tp;
    error = xfslib_trans_alloc(mp, &mp->m_resv.tr_write, 2 * mp->m_bm_maxlevels[xfs_data_fork] + 8, 0, 0, &tp);
    if (error) return error;
    xfslib_trans_join_inode(tp, src, 0);
    xfslib_trans_join_inode(tp, dst, 0);
    error = xfs_iext_count_upgrade(tp, dst, xfs_data_fork, 1);
    if (error) return finish(tp, error);
    mark_reflinked(tp, src);
    mark_reflinked(tp, dst);
    xfs_refcount_increase_extent(tp, &m);
    xfs_bmbt_irec nm{doff, m.br_startblock, m.br_blockcount, 0};
    xfs_bmap_queue_map(tp, dst, xfs_data_fork, &nm);
    return finish(tp, 0);
}

int cmd_share(const std::vector<std::string> &a) {
    inode_ref src, dst;
    int error = get_inode(a[1], &src);
    if (!error) error = get_inode(a[2], &dst);
    if (error) return fail("share", error);
    uint64_t soff = strtoull(a[3].c_str(), nullptr, 0), doff = strtoull(a[4].c_str(), nullptr, 0),
             len = strtoull(a[5].c_str(), nullptr, 0);
    bool checked = a.size() < 7 || a[6] != "unchecked";
    // Both ranges below the largest file offset, as the kernel's clone
    // call checks them (an unchecked share leaves the destination's range
    // to the deferred mapping work).
    if ((error = xfs_file_blocks_check(mp, soff, len)) || (checked && (error = xfs_file_blocks_check(mp, doff, len))))
        return fail("share", error);
    // The destination's size covers what it now shares of the source's
    // bytes (in 64 unsigned bits: the ends are at most 2^63).
    uint64_t bs = mp->m_sb.sb_blocksize, shared_end = (doff + len) * bs, src_end = (soff + len) * bs;
    if (src_end > uint64_t(src.ip->i_disk_size)) shared_end -= src_end - uint64_t(src.ip->i_disk_size);
    if (checked && shared_end > uint64_t(INT64_MAX)) return fail("share", -EFBIG);
    for (uint64_t done; len; soff += done, doff += done, len -= done) {
        error = share_step(src.ip, dst.ip, soff, doff, len, checked, &done);
        if (error) return fail("share", error);
    }
    if (int64_t(shared_end) > dst.ip->i_disk_size) error = set_size(dst.ip, int64_t(shared_end));
    if (error) return fail("share", error);
    printf("share ok\n");
    return 0;
}

// Copies the bytes of the file blocks into the copy-on-write blocks.
int copy_to_cow(xfs_inode *ip, const xfs_bmbt_irec &cow) {
    std::vector<uint8_t> buf;
    int error = read_blocks(ip, cow.br_startoff, cow.br_blockcount, &buf);
    if (error) return error;
    xfs_buf_map map{xfs_fsb_to_daddr(mp, cow.br_startblock), uint32_t(cow.br_blockcount << mp->m_blkbb_log)};
    xfs_buf *bp;
    error = xfslib_buf_get_map(mp->m_ddev_targp, &map, 1, 0, &bp);
    if (error) return error;
    bp->b_ops = nullptr;
    memcpy(bp->b_addr, buf.data(), buf.size());
    xfslib_buf_mark_dirty(bp);
    xfslib_buf_release(bp);
    return 0;
}

// Moves the copy-on-write mapping at file block off, cut to [off, end),
// into the data fork: the old blocks lose this file's reference, the
// staging record goes, the new blocks are mapped. Its length in *moved.
int end_cow_step(xfs_inode *ip, uint64_t off, uint64_t end, uint64_t *moved) {
    xfs_ifork *cfp = ip->i_cowfp;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    if (!xfs_iext_lookup_extent(ip, cfp, off, &icur, &got) || got.br_startoff > off) return -EFSCORRUPTED;
    xfs_bmbt_irec del = got;
    xfs_bmap_clip_mapping(&del, off, end - off);
    xfs_bmbt_irec data;
    int n = 1;
    int error = xfslib_bmapi_read(ip, del.br_startoff, del.br_blockcount, &data, &n, 0);
    if (error) return error;
    if (data.br_blockcount < del.br_blockcount) del.br_blockcount = data.br_blockcount;
    data.br_blockcount = del.br_blockcount;
    error = copy_to_cow(ip, del);
    if (error) return error;
    xfs_trans *tp;
    error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_write, 2 * mp->m_bm_maxlevels[xfs_data_fork] + 8, 0, false,
                                     &tp);
    if (error) return error;
    if (xfs_bmap_is_written_extent(&data)) {
        xfs_bmap_queue_unmap(tp, ip, xfs_data_fork, &data);
        xfs_refcount_decrease_extent(tp, &data);
    }
    xfs_refcount_free_cow_extent(tp, del.br_startblock, uint32_t(del.br_blockcount));
    xfs_bmap_queue_map(tp, ip, xfs_data_fork, &del);
    xfs_bmap_drop_cow(ip, &icur, &got, &del);
    *moved = del.br_blockcount;
    return finish(tp, 0);
}

// Frees every block still staged in the copy-on-write fork (what the
// extent-size hint added around the range).
int cancel_cow(xfs_inode *ip) {
    xfs_ifork *cfp = ip->i_cowfp;
    for (;;) {
        xfs_iext_cursor icur;
        xfs_bmbt_irec got;
        xfs_iext_first(cfp, &icur);
        if (!xfs_iext_get_extent(cfp, &icur, &got)) return 0;
        xfs_trans *tp;
        int error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_write, 0, 0, false, &tp);
        if (error) return error;
        xfs_refcount_free_cow_extent(tp, got.br_startblock, uint32_t(got.br_blockcount));
        error = xfs_queue_extent_free(tp, got.br_startblock, uint32_t(got.br_blockcount), nullptr, xfs_ag_resv_none,
                                      0);
        xfs_bmbt_irec del = got;
        if (!error) xfs_bmap_drop_cow(ip, &icur, &got, &del);
        error = finish(tp, error);
        if (error) return error;
    }
}

int stage_cow(xfs_inode *ip, uint64_t off, uint64_t len, std::vector<xfs_bmbt_irec> *staged) {
    xfs_ifork_init_cow(ip);
    while (len) {
        xfs_bmbt_irec m;
        int n = 1;
        int error = map_step(ip, off, len, xfs_bmapi_cowfork, &m, &n);
        if (error) return error;
        if (n != 1 || m.br_startoff != off) return -ENOSPC;
        staged->push_back(m);
        off += m.br_blockcount;
        len = m.br_blockcount < len ? len - m.br_blockcount : 0;
    }
    return 0;
}

// The written, shared ranges of file blocks off.. (by the reference counts).
int shared_ranges(xfs_inode *ip, uint64_t off, uint64_t len, std::vector<std::pair<uint64_t, uint64_t>> *out) {
    for (uint64_t end = off + len; off < end;) {
        xfs_bmbt_irec m;
        int n = 1;
        int error = xfslib_bmapi_read(ip, off, end - off, &m, &n, 0);
        if (error) return error;
        if (n != 1) return -EFSCORRUPTED;
        if (xfs_bmap_is_written_extent(&m)) {
            uint32_t agno = xfs_fsb_to_agno(mp, m.br_startblock), agbno = xfs_fsb_to_agbno(mp, m.br_startblock);
            uint32_t left = uint32_t(m.br_blockcount);
            while (left) {
                xfs_perag *pag = perag(agno);
                xfs_buf *agbp;
                error = xfs_alloc_read_agf(pag, nullptr, 0, &agbp);
                uint32_t fbno = 0, flen = 0;
                if (!error) {
                    xfs_btree_cur *cur = xfs_refcountbt_cursor_new(mp, nullptr, agbp, pag);
                    error = xfs_refcount_find_shared(cur, agbno, left, &fbno, &flen, true);
                    xfs_btree_free_cursor(cur, error);
                    xfslib_buf_release(agbp);
                }
                xfs_group_put(&pag->pag_group);
                if (error) return error;
                if (flen == 0) break;
                out->push_back({m.br_startoff + (fbno - xfs_fsb_to_agbno(mp, m.br_startblock)), flen});
                left -= (fbno - agbno) + flen;
                agbno = fbno + flen;
            }
        }
        off = m.br_startoff + m.br_blockcount;
    }
    return 0;
}

int unshare_range(xfs_inode *ip, uint64_t first, uint64_t count, size_t *moved) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    int error = shared_ranges(ip, first, count, &ranges);
    *moved = 0;
    for (const auto &[off, len] : ranges) {
        std::vector<xfs_bmbt_irec> staged;
        if (!error) error = stage_cow(ip, off, len, &staged);
        for (uint64_t b = off, step; !error && b < off + len; b += step, ++*moved)
            error = end_cow_step(ip, b, off + len, &step);
    }
    if (!error && ip->i_cowfp) error = cancel_cow(ip);
    return error;
}

int cmd_unshare(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("unshare", error);
    size_t moved;
    uint64_t off = strtoull(a[2].c_str(), nullptr, 0), len = strtoull(a[3].c_str(), nullptr, 0);
    if ((error = xfs_file_blocks_check(mp, off, len))) return fail("unshare", error);
    error = unshare_range(ref.ip, off, len, &moved);
    if (error) return fail("unshare", error);
    printf("unshare %zu\n", moved);
    return 0;
}

int cmd_cow_stage(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("cow-stage", error);
    std::vector<xfs_bmbt_irec> staged;
    error = stage_cow(ref.ip, strtoull(a[2].c_str(), nullptr, 0), strtoull(a[3].c_str(), nullptr, 0), &staged);
    if (error) return fail("cow-stage", error);
    for (const auto &c : staged) print_mapping("cow", c);
    return 0;
}

int cmd_recover_cow() {
    for (uint32_t agno = 0; agno < mp->m_sb.sb_agcount; agno++) {
        xfs_perag *pag = perag(agno);
        int error = xfs_refcount_recover_cow_staging(mp, pag);
        xfs_group_put(&pag->pag_group);
        if (error) return fail("recover-cow", error);
    }
    printf("recover-cow ok\n");
    return 0;
}

// ---- shifts and splits -----------------------------------------------------------------------

int cmd_split(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    xfs_trans *tp = nullptr;
    if (!error) error = inode_trans(ref.ip, &tp);
    if (!error) error = finish(tp, xfs_bmap_split_extent(tp, ref.ip, strtoull(a[2].c_str(), nullptr, 0)));
    if (error) return fail("split", error);
    printf("split ok\n");
    return 0;
}

// Runs one shift step per transaction until the step says it is done.
int shift_all(xfs_inode *ip, bool collapse, uint64_t next, uint64_t shift, uint64_t stop) {
    for (bool done = false; !done;) {
        xfs_trans *tp;
        int error = inode_trans(ip, &tp);
        if (error) return error;
        error = collapse ? xfs_bmap_collapse_extents(tp, ip, &next, shift, &done)
                         : xfs_bmap_insert_extents(tp, ip, &next, shift, &done, stop);
        error = finish(tp, error);
        if (error) return error;
    }
    return 0;
}

int cmd_collapse(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("collapse", error);
    xfs_inode *ip = ref.ip;
    uint64_t off = strtoull(a[2].c_str(), nullptr, 0), len = strtoull(a[3].c_str(), nullptr, 0);
    int64_t bs = mp->m_sb.sb_blocksize;
    // As the kernel's collapse: the range below the largest file offset,
    // and only whole blocks before the end of the file (the end, at most
    // 2^63 bytes, compared unsigned).
    if (!len) return fail("collapse", -EINVAL);
    if ((error = xfs_file_blocks_check(mp, off, len))) return fail("collapse", error);
    if ((off + len) * uint64_t(bs) >= uint64_t(ip->i_disk_size)) return fail("collapse", -EINVAL);
    xfs_trans *tp;
    error = inode_trans(ip, &tp);
    if (!error) error = finish(tp, xfs_bunmapi_all(&tp, ip, 0, off, off + len - 1));
    if (!error) error = shift_all(ip, true, off + len, len, 0);
    if (!error) error = set_size(ip, ip->i_disk_size - int64_t(len) * bs);
    if (error) return fail("collapse", error);
    printf("collapse ok\n");
    return 0;
}

int cmd_insert(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("insert", error);
    xfs_inode *ip = ref.ip;
    uint64_t off = strtoull(a[2].c_str(), nullptr, 0), len = strtoull(a[3].c_str(), nullptr, 0);
    int64_t bs = mp->m_sb.sb_blocksize;
    // As the kernel's insert: the grown size must stay a file size, and
    // the hole must open before the end of the file.
    if (!len) return fail("insert", -EINVAL);
    if ((error = xfs_file_blocks_check(mp, off, len))) return fail("insert", error);
    if (uint64_t(ip->i_disk_size) + len * uint64_t(bs) > uint64_t(INT64_MAX)) return fail("insert", -EFBIG);
    if (off * uint64_t(bs) >= uint64_t(ip->i_disk_size)) return fail("insert", -EINVAL);
    error = xfs_bmap_insert_check(ip, off, len);
    if (!error) error = set_size(ip, ip->i_disk_size + int64_t(len) * bs);
    xfs_trans *tp = nullptr;
    if (!error) error = inode_trans(ip, &tp);
    if (!error) error = finish(tp, xfs_bmap_split_extent(tp, ip, off));
    if (!error) error = shift_all(ip, false, ~uint64_t(0), len, off);
    if (error) return fail("insert", error);
    printf("insert ok\n");
    return 0;
}

int cmd_attrfork(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("attrfork", error);
    xfs_inode *ip = ref.ip;
    if (ip->i_forkoff) return fail("attrfork", -EEXIST);
    xfs_trans *tp;
    error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_addafork, 2 * mp->m_bm_maxlevels[xfs_data_fork] + 8, 0,
                                     false, &tp);
    if (!error) error = finish(tp, xfs_bmap_attr_fork_add(tp, ip, int(num(a[2])), 0));
    if (error) return fail("attrfork", error);
    printf("attrfork %u\n", ip->i_forkoff);
    return 0;
}

}  // namespace

int run_map_command(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    auto need = [&](size_t n) {
        if (a.size() >= n) return true;
        printf("%s: too few arguments\n", c.c_str());
        return false;
    };
    if (c == "bmap") return need(2) ? cmd_bmap(a) : 1;
    if (c == "rmap") return need(2) ? cmd_rmap(a) : 1;
    if (c == "map") return need(5) ? cmd_map(a) : 1;
    if (c == "prealloc") return need(4) ? cmd_prealloc(a) : 1;
    if (c == "pwrite") return need(5) ? cmd_pwrite(a) : 1;
    if (c == "punch") return need(4) ? cmd_punch(a) : 1;
    if (c == "refc") return need(2) ? cmd_refc(a) : 1;
    if (c == "share") return need(6) ? cmd_share(a) : 1;
    if (c == "unshare") return need(4) ? cmd_unshare(a) : 1;
    if (c == "cow-stage") return need(4) ? cmd_cow_stage(a) : 1;
    if (c == "recover-cow") return cmd_recover_cow();
    if (c == "split") return need(3) ? cmd_split(a) : 1;
    if (c == "collapse") return need(4) ? cmd_collapse(a) : 1;
    if (c == "insert") return need(4) ? cmd_insert(a) : 1;
    if (c == "attrfork") return need(3) ? cmd_attrfork(a) : 1;
    return -1;
}

}  // namespace change_driver
