// Block-mapping records on disk: 16 bytes (unwritten flag, 54-bit file
// offset, 52-bit start block split 9 + 43, 21-bit count), the limits of a
// block and of the in-inode root, and the keys of a node.
#pragma once

#include "xfs_btree_format.h"

constexpr unsigned xfs_bmbt_height_max = 14;
constexpr uint64_t xfs_max_bmbt_extlen = 0x1FFFFF;
constexpr uint64_t holestartblock = ~uint64_t(0) - 1;
constexpr uint64_t delaystartblock = ~uint64_t(0);

struct xfs_bmbt_rec {
    xfs_be64 l0;
    xfs_be64 l1;
};
static_assert(sizeof(xfs_bmbt_rec) == 16);

void xfs_bmbt_rec_unpack(const xfs_bmbt_rec *rec, xfs_bmbt_irec *irec);
void xfs_bmbt_rec_pack(xfs_bmbt_rec *rec, const xfs_bmbt_irec *irec);
uint64_t xfs_bmbt_rec_count_get(const xfs_bmbt_rec *rec);
uint64_t xfs_bmbt_rec_offset_get(const xfs_bmbt_rec *rec);

// Bytes of the long-form header of a block-mapping btree block.
size_t xfs_bmbt_block_hdr_len(const xfs_mount *mp);
unsigned xfs_bmbt_maxrecs(const xfs_mount *mp, unsigned blocklen, bool leaf);
unsigned xfs_bmbt_root_maxrecs(unsigned blocklen, bool leaf);
uint32_t xfs_compute_attr_fork_offset(const xfs_mount *mp);

// The keys of a node (big-endian start offsets): each within 54 bits and
// above the one before it, else the failure address.
xfs_failaddr_t xfs_bmbt_check_keys(const uint8_t *keys, unsigned numrecs);
