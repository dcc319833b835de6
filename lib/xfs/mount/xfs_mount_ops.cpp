// Mount and unmount: the mount record is filled from a decoded superblock
// and the init record, checked against the supported versions and the
// device sizes, and given its per-AG and realtime-group objects (and, when
// opened for writing, once the volume is shown to be in a state that can be
// changed, every AG's block reservations); unmount releases all of it and
// flushes the devices. Nothing here writes.
#include "format/xfs_mount.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ag/xfs_ag_resv.h"
#include "alloc/xfs_alloc.h"
#include "attr/xfs_da_geo.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "dir/xfs_dir.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_rtgroup.h"
#include "format/xfs_sb.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "xfs_ag_resv_setup.h"
#include "xfs_mount_geometry.h"
#include "xfs_mount_ops.h"
#include "xfs_mount_writable.h"
#include "rt/xfs_rtginode.h"
#include "trans/xfs_sb_buf.h"
#include "trans/xfs_trans_resv.h"

// Reads one range raw and releases it at once: these reads only prove that
// the device reaches that far.
static int probe_read(xfs_buftarg *btp, xfs_daddr_t daddr, uint32_t len) {
    xfs_buf_map map{daddr, len};
    xfs_buf *bp = nullptr;
    int error = xfslib_buf_read_map(btp, &map, 1, 0, &bp, nullptr);
    // Tests the buffer and not the error, so whatever buffer was handed back is released.
    if (bp) xfslib_buf_release(bp);
    return error;
}

uint32_t xfs_inode_alloc_policy(xfs_mount *mp, uint32_t agcount) {
    const xfs_sb &sb = mp->m_sb;
    uint64_t maxagi = agcount;
    if (mp->m_ino_geo.max_inodes)
        maxagi = (uint64_t(sb.sb_imax_pct) * sb.sb_dblocks / 100 + sb.sb_agblocks - 1) / sb.sb_agblocks;
    // Cleared before the walk, so each AG that has an object is opened to inodes, none is marked
    // as preferring metadata, and the result is agcount.
    mp->m_opstate &= ~xfs_opstate_inode32;
    uint32_t allowed = 0;
    for (uint32_t agno = 0; agno < agcount; agno++) {
        xfs_group *xg = xfs_group_get(mp, agno, xg_type_ag);
        // An AG number without an object is skipped. For the others, the reference taken by
        // xfs_group_get is dropped at the end of the round.
        if (!xg) continue;
        xfs_perag *pag = to_perag(xg);
        if (mp->m_opstate & xfs_opstate_inode32) {
            uint64_t ino = (uint64_t(agno) << mp->m_ino_geo.agino_log) |
                           (uint64_t(sb.sb_agblocks - 1) << sb.sb_inopblog);
            if (ino > 0xFFFFFFFFull) {
                pag->pag_opstate &= ~(xfs_pagstate_prefers_metadata | xfs_pagstate_allows_inodes);
            } else {
                pag->pag_opstate |= xfs_pagstate_allows_inodes;
                if (agno < maxagi)
                    pag->pag_opstate |= xfs_pagstate_prefers_metadata;
                else
                    pag->pag_opstate &= ~xfs_pagstate_prefers_metadata;
                allowed++;
            }
        } else {
            pag->pag_opstate |= xfs_pagstate_allows_inodes;
            pag->pag_opstate &= ~xfs_pagstate_prefers_metadata;
        }
        xfs_group_put(xg);
    }
    return (mp->m_opstate & xfs_opstate_inode32) ? allowed : agcount;
}

static bool debugger(const xfs_mount *mp) { return mp->m_opstate & xfs_opstate_debugger; }

// For failures after xfs_da_geo_init, whose tables it frees. Earlier failures have none to free
// and return null directly.
static xfs_mount *fail_after_geometry(xfs_mount *mp) {
    xfs_da_geo_free(mp);
    return nullptr;
}

// Fills the caller's record and returns that same pointer, or null when the volume is refused.
// Unsupported versions and failed group set-up end the program instead. With the debugger flag,
// most failed size checks are only reported, so that a damaged volume can still be looked at.
xfs_mount *xfslib_mount(xfs_mount *mp, xfs_sb *sb, xfslib_init_record *a, int flags) {
    const char *prog = xfslib_progname;
    // Comes first because the xfs_has tests further down read these bits.
    mp->m_features = xfs_sb_to_features(sb);
    if (flags & xfslib_mount_debugger) mp->m_opstate |= xfs_opstate_debugger;
    if (flags & xfslib_mount_wantcorrupted) mp->m_opstate |= xfs_opstate_report_corruption;
    xfslib_buftarg_init(mp, a);
    mp->m_fsname = a->data.name ? strdup(a->data.name) : nullptr;
    mp->m_opstate |= xfs_opstate_inode32;
    // Stays 1 for a read-only mount. A mount for writing clears it in xfs_ag_resv_setup_all, which
    // sets it again if an AG cannot hold the free inode btree's share.
    mp->m_finobt_nores = 1;
    // The caller may pass the mount's own superblock, which then needs no copy. From here on sb
    // points at the mount's copy, so later changes to the AG or group count do not reach a
    // separate superblock of the caller.
    if (sb != &mp->m_sb) mp->m_sb = *sb;
    mp->m_groups[xg_type_ag].xa = {};
    mp->m_groups[xg_type_rtg].xa = {};
    pthread_mutex_init(&mp->m_sb_lock, nullptr);
    pthread_mutex_init(&mp->m_growlock, nullptr);
    sb = &mp->m_sb;
    // The geometry divides by sizes and shifts by logarithms of the
    // superblock: a volume opened for writing proves them first.
    bool writing = !(a->flags & xfslib_isreadonly);
    if (writing && (sb->sb_magicnum != xfs_sb_magic || !xfs_sb_geometry_sane(sb))) {
        fprintf(stderr, "%s: no valid XFS superblock; not opened for writing\n", prog);
        return nullptr;
    }
    xfs_mount_sb_geometry(mp, sb);
    // Has to precede xfs_mount_compute_maxlevels, because the inode geometry takes its stripe
    // alignment from m_dalign.
    if (xfs_has(mp, xfs_feat_dalign)) {
        mp->m_dalign = sb->sb_unit;
        mp->m_swidth = sb->sb_width;
    }
    xfs_mount_compute_maxlevels(mp);

    // Shifting there and back shows whether the size still fits in 64 bits as 512-byte units: 2^62
    // blocks shifted by 3 would come back as 0.
    if ((sb->sb_dblocks << mp->m_blkbb_log) >> mp->m_blkbb_log != sb->sb_dblocks) {
        fprintf(stderr, "%s: size check failed\n", prog);
        if (!debugger(mp)) return nullptr;
    }
    // This and the next two checks exit even for a debugger mount.
    if (!(sb->sb_versionnum & xfs_sb_version_nlinkbit)) {
        fprintf(stderr, "%s: V1 inodes unsupported. Please try an older version of the XFS tools.\n", prog);
        exit(1);
    }
    if (!(sb->sb_versionnum & xfs_sb_version_dirv2bit)) {
        fprintf(stderr, "%s: V1 directories unsupported. Please try an older version of the XFS tools.\n", prog);
        exit(1);
    }
    if (!xfs_sb_version_supported(sb)) {
        fprintf(stderr, "%s: Unsupported features detected. Please try a newer version of the XFS tools.\n", prog);
        exit(1);
    }
    xfs_da_geo_init(mp);
    xfs_trans_resv_init(mp);
    // Without a data device the mount ends here with its geometry only. No group objects exist and
    // neither loaded bit is set, so unmounting skips their release.
    if (a->data.dev == 0) return mp;

    uint32_t sect = 1u << mp->m_sectbb_log;
    // Reads the last sector of the data area. With 1000 blocks of 4096 bytes and 4096-byte
    // sectors, that is 8 units from address 7992.
    if (probe_read(mp->m_ddev_targp, xfs_daddr_t(sb->sb_dblocks << mp->m_blkbb_log) - sect, sect)) {
        fprintf(stderr, "%s: data size check failed\n", prog);
        if (!debugger(mp)) return fail_after_geometry(mp);
    }
    xfs_buftarg *log = mp->m_logdev_targp;
    // Only a log on a device of its own is probed; an internal log shares the data target, whose
    // end was read above.
    if (log && log->bt_dev && log != mp->m_ddev_targp) {
        uint32_t lb = sb->sb_logblocks;
        // The test is made in 32 bits: 2^30 log blocks shifted by 3 become 0 and count as too
        // large, even though the address below is worked out in 64 bits.
        bool overflow = uint32_t(lb << mp->m_blkbb_log) >> mp->m_blkbb_log != lb;
        if (overflow || probe_read(log, xfs_daddr_t(uint64_t(lb) << mp->m_blkbb_log) - (1 << mp->m_blkbb_log),
                                   1u << mp->m_blkbb_log)) {
            fprintf(stderr, "%s: log size checks failed\n", prog);
            if (!debugger(mp)) return fail_after_geometry(mp);
        }
    }
    uint64_t p = sb->sb_dblocks / 100;
    // Thresholds of one to five percent of the data blocks: 1000000 blocks give 10000 up to 50000.
    // Below 100 blocks all five are 0.
    for (int i = 0; i < 5; i++) mp->m_low_space[i] = p * uint64_t(i + 1);

    // A volume without realtime blocks skips all of this. Reflink and reverse mapping are refused
    // here even for a debugger mount, while a missing realtime device is tolerated for it.
    if (sb->sb_rblocks) {
        const char *why = nullptr;
        if (xfs_has(mp, xfs_feat_reflink))
            why = "%s: Reflink not compatible with realtime device. Please try a newer version of the XFS tools.\n";
        else if (xfs_has(mp, xfs_feat_rmapbt))
            why = "%s: Reverse mapping btree not compatible with realtime device. Please try a newer version of the XFS tools.\n";
        else if (!a->rt.dev && !debugger(mp))
            why = "%s: filesystem has a realtime subvolume\n";
        if (why) {
            fprintf(stderr, why, prog);
            fprintf(stderr, "%s: realtime device init failed\n", prog);
            return fail_after_geometry(mp);
        }
        mp->m_rsumblocks = xfs_rtsummary_blockcount(mp, &mp->m_rsumlevels);
        if (!debugger(mp)) {
            // The round trip comes before the read, since a size that overflowed would give a
            // wrong address to probe. A debugger mount skips both tests.
            uint64_t back = (sb->sb_rblocks << mp->m_blkbb_log) >> mp->m_blkbb_log;
            bool bad = false;
            if (back != sb->sb_rblocks) {
                fprintf(stderr, "%s: realtime init - %llu != %llu\n", prog, (unsigned long long)back,
                        (unsigned long long)sb->sb_rblocks);
                bad = true;
            } else if (probe_read(mp->m_rtdev_targp,
                                  xfs_daddr_t(sb->sb_rblocks << mp->m_blkbb_log) - (1 << mp->m_blkbb_log),
                                  1u << mp->m_blkbb_log)) {
                fprintf(stderr, "%s: realtime size check failed\n", prog);
                bad = true;
            }
            if (bad) {
                fprintf(stderr, "%s: realtime device init failed\n", prog);
                return fail_after_geometry(mp);
            }
        }
    }
    // Each AG gets an object in memory, so a very large count must first be borne out by a read at
    // the start of the last AG.
    if (sb->sb_agcount > 1000000) {
        xfs_daddr_t last = xfs_daddr_t((uint64_t(sb->sb_agcount - 1) * sb->sb_agblocks) << mp->m_blkbb_log);
        if (probe_read(mp->m_ddev_targp, last, 1)) {
            fprintf(stderr, "%s: read of AG %u failed\n", prog, sb->sb_agcount);
            if (!debugger(mp)) return fail_after_geometry(mp);
            fprintf(stderr, "%s: limiting reads to AG 0\n", prog);
            // This changes the mount's own superblock copy. AG objects are made for AG 0 alone,
            // and the release at unmount, which uses the same count, matches.
            sb->sb_agcount = 1;
        }
    }
    if (sb->sb_rgcount > 1000000) {
        if (mp->m_rtdev_targp && mp->m_rtdev_targp->bt_dev) {
            if (probe_read(mp->m_rtdev_targp,
                           xfs_daddr_t(sb->sb_rblocks << mp->m_blkbb_log) - (1 << mp->m_blkbb_log), 1)) {
                fprintf(stderr, "%s: read of rtgroup %u failed\n", prog, sb->sb_rgcount - 1);
                if (!debugger(mp)) return fail_after_geometry(mp);
                fprintf(stderr, "%s: limiting reads to rtgroup 0\n", prog);
                sb->sb_rgcount = 1;
            }
        } else {
            // With no realtime device to probe, so large a count cannot be checked. Only a
            // debugger mount continues, with no groups at all.
            fprintf(stderr, "%s: no rt device, ignoring rgcount %u\n", prog, sb->sb_rgcount);
            if (!debugger(mp)) return fail_after_geometry(mp);
            sb->sb_rgcount = 0;
        }
    }
    if (xfs_perag_init_range(mp, 0, sb->sb_agcount, sb->sb_dblocks, &mp->m_maxagi)) {
        fprintf(stderr, "%s: perag init failed\n", prog);
        exit(1);
    }
    // Tells unmount that there are AG objects to free. It is set only once they exist; the
    // realtime group bit below works the same way.
    mp->m_opstate |= xfs_opstate_perag_data_loaded;
    // The root inode is looked up after the AG objects have been made and before the realtime
    // groups. It is not tried while sb_inprogress is set, which marks a filesystem still being
    // created.
    if (xfs_has(mp, xfs_feat_metadir) && sb->sb_inprogress == 0) {
        // A root that cannot be loaded is reported; the mount goes on without it.
        int error = xfs_metafile_iget_own_trans(mp, sb->sb_metadirino, 1, &mp->m_metadirip);
        if (error) fprintf(stderr, "%s: Failed to load metadir root directory, error %d\n", prog, -error);
    }
    if (xfs_rtgroup_init_range(mp, 0, sb->sb_rgcount, sb->sb_rextents)) {
        fprintf(stderr, "%s: rtgroup init failed\n", prog);
        exit(1);
    }
    mp->m_opstate |= xfs_opstate_rtgroup_data_loaded;
    if (writing) {
        // The superblock's checks count inodes by the AGs' inode ranges:
        // the group objects exist by now.
        int error = xfs_mount_writable(mp, a, flags & xfslib_mount_clears_log) ? 0 : -EINVAL;
        // Reservations are made only on a volume that passed the writable check. An AG merely too
        // full for them gives no error here, so an error means that they could not be set up.
        if (!error) {
            error = xfs_ag_resv_setup_all(mp);
            if (error) fprintf(stderr, "%s: per-AG reservations failed, error %d\n", prog, -error);
        }
        if (error) {
            // Buffers read so far hold references to their AGs.
            xfslib_buf_caches_purge(mp);
            xfs_rtgroup_free_range(mp, 0, sb->sb_rgcount);
            xfs_perag_free_range(mp, 0, sb->sb_agcount);
            // Clearing both bits records that the group objects are gone, so that nothing frees
            // them a second time.
            mp->m_opstate &= ~(xfs_opstate_rtgroup_data_loaded | xfs_opstate_perag_data_loaded);
            return fail_after_geometry(mp);
        }
    }
    return mp;
}

void xfs_umount_release_rt_inodes(xfs_mount *mp) {
    // Guards the subtraction below: with no groups, sb_rgcount - 1 would wrap to the highest
    // 32-bit number.
    if (mp->m_sb.sb_rgcount) {
        xfs_group *xg = nullptr;
        // Each call takes the previous group and returns the next one. The loop runs until null,
        // so no group is left to release after it, unlike in a walk that stops early.
        while ((xg = xfs_group_grab_next(mp, xg, 0, mp->m_sb.sb_rgcount - 1, xg_type_rtg))) {
            xfs_rtgroup *rtg = reinterpret_cast<xfs_rtgroup *>(xg);
            xfs_rtginode_release(&rtg->rtg_inodes[0]);
            xfs_rtginode_release(&rtg->rtg_inodes[1]);
            free(rtg->rtg_rsum_cache);
            // Cleared so that a second call does not free the summary cache twice.
            rtg->rtg_rsum_cache = nullptr;
        }
    }
    xfs_rtginode_release(&mp->m_rtdirip);
}

// Reports what went wrong on one device since it was opened and then flushes it. A missing device
// counts as success.
static int flush_one(xfs_buftarg *btp, const char *name) {
    if (!btp) return 0;
    int error = 0;
    if (btp->bt_flags & xfs_buftarg_corrupt_write) {
        fprintf(stderr, "%s: Refusing to write a corrupt buffer to the %s!\n", xfslib_progname, name);
        if (btp->bt_flags & xfs_buftarg_lost_write)
            fprintf(stderr, "%s: Lost a write to the %s!\n", xfslib_progname, name);
        // A refused corrupt buffer outranks a lost write: if both happened, both are printed but
        // -EFSCORRUPTED is returned.
        error = -EFSCORRUPTED;
    } else if (btp->bt_flags & xfs_buftarg_lost_write) {
        fprintf(stderr, "%s: Lost a write to the %s!\n", xfslib_progname, name);
        error = -EIO;
    }
    // The flush is made even after an earlier error, so that what was written still reaches the
    // disk. Its own error is returned only if there was none before.
    int ferr = xfslib_buftarg_flush_device(btp);
    if (ferr) {
        fprintf(stderr, "%s: Flushing the %s failed, err=%d!\n", xfslib_progname, name, -ferr);
        if (!error) error = ferr;
    }
    return error;
}

// All devices are flushed whatever the others return, and then one error is chosen: data first,
// then log, then realtime. A log that shares the data target is not flushed twice.
int xfs_umount_flush_devices(xfs_mount *mp) {
    xfslib_buf_caches_flush(mp);
    int derr = flush_one(mp->m_ddev_targp, "data device");
    int lerr = mp->m_logdev_targp != mp->m_ddev_targp ? flush_one(mp->m_logdev_targp, "log device") : 0;
    int rerr = flush_one(mp->m_rtdev_targp, "realtime device");
    return derr ? derr : lerr ? lerr : rerr;
}

static void free_target(xfs_buftarg *btp) {
    if (!btp) return;
    xfs_cache_destroy(btp->bt_cache);
    xfs_buf_ranges_free(btp);
    pthread_mutex_destroy(&btp->bt_lock);
    free(btp);
}

// The order matters. Reservations go back while the AG objects exist, inodes are released before
// the buffers, and buffers are purged before the groups they hold references to. The devices are
// flushed while their targets are still there. A flush error does not stop the teardown and is
// returned at the end; the mount record itself stays with the caller.
int xfslib_umount(xfs_mount *mp) {
    if (mp->m_opstate & xfs_opstate_perag_data_loaded) xfs_ag_resv_release_all(mp);
    xfs_umount_release_rt_inodes(mp);
    if (mp->m_metadirip) {
        xfslib_inode_release(mp->m_metadirip);
        mp->m_metadirip = nullptr;
    }
    xfslib_buf_caches_purge(mp);
    int error = xfs_umount_flush_devices(mp);
    if (mp->m_opstate & xfs_opstate_rtgroup_data_loaded)
        xfs_rtgroup_free_range(mp, 0, mp->m_sb.sb_rgcount);
    if (mp->m_opstate & xfs_opstate_perag_data_loaded)
        xfs_perag_free_range(mp, 0, mp->m_sb.sb_agcount);
    mp->m_opstate &= ~(xfs_opstate_rtgroup_data_loaded | xfs_opstate_perag_data_loaded);
    xfs_da_geo_free(mp);
    free(mp->m_fsname);
    mp->m_fsname = nullptr;
    free_target(mp->m_rtdev_targp);
    // An internal log uses the data device's target, so it is freed here only when it is separate;
    // otherwise the next line would free it a second time.
    if (mp->m_logdev_targp != mp->m_ddev_targp) free_target(mp->m_logdev_targp);
    free_target(mp->m_ddev_targp);
    return error;
}
