// A test-only program for the XFS library's directory code: it mounts an
// unmounted image (read-write unless -r), runs the commands given on its
// command line, prints what each did and unmounts, so that Debian's
// xfs_repair, xfs_db and a kernel mount can judge the result. Exit status
// 0, or 1 when a command failed.
//
//   xfs_dir_driver [-r] IMAGE COMMAND [ARGS] [, COMMAND [ARGS]]...
//
// Commands:
//   blocks DIR       every block of a directory read through the library's
//                    reader for its kind: "block FILEBLOCK KIND ERROR"
//   entries DIR      every entry of the directory's data (inline or in data
//                    blocks): "entry INO FTYPE HEXNAME"
//   format DIR       "format 0|1|2|3" (short form, block, leaf, node)
//   lookup DIR NAME  "found INO" or "missing"
//   create DIR NAME file|dir      a new inode named in DIR: "create INO"
//   create-many DIR PATTERN FIRST COUNT   files named PATTERN % i: "created N"
//   link DIR NAME INO             another name for an inode
//   link-many DIR PATTERN FIRST COUNT INO
//   unlink DIR NAME               the name removed (an inode left without
//                                 links is freed): "unlink INO"
//   unlink-many DIR PATTERN FIRST COUNT
//   rename SDIR SNAME TDIR TNAME  (a replaced target left without links is freed)
//   exchange DIR1 NAME1 DIR2 NAME2
//   fits DIR NAME                 whether the name fits without a block
//                                 reservation: "fits 0|ERROR", nothing changed
// A NAME of the form hex:HEXBYTES is taken byte for byte. Each change runs
// in its own transaction.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attr/xfs_attr.h"
#include "bmap/xfs_bmap.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "dir/xfs_dir_priv.h"
#include "buffers/xfs_devices.h"
#include "files/xfs_dir_child.h"
#include "format/xfs_numcheck.h"
#include "ialloc/xfs_icreate.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "driver_main.h"
#include "ialloc/xfs_ialloc.h"
#include "trans/xfs_trans_inode.h"
#include "trans/xfs_trans_resv.h"
#include "format/xfs_mount.h"
#include "mount/xfs_mount_ops.h"
#include "format/xfs_sb.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"

namespace {

xfs_mount *mp;

uint64_t num64(const std::string &s) { return strtoull(s.c_str(), nullptr, 0); }

int fail(const char *what, int error) {
    printf("%s error %d\n", what, error);
    return 1;
}

std::string hex(const uint8_t *p, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// ---- the directory's blocks -----------------------------------------------------------------

// The data fork's mappings (a btree-format fork loaded first).
std::vector<xfs_bmbt_irec> mappings(xfs_inode *ip) {
    std::vector<xfs_bmbt_irec> out;
    if (xfslib_iread_extents(nullptr, ip, xfs_data_fork)) return out;
    xfs_iext_cursor cur;
    xfs_bmbt_irec m;
    for (xfs_iext_first(&ip->i_df, &cur); xfs_iext_get_extent(&ip->i_df, &cur, &m); xfs_iext_next(&ip->i_df, &cur))
        out.push_back(m);
    return out;
}

// Every directory block the data fork maps, in file order.
std::vector<uint32_t> dir_blocks(const std::vector<xfs_bmbt_irec> &maps_of_fork) {
    const xfs_da_geo *geo = mp->m_dirgeo;
    std::vector<uint32_t> out;
    for (const xfs_bmbt_irec &m : maps_of_fork) {
        uint64_t first = m.br_startoff & ~uint64_t(geo->fsbperblk - 1);
        for (uint64_t da = first; da < m.br_startoff + m.br_blockcount; da += geo->fsbperblk)
            if (out.empty() || out.back() != da) out.push_back(uint32_t(da));
    }
    return out;
}

const xfs_buf_ops *block_ops(const std::vector<uint32_t> &blocks, uint32_t da) {
    const xfs_da_geo *geo = mp->m_dirgeo;
    size_t data = 0, leaf = 0, free_blocks = 0;
    for (uint32_t b : blocks) (b < geo->leafblk ? data : b < geo->freeblk ? leaf : free_blocks)++;
    if (da < geo->leafblk) return data == 1 && leaf == 0 ? &xfs_dir3_block_buf_ops : &xfs_dir3_data_buf_ops;
    if (da < geo->freeblk) return free_blocks == 0 ? &xfs_dir3_leaf1_buf_ops : &xfs_da3_node_buf_ops;
    return &xfs_dir3_free_buf_ops;
}

// Reads one directory block through the library's reader for its kind:
// the fork's mapping, the verifier and the checks a directory read adds
// (owner, header).
int read_block(xfs_inode *ip, uint32_t da, const xfs_buf_ops *ops, xfs_buf **bpp) {
    if (ops == &xfs_dir3_block_buf_ops) return xfs_dir_block_read(nullptr, ip, ip->i_ino, bpp);
    if (ops == &xfs_dir3_data_buf_ops) return xfs_dir_data_read(nullptr, ip, ip->i_ino, da, 0, bpp);
    if (ops == &xfs_dir3_free_buf_ops) return xfs_dir_free_read(nullptr, ip, ip->i_ino, da, bpp);
    if (ops == &xfs_dir3_leaf1_buf_ops) return xfs_dir_leaf1_read(nullptr, ip, ip->i_ino, da, bpp);
    int error = xfs_da_node_read(nullptr, ip, da, bpp, xfs_data_fork);
    if (error) return error;
    if (xfs_da_block_check_owner(*bpp, ip->i_ino)) {
        xfslib_buf_release(*bpp);
        *bpp = nullptr;
        return -EFSCORRUPTED;
    }
    return 0;
}

int with_dir(const std::string &arg, int (*fn)(xfs_inode *)) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, num64(arg), 0, &ip);
    if (error) return fail("iget", error);
    if (!xfs_mode_is_dir(ip->i_mode)) {
        xfslib_inode_release(ip);
        return fail("not a directory", -ENOTDIR);
    }
    int status = fn(ip);
    xfslib_inode_release(ip);
    return status;
}

int cmd_blocks(xfs_inode *ip) {
    if (ip->i_df.if_format == xfs_dinode_fmt_local) {
        printf("inline %lld\n", (long long)ip->i_df.if_bytes);
        return 0;
    }
    std::vector<uint32_t> blocks = dir_blocks(mappings(ip));
    int status = 0;
    for (uint32_t da : blocks) {
        const xfs_buf_ops *ops = block_ops(blocks, da);
        xfs_buf *bp;
        int error = read_block(ip, da, ops, &bp);
        printf("block %u %s %d\n", da, error ? ops->name : bp->b_ops->name, error);
        if (error) {
            status = 1;
            continue;
        }
        xfslib_buf_release(bp);
    }
    return status;
}

int cmd_entries(xfs_inode *ip) {
    if (ip->i_df.if_format == xfs_dinode_fmt_local) {
        const uint8_t *sfp = static_cast<const uint8_t *>(ip->i_df.if_data);
        bool i8 = sfp[1] != 0, ftype = xfs_has(mp, xfs_feat_ftype);
        const uint8_t *e = sfp + (i8 ? 10 : 6);
        for (int i = 0; i < sfp[0]; i++) {
            int n = e[0];
            const uint8_t *p = e + 3 + n + (ftype ? 1 : 0);
            uint64_t ino = i8 ? get_be64(p) & ((uint64_t(1) << 56) - 1) : get_be32(p);
            printf("entry %llu %d %s\n", (unsigned long long)ino, ftype ? e[3 + n] : 0, hex(e + 3, n).c_str());
            e = p + (i8 ? 8 : 4);
        }
        return 0;
    }
    const xfs_da_geo *geo = mp->m_dirgeo;
    std::vector<uint32_t> blocks = dir_blocks(mappings(ip));
    for (uint32_t da : blocks) {
        if (da >= geo->leafblk) break;
        xfs_buf *bp;
        int error = read_block(ip, da, block_ops(blocks, da), &bp);
        if (error) return fail("read", error);
        uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
        uint32_t end = xfs_dir_data_end_offset(geo, hdr);
        for (uint32_t off = uint32_t(geo->dataentryoffset); off < end;) {
            uint8_t *p = hdr + off;
            if (get_be16(p) == xfs_dir2_data_freetag) {
                off += get_be16(p + 2);
                continue;
            }
            int n = p[xfs_dir2_data_namelen_off];
            printf("entry %llu %d %s\n", (unsigned long long)get_be64(p), xfs_dir_data_get_ftype(mp, p),
                   hex(p + xfs_dir2_data_name_off, n).c_str());
            off += uint32_t(xfs_dir2_data_entsize(mp, n));
        }
        xfslib_buf_release(bp);
    }
    return 0;
}


// ---- changes ----------------------------------------------------------------------------------

std::string name_arg(const std::string &a) {
    if (a.compare(0, 4, "hex:") != 0) return a;
    std::string out;
    for (size_t i = 4; i + 1 < a.size(); i += 2) out += char(strtoul(a.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

xfs_entry_name entry_name(const std::string &n, int type = 0) {
    return {reinterpret_cast<const uint8_t *>(n.data()), int(n.size()), type};
}

int get_inode(uint64_t ino, xfs_inode **ipp) { return xfs_iget(mp, nullptr, ino, 0, ipp); }

int lookup_name(xfs_inode *dp, const std::string &name, uint64_t *ino) {
    xfs_entry_name n = entry_name(name);
    return xfs_dir_lookup(nullptr, dp, &n, ino, nullptr);
}

// Every block of an inode's data and attribute forks unmapped and freed, as
// the kernel does before it frees an inode whose last link went.
int free_fork_blocks(xfs_inode *ip) {
    for (int fork : {int(xfs_data_fork), int(xfs_attr_fork)}) {
        xfs_ifork *ifp = xfs_inode_fork(ip, fork);
        if (!ifp || (ifp->if_format != xfs_dinode_fmt_extents && ifp->if_format != xfs_dinode_fmt_btree) ||
            !ifp->if_nextents)
            continue;
        xfs_trans *tp;
        int error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_itruncate, 2 * mp->m_bm_maxlevels[fork] + 8, 0,
                                             false, &tp);
        if (error) return error;
        error = xfs_bunmapi_all(&tp, ip, fork == xfs_attr_fork ? xfs_bmapi_attrfork : 0, 0, xfs_max_fileoff);
        if (error) {
            xfslib_trans_cancel(tp);
            return error;
        }
        error = xfslib_trans_commit(tp);
        if (error) return error;
    }
    return 0;
}

// Frees an inode whose last link went (it is on its AG's unlinked list),
// its blocks and attribute fork first.
int free_unlinked(uint64_t ino) {
    xfs_inode *ip;
    int error = get_inode(ino, &ip);
    if (error) return error;
    if (ip->i_nlink != 0) {
        xfslib_inode_release(ip);
        return 0;
    }
    error = free_fork_blocks(ip);
    if (error) {
        xfslib_inode_release(ip);
        return error;
    }
    xfs_trans *tp;
    error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_ifree, 0, 0, false, &tp);
    if (!error) {
        xfs_perag *pag = to_perag(xfs_group_get(mp, xfs_ino_to_agno(mp, ino), xg_type_ag));
        xfs_icluster xic{};
        // The attribute fork goes with its blocks, as the kernel's
        // inactivation leaves it before the inode is freed.
        if (ip->i_forkoff) xfs_attr_fork_drop(ip, tp);
        error = xfs_ifree(tp, pag, ip, &xic);
        xfs_group_put(&pag->pag_group);
        if (error)
            xfslib_trans_cancel(tp);
        else
            error = xfslib_trans_commit(tp);
    }
    xfslib_inode_release(ip);
    return error;
}

// Commits, or cancels a transaction a refusal left clean (a failure after a
// change ends the process in the cancel, writing nothing).
int finish(xfs_trans *tp, int error) {
    if (error) {
        xfslib_trans_cancel(tp);
        return error;
    }
    return xfslib_trans_commit(tp);
}

// A name already in the directory: adding it again would make a duplicate
// (the library adds without looking, as its callers look first).
int name_taken(xfs_inode *dp, const std::string &name) {
    uint64_t ino;
    int error = lookup_name(dp, name, &ino);
    return error == -ENOENT ? 0 : error ? error : -EEXIST;
}

int do_create(xfs_inode *dp, const std::string &name, bool dir, uint64_t *inop) {
    int taken = name_taken(dp, name);
    if (taken) return taken;
    // The name is checked before the new inode dirties the transaction.
    if (int bad = xfs_dir_check_name(reinterpret_cast<const uint8_t *>(name.data()), int(name.size()))) return bad;
    xfs_icreate_args cargs{};
    static int owner_map;
    cargs.pip = dp;
    cargs.idmap = &owner_map;
    cargs.mode = uint16_t(dir ? (xfs_ifdir | 0755) : (xfs_ifreg | 0644));
    uint32_t resblks = dir ? xfs_mkdir_space_res(mp, uint32_t(name.size())) : xfs_create_space_res(mp, uint32_t(name.size()));
    xfs_trans *tp;
    int error = xfslib_trans_alloc(mp, dir ? &mp->m_resv.tr_mkdir : &mp->m_resv.tr_create, resblks, 0, 0, &tp);
    if (error) return error;
    xfs_inode *ip = nullptr;
    uint64_t ino = 0;
    error = xfs_dialloc(&tp, &cargs, &ino);
    if (!error) error = xfs_inode_create(tp, ino, &cargs, &ip);
    if (!error) {
        xfslib_trans_join_inode(tp, dp, 0);
        xfs_entry_name n = entry_name(name, xfs_mode_to_ftype(cargs.mode));
        xfs_dir_child_update du{dp, &n, ip, nullptr};
        error = xfs_dir_create_child(tp, resblks, &du);
    }
    error = finish(tp, error);
    if (ip) xfslib_inode_release(ip);
    *inop = ino;
    return error;
}

int do_unlink(xfs_inode *dp, const std::string &name, uint64_t *inop) {
    int error = lookup_name(dp, name, inop);
    if (error) return error;
    xfs_inode *ip;
    error = get_inode(*inop, &ip);
    if (error) return error;
    uint32_t resblks = xfs_remove_space_res(mp, uint32_t(name.size()));
    xfs_trans *tp;
    int nospace;
    error = xfslib_trans_alloc_dir(dp, &mp->m_resv.tr_remove, ip, &resblks, &tp, &nospace);
    if (!error) {
        xfs_entry_name n = entry_name(name);
        xfs_dir_child_update du{dp, &n, ip, nullptr};
        error = finish(tp, xfs_dir_remove_child(tp, resblks, &du));
    }
    xfslib_inode_release(ip);
    return error ? error : free_unlinked(*inop);
}

int cmd_two_dirs(const std::vector<std::string> &a, xfs_inode *sdp);

int do_link(xfs_inode *dp, const std::string &name, xfs_inode *ip) {
    int taken = name_taken(dp, name);
    if (taken) return taken;
    xfs_entry_name n = entry_name(name, xfs_mode_to_ftype(uint16_t(ip->i_mode)));
    uint32_t resblks = xfs_link_space_res(mp, uint32_t(name.size()));
    xfs_trans *tp;
    int nospace;
    int error = xfslib_trans_alloc_dir(dp, &mp->m_resv.tr_link, ip, &resblks, &tp, &nospace);
    if (error) return error;
    xfs_dir_child_update du{dp, &n, ip, nullptr};
    return finish(tp, xfs_dir_link_child(tp, resblks, &du));
}

int cmd_change(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    xfs_inode *dp;
    int error = get_inode(num64(a[1]), &dp);
    if (error) return fail("iget", error);
    if (!xfs_mode_is_dir(dp->i_mode)) {
        xfslib_inode_release(dp);
        return fail("not a directory", -ENOTDIR);
    }
    int status = 0;
    if (c == "format") {
        xfs_da_op_args args{};
        args.dp = dp;
        args.geo = mp->m_dirgeo;
        int format = xfslib_dir2_format(&args, &error);
        printf("format %d %d\n", format, error);
    } else if (c == "lookup") {
        uint64_t ino;
        error = lookup_name(dp, name_arg(a[2]), &ino);
        if (error == -ENOENT)
            printf("missing\n");
        else if (error)
            status = fail("lookup", error);
        else
            printf("found %llu\n", (unsigned long long)ino);
    } else if (c == "create") {
        uint64_t ino;
        error = do_create(dp, name_arg(a[2]), a.size() > 3 && a[3] == "dir", &ino);
        status = error ? fail("create", error) : (printf("create %llu\n", (unsigned long long)ino), 0);
    } else if (c == "create-many" || c == "unlink-many") {
        int first = int(num64(a[3])), count = int(num64(a[4]));
        for (int i = first; i < first + count && !error; i++) {
            char name[512];
            snprintf(name, sizeof name, a[2].c_str(), i);
            uint64_t ino;
            error = c == "create-many" ? do_create(dp, name, false, &ino) : do_unlink(dp, name, &ino);
            if (error) printf("%s %s\n", c.c_str(), name);
        }
        status = error ? fail(c.c_str(), error) : (printf("%s %d\n", c.c_str(), count), 0);
    } else if (c == "link") {
        xfs_inode *ip;
        error = get_inode(num64(a[3]), &ip);
        if (!error) {
            error = do_link(dp, name_arg(a[2]), ip);
            xfslib_inode_release(ip);
        }
        status = error ? fail("link", error) : (printf("link ok\n"), 0);
    } else if (c == "link-many") {
        xfs_inode *ip;
        error = get_inode(num64(a[5]), &ip);
        int first = int(num64(a[3])), count = int(num64(a[4]));
        for (int i = first; i < first + count && !error; i++) {
            char name[512];
            snprintf(name, sizeof name, a[2].c_str(), i);
            error = do_link(dp, name, ip);
        }
        if (!error) xfslib_inode_release(ip);
        status = error ? fail("link-many", error) : (printf("link-many %d\n", count), 0);
    } else if (c == "unlink") {
        uint64_t ino;
        error = do_unlink(dp, name_arg(a[2]), &ino);
        status = error ? fail("unlink", error) : (printf("unlink %llu\n", (unsigned long long)ino), 0);
    } else if (c == "fits") {
        xfs_trans *tp;
        xfslib_trans_alloc(mp, &mp->m_resv.tr_link, 0, 0, 0, &tp);
        xfslib_trans_join_inode(tp, dp, 0);
        std::string name = name_arg(a[2]);
        xfs_entry_name n = entry_name(name);
        error = xfs_dir_check_fits(tp, dp, &n);
        xfslib_trans_cancel(tp);
        printf("fits %d\n", error);
    } else {
        status = cmd_two_dirs(a, dp);
    }
    xfslib_inode_release(dp);
    return status;
}

// rename and exchange: two directories, two names.
int cmd_two_dirs(const std::vector<std::string> &a, xfs_inode *sdp) {
    // One in-core record per inode: the library keeps no inode cache, and
    // two records of one inode would each be written back.
    xfs_inode *tdp = sdp;
    int error = num64(a[3]) == sdp->i_ino ? 0 : get_inode(num64(a[3]), &tdp);
    if (error) return fail("iget", error);
    std::string sname = name_arg(a[2]), tname = name_arg(a[4]);
    uint64_t sino = 0, tino = 0;
    error = xfs_mode_is_dir(tdp->i_mode) ? lookup_name(sdp, sname, &sino) : -ENOTDIR;
    if (!error) {
        error = lookup_name(tdp, tname, &tino);
        if (error == -ENOENT && a[0] == "rename") {
            tino = 0;
            error = 0;
        }
    }
    xfs_inode *sip = nullptr, *tip = nullptr;
    if (!error) error = get_inode(sino, &sip);
    if (!error && tino) error = get_inode(tino, &tip);
    if (!error) {
        xfs_entry_name sn = entry_name(sname, xfs_mode_to_ftype(uint16_t(sip->i_mode)));
        xfs_entry_name tn = entry_name(tname, tip ? xfs_mode_to_ftype(uint16_t(tip->i_mode)) : sn.type);
        uint32_t resblks = xfs_rename_space_res(mp, uint32_t(sname.size()), tip != nullptr, uint32_t(tname.size()), false);
        xfs_trans *tp;
        error = xfslib_trans_alloc(mp, &mp->m_resv.tr_rename, resblks, 0, 0, &tp);
        if (!error) {
            xfslib_trans_join_inode(tp, sdp, 0);
            if (tdp != sdp) xfslib_trans_join_inode(tp, tdp, 0);
            xfslib_trans_join_inode(tp, sip, 0);
            if (tip) xfslib_trans_join_inode(tp, tip, 0);
            xfs_dir_child_update src{sdp, &sn, sip, nullptr}, tgt{tdp, &tn, tip, nullptr};
            if (a[0] == "rename") {
                error = xfs_dir_rename_children(tp, &src, &tgt, resblks, nullptr);
            } else {
                sn.type = tip ? xfs_mode_to_ftype(uint16_t(tip->i_mode)) : 0;
                tn.type = xfs_mode_to_ftype(uint16_t(sip->i_mode));
                error = xfs_dir_exchange_children(tp, &src, &tgt, resblks);
            }
            error = finish(tp, error);
        }
    }
    if (sip) xfslib_inode_release(sip);
    if (tip) xfslib_inode_release(tip);
    if (tdp != sdp) xfslib_inode_release(tdp);
    if (!error && tino && a[0] == "rename") error = free_unlinked(tino);
    if (error) return fail(a[0].c_str(), error);
    printf("%s ok\n", a[0].c_str());
    return 0;
}

int run_command(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    auto need = [&](size_t n) {
        if (a.size() >= n) return true;
        printf("%s: too few arguments\n", c.c_str());
        return false;
    };
    if (c == "blocks" && need(2)) return with_dir(a[1], cmd_blocks);
    if (c == "entries" && need(2)) return with_dir(a[1], cmd_entries);
    if (c == "format" && need(2)) return cmd_change(a);
    if ((c == "lookup" || c == "unlink" || c == "fits") && need(3)) return cmd_change(a);
    if ((c == "create" || c == "link") && need(4)) return cmd_change(a);
    if (c == "link-many" && need(6)) return cmd_change(a);
    if ((c == "create-many" || c == "unlink-many" || c == "rename" || c == "exchange") && need(5))
        return cmd_change(a);
    printf("unknown command %s\n", c.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    return xfs_test_driver::driver_main(argc, argv, nullptr, 0, &mp, run_command);
}
