// The change driver's realtime and symbolic-link commands (each change in
// its own transaction). The realtime device image comes from the
// environment variable XFS_CHANGE_RTDEV.
//
//   rt-free                    every free run of realtime group 0 through the
//                              bitmap ("rtfree START COUNT"), then "frextents N
//                              sb N" (the runs' sum, the superblock's count)
//   rt-summary                 every non-zero summary counter ("rtsum LEVEL
//                              BLOCK COUNT")
//   rt-alloc INO OFF RTX LEN   realtime extents RTX..RTX+LEN marked in use (the
//                              summary kept in step) and mapped into the
//                              realtime file INO at file block OFF, in one
//                              transaction ("rt-alloc ok"); a range not wholly
//                              free is refused
//   rt-dfree RTBNO LEN         realtime blocks freed as deferred work
//   rt-fill TYPE START END ones|zeros
//                              blocks START..END of the group's bitmap (0) or
//                              summary (1) file allocated and filled with all-one
//                              or zero words ("rt-fill ok")
//   rt-word TYPE BLOCK INDEX   a word of a file block read through the block's
//                              verifier and owner check ("rt-word VALUE")
//   rt-load TYPE               the group's bitmap (0) or summary (1) file loaded
//                              ("rt-load INO")
//   dquots u|g|p               every quota block of the type read through the
//                              verifier ("dquot ID BCOUNT ICOUNT RTBCOUNT" for
//                              each record in use), then "dquots N blocks"
//   metadir-mkdir DIR NAME     a metadata directory made ("metadir INO")
//   metadir-create DIR NAME TYPE   a metadata file of TYPE made ("metadir INO")
//   metadir-link DIR NAME INO  an existing inode linked under NAME
//   metadir-load DIR NAME TYPE a name looked up and loaded ("metadir INO")
//   dq-create DIR u|g|p / dq-load DIR u|g|p
//                              a quota file made in, or loaded from, the quota
//                              directory DIR ("dquot-inode INO")
//   rt-mkdir-parent / rt-create TYPE
//                              the "rtgroups" directory under the metadata root,
//                              and group 0's bitmap (0) or summary (1) file in it
//   The metadata-directory commands need XFS_CHANGE_METADIR=INO: the
//   filesystem is then taken to have the metadata directory tree, with the
//   directory INO as its root (Debian's mkfs.xfs cannot make such
//   filesystems, so the tree is built inside an ordinary one).
//   pptr-add CHILD DIR NAME / pptr-remove CHILD DIR NAME
//   pptr-replace CHILD OLDDIR OLDNAME NEWDIR NEWNAME
//                              a parent pointer queued as attribute work, in one
//                              transaction ("pptr ok")
//   pptr-set CHILD DIR NAME / pptr-unset CHILD DIR NAME
//                              set or removed directly
//   pptr-get CHILD DIR NAME    looked up ("pptr found" / "pptr error -61")
//   pptr-list CHILD            every parent pointer through the attribute walk
//                              ("pptr NAME PARENT GEN HASH")
//   The parent-pointer commands need XFS_CHANGE_PARENT=1: the filesystem is
//   then taken to have parent pointers (Debian's tools cannot make them).
//   symlink INO TARGET         the symlink's target replaced (inline or in
//                              blocks, whichever fits): "symlink local|remote"
//   readlink INO               the target read back ("readlink TARGET")
//   symlink-out INO OWNER      an inline target moved into a block as it is,
//                              the block's header naming OWNER (as a repair's
//                              temporary file does before an exchange)
//   exchange INO1 INO2 OFF1 OFF2 LEN FLAGS
//                              file blocks OFF1.. of INO1 and OFF2.. of INO2
//                              exchanged (FLAGS: 1 attribute forks, 2 sizes
//                              too, 4 only where INO1 has written data) as one
//                              chain of deferred work: "exchange N steps
//                              RESBLKS" (N from the estimate)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "change_driver.h"
#include "bmap/xfs_bmap.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "alloc/xfs_alloc.h"
#include "files/xfs_exchmaps.h"
#include "alloc/xfs_extfree.h"
#include "format/xfs_group.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "metadir/xfs_metadir.h"
#include "format/xfs_mount.h"
#include "attr/xfs_parent.h"
#include "attr/xfs_attr.h"
#include "format/xfs_attr_format.h"
#include "dir/xfs_dir.h"
#include "buffers/xfs_devices.h"
#include "quota/xfs_quota.h"
#include "rt/xfs_rtbitmap.h"
#include "rt/xfs_rtginode.h"
#include "format/xfs_rtgroup.h"
#include "bmap/xfs_symlink.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"
#include "base/xfs_util.h"

namespace change_driver {
namespace {

uint64_t num64(const std::string &s) { return strtoull(s.c_str(), nullptr, 0); }

int metadir_setup();

// A group file loaded into its slot: through "rtgroups" when the tree is in
// use (XFS_CHANGE_METADIR), else through the superblock.
int load_rt_inode(xfs_trans *tp, xfs_rtgroup *rtg, int type) {
    if (rtg->rtg_inodes[type]) return 0;
    if (getenv("XFS_CHANGE_METADIR")) {
        int error = metadir_setup();
        if (!error && !mp->m_rtdirip) error = xfs_rtginode_load_parent(tp);
        if (error) return error;
    }
    return xfslib_rtginode_load(rtg, type, tp);
}

xfs_rtgroup *rtgroup0() {
    if (!mp->m_sb.sb_rgcount) return nullptr;
    xfs_group *xg = xfs_group_get(mp, 0, xg_type_rtg);
    if (xg) xfs_group_put(xg);  // the mount holds it for the whole run
    return reinterpret_cast<xfs_rtgroup *>(xg);
}

// Both files of the group, loaded once.
int rt_inodes(xfs_trans *tp, xfs_rtgroup *rtg) {
    for (int type = 0; type < xfs_rtginode_max; type++) {
        if (rtg->rtg_inodes[type]) continue;
        int error = xfslib_rtginode_load(rtg, type, tp);
        if (error) return error;
    }
    return 0;
}

int with_empty_trans(int (*fn)(xfs_trans *, xfs_rtgroup *, void *), void *priv) {
    xfs_rtgroup *rtg = rtgroup0();
    if (!rtg) return -ENODEV;
    xfs_trans *tp;
    int error = xfslib_trans_alloc_empty(mp, &tp);
    if (error) return error;
    error = rt_inodes(tp, rtg);
    if (!error) error = fn(tp, rtg, priv);
    xfslib_trans_cancel(tp);
    return error;
}

int print_free(xfs_rtgroup *, xfs_trans *, const xfs_rtalloc_rec *rec, void *priv) {
    printf("rtfree %llu %llu\n", (unsigned long long)rec->ar_startext, (unsigned long long)rec->ar_extcount);
    *static_cast<uint64_t *>(priv) += rec->ar_extcount;
    return 0;
}

int cmd_rt_free() {
    uint64_t total = 0;
    int error = with_empty_trans(
        [](xfs_trans *tp, xfs_rtgroup *rtg, void *priv) { return xfs_rtfree_query_all(rtg, tp, print_free, priv); },
        &total);
    if (error) return fail("rt-free", error);
    printf("frextents %llu sb %llu\n", (unsigned long long)total, (unsigned long long)mp->m_sb.sb_frextents);
    return 0;
}

int cmd_rt_summary() {
    int error = with_empty_trans(
        [](xfs_trans *tp, xfs_rtgroup *rtg, void *) {
            xfs_rtbitmap_ctx args;
            xfs_rtbitmap_ctx_init(&args, rtg, tp);
            int err = 0;
            for (uint32_t log = 0; log < mp->m_rsumlevels && !err; log++)
                for (uint64_t bb = 0; bb < mp->m_sb.sb_rbmblocks && !err; bb++) {
                    uint32_t sum;
                    err = xfs_rtsummary_get(&args, int(log), bb, &sum);
                    if (!err && sum) printf("rtsum %u %llu %u\n", log, (unsigned long long)bb, sum);
                }
            xfs_rtbuf_release_cached(&args);
            return err;
        },
        nullptr);
    return error ? fail("rt-summary", error) : 0;
}

int cmd_rt_load(const std::vector<std::string> &a) {
    int type = int(num(a[1]));
    xfs_rtgroup *rtg = rtgroup0();
    if (!rtg) return fail("rt-load", -ENODEV);
    xfs_trans *tp;
    int error = xfslib_trans_alloc_empty(mp, &tp);
    if (error) return fail("rt-load", error);
    error = xfslib_rtginode_load(rtg, type, tp);
    xfslib_trans_cancel(tp);
    if (error) return fail("rt-load", error);
    printf("rt-load %llu\n", (unsigned long long)(rtg->rtg_inodes[type] ? rtg->rtg_inodes[type]->i_ino : 0));
    return 0;
}

int cmd_rt_fill(const std::vector<std::string> &a) {
    xfs_rtgroup *rtg = rtgroup0();
    if (!rtg) return fail("rt-fill", -ENODEV);
    int type = int(num(a[1]));
    uint64_t start = num64(a[2]), end = num64(a[3]);
    xfs_trans *tp;
    int error = xfslib_trans_alloc_empty(mp, &tp);
    if (error) return fail("rt-fill", error);
    error = load_rt_inode(tp, rtg, type);
    xfslib_trans_cancel(tp);
    if (error) return fail("rt-fill", error);
    std::vector<uint8_t> data;
    if (a[4] == "ones" && end > start) data.assign(size_t(end - start) * mp->m_blockwsize * 4, 0xFF);
    error = xfs_rtfile_alloc_and_fill(rtg, type, start, end, data.empty() ? nullptr : data.data());
    if (error) return fail("rt-fill", error);
    printf("rt-fill ok\n");
    return 0;
}

int cmd_rt_word(const std::vector<std::string> &a) {
    xfs_rtgroup *rtg = rtgroup0();
    if (!rtg) return fail("rt-word", -ENODEV);
    int type = int(num(a[1]));
    xfs_trans *tp;
    int error = xfslib_trans_alloc_empty(mp, &tp);
    if (error) return fail("rt-word", error);
    error = load_rt_inode(tp, rtg, type);
    xfs_rtbitmap_ctx args;
    xfs_rtbitmap_ctx_init(&args, rtg, tp);
    uint32_t index = num(a[3]);
    if (!error && index >= mp->m_blockwsize) error = -EINVAL;
    if (!error) error = xfs_rtbuf_get(&args, num64(a[2]), type == 1);
    uint32_t value = 0;
    if (!error) value = xfs_rtbuf_word_get(mp, type == 1 ? args.sumbp : args.rbmbp, index);
    xfs_rtbuf_release_cached(&args);
    xfslib_trans_cancel(tp);
    if (error) return fail("rt-word", error);
    printf("rt-word 0x%x\n", value);
    return 0;
}

// Marks [start, start + len) in use: the free run around it loses its
// summary count and the pieces left on either side gain theirs.
int mark_used(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t len) {
    uint64_t end = start + len - 1, pre, post;
    int error = xfs_rtbitmap_find_run_start(args, start, &pre);
    if (!error) error = xfs_rtbitmap_find_run_end(args, end, args->rtg->rtg_extents - 1, &post);
    if (!error)
        error = xfs_rtsummary_add(args, xfs_high_bit64(post - pre + 1), xfs_rtx_to_rbmblock(mp, pre), -1);
    if (!error) error = xfs_rtbitmap_set_range(args, start, len, 0);
    if (!error && pre < start)
        error = xfs_rtsummary_add(args, xfs_high_bit64(start - pre), xfs_rtx_to_rbmblock(mp, pre), 1);
    if (!error && post > end)
        error = xfs_rtsummary_add(args, xfs_high_bit64(post - end), xfs_rtx_to_rbmblock(mp, end + 1), 1);
    return error;
}

int cmd_rt_alloc(const std::vector<std::string> &a) {
    xfs_rtgroup *rtg = rtgroup0();
    if (!rtg) return fail("rt-alloc", -ENODEV);
    uint64_t off = num64(a[2]), rtx = num64(a[3]), len = num64(a[4]);
    if (len == 0 || rtx >= rtg->rtg_extents || len > rtg->rtg_extents - rtx) return fail("rt-alloc", -EINVAL);
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, num64(a[1]), 0, &ip);
    if (error) return fail("rt-alloc get", error);
    if (!(ip->i_diflags & xfs_diflag_realtime)) {
        xfslib_inode_release(ip);
        return fail("rt-alloc", -EINVAL);
    }
    xfs_trans *tp;
    error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_write, 2 * mp->m_bm_maxlevels[0] + 8,
                                     uint32_t(len * mp->m_sb.sb_rextsize), false, &tp);
    if (error) {
        xfslib_inode_release(ip);
        return fail("rt-alloc trans", error);
    }
    bool is_free = false;
    // The file range must be a hole, checked before anything changes.
    xfs_bmbt_irec hole;
    int nmap = 1;
    error = xfslib_bmapi_read(ip, off, len * mp->m_sb.sb_rextsize, &hole, &nmap, 0);
    if (!error && (nmap != 1 || hole.br_startblock != holestartblock ||
                   hole.br_blockcount != len * mp->m_sb.sb_rextsize))
        error = -EEXIST;
    if (!error) error = rt_inodes(tp, rtg);
    if (!error) error = xfs_rtfree_range_is_free(rtg, tp, rtx, len, &is_free);
    if (!error && !is_free) error = -EEXIST;
    if (!error) error = xfs_iext_count_upgrade(tp, ip, xfs_data_fork, 1);
    if (error) {
        xfslib_trans_cancel(tp);
        xfslib_inode_release(ip);
        return fail("rt-alloc", error);
    }
    xfs_rtgroup_trans_join(tp, rtg, xfs_rtglock_bitmap);
    xfs_rtbitmap_ctx args;
    xfs_rtbitmap_ctx_init(&args, rtg, tp);
    error = mark_used(&args, rtx, len);
    xfs_rtbuf_release_cached(&args);
    if (!error) {
        xfslib_trans_mod_sb(tp, xfs_trans_sb_frextents, -int64_t(len));
        uint64_t rext = mp->m_sb.sb_rextsize;
        error = xfslib_bmapi_remap(tp, ip, off, len * rext, rtx * rext, 0);
    }
    if (!error && int64_t((off + len * mp->m_sb.sb_rextsize) * mp->m_sb.sb_blocksize) > ip->i_disk_size) {
        ip->i_disk_size = int64_t((off + len * mp->m_sb.sb_rextsize) * mp->m_sb.sb_blocksize);
        xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    }
    if (error) {
        xfslib_trans_cancel(tp);
    } else {
        error = xfslib_trans_commit(tp);
    }
    xfslib_inode_release(ip);
    if (error) return fail("rt-alloc", error);
    printf("rt-alloc ok\n");
    return 0;
}

int cmd_rt_dfree(const std::vector<std::string> &a) {
    xfs_trans *tp;
    int error = xfslib_trans_alloc_rollable(mp, 0, &tp);
    if (error) return fail("rt-dfree", error);
    error = xfs_queue_extent_free(tp, num64(a[1]), uint32_t(num64(a[2])), nullptr, 0, xfs_free_extent_realtime);
    if (error) {
        xfslib_trans_cancel(tp);
        return fail("rt-dfree", error);
    }
    error = xfslib_trans_commit(tp);
    if (error) return fail("rt-dfree", error);
    printf("rt-dfree ok\n");
    return 0;
}

// ---- symbolic links -------------------------------------------------------------------------

int cmd_symlink(const std::vector<std::string> &a) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, num64(a[1]), 0, &ip);
    if (error) return fail("symlink get", error);
    const std::string &target = a[2];
    if (!xfs_mode_is_lnk(ip->i_mode)) {
        xfslib_inode_release(ip);
        return fail("symlink", -EINVAL);
    }
    uint64_t blocks = uint64_t(xfs_symlink_blocks(mp, int(target.size())));
    xfs_trans *tp;
    error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_symlink, uint32_t(blocks) + 2 * mp->m_bm_maxlevels[0] + 8,
                                     0, false, &tp);
    if (error) {
        xfslib_inode_release(ip);
        return fail("symlink trans", error);
    }
    // The old target's blocks go first; an inline one is replaced in place.
    if (ip->i_df.if_format != xfs_dinode_fmt_local) error = xfs_symlink_remote_truncate(tp, ip);
    if (!error)
        error = xfs_symlink_write_target(tp, ip, ip->i_ino, target.c_str(), int(target.size()), blocks,
                                         tp->t_blk_res - tp->t_blk_res_used);
    if (!error) xfslib_trans_set_inode_times(tp, ip, xfs_ichgtime_chg);
    bool local = ip->i_df.if_format == xfs_dinode_fmt_local;
    if (error) {
        xfslib_trans_cancel(tp);
    } else {
        error = xfslib_trans_commit(tp);
    }
    xfslib_inode_release(ip);
    if (error) return fail("symlink", error);
    printf("symlink %s\n", local ? "local" : "remote");
    return 0;
}

int cmd_readlink(const std::vector<std::string> &a) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, num64(a[1]), 0, &ip);
    if (error) return fail("readlink get", error);
    std::string out;
    if (ip->i_df.if_format == xfs_dinode_fmt_local) {
        out.assign(static_cast<const char *>(ip->i_df.if_data), size_t(ip->i_df.if_bytes));
    } else {
        std::vector<char> buf(xfs_symlink_maxlen + 1);
        error = xfs_symlink_remote_read(ip, buf.data());
        if (!error) out = buf.data();
    }
    xfslib_inode_release(ip);
    if (error) return fail("readlink", error);
    printf("readlink %s\n", out.c_str());
    return 0;
}

// The first block of an inline target moved out, its header naming the
// owner given (the file that will receive the block by an exchange).
void symlink_block_fill(xfs_trans *tp, xfs_buf *bp, xfs_inode *ip, xfs_ifork *ifp, void *priv) {
    uint64_t owner = *static_cast<uint64_t *>(priv);
    uint32_t n = uint32_t(ifp->if_bytes);
    bp->b_ops = &xfs_symlink_buf_ops;
    int h = xfs_symlink_hdr_set(ip->i_mount, owner, 0, n, bp);
    memcpy(static_cast<uint8_t *>(bp->b_addr) + h, ifp->if_data, n);
    xfslib_trans_log_buf(tp, bp, 0, unsigned(h) + n - 1);
}

int cmd_symlink_out(const std::vector<std::string> &a) {
    xfs_inode *ip;
    int error = xfs_iget(mp, nullptr, num64(a[1]), 0, &ip);
    if (error) return fail("symlink-out get", error);
    xfs_trans *tp;
    error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_symlink, 1 + 2 * mp->m_bm_maxlevels[0] + 8, 0, false, &tp);
    if (error) {
        xfslib_inode_release(ip);
        return fail("symlink-out trans", error);
    }
    int logflags = 0;
    uint64_t owner = num64(a[2]);
    if (!xfs_mode_is_lnk(ip->i_mode) || ip->i_df.if_format != xfs_dinode_fmt_local) error = -EINVAL;
    if (!error)
        error = xfs_bmap_local_fork_to_extents(tp, ip, 1, &logflags, xfs_data_fork, symlink_block_fill, &owner);
    if (!error) xfslib_trans_log_inode(tp, ip, unsigned(logflags) | xfs_ilog_core);
    if (error) xfslib_trans_cancel(tp);
    else error = xfslib_trans_commit(tp);
    xfslib_inode_release(ip);
    if (error) return fail("symlink-out", error);
    printf("symlink-out ok\n");
    return 0;
}

// ---- exchanges ---------------------------------------------------------------------------------

int cmd_exchange(const std::vector<std::string> &a) {
    xfs_inode *ip1, *ip2;
    int error = xfs_iget(mp, nullptr, num64(a[1]), 0, &ip1);
    if (error) return fail("exchange get", error);
    if ((error = xfs_iget(mp, nullptr, num64(a[2]), 0, &ip2))) {
        xfslib_inode_release(ip1);
        return fail("exchange get", error);
    }
    xfs_exchmaps_req req{};
    req.ip1 = ip1;
    req.ip2 = ip2;
    req.startoff1 = num64(a[3]);
    req.startoff2 = num64(a[4]);
    req.blockcount = num64(a[5]);
    req.flags = num64(a[6]) & xfs_exchmaps_params;
    int whichfork = (req.flags & xfs_exchmaps_attr_fork) ? xfs_attr_fork : xfs_data_fork;
    error = xfs_exchmaps_check_forks(mp, &req);
    if (!error) error = xfslib_iread_extents(nullptr, ip1, whichfork);
    if (!error) error = xfslib_iread_extents(nullptr, ip2, whichfork);
    if (!error) error = xfs_exchmaps_estimate(&req);
    xfs_trans *tp = nullptr;
    if (!error) error = xfslib_trans_alloc(mp, &mp->m_resv.tr_write, uint32_t(req.resblks) + 8, 0, 0, &tp);
    if (!error) {
        xfslib_trans_join_inode(tp, ip1, 0);
        if (ip2 != ip1) xfslib_trans_join_inode(tp, ip2, 0);
        xfs_exchmaps_queue(tp, &req);
        error = xfslib_trans_commit(tp);
    }
    xfslib_inode_release(ip2);
    xfslib_inode_release(ip1);
    if (error) return fail("exchange", error);
    printf("exchange %llu steps %llu\n", (unsigned long long)req.nr_exchanges, (unsigned long long)req.resblks);
    return 0;
}

// ---- quota blocks ------------------------------------------------------------------------------

int cmd_dquots(const std::vector<std::string> &a) {
    uint8_t type = a[1] == "u" ? xfs_dqtype_user : a[1] == "g" ? xfs_dqtype_group : xfs_dqtype_proj;
    xfs_trans *tp;
    int error = xfslib_trans_alloc_empty(mp, &tp);
    if (error) return fail("dquots", error);
    xfs_inode *ip;
    error = xfslib_dqinode_load(tp, nullptr, type, &ip);
    uint64_t blocks = 0;
    if (!error) {
        uint64_t end;
        error = xfslib_bmap_last_offset(ip, &end, xfs_data_fork);
        for (uint64_t off = 0; !error && off < end;) {
            xfs_bmbt_irec m;
            int n = 1;
            if ((error = xfslib_bmapi_read(ip, off, end - off, &m, &n, 0))) break;
            for (uint64_t i = 0; xfs_bmap_is_real_extent(&m) && i < m.br_blockcount && !error; i++) {
                xfs_buf_map map{xfs_fsb_to_daddr(mp, m.br_startblock + i), 1u << mp->m_blkbb_log};
                xfs_buf *bp;
                if ((error = xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &map, 1, 0, &bp,
                                                       &xfs_dquot_buf_ops)))
                    break;
                blocks++;
                const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
                for (uint32_t r = 0; r < xfs_calc_dquots_per_chunk(map.bm_len); r++) {
                    const uint8_t *d = b + size_t(r) * xfs_dqblk_size;
                    uint64_t bc = get_be64(d + xfs_dq_bcount_off), ic = get_be64(d + xfs_dq_icount_off),
                             rc = get_be64(d + xfs_dq_rtbcount_off);
                    if (bc || ic || rc)
                        printf("dquot %u %llu %llu %llu\n", get_be32(d + xfs_dq_id_off), (unsigned long long)bc,
                               (unsigned long long)ic, (unsigned long long)rc);
                }
                xfslib_trans_release_buf(tp, bp);
            }
            off = m.br_startoff + m.br_blockcount;
        }
        xfslib_inode_release(ip);
    }
    xfslib_trans_cancel(tp);
    if (error) return fail("dquots", error);
    printf("dquots %llu blocks\n", (unsigned long long)blocks);
    return 0;
}

// ---- the metadata directory tree -----------------------------------------------------------

int metadir_setup() {
    const char *root = getenv("XFS_CHANGE_METADIR");
    if (!root) return -EOPNOTSUPP;
    if (mp->m_metadirip) return 0;
    mp->m_features |= xfs_feat_metadir;
    // What a mount of such a filesystem derives from the feature: realtime
    // bitmap and summary blocks start with a 48-byte header.
    mp->m_blockwsize = (mp->m_sb.sb_blocksize - 48) / 4;
    mp->m_rbmblock_bits = mp->m_blockwsize * 32;
    return xfs_metafile_iget_own_trans(mp, num64(root), 1, &mp->m_metadirip) == 0
               ? 0
               : xfs_iget(mp, nullptr, num64(root), 0, &mp->m_metadirip);
}

int print_ino(const char *what, int error, xfs_inode *ip) {
    if (error) return fail(what, error);
    printf("%s %llu\n", what, (unsigned long long)ip->i_ino);
    xfslib_inode_release(ip);
    return 0;
}

int cmd_metadir(const std::vector<std::string> &a) {
    int error = metadir_setup();
    if (error) return fail(a[0].c_str(), error);
    const std::string &c = a[0];
    if (c == "rt-mkdir-parent") {
        error = xfs_rtginode_mkdir_parent(mp);
        return error ? fail("rt-mkdir-parent", error) : (printf("rtgroups %llu\n",
                       (unsigned long long)mp->m_rtdirip->i_ino), 0);
    }
    if (c == "rt-create" || c == "rt-mload") {
        xfs_rtgroup *rtg = rtgroup0();
        xfs_trans *tp;
        if (!rtg) return fail(c.c_str(), -ENODEV);
        int type = int(num(a[1]));
        error = xfslib_trans_alloc_empty(mp, &tp);
        if (!error) {
            if (!mp->m_rtdirip) error = xfs_rtginode_load_parent(tp);
            if (!error && c == "rt-mload") error = xfslib_rtginode_load(rtg, type, tp);
            xfslib_trans_cancel(tp);
        }
        if (!error && c == "rt-create") error = xfs_rtginode_create(rtg, type, true);
        if (error) return fail(c.c_str(), error);
        printf("%s %llu\n", c.c_str(), (unsigned long long)rtg->rtg_inodes[type]->i_ino);
        return 0;
    }
    // The library keeps no inode cache: the root must be the mount's own
    // record, or changes through two records of one inode would overwrite
    // each other.
    xfs_inode *dp = nullptr;
    if (num64(a[1]) == mp->m_metadirip->i_ino) {
        dp = mp->m_metadirip;
        dp->i_count++;
    } else if (num64(a[1]) == (mp->m_rtdirip ? mp->m_rtdirip->i_ino : 0)) {
        dp = mp->m_rtdirip;
        dp->i_count++;
    } else if ((error = xfs_iget(mp, nullptr, num64(a[1]), 0, &dp))) {
        return fail(c.c_str(), error);
    }
    xfs_inode *ip = nullptr;
    if (c == "metadir-mkdir") {
        error = xfs_metadir_mkdir(dp, a[2].c_str(), &ip);
    } else if (c == "metadir-create") {
        xfs_metadir_update upd{};
        upd.dp = dp;
        upd.path = a[2].c_str();
        upd.metafile_type = uint8_t(num(a[3]));
        error = xfs_metadir_start_create(&upd);
        if (!error) {
            error = xfs_metadir_create(&upd, xfs_ifreg);
            if (error) xfs_metadir_cancel(&upd, error);
            else error = xfs_metadir_commit(&upd);
        }
        ip = upd.ip;
        if (error && ip) {
            xfslib_inode_release(ip);
            ip = nullptr;
        }
    } else if (c == "metadir-link") {
        xfs_metadir_update upd{};
        upd.dp = dp;
        upd.path = a[2].c_str();
        if (!(error = xfs_iget(mp, nullptr, num64(a[3]), 0, &upd.ip))) {
            error = xfs_metadir_start_link(&upd);
            if (!error) {
                error = xfs_metadir_link(&upd);
                if (error) xfs_metadir_cancel(&upd, error);
                else error = xfs_metadir_commit(&upd);
            }
            ip = upd.ip;
            if (error) {
                xfslib_inode_release(ip);
                ip = nullptr;
            }
        }
    } else if (c == "metadir-load" || c == "dq-load") {
        xfs_trans *tp;
        if (!(error = xfslib_trans_alloc_empty(mp, &tp))) {
            if (c == "metadir-load")
                error = xfs_metadir_load(tp, dp, a[2].c_str(), uint8_t(num(a[3])), &ip);
            else
                error = xfslib_dqinode_load(tp, dp, a[2] == "u" ? xfs_dqtype_user : a[2] == "g" ? xfs_dqtype_group
                                                                                            : xfs_dqtype_proj, &ip);
            xfslib_trans_cancel(tp);
        }
    } else if (c == "dq-create") {
        error = xfs_dqinode_metadir_create(dp, a[2] == "u" ? xfs_dqtype_user : a[2] == "g" ? xfs_dqtype_group
                                                                                         : xfs_dqtype_proj, &ip);
    }
    xfslib_inode_release(dp);
    return print_ino(c.c_str(), error, ip);
}

// ---- parent pointers ------------------------------------------------------------------------------

int get(const std::string &s, xfs_inode **ipp) { return xfs_iget(mp, nullptr, num64(s), 0, ipp); }

xfs_entry_name entry(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), int(s.size()), 0};
}

int print_pptr(xfs_trans *, xfs_inode *, unsigned flags, const uint8_t *name, int namelen, const void *value,
               int valuelen, void *) {
    if (!(flags & xfs_attr_parent)) return 0;
    uint64_t ino;
    uint32_t gen;
    int error = xfs_parent_from_attr(mp, flags & ~unsigned(xfs_attr_local), name, namelen, value, valuelen, &ino,
                                     &gen);
    if (error) return error;
    printf("pptr %.*s %llu %u 0x%x\n", namelen, reinterpret_cast<const char *>(name), (unsigned long long)ino, gen,
           xfs_parent_hash_from_attr(mp, name, namelen, value, valuelen));
    return 0;
}

int cmd_pptr(const std::vector<std::string> &a) {
    if (!getenv("XFS_CHANGE_PARENT")) return fail(a[0].c_str(), -EOPNOTSUPP);
    mp->m_features |= xfs_feat_parent;
    const std::string &c = a[0];
    xfs_inode *child, *dp = nullptr, *dp2 = nullptr;
    int error = get(a[1], &child);
    if (error) return fail(c.c_str(), error);
    if (c != "pptr-list") error = get(a[2], &dp);
    if (!error && c == "pptr-replace") error = get(a[4], &dp2);
    // The names point into the arguments, which outlive the queued work.
    static const std::string none;
    xfs_entry_name name = entry(a.size() > 3 ? a[3] : none), name2 = entry(a.size() > 5 ? a[5] : none);
    xfs_da_op_args scratch{};
    xfs_parent_rec rec;
    if (dp) xfs_parent_rec_init(&rec, dp->i_ino, dp->i_generation);
    if (error) {
    } else if (c == "pptr-list") {
        xfs_trans *tp;
        if (!(error = xfslib_trans_alloc_empty(mp, &tp))) {
            error = xfs_attr_walk(tp, child, print_pptr, nullptr);
            xfslib_trans_cancel(tp);
        }
    } else if (c == "pptr-get") {
        xfs_trans *tp;
        if (!(error = xfslib_trans_alloc_empty(mp, &tp))) {
            error = xfs_parent_lookup(tp, child, &name, &rec, &scratch);
            xfslib_trans_cancel(tp);
        }
        if (!error) printf("pptr found\n");
    } else if (c == "pptr-set" || c == "pptr-unset") {
        error = c == "pptr-set" ? xfs_parent_set(child, child->i_ino, &name, &rec, &scratch)
                                : xfs_parent_unset(child, child->i_ino, &name, &rec, &scratch);
        if (!error) printf("pptr ok\n");
    } else {
        auto *pp = static_cast<xfs_parent_args *>(xfs_item_cache_zalloc(xfs_parent_args_cache, 0));
        xfs_trans *tp;
        error = xfslib_trans_alloc(mp, &mp->m_resv.tr_attrsetm, 2 * mp->m_bm_maxlevels[1] + 16, 0, 0, &tp);
        if (!error) {
            xfslib_trans_join_inode(tp, child, 0);
            if (c == "pptr-add") error = xfs_parent_addname(tp, pp, dp, &name, child);
            else if (c == "pptr-remove") error = xfs_parent_removename(tp, pp, dp, &name, child);
            else error = xfs_parent_replacename(tp, pp, dp, &name, dp2, &name2, child);
            if (error) xfslib_trans_cancel(tp);
            else error = xfslib_trans_commit(tp);
        }
        xfs_item_cache_free(xfs_parent_args_cache, pp);
        if (!error) printf("pptr ok\n");
    }
    free(scratch.value != &rec ? scratch.value : nullptr);
    if (dp2) xfslib_inode_release(dp2);
    if (dp) xfslib_inode_release(dp);
    xfslib_inode_release(child);
    return error ? fail(c.c_str(), error) : 0;
}

}  // namespace

int run_space_command(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    auto need = [&](size_t n) { return a.size() >= n; };
    if (c == "rt-free") return cmd_rt_free();
    if (c == "rt-summary") return cmd_rt_summary();
    if (c == "rt-load") return need(2) ? cmd_rt_load(a) : 1;
    if (c == "rt-alloc") return need(5) ? cmd_rt_alloc(a) : 1;
    if (c == "rt-fill") return need(5) ? cmd_rt_fill(a) : 1;
    if (c == "rt-word") return need(4) ? cmd_rt_word(a) : 1;
    if (c == "rt-dfree") return need(3) ? cmd_rt_dfree(a) : 1;
    if (c == "dquots") return need(2) ? cmd_dquots(a) : 1;
    if (c == "rt-mkdir-parent") return cmd_metadir(a);
    if ((c == "rt-create" || c == "rt-mload") && need(2)) return cmd_metadir(a);
    if ((c == "metadir-mkdir" || c == "dq-create" || c == "dq-load") && need(3)) return cmd_metadir(a);
    if ((c == "metadir-create" || c == "metadir-link" || c == "metadir-load") && need(4)) return cmd_metadir(a);
    if (c == "pptr-list" && need(2)) return cmd_pptr(a);
    if ((c == "pptr-add" || c == "pptr-remove" || c == "pptr-get" || c == "pptr-set" || c == "pptr-unset") && need(4))
        return cmd_pptr(a);
    if (c == "pptr-replace" && need(6)) return cmd_pptr(a);
    if (c == "symlink") return need(3) ? cmd_symlink(a) : 1;
    if (c == "symlink-out") return need(3) ? cmd_symlink_out(a) : 1;
    if (c == "exchange") return need(7) ? cmd_exchange(a) : 1;
    if (c == "readlink") return need(2) ? cmd_readlink(a) : 1;
    return -1;
}

}  // namespace change_driver
