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
//                              kept, holes and unwritten blocks read as zeros),
//                              the size raised to the end when below it
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "change_driver.h"
#include "xfs_ag.h"
#include "xfs_alloc.h"
#include "xfs_bmap.h"
#include "xfs_bmap_btree.h"
#include "xfs_buf.h"
#include "xfs_group.h"
#include "xfs_inode.h"
#include "xfs_inode_fork.h"
#include "xfs_mount.h"
#include "xfs_rmap.h"
#include "xfs_rmap_btree.h"
#include "xfs_report.h"
#include "xfs_trans.h"
#include "xfs_trans_inode.h"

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
    if (a[1] == "all") {
        int error = inodes_in_use(&inos);
        if (error) return fail("bmap walk", error);
    } else {
        for (size_t i = 1; i < a.size(); i++) inos.push_back(strtoull(a[i].c_str(), nullptr, 0));
    }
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

int cmd_pwrite(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("pwrite", error);
    xfs_inode *ip = ref.ip;
    uint64_t pos = strtoull(a[2].c_str(), nullptr, 0), len = strtoull(a[3].c_str(), nullptr, 0);
    uint32_t seed = num(a[4]), bs = mp->m_sb.sb_blocksize;
    if (!len) return fail("pwrite", -EINVAL);
    uint64_t b0 = pos / bs, b1 = (pos + len + bs - 1) / bs;
    std::vector<uint8_t> buf;
    error = read_blocks(ip, b0, b1 - b0, &buf);
    for (uint64_t p = pos; !error && p < pos + len; p++) buf[p - b0 * bs] = pattern(seed, p);
    if (!error) error = map_range(ip, b0, b1 - b0, 0, false);
    if (!error) error = xfslib_file_write(ip, buf.data(), int64_t(b0 * bs), int64_t(buf.size()));
    if (!error && int64_t(pos + len) > ip->i_disk_size) error = set_size(ip, int64_t(pos + len));
    if (error) return fail("pwrite", error);
    printf("pwrite ok\n");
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
    return -1;
}

}  // namespace change_driver
