// On-disk forms of extended attributes: the short-form fork inside the
// inode, attribute leaf blocks and remote value blocks, with their entry
// size rules and checks. Attribute operations themselves are not built yet.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_da_geo;

extern const xfs_buf_ops xfs_attr3_leaf_buf_ops;
extern const xfs_buf_ops xfs_attr3_rmt_buf_ops;

constexpr uint16_t xfs_attr_leaf_magic = 0xfbee;
constexpr uint16_t xfs_attr3_leaf_magic = 0x3bee;
constexpr uint32_t xfs_attr3_rmt_magic = 0x5841524D;  // "XARM"
constexpr uint8_t xfs_attr_local = 0x01, xfs_attr_root = 0x02, xfs_attr_secure = 0x04,
                  xfs_attr_parent = 0x08, xfs_attr_incomplete = 0x80;
constexpr uint8_t xfs_attr_namespace_mask = 0x0e;
constexpr size_t xfs_attr3_rmt_hdr_size = 56;
constexpr uint32_t xfs_attr_rmt_max_value = 65536;

// In-memory form of a leaf header (first used already mapped from 0).
struct xfs_attr_leaf_ichdr {
    uint32_t forw, back;
    uint16_t magic, count, usedbytes;
    uint32_t firstused;
    uint8_t holes;
    struct {
        uint16_t base, size;
    } freemap[3];
};

xfs_failaddr_t xfs_attr_shortform_verify(const void *data, int64_t size);
// Fork offset (8-byte units) for a short-form attribute fork of `bytes`
// bytes beside the data fork, or 0 when it does not fit.
int xfs_attr_sf_fits(struct xfs_inode *ip, int bytes);
bool xfs_attr_namespace_ok(unsigned flags);
void xfs_attr_leaf_hdr_from_disk(const xfs_da_geo *geo, xfs_attr_leaf_ichdr *to, const void *block);
void xfs_attr_leaf_hdr_to_disk(const xfs_da_geo *geo, void *block, const xfs_attr_leaf_ichdr *from);
int xfs_attr_leaf_new_entry_size(const xfs_da_geo *geo, int namelen, int valuelen, bool *local);
int xfs_attr_leaf_entry_size(const void *block, int index, bool crc);
unsigned xfs_attr_rmt_block_space(const xfs_mount *mp);
unsigned xfs_attr_rmt_block_count(const xfs_mount *mp, unsigned valuelen);
xfs_failaddr_t xfs_attr_leaf_verify(xfs_buf *bp);
int xfs_attr_rmt_verify_blocks(xfs_buf *bp, bool check_crc, xfs_failaddr_t *fa);
xfs_failaddr_t xfs_attr_leaf_check_owner(xfs_buf *bp, uint64_t owner);
