// On-disk inodes: inode cluster buffers and their verifiers, the check of
// one inode (every rule before any of its numbers is used), timestamps in
// both encodings, and the conversion between on-disk and in-core inodes.
// An inode's CRC covers its whole slot; it is computed when the in-core
// inode is flushed, not when the cluster buffer is written.
#include "xfs_inode_buf.h"

#include <uuid/uuid.h>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_da_format.h"
#include "format/xfs_mount.h"
#include "xfs_inode.h"
#include "xfs_inode_fork.h"

// ---- fork geometry of an on-disk inode ------------------------------------------------

bool xfs_dinode_has_large_extent_counts(const xfs_dinode *dip) {
    // The version test must come first. di_flags2 lies beyond the 100-byte core of versions 1 and
    // 2, so in those inodes the same bytes already belong to the data fork and would be read as
    // random flags.
    return xfs_dinode_is_v3(dip) && (dip->di_flags2.get() & xfs_diflag2_nrext64);
}

bool xfs_dinode_has_bigtime(const xfs_dinode *dip) {
    return xfs_dinode_is_v3(dip) && (dip->di_flags2.get() & xfs_diflag2_bigtime);
}

uint64_t xfs_dfork_data_extents(const xfs_dinode *dip) {
    // With large extent counts the data fork's count moves to the 64-bit field at offset 24, which
    // frees the 32-bit di_nextents for the attribute fork. Reading either field without this test
    // gives the other fork's number.
    return xfs_dinode_has_large_extent_counts(dip) ? dip->di_big_nextents.get() : dip->di_nextents.get();
}

uint64_t xfs_dfork_attr_extents(const xfs_dinode *dip) {
    // The attribute count is the 32-bit di_nextents with large counts and the 16-bit di_anextents
    // without them, so the two functions have to change together.
    return xfs_dinode_has_large_extent_counts(dip) ? dip->di_nextents.get() : dip->di_anextents.get();
}

uint64_t xfs_dfork_nextents(const xfs_dinode *dip, int whichfork) {
    return whichfork == xfs_attr_fork ? xfs_dfork_attr_extents(dip) : xfs_dfork_data_extents(dip);
}

// Bytes left in the inode slot after the core, shared by both forks. A 512-byte version 3 inode
// has 512 - 176 = 336, a 512-byte version 2 inode 512 - 100 = 412.
static int literal_size(const xfs_dinode *dip, const xfs_mount *mp) {
    return int(mp->m_sb.sb_inodesize) - int(xfs_dinode_size(dip->di_version));
}

int xfs_dfork_size(const xfs_dinode *dip, const xfs_mount *mp, int whichfork) {
    // di_forkoff counts units of 8 bytes from the end of the core. With 336 bytes of fork space
    // and di_forkoff 24, the data fork gets 192 bytes and the attribute fork 144. With di_forkoff
    // 0 the data fork takes all 336 and the attribute fork has size 0.
    int lit = literal_size(dip, mp), boff = dip->di_forkoff << 3;
    if (whichfork == xfs_attr_fork) return dip->di_forkoff ? lit - boff : 0;
    return dip->di_forkoff ? boff : lit;
}

// Casts away const so that one helper serves readers and writers. For the attribute fork the
// result means something only when di_forkoff is nonzero; with 0 it equals the start of the data
// fork.
uint8_t *xfs_dfork_ptr(const xfs_dinode *dip, int whichfork) {
    uint8_t *p = const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(dip)) + xfs_dinode_size(dip->di_version);
    return whichfork == xfs_attr_fork ? p + (dip->di_forkoff << 3) : p;
}

int xfs_dfork_format(const xfs_dinode *dip, int whichfork) {
    return whichfork == xfs_attr_fork ? dip->di_aformat : dip->di_format;
}

// ---- cluster buffers --------------------------------------------------------------------

static void xfs_inode_buf_verify(xfs_buf *bp, bool readahead) {
    xfs_mount *mp = bp->b_mount;
    // Rounds the buffer length up to whole filesystem blocks. With m_blkbb_log 3, a b_length of 32
    // gives (32 + 7) >> 3 = 4 blocks, and at 8 inodes per block the loop visits 32 slots.
    uint64_t blocks = (uint64_t(bp->b_length) + (1u << mp->m_blkbb_log) - 1) >> mp->m_blkbb_log;
    uint64_t ni = blocks * mp->m_sb.sb_inopblock;
    const xfs_perag *pag = bp->b_group ? to_perag(bp->b_group) : nullptr;
    for (uint64_t i = 0; i < ni; i++) {
        const uint8_t *p = static_cast<const uint8_t *>(bp->b_addr) + (i << mp->m_sb.sb_inodelog);
        const xfs_dinode *dip = reinterpret_cast<const xfs_dinode *>(p);
        uint32_t next = dip->di_next_unlinked.get();
        bool ok = xfs_verify_magic16(bp, xfs_raw16(p));
        // The filesystem's feature decides which versions may appear: with v3inodes just version
        // 3, without it 1 or 2. A mix within one filesystem is refused.
        if (ok) ok = xfs_has(mp, xfs_feat_v3inodes) ? dip->di_version == 3
                                                      : dip->di_version == 1 || dip->di_version == 2;
        // nullagino ends an unlinked list and is accepted as it is. Other values must fall in the
        // inode range of the allocation group, which can be tested only when the buffer is tied to
        // a group.
        if (ok && next != nullagino && pag) ok = next >= pag->agino_min && next <= pag->agino_max;
        if (ok) continue;
        if (readahead) {
            // A failed readahead just leaves -EIO in the buffer and skips the corruption report
            // that the other two paths make.
            bp->b_error = -EIO;
        } else {
            xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
        }
        return;
    }
}

static void xfs_inode_buf_read_verify(xfs_buf *bp) { xfs_inode_buf_verify(bp, false); }
static void xfs_inode_buf_readahead_verify(xfs_buf *bp) { xfs_inode_buf_verify(bp, true); }
static void xfs_inode_buf_write_verify(xfs_buf *bp) { xfs_inode_buf_verify(bp, false); }

const xfs_buf_ops xfs_inode_buf_ops = {
    "xfs_inode", {.magic16 = {xfs_magic16(xfs_dinode_magic), xfs_magic16(xfs_dinode_magic)}},
    xfs_inode_buf_read_verify, xfs_inode_buf_write_verify, nullptr,
};
// Differs from xfs_inode_buf_ops in its name and its read verifier; writes are checked the same
// way through both tables.
const xfs_buf_ops xfs_inode_buf_ra_ops = {
    "xfs_inode_ra", {.magic16 = {xfs_magic16(xfs_dinode_magic), xfs_magic16(xfs_dinode_magic)}},
    xfs_inode_buf_readahead_verify, xfs_inode_buf_write_verify, nullptr,
};

// ---- checks -----------------------------------------------------------------------------

xfs_failaddr_t xfs_inode_validate_extsize(xfs_mount *mp, uint32_t extsize, uint16_t mode, uint16_t flags) {
    bool rt = flags & xfs_diflag_realtime;
    // A realtime file allocates in realtime extents, so its hint must be a multiple of one. With
    // 4096-byte blocks and sb_rextsize 16 the unit is 65536 bytes: a hint of 8 blocks (32768
    // bytes) is refused and 32 blocks (131072 bytes) passes.
    uint32_t unit = rt ? mp->m_sb.sb_rextsize * mp->m_sb.sb_blocksize : mp->m_sb.sb_blocksize;
    uint32_t bytes = extsize << mp->m_sb.sb_blocklog;
    bool hint = flags & xfs_diflag_extsize, inherit = flags & xfs_diflag_extszinherit;
    if ((hint || inherit) && !(xfs_mode_is_dir(mode) || xfs_mode_is_reg(mode))) return xfs_this_address;
    if (hint && !xfs_mode_is_reg(mode)) return xfs_this_address;
    if (inherit && !xfs_mode_is_dir(mode)) return xfs_this_address;
    if ((hint || inherit) && extsize == 0) return xfs_this_address;
    // An inode in use that carries neither flag must store 0. A free inode goes on to the numeric
    // checks instead, so a leftover value there is tolerated if it is well formed.
    if (!hint && !inherit && mode) return extsize == 0 ? nullptr : xfs_this_address;
    if (unit == 0 || bytes % unit) return xfs_this_address;
    if (extsize > 0x1FFFFF) return xfs_this_address;
    // Data device hints are capped at half an allocation group; realtime files do not live in
    // allocation groups and skip this limit.
    if (!rt && extsize > mp->m_sb.sb_agblocks / 2) return xfs_this_address;
    return nullptr;
}

// Follows the same pattern as xfs_inode_validate_extsize, but one flag in flags2 covers both
// regular files and directories, the reflink feature must be present, and the flag may not be
// combined with the realtime flag.
xfs_failaddr_t xfs_inode_validate_cowextsize(xfs_mount *mp, uint32_t cowextsize, uint16_t mode, uint16_t flags,
                                             uint64_t flags2) {
    bool rt = flags & xfs_diflag_realtime;
    bool hint = flags2 & xfs_diflag2_cowextsize;
    uint32_t bytes = cowextsize << mp->m_sb.sb_blocklog;
    if (hint && !xfs_has(mp, xfs_feat_reflink)) return xfs_this_address;
    if (hint && !(xfs_mode_is_dir(mode) || xfs_mode_is_reg(mode))) return xfs_this_address;
    if (hint && cowextsize == 0) return xfs_this_address;
    if (hint && rt) return xfs_this_address;
    // Without the flag an inode in use must store 0, so the limits below apply to flagged inodes
    // and to free ones.
    if (!hint && mode) return cowextsize == 0 ? nullptr : xfs_this_address;
    if (bytes % mp->m_sb.sb_blocksize) return xfs_this_address;
    if (cowextsize > 0x1FFFFF) return xfs_this_address;
    if (cowextsize > mp->m_sb.sb_agblocks / 2) return xfs_this_address;
    return nullptr;
}

// Extra rules for inodes flagged as metadata. xfs_dinode_verify calls it last, so the CRC, the
// sizes and the forks have already been checked when it runs.
xfs_failaddr_t xfs_dinode_verify_metadir(xfs_mount *mp, const xfs_dinode *dip, uint16_t mode, uint16_t flags,
                                         uint64_t flags2) {
    if (!xfs_has(mp, xfs_feat_metadir)) return xfs_this_address;
    if (dip->di_version < 3) return xfs_this_address;
    if (dip->di_metatype.get() > 6) return xfs_this_address;
    // The two bytes that must be zero depend on the layout: di_anextents is padding with large
    // counts, while otherwise the bytes at offset 30 must be clear. With large counts offset 30 is
    // part of the data extent count and cannot be tested.
    if (xfs_dinode_has_large_extent_counts(dip)) {
        if (dip->di_anextents.get()) return xfs_this_address;
    } else if (get_be16(reinterpret_cast<const uint8_t *>(dip) + xfs_dinode_flushiter_off)) {
        return xfs_this_address;
    }
    if (!xfs_mode_is_dir(mode) && !xfs_mode_is_reg(mode)) return xfs_this_address;
    // The nine permission bits must be clear, as must the owner and group tested next: such an
    // inode is not meant to be reached through ordinary file access.
    if (mode & 0x1FF) return xfs_this_address;
    if (dip->di_dmevmask.get() || dip->di_dmstate.get() || dip->di_uid.get() || dip->di_gid.get())
        return xfs_this_address;
    // Both masks are lower bounds: further flags may be set, but none of these may be missing.
    // Directories need bit 0x400 in addition to the bits required of regular files.
    uint16_t want = xfs_mode_is_dir(mode) ? 0x24E8 : 0x20E8;
    if ((flags & want) != want) return xfs_this_address;
    if (flags2 & xfs_diflag2_dax) return xfs_this_address;
    return nullptr;
}

// The checks of one fork of a file type that can hold one.
static xfs_failaddr_t verify_fork(const xfs_dinode *dip, xfs_mount *mp, int whichfork) {
    uint64_t nextents = xfs_dfork_nextents(dip, whichfork);
    int size = xfs_dfork_size(dip, mp, whichfork);
    int format = xfs_dfork_format(dip, whichfork);
    uint16_t mode = dip->di_mode.get();
    uint64_t di_size = dip->di_size.get();
    if (whichfork == xfs_data_fork) {
        // A directory that is not empty and would fit in the data fork must be stored inline. With
        // a 192-byte fork, a size of 100 in extents format is refused.
        if (xfs_mode_is_dir(mode) && di_size && di_size <= uint64_t(size) && format != xfs_dinode_fmt_local)
            return xfs_this_address;
        // A symlink that would fit may be inline or in extents, but a btree for so short a target
        // is refused.
        if (xfs_mode_is_lnk(mode) && di_size <= uint64_t(size) && format != xfs_dinode_fmt_extents &&
            format != xfs_dinode_fmt_local)
            return xfs_this_address;
        // Inline data cannot be longer than the fork that holds it. di_size describes the data
        // fork alone; the length of inline attributes is checked when xfs_iformat_attr_fork loads
        // them.
        if (di_size > uint64_t(size) && format == xfs_dinode_fmt_local) return xfs_this_address;
    }
    switch (format) {
    case xfs_dinode_fmt_local:
        if (whichfork == xfs_data_fork && xfs_mode_is_reg(mode)) return xfs_this_address;
        if (nextents) return xfs_this_address;
        return nullptr;
    case xfs_dinode_fmt_extents:
        // Each extent record takes 16 bytes, so a 192-byte fork holds at most 12 and a count of 13
        // would read past its end.
        if (nextents > uint64_t(size) / 16) return xfs_this_address;
        return nullptr;
    case xfs_dinode_fmt_btree:
        // Here the count is held to the limit of the counter format. Whether it fits the btree
        // root and the inode's block count is checked later by xfs_iformat_btree.
        if (nextents > xfs_iext_max_nextents(xfs_dinode_has_large_extent_counts(dip), whichfork))
            return xfs_this_address;
        return nullptr;
    default: return xfs_this_address;
    }
}

// Returns null for a good inode or the address of the first failed check. Order matters: magic,
// version, CRC, inode number and UUID establish that this is the wanted inode before its other
// fields are judged, and the fork offset is bounded before verify_fork derives sizes from it.
xfs_failaddr_t xfs_dinode_verify(xfs_mount *mp, uint64_t ino, const xfs_dinode *dip) {
    if (dip->di_magic.get() != xfs_dinode_magic) return xfs_this_address;
    if (dip->di_version >= 3) {
        if (!xfs_has(mp, xfs_feat_v3inodes)) return xfs_this_address;
        if (!xfs_verify_cksum(dip, mp->m_sb.sb_inodesize, xfs_dinode_crc_off)) return xfs_this_address;
        if (dip->di_ino.get() != ino) return xfs_this_address;
        if (uuid_compare(dip->di_uuid, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
    }
    // Older inodes have no flags2 field, so 0 stands in and the flag tests below can run without
    // asking for the version again.
    uint64_t flags2 = dip->di_version >= 3 ? dip->di_flags2.get() : 0;
    // Version 1 is left out because it keeps its link count in di_metatype. In version 2, and in
    // version 3 without the metadata flag, the field must be zero.
    if (dip->di_version == 2 || (dip->di_version >= 3 && !(flags2 & xfs_diflag2_metadata)))
        if (dip->di_metatype.get()) return xfs_this_address;
    // The size becomes a signed 64-bit number in core, where a set top bit would turn it negative.
    if (dip->di_size.get() >> 63) return xfs_this_address;
    uint16_t mode = dip->di_mode.get();
    if (mode && xfs_mode_to_ftype(mode) == 0) return xfs_this_address;
    // An empty symlink or directory is accepted only when its link count is 0, that is, when no
    // name refers to it any more.
    if ((xfs_mode_is_lnk(mode) || xfs_mode_is_dir(mode)) && dip->di_size.get() == 0) {
        uint32_t nlink = dip->di_version == 1 ? dip->di_metatype.get() : dip->di_nlink.get();
        if (nlink) return xfs_this_address;
    }
    // With large counts the old 16-bit field must be zero; without them the 64-bit field must be.
    // This way a count left in the wrong place is caught rather than ignored.
    if (xfs_dinode_has_large_extent_counts(dip)) {
        if (!xfs_has(mp, xfs_feat_nrext64)) return xfs_this_address;
        if (dip->di_anextents.get()) return xfs_this_address;
    } else if (dip->di_version >= 3 && dip->di_big_nextents.get()) {
        return xfs_this_address;
    }
    uint64_t nextents = xfs_dfork_data_extents(dip), naextents = xfs_dfork_attr_extents(dip);
    uint64_t nblocks = dip->di_nblocks.get();
    // An extent maps at least one block, so an inode with 5 extents and 4 blocks contradicts
    // itself. The next test covers the opposite case, blocks counted without any extent.
    if (mode && nextents + naextents > nblocks) return xfs_this_address;
    if (nextents + naextents == 0 && nblocks != 0) return xfs_this_address;
    if (xfs_mode_is_dir(mode) && mp->m_dirgeo && nextents > mp->m_dirgeo->maxextents) return xfs_this_address;
    if (mode && (unsigned(dip->di_forkoff) << 3) > mp->m_sb.sb_inodesize) return xfs_this_address;
    uint8_t forkoff = dip->di_forkoff;
    if (forkoff) {
        switch (dip->di_format) {
        case xfs_dinode_fmt_dev:
            // A device number needs one 8-byte unit, so the attribute fork of such an inode must
            // start at offset 1.
            if (forkoff != (8 >> 3)) return xfs_this_address;
            break;
        case xfs_dinode_fmt_local:
        case xfs_dinode_fmt_extents:
        case xfs_dinode_fmt_btree:
            // At least one 8-byte unit must remain for the attribute fork. With 336 bytes of fork
            // space the limit is 42, so 41 is the largest offset accepted.
            if (forkoff >= (literal_size(dip, mp) >> 3)) return xfs_this_address;
            break;
        default: return xfs_this_address;
        }
    }
    switch (mode & xfs_ifmt) {
    case xfs_ififo:
    case xfs_ifchr:
    case xfs_ifblk:
    case xfs_ifsock:
        if (dip->di_format != xfs_dinode_fmt_dev) return xfs_this_address;
        break;
    case xfs_ifreg:
    case xfs_iflnk:
    case xfs_ifdir: {
        xfs_failaddr_t fa = verify_fork(dip, mp, xfs_data_fork);
        if (fa) return fa;
        break;
    }
    // A free inode has no data fork worth checking, but the attribute fork and hint checks below
    // still apply to it.
    case 0: break;
    default: return xfs_this_address;
    }
    if (forkoff) {
        xfs_failaddr_t fa = verify_fork(dip, mp, xfs_attr_fork);
        if (fa) return fa;
    } else {
        // Without an attribute fork the format may be 0 or extents, the latter being what
        // xfs_ifork_reset_attr leaves in core, and the extent count must be 0.
        if (dip->di_aformat != 0 && dip->di_aformat != xfs_dinode_fmt_extents) return xfs_this_address;
        if (naextents) return xfs_this_address;
    }
    uint16_t flags = dip->di_flags.get();
    xfs_failaddr_t fa = xfs_inode_validate_extsize(mp, dip->di_extsize.get(), mode, flags);
    if (fa) return fa;
    // The remaining rules concern flags2 and the copy-on-write hint, which older versions do not
    // have.
    if (dip->di_version < 3) return nullptr;
    if ((flags2 & (xfs_diflag2_reflink | xfs_diflag2_cowextsize)) && !xfs_has(mp, xfs_feat_reflink))
        return xfs_this_address;
    if ((flags2 & xfs_diflag2_reflink) && !xfs_mode_is_reg(mode)) return xfs_this_address;
    if ((flags2 & xfs_diflag2_reflink) && (flags & xfs_diflag_realtime)) return xfs_this_address;
    fa = xfs_inode_validate_cowextsize(mp, dip->di_cowextsize.get(), mode, flags, flags2);
    if (fa) return fa;
    if ((flags2 & xfs_diflag2_bigtime) && !xfs_has(mp, xfs_feat_bigtime)) return xfs_this_address;
    if (flags2 & xfs_diflag2_metadata) return xfs_dinode_verify_metadir(mp, dip, mode, flags, flags2);
    return nullptr;
}

// ---- conversion -------------------------------------------------------------------------

constexpr uint64_t ns_per_sec = 1000000000ull;
// Shifts the bigtime range so that a stored 0 means 2^31 seconds before 1970, the earliest time
// the older signed 32-bit encoding can express.
constexpr int64_t bigtime_epoch_offset = int64_t(1) << 31;

// Bigtime is a single count of nanoseconds; the older form has signed seconds in the high half and
// nanoseconds in the low half. A bigtime value of 2147483647500000000 splits into 2147483647 s and
// 500000000 ns, which after the offset is -1 s plus half a second. The older value
// 0xFFFFFFFF00000000 is -1 s, 0 ns.
void xfs_dinode_get_timestamp(const xfs_dinode *dip, uint64_t stored, int64_t *sec, int64_t *nsec) {
    if (xfs_dinode_has_bigtime(dip)) {
        *sec = int64_t(stored / ns_per_sec) - bigtime_epoch_offset;
        *nsec = int64_t(stored % ns_per_sec);
        return;
    }
    *sec = int32_t(uint32_t(stored >> 32));
    *nsec = int32_t(uint32_t(stored));
}

// Inverse of xfs_dinode_get_timestamp. It picks the encoding from the in-core flag, which
// xfs_inode_to_disk also stores in di_flags2, so a later read decodes with the same rule.
static uint64_t encode_time(const xfs_inode *ip, const xfs_ts &t) {
    if (ip->i_diflags2 & xfs_diflag2_bigtime)
        return uint64_t(t.tv_sec + bigtime_epoch_offset) * ns_per_sec + uint64_t(t.tv_nsec);
    return (uint64_t(uint32_t(int32_t(t.tv_sec))) << 32) | uint32_t(int32_t(t.tv_nsec));
}

// Fills the in-core inode from a cluster buffer slot. Nothing is copied until the full check has
// passed. Returns 0, -EFSCORRUPTED, or the error of a fork loader, and after a fork error neither
// fork is left allocated.
int xfs_inode_from_disk(xfs_inode *ip, const xfs_dinode *dip) {
    xfs_mount *mp = ip->i_mount;
    xfs_failaddr_t fa = dip->di_magic.get() != xfs_dinode_magic ? xfs_this_address
                                                                 : xfs_dinode_verify(mp, ip->i_ino, dip);
    if (fa) {
        xfs_inode_verifier_error(ip, -EFSCORRUPTED, "dinode", dip, sizeof(xfs_dinode), fa);
        return -EFSCORRUPTED;
    }
    // Without v3inodes the counter sits at offset 30; in version 3 those bytes are part of
    // di_big_nextents.
    if (!xfs_has(mp, xfs_feat_v3inodes))
        ip->i_flushiter = get_be16(reinterpret_cast<const uint8_t *>(dip) + xfs_dinode_flushiter_off);
    ip->i_generation = dip->di_gen.get();
    ip->i_mode = dip->di_mode.get();
    // A free inode supplies just its generation, its mode and, in the older format, the flush
    // counter. Its remaining fields and its forks are not loaded.
    if (!ip->i_mode) return 0;
    if (dip->di_version == 1) {
        ip->i_nlink = dip->di_metatype.get();
        ip->i_projid = 0;
    } else {
        ip->i_nlink = dip->di_nlink.get();
        // The project id is stored in two 16-bit halves: high 1 and low 2 give 65538.
        ip->i_projid = uint32_t(dip->di_projid_hi.get()) << 16 | dip->di_projid_lo.get();
        if (dip->di_version >= 3 && (dip->di_flags2.get() & xfs_diflag2_metadata))
            ip->i_metatype = uint8_t(dip->di_metatype.get());
    }
    ip->i_uid = dip->di_uid.get();
    ip->i_gid = dip->di_gid.get();
    xfs_dinode_get_timestamp(dip, dip->di_atime.get(), &ip->i_atime.tv_sec, &ip->i_atime.tv_nsec);
    xfs_dinode_get_timestamp(dip, dip->di_mtime.get(), &ip->i_mtime.tv_sec, &ip->i_mtime.tv_nsec);
    xfs_dinode_get_timestamp(dip, dip->di_ctime.get(), &ip->i_ctime.tv_sec, &ip->i_ctime.tv_nsec);
    // These fields must be set before the forks are loaded. The btree loader compares its extent
    // count with i_nblocks, extent checks read the realtime bit of i_diflags, and the inline
    // attribute check needs i_forkoff.
    ip->i_disk_size = int64_t(dip->di_size.get());
    ip->i_nblocks = dip->di_nblocks.get();
    ip->i_extsize = dip->di_extsize.get();
    ip->i_forkoff = dip->di_forkoff;
    ip->i_diflags = dip->di_flags.get();
    ip->i_next_unlinked = dip->di_next_unlinked.get();
    if (xfs_has(mp, xfs_feat_v3inodes)) {
        ip->i_version = dip->di_changecount.get();
        xfs_dinode_get_timestamp(dip, dip->di_crtime.get(), &ip->i_crtime.tv_sec, &ip->i_crtime.tv_nsec);
        ip->i_diflags2 = dip->di_flags2.get();
        ip->i_cowextsize = dip->di_cowextsize.get();
    }
    int error = xfs_iformat_data_fork(ip, dip);
    if (error) return error;
    if (dip->di_forkoff) {
        error = xfs_iformat_attr_fork(ip, dip);
        if (error) {
            // xfs_iformat_attr_fork has already cleaned up its own fork, so just the data fork
            // loaded before it has to be released.
            xfs_ifork_destroy(&ip->i_df);
            return error;
        }
    }
    if (ip->i_diflags2 & xfs_diflag2_reflink) xfs_ifork_init_cow(ip);
    return 0;
}

// Writes the core fields but not the fork contents, and leaves di_next_unlinked and di_crc as they
// are in the buffer. xfs_dinode_calc_crc therefore has to run after this and after the forks are
// written, or the CRC will not match.
void xfs_inode_to_disk(xfs_inode *ip, xfs_dinode *dip, int64_t lsn) {
    xfs_mount *mp = ip->i_mount;
    dip->di_magic.set(xfs_dinode_magic);
    dip->di_metatype.set((ip->i_diflags2 & xfs_diflag2_metadata) ? ip->i_metatype : 0);
    dip->di_format = uint8_t(ip->i_df.if_format);
    dip->di_aformat = uint8_t(ip->i_af.if_format);
    dip->di_uid.set(ip->i_uid);
    dip->di_gid.set(ip->i_gid);
    dip->di_projid_lo.set(uint16_t(ip->i_projid));
    dip->di_projid_hi.set(uint16_t(ip->i_projid >> 16));
    dip->di_atime.set(encode_time(ip, ip->i_atime));
    dip->di_mtime.set(encode_time(ip, ip->i_mtime));
    dip->di_ctime.set(encode_time(ip, ip->i_ctime));
    dip->di_nlink.set(ip->i_nlink);
    dip->di_gen.set(ip->i_generation);
    dip->di_mode.set(uint16_t(ip->i_mode));
    dip->di_size.set(uint64_t(ip->i_disk_size));
    dip->di_nblocks.set(ip->i_nblocks);
    dip->di_extsize.set(ip->i_extsize);
    dip->di_forkoff = ip->i_forkoff;
    dip->di_flags.set(ip->i_diflags);
    uint8_t *raw = reinterpret_cast<uint8_t *>(dip);
    if (xfs_has(mp, xfs_feat_v3inodes)) {
        dip->di_version = 3;
        dip->di_changecount.set(ip->i_version);
        dip->di_flags2.set(ip->i_diflags2);
        dip->di_crtime.set(encode_time(ip, ip->i_crtime));
        dip->di_cowextsize.set(ip->i_cowextsize);
        dip->di_lsn.set(uint64_t(lsn));
        memset(dip->di_pad2, 0, sizeof dip->di_pad2);
        dip->di_ino.set(ip->i_ino);
        memcpy(dip->di_uuid, mp->m_sb.sb_meta_uuid, 16);
        memset(raw + 24, 0, 8);
        // With large counts each count goes to the field the readers above expect, and the early
        // return keeps the small-count stores at the end from overwriting them.
        if (ip->i_diflags2 & xfs_diflag2_nrext64) {
            dip->di_big_nextents.set(ip->i_df.if_nextents);
            dip->di_nextents.set(uint32_t(ip->i_af.if_nextents));
            dip->di_anextents.set(0);
            return;
        }
    } else {
        // An inode read as version 1 is written back as version 2: its link count now goes to
        // di_nlink and di_metatype has been cleared.
        dip->di_version = 2;
        memset(raw + 24, 0, 6);
        put_be16(raw + xfs_dinode_flushiter_off, ip->i_flushiter);
    }
    dip->di_nextents.set(uint32_t(ip->i_df.if_nextents));
    dip->di_anextents.set(uint16_t(ip->i_af.if_nextents));
}

void xfs_dinode_calc_crc(xfs_mount *mp, xfs_dinode *dip) {
    if (dip->di_version < 3) return;
    xfs_update_cksum(dip, mp->m_sb.sb_inodesize, xfs_dinode_crc_off);
}

// Logs the failure and changes no state, so callers still have to return the error themselves. If
// no check address is given, the caller's own address is printed.
void xfs_inode_verifier_error(xfs_inode *ip, int error, const char *name, const void *data,
                              size_t size, xfs_failaddr_t fa) {
    xfs_message(xfs_msg_alert, "Metadata %s detected at %p, inode 0x%llx %s",
                error == -EFSBADCRC ? "CRC error" : "corruption",
                fa ? fa : __builtin_return_address(0),
                (unsigned long long)ip->i_ino, name);
}
