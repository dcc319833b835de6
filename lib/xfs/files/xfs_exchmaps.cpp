// File-mapping exchange as deferred work: the intent and its cache, the
// pair search (with the written-only and realtime-extent rules), one
// exchange per step queued as unmap and map work on both files, sizes,
// reflink flags, the estimate of blocks, extent counts and reservation,
// and the conversions back to in-inode form that finish an exchange
// (single attribute leaves, single-block directories and symlinks).
// Every mapping read is checked (one mapping, starting where asked, never
// delayed) before it is exchanged.
#include "xfs_exchmaps.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "attr/xfs_attr.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "bmap/xfs_bmap_btree.h"
#include "bmap/xfs_symlink.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "dir/xfs_dir_priv.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_da_format.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Intents are taken from this cache by xfs_exchmaps_make_intent and go back to it in
// exchmaps_cancel or at the end of xfs_exchmaps_estimate. The cache must therefore exist before a
// request is queued or estimated, and may go only once no intent is left.
static xfs_item_cache *exchmaps_intent_cache;

int xfs_exchmaps_create_cache() {
    exchmaps_intent_cache =
        xfs_item_cache_create("xfs_exchmaps_intent", sizeof(xfs_exchmaps_intent), 0, 0, nullptr);
    return exchmaps_intent_cache ? 0 : -ENOMEM;
}

// The null test and the reset to null let this run after a failed create, or twice in a row.
void xfs_exchmaps_destroy_cache() {
    if (exchmaps_intent_cache) xfs_item_cache_destroy(exchmaps_intent_cache);
    exchmaps_intent_cache = nullptr;
}

static int whichfork_of(const xfs_exchmaps_intent *xmi) {
    return (xmi->xmi_flags & xfs_exchmaps_attr_fork) ? xfs_attr_fork : xfs_data_fork;
}

static uint32_t bmap_flags_of(const xfs_exchmaps_intent *xmi) {
    return (xmi->xmi_flags & xfs_exchmaps_attr_fork) ? xfs_bmapi_attrfork : 0;
}

static bool is_realtime(const xfs_inode *ip) { return ip->i_diflags & xfs_diflag_realtime; }

static bool has_reflink(const xfs_inode *ip) { return ip->i_diflags2 & xfs_diflag2_reflink; }

static void join(xfs_trans *tp, xfs_inode *ip) {
    // The inodes may have left the transaction at a roll of the chain.
    if (!ip->i_itemp) xfslib_trans_join_inode(tp, ip, 0);
}

// Joins first, since an inode can be logged only in a transaction it belongs to, and a later step
// of the chain may run in a transaction that does not hold it yet.
static void log_core(xfs_trans *tp, xfs_inode *ip) {
    join(tp, ip);
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
}

// ---- checks and the intent -------------------------------------------------------------

// The owner a version 5 attribute block names: a leaf or node block in
// its head, each block of a remote value in its own header. -EFSCORRUPTED
// for a block that is none of them.
static int attr_block_owner(const uint8_t *block, uint64_t *owner) {
    // A remote value block has a 32-bit magic at its very start and its own header layout: four
    // 32-bit fields and a 16-byte uuid put the owner at byte 32. It is tested first because the
    // leaf and node test below reads a different head.
    if (get_be32(block) == xfs_attr3_rmt_magic) {
        *owner = get_be64(block + 32);
        return 0;
    }
    uint16_t magic = xfs_da_block_magic(block);
    if (magic != xfs_attr3_leaf_magic && magic != xfs_da3_node_magic) return -EFSCORRUPTED;
    *owner = get_be64(block + xfs_da_owner_off);
    return 0;
}

// Whether every attribute block of ip's file blocks off..off+count names
// `owner`, the inode that receives them (-EINVAL when one does not).
static int attr_blocks_name(xfs_inode *ip, uint64_t off, uint64_t count, uint64_t owner) {
    xfs_mount *mp = ip->i_mount;
    // The extent list is loaded first, then walked mapping by mapping. For blocks 0 to 4 with a
    // real mapping of 3 blocks and a hole of 2, three buffers are read, off becomes 3, the hole
    // reads nothing, and off becomes 5 and ends the walk.
    int error = xfslib_iread_extents(nullptr, ip, xfs_attr_fork);
    for (uint64_t end = off + count; !error && off < end;) {
        xfs_bmbt_irec m;
        int n = 1;
        if ((error = xfslib_bmapi_read(ip, off, end - off, &m, &n, xfs_bmapi_attrfork))) break;
        if (n != 1) return -EFSCORRUPTED;
        // A hole fails the first condition and is passed over, as it holds no block that could
        // name an owner. A break in here leaves only this inner loop; the outer loop then stops on
        // the error.
        for (uint64_t b = 0; xfs_bmap_is_real_extent(&m) && !error && b < m.br_blockcount; b++) {
            // The buffer length is given in 512-byte units: with 4096-byte blocks m_blkbb_log is
            // 3, so one block is 8 units.
            xfs_buf_map map{xfs_fsb_to_daddr(mp, m.br_startblock + b), uint32_t(1) << mp->m_blkbb_log};
            xfs_buf *bp;
            if ((error = xfslib_buf_read_map(mp->m_ddev_targp, &map, 1, 0, &bp, nullptr))) break;
            uint64_t named;
            error = attr_block_owner(static_cast<const uint8_t *>(bp->b_addr), &named);
            xfslib_buf_release(bp);
            // The name is compared only when it was read, because a block of unknown kind leaves
            // it unset.
            if (!error && named != owner) error = -EINVAL;
        }
        off = m.br_startoff + m.br_blockcount;
    }
    return error;
}

int xfs_exchmaps_check_forks(xfs_mount *mp, const xfs_exchmaps_req *req) {
    int whichfork = (req->flags & xfs_exchmaps_attr_fork) ? xfs_attr_fork : xfs_data_fork;
    // A fork offset of zero means the inode has no attribute fork, so there is nothing to exchange
    // on that side.
    if (whichfork == xfs_attr_fork && (!req->ip1->i_forkoff || !req->ip2->i_forkoff)) return -EINVAL;
    xfs_ifork *ifp1 = xfs_inode_fork(req->ip1, whichfork), *ifp2 = xfs_inode_fork(req->ip2, whichfork);
    if (!ifp1 || !ifp2) return -EINVAL;
    // A fork in local form keeps its data inside the inode and has no block mappings that could be
    // swapped.
    if (ifp1->if_format == xfs_dinode_fmt_local || ifp2->if_format == xfs_dinode_fmt_local) return -EINVAL;
    // Both ranges below the largest file offset, where they can be mapped.
    int error = xfs_file_blocks_check(mp, req->startoff1, req->blockcount);
    if (!error) error = xfs_file_blocks_check(mp, req->startoff2, req->blockcount);
    // Data forks are finished here, and so are attribute forks without checksums, whose older
    // block headers carry no owner to compare.
    if (error || whichfork != xfs_attr_fork || !xfs_has_crc(mp)) return error;
    // The exchange moves blocks, not what they say of themselves: each
    // attribute block must already name the file it moves to, as the
    // blocks a repair builds for a file do. A block naming its old owner
    // would make the receiving file's attributes unreadable.
    error = attr_blocks_name(req->ip1, req->startoff1, req->blockcount, req->ip2->i_ino);
    if (!error) error = attr_blocks_name(req->ip2, req->startoff2, req->blockcount, req->ip1->i_ino);
    return error;
}

// Rounds up to whole blocks: with 4096-byte blocks a size of 4096 gives 1, 4097 gives 2 and 0
// gives 0.
static uint64_t blocks_of_size(const xfs_mount *mp, int64_t size) {
    return (uint64_t(size) + mp->m_sb.sb_blocksize - 1) >> mp->m_sb.sb_blocklog;
}

// Builds the intent from the request without changing either inode, which is why the estimate can
// use it for a dry run. The caller owns the result until it is queued. For the attribute fork it
// returns early, leaving the sizes at -1 and the reflink bits unset, as both concern file data.
xfs_exchmaps_intent *xfs_exchmaps_make_intent(const xfs_exchmaps_req *req) {
    xfs_inode *ip1 = req->ip1, *ip2 = req->ip2;
    xfs_mount *mp = ip1->i_mount;
    auto *xmi = static_cast<xfs_exchmaps_intent *>(xfs_item_cache_zalloc(exchmaps_intent_cache, 0));
    list_init(&xmi->xmi_list);
    xmi->xmi_ip1 = ip1;
    xmi->xmi_ip2 = ip2;
    xmi->xmi_startoff1 = req->startoff1;
    xmi->xmi_startoff2 = req->startoff2;
    xmi->xmi_blockcount = req->blockcount;
    // A negative size means that no size is to be set; update_size and set_sizes both test for it.
    // Zero would not do, being a valid size for a file.
    xmi->xmi_isize1 = xmi->xmi_isize2 = -1;
    xmi->xmi_flags = req->flags & xfs_exchmaps_params;
    if (req->flags & xfs_exchmaps_attr_fork) {
        xmi->xmi_flags |= xfs_exchmaps_ino2_shortform;
        return xmi;
    }
    if (req->flags & xfs_exchmaps_set_sizes) {
        // The target sizes are crossed and saved now, because update_size changes i_disk_size
        // during the exchange and a later read could see a size already moved.
        xmi->xmi_isize1 = ip2->i_disk_size;
        xmi->xmi_isize2 = ip1->i_disk_size;
    }
    // A whole-file exchange with one reflinked side: the side that gave its
    // shared blocks away needs the flag no more.
    if (has_reflink(ip1) != has_reflink(ip2) && req->startoff1 == 0 && req->startoff2 == 0 &&
        req->blockcount == blocks_of_size(mp, ip1->i_disk_size) &&
        req->blockcount == blocks_of_size(mp, ip2->i_disk_size)) {
        // This must be decided before xfs_exchmaps_share_reflink_flag runs: after it both inodes
        // carry the flag, and the side that gives its shared blocks away can no longer be told
        // from the other.
        if (has_reflink(ip1)) xmi->xmi_flags |= xfs_exchmaps_clear_ino1_reflink;
        if (has_reflink(ip2)) xmi->xmi_flags |= xfs_exchmaps_clear_ino2_reflink;
    }
    // Only the second file is ever converted back to in-inode form, so its type alone decides
    // here.
    if (xfs_mode_is_lnk(ip2->i_mode) || xfs_mode_is_dir(ip2->i_mode)) xmi->xmi_flags |= xfs_exchmaps_ino2_shortform;
    return xmi;
}

// While the exchange is under way either file may map shared blocks, so the flag is given to the
// one lacking it before the first step. If only the first file is reflinked, the second gains it
// here, and a whole-file exchange takes it from the first in postop_work.
void xfs_exchmaps_share_reflink_flag(xfs_trans *tp, xfs_exchmaps_intent *xmi) {
    xfs_inode *ip1 = xmi->xmi_ip1, *ip2 = xmi->xmi_ip2;
    if (has_reflink(ip1) == has_reflink(ip2)) return;
    xfs_inode *lacking = has_reflink(ip1) ? ip2 : ip1;
    lacking->i_diflags2 |= xfs_diflag2_reflink;
    log_core(tp, lacking);
}

// The estimate measures extent counts against the large limit whenever the filesystem has the
// feature, so both inodes must be switched to large counts before mappings are moved. An inode
// that has the flag already is not logged again.
void xfs_exchmaps_set_large_extent_counts(xfs_trans *tp, xfs_exchmaps_intent *xmi) {
    if (!xfs_has(tp->t_mountp, xfs_feat_nrext64)) return;
    for (xfs_inode *ip : {xmi->xmi_ip1, xmi->xmi_ip2}) {
        if (ip->i_diflags2 & xfs_diflag2_nrext64) continue;
        ip->i_diflags2 |= xfs_diflag2_nrext64;
        log_core(tp, ip);
    }
}

void xfs_exchmaps_work_queue(xfs_trans *tp, xfs_exchmaps_intent *xmi) {
    xfs_defer_queue_item(tp, &xmi->xmi_list, &xfs_exchmaps_defer_type);
}

// An empty request queues nothing. Otherwise the deferred work takes over the intent and frees it
// when it finishes or is cancelled. The intent is made before the flags are shared, since it
// records which side was reflinked at the start.
void xfs_exchmaps_queue(xfs_trans *tp, xfs_exchmaps_req *req) {
    if (req->blockcount == 0) return;
    xfs_exchmaps_intent *xmi = xfs_exchmaps_make_intent(req);
    xfs_exchmaps_work_queue(tp, xmi);
    xfs_exchmaps_share_reflink_flag(tp, xmi);
    xfs_exchmaps_set_large_extent_counts(tp, xmi);
}

// ---- the pair search ---------------------------------------------------------------------

static void advance(xfs_exchmaps_intent *xmi, const xfs_bmbt_irec *irec) {
    // Both files move on by the same length. The count is unsigned, so the mapping must not be
    // longer than what is left; the reads keep to this by asking for no more than the remaining
    // blocks.
    xmi->xmi_startoff1 += irec->br_blockcount;
    xmi->xmi_startoff2 += irec->br_blockcount;
    xmi->xmi_blockcount -= irec->br_blockcount;
}

// One mapping of a file at an offset: exactly one, starting there, not
// delayed; anything else means the fork changed under the exchange.
static int read_one(xfs_inode *ip, uint64_t off, uint64_t len, uint32_t flags, xfs_bmbt_irec *irec) {
    int nimaps = 1;
    int error = xfslib_bmapi_read(ip, off, len, irec, &nimaps, flags);
    if (error) return error;
    if (nimaps != 1 || irec->br_startblock == delaystartblock || irec->br_startoff != off) return -EINVAL;
    return 0;
}

// With the written-only rule: true when the first file's mapping is to be
// skipped (it may first be cut to the realtime extent grid).
static bool skip_unwritten(xfs_exchmaps_intent *xmi, xfs_bmbt_irec *irec) {
    // Holes are skipped like unwritten mappings, as neither holds written data to give to the
    // second file.
    if (!xfs_bmap_is_real_extent(irec)) return true;
    if (irec->br_state == 0) return false;
    xfs_inode *ip1 = xmi->xmi_ip1;
    uint64_t a = ip1->i_mount->m_sb.sb_rextsize;
    if (!is_realtime(ip1) || whichfork_of(xmi) != xfs_data_fork || a <= 1) return true;
    // A realtime extent partly written and partly not must move whole.
    uint64_t off = irec->br_startoff;
    // With a = 4, a mapping at 6 of 10 blocks is cut to 2 so that it ends at 8, and is exchanged,
    // since the start of that realtime extent may be written. The next read starts on the grid at
    // 8, and its 8 blocks are skipped whole.
    if (off % a) {
        uint64_t next = (off / a + 1) * a;
        if (irec->br_blockcount > next - off) irec->br_blockcount = next - off;
        return false;
    }
    if (irec->br_blockcount % a == 0) return true;
    // From an aligned start with a = 4, 6 blocks are cut to 4 and skipped. The 2 left over are
    // read next, fall through to the final return and are exchanged, because the rest of their
    // extent may be written. The caller advances by the cut length, so the cut must stay in irec.
    if (irec->br_blockcount > a) {
        irec->br_blockcount -= irec->br_blockcount % a;
        return true;
    }
    return false;
}

int xfs_exchmaps_next_pair(xfs_exchmaps_intent *xmi, xfs_bmbt_irec *irec1, xfs_bmbt_irec *irec2,
                           xfs_exchmaps_adjacent *adj) {
    uint32_t flags = bmap_flags_of(xmi);
    // Success has two meanings: with blocks remaining, irec1 and irec2 hold the next pair; with a
    // count of zero the range ran out and the records are not to be used. Callers must test
    // xmi_blockcount to tell which.
    while (xmi->xmi_blockcount > 0) {
        int error = read_one(xmi->xmi_ip1, xmi->xmi_startoff1, xmi->xmi_blockcount, flags, irec1);
        if (error) return error;
        if ((xmi->xmi_flags & xfs_exchmaps_ino1_written) && skip_unwritten(xmi, irec1)) {
            advance(xmi, irec1);
            continue;
        }
        if ((error = read_one(xmi->xmi_ip2, xmi->xmi_startoff2, irec1->br_blockcount, flags, irec2))) return error;
        // The pair takes the shorter length. If the first file has 10 blocks here and the second
        // 4, both records become 4 blocks long and the other 6 are looked up again in the next
        // round.
        if (irec2->br_blockcount < irec1->br_blockcount) irec1->br_blockcount = irec2->br_blockcount;
        else irec2->br_blockcount = irec1->br_blockcount;
        // A hole facing real blocks counts as different too, so the blocks move across and the
        // hole takes their place.
        if (irec1->br_startblock != irec2->br_startblock) return 0;
        // The same blocks (or both holes): nothing to exchange, but two
        // mappings of one block in different states are corruption.
        if (irec1->br_state != irec2->br_state) {
            xfs_health_mark_bmap(xmi->xmi_ip1, whichfork_of(xmi));
            xfs_health_mark_bmap(xmi->xmi_ip2, whichfork_of(xmi));
            return -EFSCORRUPTED;
        }
        // These mappings stay where they are in both files, which makes them the left neighbours
        // of the pair found next. Only the estimate asks for them; the exchange itself passes
        // null.
        if (adj) {
            adj->left1 = *irec1;
            adj->left2 = *irec2;
        }
        advance(xmi, irec1);
    }
    return 0;
}

// ---- one step ---------------------------------------------------------------------------------

static void update_size(xfs_trans *tp, xfs_inode *ip, const xfs_bmbt_irec *imap, int64_t new_isize) {
    // Only grows the size, in step with the blocks mapped. With a target of 10000 and a size of
    // 4096, a mapping ending at byte 8192 sets 8192, and one ending at 12288 sets 10000. A smaller
    // target waits for set_sizes.
    if (new_isize < 0) return;
    xfs_mount *mp = ip->i_mount;
    int64_t end = int64_t((imap->br_startoff + imap->br_blockcount) << mp->m_sb.sb_blocklog);
    int64_t len = end < new_isize ? end : new_isize;
    if (len <= ip->i_disk_size) return;
    ip->i_disk_size = len;
    log_core(tp, ip);
}

static void exchange_pair(xfs_trans *tp, xfs_exchmaps_intent *xmi, xfs_bmbt_irec *irec1, xfs_bmbt_irec *irec2) {
    int whichfork = whichfork_of(xmi);
    xfs_bmap_queue_unmap(tp, xmi->xmi_ip1, whichfork, irec1);
    xfs_bmap_queue_unmap(tp, xmi->xmi_ip2, whichfork, irec2);
    // Mapping work of one entry is sorted by inode: without the barrier the
    // first file's new blocks would be mapped (and, with reverse mappings,
    // recorded) while the second file still owns them.
    xfs_defer_queue_barrier(tp);
    // After the swap each record describes its blocks at their new place. With irec1 at offset 10
    // on block 100 and irec2 at 50 on block 700, the first file gets block 700 at 10 and the
    // second gets block 100 at 50. The unmaps above need the old offsets, so they come first.
    uint64_t off = irec1->br_startoff;
    irec1->br_startoff = irec2->br_startoff;
    irec2->br_startoff = off;
    xfs_bmap_queue_map(tp, xmi->xmi_ip1, whichfork, irec2);
    xfs_bmap_queue_map(tp, xmi->xmi_ip2, whichfork, irec1);
    if (whichfork == xfs_data_fork) {
        update_size(tp, xmi->xmi_ip1, irec2, xmi->xmi_isize1);
        update_size(tp, xmi->xmi_ip2, irec1, xmi->xmi_isize2);
    }
    // The intent moves on only after the work for this pair is queued, so the next step starts at
    // the following pair. Just the length is used, which the offset swap leaves alone.
    advance(xmi, irec1);
}

// Sets the exact sizes, shrinking a file where needed. It must wait until the whole range is
// exchanged, or blocks still to be moved could lie beyond the end of their file.
static void set_sizes(xfs_trans *tp, xfs_exchmaps_intent *xmi) {
    if (xmi->xmi_isize1 >= 0) {
        xmi->xmi_ip1->i_disk_size = xmi->xmi_isize1;
        log_core(tp, xmi->xmi_ip1);
    }
    if (xmi->xmi_isize2 >= 0) {
        xmi->xmi_ip2->i_disk_size = xmi->xmi_isize2;
        log_core(tp, xmi->xmi_ip2);
    }
}

// ---- the conversions that finish an exchange ------------------------------------------------

static int inline_capacity(const xfs_inode *ip) {
    // The fork offset counts 8-byte units, so 24 leaves 192 bytes for the data fork. Without an
    // attribute fork the data fork has all that follows the inode core: 336 bytes of a 512-byte
    // version 3 inode.
    const xfs_mount *mp = ip->i_mount;
    if (ip->i_forkoff) return int(ip->i_forkoff) * 8;
    return int(mp->m_sb.sb_inodesize) - (xfs_has(mp, xfs_feat_v3inodes) ? 176 : 100);
}

// A symlink whose target now fits in the inode takes it back inline.
static int symlink_to_sf(xfs_trans *tp, xfs_inode *ip) {
    if (ip->i_df.if_format == xfs_dinode_fmt_local) return 0;
    int64_t size = ip->i_disk_size;
    if (size <= 0 || size > inline_capacity(ip)) return 0;
    char *buf = static_cast<char *>(malloc(size_t(size) + 1));
    if (!buf) return -ENOMEM;
    // The target is copied out before the truncate gives up the blocks holding it. Only when both
    // succeed is the fork rebuilt, and the extent count and tree height are cleared because a
    // local fork has neither.
    int error = xfs_symlink_remote_read(ip, buf);
    if (!error) error = xfs_symlink_remote_truncate(tp, ip);
    if (!error) {
        xfs_ifork_destroy(&ip->i_df);
        ip->i_df.if_nextents = 0;
        ip->i_df.if_height = 0;
        xfs_ifork_init_local(ip, xfs_data_fork, buf, size);
        ip->i_df.if_format = xfs_dinode_fmt_local;
        xfslib_trans_log_inode(tp, ip, xfs_ilog_core | xfs_ilog_ddata);
    }
    free(buf);
    return error;
}

// A single-block directory whose entries fit in the inode goes back to
// short form.
static int dir_to_sf(xfs_trans *tp, xfs_inode *dp) {
    xfs_da_op_args args{};
    args.geo = dp->i_mount->m_dirgeo;
    args.dp = dp;
    args.trans = tp;
    args.owner = dp->i_ino;
    args.whichfork = xfs_data_fork;
    int error;
    // A directory in any other format is left alone; the same return passes on a failed format
    // check through error.
    if (xfslib_dir2_format(&args, &error) != xfs_dir2_fmt_block) return error;
    xfs_buf *bp;
    if ((error = xfs_dir_block_read(tp, dp, dp->i_ino, &bp))) return error;
    xfs_dir_sf_hdr sfh;
    int size = xfs_dir_block_sf_size(dp, static_cast<uint8_t *>(bp->b_addr), &sfh);
    // When the entries do not fit, the buffer is released and the directory stays as it is, which
    // is no error. Otherwise the buffer and the computed header are handed to the conversion.
    if (size > inline_capacity(dp)) {
        xfslib_trans_release_buf(tp, bp);
        return 0;
    }
    return xfs_dir_block_to_sf(&args, bp, size, &sfh);
}

// A single attribute leaf whose attributes fit in the inode goes back to
// short form.
static int attr_to_sf(xfs_trans *tp, xfs_inode *ip) {
    if (!xfs_attr_fork_is_single_leaf(ip)) return 0;
    xfs_buf *bp;
    int error = xfs_attr_leaf_read(tp, ip, ip->i_ino, 0, &bp);
    if (error) return error;
    int forkoff = xfs_attr_leaf_fits_sf(bp, ip);
    // Zero means that the attributes do not fit, which is no error. Any other value is the fork
    // offset the conversion is to use.
    if (!forkoff) {
        xfslib_trans_release_buf(tp, bp);
        return 0;
    }
    xfs_da_op_args args{};
    args.geo = ip->i_mount->m_attrgeo;
    args.dp = ip;
    args.trans = tp;
    args.owner = ip->i_ino;
    args.whichfork = xfs_attr_fork;
    return xfs_attr_leaf_to_sf(bp, &args, forkoff);
}

static int postop_shortform(xfs_trans *tp, xfs_exchmaps_intent *xmi) {
    xfs_inode *ip2 = xmi->xmi_ip2;
    join(tp, ip2);
    int error = 0;
    if (xmi->xmi_flags & xfs_exchmaps_attr_fork) {
        error = attr_to_sf(tp, ip2);
    } else if (xfs_mode_is_dir(ip2->i_mode)) {
        error = dir_to_sf(tp, ip2);
    } else if (xfs_mode_is_lnk(ip2->i_mode)) {
        error = symlink_to_sf(tp, ip2);
    }
    // The request is dropped even when nothing was converted. Were the bit to stay,
    // has_postop_work would remain true and the step would ask to be called again without end.
    xmi->xmi_flags &= ~xfs_exchmaps_ino2_shortform;
    return error;
}

static int postop_work(xfs_trans *tp, xfs_exchmaps_intent *xmi) {
    if (xmi->xmi_flags & xfs_exchmaps_ino2_shortform) {
        int error = postop_shortform(tp, xmi);
        if (error) return error;
    }
    if (xmi->xmi_flags & xfs_exchmaps_clear_ino1_reflink) {
        xmi->xmi_ip1->i_diflags2 &= ~xfs_diflag2_reflink;
        log_core(tp, xmi->xmi_ip1);
        xmi->xmi_flags &= ~xfs_exchmaps_clear_ino1_reflink;
    }
    if (xmi->xmi_flags & xfs_exchmaps_clear_ino2_reflink) {
        xmi->xmi_ip2->i_diflags2 &= ~xfs_diflag2_reflink;
        log_core(tp, xmi->xmi_ip2);
        xmi->xmi_flags &= ~xfs_exchmaps_clear_ino2_reflink;
    }
    return 0;
}

static bool has_postop_work(const xfs_exchmaps_intent *xmi) {
    return xmi->xmi_flags &
           (xfs_exchmaps_clear_ino1_reflink | xfs_exchmaps_clear_ino2_reflink | xfs_exchmaps_ino2_shortform);
}

// Handles at most one pair per call and returns -EAGAIN while work remains. With three pairs and a
// pending conversion, the first two calls exchange a pair each, the third exchanges the last and
// sets sizes if asked, and the fourth converts and returns 0. The conversion needs its own call
// because the last pair's mapping work has only been queued by then.
int xfs_exchmaps_finish_step(xfs_trans *tp, xfs_exchmaps_intent *xmi) {
    if (xmi->xmi_blockcount > 0) {
        xfs_bmbt_irec irec1, irec2;
        int error = xfs_exchmaps_next_pair(xmi, &irec1, &irec2, nullptr);
        if (error) return error;
        // The search may have used up the range on skipped or identical mappings, and then there
        // is no pair to exchange, though the sizes must still be set below.
        if (xmi->xmi_blockcount > 0) {
            exchange_pair(tp, xmi, &irec1, &irec2);
            if (!(xmi->xmi_flags & xfs_exchmaps_set_sizes) && xmi->xmi_blockcount > 0) return -EAGAIN;
        }
        if ((xmi->xmi_flags & xfs_exchmaps_set_sizes) && xmi->xmi_blockcount == 0) set_sizes(tp, xmi);
        else if (xmi->xmi_blockcount > 0) return -EAGAIN;
    } else if (has_postop_work(xmi)) {
        int error = postop_work(tp, xmi);
        if (error) return error;
    }
    if (xmi->xmi_blockcount > 0 || has_postop_work(xmi)) return -EAGAIN;
    // A file with the reflink flag needs a copy-on-write fork in memory, and the exchange may have
    // given the flag to a file that had none.
    if (whichfork_of(xmi) == xfs_data_fork)
        for (xfs_inode *ip : {xmi->xmi_ip1, xmi->xmi_ip2})
            if (has_reflink(ip)) xfs_ifork_init_cow(ip);
    return 0;
}

// ---- the deferred work type -------------------------------------------------------------------

static xfs_exchmaps_intent *to_xmi(list_head *l) { return xfs_container_of(l, xfs_exchmaps_intent, xmi_list); }

static void exchmaps_cancel(list_head *item) { xfs_item_cache_free(exchmaps_intent_cache, to_xmi(item)); }

// With -EAGAIN the intent stays alive for the next call, holding the progress made so far. Success
// and real errors both end the work, so the intent is freed here and must not be touched
// afterwards.
static int exchmaps_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    int error = xfs_exchmaps_finish_step(tp, to_xmi(item));
    if (error == -EAGAIN) return error;
    exchmaps_cancel(item);
    return error;
}

const xfs_defer_op_type xfs_exchmaps_defer_type = {
    "exchmaps", 0, xfs_defer_no_intent, xfs_defer_no_abort, nullptr, exchmaps_finish, nullptr, exchmaps_cancel,
    nullptr};

// ---- the estimate -----------------------------------------------------------------------------

bool xfs_exchmaps_can_merge(const xfs_bmbt_irec *b1, const xfs_bmbt_irec *b2) {
    // Two records merge only if they join both in the file and on disk: offset 0, block 100, 4
    // blocks merges with offset 4, block 104, but not with offset 4, block 105. The states must
    // match and the sum must fit in one record.
    if (b1->br_startblock == holestartblock || b2->br_startblock == holestartblock) return false;
    if (!xfs_bmap_is_real_extent(b1) || !xfs_bmap_is_real_extent(b2)) return false;
    return b1->br_startoff + b1->br_blockcount == b2->br_startoff &&
           b1->br_startblock + b1->br_blockcount == b2->br_startblock && b1->br_state == b2->br_state &&
           b1->br_blockcount + b2->br_blockcount <= xfs_max_bmbt_extlen;
}

// Adds the effect of taking curr out to that of putting new_rec in. A curr joined on both sides
// counts 2 for the split, on one side 0, alone -1. A new_rec that bridges both neighbours counts
// -1, extending one 0, alone 1. So replacing a lone mapping with a bridging one gives -2.
int xfs_exchmaps_extent_delta(const xfs_bmbt_irec *left, const xfs_bmbt_irec *curr, const xfs_bmbt_irec *new_rec,
                              const xfs_bmbt_irec *right) {
    int delta = 0;
    if (curr->br_startblock != holestartblock) {
        bool lm = xfs_exchmaps_can_merge(left, curr), rm = xfs_exchmaps_can_merge(curr, right);
        // Each neighbour may fit with the middle mapping while all three together exceed the
        // longest record; then only the left merge is counted.
        if (lm && rm && left->br_blockcount + curr->br_blockcount + right->br_blockcount > xfs_max_bmbt_extlen)
            rm = false;
        delta += lm && rm ? 2 : (lm || rm) ? 0 : -1;
    }
    if (new_rec->br_startblock != holestartblock) {
        bool lm = xfs_exchmaps_can_merge(left, new_rec), rm = xfs_exchmaps_can_merge(new_rec, right);
        if (lm && rm && left->br_blockcount + new_rec->br_blockcount + right->br_blockcount > xfs_max_bmbt_extlen)
            rm = false;
        delta += lm && rm ? -1 : (lm || rm) ? 0 : 1;
    }
    return delta;
}

static uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

int xfs_exchmaps_reserve_overhead(xfs_exchmaps_req *req) {
    xfs_mount *mp = req->ip1->i_mount;
    int whichfork = (req->flags & xfs_exchmaps_attr_fork) ? xfs_attr_fork : xfs_data_fork;
    uint64_t n = req->nr_exchanges;
    // The span between a full and a minimally filled leaf is taken as the number of records per
    // split. With 250 and 125, 300 exchanges need 3 splits, each costing a block on every level
    // below the root. A span of zero would divide by zero, hence the test.
    uint64_t per = mp->m_bmap_dmxr[0] - mp->m_bmap_dmnr[0];
    uint64_t bmbt = per ? div_up(n, per) * (mp->m_bm_maxlevels[whichfork] - 1) : 0;
    uint64_t rmapbt = 0;
    if (xfs_has(mp, xfs_feat_rmapbt) && !is_realtime(req->ip1)) {
        uint64_t rper = mp->m_rmap_mxr[0] - mp->m_rmap_mnr[0];
        rmapbt = rper ? div_up(n, rper) * mp->m_rmap_maxlevels : 0;
    }
    // The overhead is added to what the request already holds, so nr_exchanges and the block
    // counts must be set first, and a second call would add it again.
    if (__builtin_add_overflow(req->ip1_bcount, bmbt, &req->ip1_bcount)) return -EFBIG;
    if (__builtin_add_overflow(req->ip2_bcount, bmbt, &req->ip2_bcount)) return -EFBIG;
    if (req->resblks >= (uint64_t(1) << 32)) return -ENOSPC;
    // Both files change their trees, so each overhead counts twice. The total must stay below
    // 2^32, and the overflow check catches a sum that would wrap round and look small.
    uint64_t add = 2 * bmbt + 2 * rmapbt;
    if (__builtin_add_overflow(req->resblks, add, &req->resblks) || req->resblks >= (uint64_t(1) << 32))
        return -ENOSPC;
    return 0;
}

// The mapping that starts where irec ends, or a hole.
static int right_neighbour(xfs_inode *ip, const xfs_bmbt_irec *irec, uint32_t flags, xfs_bmbt_irec *right) {
    uint64_t off = irec->br_startoff + irec->br_blockcount;
    int nimaps = 1;
    int error = xfslib_bmapi_read(ip, off, 1, right, &nimaps, flags);
    if (error) return error;
    // When no mapping starts exactly here, a hole is reported, which xfs_exchmaps_can_merge never
    // joins to anything.
    if (nimaps != 1 || right->br_startblock == delaystartblock || right->br_startoff != off)
        *right = {off, holestartblock, 0, 0};
    return 0;
}

static bool counts_fit(uint64_t count, int64_t delta, uint64_t limit) {
    // A shrinking count always fits, and a negative delta must not reach the unsigned cast below,
    // where it would become huge.
    if (delta < 0) return true;
    uint64_t sum;
    return !__builtin_add_overflow(count, uint64_t(delta), &sum) && sum <= limit;
}

int xfs_exchmaps_estimate(xfs_exchmaps_req *req) {
    xfs_mount *mp = req->ip1->i_mount;
    int whichfork = (req->flags & xfs_exchmaps_attr_fork) ? xfs_attr_fork : xfs_data_fork;
    // This intent only drives a dry run of the pair search and is never queued, so the function
    // must free it itself. That happens straight after the loop, before the error is looked at.
    xfs_exchmaps_intent *xmi = xfs_exchmaps_make_intent(req);
    uint32_t flags = bmap_flags_of(xmi);
    xfs_exchmaps_adjacent adj;
    adj.left1 = adj.right1 = adj.left2 = adj.right2 = {0, holestartblock, 0, 0};
    // The deltas start at 3 rather than 0, which leaves a margin: a fork with 98 extents and a
    // limit of 100 is refused even if the pairs add nothing.
    int64_t d1 = 3, d2 = 3;
    uint64_t blocks1 = 0, blocks2 = 0;
    int error = 0;
    req->nr_exchanges = 0;
    while (xmi->xmi_blockcount > 0) {
        xfs_bmbt_irec irec1, irec2;
        if ((error = xfs_exchmaps_next_pair(xmi, &irec1, &irec2, &adj))) break;
        if (xmi->xmi_blockcount == 0) break;
        if (xfs_bmap_is_real_extent(&irec1)) blocks1 += irec1.br_blockcount;
        if (xfs_bmap_is_real_extent(&irec2)) blocks2 += irec2.br_blockcount;
        req->nr_exchanges++;
        if ((error = right_neighbour(req->ip1, &irec1, flags, &adj.right1))) break;
        if ((error = right_neighbour(req->ip2, &irec2, flags, &adj.right2))) break;
        // Each file loses its own mapping and gains the other's, so the two records change places
        // between these calls.
        d1 += xfs_exchmaps_extent_delta(&adj.left1, &irec1, &irec2, &adj.right1);
        d2 += xfs_exchmaps_extent_delta(&adj.left2, &irec2, &irec1, &adj.right2);
        if (xfs_exchmaps_can_merge(&adj.left2, &irec1)) adj.left2.br_blockcount += irec1.br_blockcount;
        else adj.left2 = irec1;
        if (xfs_exchmaps_can_merge(&adj.left1, &irec2)) adj.left1.br_blockcount += irec2.br_blockcount;
        else adj.left1 = irec2;
        advance(xmi, &irec1);
    }
    xfs_item_cache_free(exchmaps_intent_cache, xmi);
    if (error) return error;
    if (whichfork == xfs_data_fork && is_realtime(req->ip1)) {
        req->ip1_rtbcount = blocks1;
        req->ip2_rtbcount = blocks2;
    } else {
        req->ip1_bcount = blocks1;
        req->ip2_bcount = blocks2;
    }
    uint64_t limit = xfs_iext_max_nextents(xfs_has(mp, xfs_feat_nrext64), whichfork);
    xfs_ifork *ifp1 = xfs_inode_fork(req->ip1, whichfork), *ifp2 = xfs_inode_fork(req->ip2, whichfork);
    if (!ifp1 || !ifp2) return -EINVAL;
    // When both ranges lie in one file, both deltas fall on the same fork and must be tested as a
    // sum; each alone could fit while the two together do not.
    if (req->ip1 == req->ip2) {
        if (!counts_fit(ifp1->if_nextents, d1 + d2, limit)) return -EFBIG;
    } else if (!counts_fit(ifp1->if_nextents, d1, limit) || !counts_fit(ifp2->if_nextents, d2, limit)) {
        return -EFBIG;
    }
    return xfs_exchmaps_reserve_overhead(req);
}
