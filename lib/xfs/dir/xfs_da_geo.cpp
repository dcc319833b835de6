// Directory and attribute block geometry and name comparison rules.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xfs_dir.h"
#include "format/xfs_numcheck.h"
#include "xfs_da_btree.h"
#include "format/xfs_mount.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"

// Works out the directory and attribute block geometry for a mount, and holds the rules for
// hashing, comparing and checking names. The geometry hangs on the mount until xfs_da_geo_free.
// With the case-insensitive feature, hashing and comparing both go through `fold` and must agree,
// since names that match but hash apart would be missed by a hash lookup.
int xfs_da_geo_init(xfs_mount *mp) {
    const xfs_sb &sb = mp->m_sb;
    bool crc = xfs_has_crc(mp);
    xfs_da_geo *dir = static_cast<xfs_da_geo *>(xfs_malloc(sizeof(xfs_da_geo), xfs_malloc_zero));
    xfs_da_geo *attr = static_cast<xfs_da_geo *>(xfs_malloc(sizeof(xfs_da_geo), xfs_malloc_zero));
    // A directory block may span several filesystem blocks: logs 12 and 2 give 16384 bytes in four
    // of them.
    dir->blksize = 1u << (sb.sb_blocklog + sb.sb_dirblklog);
    dir->fsbperblk = 1u << sb.sb_dirblklog;
    dir->fsbshift = sb.sb_blocklog;
    dir->blkshift = uint8_t(sb.sb_blocklog + sb.sb_dirblklog);
    dir->nodehdrsize = crc ? 64 : 16;
    dir->nodemaxents = (dir->blksize - dir->nodehdrsize) / 8;
    // Rounds down: 1515 for a 4096-byte block.
    dir->joinbytes = (37 * dir->blksize) / 100;
    dir->datablk = 0;
    dir->leafhdrsize = crc ? 64 : 16;
    dir->leafmaxents = (dir->blksize - dir->leafhdrsize) / 8;
    // The leaf space starts at byte 2^35, which is block 8388608 with 4096-byte filesystem blocks.
    dir->leafblk = uint32_t((uint64_t(1) << 35) >> dir->fsbshift);
    dir->freehdrsize = crc ? 64 : 16;
    dir->freemaxbests = (dir->blksize - dir->freehdrsize) / 2;
    dir->freeblk = uint32_t((uint64_t(1) << 36) >> dir->fsbshift);
    // Spans three spaces of 2^35 bytes each: data, leaf and free.
    dir->maxextents = 0x1800000000ull >> dir->fsbshift;
    dir->dataentryoffset = crc ? 64 : 16;
    dir->datafirstoffset = uint32_t(dir->dataentryoffset) + 32;

    // Fields not set below stay zero from the allocation, so the attribute fork's leafblk is 0.
    attr->blksize = 1u << sb.sb_blocklog;
    attr->fsbperblk = 1;
    attr->fsbshift = sb.sb_blocklog;
    attr->blkshift = sb.sb_blocklog;
    attr->nodehdrsize = dir->nodehdrsize;
    attr->nodemaxents = (attr->blksize - attr->nodehdrsize) / 8;
    attr->joinbytes = (37 * attr->blksize) / 100;
    attr->maxextents = xfs_has(mp, xfs_feat_nrext64) ? 4294967295ull : 32767;
    mp->m_dirgeo = dir;
    mp->m_attrgeo = attr;
    return 0;
}

// Clearing the pointers makes a second call harmless.
void xfs_da_geo_free(xfs_mount *mp) {
    free(mp->m_dirgeo);
    free(mp->m_attrgeo);
    mp->m_dirgeo = nullptr;
    mp->m_attrgeo = nullptr;
}

// Lowers A-Z and the accented capitals of Latin-1; 0xD7 sits among them but is no letter, so it is
// left alone.
static uint8_t fold(uint8_t c) {
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return uint8_t(c + 0x20);
    return c;
}

static uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// AB and ab hash alike: 0x61 rotated left by 7 is 0x3080, and XOR with 0x62 gives 0x30E2.
uint32_t xfs_dir_ci_name_hash(const uint8_t *name, int namelen) {
    uint32_t h = 0;
    for (int i = 0; i < namelen; i++) h = rol32(h, 7) ^ fold(name[i]);
    return h;
}

uint32_t xfs_dir_name_hash(const xfs_mount *mp, const uint8_t *name, int namelen) {
    return xfs_has(mp, xfs_feat_asciici) ? xfs_dir_ci_name_hash(name, namelen)
                                          : xfs_da_name_hash(name, namelen);
}

xfs_dacmp xfs_da_name_equal(const uint8_t *want, int wantlen, const uint8_t *name, int namelen) {
    return wantlen == namelen && memcmp(want, name, size_t(namelen)) == 0 ? xfs_cmp_exact
                                                                           : xfs_cmp_different;
}

// Reads namelen bytes of both names, so their lengths must already be known to be equal.
xfs_dacmp xfs_dir_ci_name_compare(const uint8_t *want, const uint8_t *name, int namelen) {
    xfs_dacmp result = xfs_cmp_exact;
    for (int i = 0; i < namelen; i++) {
        if (want[i] == name[i]) continue;
        if (fold(want[i]) != fold(name[i])) return xfs_cmp_different;
        // The scan goes on, since a later byte may still differ outright.
        result = xfs_cmp_case;
    }
    return result;
}

xfs_dacmp xfs_dir_name_compare(const xfs_mount *mp, const uint8_t *want, int wantlen,
                               const uint8_t *name, int namelen) {
    if (!xfs_has(mp, xfs_feat_asciici)) return xfs_da_name_equal(want, wantlen, name, namelen);
    if (wantlen != namelen) return xfs_cmp_different;
    return xfs_dir_ci_name_compare(want, name, namelen);
}

xfs_dacmp xfs_dir_ci_compare_checked(const uint8_t *want, int wantlen, const uint8_t *name, int namelen) {
    if (wantlen != namelen) return xfs_cmp_different;
    return xfs_dir_ci_name_compare(want, name, namelen);
}

bool xfs_dir_name_valid(const uint8_t *name, int namelen) {
    if (namelen > 255) return false;
    return !memchr(name, '/', size_t(namelen)) && !memchr(name, 0, size_t(namelen));
}

// A name that was found is reported as -EEXIST. If only the case differs and the caller asked for
// it, args->value receives an allocated copy of the stored spelling, without a terminating zero.
int xfs_dir_ci_lookup_result(xfs_da_op_args *args, const uint8_t *name, int len) {
    if (args->cmp_result == xfs_cmp_different) return -ENOENT;
    if (args->cmp_result == xfs_cmp_exact || !(args->op_flags & xfs_da_op_cilookup)) return -EEXIST;
    args->value = xfs_malloc(size_t(len), 0);
    memcpy(args->value, name, size_t(len));
    args->value_len = len;
    return -EEXIST;
}
