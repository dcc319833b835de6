// Transaction log reservations computed once per mount from the geometry
// (unsigned 32-bit arithmetic throughout, as the on-disk log expects).
// This library keeps no log; the figures travel with transactions and
// decide the minimum log size.
#include "xfs_trans_resv.h"

#include <cstring>

#include "format/xfs_da_format.h"
#include "format/xfs_rtgroup.h"

namespace {

// Turns mount geometry into worst-case log byte counts and block reservations. The functions load
// the geometry into one sizes record, multiply block counts by the logged size of a block and keep
// the largest of several alternative totals. xfs_trans_resv_compute fills a whole table this way,
// and xfs_log_min_size picks the costliest entry of such a table and turns it into a log size.
// Tree heights, inode geometry and record limits must already be set in the mount, and
// xfs_trans_resv_init must run before the log size functions, which read attribute entries from
// the mount's table.
uint32_t div_ceil(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
uint32_t max2(uint32_t a, uint32_t b) { return a > b ? a : b; }
uint32_t max3(uint32_t a, uint32_t b, uint32_t c) { return max2(max2(a, b), c); }

// Geometry of one mount in short form, filled by sizes_of. Bc, Sc and Ic are the logged sizes of a
// block, a sector and an inode: the plain size plus a fixed overhead, so a 4096-byte block counts
// as 4224.
struct sizes {
    uint32_t B, S, I, Bc, Sc, Ic, Ha, Hbd, Hba, Hr, Hc, Hi, Kb, Cb, F, Db, D, Rs;
};

sizes sizes_of(const xfs_mount *mp) {
    sizes z{};
    z.B = 1u << mp->m_sb.sb_blocklog;
    z.S = mp->m_sb.sb_sectsize;
    z.I = mp->m_sb.sb_inodesize;
    z.Bc = z.B + 128;
    z.Sc = z.S + 128;
    z.Ic = z.I + (xfs_has_crc(mp) ? 248 : 152);
    z.Ha = mp->m_alloc_maxlevels;
    z.Hbd = mp->m_bm_maxlevels[0];
    z.Hba = mp->m_bm_maxlevels[1];
    z.Hr = mp->m_rmap_maxlevels;
    z.Hc = mp->m_refc_maxlevels;
    z.Hi = mp->m_ino_geo.inobt_maxlevels;
    z.Kb = mp->m_ino_geo.chunk_blocks;
    z.Cb = mp->m_ino_geo.cluster_bytes;
    // Without directory geometry a directory block is taken to be one filesystem block, so the
    // formulas still give a figure.
    z.F = mp->m_dirgeo ? mp->m_dirgeo->fsbperblk : 1;
    z.Db = mp->m_dirgeo ? mp->m_dirgeo->blksize : z.B;
    // The gap between the most and the fewest leaf records. It serves as a divisor in div_ceil, so
    // the two limits must be filled in and must differ before sizes_of is used for a reservation.
    z.D = mp->m_alloc_mxr[0] - mp->m_alloc_mnr[0];
    z.Rs = uint32_t(mp->m_rsumblocks);
    return z;
}

// Blocks of one directory entry change.
uint32_t dir_entry_blocks(const sizes &z) { return 7 * (z.F + div_ceil(z.F, z.D) * (z.Hbd - 1)); }

// A log value of 255 selects division by the extent size; any other value is used as a shift. With
// a log of 4, 2097151 becomes 131071 extents, which are then converted to bitmap blocks. The
// division path needs a nonzero sb_rextsize.
uint32_t rtbitmap_blocks(const xfs_mount *mp) {
    uint64_t x = mp->m_rtxblklog != 255 ? (uint64_t(2097151) >> mp->m_rtxblklog)
                                        : uint64_t(2097151) / mp->m_sb.sb_rextsize;
    return uint32_t(xfs_rtbitmap_blockcount(mp, x));
}

}  // namespace

// Grows linearly with ops. With 3 free-space levels, 2 operations give 2 * (4 * 3 - 2) = 20
// blocks; a reverse-mapping tree of 4 levels adds 2 * (2 * 4 - 1) = 14, so 34 in total.
uint32_t xfs_calc_allocfree_blocks(xfs_mount *mp, uint32_t ops) {
    uint32_t blocks = ops * (4 * mp->m_alloc_maxlevels - 2);
    if (xfs_has(mp, xfs_feat_rmapbt)) blocks += ops * (2 * mp->m_rmap_maxlevels - 1);
    return blocks;
}

// The name length only matters in steps of D: with D = 253 and Hba = 5, a 255-byte name gives 5 *
// 5 + 2 * 4 = 33 blocks, and a name of up to 253 bytes gives 29.
uint32_t xfs_pptr_space_res(xfs_mount *mp, uint32_t namelen) {
    sizes z = sizes_of(mp);
    return 5 * z.Hba + div_ceil(namelen, z.D) * (z.Hba - 1);
}

uint32_t xfs_resv_inode_chunk_alloc(xfs_mount *mp) {
    sizes z = sizes_of(mp);
    uint32_t af1 = xfs_calc_allocfree_blocks(mp, 1);
    uint32_t trees = xfs_has(mp, xfs_feat_finobt) ? 2 : 1;
    // With v3 inodes the blocks of the new chunk add nothing to the log figure; otherwise each one
    // counts as a full logged block.
    uint32_t chunk = xfs_has(mp, xfs_feat_v3inodes) ? 0 : z.Kb;
    return 3 * z.S + 256 + z.Bc * (af1 + (z.Hi + af1) * trees + chunk);
}

uint32_t xfs_resv_create(xfs_mount *mp) {
    sizes z = sizes_of(mp);
    uint32_t de = dir_entry_blocks(z);
    uint32_t m = 2 * z.Ic + z.S + 128 + z.B + (de + 1) * z.Bc;
    if (xfs_has(mp, xfs_feat_finobt)) m += (z.Hi + xfs_calc_allocfree_blocks(mp, 1)) * z.Bc;
    uint32_t chunk = xfs_resv_inode_chunk_alloc(mp);
    if (!xfs_has(mp, xfs_feat_parent)) return max2(chunk, m) + 768;
    // Reads the attribute entry from the mount's table, not from a table under construction.
    // xfs_trans_resv_compute therefore puts its fresh value there before calling this; with a zero
    // entry the maximum would leave the attribute update out.
    return max3(chunk, m, mp->m_resv.tr_attrsetm.tr_logres) + 1076;
}

// Takes the largest of the alternatives. In the normal mode the refcount update is one more
// alternative, as if logged in a transaction of its own; for the minimum log size it is added on
// top of w1 and w2, so with reflink the result can only be equal or larger. The realtime
// alternative stays 0 without a realtime feature and then never wins.
uint32_t xfs_resv_write(xfs_mount *mp, bool min) {
    sizes z = sizes_of(mp);
    uint32_t af1 = xfs_calc_allocfree_blocks(mp, 1), af2 = xfs_calc_allocfree_blocks(mp, 2);
    uint32_t w1 = z.Ic + z.Hbd * z.Bc + 3 * z.Sc + af2 * z.Bc;
    uint32_t w2 = 5 * z.Sc + af2 * z.Bc;
    uint32_t wr = 0;
    if (xfs_has(mp, xfs_feat_realtime))
        wr = z.Ic + z.Hbd * z.Bc + 3 * z.Sc + (af1 + rtbitmap_blocks(mp) + 1) * z.Bc;
    bool reflink = xfs_has(mp, xfs_feat_reflink);
    if (!min) {
        uint32_t c = reflink ? z.Sc + (2 * z.Hc - 1) * z.Bc : 0;
        return max2(max3(w1, wr, w2), c) + 768;
    }
    if (reflink) {
        w1 += (4 * z.Hc - 2) * z.Bc;
        w2 += (4 * z.Hc - 2) * z.Bc;
    }
    return max3(w1, w2, wr) + 768;
}

// Follows the same two modes as xfs_resv_write, except that for the minimum log size the refcount
// blocks are added to u2 alone, the alternative that frees extents.
uint32_t xfs_resv_truncate(xfs_mount *mp, bool min) {
    sizes z = sizes_of(mp);
    uint32_t af2 = xfs_calc_allocfree_blocks(mp, 2), af4 = xfs_calc_allocfree_blocks(mp, 4);
    uint32_t u1 = (z.Hbd + 1) * z.Bc + z.Ic;
    uint32_t u2 = 9 * z.Sc + af4 * z.Bc;
    uint32_t ur = 0;
    if (xfs_has(mp, xfs_feat_realtime)) ur = 5 * z.Sc + (af2 + 2 * rtbitmap_blocks(mp) + 2) * z.Bc;
    bool reflink = xfs_has(mp, xfs_feat_reflink);
    if (!min) {
        uint32_t c = reflink ? 2 * z.Sc + (4 * z.Hc - 2) * z.Bc : 0;
        return max2(max3(u1, u2, ur), c) + 768;
    }
    if (reflink) u2 += (8 * z.Hc - 4) * z.Bc;
    return max3(u1, u2, ur) + 768;
}

static void set(xfs_trans_res &r, uint32_t bytes, uint32_t count, bool perm) {
    r.tr_logres = bytes;
    r.tr_logcount = count;
    r.tr_logflags = perm ? xfs_trans_perm_log_res : 0;
}

// Fills *r, which may be the mount's own table (xfs_trans_resv_init) or a separate one
// (xfs_log_max_trans_res). Later entries build on earlier ones, so the order of the calls matters.
// The mount's two attribute entries are changed for the duration, so nothing else may read them
// meanwhile.
void xfs_trans_resv_compute(xfs_mount *mp, xfs_trans_resv *r) {
    memset(r, 0, sizeof(*r));
    sizes z = sizes_of(mp);
    bool pptr = xfs_has(mp, xfs_feat_parent);
    uint32_t af1 = xfs_calc_allocfree_blocks(mp, 1), af2 = xfs_calc_allocfree_blocks(mp, 2),
             af3 = xfs_calc_allocfree_blocks(mp, 3), af4 = xfs_calc_allocfree_blocks(mp, 4);
    uint32_t de = dir_entry_blocks(z);
    uint32_t trees = xfs_has(mp, xfs_feat_finobt) ? 2 : 1;

    // The attribute entries first: with parent pointers the namespace
    // entries read them from the mount's own table.
    set(r->tr_attrsetm, z.Ic + z.S + 896 + 5 * z.Bc, 3, true);
    set(r->tr_attrrm, max2(5 * z.Sc + af2 * z.Bc, z.Ic + 128 * z.Hbd + z.Hba * z.B + 5 * z.Bc) + 768,
        3, true);
    // Must come after the two attribute entries are set. When r is the mount's own table, the copy
    // then holds the new values and putting them back changes nothing; taken earlier, it would
    // bring back the zeroes left by memset.
    xfs_trans_resv saved = mp->m_resv;
    mp->m_resv.tr_attrsetm = r->tr_attrsetm;
    mp->m_resv.tr_attrrm = r->tr_attrrm;

    set(r->tr_write, xfs_resv_write(mp, false), 2, true);
    set(r->tr_itruncate, xfs_resv_truncate(mp, false), 2, true);

    uint32_t n1 = 5 * z.Ic + (2 * de + 2) * z.Bc, n2 = 7 * z.Sc + af3 * z.Bc;
    if (pptr)
        set(r->tr_rename, max2(max2(n1, n2), max2(r->tr_attrrm.tr_logres, r->tr_attrsetm.tr_logres)) + 1960,
            max2(r->tr_attrrm.tr_logcount, r->tr_attrsetm.tr_logcount) + 2, true);
    else
        set(r->tr_rename, max2(n1, n2) + 768, 2, true);

    uint32_t l1 = 2 * z.Ic + (de + 1) * z.Bc, l2 = 3 * z.Sc + af1 * z.Bc;
    uint32_t link = pptr ? z.Sc + 2 * z.Cb + max3(l1, l2, r->tr_attrsetm.tr_logres) + 1076
                         : z.Sc + 2 * z.Cb + max2(l1, l2) + 768;
    // Also the log count of tr_create. With parent pointers the count covers the attribute update
    // as well: 3 + 2 = 5 instead of 2.
    uint32_t link_count = pptr ? r->tr_attrsetm.tr_logcount + 2 : 2;
    set(r->tr_link, link, link_count, true);

    uint32_t r1 = 2 * z.Ic + (de + 1) * z.Bc, r2 = 4 * z.Sc + af2 * z.Bc;
    if (pptr)
        set(r->tr_remove, z.Sc + z.Cb + max3(r1, r2, r->tr_attrrm.tr_logres) + 1076,
            r->tr_attrrm.tr_logcount + 2, true);
    else
        set(r->tr_remove, z.Sc + z.Cb + max2(r1, r2) + 768, 2, true);

    uint32_t create = xfs_resv_create(mp);
    uint32_t symlink_count = pptr ? r->tr_attrsetm.tr_logcount + 3 : 3;
    set(r->tr_symlink, create + 1152, symlink_count, true);
    set(r->tr_create, create, link_count, true);
    set(r->tr_create_tmpfile, xfs_resv_inode_chunk_alloc(mp) + z.S + z.Cb + 896, 2, true);
    set(r->tr_mkdir, create, symlink_count, true);
    set(r->tr_ifree,
        z.Ic + 4 * z.Sc + 2 * z.Cb + 128 * z.Kb + af1 * z.Bc + (z.Hi + af1) * z.Bc * trees + 768, 2,
        true);
    set(r->tr_ichange, z.Ic + z.S + 896, 0, false);
    set(r->tr_growdata, 3 * z.Sc + af1 * z.Bc, 2, true);
    set(r->tr_addafork,
        z.Ic + 2 * z.Sc + z.Db + 896 + (af1 + div_ceil(z.F, z.D) * (z.Hbd - 1) + 1) * z.Bc, 2, true);
    set(r->tr_writeid, z.Ic, 0, false);
    set(r->tr_attrinval, max2(9 * z.Sc + af4 * z.Bc, z.Ic + z.Hba * z.Bc), 1, true);
    set(r->tr_attrsetrt, z.Sc + z.Hba * z.Bc, 0, false);
    set(r->tr_clearagi, z.Sc, 0, false);
    set(r->tr_growrtalloc, z.Ic + 2 * z.Sc + (z.Hbd + af1) * z.Bc, 2, true);
    set(r->tr_growrtzero, mp->m_sb.sb_blocksize + 128, 0, false);
    set(r->tr_growrtfree, 2 * z.Ic + z.Sc + z.B + 256 + z.Rs * z.B, 0, false);
    set(r->tr_qm_setqlim, 232, 1, false);
    set(r->tr_qm_dqalloc, xfs_resv_write(mp, false) + z.B + 127, 0, true);
    set(r->tr_sb, z.Sc, 1, false);
    set(r->tr_fsyncts, z.Ic, 0, false);

    // Extra log counts for the deferred reflink and reverse-mapping work. The three entries end up
    // equal: 5 with both features (2 + 3), 4 with one (2 + 2), 2 with neither.
    uint32_t raise, dq;
    if (xfs_has(mp, xfs_feat_reflink) && xfs_has(mp, xfs_feat_rmapbt)) {
        raise = 3;
        dq = 5;
    } else if (xfs_has(mp, xfs_feat_reflink) || xfs_has(mp, xfs_feat_rmapbt)) {
        raise = 2;
        dq = 4;
    } else {
        raise = 0;
        dq = 2;
    }
    r->tr_write.tr_logcount += raise;
    r->tr_itruncate.tr_logcount += raise;
    r->tr_qm_dqalloc.tr_logcount = dq;
    // Puts back just the two borrowed entries. Restoring the whole saved table would wipe the
    // other results when r is the mount's own table.
    mp->m_resv.tr_attrsetm = saved.tr_attrsetm;
    mp->m_resv.tr_attrrm = saved.tr_attrrm;
}

void xfs_trans_resv_init(xfs_mount *mp) { xfs_trans_resv_compute(mp, &mp->m_resv); }

uint32_t xfs_create_space_res(xfs_mount *mp, uint32_t namelen) {
    sizes z = sizes_of(mp);
    uint32_t res = dir_entry_blocks(z) + z.Kb + z.Hi * (xfs_has(mp, xfs_feat_finobt) ? 2 : 1);
    if (xfs_has(mp, xfs_feat_parent)) res += xfs_pptr_space_res(mp, namelen);
    return res;
}

uint32_t xfs_mkdir_space_res(xfs_mount *mp, uint32_t namelen) { return xfs_create_space_res(mp, namelen); }

uint32_t xfs_symlink_space_res(xfs_mount *mp, uint32_t namelen, uint32_t fsblocks) {
    return xfs_create_space_res(mp, namelen) + fsblocks;
}

uint32_t xfs_link_space_res(xfs_mount *mp, uint32_t namelen) {
    uint32_t res = dir_entry_blocks(sizes_of(mp));
    if (xfs_has(mp, xfs_feat_parent)) res += xfs_pptr_space_res(mp, namelen);
    return res;
}

// Counts only the mapping-tree blocks, not the directory blocks that dir_entry_blocks includes:
// with F = 1 and Hbd = 5 that is 7 * 4 = 28, against 35 for adding an entry.
uint32_t xfs_remove_space_res(xfs_mount *mp, uint32_t namelen) {
    sizes z = sizes_of(mp);
    uint32_t res = 7 * div_ceil(z.F, z.D) * (z.Hbd - 1);
    if (xfs_has(mp, xfs_feat_parent)) res += xfs_pptr_space_res(mp, namelen);
    return res;
}

uint32_t xfs_rename_space_res(xfs_mount *mp, uint32_t src_namelen, bool target_exists,
                              uint32_t target_namelen, bool has_whiteout) {
    sizes z = sizes_of(mp);
    // One entry removed plus one entered: with F = 1 and Hbd = 5 this is 7 * (1 + 2 * 4) = 63, the
    // sum of 28 and 35.
    uint32_t res = 7 * (z.F + 2 * div_ceil(z.F, z.D) * (z.Hbd - 1));
    if (xfs_has(mp, xfs_feat_parent)) {
        if (has_whiteout) res += xfs_pptr_space_res(mp, src_namelen);
        res += 2 * xfs_pptr_space_res(mp, target_namelen);
    }
    if (target_exists) res += xfs_pptr_space_res(mp, target_namelen);
    return res;
}

uint32_t xfs_log_unit_res(xfs_mount *mp, uint32_t bytes) {
    bool v2 = xfs_has(mp, xfs_feat_logv2);
    uint32_t space = v2 ? 258048 : 32256, header = v2 ? 4096 : 512;
    uint32_t u = bytes + 40;
    uint32_t h = div_ceil(u, space);
    u += 12 * h;
    // The 12 bytes added per header can themselves spill into a further log record, so the header
    // count is raised until it fits. For 258000 bytes with a v2 log, u is 258040 and h is 1;
    // adding 12 gives 258052, which passes 258048, so h becomes 2 and u 258064.
    while (h == 0 || h < div_ceil(u, space)) {
        u += 12;
        h += 1;
    }
    u += h * header + header;
    if (v2 && mp->m_sb.sb_logsunit > 1)
        u += 2 * mp->m_sb.sb_logsunit;
    else
        u += 1024;
    return u;
}

// Finds the reservation with the largest total, comparing the table's entries with a figure for
// the largest attribute set. Needs the mount's own table to be filled, since tr_attrsetrt and
// tr_attrsetm come from there. The mount is modified during the call and restored before the
// comparison.
void xfs_log_max_trans_res(xfs_mount *mp, xfs_trans_res *max) {
    sizes z = sizes_of(mp);
    uint32_t attr_blksize = mp->m_attrgeo ? mp->m_attrgeo->blksize : z.B;
    uint32_t size = (attr_blksize >> 1) + (attr_blksize >> 2) - 257;
    uint32_t n = 5 * z.Hba + div_ceil(size, z.B);
    bool pptr_sb = xfs_sb_has_incompat(&mp->m_sb, xfs_sb_feat_incompat_parent);
    uint32_t x = pptr_sb ? div_ceil(size, z.B) : size;
    n += div_ceil(x, z.D) * (z.Hba - 1);
    uint32_t attr = n * mp->m_resv.tr_attrsetrt.tr_logres + mp->m_resv.tr_attrsetm.tr_logres;

    xfs_trans_resv table;
    if (pptr_sb) {
        xfs_trans_resv_compute(mp, &table);
    } else {
        uint32_t saved_rmap = mp->m_rmap_maxlevels;
        bool reflink = xfs_has(mp, xfs_feat_reflink), rmap = xfs_has(mp, xfs_feat_rmapbt);
        // The raised height feeds every block count taken from the mount until saved_rmap is put
        // back. The later xfs_resv_write and xfs_resv_truncate calls must therefore stay before
        // the restore, or they would use the real height.
        if (reflink && rmap) mp->m_rmap_maxlevels = 9;
        xfs_trans_resv_compute(mp, &table);
        uint32_t count = reflink ? 8 : rmap ? 2 : 0;
        if (count) {
            table.tr_write.tr_logcount = count;
            table.tr_itruncate.tr_logcount = count;
            table.tr_qm_dqalloc.tr_logcount = count;
        }
        table.tr_write.tr_logres = xfs_resv_write(mp, true);
        table.tr_itruncate.tr_logres = xfs_resv_truncate(mp, true);
        table.tr_qm_dqalloc.tr_logres = xfs_resv_write(mp, true) + z.B + 127;
        mp->m_rmap_maxlevels = saved_rmap;
    }
    xfs_trans_res *all = xfs_resv_array(&table);
    const xfs_trans_res *best = &all[0];
    uint64_t best_size = 0;
    for (int i = 0; i < xfs_trans_resv_count; i++) {
        // A log count of 0 weighs as 1, so entries without a count still compete. The product is
        // 64 bits wide because size times count may pass 32 bits; on a tie the earlier entry
        // stays.
        uint64_t sz = uint64_t(all[i].tr_logres) * (all[i].tr_logcount > 1 ? all[i].tr_logcount : 1);
        if (sz > best_size) {
            best_size = sz;
            best = &all[i];
        }
    }
    if (attr > best_size) {
        max->tr_logres = attr;
        max->tr_logcount = mp->m_resv.tr_attrsetm.tr_logcount;
        max->tr_logflags = mp->m_resv.tr_attrsetm.tr_logflags;
    } else {
        *max = *best;
    }
}

uint32_t xfs_log_min_size(xfs_mount *mp) {
    xfs_trans_res r;
    xfs_log_max_trans_res(mp, &r);
    uint32_t t = xfs_log_unit_res(mp, r.tr_logres) * (r.tr_logcount > 1 ? r.tr_logcount : 1);
    uint32_t b = div_ceil(t, 512);
    // With a stripe unit, the size in 512-byte units is rounded up to whole stripes and two more
    // are added: for a 32768-byte unit s is 64, so 1000 becomes 1024 + 128 = 1152. Otherwise a
    // fixed 1024 units are added.
    if (xfs_has(mp, xfs_feat_logv2) && mp->m_sb.sb_logsunit > 1) {
        uint32_t s = div_ceil(mp->m_sb.sb_logsunit, 512);
        b = div_ceil(b, s) * s + 2 * s;
    } else {
        b += 1024;
    }
    // Three times the figure, rounded up to filesystem blocks: 1152 units with 8 per block give
    // 3456 / 8 = 432 blocks.
    return (3 * b + (1u << mp->m_blkbb_log) - 1) >> mp->m_blkbb_log;
}
