// Btree blocks on disk: the magics of every btree type, the header forms
// (short for AG-rooted btrees, long for inode-rooted and in-memory ones),
// raw pointers, keys and records, and the in-memory records of each type.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;

constexpr uint32_t xfs_abtb_magic = 0x41425442;      // "ABTB"
constexpr uint32_t xfs_abtb_crc_magic = 0x41423342;  // "AB3B"
constexpr uint32_t xfs_abtc_magic = 0x41425443;      // "ABTC"
constexpr uint32_t xfs_abtc_crc_magic = 0x41423343;  // "AB3C"
constexpr uint32_t xfs_ibt_magic = 0x49414254;       // "IABT"
constexpr uint32_t xfs_ibt_crc_magic = 0x49414233;   // "IAB3"
constexpr uint32_t xfs_fibt_magic = 0x46494254;      // "FIBT"
constexpr uint32_t xfs_fibt_crc_magic = 0x46494233;  // "FIB3"
constexpr uint32_t xfs_bmap_magic = 0x424D4150;      // "BMAP"
constexpr uint32_t xfs_bmap_crc_magic = 0x424D4133;  // "BMA3"
constexpr uint32_t xfs_rmap_crc_magic = 0x524D4233;  // "RMB3"
constexpr uint32_t xfs_refc_crc_magic = 0x52334643;  // "R3FC"

// Short-form header (AG-rooted btrees): 16 bytes, 56 with CRCs.
struct xfs_btree_block_shdr {
    xfs_be32 bb_magic;
    xfs_be16 bb_level;
    xfs_be16 bb_numrecs;
    xfs_be32 bb_leftsib;
    xfs_be32 bb_rightsib;
    xfs_be64 bb_blkno;
    xfs_be64 bb_lsn;
    uint8_t bb_uuid[16];
    xfs_be32 bb_owner;
    uint8_t bb_crc[4];
};
static_assert(sizeof(xfs_btree_block_shdr) == 56);

// Long-form header (inode-rooted and in-memory btrees): 24 bytes, 72 with CRCs.
struct xfs_btree_block_lhdr {
    xfs_be32 bb_magic;
    xfs_be16 bb_level;
    xfs_be16 bb_numrecs;
    xfs_be64 bb_leftsib;
    xfs_be64 bb_rightsib;
    xfs_be64 bb_blkno;
    xfs_be64 bb_lsn;
    uint8_t bb_uuid[16];
    xfs_be64 bb_owner;
    uint8_t bb_crc[4];
    xfs_be32 bb_pad;
};
static_assert(sizeof(xfs_btree_block_lhdr) == 72);

constexpr size_t xfs_btree_sblock_len = 16, xfs_btree_sblock_crc_len = 56;
constexpr size_t xfs_btree_lblock_len = 24, xfs_btree_lblock_crc_len = 72;
constexpr size_t xfs_btree_sblock_crc_off = offsetof(xfs_btree_block_shdr, bb_crc);
constexpr size_t xfs_btree_lblock_crc_off = offsetof(xfs_btree_block_lhdr, bb_crc);

// A btree block: the magic, level and count share one place in both forms.
struct xfs_btree_block {
    union {
        xfs_btree_block_shdr s;
        xfs_btree_block_lhdr l;
    };
};

// Pointers, keys and records are kept raw, in disk byte order.
union xfs_btree_ptr {
    xfs_be32 s;
    xfs_be64 l;
};
union xfs_btree_key {
    uint8_t raw[40];
};
union xfs_btree_rec {
    uint8_t raw[24];
};

// In-memory records of the btree types (the cursor's search record).
struct xfs_alloc_rec_incore {
    uint32_t ar_startblock;
    uint32_t ar_blockcount;
};
struct xfs_inobt_rec_incore {
    uint32_t ir_startino;
    uint16_t ir_holemask;
    uint8_t ir_count;
    uint8_t ir_freecount;
    uint64_t ir_free;
};
struct xfs_bmbt_irec {
    uint64_t br_startoff;
    uint64_t br_startblock;
    uint64_t br_blockcount;
    int br_state;  // 0 normal, 1 unwritten
};
struct xfs_rmap_irec {
    uint32_t rm_startblock;
    uint32_t rm_blockcount;
    uint64_t rm_owner;
    uint64_t rm_offset;
    unsigned rm_flags;
};
struct xfs_refcount_irec {
    uint32_t rc_startblock;
    uint32_t rc_blockcount;
    uint32_t rc_refcount;
    uint32_t rc_domain;
};
union xfs_btree_irec {
    xfs_alloc_rec_incore a;
    xfs_inobt_rec_incore i;
    xfs_bmbt_irec b;
    xfs_rmap_irec r;
    xfs_refcount_irec rc;
};
static_assert(sizeof(xfs_btree_irec) <= 32);

// Fills a block header of either form (long: 64-bit siblings) with the
// magic given in host order; the version 5 fields only with CRCs.
void xfs_btree_fill_block_header(const xfs_mount *mp, xfs_btree_block *block, uint32_t magic, bool long_form,
                                 uint64_t blkno, uint16_t level, uint16_t numrecs, uint64_t owner);
