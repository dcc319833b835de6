// A test-only program that changes an unmounted XFS image through the
// library: it mounts the image read-write, runs the commands given on its
// command line (each in its own committed transaction), prints what each
// one did and unmounts, so that Debian's xfs_repair, xfs_db and a kernel
// mount can judge the result. Exit status 0, or 1 when a command failed.
//
//   xfs_change_driver [-r] IMAGE COMMAND [ARGS] [, COMMAND [ARGS]]...
//
// -r opens the image read-only (for the commands that only read). A
// realtime device image is named by XFS_CHANGE_RTDEV, an external log's
// device image by XFS_CHANGE_LOGDEV. With
// XFS_CHANGE_DEBUG set in the environment the mount reports each failed
// corruption check.
//
// Commands:
//   records bno|cnt|ino|fino AG    every record of a btree, then "count N"
//   blocks bno|cnt|rmap AG         every block of a btree ("block AGBNO")
//   alloc exact|near|size|start|first|in_ag AG BNO MINLEN MAXLEN [ALIGN]
//                                  "alloc AG AGBNO LEN" or "alloc none"
//   free AG BNO LEN                freed at once ("free ok" / "free error E")
//   dfree AG BNO LEN               freed as deferred work finished by commit
//   fl-grow AG N                   N blocks from the free space onto the free list
//   fl-take AG N                   N free-list blocks back into the free space
//   fl-fix AG                      the free list brought to its needed length
//   drain AG FILE                  allocations until the AG gives none; the
//                                  extents go to FILE ("AG AGBNO LEN" lines)
//                                  (this and ichunk give the AG's block
//                                  reservations back first, so that an AG can
//                                  be emptied to its last block)
//   refill FILE [SEED]             frees FILE's extents (shuffled by SEED)
//   bulkload AG                    both free-space btrees rebuilt from their records
//   secondary-sbs                  every secondary superblock rewritten
//   sync-sb                        the primary superblock rewritten
//   cancel AG                      a transaction that reads and is cancelled
//   counters                       superblock counters summed from the AG headers
//   inodes-at AG BNO LEN           whether inode chunks cover the blocks (0, 1, 2)
//   zero AG BNO LEN                zeros written over the blocks (as a file's)
//   inode INO...|all               an inode's fields ("ino N key value ..."), then
//                                  its mappings ("data|attr OFF FSB COUNT STATE"),
//                                  inline bytes ("dlocal|alocal HEX") or device
//                                  ("dev N"); "all": every inode in use
//   grow DBLOCKS                   the filesystem grown to DBLOCKS blocks (the last
//                                  AG filled, new AGs built), as a growing tool
//                                  would ("grow AGCOUNT DBLOCKS")
//   shrink BLOCKS                  the last AG cut by BLOCKS ("shrink DBLOCKS")
//   bmbt-append INO N              N one-block mappings appended to a btree-format
//                                  data fork, a block-sized hole before each
//   bmbt-delete INO OFF N          N mappings from file block OFF on unmapped
//                                  and their blocks freed; both print
//                                  "bmbt levels L records R"
//   bmbt-rebuild INO               the data fork's block-mapping btree bulk-loaded
//                                  into new blocks, the old ones freed
//   bmbt-owner INO OWNER           every block of the data fork's btree given a new
//                                  owner and written ("bmbt-owner BLOCKS")
//   ialloc PARENT MODE [tmpfile]   a new inode (PARENT 0: none, @AG: a stand-in
//                                  parent in that AG): "ialloc INO";
//                                  tmpfile: link count 0, on its unlinked list
//   ichunk AG                      a new inode chunk (sparse when free space
//                                  allows no whole one): "ichunk NEWINO" or
//                                  "ichunk none"
//   ifree INO                      an unlinked inode of link count 0 freed
//                                  ("ifree ok deleted 0|1")
//   link INO / unlink INO          link count raised / lowered (at 0 the inode
//                                  goes on its unlinked list)
//   iunlink INO / iunlink-remove INO   onto / off its unlinked list
//   chinode INO FIELD VALUE...     inode fields changed in one transaction:
//                                  size, atime, mtime, ctime, crtime (SEC.NSEC),
//                                  uid, gid, perm, projid, flags, extsize, gen, nlink,
//                                  rdev, touch (time flags), symlink (a new
//                                  inline target), droplast (the last data
//                                  mapping unmapped and its blocks freed)
// The mapping commands are listed in xfs_map_commands.cpp, the attribute
// commands in xfs_attr_commands.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/xfs_ag.h"
#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "ag/xfs_agi.h"
#include "alloc/xfs_alloc.h"
#include "alloc/xfs_alloc_btree.h"
#include "bmap/xfs_bmap.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "ialloc/xfs_ialloc_btree.h"
#include "buffers/xfs_devices.h"
#include "ialloc/xfs_icreate.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "bmap/xfs_bmap_btree.h"
#include "mount/xfs_ag_grow.h"
#include "trans/xfs_sb_buf.h"
#include "trans/xfs_trans_inode.h"
#include "ialloc/xfs_ialloc.h"
#include "base/xfs_report.h"
#include "format/xfs_mount.h"
#include "mount/xfs_mount_ops.h"
#include "mount/xfs_mount_geometry.h"
#include "format/xfs_sb.h"
#include "trans/xfs_trans.h"
#include "alloc/xfs_rmap.h"
#include "alloc/xfs_rmap_btree.h"
#include "change_driver.h"
#include "driver_main.h"

namespace change_driver {

xfs_mount *mp;

xfs_perag *perag(uint32_t agno) { return to_perag(xfs_group_get(mp, agno, xg_type_ag)); }

uint32_t num(const std::string &s) { return uint32_t(strtoul(s.c_str(), nullptr, 0)); }

int fail(const char *what, int error) {
    printf("%s error %d\n", what, error);
    return 1;
}

// ---- walks ------------------------------------------------------------------------

int print_alloc_rec(xfs_btree_cur *, const xfs_alloc_rec_incore *rec, void *priv) {
    printf("%u %u\n", rec->ar_startblock, rec->ar_blockcount);
    ++*static_cast<uint64_t *>(priv);
    return 0;
}

int print_inobt_rec(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    xfs_inobt_rec_incore irec;
    xfs_inobt_btrec_to_irec(cur->bc_mount, rec, &irec);
    if (xfs_inobt_check_irec(to_perag(cur->bc_group), &irec)) return -EFSCORRUPTED;
    printf("%u %u %u 0x%llx 0x%x\n", irec.ir_startino, irec.ir_count, irec.ir_freecount,
           (unsigned long long)irec.ir_free, irec.ir_holemask);
    ++*static_cast<uint64_t *>(priv);
    return 0;
}

int print_block(xfs_btree_cur *cur, int level, void *) {
    xfs_buf *bp;
    xfs_btree_level_block(cur, level, &bp);
    printf("block %u level %d\n",
           uint32_t((uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log) % mp->m_sb.sb_agblocks), level);
    return 0;
}

xfs_btree_cur *tree_cursor(const std::string &tree, xfs_perag *pag, xfs_trans *tp, xfs_buf *hdr) {
    if (tree == "bno") return xfs_bnobt_init_cursor(mp, tp, hdr, pag);
    if (tree == "cnt") return xfs_cntbt_init_cursor(mp, tp, hdr, pag);
    if (tree == "ino") return xfs_inobt_init_cursor(pag, tp, hdr);
    if (tree == "rmap") return xfs_rmapbt_cursor_new(mp, tp, hdr, pag);
    return xfs_finobt_init_cursor(pag, tp, hdr);
}

int cmd_walk(const std::vector<std::string> &a, bool blocks) {
    xfs_perag *pag = perag(num(a[2]));
    bool inode_tree = a[1] == "ino" || a[1] == "fino";
    xfs_buf *hdr;
    int error = inode_tree ? xfs_ialloc_read_agi(pag, nullptr, 0, &hdr) : xfs_alloc_read_agf(pag, nullptr, 0, &hdr);
    if (error) {
        xfs_group_put(&pag->pag_group);
        return fail("read header", error);
    }
    xfs_btree_cur *cur = tree_cursor(a[1], pag, nullptr, hdr);
    uint64_t count = 0;
    if (blocks)
        error = xfs_btree_visit_blocks(cur, print_block, xfs_btree_visit_all, nullptr);
    else if (inode_tree)
        error = xfs_btree_query_all(cur, print_inobt_rec, &count);
    else
        error = xfs_alloc_walk_all(cur, print_alloc_rec, &count);
    xfs_btree_free_cursor(cur, error);
    xfslib_buf_release(hdr);
    xfs_group_put(&pag->pag_group);
    if (error) return fail("walk", error);
    if (!blocks) printf("count %llu\n", (unsigned long long)count);
    return 0;
}

// ---- allocation and freeing ---------------------------------------------------------

int new_trans(xfs_trans **tpp, uint32_t blocks = 0) { return xfslib_trans_alloc_rollable(mp, blocks, tpp); }

// One allocation in its own transaction; 0 with *len 0 when none was made.
int allocate(const std::string &how, uint32_t agno, uint32_t bno, uint32_t minlen, uint32_t maxlen,
             uint32_t align, uint32_t *agbno, uint32_t *len, uint32_t *got_agno) {
    xfs_trans *tp;
    // A request larger than the free space fails here, before any change.
    int error = new_trans(&tp, maxlen);
    if (error == -ENOSPC) {
        *len = 0;
        return 0;
    }
    if (error) return error;
    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.minlen = minlen;
    args.maxlen = maxlen;
    args.prod = 1;
    args.alignment = align;
    // The extents belong to no file or structure: no reverse mapping names
    // them (a checker would find an owner that does not use them).
    args.oinfo = xfs_rmap_oinfo_skip_update;
    args.agno = nullagnumber;
    uint64_t target = xfs_agb_to_fsb(mp, agno, bno);
    xfs_perag *pag = nullptr;
    if (how == "exact" || how == "in_ag") {
        pag = perag(agno);
        args.pag = pag;
    }
    if (how == "exact")
        error = xfs_alloc_vextent_exact_bno(&args, target);
    else if (how == "near")
        error = xfs_alloc_vextent_near_bno(&args, target);
    else if (how == "size" || how == "in_ag")
        error = xfs_alloc_vextent_in_ag(&args, agno);
    else if (how == "start")
        error = xfs_alloc_vextent_start_ag(&args, target);
    else
        error = xfs_alloc_vextent_first_ag(&args, target);
    if (pag) xfs_group_put(&pag->pag_group);
    if (error) {
        xfslib_trans_cancel(tp);
        return error;
    }
    *len = args.fsbno == nullfsblock ? 0 : args.len;
    *agbno = xfs_fsb_to_agbno(mp, args.fsbno);
    *got_agno = xfs_fsb_to_agno(mp, args.fsbno);
    return xfslib_trans_commit(tp);
}

int cmd_alloc(const std::vector<std::string> &a) {
    uint32_t agbno, len, agno;
    int error = allocate(a[1], num(a[2]), num(a[3]), num(a[4]), num(a[5]), a.size() > 6 ? num(a[6]) : 1,
                         &agbno, &len, &agno);
    if (error) return fail("alloc", error);
    if (!len)
        printf("alloc none\n");
    else
        printf("alloc %u %u %u\n", agno, agbno, len);
    return 0;
}

int free_extent(uint32_t agno, uint32_t bno, uint32_t len, bool deferred) {
    xfs_trans *tp;
    int error = new_trans(&tp);
    if (error) return error;
    if (deferred) {
        error = xfs_queue_extent_free(tp, xfs_agb_to_fsb(mp, agno, bno), len, &xfs_rmap_oinfo_skip_update,
                                      xfs_ag_resv_none, 0);
    } else {
        xfs_perag *pag = perag(agno);
        error = __xfs_free_extent(tp, pag, bno, len, &xfs_rmap_oinfo_skip_update, xfs_ag_resv_none, false);
        xfs_group_put(&pag->pag_group);
    }
    if (error) {
        // A refused free changed nothing: the transaction is still clean.
        xfslib_trans_cancel(tp);
        return error;
    }
    return xfslib_trans_commit(tp);
}

int cmd_free(const std::vector<std::string> &a, bool deferred) {
    int error = free_extent(num(a[1]), num(a[2]), num(a[3]), deferred);
    if (error) return fail("free", error);
    printf("free ok\n");
    return 0;
}

// ---- the free list ---------------------------------------------------------------------

int with_agf(uint32_t agno, int (*fn)(xfs_trans *, xfs_perag *, xfs_buf *, uint32_t), uint32_t n) {
    xfs_trans *tp;
    int error = new_trans(&tp);
    if (error) return error;
    xfs_perag *pag = perag(agno);
    xfs_buf *agbp;
    error = xfs_alloc_read_agf(pag, tp, 0, &agbp);
    if (!error) error = fn(tp, pag, agbp, n);
    xfs_group_put(&pag->pag_group);
    if (error) {
        xfslib_trans_cancel(tp);
        return error;
    }
    return xfslib_trans_commit(tp);
}

int grow_freelist(xfs_trans *tp, xfs_perag *pag, xfs_buf *agbp, uint32_t n) {
    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.agbp = agbp;
    args.pag = pag;
    args.agno = pag_agno(pag);
    args.minlen = args.prod = args.alignment = 1;
    args.maxlen = n;
    args.resv = xfs_ag_resv_agfl;
    args.oinfo = xfs_rmap_oinfo_ag;
    int error = xfs_alloc_ag_vextent_size(&args);
    if (error) return error;
    if (args.agbno == nullagblock || args.len != n) return -ENOSPC;
    // Free-list blocks belong to the AG's metadata, as the fix-up records them.
    error = xfs_rmap_alloc(tp, agbp, pag, args.agbno, n, &xfs_rmap_oinfo_ag);
    if (!error) error = xfs_alloc_update_freeblks(tp, agbp, -int64_t(n));
    for (uint32_t b = args.agbno; !error && b < args.agbno + n; b++)
        error = xfs_alloc_put_freelist(pag, tp, agbp, nullptr, b, 0);
    return error;
}

int take_freelist(xfs_trans *tp, xfs_perag *pag, xfs_buf *agbp, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        uint32_t bno;
        int error = xfs_alloc_get_freelist(pag, tp, agbp, &bno, 0);
        if (error) return error;
        if (bno == nullagblock) return -ENOSPC;
        error = xfs_free_ag_extent(tp, agbp, bno, 1, &xfs_rmap_oinfo_ag, xfs_ag_resv_agfl);
        if (error) return error;
    }
    return 0;
}

int fix_freelist(xfs_trans *tp, xfs_perag *pag, xfs_buf *, uint32_t) {
    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.pag = pag;
    args.agno = pag_agno(pag);
    args.minlen = args.maxlen = args.prod = args.alignment = 1;
    int error = xfs_alloc_fixup_freelist(&args, 0);
    if (!error && !args.agbp) return -ENOSPC;
    return error;
}

int cmd_freelist(const std::vector<std::string> &a) {
    uint32_t agno = num(a[1]);
    int error;
    if (a[0] == "fl-grow")
        error = with_agf(agno, grow_freelist, num(a[2]));
    else if (a[0] == "fl-take")
        error = with_agf(agno, take_freelist, num(a[2]));
    else
        error = with_agf(agno, fix_freelist, 0);
    if (error) return fail(a[0].c_str(), error);
    xfs_perag *pag = perag(agno);
    printf("%s flcount %u\n", a[0].c_str(), pag->pagf_flcount);
    xfs_group_put(&pag->pag_group);
    return 0;
}

// ---- emptying and refilling an AG --------------------------------------------------------

// Gives back the blocks the mount reserved for an AG's metadata btrees, so
// that ordinary allocations may take every free block of it.
void unreserve(uint32_t agno) {
    xfs_perag *pag = perag(agno);
    if (!pag) return;
    xfs_ag_resv_release(pag);
    xfs_group_put(&pag->pag_group);
}

int cmd_drain(const std::vector<std::string> &a) {
    uint32_t agno = num(a[1]);
    unreserve(agno);
    FILE *f = fopen(a[2].c_str(), "w");
    if (!f) return fail("drain open", -errno);
    unsigned n = 0;
    for (;;) {
        uint32_t agbno, len, got;
        // Largest extents first (by size, capped), so the free-space btrees
        // shrink from both ends and their blocks go back to the free list.
        int error = allocate("in_ag", agno, 0, 1, 64, 1, &agbno, &len, &got);
        if (error) {
            fclose(f);
            return fail("drain", error);
        }
        if (!len) break;
        fprintf(f, "%u %u %u\n", got, agbno, len);
        n++;
    }
    fclose(f);
    printf("drain %u extents\n", n);
    return 0;
}

int cmd_refill(const std::vector<std::string> &a) {
    FILE *f = fopen(a[1].c_str(), "r");
    if (!f) return fail("refill open", -errno);
    std::vector<std::array<uint32_t, 3>> extents;
    uint32_t ag, bno, len;
    while (fscanf(f, "%u %u %u", &ag, &bno, &len) == 3) extents.push_back({ag, bno, len});
    fclose(f);
    if (a.size() > 2) {
        std::mt19937 rng(num(a[2]));
        std::shuffle(extents.begin(), extents.end(), rng);
    }
    for (const auto &e : extents) {
        int error = free_extent(e[0], e[1], e[2], false);
        if (error) return fail("refill", error);
    }
    printf("refill %zu extents\n", extents.size());
    return 0;
}

// ---- bulk loading ------------------------------------------------------------------------

struct load_ctx {
    std::vector<xfs_alloc_rec_incore> recs;
    size_t next_rec = 0;
    std::vector<uint32_t> *pool;
};

int collect_rec(xfs_btree_cur *, const xfs_alloc_rec_incore *rec, void *priv) {
    static_cast<std::vector<xfs_alloc_rec_incore> *>(priv)->push_back(*rec);
    return 0;
}

int collect_block(xfs_btree_cur *cur, int level, void *priv) {
    xfs_buf *bp;
    xfs_btree_level_block(cur, level, &bp);
    static_cast<std::vector<uint32_t> *>(priv)->push_back(
        uint32_t((uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log) % mp->m_sb.sb_agblocks));
    return 0;
}

int64_t load_records(xfs_btree_cur *cur, uint32_t first, xfs_btree_block *block, uint32_t count, void *priv) {
    load_ctx *ctx = static_cast<load_ctx *>(priv);
    for (uint32_t i = 0; i < count; i++) {
        const xfs_alloc_rec_incore &r = ctx->recs[ctx->next_rec++];
        uint8_t *p = xfs_btree_rec_at(cur, int(first + i), block)->raw;
        put_be32(p, r.ar_startblock);
        put_be32(p + 4, r.ar_blockcount);
    }
    return count;
}

int claim(xfs_btree_cur *, xfs_btree_ptr *ptr, void *priv) {
    load_ctx *ctx = static_cast<load_ctx *>(priv);
    if (ctx->pool->empty()) return -ENOSPC;
    ptr->s.set(ctx->pool->front());
    ctx->pool->erase(ctx->pool->begin());
    return 0;
}

bool by_size(const xfs_alloc_rec_incore &x, const xfs_alloc_rec_incore &y) {
    return x.ar_blockcount != y.ar_blockcount ? x.ar_blockcount < y.ar_blockcount
                                              : x.ar_startblock < y.ar_startblock;
}

// Rebuilds both free-space btrees of an AG into the blocks of the old ones
// (fullest packing, so never more blocks than before); blocks left over go
// onto the free list. The records do not change, so neither does the free
// space they describe.
int cmd_bulkload(const std::vector<std::string> &a) {
    xfs_perag *pag = perag(num(a[1]));
    xfs_trans *tp;
    int error = new_trans(&tp);
    xfs_buf *agbp = nullptr;
    if (!error) error = xfs_alloc_read_agf(pag, tp, 0, &agbp);
    std::vector<uint32_t> pool;
    load_ctx ctx[2];
    for (int t = 0; t < 2 && !error; t++) {
        xfs_btree_cur *cur = tree_cursor(t ? "cnt" : "bno", pag, tp, agbp);
        error = xfs_alloc_walk_all(cur, collect_rec, &ctx[t].recs);
        if (!error) error = xfs_btree_visit_blocks(cur, collect_block, xfs_btree_visit_all, &pool);
        xfs_btree_free_cursor(cur, error);
        ctx[t].pool = &pool;
    }
    if (!error && !std::is_sorted(ctx[1].recs.begin(), ctx[1].recs.end(), by_size)) error = -EFSCORRUPTED;
    std::sort(pool.begin(), pool.end());
    xfs_btree_ag_fakeroot fake[2] = {};
    xfs_btree_cur *staged[2] = {};
    for (int t = 0; t < 2 && !error; t++) {
        staged[t] = tree_cursor(t ? "cnt" : "bno", pag, nullptr, agbp);
        xfs_btree_stage_ag_fakeroot(staged[t], &fake[t]);
        xfs_btree_load_plan plan{};
        plan.get_records = load_records;
        plan.claim_block = claim;
        plan.leaf_slack = plan.node_slack = 0;
        error = xfs_btree_load_compute_geometry(staged[t], &plan, ctx[t].recs.size());
        if (!error && plan.nr_blocks > pool.size()) error = -ENOSPC;
        if (!error) error = xfs_btree_load(staged[t], &plan, &ctx[t]);
    }
    for (int t = 0; t < 2; t++) {
        if (!staged[t]) continue;
        if (!error) xfs_allocbt_commit_staged(staged[t], tp, agbp);
        xfs_btree_free_cursor(staged[t], error);
    }
    for (uint32_t b : pool) {
        if (error) break;
        error = xfs_alloc_put_freelist(pag, tp, agbp, nullptr, b, 1);
    }
    xfs_group_put(&pag->pag_group);
    if (error) {
        if (tp) xfslib_trans_cancel(tp);
        return fail("bulkload", error);
    }
    error = xfslib_trans_commit(tp);
    if (error) return fail("bulkload commit", error);
    printf("bulkload %zu %zu records, %zu blocks to the free list\n", ctx[0].recs.size(), ctx[1].recs.size(),
           pool.size());
    return 0;
}

// ---- inodes ------------------------------------------------------------------------------

int collect_inodes(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    xfs_inobt_rec_incore irec;
    xfs_inobt_btrec_to_irec(cur->bc_mount, rec, &irec);
    if (xfs_inobt_check_irec(to_perag(cur->bc_group), &irec)) return -EFSCORRUPTED;
    uint64_t alloc = xfs_inobt_irec_to_allocmask(&irec);
    for (int i = 0; i < 64; i++)
        if ((alloc >> i & 1) && !(irec.ir_free >> i & 1))
            static_cast<std::vector<uint64_t> *>(priv)->push_back(
                xfs_agino_to_ino(mp, cur->bc_group->xg_gno, irec.ir_startino + uint32_t(i)));
    return 0;
}

// The inodes a command names from its second word on: their numbers, or
// with "all" every inode in use, by the inode btrees.
int named_inodes(const std::vector<std::string> &a, std::vector<uint64_t> *out) {
    if (a[1] != "all") {
        for (size_t i = 1; i < a.size(); i++) out->push_back(strtoull(a[i].c_str(), nullptr, 0));
        return 0;
    }
    for (uint32_t agno = 0; agno < mp->m_sb.sb_agcount; agno++) {
        xfs_perag *pag = perag(agno);
        xfs_buf *agibp;
        int error = xfs_ialloc_read_agi(pag, nullptr, 0, &agibp);
        if (!error) {
            xfs_btree_cur *cur = xfs_inobt_init_cursor(pag, nullptr, agibp);
            error = xfs_btree_query_all(cur, collect_inodes, out);
            xfs_btree_free_cursor(cur, error);
            xfslib_buf_release(agibp);
        }
        xfs_group_put(&pag->pag_group);
        if (error) return error;
    }
    return 0;
}

void print_mapping(const char *fork, const xfs_bmbt_irec &m) {
    printf("%s %llu %llu %llu %d\n", fork, (unsigned long long)m.br_startoff, (unsigned long long)m.br_startblock,
           (unsigned long long)m.br_blockcount, m.br_state);
}

int print_bmbt_rec(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *) {
    xfs_bmbt_irec m;
    xfs_bmbt_rec_unpack(reinterpret_cast<const xfs_bmbt_rec *>(rec->raw), &m);
    print_mapping(cur->bc_ino.whichfork == xfs_attr_fork ? "attr" : "data", m);
    return 0;
}

void print_hex(const char *what, const void *data, int64_t len) {
    printf("%s ", what);
    for (int64_t i = 0; i < len; i++) printf("%02x", static_cast<const uint8_t *>(data)[i]);
    printf("\n");
}

// The mappings of an extents-format fork from the extent tree, of a
// btree-format one from its blocks.
int print_fork(xfs_inode *ip, int whichfork) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (!ifp) return 0;
    const char *name = whichfork == xfs_attr_fork ? "attr" : "data";
    switch (ifp->if_format) {
    case xfs_dinode_fmt_dev: printf("dev %u\n", ip->i_rdev); return 0;
    case xfs_dinode_fmt_local:
        print_hex(whichfork == xfs_attr_fork ? "alocal" : "dlocal", ifp->if_data, ifp->if_bytes);
        return 0;
    case xfs_dinode_fmt_extents: {
        xfs_iext_cursor cur;
        xfs_bmbt_irec m;
        uint64_t n = 0;
        for (xfs_iext_first(ifp, &cur); xfs_iext_get_extent(ifp, &cur, &m); xfs_iext_next(ifp, &cur), n++)
            print_mapping(name, m);
        return n == ifp->if_nextents ? 0 : -EFSCORRUPTED;
    }
    default: {
        xfs_btree_cur *cur = xfs_bmbt_cursor_new(mp, nullptr, ip, whichfork);
        int error = xfs_btree_query_all(cur, print_bmbt_rec, nullptr);
        xfs_btree_free_cursor(cur, error);
        return error;
    }
    }
}

void print_inode(xfs_inode *ip) {
    printf("ino %llu mode 0%o nlink %u uid %u gid %u projid %u size %lld nblocks %llu extsize %u forkoff %u "
           "flags 0x%x gen %u next_unlinked %u format %d aformat %d nextents %llu anextents %llu "
           "atime %lld.%lld mtime %lld.%lld ctime %lld.%lld",
           (unsigned long long)ip->i_ino, ip->i_mode, ip->i_nlink, ip->i_uid, ip->i_gid, ip->i_projid,
           (long long)ip->i_disk_size, (unsigned long long)ip->i_nblocks, ip->i_extsize, ip->i_forkoff,
           ip->i_diflags, ip->i_generation, ip->i_next_unlinked, ip->i_df.if_format,
           ip->i_forkoff ? ip->i_af.if_format : 2, (unsigned long long)ip->i_df.if_nextents,
           (unsigned long long)(ip->i_forkoff ? ip->i_af.if_nextents : 0), (long long)ip->i_atime.tv_sec,
           (long long)ip->i_atime.tv_nsec, (long long)ip->i_mtime.tv_sec, (long long)ip->i_mtime.tv_nsec,
           (long long)ip->i_ctime.tv_sec, (long long)ip->i_ctime.tv_nsec);
    if (xfs_has(mp, xfs_feat_v3inodes))
        printf(" changecount %llu flags2 0x%llx cowextsize %u crtime %lld.%lld",
               (unsigned long long)ip->i_version, (unsigned long long)ip->i_diflags2, ip->i_cowextsize,
               (long long)ip->i_crtime.tv_sec, (long long)ip->i_crtime.tv_nsec);
    else
        printf(" flushiter %u", ip->i_flushiter);
    printf("\n");
}

int cmd_inode(const std::vector<std::string> &a) {
    std::vector<uint64_t> inos;
    if (int error = named_inodes(a, &inos)) return fail("inode walk", error);
    int status = 0;
    for (uint64_t ino : inos) {
        xfs_inode *ip;
        int error = xfs_iget(mp, nullptr, ino, 0, &ip);
        if (error) {
            printf("inode %llu error %d\n", (unsigned long long)ino, error);
            status = 1;
            continue;
        }
        print_inode(ip);
        error = print_fork(ip, xfs_data_fork);
        if (!error) error = print_fork(ip, xfs_attr_fork);
        xfslib_inode_release(ip);
        if (error) {
            printf("inode %llu fork error %d\n", (unsigned long long)ino, error);
            status = 1;
        }
    }
    return status;
}

bool parse_time(const std::string &v, xfs_ts *t) {
    long long sec, nsec = 0;
    if (sscanf(v.c_str(), "%lld.%lld", &sec, &nsec) < 1) return false;
    t->tv_sec = sec;
    t->tv_nsec = nsec;
    return true;
}

// Unmaps the last mapping of an extents-format data fork and frees its
// blocks; the size is cut to the new end of the mapped range when beyond it.
int drop_last_mapping(xfs_trans *tp, xfs_inode *ip) {
    xfs_ifork *ifp = &ip->i_df;
    if (ifp->if_format != xfs_dinode_fmt_extents || !ifp->if_nextents) return -EINVAL;
    xfs_iext_cursor cur;
    xfs_bmbt_irec m;
    xfs_iext_last(ifp, &cur);
    if (!xfs_iext_get_extent(ifp, &cur, &m)) return -EFSCORRUPTED;
    xfs_perag *pag = perag(xfs_fsb_to_agno(mp, m.br_startblock));
    xfs_owner_info oinfo{ip->i_ino, m.br_startoff, 0};
    int error = __xfs_free_extent(tp, pag, xfs_fsb_to_agbno(mp, m.br_startblock), uint32_t(m.br_blockcount), &oinfo,
                                  xfs_ag_resv_none, false);
    xfs_group_put(&pag->pag_group);
    if (error) return error;
    xfs_iext_remove(ip, &cur, 0);
    ifp->if_nextents--;
    ip->i_nblocks -= m.br_blockcount;
    int64_t end = int64_t(m.br_startoff) << mp->m_sb.sb_blocklog;
    if (ip->i_disk_size > end) ip->i_disk_size = end;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core | xfs_ilog_dext);
    return 0;
}

// A new inline symlink target: the local fork resized to its length.
int set_symlink(xfs_trans *tp, xfs_inode *ip, const std::string &target) {
    xfs_ifork *ifp = &ip->i_df;
    if (!xfs_mode_is_lnk(ip->i_mode) || ifp->if_format != xfs_dinode_fmt_local || target.empty() ||
        int64_t(target.size()) > xfs_inode_fork_size(ip, xfs_data_fork))
        return -EINVAL;
    // One byte more than the target keeps the terminating NUL.
    char *p = static_cast<char *>(
        xfs_ifork_resize_local(ip, int64_t(target.size()) + 1 - ifp->if_bytes, xfs_data_fork));
    memcpy(p, target.data(), target.size());
    p[target.size()] = 0;
    ifp->if_bytes = int64_t(target.size());
    ip->i_disk_size = int64_t(target.size());
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core | xfs_ilog_ddata);
    return 0;
}

int change_field(xfs_trans *tp, xfs_inode *ip, const std::string &k, const std::string &v) {
    uint64_t n = strtoull(v.c_str(), nullptr, 0);
    if (k == "size") ip->i_disk_size = int64_t(n);
    else if (k == "atime") { if (!parse_time(v, &ip->i_atime)) return -EINVAL; }
    else if (k == "mtime") { if (!parse_time(v, &ip->i_mtime)) return -EINVAL; }
    else if (k == "ctime") { if (!parse_time(v, &ip->i_ctime)) return -EINVAL; }
    else if (k == "crtime") { if (!parse_time(v, &ip->i_crtime)) return -EINVAL; }
    else if (k == "uid") ip->i_uid = uint32_t(n);
    else if (k == "gid") ip->i_gid = uint32_t(n);
    else if (k == "perm") ip->i_mode = (ip->i_mode & xfs_ifmt) | uint32_t(n & 07777);
    else if (k == "projid") ip->i_projid = uint32_t(n);
    else if (k == "flags") ip->i_diflags = uint16_t(n);
    else if (k == "extsize") ip->i_extsize = uint32_t(n);
    else if (k == "gen") ip->i_generation = uint32_t(n);
    else if (k == "nlink") ip->i_nlink = uint32_t(n);
    else if (k == "rdev") {
        ip->i_rdev = uint32_t(n);
        xfslib_trans_log_inode(tp, ip, xfs_ilog_dev);
    } else if (k == "touch") xfslib_trans_set_inode_times(tp, ip, int(n));
    else if (k == "symlink") return set_symlink(tp, ip, v);
    else if (k == "droplast") return drop_last_mapping(tp, ip);
    else return -EINVAL;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    return 0;
}

int cmd_chinode(const std::vector<std::string> &a) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, strtoull(a[1].c_str(), nullptr, 0), 0, &ip);
    if (error) return fail("chinode get", error);
    // Field and value pairs; droplast takes no value.
    std::vector<std::pair<std::string, std::string>> changes;
    for (size_t i = 2; i < a.size(); i++) {
        if (a[i] == "droplast") {
            changes.push_back({a[i], ""});
        } else if (i + 1 < a.size()) {
            changes.push_back({a[i], a[i + 1]});
            i++;
        } else {
            xfslib_inode_release(ip);
            return fail("chinode arguments", -EINVAL);
        }
    }
    xfs_trans *tp;
    error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_ichange, 0, 0, false, &tp);
    for (size_t i = 0; !error && i < changes.size(); i++) error = change_field(tp, ip, changes[i].first, changes[i].second);
    if (error) {
        // The refusals come before any change (a failed free ends the
        // process when the cancel finds the transaction dirty).
        if (tp) xfslib_trans_cancel(tp);
        xfslib_inode_release(ip);
        return fail("chinode", error);
    }
    error = xfslib_trans_commit(tp);
    xfslib_inode_release(ip);
    if (error) return fail("chinode commit", error);
    printf("chinode ok\n");
    return 0;
}

// ---- growing and shrinking ---------------------------------------------------------------

// What the mount derives from the AG count and size, after they change.
void refresh_geometry() {
    xfs_sb &sb = mp->m_sb;
    mp->m_alloc_set_aside = xfs_alloc_set_aside_blocks(mp);
    uint64_t p = sb.sb_dblocks / 100;
    for (int i = 0; i < 5; i++) mp->m_low_space[i] = p * uint64_t(i + 1);
    xfs_inode_geometry_init(mp);
}

int cmd_grow(const std::vector<std::string> &a) {
    xfs_sb &sb = mp->m_sb;
    uint64_t nb = strtoull(a[1].c_str(), nullptr, 0);
    if (nb <= sb.sb_dblocks) return fail("grow", -EINVAL);
    uint32_t oagcount = sb.sb_agcount;
    uint64_t nagcount = nb / sb.sb_agblocks + (nb % sb.sb_agblocks ? 1 : 0);
    // A last AG too small to hold its headers and btrees is left out.
    if (nb % sb.sb_agblocks && nb % sb.sb_agblocks < 64) {
        nagcount--;
        nb = nagcount * sb.sb_agblocks;
    }
    if (nagcount > 0xFFFFFFFFull) return fail("grow", -EINVAL);
    // The new AGs' headers reach the disk before the superblock names them.
    uint64_t nfree = 0;
    for (uint32_t agno = oagcount; agno < nagcount; agno++) {
        xfs_aghdr_init_data id{};
        id.agno = agno;
        id.agsize = agno == nagcount - 1 ? uint32_t(nb - uint64_t(agno) * sb.sb_agblocks) : sb.sb_agblocks;
        list_init(&id.buffer_list);
        int error = xfs_ag_build_headers(mp, &id);
        if (!error) error = xfslib_buf_list_submit(&id.buffer_list);
        xfslib_buf_list_cancel(&id.buffer_list);
        if (error) return fail("grow headers", error);
        nfree += id.nfree;
    }
    xfs_trans *tp;
    int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_growdata, 2 * mp->m_ag_maxlevels, 0, 0, &tp);
    if (error) return fail("grow", error);
    uint64_t olast_end = uint64_t(oagcount) * sb.sb_agblocks;
    if (sb.sb_dblocks < olast_end) {
        xfs_perag *pag = perag(oagcount - 1);
        uint64_t end = nb < olast_end ? nb : olast_end;
        error = xfs_ag_grow_space(pag, tp, uint32_t(end - sb.sb_dblocks));
        xfs_group_put(&pag->pag_group);
        if (error) {
            // The grow failed after changing the transaction: nothing may be
            // written, which the cancel's ending of the process guarantees.
            xfslib_trans_cancel(tp);
            return fail("grow", error);
        }
    }
    pthread_mutex_lock(&mp->m_sb_lock);
    sb.sb_dblocks = nb;
    sb.sb_agcount = uint32_t(nagcount);
    pthread_mutex_unlock(&mp->m_sb_lock);
    if (nfree) xfslib_trans_mod_sb(tp, xfs_trans_sb_fdblocks, int64_t(nfree));
    xfs_log_sb(tp);
    error = xfs_perag_init_range(mp, oagcount, uint32_t(nagcount), nb, &mp->m_maxagi);
    if (!error) error = xfs_ag_resize_last(mp, uint32_t(nagcount));
    if (error) {
        xfslib_trans_cancel(tp);
        return fail("grow perag", error);
    }
    refresh_geometry();
    error = xfslib_trans_commit(tp);
    if (!error) error = xfs_update_secondary_sbs(mp);
    if (error) return fail("grow commit", error);
    printf("grow %u %llu\n", sb.sb_agcount, (unsigned long long)sb.sb_dblocks);
    return 0;
}

int cmd_shrink(const std::vector<std::string> &a) {
    xfs_sb &sb = mp->m_sb;
    uint32_t delta = num(a[1]);
    xfs_perag *pag = perag(sb.sb_agcount - 1);
    xfs_trans *tp;
    // The removed blocks leave the free-block count as an allocation would.
    int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_growdata, delta + 2 * mp->m_ag_maxlevels, 0, 0, &tp);
    if (!error) error = xfs_ag_shrink_space(pag, &tp, delta);
    if (error) {
        if (tp) xfslib_trans_cancel(tp);
    } else {
        pthread_mutex_lock(&mp->m_sb_lock);
        sb.sb_dblocks -= delta;
        pthread_mutex_unlock(&mp->m_sb_lock);
        xfs_log_sb(tp);
        refresh_geometry();
        error = xfslib_trans_commit(tp);
    }
    // The shrink set the AG's reservations up, hiding their blocks from the
    // in-core free-block count; given back, as an unmount would, before the
    // superblocks are written out.
    xfs_ag_resv_release(pag);
    xfs_group_put(&pag->pag_group);
    if (error) return fail("shrink", error);
    error = xfs_sync_sb(mp);
    if (!error) error = xfs_update_secondary_sbs(mp);
    if (error) return fail("shrink commit", error);
    printf("shrink %llu\n", (unsigned long long)sb.sb_dblocks);
    return 0;
}

// ---- a block-mapping btree changed record by record --------------------------------------

xfs_btree_cur *data_fork_cursor(xfs_trans *tp, xfs_inode *ip) {
    return xfs_bmbt_cursor_new(mp, tp, ip, xfs_data_fork);
}

void print_bmbt_shape(xfs_inode *ip) {
    const xfs_btree_block *root = static_cast<const xfs_btree_block *>(ip->i_df.if_broot);
    printf("bmbt levels %u records %llu\n", root ? root->l.bb_level.get() + 1u : 0u,
           (unsigned long long)ip->i_df.if_nextents);
}

// Runs one step per mapping, a batch of them per transaction.
int bmbt_batches(xfs_inode *ip, uint64_t n, int (*step)(xfs_trans *, xfs_btree_cur *, xfs_inode *, uint64_t *),
                 uint64_t *pos) {
    while (n) {
        uint64_t batch = n < 50 ? n : 50;
        xfs_trans *tp;
        int error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_itruncate, uint32_t(batch * 2 + 16), 0, false, &tp);
        if (error) return error;
        xfs_btree_cur *cur = data_fork_cursor(tp, ip);
        for (uint64_t i = 0; i < batch && !error; i++) error = step(tp, cur, ip, pos);
        xfs_btree_free_cursor(cur, error);
        if (error) {
            xfslib_trans_cancel(tp);
            return error;
        }
        xfslib_trans_log_inode(tp, ip, xfs_ilog_core | xfs_ilog_dbroot);
        error = xfslib_trans_commit(tp);
        if (error) return error;
        n -= batch;
    }
    return 0;
}

int append_step(xfs_trans *tp, xfs_btree_cur *cur, xfs_inode *ip, uint64_t *off) {
    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.minlen = args.maxlen = args.prod = 1;
    args.oinfo = {ip->i_ino, *off, 0};
    // From the inode's AG on, as a file's allocation goes: once a btree
    // split has taken a block in a higher AG, this transaction may lock no
    // lower AG's header.
    int error = xfs_alloc_vextent_start_ag(&args, xfs_agb_to_fsb(mp, xfs_ino_to_agno(mp, ip->i_ino), 0));
    if (error) return error;
    if (args.fsbno == nullfsblock) return -ENOSPC;
    cur->bc_rec.b = {*off, args.fsbno, 1, 0};
    int stat;
    error = xfslib_btree_lookup(cur, xfs_lookup_eq, &stat);
    if (!error && stat) error = -EFSCORRUPTED;
    if (!error) {
        cur->bc_rec.b = {*off, args.fsbno, 1, 0};
        error = xfslib_btree_insert(cur, &stat);
    }
    if (!error && stat != 1) error = -EFSCORRUPTED;
    if (error) return error;
    ip->i_df.if_nextents++;
    ip->i_nblocks++;
    *off += 2;
    ip->i_disk_size = int64_t((*off - 1) << mp->m_sb.sb_blocklog);
    return 0;
}

int delete_step(xfs_trans *tp, xfs_btree_cur *cur, xfs_inode *ip, uint64_t *off) {
    cur->bc_rec.b = {*off, 0, 0, 0};
    int stat;
    int error = xfslib_btree_lookup(cur, xfs_lookup_ge, &stat);
    if (error) return error;
    if (!stat) return -ENOENT;
    xfs_btree_rec *rec;
    error = xfs_btree_get_rec(cur, &rec, &stat);
    if (error) return error;
    if (!stat) return -EFSCORRUPTED;
    xfs_bmbt_irec m;
    xfs_bmbt_rec_unpack(reinterpret_cast<const xfs_bmbt_rec *>(rec->raw), &m);
    // The fork must keep more mappings than its extents form could hold.
    if (ip->i_df.if_nextents <= uint64_t(xfs_inode_fork_size(ip, xfs_data_fork) / 16) + 1) return -EINVAL;
    error = xfs_btree_delete(cur, &stat);
    if (!error && stat != 1) error = -EFSCORRUPTED;
    if (error) return error;
    // The reverse mapping goes as its own deferred work, as the mapping
    // code removes it; the free itself then has no owner to check.
    xfs_rmap_unmap_extent(tp, ip, xfs_data_fork, &m);
    error = xfs_queue_extent_free(tp, m.br_startblock, uint32_t(m.br_blockcount), nullptr, xfs_ag_resv_none, 0);
    if (error) return error;
    ip->i_df.if_nextents--;
    ip->i_nblocks -= m.br_blockcount;
    *off = m.br_startoff + m.br_blockcount;
    return 0;
}

int cmd_bmbt(const std::vector<std::string> &a) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, strtoull(a[1].c_str(), nullptr, 0), 0, &ip);
    if (error) return fail(a[0].c_str(), error);
    if (ip->i_df.if_format != xfs_dinode_fmt_btree) {
        xfslib_inode_release(ip);
        return fail(a[0].c_str(), -EINVAL);
    }
    if (a[0] == "bmbt-append") {
        // From the end of the file's last block on.
        uint64_t off = uint64_t(ip->i_disk_size + mp->m_sb.sb_blocksize - 1) >> mp->m_sb.sb_blocklog;
        off += 1;
        error = bmbt_batches(ip, strtoull(a[2].c_str(), nullptr, 0), append_step, &off);
    } else {
        uint64_t off = strtoull(a[2].c_str(), nullptr, 0);
        error = bmbt_batches(ip, strtoull(a[3].c_str(), nullptr, 0), delete_step, &off);
    }
    if (!error) print_bmbt_shape(ip);
    xfslib_inode_release(ip);
    return error ? fail(a[0].c_str(), error) : 0;
}

struct rebuild_ctx {
    std::vector<xfs_bmbt_irec> recs;
    size_t next = 0;
    xfs_trans *tp;
    xfs_inode *ip;
};

int collect_bmbt_rec(xfs_btree_cur *, const xfs_bmbt_irec *rec, void *priv) {
    static_cast<rebuild_ctx *>(priv)->recs.push_back(*rec);
    return 0;
}

int collect_bmbt_block(xfs_btree_cur *cur, int level, void *priv) {
    xfs_buf *bp;
    xfs_btree_level_block(cur, level, &bp);
    if (bp) {
        uint64_t x = uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log;
        static_cast<std::vector<uint64_t> *>(priv)->push_back(
            xfs_agb_to_fsb(mp, uint32_t(x / mp->m_sb.sb_agblocks), uint32_t(x % mp->m_sb.sb_agblocks)));
    }
    return 0;
}

int64_t rebuild_records(xfs_btree_cur *cur, uint32_t first, xfs_btree_block *block, uint32_t count, void *priv) {
    rebuild_ctx *ctx = static_cast<rebuild_ctx *>(priv);
    for (uint32_t i = 0; i < count; i++)
        xfs_bmbt_rec_pack(reinterpret_cast<xfs_bmbt_rec *>(xfs_btree_rec_at(cur, int(first + i), block)->raw),
                          &ctx->recs[ctx->next++]);
    return count;
}

int rebuild_claim(xfs_btree_cur *, xfs_btree_ptr *ptr, void *priv) {
    rebuild_ctx *ctx = static_cast<rebuild_ctx *>(priv);
    xfs_alloc_arg args{};
    args.tp = ctx->tp;
    args.mp = mp;
    args.minlen = args.maxlen = args.prod = 1;
    args.oinfo = {ctx->ip->i_ino, 0, xfs_owner_info_bmbt_block};
    int error = xfs_alloc_vextent_start_ag(&args, xfs_agb_to_fsb(mp, xfs_ino_to_agno(mp, ctx->ip->i_ino), 0));
    if (error) return error;
    if (args.fsbno == nullfsblock) return -ENOSPC;
    ptr->l.set(args.fsbno);
    return 0;
}

size_t rebuild_iroot_size(xfs_btree_cur *, int, uint32_t entries, void *) {
    return (xfs_has_crc(mp) ? xfs_btree_lblock_crc_len : xfs_btree_lblock_len) + size_t(entries) * 16;
}

int cmd_bmbt_rebuild(const std::vector<std::string> &a) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, strtoull(a[1].c_str(), nullptr, 0), 0, &ip);
    if (error) return fail("bmbt-rebuild", error);
    rebuild_ctx ctx;
    ctx.ip = ip;
    std::vector<uint64_t> old_blocks;
    xfs_btree_cur *cur = xfs_bmbt_cursor_new(mp, nullptr, ip, xfs_data_fork);
    error = ip->i_df.if_format == xfs_dinode_fmt_btree ? 0 : -EINVAL;
    if (!error) error = xfs_bmbt_query_every(cur, collect_bmbt_rec, &ctx);
    if (!error) error = xfs_btree_visit_blocks(cur, collect_bmbt_block, xfs_btree_visit_all, &old_blocks);
    xfs_btree_free_cursor(cur, error);
    // The staged fork carries the mappings too: it replaces the whole fork.
    xfs_ifork fork{};
    fork.if_format = xfs_dinode_fmt_btree;
    xfs_iext_cursor icur;
    xfs_iext_first(&fork, &icur);
    for (const xfs_bmbt_irec &m : ctx.recs) {
        xfs_iext_insert_raw(&fork, &icur, &m);
        xfs_iext_next(&fork, &icur);
    }
    fork.if_nextents = ctx.recs.size();
    xfs_btree_inode_fakeroot ifake{&fork, 0, 0, uint32_t(xfs_inode_fork_size(ip, xfs_data_fork))};
    xfs_btree_load_plan plan{};
    plan.get_records = rebuild_records;
    plan.claim_block = rebuild_claim;
    plan.iroot_size = rebuild_iroot_size;
    plan.leaf_slack = plan.node_slack = -1;
    cur = nullptr;
    if (!error) {
        cur = xfs_bmbt_cursor_new(mp, nullptr, ip, -1);
        xfs_btree_stage_inode_fakeroot(cur, &ifake);
        error = xfs_btree_load_compute_geometry(cur, &plan, ctx.recs.size());
    }
    // The new blocks, and the free list's refills, within the reservation.
    xfs_trans *tp = nullptr;
    if (!error) error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_itruncate, uint32_t(plan.nr_blocks + 16), 0, false, &tp);
    if (error) {
        if (cur) xfs_btree_free_cursor(cur, error);
        xfslib_inode_release(ip);
        return fail("bmbt-rebuild", error);
    }
    ctx.tp = tp;
    error = xfs_btree_load(cur, &plan, &ctx);
    for (size_t i = 0; !error && i < old_blocks.size(); i++) {
        xfs_owner_info oinfo{ip->i_ino, 0, xfs_owner_info_bmbt_block};
        error = xfs_queue_extent_free(tp, old_blocks[i], 1, &oinfo, xfs_ag_resv_none, 0);
    }
    if (!error) {
        ip->i_nblocks = ip->i_nblocks - old_blocks.size() + uint64_t(ifake.if_blocks);
        xfs_bmbt_install_staged(cur, tp, xfs_data_fork);
    }
    xfs_btree_free_cursor(cur, error);
    xfs_ifork_destroy(&fork);
    if (error) {
        xfslib_trans_cancel(tp);
        xfslib_inode_release(ip);
        return fail("bmbt-rebuild", error);
    }
    error = xfslib_trans_commit(tp);
    if (!error) print_bmbt_shape(ip);
    xfslib_inode_release(ip);
    return error ? fail("bmbt-rebuild", error) : 0;
}

// Every block of the data fork's btree given a new owner outside any
// transaction, then written (as a repair does before swapping forks).
int cmd_bmbt_owner(const std::vector<std::string> &a) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, strtoull(a[1].c_str(), nullptr, 0), 0, &ip);
    if (error) return fail("bmbt-owner", error);
    list_head buffers;
    list_init(&buffers);
    error = ip->i_df.if_format == xfs_dinode_fmt_btree ? 0 : -EINVAL;
    if (!error) error = xfs_bmbt_set_owner(nullptr, ip, xfs_data_fork, strtoull(a[2].c_str(), nullptr, 0), &buffers);
    unsigned written = 0;
    while (!list_empty(&buffers)) {
        xfs_buf *bp = xfs_container_of(buffers.next, xfs_buf, b_list);
        list_del_init(&bp->b_list);
        int e = xfslib_bwrite(bp);
        if (!error) error = e;
        xfslib_buf_release(bp);
        written++;
    }
    xfslib_inode_release(ip);
    if (error) return fail("bmbt-owner", error);
    printf("bmbt-owner %u\n", written);
    return 0;
}

// ---- inode allocation, link counts, unlinked lists ---------------------------------------

int cmd_ialloc(const std::vector<std::string> &a) {
    // "@AG": a stand-in parent that only names an AG to allocate in.
    xfs_inode stub{};
    bool stand_in = a[1][0] == '@';
    uint64_t parent = stand_in ? 0 : strtoull(a[1].c_str(), nullptr, 0);
    xfs_inode *pip = nullptr;
    int error = parent ? xfs_iget(mp, nullptr, parent, 0, &pip) : 0;
    if (error) return fail("ialloc parent", error);
    if (stand_in) {
        stub.i_mount = mp;
        stub.i_ino = xfs_agino_to_ino(mp, num(a[1].substr(1)), 0);
    }
    xfs_icreate_args args{};
    args.pip = stand_in ? &stub : pip;
    static int owner_map;  // any handle: a real parent passes on owner and project
    if (pip) args.idmap = &owner_map;
    args.mode = uint16_t(strtoul(a[2].c_str(), nullptr, 0));
    bool tmpfile = a.size() > 3 && a[3] == "tmpfile";
    if (tmpfile) args.flags = xfs_icreate_tmpfile;
    xfs_trans *tp;
    // Room for a new chunk and the inode btree splits it may cause.
    uint32_t blocks = mp->m_ino_geo.chunk_blocks + 2 * mp->m_ino_geo.inobt_maxlevels + 8;
    error = xfslib_trans_alloc(mp, &mp->m_resv.tr_create, blocks, 0, 0, &tp);
    uint64_t ino = 0;
    xfs_inode *ip = nullptr;
    if (!error) error = xfs_dialloc(&tp, &args, &ino);
    if (!error) error = xfs_inode_create(tp, ino, &args, &ip);
    if (!error && tmpfile) error = xfs_iunlink(tp, ip);
    if (error) {
        // Refusals leave the transaction clean; a failure after a change
        // ends the process in the cancel.
        if (tp) xfslib_trans_cancel(tp);
    } else {
        error = xfslib_trans_commit(tp);
    }
    xfslib_inode_release(ip);
    xfslib_inode_release(pip);
    if (error) return fail("ialloc", error);
    printf("ialloc %llu\n", (unsigned long long)ino);
    return 0;
}

int cmd_ichunk(const std::vector<std::string> &a) {
    unreserve(num(a[1]));
    xfs_perag *pag = perag(num(a[1]));
    xfs_trans *tp;
    uint32_t blocks = mp->m_ino_geo.chunk_blocks + 2 * mp->m_ino_geo.inobt_maxlevels + 8;
    int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_create, blocks, 0, 0, &tp);
    xfs_buf *agibp = nullptr;
    if (!error) error = xfs_ialloc_read_agi(pag, tp, 0, &agibp);
    if (!error) error = xfs_ialloc_ag_alloc(pag, tp, agibp);
    uint32_t newino = agibp ? get_be32(static_cast<uint8_t *>(agibp->b_addr) + 32) : 0;
    xfs_group_put(&pag->pag_group);
    if (error == -EAGAIN) {
        xfslib_trans_cancel(tp);
        printf("ichunk none\n");
        return 0;
    }
    if (error) {
        if (tp) xfslib_trans_cancel(tp);
        return fail("ichunk", error);
    }
    error = xfslib_trans_commit(tp);
    if (error) return fail("ichunk commit", error);
    printf("ichunk %u\n", newino);
    return 0;
}

// Runs fn on an inode inside one transaction with the given reservation.
int with_inode(uint64_t ino, const xfs_trans_res *resv, int (*fn)(xfs_trans *, xfs_inode *, void *), void *priv) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, ino, 0, &ip);
    if (error) return error;
    xfs_trans *tp;
    error = xfslib_trans_alloc_inode(ip, resv, 0, 0, false, &tp);
    if (!error) {
        error = fn(tp, ip, priv);
        if (error)
            xfslib_trans_cancel(tp);
        else
            error = xfslib_trans_commit(tp);
    }
    xfslib_inode_release(ip);
    return error;
}

int do_ifree(xfs_trans *tp, xfs_inode *ip, void *priv) {
    if (ip->i_nlink != 0) return -EINVAL;
    xfs_perag *pag = perag(xfs_ino_to_agno(mp, ip->i_ino));
    int error = xfs_ifree(tp, pag, ip, static_cast<xfs_icluster *>(priv));
    xfs_group_put(&pag->pag_group);
    return error;
}

int do_link(xfs_trans *tp, xfs_inode *ip, void *) {
    xfs_inode_bump_link(tp, ip);
    return 0;
}
int do_unlink(xfs_trans *tp, xfs_inode *ip, void *) { return xfs_inode_drop_link(tp, ip); }
int do_iunlink(xfs_trans *tp, xfs_inode *ip, void *) { return xfs_iunlink(tp, ip); }
int do_iunlink_remove(xfs_trans *tp, xfs_inode *ip, void *) {
    xfs_perag *pag = perag(xfs_ino_to_agno(mp, ip->i_ino));
    int error = xfs_iunlink_remove(tp, pag, ip);
    xfs_group_put(&pag->pag_group);
    return error;
}

int cmd_inode_op(const std::vector<std::string> &a) {
    uint64_t ino = strtoull(a[1].c_str(), nullptr, 0);
    xfs_icluster xic{};
    int error;
    if (a[0] == "ifree")
        error = with_inode(ino, &mp->m_resv.tr_ifree, do_ifree, &xic);
    else if (a[0] == "link")
        error = with_inode(ino, &mp->m_resv.tr_link, do_link, nullptr);
    else if (a[0] == "unlink")
        error = with_inode(ino, &mp->m_resv.tr_remove, do_unlink, nullptr);
    else if (a[0] == "iunlink")
        error = with_inode(ino, &mp->m_resv.tr_ichange, do_iunlink, nullptr);
    else
        error = with_inode(ino, &mp->m_resv.tr_ichange, do_iunlink_remove, nullptr);
    if (error) return fail(a[0].c_str(), error);
    if (a[0] == "ifree")
        printf("ifree ok deleted %d\n", xic.deleted ? 1 : 0);
    else
        printf("%s ok\n", a[0].c_str());
    return 0;
}

// ---- superblocks and the rest ------------------------------------------------------------

int cmd_cancel(const std::vector<std::string> &a) {
    xfs_trans *tp;
    int error = new_trans(&tp);
    if (error) return fail("cancel", error);
    xfs_perag *pag = perag(num(a[1]));
    xfs_buf *agbp;
    error = xfs_alloc_read_agf(pag, tp, 0, &agbp);
    if (!error) {
        xfs_btree_cur *cur = xfs_cntbt_init_cursor(mp, tp, agbp, pag);
        int stat;
        error = xfs_alloc_lookup_ge_rec(cur, 0, 1, &stat);
        xfs_btree_free_cursor(cur, error);
    }
    xfs_group_put(&pag->pag_group);
    xfslib_trans_cancel(tp);
    if (error) return fail("cancel", error);
    printf("cancel ok\n");
    return 0;
}

int run_command(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    auto need = [&](size_t n) {
        if (a.size() >= n) return true;
        printf("%s: too few arguments\n", c.c_str());
        return false;
    };
    if (c == "records" && need(3)) return cmd_walk(a, false);
    if (c == "blocks" && need(3)) return cmd_walk(a, true);
    if (c == "alloc" && need(6)) return cmd_alloc(a);
    if ((c == "free" || c == "dfree") && need(4)) return cmd_free(a, c == "dfree");
    if ((c == "fl-grow" || c == "fl-take") && need(3)) return cmd_freelist(a);
    if (c == "fl-fix" && need(2)) return cmd_freelist(a);
    if (c == "drain" && need(3)) return cmd_drain(a);
    if (c == "refill" && need(2)) return cmd_refill(a);
    if (c == "bulkload" && need(2)) return cmd_bulkload(a);
    if (c == "cancel" && need(2)) return cmd_cancel(a);
    if (c == "secondary-sbs") {
        int error = xfs_update_secondary_sbs(mp);
        printf("secondary-sbs %d\n", error);
        return error ? 1 : 0;
    }
    if (c == "sync-sb") {
        int error = xfs_sync_sb(mp);
        printf("sync-sb %d\n", error);
        return error ? 1 : 0;
    }
    if (c == "inodes-at" && need(4)) {
        xfs_perag *pag = perag(num(a[1]));
        xfs_buf *agibp;
        int outcome = -1, error = xfs_ialloc_read_agi(pag, nullptr, 0, &agibp);
        if (!error) {
            xfs_btree_cur *cur = xfs_inobt_init_cursor(pag, nullptr, agibp);
            error = xfs_ialloc_has_inodes_at_extent(cur, num(a[2]), num(a[3]), &outcome);
            xfs_btree_free_cursor(cur, error);
            xfslib_buf_release(agibp);
        }
        xfs_group_put(&pag->pag_group);
        printf("inodes-at %d %d\n", error, outcome);
        return error ? 1 : 0;
    }
    if (c == "zero" && need(4)) {
        xfs_inode ip{};
        ip.i_mount = mp;
        int error = xfslib_zero_extent(&ip, xfs_agb_to_fsb(mp, num(a[1]), num(a[2])), num(a[3]));
        printf("zero %d\n", error);
        return error ? 1 : 0;
    }
    if (c == "inode" && need(2)) return cmd_inode(a);
    if (c == "chinode" && need(3)) return cmd_chinode(a);
    if (c == "ialloc" && need(3)) return cmd_ialloc(a);
    if (c == "grow" && need(2)) return cmd_grow(a);
    if (c == "bmbt-append" && need(3)) return cmd_bmbt(a);
    if (c == "bmbt-rebuild" && need(2)) return cmd_bmbt_rebuild(a);
    if (c == "bmbt-owner" && need(3)) return cmd_bmbt_owner(a);
    if (c == "bmbt-delete" && need(4)) return cmd_bmbt(a);
    if (c == "shrink" && need(2)) return cmd_shrink(a);
    if (c == "ichunk" && need(2)) return cmd_ichunk(a);
    if ((c == "ifree" || c == "link" || c == "unlink" || c == "iunlink" || c == "iunlink-remove") && need(2))
        return cmd_inode_op(a);
    int mapped = run_map_command(a);
    if (mapped >= 0) return mapped;
    int spaced = run_space_command(a);
    if (spaced >= 0) return spaced;
    int attr = run_attr_command(a);
    if (attr >= 0) return attr;
    if (c == "counters") {
        int error = xfs_perag_init_counters(mp, mp->m_sb.sb_agcount);
        // The free count as the superblock is written, reserved blocks included.
        printf("counters %d icount %llu ifree %llu fdblocks %llu\n", error,
               (unsigned long long)mp->m_sb.sb_icount, (unsigned long long)mp->m_sb.sb_ifree,
               (unsigned long long)(mp->m_sb.sb_fdblocks + xfs_ag_resv_hidden_blocks(mp)));
        return error ? 1 : 0;
    }
    printf("unknown command %s\n", c.c_str());
    return 1;
}

}  // namespace change_driver

using namespace change_driver;

int main(int argc, char **argv) {
    return xfs_test_driver::driver_main(argc, argv, getenv("XFS_CHANGE_RTDEV"), getenv("XFS_CHANGE_DEBUG") ? 2 : 0,
                                        &mp, run_command);
}
