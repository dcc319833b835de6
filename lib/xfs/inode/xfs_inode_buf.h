// The on-disk inode (big-endian, CRC little-endian; a 100-byte core for
// versions 1 and 2, 176 bytes for version 3, then the forks), the verifier
// of the inode cluster buffers that hold them, the full check of one inode,
// and the conversion to and from the in-core inode.
#pragma once

#include "base/xfs_base.h"

// Defines the byte layout of an inode on disk and the functions that interpret it. The core is
// followed by the data fork and, if di_forkoff is nonzero, the attribute fork; the accessors find
// each fork's place, size, format and extent count from the core. On the way in,
// xfs_inode_from_disk runs xfs_dinode_verify and then loads the forks. On the way out,
// xfs_inode_to_disk fills the core and xfs_dinode_calc_crc must come last. Several fields change
// meaning with the version or with large extent counts, so use the accessors rather than the raw
// count fields.
struct xfs_mount;
struct xfs_trans;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_inode;
struct xfs_inode_map;

constexpr uint16_t xfs_dinode_magic = 0x494E;  // "IN"

struct xfs_dinode {
    xfs_be16 di_magic;
    xfs_be16 di_mode;
    uint8_t di_version;
    uint8_t di_format;
    xfs_be16 di_metatype;  // version 1: the link count
    xfs_be32 di_uid;
    xfs_be32 di_gid;
    xfs_be32 di_nlink;
    xfs_be16 di_projid_lo;
    xfs_be16 di_projid_hi;
    xfs_be64 di_big_nextents;  // or 8 zero bytes; versions 1-2: 6 zero bytes, di_flushiter
    xfs_be64 di_atime;
    xfs_be64 di_mtime;
    xfs_be64 di_ctime;
    xfs_be64 di_size;
    xfs_be64 di_nblocks;
    xfs_be32 di_extsize;
    xfs_be32 di_nextents;   // with large extent counts: di_big_anextents
    xfs_be16 di_anextents;  // with large extent counts: di_nrext64_pad
    // Start of the attribute fork in 8-byte units after the core; 0 means there is none.
    uint8_t di_forkoff;
    uint8_t di_aformat;
    xfs_be32 di_dmevmask;
    xfs_be16 di_dmstate;
    xfs_be16 di_flags;
    xfs_be32 di_gen;
    // Next inode of an unlinked list as a number within the allocation group, or nullagino at the
    // end. It is the last field of the 100-byte core.
    xfs_be32 di_next_unlinked;
    // From here on the fields exist in version 3 alone; in older inodes these bytes are the start
    // of the data fork.
    uint8_t di_crc[4];
    xfs_be64 di_changecount;
    xfs_be64 di_lsn;
    xfs_be64 di_flags2;
    xfs_be32 di_cowextsize;
    uint8_t di_pad2[12];
    xfs_be64 di_crtime;
    xfs_be64 di_ino;
    uint8_t di_uuid[16];
};
// The struct is laid directly over buffer bytes, so a field that moves would misread existing
// filesystems. These asserts stop the build instead.
static_assert(sizeof(xfs_dinode) == 176);
static_assert(offsetof(xfs_dinode, di_big_nextents) == 24 && offsetof(xfs_dinode, di_nextents) == 76);
static_assert(offsetof(xfs_dinode, di_next_unlinked) == 96 && offsetof(xfs_dinode, di_crc) == 100);
static_assert(offsetof(xfs_dinode, di_crtime) == 144 && offsetof(xfs_dinode, di_uuid) == 160);
constexpr size_t xfs_dinode_crc_off = offsetof(xfs_dinode, di_crc);
// Two bytes inside di_big_nextents: offset 24 plus the 6 zero bytes. They have no member of their
// own and are reached through the raw bytes.
constexpr size_t xfs_dinode_flushiter_off = 30;
constexpr size_t xfs_dinode_next_unlinked_off = offsetof(xfs_dinode, di_next_unlinked);

// Fork formats.
constexpr int xfs_dinode_fmt_dev = 0, xfs_dinode_fmt_local = 1, xfs_dinode_fmt_extents = 2,
              xfs_dinode_fmt_btree = 3;

// Extent count limits of a fork.
constexpr uint64_t xfs_max_extcnt_data_fork_large = (uint64_t(1) << 48) - 1;
constexpr uint64_t xfs_max_extcnt_attr_fork_large = (uint64_t(1) << 32) - 1;
constexpr uint64_t xfs_max_extcnt_data_fork_small = (uint64_t(1) << 31) - 1;
// 32767 extents, although the 16-bit field could hold twice as many.
constexpr uint64_t xfs_max_extcnt_attr_fork_small = (uint64_t(1) << 15) - 1;

extern const xfs_buf_ops xfs_inode_buf_ops;
extern const xfs_buf_ops xfs_inode_buf_ra_ops;

// Also the offset of the data fork within the inode slot.
inline unsigned xfs_dinode_size(int version) { return version == 3 ? 176 : 100; }
inline bool xfs_dinode_is_v3(const xfs_dinode *dip) { return dip->di_version >= 3; }
bool xfs_dinode_has_large_extent_counts(const xfs_dinode *dip);
bool xfs_dinode_has_bigtime(const xfs_dinode *dip);
uint64_t xfs_dfork_data_extents(const xfs_dinode *dip);
uint64_t xfs_dfork_attr_extents(const xfs_dinode *dip);
uint64_t xfs_dfork_nextents(const xfs_dinode *dip, int whichfork);
int xfs_dfork_size(const xfs_dinode *dip, const xfs_mount *mp, int whichfork);
uint8_t *xfs_dfork_ptr(const xfs_dinode *dip, int whichfork);
int xfs_dfork_format(const xfs_dinode *dip, int whichfork);

xfs_failaddr_t xfs_dinode_verify(xfs_mount *mp, uint64_t ino, const xfs_dinode *dip);
xfs_failaddr_t xfs_dinode_verify_metadir(xfs_mount *mp, const xfs_dinode *dip, uint16_t mode, uint16_t flags,
                                         uint64_t flags2);
xfs_failaddr_t xfs_inode_validate_extsize(xfs_mount *mp, uint32_t extsize, uint16_t mode, uint16_t flags);
xfs_failaddr_t xfs_inode_validate_cowextsize(xfs_mount *mp, uint32_t cowextsize, uint16_t mode, uint16_t flags,
                                             uint64_t flags2);
void xfs_dinode_get_timestamp(const xfs_dinode *dip, uint64_t stored, int64_t *sec, int64_t *nsec);
void xfs_inode_verifier_error(xfs_inode *ip, int error, const char *name, const void *data,
                              size_t size, xfs_failaddr_t fa);
int xfs_inode_from_disk(xfs_inode *ip, const xfs_dinode *dip);
void xfs_inode_to_disk(xfs_inode *ip, xfs_dinode *dip, int64_t lsn);
void xfs_dinode_calc_crc(xfs_mount *mp, xfs_dinode *dip);
