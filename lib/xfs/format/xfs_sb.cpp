// Superblock decoding and encoding (quota flag translation for pre-v5
// filesystems), the feature bits a mount derives, the version test and the
// geometry report.
#include "xfs_sb.h"

#include <cstring>

#include "xfs_mount.h"

// Converts the superblock between its disk form and the in-core xfs_sb, and derives from the
// latter the feature mask, the version verdict and the geometry report. Decoding fills the plain
// fields first, since the later steps for quota, metadata UUID and realtime groups branch on the
// version and feature words. Encoding mirrors this and folds the separate group and project quota
// state back into the shared form that older versions store. In core, an absent quota inode is
// nullfsino, whether the disk held 0 or nullfsino.
void xfs_sb_quota_flags_from_disk(xfs_sb *sb) {
    if (xfs_sb_has_incompat(sb, xfs_sb_feat_incompat_metadir)) {
        sb->sb_uquotino = sb->sb_gquotino = sb->sb_pquotino = nullfsino;
        return;
    }
    if (sb->sb_uquotino == 0) sb->sb_uquotino = nullfsino;
    if (sb->sb_gquotino == 0) sb->sb_gquotino = nullfsino;
    if (sb->sb_pquotino == 0) sb->sb_pquotino = nullfsino;
    if (xfs_sb_is_v5(sb)) return;
    // Before v5, group and project quota share one pair of enforced and checked flags and one
    // inode field; the project accounting bit tells whose they are.
    bool pquota = sb->sb_qflags & xfs_pquota_acct;
    if (sb->sb_qflags & xfs_oquota_enfd) {
        bool chkd = sb->sb_qflags & xfs_oquota_chkd;
        sb->sb_qflags &= uint16_t(~(xfs_oquota_enfd | xfs_oquota_chkd));
        // With project accounting on, the shared enforced and checked flags become xfs_pquota_enfd
        // and xfs_pquota_chkd; otherwise they become the group pair.
        sb->sb_qflags |= pquota ? xfs_pquota_enfd : xfs_gquota_enfd;
        if (chkd) sb->sb_qflags |= pquota ? xfs_pquota_chkd : xfs_gquota_chkd;
    } else if (sb->sb_qflags & xfs_oquota_chkd) {
        sb->sb_qflags &= uint16_t(~(xfs_oquota_enfd | xfs_oquota_chkd));
        sb->sb_qflags |= pquota ? xfs_pquota_chkd : xfs_gquota_chkd;
    }
    // The shared inode arrived in the group field, so for project quota it moves over and the
    // group field is emptied. quota_to_disk reverses this.
    if (pquota && sb->sb_gquotino != nullfsino) {
        sb->sb_pquotino = sb->sb_gquotino;
        sb->sb_gquotino = nullfsino;
    }
}

// With translate false, the quota inodes and flags stay as the disk holds them, zeros and shared
// flags included, for a caller that wants the raw values.
void xfs_sb_decode(xfs_sb *to, const xfs_dsb *from, bool translate) {
    to->sb_magicnum = from->sb_magicnum.get();
    to->sb_blocksize = from->sb_blocksize.get();
    to->sb_dblocks = from->sb_dblocks.get();
    to->sb_rblocks = from->sb_rblocks.get();
    to->sb_rextents = from->sb_rextents.get();
    memcpy(to->sb_uuid, from->sb_uuid, 16);
    to->sb_logstart = from->sb_logstart.get();
    to->sb_rootino = from->sb_rootino.get();
    to->sb_rbmino = from->sb_rbmino.get();
    to->sb_rsumino = from->sb_rsumino.get();
    to->sb_rextsize = from->sb_rextsize.get();
    to->sb_agblocks = from->sb_agblocks.get();
    to->sb_agcount = from->sb_agcount.get();
    to->sb_rbmblocks = from->sb_rbmblocks.get();
    to->sb_logblocks = from->sb_logblocks.get();
    to->sb_versionnum = from->sb_versionnum.get();
    to->sb_sectsize = from->sb_sectsize.get();
    to->sb_inodesize = from->sb_inodesize.get();
    to->sb_inopblock = from->sb_inopblock.get();
    memcpy(to->sb_fname, from->sb_fname, 12);
    to->sb_blocklog = from->sb_blocklog;
    to->sb_sectlog = from->sb_sectlog;
    to->sb_inodelog = from->sb_inodelog;
    to->sb_inopblog = from->sb_inopblog;
    to->sb_agblklog = from->sb_agblklog;
    to->sb_rextslog = from->sb_rextslog;
    to->sb_inprogress = from->sb_inprogress;
    to->sb_imax_pct = from->sb_imax_pct;
    to->sb_icount = from->sb_icount.get();
    to->sb_ifree = from->sb_ifree.get();
    to->sb_fdblocks = from->sb_fdblocks.get();
    to->sb_frextents = from->sb_frextents.get();
    to->sb_uquotino = from->sb_uquotino.get();
    to->sb_gquotino = from->sb_gquotino.get();
    to->sb_qflags = from->sb_qflags.get();
    to->sb_flags = from->sb_flags;
    to->sb_shared_vn = from->sb_shared_vn;
    to->sb_inoalignmt = from->sb_inoalignmt.get();
    to->sb_unit = from->sb_unit.get();
    to->sb_width = from->sb_width.get();
    to->sb_dirblklog = from->sb_dirblklog;
    to->sb_logsectlog = from->sb_logsectlog;
    to->sb_logsectsize = from->sb_logsectsize.get();
    to->sb_logsunit = from->sb_logsunit.get();
    to->sb_features2 = from->sb_features2.get();
    to->sb_bad_features2 = from->sb_bad_features2.get();
    to->sb_features_compat = from->sb_features_compat.get();
    to->sb_features_ro_compat = from->sb_features_ro_compat.get();
    to->sb_features_incompat = from->sb_features_incompat.get();
    to->sb_features_log_incompat = from->sb_features_log_incompat.get();
    // The stored checksum is not carried into the in-core copy, and xfslib_sb_to_disk does not
    // write one either, so whoever writes the result must compute it.
    to->sb_crc = 0;
    to->sb_spino_align = from->sb_spino_align.get();
    to->sb_pquotino = from->sb_pquotino.get();
    to->sb_lsn = from->sb_lsn.get();
    // Reads the feature word just decoded into the target, so it must follow that assignment.
    // Without the feature, the ordinary UUID is copied, and readers can use sb_meta_uuid in both
    // cases.
    if (xfs_sb_has_incompat(to, xfs_sb_feat_incompat_meta_uuid))
        memcpy(to->sb_meta_uuid, from->sb_meta_uuid, 16);
    else
        memcpy(to->sb_meta_uuid, from->sb_uuid, 16);
    // Needs the version, feature words, quota flags and all three quota inodes decoded before it
    // runs.
    if (translate) xfs_sb_quota_flags_from_disk(to);
    if (xfs_sb_has_incompat(to, xfs_sb_feat_incompat_metadir)) {
        to->sb_metadirino = from->sb_metadirino.get();
        to->sb_rgcount = from->sb_rgcount.get();
        to->sb_rgextents = from->sb_rgextents.get();
        to->sb_rgblklog = from->sb_rgblklog;
        memcpy(to->sb_pad, from->sb_pad, 7);
        // The bitmap and summary inodes are not named by the superblock in this layout; this
        // replaces the values decoded above.
        to->sb_rbmino = to->sb_rsumino = nullfsino;
    } else {
        to->sb_metadirino = nullfsino;
        // One group with a nominal size of 0 makes xfs_rtgroup_extents_for treat group 0 as the
        // last and give it the whole of sb_rextents.
        to->sb_rgcount = 1;
        to->sb_rgextents = 0;
    }
}

void xfslib_sb_from_disk(xfs_sb *to, const xfs_dsb *from) { xfs_sb_decode(to, from, true); }

// Writes the quota inodes and flags in the form the version expects, undoing
// xfs_sb_quota_flags_from_disk.
static void quota_to_disk(xfs_dsb *to, const xfs_sb *from) {
    if (xfs_sb_has_incompat(from, xfs_sb_feat_incompat_metadir)) {
        // The decoder ignores these fields under this feature and puts nullfsino in core, so zeros
        // are stored instead of that marker.
        to->sb_uquotino.set(0);
        to->sb_gquotino.set(0);
        to->sb_pquotino.set(0);
        to->sb_qflags.set(from->sb_qflags);
        return;
    }
    to->sb_uquotino.set(from->sb_uquotino);
    if (xfs_sb_is_v5(from)) {
        to->sb_qflags.set(from->sb_qflags);
        to->sb_gquotino.set(from->sb_gquotino);
        to->sb_pquotino.set(from->sb_pquotino);
        return;
    }
    // The separate group and project flags have no place in the older format. They are cleared
    // here, then either one being set raises the matching shared flag; the accounting bits stay,
    // since decoding needs them to tell the two apart.
    uint16_t q = from->sb_qflags & uint16_t(~(xfs_gquota_enfd | xfs_gquota_chkd | xfs_pquota_enfd |
                                              xfs_pquota_chkd));
    if (from->sb_qflags & (xfs_gquota_enfd | xfs_pquota_enfd)) q |= xfs_oquota_enfd;
    if (from->sb_qflags & (xfs_gquota_chkd | xfs_pquota_chkd)) q |= xfs_oquota_chkd;
    to->sb_qflags.set(q);
    // Group accounting wins the one shared inode field if both bits are set. With project
    // accounting alone, an in-core sb_pquotino of 131 is stored as sb_gquotino, and decoding moves
    // it back. If neither bit is set but one of the inodes is, the target field keeps its previous
    // content.
    if (from->sb_qflags & xfs_gquota_acct)
        to->sb_gquotino.set(from->sb_gquotino);
    else if (from->sb_qflags & xfs_pquota_acct)
        to->sb_gquotino.set(from->sb_pquotino);
    else if (from->sb_gquotino == nullfsino && from->sb_pquotino == nullfsino)
        to->sb_gquotino.set(nullfsino);
    to->sb_pquotino.set(0);
}

// Fills the disk record from the in-core one, which is also changed: its sb_bad_features2 is
// brought into step. Fields that do not apply to the version or features are largely left as the
// target had them, so the caller decides what the buffer holds beforehand.
void xfslib_sb_to_disk(xfs_dsb *to, xfs_sb *from) {
    quota_to_disk(to, from);
    // Must come before the field is written below, so that both copies on disk agree.
    from->sb_bad_features2 = from->sb_features2;
    to->sb_magicnum.set(from->sb_magicnum);
    to->sb_blocksize.set(from->sb_blocksize);
    to->sb_dblocks.set(from->sb_dblocks);
    to->sb_rblocks.set(from->sb_rblocks);
    to->sb_rextents.set(from->sb_rextents);
    memcpy(to->sb_uuid, from->sb_uuid, 16);
    to->sb_logstart.set(from->sb_logstart);
    to->sb_rootino.set(from->sb_rootino);
    to->sb_rbmino.set(from->sb_rbmino);
    to->sb_rsumino.set(from->sb_rsumino);
    to->sb_rextsize.set(from->sb_rextsize);
    to->sb_agblocks.set(from->sb_agblocks);
    to->sb_agcount.set(from->sb_agcount);
    to->sb_rbmblocks.set(from->sb_rbmblocks);
    to->sb_logblocks.set(from->sb_logblocks);
    to->sb_versionnum.set(from->sb_versionnum);
    to->sb_sectsize.set(from->sb_sectsize);
    to->sb_inodesize.set(from->sb_inodesize);
    to->sb_inopblock.set(from->sb_inopblock);
    memcpy(to->sb_fname, from->sb_fname, 12);
    to->sb_blocklog = from->sb_blocklog;
    to->sb_sectlog = from->sb_sectlog;
    to->sb_inodelog = from->sb_inodelog;
    to->sb_inopblog = from->sb_inopblog;
    to->sb_agblklog = from->sb_agblklog;
    to->sb_rextslog = from->sb_rextslog;
    to->sb_inprogress = from->sb_inprogress;
    to->sb_imax_pct = from->sb_imax_pct;
    to->sb_icount.set(from->sb_icount);
    to->sb_ifree.set(from->sb_ifree);
    to->sb_fdblocks.set(from->sb_fdblocks);
    to->sb_frextents.set(from->sb_frextents);
    to->sb_flags = from->sb_flags;
    to->sb_shared_vn = from->sb_shared_vn;
    to->sb_inoalignmt.set(from->sb_inoalignmt);
    to->sb_unit.set(from->sb_unit);
    to->sb_width.set(from->sb_width);
    to->sb_dirblklog = from->sb_dirblklog;
    to->sb_logsectlog = from->sb_logsectlog;
    to->sb_logsectsize.set(from->sb_logsectsize);
    to->sb_logsunit.set(from->sb_logsunit);
    to->sb_features2.set(from->sb_features2);
    to->sb_bad_features2.set(from->sb_bad_features2);
    // Older superblocks end here; the fields below are v5 additions and stay untouched in the
    // target.
    if (!xfs_sb_is_v5(from)) return;
    to->sb_features_compat.set(from->sb_features_compat);
    to->sb_features_ro_compat.set(from->sb_features_ro_compat);
    to->sb_features_incompat.set(from->sb_features_incompat);
    to->sb_features_log_incompat.set(from->sb_features_log_incompat);
    to->sb_spino_align.set(from->sb_spino_align);
    to->sb_lsn.set(from->sb_lsn);
    if (from->sb_features_incompat & xfs_sb_feat_incompat_meta_uuid)
        memcpy(to->sb_meta_uuid, from->sb_meta_uuid, 16);
    if (from->sb_features_incompat & xfs_sb_feat_incompat_metadir) {
        to->sb_metadirino.set(from->sb_metadirino);
        to->sb_rgcount.set(from->sb_rgcount);
        to->sb_rgextents.set(from->sb_rgextents);
        to->sb_rgblklog = from->sb_rgblklog;
        memset(to->sb_pad, 0, sizeof(to->sb_pad));
        // Overwrites the nullfsino that the general copy above has just stored from the in-core
        // fields, so this has to stay after it.
        to->sb_rbmino.set(0);
        to->sb_rsumino.set(0);
    }
}

// Builds the m_features mask from three sources: the version bits, sb_features2 and, for v5, the
// feature words. Realtime has no bit of its own and follows from a nonzero block count.
uint64_t xfs_sb_to_features(const xfs_sb *sb) {
    uint64_t f = 0;
    if (sb->sb_rblocks) f |= xfs_feat_realtime;
    uint16_t v = sb->sb_versionnum;
    if (v & xfs_sb_version_nlinkbit) f |= xfs_feat_nlink;
    if (v & xfs_sb_version_attrbit) f |= xfs_feat_attr;
    if (v & xfs_sb_version_quotabit) f |= xfs_feat_quota;
    if (v & xfs_sb_version_alignbit) f |= xfs_feat_align;
    if (v & xfs_sb_version_logv2bit) f |= xfs_feat_logv2;
    if (v & xfs_sb_version_dalignbit) f |= xfs_feat_dalign;
    if (v & xfs_sb_version_extflgbit) f |= xfs_feat_extflg;
    if (v & xfs_sb_version_sectorbit) f |= xfs_feat_sector;
    if (v & xfs_sb_version_borgbit) f |= xfs_feat_asciici;
    // sb_features2 counts only when this bit announces it; otherwise its content is ignored.
    if (v & xfs_sb_version_morebitsbit) {
        uint32_t f2 = sb->sb_features2;
        if (f2 & xfs_sb_version2_lazysbcountbit) f |= xfs_feat_lazysbcount;
        if (f2 & xfs_sb_version2_attr2bit) f |= xfs_feat_attr2;
        if (f2 & xfs_sb_version2_projid32bit) f |= xfs_feat_projid32;
        if (f2 & xfs_sb_version2_ftype) f |= xfs_feat_ftype;
    }
    if (!xfs_sb_is_v5(sb)) return f;
    // Features v5 implies whatever the individual bits say: align, logv2, extflg, lazysbcount,
    // attr2, projid32, crc, v3inodes and pquotino (0x8 + 0x20 + 0x80 + 0x200 + 0x400 + 0x1000 +
    // 0x2000 + 0x4000 + 0x8000).
    f |= 0xF6A8;
    uint32_t ro = sb->sb_features_ro_compat, in = sb->sb_features_incompat;
    if (ro & xfs_sb_feat_ro_compat_finobt) f |= xfs_feat_finobt;
    if (ro & xfs_sb_feat_ro_compat_rmapbt) f |= xfs_feat_rmapbt;
    if (ro & xfs_sb_feat_ro_compat_reflink) f |= xfs_feat_reflink;
    if (ro & xfs_sb_feat_ro_compat_inobtcnt) f |= xfs_feat_inobtcnt;
    if (in & xfs_sb_feat_incompat_ftype) f |= xfs_feat_ftype;
    if (in & xfs_sb_feat_incompat_spinodes) f |= xfs_feat_sparseinodes;
    if (in & xfs_sb_feat_incompat_meta_uuid) f |= xfs_feat_meta_uuid;
    if (in & xfs_sb_feat_incompat_bigtime) f |= xfs_feat_bigtime;
    if (in & xfs_sb_feat_incompat_needsrepair) f |= xfs_feat_needsrepair;
    if (in & xfs_sb_feat_incompat_nrext64) f |= xfs_feat_nrext64;
    if (in & xfs_sb_feat_incompat_exchrange) f |= xfs_feat_exchange_range;
    if (in & xfs_sb_feat_incompat_parent) f |= xfs_feat_parent;
    if (in & xfs_sb_feat_incompat_metadir) f |= xfs_feat_metadir;
    return f;
}

// Accepts versions 4 and 5 without the shared bit and refuses the rest.
bool xfs_sb_version_supported(const xfs_sb *sb) {
    uint16_t v = sb->sb_versionnum;
    if ((v & xfs_sb_version_numbits) == xfs_sb_version_5) {
        // For v5 the second feature word must match exactly, with ftype alone left free, and the
        // version word must contain the whole of 0xB4A0; extra bits there are tolerated.
        return !(v & xfs_sb_version_sharedbit) &&
               (sb->sb_features2 & ~xfs_sb_version2_ftype) == 0x18A && (v & 0xB4A0) == 0xB4A0;
    }
    if ((v & xfs_sb_version_numbits) == xfs_sb_version_4 && !(v & xfs_sb_version_sharedbit)) {
        // For v4 the mask is an upper bound, not a requirement: 0x8A passes, while 0x18A fails
        // because 0x100 lies outside 0x28A. The word is not looked at when the morebits bit is
        // clear.
        if ((v & xfs_sb_version_morebitsbit) && (sb->sb_features2 & ~0x28Au)) return false;
        return (v & xfs_sb_version_extflgbit) && (v & xfs_sb_version_dirv2bit);
    }
    return false;
}

// Gives the number of bits needed to address a block within a group, which is the base-2 logarithm
// of the group size rounded up. 300 extents of 4 blocks make 1200, and 1199 needs 11 bits; an
// exact 262144 gives 18.
uint8_t xfs_compute_rgblklog(uint32_t rgextents, uint32_t rextsize) {
    uint64_t v = uint64_t(rgextents) * rextsize - 1;
    // For a zero product, v has wrapped to its maximum, so this test must come before v is used.
    if (uint64_t(rgextents) * rextsize == 0) return 0;
    // A one-block group leaves v at 0, for which __builtin_clzll is undefined.
    return v ? uint8_t(64 - __builtin_clzll(v)) : 0;
}

// Fills a report by fixed byte offsets, in host byte order. The buffer must have room for 256
// bytes, which are cleared first, so whatever a lower version skips reads as zero. A higher
// version adds fields to those of the lower ones.
void xfs_fs_geometry_get(xfs_mount *mp, void *report256, int version) {
    uint8_t *g = static_cast<uint8_t *>(report256);
    const xfs_sb &sb = mp->m_sb;
    memset(g, 0, 256);
    auto u32 = [g](size_t off, uint32_t v) { memcpy(g + off, &v, 4); };
    auto u64 = [g](size_t off, uint64_t v) { memcpy(g + off, &v, 8); };
    u32(0, sb.sb_blocksize);
    u32(4, sb.sb_rextsize);
    u32(8, sb.sb_agblocks);
    u32(12, sb.sb_agcount);
    u32(16, sb.sb_logblocks);
    u32(20, sb.sb_sectsize);
    u32(24, sb.sb_inodesize);
    u32(28, sb.sb_imax_pct);
    u64(32, sb.sb_dblocks);
    u64(40, sb.sb_rblocks);
    u64(48, sb.sb_rextents);
    u64(56, sb.sb_logstart);
    memcpy(g + 64, sb.sb_uuid, 16);
    if (version < 2) return;
    u32(80, sb.sb_unit);
    u32(84, sb.sb_width);
    if (version < 3) return;
    // These three flags are reported without looking at the mount; the table adds the ones that
    // depend on a feature.
    uint32_t flags = 0x2 | 0x40 | 0x80;
    const struct { uint64_t feat; uint32_t flag; } map[] = {
        {xfs_feat_attr, 0x1}, {xfs_feat_quota, 0x4}, {xfs_feat_align, 0x8},
        {xfs_feat_dalign, 0x10}, {xfs_feat_sector, 0x200}, {xfs_feat_attr2, 0x400},
        {xfs_feat_projid32, 0x800}, {xfs_feat_asciici, 0x1000}, {xfs_feat_lazysbcount, 0x4000},
        {xfs_feat_crc, 0x8000}, {xfs_feat_ftype, 0x10000}, {xfs_feat_finobt, 0x20000},
        {xfs_feat_sparseinodes, 0x40000}, {xfs_feat_rmapbt, 0x80000},
        {xfs_feat_reflink, 0x100000}, {xfs_feat_bigtime, 0x200000},
        {xfs_feat_inobtcnt, 0x400000}, {xfs_feat_nrext64, 0x800000},
        {xfs_feat_exchange_range, 0x1000000}, {xfs_feat_parent, 0x2000000},
        {xfs_feat_metadir, 0x4000000},
    };
    for (const auto &m : map)
        if (xfs_has(mp, m.feat)) flags |= m.flag;
    // Reported from version 4 on, the same version that adds the log stripe unit at offset 108.
    if (version >= 4 && xfs_has(mp, xfs_feat_logv2)) flags |= 0x100;
    u32(92, flags);
    // Without the sector feature the log sector size is reported as 512, whatever sb_logsectsize
    // holds.
    u32(96, xfs_has(mp, xfs_feat_sector) ? sb.sb_logsectsize : 512);
    u32(100, sb.sb_blocksize);
    // Directory block size in bytes: a sb_dirblklog of 1 over 4096-byte blocks gives 1 << 13 =
    // 8192.
    u32(104, 1u << (sb.sb_dirblklog + sb.sb_blocklog));
    if (version < 4) return;
    u32(108, sb.sb_logsunit);
    if (version < 5) return;
    u32(88, 5);
    if (xfs_has(mp, xfs_feat_metadir)) {
        u32(120, sb.sb_rgextents);
        u32(124, sb.sb_rgcount);
    }
}
