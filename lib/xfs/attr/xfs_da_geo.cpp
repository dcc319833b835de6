// The block geometries of directories and of attributes, each naming the
// leaf operations of its kind for the directory/attribute btree.
#include "xfs_da_geo.h"

#include <cstdlib>

#include "xfs_attr.h"
#include "base/xfs_util.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir_priv.h"
#include "format/xfs_mount.h"

// Derives both geometries from the superblock and hangs them on the mount, which owns them until
// xfs_da_geo_free. The superblock fields and feature bits must be in place first. The directory
// geometry is filled before the attribute one, which copies its node header size.
int xfs_da_geo_init(xfs_mount *mp) {
    const xfs_sb &sb = mp->m_sb;
    bool crc = xfs_has_crc(mp);
    xfs_da_geo *dir = static_cast<xfs_da_geo *>(xfs_malloc(sizeof(xfs_da_geo), xfs_malloc_zero));
    xfs_da_geo *attr = static_cast<xfs_da_geo *>(xfs_malloc(sizeof(xfs_da_geo), xfs_malloc_zero));
    // With a block log of 12 and a directory log of 1, a directory block is 8192 bytes, made of 2
    // filesystem blocks.
    dir->blksize = 1u << (sb.sb_blocklog + sb.sb_dirblklog);
    dir->fsbperblk = 1u << sb.sb_dirblklog;
    dir->fsbshift = sb.sb_blocklog;
    dir->blkshift = uint8_t(sb.sb_blocklog + sb.sb_dirblklog);
    dir->nodehdrsize = crc ? 64 : 16;
    dir->nodemaxents = (dir->blksize - dir->nodehdrsize) / 8;
    dir->joinbytes = (37 * dir->blksize) / 100;
    dir->datablk = 0;
    dir->leafhdrsize = crc ? 64 : 16;
    dir->leafmaxents = (dir->blksize - dir->leafhdrsize) / 8;
    // Leaf blocks start at byte 2^35 of the directory's address space; with 4096-byte blocks that
    // is block 8388608.
    dir->leafblk = uint32_t((uint64_t(1) << 35) >> dir->fsbshift);
    dir->freehdrsize = crc ? 64 : 16;
    dir->freemaxbests = (dir->blksize - dir->freehdrsize) / 2;
    dir->freeblk = uint32_t((uint64_t(1) << 36) >> dir->fsbshift);
    dir->maxextents = 0x1800000000ull >> dir->fsbshift;
    dir->dataentryoffset = crc ? 64 : 16;
    dir->datafirstoffset = uint32_t(dir->dataentryoffset) + 32;

    attr->blksize = 1u << sb.sb_blocklog;
    attr->fsbperblk = 1;
    attr->fsbshift = sb.sb_blocklog;
    attr->blkshift = sb.sb_blocklog;
    attr->nodehdrsize = dir->nodehdrsize;
    attr->nodemaxents = (attr->blksize - attr->nodehdrsize) / 8;
    attr->joinbytes = (37 * attr->blksize) / 100;
    attr->maxextents = xfs_has(mp, xfs_feat_nrext64) ? 4294967295ull : 32767;
    dir->leaf_ops = &xfs_dir_leafn_da_ops;
    attr->leaf_ops = &xfs_attr_leaf_da_ops;
    mp->m_dirgeo = dir;
    mp->m_attrgeo = attr;
    return 0;
}

// Clearing the pointers makes a second call harmless and lets xfs_attr_leaf_verify fall back to
// the superblock's block size.
void xfs_da_geo_free(xfs_mount *mp) {
    free(mp->m_dirgeo);
    free(mp->m_attrgeo);
    mp->m_dirgeo = nullptr;
    mp->m_attrgeo = nullptr;
}
