// Directory name hashes and the shared pieces of the directory and
// attribute code that library start-up and inode checks need. The
// directory and attribute operations themselves are not built yet.
#pragma once

#include "xfs_base.h"

extern uint32_t xfs_dot_hash;
extern uint32_t xfs_dotdot_hash;

uint32_t xfs_da_name_hash(const uint8_t *name, int namelen);
void xfs_dir_init_dot_hashes();
// Directory entry file type of an inode mode (0 when the type is unknown).
uint8_t xfs_mode_to_ftype(uint16_t mode);

struct xfs_mount;
struct xfs_inode;

// Block geometry of directories (m_dir_geo) and attributes (m_attr_geo).
struct xfs_da_geo {
    uint32_t blksize;
    uint32_t fsbperblk;
    uint8_t fsbshift;
    uint8_t blkshift;
    uint32_t nodehdrsize;
    uint32_t nodemaxents;
    uint32_t joinbytes;
    uint32_t datablk;
    uint32_t leafhdrsize;
    uint32_t leafmaxents;
    uint32_t leafblk;
    uint32_t freehdrsize;
    uint32_t freemaxbests;
    uint32_t freeblk;
    uint64_t maxextents;
    uint32_t datafirstoffset;
    uint64_t dataentryoffset;
};

int xfs_da_geo_init(xfs_mount *mp);
void xfs_da_geo_free(xfs_mount *mp);

// Name comparison results.
enum xfs_dacmp { xfs_cmp_different = 0, xfs_cmp_exact = 1, xfs_cmp_case = 2 };

uint32_t xfs_dir_ci_name_hash(const uint8_t *name, int namelen);
uint32_t xfs_dir_name_hash(const xfs_mount *mp, const uint8_t *name, int namelen);
xfs_dacmp xfs_da_name_equal(const uint8_t *want, int wantlen, const uint8_t *name, int namelen);
xfs_dacmp xfs_dir_ci_name_compare(const uint8_t *want, const uint8_t *name, int namelen);
xfs_dacmp xfs_dir_name_compare(const xfs_mount *mp, const uint8_t *want, int wantlen,
                               const uint8_t *name, int namelen);
bool xfs_dir_name_valid(const uint8_t *name, int namelen);
int xfslib_dir_ino_validate(xfs_mount *mp, uint64_t ino);
// Bytes of a short-form entry and of the data-block entry it becomes.
int xfs_dir2_sf_entsize(const xfs_mount *mp, int namelen, bool i8);
int xfs_dir2_data_entsize(const xfs_mount *mp, int namelen);
xfs_failaddr_t xfs_dir2_shortform_verify(xfs_mount *mp, const void *data, int64_t size);

// Sizes of the object-cache records of the directory/attribute btree state
// and the parent-pointer arguments; start-up makes their caches.
constexpr uint32_t xfs_da_state_size = 1024;
constexpr uint32_t xfs_parent_args_size = 256;
