// Superblock validation (every rule with its message and result), the
// stripe geometry rules, the superblock verifiers, logging the in-core
// superblock into a transaction, the rewrite of the primary superblock
// (through a transaction) and of the secondary copies, reading or getting
// one secondary copy within a transaction, and the realtime superblock.
#include "xfs_sb_buf.h"

#include <uuid/uuid.h>

#include <cstring>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "format/xfs_rtgroup.h"
#include "format/xfs_sb.h"
#include "xfs_trans.h"

// Guards superblocks as they pass between their disk buffers and the mount's in-core copy, m_sb.
// Both superblock verifiers decode the buffer into a local xfs_sb and run xfs_validate_sb_common
// on it, which calls on the geometry, stripe and realtime rules. In the other direction m_sb is
// encoded into the primary inside a transaction, or into the secondaries straight through buffers.
// The realtime superblock is filled from the bytes of the primary's buffer, not from m_sb, so the
// primary must be encoded first. Checksums are set by the write verifiers, so a buffer needs its
// b_ops before it is written.
bool xfs_sb_rt_geometry_valid(const xfs_sb *sb) {
    // The product is 32 bits wide. xfs_validate_sb_common calls this only after
    // xfs_sb_geometry_sane has bounded the same product in 64 bits, so keep that order. The lower
    // limit also rules out an extent size of zero, which the division below relies on.
    uint32_t rexbytes = sb->sb_rextsize * sb->sb_blocksize;
    if (rexbytes < 4096 || rexbytes > 1073741824) return false;
    // Without a realtime section the derived fields must be zero too; the extent size has still
    // had to pass the range check.
    if (sb->sb_rblocks == 0)
        return sb->sb_rextents == 0 && sb->sb_rbmblocks == 0 && sb->sb_rextslog == 0 &&
               sb->sb_frextents == 0;
    if (sb->sb_rextents == 0 || sb->sb_rextents != sb->sb_rblocks / sb->sb_rextsize) return false;
    // The log is the index of the highest set bit, rounded down: 1000 extents give 9.
    if (sb->sb_rextslog != xfs_high_bit64(sb->sb_rextents)) return false;
    // The bitmap needs one bit per extent, rounded up to whole blocks. With 4096-byte blocks there
    // are 32768 bits in a block, so 100000 extents need 4 bitmap blocks.
    uint64_t extents = sb->sb_rextents, bits = uint64_t(sb->sb_blocksize) * 8;
    if (xfs_sb_has_incompat(sb, xfs_sb_feat_incompat_metadir)) {
        // With metadir the bitmap is sized for one group rather than the whole section, and each
        // block offers 384 bits fewer: 32384 instead of 32768 with 4096-byte blocks.
        extents = sb->sb_rgextents;
        bits -= 384;
    }
    return sb->sb_rbmblocks == (extents + bits - 1) / bits;
}

// Takes the unit and width in bytes and stops at the first broken rule. A unit of 65536 with a
// width of 262144 passes as four units; 0 and 0 passes as no striping. With silent set the verdict
// is the same but nothing is printed.
bool xfs_validate_stripe_geometry(xfs_mount *mp, int64_t sunit, int64_t swidth, int sectorsize,
                                  bool may_repair, bool silent) {
    const char *msg = nullptr;
    char text[160];
    // Only the width is tested against the 31-bit limit; the unit is bounded as well, because a
    // later rule refuses a unit larger than the width.
    if (swidth > 2147483647) {
        snprintf(text, sizeof(text), "stripe width (%lld) is too large", (long long)swidth);
        msg = text;
    } else if (sunit && !swidth) {
        // Checked before the order test so that a missing width is named
        // as such rather than as a width smaller than the unit.
        snprintf(text, sizeof(text), "invalid stripe unit (%lld) and stripe width of 0",
                 (long long)sunit);
        msg = text;
    } else if (swidth < sunit) {
        snprintf(text, sizeof(text), "stripe unit (%lld) is larger than the stripe width (%lld)",
                 (long long)sunit, (long long)swidth);
        msg = text;
    } else if (sectorsize && sunit % sectorsize) {
        // A sector size of 0 means the caller has none to test against, and skips this rule.
        snprintf(text, sizeof(text), "stripe unit (%lld) must be a multiple of the sector size (%d)",
                 (long long)sunit, sectorsize);
        msg = text;
    } else if (!sunit && swidth) {
        snprintf(text, sizeof(text), "invalid stripe width (%lld) and stripe unit of 0",
                 (long long)swidth);
        msg = text;
    } else if (sunit && swidth % sunit) {
        snprintf(text, sizeof(text), "stripe width (%lld) must be a multiple of the stripe unit (%lld)",
                 (long long)swidth, (long long)sunit);
        msg = text;
    }
    if (!msg) return true;
    if (!silent) xfs_message(xfs_msg_warn, "%s", msg);
    // A broken geometry is still accepted when the caller allows repair and the mount carries its
    // own stripe unit. The mount values are held in 512-byte units, hence the shift to bytes in
    // the message.
    if (may_repair && mp && mp->m_dalign) {
        if (!silent)
            xfs_message(xfs_msg_warn,
                        "Will try to correct with specified mount options sunit (%d) and swidth (%d)",
                        int(mp->m_dalign << xfs_bb_shift), int(mp->m_swidth << xfs_bb_shift));
        return true;
    }
    return false;
}

// The checks build on each other: sizes and logs are proved to agree before the logs are used as
// shift counts, and divisors are proved nonzero before they divide. Keep the order when adding a
// rule.
bool xfs_sb_geometry_sane(const xfs_sb *sb) {
    if (sb->sb_agcount == 0) return false;
    if (sb->sb_sectsize < 512 || sb->sb_sectsize > 32768 || sb->sb_sectlog < 9 || sb->sb_sectlog > 15 ||
        sb->sb_sectsize != (1u << sb->sb_sectlog))
        return false;
    if (sb->sb_blocksize < 512 || sb->sb_blocksize > 65536 || sb->sb_blocklog < 9 ||
        sb->sb_blocklog > 16 || sb->sb_blocksize != (1u << sb->sb_blocklog))
        return false;
    // Caps a directory block at 64 KiB: with 4096-byte blocks (log 12) the directory log may be at
    // most 4.
    if (sb->sb_dirblklog + sb->sb_blocklog > 16) return false;
    if (sb->sb_inodesize < 256 || sb->sb_inodesize > 2048 || sb->sb_inodelog < 8 ||
        sb->sb_inodelog > 11 || sb->sb_inodesize != (1u << sb->sb_inodelog))
        return false;
    if (sb->sb_inopblock != (sb->sb_blocksize + sb->sb_inodesize - 1) / sb->sb_inodesize) return false;
    uint64_t agbytes = uint64_t(sb->sb_agblocks) << sb->sb_blocklog;
    if (agbytes < (uint64_t(16) << 20) || agbytes > (uint64_t(1) << 40)) return false;
    if (sb->sb_agblocks == 0) return false;
    // The AG count must be the data blocks divided by the AG size, rounded up: 1000000 blocks in
    // AGs of 262144 make 4, the last one short.
    uint64_t agcount = (sb->sb_dblocks + sb->sb_agblocks - 1) / sb->sb_agblocks;
    if (agcount == 0 || sb->sb_agcount != agcount) return false;
    // This log rounds up, so that every block number within an AG fits in that many bits: both
    // 250000 and 262144 blocks give 18.
    if (sb->sb_agblklog != (sb->sb_agblocks > 1 ? xfs_high_bit32(sb->sb_agblocks - 1) + 1 : 0))
        return false;
    if (sb->sb_inopblog != sb->sb_blocklog - sb->sb_inodelog) return false;
    uint64_t rexbytes = uint64_t(sb->sb_rextsize) << sb->sb_blocklog;
    if (rexbytes < 4096 || rexbytes > 1073741824) return false;
    if (sb->sb_imax_pct > 100) return false;
    // The last AG may be short but must hold at least 64 blocks. With 4 AGs of 262144 blocks the
    // total must lie between 786496 and 1048576. The subtraction cannot wrap, since a count of
    // zero was refused at the top.
    if (sb->sb_dblocks == 0 || sb->sb_dblocks > uint64_t(sb->sb_agcount) * sb->sb_agblocks ||
        sb->sb_dblocks < uint64_t(sb->sb_agcount - 1) * sb->sb_agblocks + 64)
        return false;
    return sb->sb_shared_vn == 0;
}

// Returns 0 or the error of the first rule broken, after printing its message. The choice of code
// matters to the read verifier: -EFSCORRUPTED is reported there as corruption, while other codes
// are only stored in the buffer. The write verifier reports them all.
int xfs_validate_sb_common(xfs_mount *mp, xfs_buf *bp, const xfs_sb *sb) {
    if (!xfs_buf_magic_is(bp, sb->sb_magicnum)) {
        xfs_message(xfs_msg_warn, "Superblock has bad magic number 0x%x. Not an XFS filesystem?",
                    sb->sb_magicnum);
        return -EINVAL;
    }
    if (!xfs_sb_version_supported(sb)) {
        xfs_message(xfs_msg_warn, "Superblock has unknown features enabled or corrupted feature masks.");
        return -EINVAL;
    }
    if (xfs_sb_is_v5(sb)) {
        if (sb->sb_blocksize < 1024) {
            xfs_message(xfs_msg_err,
                        "Block size (%u bytes) too small for Version 5 superblock (minimum %d bytes)",
                        sb->sb_blocksize, 1024);
            return -EFSCORRUPTED;
        }
        // Version 5 keeps separate group and project quota bits, while older versions share the
        // OQUOTA pair between the two. Each format is therefore refused when it carries the
        // other's bits.
        if (sb->sb_qflags & (xfs_oquota_enfd | xfs_oquota_chkd)) {
            xfs_message(xfs_msg_err, "Version 5 of Super block has XFS_OQUOTA bits.");
            return -EFSCORRUPTED;
        }
        if (sb->sb_features_incompat & xfs_sb_feat_incompat_spinodes) {
            // The length of a 64-inode chunk in blocks: 512-byte inodes make 32768 bytes, or 8
            // blocks of 4096. The sparse alignment must divide that, so 2 or 4 passes and 3 does
            // not; 0 is let through.
            uint32_t align = (uint32_t(sb->sb_inodesize) * 64) >> sb->sb_blocklog;
            if (sb->sb_inoalignmt != align) {
                xfs_message(xfs_msg_warn,
                            "Inode block alignment (%u) must match chunk size (%u) for sparse inodes.",
                            sb->sb_inoalignmt, align);
                return -EINVAL;
            }
            if (sb->sb_spino_align && (sb->sb_spino_align > align || align % sb->sb_spino_align)) {
                xfs_message(xfs_msg_warn,
                            "Sparse inode alignment (%u) is invalid, must be integer factor of (%u).",
                            sb->sb_spino_align, align);
                return -EINVAL;
            }
        } else if (sb->sb_spino_align) {
            xfs_message(xfs_msg_warn, "Sparse inode alignment (%u) should be zero.", sb->sb_spino_align);
            return -EINVAL;
        }
        if (sb->sb_features_incompat & xfs_sb_feat_incompat_metadir) {
            if (memchr_not(sb->sb_pad, 0, sizeof(sb->sb_pad))) {
                xfs_message(xfs_msg_warn, "Metadir superblock padding fields must be zero.");
                return -EINVAL;
            }
            // Has to come before the limit below, which divides by the extent size.
            if (sb->sb_rextsize == 0) {
                xfs_message(xfs_msg_warn, "Realtime extent size must not be zero.");
                return -EINVAL;
            }
            // Keeps a group's length in blocks within 31 bits: at 16 blocks per extent a group may
            // have at most 134217727 extents.
            uint32_t max = 2147483647u / sb->sb_rextsize;
            if (sb->sb_rgextents > max) {
                xfs_message(xfs_msg_warn, "Realtime group size (%u) must be less than %u rt extents.",
                            sb->sb_rgextents, max);
                return -EINVAL;
            }
            // Besides setting the minimum, this keeps a zero group size away from the division
            // that follows.
            if (sb->sb_rgextents < 2) {
                xfs_message(xfs_msg_warn, "Realtime group size (%u) must be at least %u rt extents.",
                            sb->sb_rgextents, 2);
                return -EINVAL;
            }
            // Rounded up, so a partly filled last group counts: 2500 extents in groups of 1000
            // need 3 groups. With no realtime extents the count must be 0.
            uint64_t need = (sb->sb_rextents + sb->sb_rgextents - 1) / sb->sb_rgextents;
            if (sb->sb_rgcount != need) {
                xfs_message(xfs_msg_warn,
                            "Realtime groups (%u) do not cover the entire rt section; need (%llu) groups.",
                            sb->sb_rgcount, (unsigned long long)need);
                return -EINVAL;
            }
            if (!(sb->sb_features_incompat & xfs_sb_feat_incompat_exchrange)) {
                xfs_message(xfs_msg_warn, "Realtime groups feature requires exchange-range support.");
                return -EINVAL;
            }
            uint8_t want = xfs_compute_rgblklog(sb->sb_rgextents, sb->sb_rextsize);
            if (sb->sb_rgblklog != want) {
                xfs_message(xfs_msg_warn, "Realtime group log (%d) does not match expected value (%d).",
                            sb->sb_rgblklog, want);
                return -EINVAL;
            }
        }
    } else if (sb->sb_qflags & (xfs_gquota_enfd | xfs_gquota_chkd | xfs_pquota_enfd | xfs_pquota_chkd)) {
        xfs_message(xfs_msg_err, "Superblock earlier than Version 5 has XFS_{P|G}QUOTA_{ENFD|CHKD} bits.");
        return -EFSCORRUPTED;
    }
    // A log start of 0 marks an external log. The two checks below compare that with the devices
    // the mount was given; when no log target is set, neither of them can fail.
    bool separate_log = mp->m_logdev_targp && mp->m_logdev_targp != mp->m_ddev_targp;
    if (sb->sb_logstart != 0 && separate_log) {
        xfs_message(xfs_msg_warn, "filesystem is marked as having an internal log; do not specify "
                                  "logdev on the mount command line.");
        return -EINVAL;
    }
    if (sb->sb_logstart == 0 && mp->m_logdev_targp && mp->m_logdev_targp == mp->m_ddev_targp) {
        xfs_message(xfs_msg_warn, "filesystem is marked as having an external log; specify logdev "
                                  "on the mount command line.");
        return -EINVAL;
    }
    if (!xfs_sb_geometry_sane(sb)) {
        xfs_message(xfs_msg_warn, "SB sanity check failed");
        return -EFSCORRUPTED;
    }
    // Both the block limit and the byte limit below apply, and the block size decides which one
    // bites. With 1024-byte blocks it is this one; with 4096-byte blocks the byte limit stops the
    // log earlier, at 521728 blocks.
    if (sb->sb_logblocks > 0x100000) {
        xfs_message(xfs_msg_warn, "Log size 0x%x blocks too large, maximum size is 0x%llx blocks",
                    sb->sb_logblocks, 0x100000ull);
        return -EFSCORRUPTED;
    }
    uint64_t logbytes = uint64_t(sb->sb_logblocks) << sb->sb_blocklog;
    if (logbytes > 0x7F600000ull) {
        xfs_message(xfs_msg_warn, "log size 0x%llx bytes too large, maximum size is 0x%llx bytes",
                    (unsigned long long)logbytes, 0x7F600000ull);
        return -EFSCORRUPTED;
    }
    // The version bit decides whether the log sector fields mean anything: with it, size and log
    // must agree; without it, both must be zero.
    if (sb->sb_versionnum & xfs_sb_version_sectorbit) {
        if (sb->sb_logsectsize != (1u << sb->sb_logsectlog)) {
            xfs_message(xfs_msg_warn, "log sector size in bytes/log2 (0x%x/0x%x) must match",
                        sb->sb_logsectsize, 1u << sb->sb_logsectlog);
            return -EFSCORRUPTED;
        }
    } else if (sb->sb_logsectsize || sb->sb_logsectlog) {
        xfs_message(xfs_msg_warn, "log sector size in bytes/log2 (0x%x/0x%x) are not zero",
                    sb->sb_logsectsize, sb->sb_logsectlog);
        return -EFSCORRUPTED;
    }
    // Values of 0 and 1 are exempt from the multiple-of-a-block rule. The modulo is sound because
    // the geometry check above has already refused a zero block size.
    if (sb->sb_logsunit > 1) {
        if (sb->sb_logsunit % sb->sb_blocksize) {
            xfs_message(xfs_msg_warn, "log stripe unit 0x%x bytes must be a multiple of block size",
                        sb->sb_logsunit);
            return -EFSCORRUPTED;
        }
        if (sb->sb_logsunit > 0x40000) {
            xfs_message(xfs_msg_warn, "log stripe unit 0x%x bytes over maximum size (0x%x bytes)",
                        sb->sb_logsunit, 0x40000u);
            return -EFSCORRUPTED;
        }
    }
    if (!xfs_sb_rt_geometry_valid(sb)) {
        xfs_message(xfs_msg_warn, "realtime %sgeometry check failed", sb->sb_rblocks ? "" : "zeroed ");
        return -EFSCORRUPTED;
    }
    // The stripe unit and its version bit must be present together or absent together.
    if ((sb->sb_unit != 0) != bool(sb->sb_versionnum & xfs_sb_version_dalignbit)) {
        xfs_message(xfs_msg_warn, "SB stripe alignment sanity check failed");
        return -EFSCORRUPTED;
    }
    // The fields are in blocks and are shifted to bytes. Only the primary, at disk address 0, may
    // pass with a bad stripe geometry on the strength of mount options; a secondary copy is
    // refused.
    if (!xfs_validate_stripe_geometry(mp, int64_t(sb->sb_unit) << sb->sb_blocklog,
                                      int64_t(sb->sb_width) << sb->sb_blocklog, 0,
                                      xfs_buf_daddr(bp) == 0, false))
        return -EFSCORRUPTED;
    if (sb->sb_inodesize != 256 && sb->sb_inodesize != 512 && sb->sb_inodesize != 1024 &&
        sb->sb_inodesize != 2048) {
        xfs_message(xfs_msg_warn, "inode size of %d bytes not supported", sb->sb_inodesize);
        return -ENOSYS;
    }
    return 0;
}

// Leaves its verdict in the buffer rather than returning it. The checksum is tested first, on the
// raw bytes, then the decoded fields, then the feature bits of version 5.
void xfs_sb_read_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const xfs_dsb *dsb = static_cast<const xfs_dsb *>(bp->b_addr);
    // A nonzero checksum field is enough to have it verified even if the version bits do not say
    // 5, so damage to the version field cannot switch the test off. A wrong magic skips the test,
    // and the common validation then answers with its own message.
    if (dsb->sb_magicnum.get() == xfs_sb_magic &&
        ((dsb->sb_versionnum.get() & xfs_sb_version_numbits) == xfs_sb_version_5 ||
         get_le32(dsb->sb_crc) != 0)) {
        // A mismatch in a secondary copy is let through when the mount has no checksum feature; in
        // the primary it is always an error.
        if (!xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), xfs_sb_crc_off) &&
            (xfs_buf_daddr(bp) == 0 || xfs_has_crc(mp))) {
            xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
            return;
        }
    }
    xfs_sb sb;
    xfs_sb_decode(&sb, dsb, false);
    int error = xfs_validate_sb_common(mp, bp, &sb);
    if (error == -EFSCORRUPTED) {
        xfs_buf_verifier_error(bp, error, xfs_this_address);
        return;
    }
    // The remaining codes describe a superblock that is foreign, unsupported or at odds with the
    // mount, so they are stored without a corruption report.
    if (error) {
        bp->b_error = error;
        return;
    }
    if (!xfs_sb_is_v5(&sb)) return;
    // Unknown compatible bits only cause a warning, and the read still succeeds.
    if (sb.sb_features_compat) {
        xfs_message(xfs_msg_warn, "Superblock has unknown compatible features (0x%x) enabled.",
                    sb.sb_features_compat);
        xfs_message(xfs_msg_warn, "Using a more recent kernel is recommended.");
    }
    // Unknown bits of either kind fail the read. When both kinds are present only the read-only
    // compatible ones are named.
    uint32_t ro = sb.sb_features_ro_compat & ~xfs_sb_feat_ro_compat_all;
    uint32_t in = sb.sb_features_incompat & ~xfs_sb_feat_incompat_all;
    if (ro) {
        xfs_message(xfs_msg_alert, "Superblock has unknown read-only compatible features (0x%x) enabled.", ro);
        xfs_message(xfs_msg_alert, "Attempted to mount read-only compatible filesystem read-write.");
        xfs_message(xfs_msg_alert, "Filesystem can only be safely mounted read only.");
        bp->b_error = -EINVAL;
    } else if (in) {
        xfs_message(xfs_msg_warn, "Superblock has unknown incompatible features (0x%x) enabled.", in);
        xfs_message(xfs_msg_warn, "Filesystem cannot be safely mounted by this kernel.");
        bp->b_error = -EINVAL;
    }
}

// Tests the magic before anything is printed, so probing a device that holds no XFS stays silent.
// Once the magic matches, the full verifier runs with its usual messages.
void xfs_sb_quiet_read_verify(xfs_buf *bp) {
    const xfs_dsb *dsb = static_cast<const xfs_dsb *>(bp->b_addr);
    if (dsb->sb_magicnum.get() != xfs_sb_magic) {
        bp->b_error = -EINVAL;
        return;
    }
    xfs_sb_read_verify(bp);
}

// Runs on a logged superblock during the commit, through check_items, as well as at write-back, so
// it must give the same verdict when repeated. A refused buffer returns before the LSN and
// checksum are touched.
void xfs_sb_write_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    xfs_dsb *dsb = static_cast<xfs_dsb *>(bp->b_addr);
    xfs_sb sb;
    xfs_sb_decode(&sb, dsb, false);
    int error = xfs_validate_sb_common(mp, bp, &sb);
    if (error) {
        xfs_buf_verifier_error(bp, error, xfs_this_address);
        return;
    }
    // Summary counters are judged only in the primary, and only once sb_inprogress is clear. Free
    // blocks may not exceed the data blocks, nor free inodes the allocated ones; the clamp in
    // xfs_log_sb keeps the latter true under lazy counters.
    if (xfs_buf_daddr(bp) == 0 && sb.sb_inprogress == 0 &&
        (sb.sb_fdblocks > sb.sb_dblocks || !xfs_verify_icount(mp, sb.sb_icount) ||
         sb.sb_ifree > sb.sb_icount)) {
        xfs_message(xfs_msg_warn, "SB summary counter sanity check failed");
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
        return;
    }
    // Older versions end here, with neither LSN nor checksum written.
    if (!xfs_sb_is_v5(&sb)) return;
    // Unknown bits that the read verifier answers with -EINVAL count as corruption on the way out.
    // Log-incompatible bits are tested only here, not on read.
    uint32_t ro = sb.sb_features_ro_compat & ~xfs_sb_feat_ro_compat_all;
    uint32_t in = sb.sb_features_incompat & ~xfs_sb_feat_incompat_all;
    uint32_t log = sb.sb_features_log_incompat & ~xfs_sb_feat_incompat_log_all;
    if (ro) {
        xfs_message(xfs_msg_alert, "Corruption detected in superblock read-only compatible features (0x%x)!", ro);
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
        return;
    }
    if (in) {
        xfs_message(xfs_msg_alert, "Corruption detected in superblock incompatible features (0x%x)!", in);
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
        return;
    }
    if (log) {
        xfs_message(xfs_msg_alert, "Corruption detected in superblock incompatible log features (0x%x)!", log);
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
        return;
    }
    if (!xfs_log_check_lsn(mp, int64_t(sb.sb_lsn))) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
        return;
    }
    // The log item exists only while the buffer belongs to a transaction; without one the LSN
    // already in the buffer stays. The stamp must come before the checksum, which covers it.
    if (bp->b_log_item) dsb->sb_lsn.set(uint64_t(bp->b_log_item->bli_item.li_lsn));
    xfs_update_cksum(bp->b_addr, xfs_buf_bytes(bp), xfs_sb_crc_off);
}

const xfs_buf_ops xfs_sb_buf_ops = {
    "xfs_sb", {{xfs_magic32(xfs_sb_magic), xfs_magic32(xfs_sb_magic)}},
    xfs_sb_read_verify, xfs_sb_write_verify, nullptr,
};
// Differs from xfs_sb_buf_ops only on the read side; writes meet the same checks.
const xfs_buf_ops xfs_sb_quiet_buf_ops = {
    "xfs_sb_quiet", {{xfs_magic32(xfs_sb_magic), xfs_magic32(xfs_sb_magic)}},
    xfs_sb_quiet_read_verify, xfs_sb_write_verify, nullptr,
};

void xfs_sb_to_disk_counted(xfs_mount *mp, xfs_dsb *to) {
    // The blocks the AG reservations keep out of the in-core free count
    // are free on disk.
    xfs_sb sb = mp->m_sb;
    // Added to a local copy: changing m_sb itself would raise the in-core free count again at each
    // write.
    sb.sb_fdblocks += xfs_ag_resv_hidden_blocks(mp);
    xfslib_sb_to_disk(to, &sb);
}

// A commit with changed counters calls this after adding its deltas to m_sb, so the copy logged
// includes them. A missing buffer is also recorded in the transaction's flags, which lets callers
// ignore the return value and rely on the commit to fail.
int xfs_log_sb(xfs_trans *tp) {
    xfs_mount *mp = tp->t_mountp;
    xfs_buf *bp = xfslib_trans_get_sb_buf(tp);
    if (!bp) {
        // The commit refuses a change whose superblock is missing from it.
        tp->t_flags |= xfs_trans_sb_unlogged;
        return -EIO;
    }
    // Lazy counters may run the free inodes past the allocated ones for a
    // while; the superblock written must stay consistent.
    if (xfs_has(mp, xfs_feat_lazysbcount) && mp->m_sb.sb_ifree > mp->m_sb.sb_icount)
        mp->m_sb.sb_ifree = mp->m_sb.sb_icount;
    // Must follow the clamp above, which alters m_sb itself and not just the copy being encoded.
    xfs_sb_to_disk_counted(mp, static_cast<xfs_dsb *>(bp->b_addr));
    xfslib_trans_log_buf(tp, bp, 0, 287);
    return 0;
}
// Works outside any transaction and keeps going after a failure, so one bad AG does not leave the
// others stale. The first error met is the one returned.
int xfs_update_secondary_sbs(xfs_mount *mp) {
    list_head buffer_list;
    list_init(&buffer_list);
    int saved = 0;
    xfs_group *xg = nullptr;
    // Starts at AG 1 because AG 0 holds the primary. The previous group is handed back to the
    // iterator on each turn, so the continue below needs no cleanup of its own.
    while ((xg = xfs_group_grab_next(mp, xg, 1, mp->m_sb.sb_agcount - 1, xg_type_ag))) {
        uint32_t agno = xg->xg_gno;
        xfs_buf_map map{xfs_agb_to_daddr(mp, agno, 0), xfs_sector_bb(mp)};
        xfs_buf *bp;
        int error = xfslib_buf_get_map(mp->m_ddev_targp, &map, 1, 0, &bp);
        if (error) {
            xfs_message(xfs_msg_warn, "error allocating secondary superblock for ag %d", int(agno));
            if (!saved) saved = error;
            continue;
        }
        // The buffer was obtained without reading it, so it needs its verifier attached here; the
        // write verifier also fills in the checksum.
        bp->b_ops = &xfs_sb_buf_ops;
        // Clears whatever the buffer held, so that bytes the encoder does not set reach the disk
        // as zeros.
        memset(bp->b_addr, 0, xfs_buf_bytes(bp));
        xfs_sb_to_disk_counted(mp, static_cast<xfs_dsb *>(bp->b_addr));
        list_add_tail(&bp->b_list, &buffer_list);
        // Writes in batches that end at multiples of 16. With 40 AGs they are 1 to 16, 17 to 32,
        // and 33 to 39 in the final submit. If the buffer of AG 16 cannot be had, its batch simply
        // runs on to 32.
        if (agno % 16 == 0) {
            error = xfslib_buf_list_submit(&buffer_list);
            if (error) {
                xfs_message(xfs_msg_warn, "write error %d updating a secondary superblock near ag %d",
                            error, int(agno));
                if (!saved) saved = error;
            }
        }
    }
    int error = xfslib_buf_list_submit(&buffer_list);
    if (error) xfs_message(xfs_msg_warn, "error %d writing secondary superblocks", error);
    return saved ? saved : error;
}

int xfs_sync_sb(xfs_mount *mp) {
    xfs_trans *tp;
    int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_sb, 0, 0, xfs_trans_res_fdblks, &tp);
    if (error) return error;
    // The result can be dropped: if the superblock could not be logged, the flag set in the
    // transaction makes the commit return -EIO.
    xfs_log_sb(tp);
    return xfslib_trans_commit(tp);
}

// Holds the buffers across the commit, writes them itself and then releases them. If the primary
// cannot be had, the commit fails and neither write is attempted.
int xfs_sync_sb_buf(xfs_mount *mp, bool update_rtsb) {
    xfs_trans *tp;
    int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_sb, 0, 0, 0, &tp);
    if (error) return error;
    xfs_buf *bp = xfslib_trans_get_sb_buf(tp);
    xfs_log_sb(tp);
    // Without the hold the commit would release the buffer, and the write below would use one this
    // function no longer owns.
    if (bp) xfslib_trans_hold_buf(tp, bp);
    xfs_buf *rtsb_bp = nullptr;
    if (update_rtsb && bp) {
        // Comes after xfs_log_sb because it copies the label and UUIDs out of the primary's
        // freshly encoded bytes.
        rtsb_bp = xfs_log_rtsb(tp, bp);
        if (rtsb_bp) xfslib_trans_hold_buf(tp, rtsb_bp);
    }
    error = xfslib_trans_commit(tp);
    // The primary is written first; an error there or in the commit skips the realtime copy. The
    // releases below run in either case, since the holds left both buffers with this function.
    if (!error && bp) error = xfslib_bwrite(bp);
    if (!error && rtsb_bp) error = xfslib_bwrite(rtsb_bp);
    if (rtsb_bp) xfslib_buf_release(rtsb_bp);
    if (bp) xfslib_buf_release(bp);
    return error;
}

int xfs_sb_read_secondary(xfs_mount *mp, xfs_trans *tp, uint32_t agno, xfs_buf **bpp) {
    xfs_buf_map map{xfs_agb_to_daddr(mp, agno, 0), xfs_sector_bb(mp)};
    xfs_buf *bp;
    int error = xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &map, 1, 0, &bp, &xfs_sb_buf_ops);
    if (error) {
        // Only damaged contents mark the AG as sick; other failures, such as an I/O error, say
        // nothing about what is stored there. On failure the caller's pointer is left untouched.
        if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_agno(mp, agno, 1);
        return error;
    }
    *bpp = bp;
    return 0;
}

int xfs_sb_get_secondary(xfs_mount *mp, xfs_trans *tp, uint32_t agno, xfs_buf **bpp) {
    xfs_buf_map map{xfs_agb_to_daddr(mp, agno, 0), xfs_sector_bb(mp)};
    xfs_buf *bp;
    int error = xfslib_trans_get_buf_map(tp, mp->m_ddev_targp, &map, 1, 0, &bp);
    if (error) return error;
    // The contents have not been read or checked, so the caller must fill the buffer before
    // logging it. Attaching the ops makes the write verifier check the result.
    bp->b_ops = &xfs_sb_buf_ops;
    *bpp = bp;
    return 0;
}

// ---- realtime superblock ------------------------------------------------------

constexpr size_t rtsb_crc_off = 4, rtsb_fname_off = 12, rtsb_uuid_off = 24,
                 rtsb_meta_uuid_off = 40, rtsb_end = 56;

// Copies raw bytes at their on-disk offsets, with no decoding, so the source must already be an
// encoded superblock. The checksum at offset 4 is left to the write verifier. Bytes from 56 on are
// not cleared here, yet rtsb_verify_common requires them to be zero.
void xfs_update_rtsb(xfs_buf *rtsb_bp, const xfs_buf *sb_bp) {
    uint8_t *r = static_cast<uint8_t *>(rtsb_bp->b_addr);
    const uint8_t *s = static_cast<const uint8_t *>(sb_bp->b_addr);
    put_be32(r, xfs_rtsb_magic);
    put_be32(r + 8, 0);
    memcpy(r + rtsb_fname_off, s + 108, 12);
    memcpy(r + rtsb_uuid_off, s + 32, 16);
    // Without the separate metadata UUID feature, the ordinary UUID is stored in both places.
    bool meta = (get_be32(s + 216) & xfs_sb_feat_incompat_meta_uuid) != 0;
    memcpy(r + rtsb_meta_uuid_off, meta ? s + 248 : s + 32, 16);
}

// A null result tells the caller there is no realtime buffer to hold or write.
xfs_buf *xfs_log_rtsb(xfs_trans *tp, const xfs_buf *sb_bp) {
    xfs_mount *mp = tp->t_mountp;
    if (!xfs_has(mp, xfs_feat_metadir) || !xfs_has(mp, xfs_feat_realtime)) return nullptr;
    xfs_buf *rtsb_bp = xfslib_trans_get_rtsb_buf(tp);
    if (!rtsb_bp) return nullptr;
    xfs_update_rtsb(rtsb_bp, sb_bp);
    xfslib_trans_log_full_buf(tp, rtsb_bp);
    return rtsb_bp;
}

// Checks what the block can prove by itself: the magic, a zero word at offset 8, and zeros from
// byte 56 to the end of the buffer. Returns null when it is sound, otherwise the place of the
// failed test.
static xfs_failaddr_t rtsb_verify_common(xfs_buf *bp) {
    const uint8_t *r = static_cast<const uint8_t *>(bp->b_addr);
    if (!xfs_buf_magic_is(bp, xfs_rtsb_magic)) return xfs_this_address;
    if (get_be32(r + 8) != 0) return xfs_this_address;
    if (memchr_not(r + rtsb_end, 0, xfs_buf_bytes(bp) - rtsb_end)) return xfs_this_address;
    return nullptr;
}

// Ties the block to the mounted filesystem by comparing it with m_sb, which must be filled in by
// then. The write verifier leaves this out, so a label or UUID being changed is not held against
// the in-core copy.
static xfs_failaddr_t rtsb_verify_identity(xfs_buf *bp) {
    const uint8_t *r = static_cast<const uint8_t *>(bp->b_addr);
    const xfs_sb &sb = bp->b_mount->m_sb;
    if (memcmp(r + rtsb_fname_off, sb.sb_fname, 12) != 0) return xfs_this_address;
    if (uuid_compare(r + rtsb_uuid_off, sb.sb_uuid) != 0) return xfs_this_address;
    if (uuid_compare(r + rtsb_meta_uuid_off, sb.sb_meta_uuid) != 0) return xfs_this_address;
    return nullptr;
}

static xfs_failaddr_t rtsb_verify_struct(xfs_buf *bp) {
    xfs_failaddr_t fa = rtsb_verify_common(bp);
    return fa ? fa : rtsb_verify_identity(bp);
}

static void rtsb_read_verify(xfs_buf *bp) {
    if (!xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), rtsb_crc_off)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = rtsb_verify_struct(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

// The checksum is updated last, and only for a block that passed.
static void rtsb_write_verify(xfs_buf *bp) {
    xfs_failaddr_t fa = rtsb_verify_common(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    xfs_update_cksum(bp->b_addr, xfs_buf_bytes(bp), rtsb_crc_off);
}

// Only the second magic slot is filled. XFS uses that slot for filesystems with checksums, so no
// older format has a valid realtime superblock.
const xfs_buf_ops xfs_rtsb_buf_ops = {
    "xfs_rtsb", {{0, xfs_magic32(xfs_rtsb_magic)}}, rtsb_read_verify, rtsb_write_verify,
    rtsb_verify_struct,
};

xfs_buf *xfslib_read_sb_buf(xfs_mount *mp) {
    // Sector 0, with the length counted in 512-byte units: a 4096-byte sector gives 1 << 3, or 8.
    xfs_buf_map map{0, 1u << mp->m_sectbb_log};
    xfs_buf *bp;
    if (xfslib_buf_read_map(mp->m_ddev_targp, &map, 1, 0, &bp, &xfs_sb_buf_ops)) return nullptr;
    return bp;
}

// Reads one filesystem block, not one sector, from the start of the realtime device, bypassing the
// buffer cache. Null also stands for a mount without a realtime device.
xfs_buf *xfslib_read_rtsb_buf(xfs_mount *mp) {
    xfs_buftarg *btp = mp->m_rtdev_targp;
    if (!btp || btp->bt_dev == 0) return nullptr;
    xfs_buf *bp;
    if (xfslib_buf_read_uncached(btp, 0, 1u << mp->m_blkbb_log, 0, &bp, &xfs_rtsb_buf_ops)) return nullptr;
    return bp;
}
