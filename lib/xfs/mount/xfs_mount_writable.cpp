// Whether a mounted filesystem may be changed: the states in which the
// kernel refuses a read-write mount (a needs-repair mark, an offline
// operation left unfinished, features this library does not know, an
// external log whose device was not given or a log device given for an
// internal log, a primary superblock its own checks refuse) and a log that
// still holds changes to replay. A change made beside such a log is undone
// by the next kernel mount, and a superblock refused at write-back would
// leave the rest of a change on disk without it, so all of this is decided
// before the first write. Each refusal says what to do; nothing is written.
#include "xfs_mount_writable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/xfs_base.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_format.h"
#include "format/xfs_log_state.h"
#include "format/xfs_sb.h"
#include "trans/xfs_sb_buf.h"

static bool refuse(const char *what) {
    fprintf(stderr, "%s: %s\n", xfslib_progname, what);
    return false;
}

static bool refuse_features(const char *kind, uint32_t bits, const char *consequence) {
    char text[160];
    snprintf(text, sizeof text, "the filesystem has unknown %s features (0x%x); %s", kind, bits, consequence);
    return refuse(text);
}

// Feature bits and marks of the superblock itself.
static bool superblock_state_writable(const xfs_sb &sb) {
    if (sb.sb_inprogress)
        return refuse("an offline operation on the filesystem did not finish; run xfs_repair before changing it");
    if (!xfs_sb_is_v5(&sb)) return true;
    if (sb.sb_features_incompat & xfs_sb_feat_incompat_needsrepair)
        return refuse("the filesystem is marked as needing repair; run xfs_repair before changing it");
    if (uint32_t ro = sb.sb_features_ro_compat & ~xfs_sb_feat_ro_compat_all)
        return refuse_features("read-only compatible", ro, "it can only be opened read-only");
    if (uint32_t in = sb.sb_features_incompat & ~xfs_sb_feat_incompat_all)
        return refuse_features("incompatible", in, "it cannot be changed safely");
    if (uint32_t log = sb.sb_features_log_incompat & ~xfs_sb_feat_incompat_log_all)
        return refuse_features("incompatible log", log, "it cannot be changed safely");
    return true;
}

// The primary superblock as it is on disk passes the checks it must pass
// when it is read and again when it is written back.
static bool superblock_passes_checks(xfs_mount *mp) {
    xfs_buf *bp = xfslib_read_sb_buf(mp);
    bool ok = bp != nullptr;
    if (bp) {
        bp->b_ops->verify_write(bp);
        ok = bp->b_error == 0;
        xfslib_buf_release(bp);
    }
    return ok || refuse("the primary superblock fails its checks; run xfs_repair before changing it");
}

// The log, read from its own device (or the data device) without direct
// I/O, whose alignment the log reader does not keep.
static bool log_is_clean(xfs_mount *mp, const xfslib_init_record *a) {
    bool external = mp->m_sb.sb_logstart == 0;
    const char *name = external ? a->log.name : a->data.name;
    int fd = name ? open(name, O_RDONLY) : -1;
    char why[128] = "log device unreadable";
    xfs_log_state state = xfs_log_unknown;
    if (fd >= 0) {
        state = external ? xfslib_external_log_state(fd, mp, why, sizeof why)
                         : xfslib_log_state(fd, mp, why, sizeof why);
        close(fd);
    }
    if (state == xfs_log_clean) return true;
    fprintf(stderr,
            state == xfs_log_dirty
                ? "%s: the log holds changes not yet written in place (%s); mount the filesystem once with the "
                  "kernel to replay them, and unmount it, before changing it here\n"
                : "%s: cannot tell whether the log is clean (%s); mount the filesystem once with the kernel to "
                  "replay it, and unmount it, before changing it here\n",
            xfslib_progname, why);
    return false;
}

bool xfs_mount_writable(xfs_mount *mp, const xfslib_init_record *a, bool clears_log) {
    if (!superblock_state_writable(mp->m_sb)) return false;
    bool log_device = mp->m_logdev_targp && mp->m_logdev_targp != mp->m_ddev_targp && mp->m_logdev_targp->bt_dev;
    if (mp->m_sb.sb_logstart == 0 && !log_device)
        return refuse("the filesystem has an external log; give its log device to change it");
    if (mp->m_sb.sb_logstart != 0 && log_device)
        return refuse("the filesystem has an internal log; give no log device");
    return (clears_log || log_is_clean(mp, a)) && superblock_passes_checks(mp);
}
