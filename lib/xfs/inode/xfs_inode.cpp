// In-core inode records: made with one reference (there is no inode cache),
// freed by the last release; the Linux file attribute flag conversions and
// the size hints.
#include "xfs_inode.h"

#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "format/xfs_sb.h"
#include "xfs_inode_buf.h"
#include "xfs_inode_fork.h"

// Makes and releases in-core inode records, splits and joins inode numbers, and converts attribute
// flags and size hints. A record comes zeroed from the cache with one reference; the release that
// brings the count to zero tears down its forks and then hands the record to xfs_inode_free. The
// remaining functions read the record or its mount and change neither.
xfs_item_cache *xfs_inode_cache;
xfs_item_cache *xfs_ifork_cache;

xfs_inode *xfs_inode_alloc(xfs_mount *mp, uint64_t ino) {
    xfs_inode *ip = static_cast<xfs_inode *>(xfs_item_cache_zalloc(xfs_inode_cache, 0));
    ip->i_ino = ino;
    ip->i_count = 1;
    ip->i_mount = mp;
    // Zeroed memory would leave format 0, which is the device format, so an attribute fork starts
    // out as an empty extent list instead.
    ip->i_af.if_format = xfs_dinode_fmt_extents;
    ip->i_diflags2 = mp->m_ino_geo.new_diflags2;
    ip->i_next_unlinked = nullagino;
    ip->i_prev_unlinked = nullagino;
    pthread_mutex_init(&ip->i_lock, nullptr);
    return ip;
}

void xfs_inode_free(xfs_inode *ip) {
    pthread_mutex_destroy(&ip->i_lock);
    xfs_item_cache_free(xfs_inode_cache, ip);
}

void xfslib_inode_release(xfs_inode *ip) {
    // Null is accepted, and the record lives on while other references remain.
    if (!ip || --ip->i_count > 0) return;
    uint32_t type = ip->i_mode & xfs_ifmt;
    // The mode decides whether the data fork is torn down, so it must still match the fork's
    // contents here.
    if (type == xfs_ifreg || type == xfs_iflnk || type == xfs_ifdir) xfs_ifork_destroy(&ip->i_df);
    xfs_ifork_reset_attr(ip);
    if (ip->i_cowfp) {
        xfs_ifork_destroy(ip->i_cowfp);
        xfs_item_cache_free(xfs_ifork_cache, ip->i_cowfp);
        ip->i_cowfp = nullptr;
    }
    xfs_inode_free(ip);
}

// ---- inode numbers --------------------------------------------------------------------

uint32_t xfs_ino_to_agno(const xfs_mount *mp, uint64_t ino) { return uint32_t(ino >> mp->m_ino_geo.agino_log); }

uint32_t xfs_ino_to_agino(const xfs_mount *mp, uint64_t ino) {
    // With agino_log 20, inode 0x300045 is group 3, inode 0x45. Joining them again needs an agino
    // below 2^20, as it isn't masked.
    return uint32_t(ino & ((uint64_t(1) << mp->m_ino_geo.agino_log) - 1));
}

uint64_t xfs_agino_to_ino(const xfs_mount *mp, uint32_t agno, uint32_t agino) {
    return (uint64_t(agno) << mp->m_ino_geo.agino_log) | agino;
}

// ---- Linux file attribute flags ------------------------------------------------------------

constexpr uint32_t xflag_dax = 0x8000, xflag_cowextsize = 0x10000, xflag_hasattr = 0x80000000;

uint32_t xfs_inode_to_xflags(const xfs_inode *ip) {
    // Low flag bits share their values with the inode's, except 0x4, which is left out; 0x8000 is
    // masked because it means DAX here.
    uint32_t x = ip->i_diflags & 0x7FFB;
    if (ip->i_diflags2) {
        if (ip->i_diflags2 & xfs_diflag2_dax) x |= xflag_dax;
        if (ip->i_diflags2 & xfs_diflag2_cowextsize) x |= xflag_cowextsize;
    }
    if (ip->i_forkoff) x |= xflag_hasattr;
    return x;
}

uint16_t xfs_xflags_to_diflags(const xfs_inode *ip, uint32_t xflags) {
    // The preallocation bit is carried over from the inode, not taken from the caller.
    // Type-specific bits are dropped silently: 0x900 on a directory adds just 0x100.
    uint16_t di = ip->i_diflags & xfs_diflag_prealloc;
    di |= uint16_t(xflags & (0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x2000 | 0x4000));
    if (xfs_mode_is_dir(ip->i_mode)) di |= uint16_t(xflags & (0x100 | 0x200 | 0x400 | 0x1000));
    if (xfs_mode_is_reg(ip->i_mode)) di |= uint16_t(xflags & (0x1 | 0x800));
    return di;
}

uint64_t xfs_xflags_to_diflags2(const xfs_inode *ip, uint32_t xflags) {
    uint64_t di2 = ip->i_diflags2 & (xfs_diflag2_reflink | xfs_diflag2_bigtime | xfs_diflag2_nrext64);
    if (xflags & xflag_dax) di2 |= xfs_diflag2_dax;
    if (xflags & xflag_cowextsize) di2 |= xfs_diflag2_cowextsize;
    return di2;
}

uint32_t xfs_inode_extsize_hint(xfs_inode *ip) {
    if ((ip->i_diflags & xfs_diflag_extsize) && ip->i_extsize) return ip->i_extsize;
    // A realtime extent of one block gives no hint.
    if ((ip->i_diflags & xfs_diflag_realtime) && ip->i_mount->m_sb.sb_rextsize >= 2) return ip->i_mount->m_sb.sb_rextsize;
    return 0;
}

uint32_t xfs_inode_cowextsize_hint(xfs_inode *ip) {
    uint32_t a = (ip->i_diflags2 & xfs_diflag2_cowextsize) ? ip->i_cowextsize : 0;
    uint32_t b = xfs_inode_extsize_hint(ip);
    uint32_t hint = a > b ? a : b;
    // The larger hint wins: 16 and 64 give 64. The fallback replaces zero alone, so a lone hint of
    // 8 stays 8.
    return hint ? hint : 32;
}

uint32_t xfs_default_attr_fork_offset(const xfs_inode *ip) {
    if (ip->i_df.if_format == 0) return 8;
    return ip->i_mount->m_ino_geo.attr_fork_offset;
}
