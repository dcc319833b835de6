// On-disk forms of extended attributes: the short-form fork inside the
// inode, attribute leaf blocks and remote value blocks, with their entry
// size rules and the short-form check.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_da_geo;


constexpr uint16_t xfs_attr_leaf_magic = 0xfbee;
constexpr uint16_t xfs_attr3_leaf_magic = 0x3bee;
constexpr uint32_t xfs_attr3_rmt_magic = 0x5841524D;  // "XARM"
constexpr uint8_t xfs_attr_local = 0x01, xfs_attr_root = 0x02, xfs_attr_secure = 0x04,
                  xfs_attr_parent = 0x08, xfs_attr_incomplete = 0x80;
constexpr uint8_t xfs_attr_namespace_mask = 0x0e;
constexpr size_t xfs_attr3_rmt_hdr_size = 56;
constexpr uint32_t xfs_attr_rmt_max_value = 65536;

// Leaf header bytes (without and with CRCs), and the bytes of a local and
// of a remote entry.
constexpr size_t xfs_attr_leaf_hdr_size_v2 = 32, xfs_attr_leaf_hdr_size_v3 = 80;
inline int xfs_attr_leaf_local_size(int namelen, int valuelen) { return (namelen + valuelen + 3 + 3) & ~3; }
inline int xfs_attr_leaf_remote_size(int namelen) { return (namelen + 11 + 3) & ~3; }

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
bool xfs_attr_namespace_ok(unsigned flags);
void xfs_attr_leaf_hdr_from_disk(const xfs_da_geo *geo, xfs_attr_leaf_ichdr *to, const void *block);
void xfs_attr_leaf_hdr_to_disk(const xfs_da_geo *geo, void *block, const xfs_attr_leaf_ichdr *from);
int xfs_attr_leaf_new_entry_size(const xfs_da_geo *geo, int namelen, int valuelen, bool *local);
int xfs_attr_leaf_entry_size(const void *block, int index, bool crc);
unsigned xfs_attr_rmt_block_space(const xfs_mount *mp);
unsigned xfs_attr_rmt_block_count(const xfs_mount *mp, unsigned valuelen);
