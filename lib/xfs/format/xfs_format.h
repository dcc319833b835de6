// On-disk superblock of XFS (the first sector of every AG; AG 0's is the
// primary), its in-core form, and the version and feature bits that decide
// what the library accepts. All on-disk integers are big-endian except sb_crc.
#pragma once

#include "base/xfs_base.h"

// Defines the superblock twice, as the fixed big-endian layout xfs_dsb and as the host-order
// xfs_sb, together with the bits that give its flag words meaning. The low four bits of
// sb_versionnum hold the version and the rest are flags. The helpers at the end read the in-core
// form and consult the incompatible feature word only on version 5.
constexpr uint32_t xfs_sb_magic = 0x58465342;  // "XFSB"

// sb_versionnum
constexpr uint16_t xfs_sb_version_numbits = 0x000f;
constexpr uint16_t xfs_sb_version_attrbit = 0x0010;
constexpr uint16_t xfs_sb_version_nlinkbit = 0x0020;
constexpr uint16_t xfs_sb_version_quotabit = 0x0040;
constexpr uint16_t xfs_sb_version_alignbit = 0x0080;
constexpr uint16_t xfs_sb_version_dalignbit = 0x0100;
constexpr uint16_t xfs_sb_version_sharedbit = 0x0200;
constexpr uint16_t xfs_sb_version_logv2bit = 0x0400;
constexpr uint16_t xfs_sb_version_sectorbit = 0x0800;
constexpr uint16_t xfs_sb_version_extflgbit = 0x1000;
constexpr uint16_t xfs_sb_version_dirv2bit = 0x2000;
constexpr uint16_t xfs_sb_version_borgbit = 0x4000;
// Tells that sb_features2 holds further feature bits.
constexpr uint16_t xfs_sb_version_morebitsbit = 0x8000;
constexpr uint16_t xfs_sb_version_4 = 4;
constexpr uint16_t xfs_sb_version_5 = 5;

// sb_features2
constexpr uint32_t xfs_sb_version2_lazysbcountbit = 0x2;
constexpr uint32_t xfs_sb_version2_attr2bit = 0x8;
constexpr uint32_t xfs_sb_version2_parentbit = 0x10;
constexpr uint32_t xfs_sb_version2_projid32bit = 0x80;
constexpr uint32_t xfs_sb_version2_crcbit = 0x100;
// Version 4 form of the file-type feature; version 5 uses xfs_sb_feat_incompat_ftype instead.
constexpr uint32_t xfs_sb_version2_ftype = 0x200;

// Version 5 feature words
constexpr uint32_t xfs_sb_feat_ro_compat_finobt = 0x1;
constexpr uint32_t xfs_sb_feat_ro_compat_rmapbt = 0x2;
constexpr uint32_t xfs_sb_feat_ro_compat_reflink = 0x4;
constexpr uint32_t xfs_sb_feat_ro_compat_inobtcnt = 0x8;
// Union of the four bits above (1 + 2 + 4 + 8), so a new bit must be added here too. In XFS an
// unknown bit in this word still permits a read-only mount.
constexpr uint32_t xfs_sb_feat_ro_compat_all = 0xF;
constexpr uint32_t xfs_sb_feat_incompat_ftype = 0x1;
constexpr uint32_t xfs_sb_feat_incompat_spinodes = 0x2;
constexpr uint32_t xfs_sb_feat_incompat_meta_uuid = 0x4;
constexpr uint32_t xfs_sb_feat_incompat_bigtime = 0x8;
constexpr uint32_t xfs_sb_feat_incompat_needsrepair = 0x10;
constexpr uint32_t xfs_sb_feat_incompat_nrext64 = 0x20;
constexpr uint32_t xfs_sb_feat_incompat_exchrange = 0x40;
constexpr uint32_t xfs_sb_feat_incompat_parent = 0x80;
constexpr uint32_t xfs_sb_feat_incompat_metadir = 0x100;
// Union of the nine bits from 0x1 to 0x100. An unknown incompatible bit rules out even a read-only
// mount.
constexpr uint32_t xfs_sb_feat_incompat_all = 0x1FF;
constexpr uint32_t xfs_sb_feat_incompat_log_all = 0x1;

// sb_qflags
constexpr uint16_t xfs_pquota_acct = 0x0008;
constexpr uint16_t xfs_oquota_enfd = 0x0010;
// The oquota bits serve group or project quota, whichever is in use; the separate group and
// project bits below let both be on at once.
constexpr uint16_t xfs_oquota_chkd = 0x0020;
constexpr uint16_t xfs_gquota_acct = 0x0040;
constexpr uint16_t xfs_gquota_enfd = 0x0080;
constexpr uint16_t xfs_gquota_chkd = 0x0100;
constexpr uint16_t xfs_pquota_enfd = 0x0200;
constexpr uint16_t xfs_pquota_chkd = 0x0400;

// Field order and widths are the disk format, so existing members cannot move or change size.
struct xfs_dsb {
    xfs_be32 sb_magicnum;
    xfs_be32 sb_blocksize;
    xfs_be64 sb_dblocks;
    xfs_be64 sb_rblocks;
    xfs_be64 sb_rextents;
    uint8_t sb_uuid[16];
    // Zero means that the log is on an external device.
    xfs_be64 sb_logstart;
    xfs_be64 sb_rootino;
    xfs_be64 sb_rbmino;
    xfs_be64 sb_rsumino;
    xfs_be32 sb_rextsize;
    xfs_be32 sb_agblocks;
    xfs_be32 sb_agcount;
    xfs_be32 sb_rbmblocks;
    xfs_be32 sb_logblocks;
    xfs_be16 sb_versionnum;
    xfs_be16 sb_sectsize;
    xfs_be16 sb_inodesize;
    xfs_be16 sb_inopblock;
    char sb_fname[12];
    uint8_t sb_blocklog;
    uint8_t sb_sectlog;
    uint8_t sb_inodelog;
    // Base-2 logarithm of sb_inopblock: 4096-byte blocks (12) with 512-byte inodes (9) give 3, for
    // 8 inodes in a block.
    uint8_t sb_inopblog;
    // Rounded up when sb_agblocks is not a power of two: 1000 blocks give 10. Filesystem block
    // numbers shift the AG number by this, so they can have gaps between AGs.
    uint8_t sb_agblklog;
    uint8_t sb_rextslog;
    uint8_t sb_inprogress;
    uint8_t sb_imax_pct;
    // With lazy superblock counters, this and the next two counts may be stale on disk after a
    // crash and are rebuilt from the AG headers.
    xfs_be64 sb_icount;
    xfs_be64 sb_ifree;
    xfs_be64 sb_fdblocks;
    xfs_be64 sb_frextents;
    xfs_be64 sb_uquotino;
    xfs_be64 sb_gquotino;
    xfs_be16 sb_qflags;
    uint8_t sb_flags;
    uint8_t sb_shared_vn;
    xfs_be32 sb_inoalignmt;
    xfs_be32 sb_unit;
    xfs_be32 sb_width;
    // Directory block size as a shift of the block size: 4096-byte blocks with 1 here give
    // 8192-byte directory blocks.
    uint8_t sb_dirblklog;
    uint8_t sb_logsectlog;
    xfs_be16 sb_logsectsize;
    xfs_be32 sb_logsunit;
    xfs_be32 sb_features2;
    xfs_be32 sb_bad_features2;
    xfs_be32 sb_features_compat;
    xfs_be32 sb_features_ro_compat;
    xfs_be32 sb_features_incompat;
    xfs_be32 sb_features_log_incompat;
    uint8_t sb_crc[4];  // little-endian
    xfs_be32 sb_spino_align;
    // Version 5 gives project quota its own inode; version 4 shares sb_gquotino between group and
    // project quota.
    xfs_be64 sb_pquotino;
    xfs_be64 sb_lsn;
    // The UUID stamped into version 5 metadata blocks, kept apart from sb_uuid so that the visible
    // UUID can change without rewriting them.
    uint8_t sb_meta_uuid[16];
    xfs_be64 sb_metadirino;
    xfs_be32 sb_rgcount;
    xfs_be32 sb_rgextents;
    uint8_t sb_rgblklog;
    uint8_t sb_pad[7];
};
static_assert(sizeof(xfs_dsb) == 288);
// These offsets pin the layout at several points, so a member inserted or resized in between stops
// the build.
static_assert(offsetof(xfs_dsb, sb_versionnum) == 100);
static_assert(offsetof(xfs_dsb, sb_icount) == 128);
static_assert(offsetof(xfs_dsb, sb_qflags) == 176);
static_assert(offsetof(xfs_dsb, sb_dirblklog) == 192);
static_assert(offsetof(xfs_dsb, sb_crc) == 224);
static_assert(offsetof(xfs_dsb, sb_meta_uuid) == 248);
static_assert(offsetof(xfs_dsb, sb_rgblklog) == 280);
constexpr size_t xfs_sb_crc_off = offsetof(xfs_dsb, sb_crc);

// In-core superblock: the same fields in host order; sb_crc is always 0.
struct xfs_sb {
    // Values need converting field by field from xfs_dsb; a raw copy would leave them byte-swapped
    // on a little-endian host.
    uint32_t sb_magicnum;
    uint32_t sb_blocksize;
    uint64_t sb_dblocks;
    uint64_t sb_rblocks;
    uint64_t sb_rextents;
    uint8_t sb_uuid[16];
    uint64_t sb_logstart;
    uint64_t sb_rootino;
    uint64_t sb_rbmino;
    uint64_t sb_rsumino;
    uint32_t sb_rextsize;
    uint32_t sb_agblocks;
    uint32_t sb_agcount;
    uint32_t sb_rbmblocks;
    uint32_t sb_logblocks;
    uint16_t sb_versionnum;
    uint16_t sb_sectsize;
    uint16_t sb_inodesize;
    uint16_t sb_inopblock;
    char sb_fname[12];
    uint8_t sb_blocklog;
    uint8_t sb_sectlog;
    uint8_t sb_inodelog;
    uint8_t sb_inopblog;
    uint8_t sb_agblklog;
    uint8_t sb_rextslog;
    uint8_t sb_inprogress;
    uint8_t sb_imax_pct;
    uint64_t sb_icount;
    uint64_t sb_ifree;
    uint64_t sb_fdblocks;
    uint64_t sb_frextents;
    uint64_t sb_uquotino;
    uint64_t sb_gquotino;
    uint16_t sb_qflags;
    uint8_t sb_flags;
    uint8_t sb_shared_vn;
    uint32_t sb_inoalignmt;
    uint32_t sb_unit;
    uint32_t sb_width;
    uint8_t sb_dirblklog;
    uint8_t sb_logsectlog;
    uint16_t sb_logsectsize;
    uint32_t sb_logsunit;
    uint32_t sb_features2;
    uint32_t sb_bad_features2;
    uint32_t sb_features_compat;
    uint32_t sb_features_ro_compat;
    uint32_t sb_features_incompat;
    uint32_t sb_features_log_incompat;
    uint32_t sb_crc;
    uint32_t sb_spino_align;
    uint64_t sb_pquotino;
    uint64_t sb_lsn;
    uint8_t sb_meta_uuid[16];
    uint64_t sb_metadirino;
    uint32_t sb_rgcount;
    uint32_t sb_rgextents;
    uint8_t sb_rgblklog;
    uint8_t sb_pad[7];
};

// For example, 0xB4A5 & 0x000f gives version 5; the remaining bits are feature flags.
inline uint16_t xfs_sb_version(const xfs_sb *sb) {
    return sb->sb_versionnum & xfs_sb_version_numbits;
}
inline bool xfs_sb_is_v5(const xfs_sb *sb) { return xfs_sb_version(sb) == xfs_sb_version_5; }
// On other versions the answer is false whatever the word holds. A mask of several bits matches if
// one of them is set.
inline bool xfs_sb_has_incompat(const xfs_sb *sb, uint32_t bit) {
    return xfs_sb_is_v5(sb) && (sb->sb_features_incompat & bit);
}
