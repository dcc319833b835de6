// XFS module: one block is one filesystem block; every block is used except
// the blocks on each allocation group's free list and the free extents in
// the leaves of its by-block-number free-space btree. The source is mounted
// read-only through the XFS library and stays open from read_fs_info to the
// end of read_bitmap (the library's caches live across the engine's bitmap
// allocation). Headers and btree blocks that fail the library's checks are
// skipped, so their blocks stay used: a bigger image, never an incomplete one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module.h"
#include "ag/xfs_agf.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc_btree.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_log_state.h"
#include "mount/xfs_init.h"
#include "mount/xfs_mount_ops.h"
#include "format/xfs_sb.h"
#include "trans/xfs_sb_buf.h"

// Builds the used-block bitmap by subtraction: read_bitmap marks everything used, and the scan
// then clears what each allocation group records as free. read_fs_info opens and mounts the source
// and fills in the facts from superblock counters; read_bitmap reuses that mount or makes its own.
// For each group, scan_ag checks the header, then hands over to clear_free_list and to the
// mutually recursive read_btree_block and scan_btree_block. Both paths end in clear_free_extent,
// the one place that clears bits. Mount, descriptor and bitmap pointer are file-scope state, so
// only one source can be in work at a time, and fs_close resets the mount and descriptor.
static const char module_name[] = "xfsclone.c";

constexpr size_t super_read_bytes = 32768;

// Module state. The progress thread reads only `free_blocks` (and `prog`,
// which nothing else touches while it runs).
static int fs_is_open;
static int dev_fd = -1;
static xfslib_init_record init_rec;
static xfs_mount mount_storage;
static xfs_mount *mp;
static uint64_t *bitmap_words;
static uint64_t bitmap_total;
static std::atomic<uint64_t> free_blocks;
static progress_state prog;
static uint32_t source_blocksize;
static uint16_t source_sectorsize;

static int debug_level() { return module_settings.debug; }

// Fills sb from the disk copy at offset. It has no return value: a failed or short read leaves sb
// zeroed, and a failed allocation leaves it as the caller passed it, so the caller must pass a
// zeroed sb and judge the outcome by the magic number.
static void read_superblock(xfs_sb *sb, int64_t offset, int size, uint32_t agno) {
    void *buf = nullptr;
    if (posix_memalign(&buf, xfslib_device_alignment(), size_t(size)) != 0) {
        log_fatal(debug_level(), "%s: error reading superblock %u -- failed to memalign buffer\n", module_name, agno);
        return;
    }
    memset(buf, 0, size_t(size));
    memset(sb, 0, sizeof(*sb));
    uint64_t got = 0;
    if (int reason = read_exact(dev_fd, buf, uint64_t(size), uint64_t(offset), &got)) {
        // rval: the bytes that came before the source ended, -1 on an error.
        log_fatal(debug_level(), "%s: superblock read failed, offset %ld, size %d, ag %u, rval %d\n", module_name,
                  long(offset), size, agno, reason == read_ended_early ? int(got) : -1);
        free(buf);
        return;
    }
    xfslib_sb_from_disk(sb, static_cast<const xfs_dsb *>(buf));
    free(buf);
}

// The superblock must look like XFS before the library is trusted with it:
// the mount derives shifts and loop bounds from these fields.
static bool superblock_usable(const xfs_sb *sb, const char *device) {
    // The magic is tested first because the version and geometry fields mean something only in an
    // XFS superblock. A superblock that could not be read is all zero and is refused here too.
    if (sb->sb_magicnum != xfs_sb_magic) {
        log_fatal(debug_level(), "ERROR: %s has no XFS superblock (magic 0x%x)\n", device, sb->sb_magicnum);
        return false;
    }
    if (!xfs_sb_version_supported(sb)) {
        log_fatal(debug_level(), "ERROR: %s: unsupported XFS version or feature bits (version 0x%x, features2 0x%x)\n",
                  device, sb->sb_versionnum, sb->sb_features2);
        return false;
    }
    if (!xfs_sb_geometry_sane(sb)) {
        log_fatal(debug_level(),
                  "ERROR: %s: XFS superblock geometry is inconsistent (blocks %llu, AGs %u of %u blocks, "
                  "block size %u, sector size %u)\n",
                  device, (unsigned long long)sb->sb_dblocks, sb->sb_agcount, sb->sb_agblocks, sb->sb_blocksize,
                  sb->sb_sectsize);
        return false;
    }
    return true;
}

// Blocks the log still holds changes for, a needs-repair mark and unknown
// incompatible features all mean the on-disk free-space records may not be
// the whole truth; such a source is refused. With the ignore option it is
// imaged whole instead: the free-space records are not trusted at all, so
// a later log replay on the restored copy finds every block it needs.
static bool image_every_block;

// Builds the message by running format with detail as its only argument, so format must hold
// exactly one %s. With the ignore option it sets image_every_block and lets the open go on;
// otherwise the finding is fatal.
static void unclean(const char *device, const char *format, const char *detail) {
    char text[256];
    snprintf(text, sizeof text, format, detail);
    if (module_settings.ignore_fschk) {
        log_screen(0, debug_level(), "%s: %s %s; imaging every block of it.\n", module_name, device, text);
        image_every_block = true;
        return;
    }
    log_fatal(debug_level(), "%s: %s %s; use -I to image every block of it anyway.\n", module_name, device, text);
}

// Needs a completed mount, since it reads mp. The first finding ends the checks, so a source gets
// one message at most, and the log is looked at only when the feature bits are all known and no
// repair mark is set.
static void check_clean_state(const char *device) {
    const xfs_sb *sb = &mp->m_sb;
    char detail[128];
    // The incompatible-features field exists only in version 5 superblocks. The mask leaves just
    // the unknown bits: if the known set were 0x1f and the disk held 0x3f, the message would show
    // 0x20.
    if (xfs_sb_is_v5(sb) && (sb->sb_features_incompat & ~xfs_sb_feat_incompat_all)) {
        snprintf(detail, sizeof detail, "0x%x", sb->sb_features_incompat & ~xfs_sb_feat_incompat_all);
        unclean(device, "has unknown incompatible features (%s)", detail);
        return;
    }
    if (xfs_sb_has_incompat(sb, xfs_sb_feat_incompat_needsrepair)) {
        unclean(device, "is marked as needing repair%s (run xfs_repair first)", "");
        return;
    }
    // Any answer other than xfs_log_clean counts as unclean. The log is read through dev_fd, the
    // source itself, so this works only for a log inside the filesystem; fs_open handles an
    // external log in an earlier branch.
    xfs_log_state state = xfslib_log_state(dev_fd, mp, detail, sizeof detail);
    if (state != xfs_log_clean) unclean(device, "has a log that is not clean (%s): mount and unmount it to replay the log", detail);
}

// Undoes whatever fs_open got to; safe at any stage.
static void fs_close() {
    // A mount that failed keeps its buffer targets; unmounting the record
    // releases them as it does a complete mount's.
    if (mp || mount_storage.m_ddev_targp) xfslib_umount(&mount_storage);
    mp = nullptr;
    // Zeroing the mount also clears m_ddev_targp, which the test above uses. Without that, a
    // second fs_close would unmount the same record again.
    memset(&mount_storage, 0, sizeof mount_storage);
    // The name doubles as the sign that xfslib_init succeeded. The library is shut down only after
    // the unmount, and the name is freed after that because init_rec still refers to it.
    if (init_rec.data.name) {
        xfslib_destroy(&init_rec);
        free(init_rec.data.name);
    }
    memset(&init_rec, 0, sizeof init_rec);
    // The flag belongs to one open source. It is set during fs_open and must last until
    // read_bitmap has tested it, so it is dropped only here, and the next source starts without
    // it.
    image_every_block = false;
    if (dev_fd != -1) close(dev_fd);
    dev_fd = -1;
    fs_is_open = 0;
}

// Success shows only in fs_is_open, which is set at the very end. The early failures return with
// it still 0 and, once the descriptor is open, go through fs_close first.
static void fs_open(const char *device) {
    int debug = debug_level();
    dev_fd = open(device, O_RDONLY);
    if (dev_fd < 0) {
        log_fatal(debug, "%s: Couldn't open source partition %s\n", module_name, device);
        return;
    }
    log_only(0, debug, "%s: Open %s successfully\n", module_name, device);
    struct stat st;
    if (fstat(dev_fd, &st) != 0) {
        log_fatal(debug, "%s: Couldn't stat source partition\n", module_name);
        fs_close();
        return;
    }
    memset(&init_rec, 0, sizeof init_rec);
    // init_rec owns this copy of the path; fs_close frees it.
    init_rec.data.name = strdup(device);
    if (S_ISREG(st.st_mode)) {
        log_only(1, debug, "%s: source is file\n", module_name);
        init_rec.data.isfile = 1;
    }
    init_rec.flags = xfslib_isreadonly | xfslib_direct;
    if (!xfslib_init(&init_rec)) {
        log_fatal(debug, "%s: xfslib_init error. Please repaire %s partition.\n", module_name, device);
        // The name has to go before fs_close runs: fs_close takes a non-null name to mean the
        // library is initialised and would call xfslib_destroy after an init that failed.
        free(init_rec.data.name);
        memset(&init_rec, 0, sizeof init_rec);
        fs_close();
        return;
    }
    // Zeroed before the superblock is read into it, so that a read that delivers nothing fails the
    // magic test, and so that fs_close finds no buffer target to release if the superblock is
    // refused.
    memset(&mount_storage, 0, sizeof mount_storage);
    read_superblock(&mount_storage.m_sb, 0, int(super_read_bytes), 0);
    if (!superblock_usable(&mount_storage.m_sb, device)) {
        fs_close();
        return;
    }
    mp = xfslib_mount(&mount_storage, &mount_storage.m_sb, &init_rec, 0);
    if (!mp) {
        log_fatal(debug, "%s: %s filesystem failed to initialize\nAborting.\n", module_name, device);
        fs_close();
        return;
    }
    // These cases are told apart only after the mount. A log start of 0 means the log lives on
    // another device, and real-time extents mean file data does, so an image of this device alone
    // would lack them. The clean-state check comes last because it reads the internal log.
    if (mp->m_sb.sb_inprogress) {
        log_fatal(debug, "%s: %s filesystem failed to initialize\nAborting(inprogress).\n", module_name, device);
    } else if (mp->m_sb.sb_logstart == 0) {
        log_fatal(debug, "%s: %s has an external log.\nAborting.\n", module_name, device);
    } else if (mp->m_sb.sb_rextents != 0) {
        log_fatal(debug, "%s: %s has a real-time section.\nAborting.\n", module_name, device);
    } else {
        check_clean_state(device);
    }
    source_blocksize = mp->m_sb.sb_blocksize;
    source_sectorsize = mp->m_sb.sb_sectsize;
    log_only(2, debug, "%s: source_blocksize %i source_sectorsize = %i\n", module_name, int(source_blocksize),
             int(source_sectorsize));
    if (source_sectorsize < source_blocksize) {
        // Worked example: with 512-byte sectors sb_sectlog is 9, so the factor is (3 << 0) + 1 = 4
        // and the product 2048. With 4096-byte blocks that leaves tmp_residue 2048 and
        // first_residue 4096 - 2048 = 2048. Both values go only to the debug log.
        uint32_t tmp_residue =
            (uint32_t(source_sectorsize) * ((3u << (mp->m_sb.sb_sectlog - 9)) + 1)) % source_blocksize;
        uint32_t first_residue = tmp_residue ? source_blocksize - tmp_residue : 0;
        log_only(2, debug, "%s: first_residue %i tmp_residue %i\n", module_name, int(first_residue), int(tmp_residue));
    } else if (source_sectorsize > source_blocksize) {
        log_fatal(debug,
                  "%s: Error:  filesystem block size is smaller than the disk sectorsize.\nAborting XFS copy now.\n",
                  module_name);
    }
    const xfs_sb *sb = &mp->m_sb;
    log_only(3, debug, "%s: blcos size= %i\n", module_name, int(sb->sb_blocksize));
    log_only(3, debug, "%s: total b= %lli\n", module_name, (long long)sb->sb_dblocks);
    log_only(3, debug, "%s: free block= %lli\n", module_name, (long long)sb->sb_fdblocks);
    log_only(3, debug, "%s: used block= %lli\n", module_name, (long long)(sb->sb_dblocks - sb->sb_fdblocks));
    log_only(3, debug, "%s: device size= %lli\n", module_name,
             (long long)(uint64_t(sb->sb_blocksize) * sb->sb_dblocks));
    fs_is_open = 1;
}

// Callers must have checked the extent against the group's bounds, because the block number is
// computed here without a further test.
static void clear_free_extent(uint32_t agno, uint32_t agbno, uint32_t count) {
    int debug = debug_level();
    log_only(1, debug, "%s: add %8d %8d %8d\n", module_name, int(agno), int(agbno), int(count));
    // Image blocks are numbered linearly across the device, unlike XFS's own packed block numbers,
    // which shift the group number into the high bits. With 1000 blocks per group, block 5 of
    // group 2 is 2005. The cast keeps the product in 64 bits.
    uint64_t first = uint64_t(agno) * mp->m_sb.sb_agblocks + agbno;
    if (debug >= 3)
        for (uint64_t b = first; b < first + count; b++)
            log_only(3, debug, "%s: block %i is free\n", module_name, int(b));
    bitmap_clear_range(bitmap_words, first, count, bitmap_total);
    // Relaxed order is enough: the progress thread wants only a recent count and reads nothing
    // else that depends on it.
    free_blocks.fetch_add(count, std::memory_order_relaxed);
}

// Address and length are in 512-byte units. No verifier is passed, so the contents come back
// unchecked: the caller must verify them before use and release the buffer. Returns null when the
// read fails.
static xfs_buf *read_raw(xfs_daddr_t daddr, uint32_t len) {
    xfs_buf_map map{daddr, len};
    xfs_buf *bp = nullptr;
    if (xfslib_buf_read_map(mp->m_ddev_targp, &map, 1, 0, &bp, nullptr) != 0) return nullptr;
    return bp;
}

// One AG's walk of its by-block btree; `visits` bounds the blocks read, so
// pointers that lead back into the tree cannot make the walk run away.
struct bno_walk {
    uint32_t agno;
    // Borrowed: scan_ag holds the reference and drops it once the walk is over.
    xfs_perag *pag;
    uint64_t visits;
};

static void read_btree_block(bno_walk &w, uint32_t agbno, uint32_t level);

// Expects a block that read_btree_block has already verified. The record count is not bounded here
// against the block size, so that check has to come first.
static void scan_btree_block(bno_walk &w, xfs_buf *bp, uint32_t level) {
    const uint8_t *block = static_cast<const uint8_t *>(bp->b_addr);
    size_t hdr = xfs_has_crc(mp) ? xfs_btree_sblock_crc_len : xfs_btree_sblock_len;
    uint32_t numrecs = get_be16(block + 6);
    // The level must be exactly one below the parent's. This keeps the descent finite and stops
    // keys and pointers of an inner node from being read as free extents.
    if (get_be16(block + 4) != level) {
        log_only(0, debug_level(), "%s: btree block %u/%u has level %u, expected %u; skipped\n", module_name, w.agno,
                 uint32_t(xfs_buf_daddr(bp)), get_be16(block + 4), level);
        return;
    }
    if (level == 0) {
        const xfs_alloc_rec *recs = reinterpret_cast<const xfs_alloc_rec *>(block + hdr);
        for (uint32_t i = 0; i < numrecs; i++) {
            xfs_alloc_rec_incore rec;
            xfs_alloc_rec_unpack(&recs[i], &rec);
            // A non-null result marks a bad record. Only that extent stays used; the remaining
            // records of the leaf are still applied.
            if (xfs_alloc_check_rec(w.pag, &rec)) {
                log_only(0, debug_level(), "%s: free extent %u+%u of ag %u lies outside the AG; kept used\n",
                         module_name, rec.ar_startblock, rec.ar_blockcount, w.agno);
                continue;
            }
            clear_free_extent(w.agno, rec.ar_startblock, rec.ar_blockcount);
        }
        return;
    }
    // In an inner node the pointers follow the space for the maximum number of keys, not just the
    // keys present. Keys take 8 bytes and pointers 4: with a 56-byte header and room for 336 keys,
    // the pointers start at 56 + 336 * 8 = 2744, even if the node holds only two.
    const uint8_t *ptrs = block + hdr + size_t(mp->m_alloc_mxr[1]) * 8;
    const xfs_group *xg = &w.pag->pag_group;
    for (uint32_t i = 0; i < numrecs; i++) {
        uint32_t child = get_be32(ptrs + 4 * i);
        // Checked before any read, so a pointer into the group's headers or past its end is never
        // followed. The other children are still visited.
        if (child < xg->xg_min_block || child >= xg->xg_block_count) {
            log_only(0, debug_level(), "%s: btree pointer %u of ag %u lies outside the AG; skipped\n", module_name,
                     child, w.agno);
            continue;
        }
        read_btree_block(w, child, level - 1);
    }
}

static void read_btree_block(bno_walk &w, uint32_t agbno, uint32_t level) {
    // The count covers the whole walk of one group, not its depth, which the falling level already
    // limits. In a group of 1000 blocks the 1001st visit is refused, and extents cleared up to
    // then stay cleared.
    if (++w.visits > w.pag->pag_group.xg_block_count) {
        log_only(0, debug_level(), "%s: btree of ag %u visits more blocks than the AG has; stopped\n", module_name,
                 w.agno);
        return;
    }
    // The length is again in 512-byte units: for 4096-byte blocks m_blkbb_log is 3, giving 8.
    xfs_buf *bp = read_raw(xfs_agb_to_daddr(mp, w.agno, agbno), 1u << mp->m_blkbb_log);
    if (!bp || !bp->b_addr) {
        log_only(0, debug_level(), "%s: can't read btree block %u/%u\n", module_name, w.agno, agbno);
        if (bp) xfslib_buf_release(bp);
        return;
    }
    // Accepts the by-block btree magic with or without checksums. Another kind of block is turned
    // away before the verifier runs, and its whole subtree stays used.
    uint32_t magic = get_be32(bp->b_addr);
    if (magic != xfs_abtb_magic && magic != xfs_abtb_crc_magic) {
        log_only(0, debug_level(), "%s: bb_magic error\n", module_name);
    } else if (xfslib_readbuf_verify(bp, &xfs_bnobt_buf_ops) != 0) {
        log_only(0, debug_level(), "%s: btree block %u/%u fails its checks; skipped\n", module_name, w.agno, agbno);
    } else {
        scan_btree_block(w, bp, level);
    }
    xfslib_buf_release(bp);
}

// Blocks on the free list are held back for the group's own btrees and do not appear in the
// free-space btree, so they have to be cleared separately. The caller must make sure the list is
// not empty.
static void clear_free_list(uint32_t agno, const xfs_perag *pag, const xfs_agf *agf) {
    int debug = debug_level();
    uint32_t n = xfs_agfl_entry_count(mp);
    if (xfs_agfl_needs_reset(mp, agf)) {
        log_only(0, debug, "%s: agf %d freelist blocks bad, skipping freelist scan\n", module_name,
                 int(agf->agf_flfirst.get()));
        return;
    }
    xfs_buf *bp = read_raw(xfs_agfl_daddr(mp, agno), xfs_sector_bb(mp));
    if (!bp) {
        log_only(0, debug, "%s: can't read agfl block for ag %u\n", module_name, agno);
        return;
    }
    if (xfslib_readbuf_verify(bp, &xfs_agfl_buf_ops) != 0) {
        log_only(0, debug, "%s: agfl of ag %u fails its checks, skipping freelist scan\n", module_name, agno);
        xfslib_buf_release(bp);
        return;
    }
    // With checksums the sector begins with a header and the entries follow it; without them the
    // entries start at byte 0.
    const uint8_t *entries = static_cast<const uint8_t *>(bp->b_addr) + (xfs_has_crc(mp) ? sizeof(xfs_agfl) : 0);
    // The AG's real extent bounds the entries: the last AG's AGF may claim
    // the full AG length while the filesystem ends before it.
    uint32_t length = agf->agf_length.get(), agfl_block = xfs_agfl_block(mp);
    const xfs_group *xg = &pag->pag_group;
    // The list is a ring of n slots, and both ends are included. With n = 118, first 116 and last
    // 1, the slots visited are 116, 117, 0 and 1.
    for (uint32_t i = agf->agf_flfirst.get();; i = (i + 1) % n) {
        uint32_t bno = get_be32(entries + 4 * i);
        // Blocks up to the one holding the free list carry the group's headers and are never free.
        // With 512-byte sectors and 4096-byte blocks the list is in sector 3, so in block 0, and
        // an entry of 0 is refused.
        if (bno >= length || bno <= agfl_block || bno < xg->xg_min_block || bno >= xg->xg_block_count)
            log_only(0, debug, "%s: freelist entry %u of ag %u is %u, outside the AG; kept used\n", module_name, i,
                     agno, bno);
        else
            clear_free_extent(agno, bno, 1);
        // Tested after the slot is handled, so a list whose first and last slot are the same still
        // yields its one block.
        if (i == agf->agf_fllast.get()) break;
    }
    xfslib_buf_release(bp);
}

static void scan_ag(uint32_t agno) {
    int debug = debug_level();
    xfs_buf *agbp = read_raw(xfs_agf_daddr(mp, agno), xfs_sector_bb(mp));
    if (!agbp) {
        log_only(0, debug, "%s: can't read agf block for ag %u\n", module_name, agno);
        return;
    }
    // The loop's AG number, not agf_seqno, places every block: the check
    // below refuses an AGF whose sequence number disagrees.
    if (xfslib_readbuf_verify(agbp, &xfs_agf_buf_ops) != 0) {
        log_only(0, debug, "%s: agf of ag %u fails its checks; its free space stays used\n", module_name, agno);
        xfslib_buf_release(agbp);
        return;
    }
    // Points into agbp's memory, so the buffer must stay held until the free list and the btree
    // root have been read.
    const xfs_agf *agf = static_cast<const xfs_agf *>(agbp->b_addr);
    xfs_perag *pag = to_perag(xfs_group_get(mp, agno, xg_type_ag));
    // An empty list has to be skipped here: the loop in clear_free_list handles at least one slot
    // and would take a stale entry for a free block.
    if (agf->agf_flcount.get() != 0) clear_free_list(agno, pag, agf);
    uint32_t root = agf->agf_roots[xfs_btnum_bno].get(), levels = agf->agf_levels[xfs_btnum_bno].get();
    if (root < pag->pag_group.xg_min_block || root >= pag->pag_group.xg_block_count) {
        log_only(0, debug, "%s: by-block btree root %u of ag %u lies outside the AG; skipped\n", module_name, root,
                 agno);
    } else {
        bno_walk w{agno, pag, 0};
        // Levels are counted from 0 at the leaves. A tree of 3 levels has its root at level 2; a
        // tree of 1 level has a root that is itself a leaf.
        read_btree_block(w, root, levels - 1);
    }
    xfs_group_put(&pag->pag_group);
    xfslib_buf_release(agbp);
}

// Leaves out untouched when the source cannot be opened. On success the mount is kept, along with
// image_every_block, for read_bitmap to use.
void read_fs_info(const char *device, fs_info *out) {
    if (!fs_is_open) fs_open(device);
    if (!fs_is_open || !mp) return;
    int debug = debug_level();
    const xfs_sb *sb = &mp->m_sb;
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "XFS", sizeof out->fs - 1);
    out->block_size = sb->sb_blocksize;
    out->totalblock = sb->sb_dblocks;
    // Taken from the superblock's free counter without a scan: 1000 blocks with 250 free give 750.
    // read_bitmap makes its own count from the bitmap.
    out->usedblocks = sb->sb_dblocks - sb->sb_fdblocks;
    out->superBlockUsedBlocks = out->usedblocks;
    out->device_size = uint64_t(sb->sb_blocksize) * sb->sb_dblocks;
    log_only(1, debug, "%s: blcos size= %i\n", module_name, int(sb->sb_blocksize));
    log_only(1, debug, "%s: total b= %lli\n", module_name, (long long)sb->sb_dblocks);
    log_only(1, debug, "%s: free block= %lli\n", module_name, (long long)sb->sb_fdblocks);
    log_only(1, debug, "%s: used block= %lli\n", module_name, (long long)out->usedblocks);
    log_only(1, debug, "%s: superBlockUsedBlocks= %lli\n", module_name, (long long)out->superBlockUsedBlocks);
    log_only(1, debug, "%s: device size= %lli\n", module_name, (long long)out->device_size);
}

void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts) {
    int debug = debug_level();
    bitmap_words = bitmap;
    bitmap_total = facts.totalblock;
    // Starting from all used means that whatever the scan skips, or a source that fails to open,
    // errs towards keeping blocks.
    bitmap_set_range(bitmap, 0, bitmap_total, bitmap_total);
    progress_start(&prog, 0, bitmap_total, bitmap_total, progress_kind_bitmap, 1);
    // Reset before the progress thread starts, since that thread reads the counter from then on.
    free_blocks = 0;
    bitmap_progress_thread progress;
    // 414: the source line this module's thread-create message has always named.
    bitmap_progress_start(
        &progress, &prog, 2, [] { return free_blocks.load(std::memory_order_relaxed); }, 414);
    if (!fs_is_open) fs_open(device);
    if (fs_is_open && mp) {
        log_only(1, debug, "ags = %i\n", int(mp->m_sb.sb_agcount));
        // When the free-space records are not to be relied on, the scan is left out and the bitmap
        // stays fully set.
        if (!image_every_block)
            for (uint32_t agno = 0; agno < mp->m_sb.sb_agcount; agno++) scan_ag(agno);
        // Counted from the bitmap rather than derived from free_blocks, which would add an extent
        // twice if it were recorded twice.
        uint64_t used = bitmap_count_set(bitmap, bitmap_total);
        log_only(0, debug, "%s: bused = %lli, bfree = %lli\n", module_name, (long long)used,
                 (long long)(bitmap_total - used));
    }
    // Also covers an open that got only part of the way; fs_close copes with each of these states.
    if (fs_is_open || dev_fd != -1 || init_rec.data.name) {
        fs_close();
        log_only(0, debug, "%s: fs_close\n", module_name);
    }
    // The thread must have stopped before the final refresh, because both use prog.
    bitmap_progress_stop(&progress);
    progress_refresh(&prog, 1, 1, 1);
}
