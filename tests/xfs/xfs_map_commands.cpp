// The change driver's file-mapping, reverse-mapping and reference-count
// commands (each change in its own transactions, as the library's callers
// would make it):
//
//   bmap INO...|all            every mapping of the data and attribute forks
//                              through the mapping lookup ("ino N", then
//                              "data|attr OFF FSB COUNT STATE"; holes left out)
//   rmap AG                    every reverse mapping of an AG
//                              ("AGBNO LEN OWNER OFFSET FLAGS", owner signed)
#include <cinttypes>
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
#include "xfs_trans.h"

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
    return -1;
}

}  // namespace change_driver
