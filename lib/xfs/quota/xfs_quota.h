// Quota blocks and quota inodes: the 136-byte on-disk quota record and the
// verifiers of the blocks that hold them back to back (record i of a block
// carries the first record's id + i), quota timers, and finding the user,
// group and project quota inodes (superblock fields, or names in the
// metadata directory "quota").
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_inode;

// Quota type bits of a record.
constexpr uint8_t xfs_dqtype_user = 0x1, xfs_dqtype_proj = 0x2, xfs_dqtype_group = 0x4,
                  xfs_dqtype_bigtime = 0x80;
constexpr uint16_t xfs_dquot_magic = 0x4451;  // "DQ"
constexpr uint8_t xfs_dquot_version = 1;
constexpr size_t xfs_dqblk_size = 136;

// Field offsets of the on-disk record.
constexpr size_t xfs_dq_type_off = 3, xfs_dq_id_off = 4, xfs_dq_blk_softlimit_off = 16,
                 xfs_dq_ino_softlimit_off = 32, xfs_dq_bcount_off = 40, xfs_dq_icount_off = 48,
                 xfs_dq_itimer_off = 56, xfs_dq_btimer_off = 60, xfs_dq_rtb_softlimit_off = 80,
                 xfs_dq_rtbcount_off = 88, xfs_dq_rtbtimer_off = 96, xfs_dq_crc_off = 108, xfs_dq_lsn_off = 112,
                 xfs_dq_uuid_off = 120;

// The start of the mount's quota information: records per quota block.
struct xfs_quotainfo {
    uint32_t qi_dqperchunk;
};

extern const xfs_buf_ops xfs_dquot_buf_ops;
extern const xfs_buf_ops xfs_dquot_buf_ra_ops;

// An expected id of -1 checks no id.
xfs_failaddr_t xfs_dquot_verify_fields(const xfs_mount *mp, const uint8_t *ddq, int64_t id);
xfs_failaddr_t xfs_dquot_verify(const xfs_mount *mp, const uint8_t *ddq, int64_t id);
xfs_failaddr_t xfs_dqblk_verify(const xfs_mount *mp, const uint8_t *dqb, int64_t id);
xfs_failaddr_t xfs_dquot_buf_verify(xfs_mount *mp, xfs_buf *bp, bool quiet);
bool xfs_dquot_buf_verify_crc(xfs_mount *mp, xfs_buf *bp, bool quiet);
uint32_t xfs_calc_dquots_per_chunk(uint32_t nbblks);
void xfs_dqblk_reset(const xfs_mount *mp, uint8_t *dqb, uint32_t id, uint8_t type);
int64_t xfs_dquot_from_disk_ts(const uint8_t *ddq, uint32_t dtimer);
uint32_t xfs_dquot_to_disk_ts(const uint8_t *ddq, int64_t timer);

// The quota inode of a type: 0, -2 when the filesystem has none, or an
// error (-117 for an inode that cannot be a quota file).
int xfslib_dqinode_load(xfs_trans *tp, xfs_inode *dp, uint8_t type, xfs_inode **ipp);
int xfs_dqinode_metafile_type(uint8_t type);
const char *xfs_dqinode_path(uint8_t type);
// Quota inodes under the metadata directory "quota".
int xfs_dqinode_metadir_create(xfs_inode *dp, uint8_t type, xfs_inode **ipp);
int xfs_dqinode_metadir_link(xfs_inode *dp, uint8_t type, xfs_inode *ip);
int xfs_dqinode_mkdir_parent(xfs_mount *mp, xfs_inode **dpp);
int xfs_dqinode_load_parent(xfs_trans *tp, xfs_inode **dpp);
