// A test-only program for the XFS library's directory code: it mounts an
// unmounted image (read-write unless -r), runs the commands given on its
// command line, prints what each did and unmounts, so that Debian's
// xfs_repair, xfs_db and a kernel mount can judge the result. Exit status
// 0, or 1 when a command failed.
//
//   xfs_dir_driver [-r] IMAGE COMMAND [ARGS] [, COMMAND [ARGS]]...
//
// Commands:
//   blocks DIR       every block of a directory read through its verifier and
//                    checked after the read: "block FILEBLOCK KIND ERROR"
//   entries DIR      every entry of the directory's data (inline or in data
//                    blocks): "entry INO FTYPE HEXNAME"
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xfs_bmap_btree.h"
#include "xfs_btree.h"
#include "xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "xfs_init.h"
#include "xfs_inode.h"
#include "xfs_inode_buf.h"
#include "xfs_inode_fork.h"
#include "xfs_mount.h"
#include "xfs_mount_ops.h"
#include "xfs_sb.h"
#include "xfs_trans.h"

namespace {

xfslib_init_record init_rec;
xfs_mount mount_rec;
xfs_mount *mp;

bool open_image(const char *path, bool readonly) {
    init_rec.data.name = strdup(path);
    init_rec.data.isfile = 1;
    init_rec.flags = readonly ? xfslib_isreadonly : 0;
    if (!xfslib_init(&init_rec)) return false;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    alignas(512) static uint8_t sector[65536];
    ssize_t got = pread(fd, sector, sizeof sector, 0);
    close(fd);
    if (got < 512) return false;
    xfslib_sb_from_disk(&mount_rec.m_sb, reinterpret_cast<const xfs_dsb *>(sector));
    mp = xfslib_mount(&mount_rec, &mount_rec.m_sb, &init_rec, 0);
    return mp != nullptr;
}

int close_image() {
    int error = xfslib_umount(&mount_rec);
    xfslib_destroy(&init_rec);
    free(init_rec.data.name);
    return error;
}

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

int collect_rec(xfs_btree_cur *, const xfs_btree_rec *rec, void *priv) {
    xfs_bmbt_irec m;
    xfs_bmbt_rec_unpack(reinterpret_cast<const xfs_bmbt_rec *>(rec->raw), &m);
    static_cast<std::vector<xfs_bmbt_irec> *>(priv)->push_back(m);
    return 0;
}

// The data fork's mappings, from the extent list or the block-mapping btree.
std::vector<xfs_bmbt_irec> mappings(xfs_inode *ip) {
    std::vector<xfs_bmbt_irec> out;
    if (ip->i_df.if_format == xfs_dinode_fmt_btree) {
        xfs_btree_cur *cur = xfs_bmbt_cursor_new(mp, nullptr, ip, xfs_data_fork);
        int error = xfs_btree_query_all(cur, collect_rec, &out);
        xfs_btree_free_cursor(cur, error);
        return out;
    }
    xfs_iext_cursor cur;
    xfs_bmbt_irec m;
    for (xfs_iext_first(&ip->i_df, &cur); xfs_iext_get_extent(&ip->i_df, &cur, &m); xfs_iext_next(&ip->i_df, &cur))
        out.push_back(m);
    return out;
}

// The disk ranges of the directory block at file block `da`: false when
// part of it is a hole.
bool map_block(const std::vector<xfs_bmbt_irec> &maps_of_fork, uint32_t da, std::vector<xfs_buf_map> *maps) {
    const xfs_da_geo *geo = mp->m_dir_geo;
    maps->clear();
    uint64_t off = da, end = uint64_t(da) + geo->fsbperblk;
    for (const xfs_bmbt_irec &m : maps_of_fork) {
        if (off >= end) break;
        if (m.br_startoff + m.br_blockcount <= off) continue;
        if (m.br_startoff > off) return false;
        uint64_t skip = off - m.br_startoff;
        uint64_t len = m.br_blockcount - skip;
        if (len > end - off) len = end - off;
        maps->push_back(xfs_buf_map{xfs_fsb_to_daddr(mp, m.br_startblock + skip), xfs_fsb_to_bb(mp, uint32_t(len))});
        off += len;
    }
    return off == end;
}

// Every directory block the data fork maps, in file order.
std::vector<uint32_t> dir_blocks(const std::vector<xfs_bmbt_irec> &maps_of_fork) {
    const xfs_da_geo *geo = mp->m_dir_geo;
    std::vector<uint32_t> out;
    for (const xfs_bmbt_irec &m : maps_of_fork) {
        uint64_t first = m.br_startoff & ~uint64_t(geo->fsbperblk - 1);
        for (uint64_t da = first; da < m.br_startoff + m.br_blockcount; da += geo->fsbperblk)
            if (out.empty() || out.back() != da) out.push_back(uint32_t(da));
    }
    return out;
}

const xfs_buf_ops *block_ops(const std::vector<uint32_t> &blocks, uint32_t da) {
    const xfs_da_geo *geo = mp->m_dir_geo;
    size_t data = 0, leaf = 0, free_blocks = 0;
    for (uint32_t b : blocks) (b < geo->leafblk ? data : b < geo->freeblk ? leaf : free_blocks)++;
    if (da < geo->leafblk) return data == 1 && leaf == 0 ? &xfs_dir3_block_buf_ops : &xfs_dir3_data_buf_ops;
    if (da < geo->freeblk) return free_blocks == 0 ? &xfs_dir3_leaf1_buf_ops : &xfs_da3_node_buf_ops;
    return &xfs_dir3_free_buf_ops;
}

// Reads one directory block with its verifier and the checks a directory
// read adds (owner, header); the buffer on success.
int read_block(xfs_inode *ip, const std::vector<xfs_bmbt_irec> &fork, uint32_t da, const xfs_buf_ops *ops,
               xfs_buf **bpp) {
    std::vector<xfs_buf_map> maps;
    if (!map_block(fork, da, &maps)) return -EFSCORRUPTED;
    int error = xfslib_buf_read_map(mp->m_ddev_targp, maps.data(), int(maps.size()), 0, bpp, ops);
    if (error) return error;
    xfs_buf *bp = *bpp;
    xfs_failaddr_t fa = nullptr;
    if (ops == &xfs_dir3_block_buf_ops) {
        fa = xfs_dir_block_header_check(bp, ip->i_ino);
    } else if (ops == &xfs_dir3_data_buf_ops) {
        fa = xfs_dir_data_header_check(bp, ip->i_ino);
    } else if (ops == &xfs_dir3_free_buf_ops) {
        xfs_dir_free_ichdr hdr;
        xfs_dir_free_hdr_from_disk(mp, &hdr, bp->b_addr);
        fa = xfs_dir_free_header_check(&hdr, bp, ip->i_ino, da);
    } else {
        fa = xfs_da_block_check_owner(bp, ip->i_ino);
    }
    if (fa) {
        xfslib_buf_release(bp);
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
    std::vector<xfs_bmbt_irec> fork = mappings(ip);
    std::vector<uint32_t> blocks = dir_blocks(fork);
    int status = 0;
    for (uint32_t da : blocks) {
        const xfs_buf_ops *ops = block_ops(blocks, da);
        xfs_buf *bp;
        int error = read_block(ip, fork, da, ops, &bp);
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
    const xfs_da_geo *geo = mp->m_dir_geo;
    std::vector<xfs_bmbt_irec> fork = mappings(ip);
    std::vector<uint32_t> blocks = dir_blocks(fork);
    for (uint32_t da : blocks) {
        if (da >= geo->leafblk) break;
        xfs_buf *bp;
        int error = read_block(ip, fork, da, block_ops(blocks, da), &bp);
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

int run_command(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    auto need = [&](size_t n) {
        if (a.size() >= n) return true;
        printf("%s: too few arguments\n", c.c_str());
        return false;
    };
    if (c == "blocks" && need(2)) return with_dir(a[1], cmd_blocks);
    if (c == "entries" && need(2)) return with_dir(a[1], cmd_entries);
    printf("unknown command %s\n", c.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    bool readonly = argc > 1 && strcmp(argv[1], "-r") == 0;
    int first = readonly ? 2 : 1;
    if (argc < first + 2) {
        fprintf(stderr, "usage: %s [-r] IMAGE COMMAND [ARGS] [, COMMAND [ARGS]]...\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!open_image(argv[first], readonly)) {
        fprintf(stderr, "%s: cannot mount %s\n", argv[0], argv[first]);
        return 1;
    }
    int status = 0;
    std::vector<std::string> cmd;
    for (int i = first + 1; i <= argc; i++) {
        if (i == argc || strcmp(argv[i], ",") == 0) {
            if (!cmd.empty() && run_command(cmd)) {
                status = 1;
                break;
            }
            cmd.clear();
        } else {
            cmd.push_back(argv[i]);
        }
    }
    if (close_image()) status = 1;
    return status;
}
