// Services of the in-core mount record: the corruption warning that only a
// mount asking for it prints (on standard output, so the imaging program
// never does), the health marks and the free-block counter of delayed
// allocations.
#include "xfs_mount.h"

#include <cstdio>

bool xfs_warn_corrupt(const xfs_mount *mp, bool failed, const char *text, const char *func,
                      int line) {
    if (failed && xfs_reports_corruption(mp)) printf("%s: XFS_WARN_CORRUPT at %s:%d", text, func, line);
    return failed;
}

int xfs_mod_incore_sb(xfs_mount *mp, int field, int64_t delta, int reserved) {
    if (field != xfs_sbs_fdblocks) return -EINVAL;
    int64_t sum = int64_t(mp->m_sb.sb_fdblocks) + delta;
    if (sum < 0) return -ENOSPC;
    mp->m_sb.sb_fdblocks = uint64_t(sum);
    return 0;
}

void xfs_fs_mark_healthy(xfs_mount *mp, unsigned mask) {
    pthread_mutex_lock(&mp->m_sb_lock);
    mp->m_fs_checked |= uint8_t(mask);
    mp->m_fs_sick &= uint8_t(~mask);
    pthread_mutex_unlock(&mp->m_sb_lock);
}
