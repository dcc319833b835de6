// Symbolic link targets on disk: the check of an inline target and the
// blocks a remote one takes.
#include "xfs_symlink_format.h"

#include <cstring>

#include "xfs_mount.h"

// The inline target is followed in memory by the NUL the fork loader adds.
xfs_failaddr_t xfs_symlink_shortform_verify(const void *data, int64_t size) {
    const char *p = static_cast<const char *>(data);
    if (size <= 0) return xfs_this_address;
    if (size > xfs_symlink_maxlen) return xfs_this_address;
    if (memchr(p, 0, size_t(size - 1))) return xfs_this_address;
    if (p[size] != 0) return xfs_this_address;
    return nullptr;
}

int xfs_symlink_blocks(const xfs_mount *mp, int pathlen) {
    int per = int(mp->m_sb.sb_blocksize) - (xfs_has_crc(mp) ? int(xfs_symlink_hdr_size) : 0);
    return (pathlen + per - 1) / per;
}
