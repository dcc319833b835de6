// Allocation groups: the per-AG record, the AGF and AGFL headers, AG
// lengths and valid inode ranges, and the fixed layout numbers that depend
// on the header sectors (AGFL entries, first blocks after the headers).
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"
#include "xfs_group.h"

struct xfs_mount;

constexpr uint32_t xfs_agf_magic = 0x58414746;   // "XAGF"
constexpr uint32_t xfs_agfl_magic = 0x5841464C;  // "XAFL"
constexpr uint32_t xfs_agi_magic = 0x58414749;   // "XAGI"
constexpr uint32_t xfs_agf_version = 1;
// The shortest AG: the superblock rules need every AG, the last included,
// to hold this many blocks.
constexpr uint32_t xfs_min_ag_blocks = 64;

// Btree numbers of the AGF root and level arrays.
constexpr int xfs_btnum_bno = 0, xfs_btnum_cnt = 1, xfs_btnum_rmap = 2;

struct xfs_agf {
    xfs_be32 agf_magicnum;
    xfs_be32 agf_versionnum;
    xfs_be32 agf_seqno;
    xfs_be32 agf_length;
    xfs_be32 agf_roots[3];
    xfs_be32 agf_levels[3];
    xfs_be32 agf_flfirst;
    xfs_be32 agf_fllast;
    xfs_be32 agf_flcount;
    xfs_be32 agf_freeblks;
    xfs_be32 agf_longest;
    xfs_be32 agf_btreeblks;
    uint8_t agf_uuid[16];
    xfs_be32 agf_rmap_blocks;
    xfs_be32 agf_refcount_blocks;
    xfs_be32 agf_refcount_root;
    xfs_be32 agf_refcount_level;
    xfs_be64 agf_spare64[14];
    xfs_be64 agf_lsn;
    uint8_t agf_crc[4];
    xfs_be32 agf_spare2;
};
static_assert(sizeof(xfs_agf) == 224);
static_assert(offsetof(xfs_agf, agf_flfirst) == 40 && offsetof(xfs_agf, agf_uuid) == 64);
static_assert(offsetof(xfs_agf, agf_refcount_level) == 92 && offsetof(xfs_agf, agf_lsn) == 208);

struct xfs_agfl {
    xfs_be32 agfl_magicnum;
    xfs_be32 agfl_seqno;
    uint8_t agfl_uuid[16];
    xfs_be64 agfl_lsn;
    uint8_t agfl_crc[4];
};
static_assert(sizeof(xfs_agfl) == 36);

struct xfs_ag_resv {
    uint32_t ar_hidden;
    uint32_t ar_reserved;
    uint32_t ar_asked;
};

// pag_opstate
constexpr uint64_t xfs_pagstate_agf_init = 0x1;
constexpr uint64_t xfs_pagstate_agi_init = 0x2;
constexpr uint64_t xfs_pagstate_prefers_metadata = 0x4;
constexpr uint64_t xfs_pagstate_allows_inodes = 0x8;
constexpr uint64_t xfs_pagstate_agfl_needs_reset = 0x10;

struct xfs_perag {
    xfs_group pag_group;
    uint64_t pag_opstate;
    uint8_t pagf_levels[3];
    uint32_t pagf_flcount;
    uint32_t pagf_freeblks;
    uint32_t pagf_longest;
    uint32_t pagf_btreeblks;
    uint32_t pagi_freecount;
    uint32_t pagi_count;
    uint32_t pagl_pagino;
    uint32_t pagl_leftrec;
    uint32_t pagl_rightrec;
    uint8_t pagf_refcount_level;
    xfs_ag_resv pag_meta_resv;
    xfs_ag_resv pag_rmapbt_resv;
    uint32_t agino_min;
    uint32_t agino_max;
};

inline xfs_perag *to_perag(xfs_group *xg) { return reinterpret_cast<xfs_perag *>(xg); }
inline uint32_t pag_agno(const xfs_perag *pag) { return pag->pag_group.xg_gno; }

uint32_t xfs_ag_block_count(const xfs_mount *mp, uint32_t agno);
void xfs_ag_inode_range(const xfs_mount *mp, uint32_t agno, uint32_t *first, uint32_t *last);
// The same for an AG of a given length.
void xfs_ag_inode_range_for_length(const xfs_mount *mp, uint32_t eoag, uint32_t *first,
                                   uint32_t *last);

uint32_t xfs_agfl_entry_count(const xfs_mount *mp);
uint32_t xfs_ag_refcount_root_block(const xfs_mount *mp);
uint32_t xfs_ag_prealloc_blocks(const xfs_mount *mp);
uint32_t xfs_alloc_set_aside_blocks(const xfs_mount *mp);
uint32_t xfs_alloc_ag_max_usable_blocks(const xfs_mount *mp);

// Disk addresses of the AG header sectors.
xfs_daddr_t xfs_agf_daddr(const xfs_mount *mp, uint32_t agno);
xfs_daddr_t xfs_agfl_daddr(const xfs_mount *mp, uint32_t agno);
uint32_t xfs_sector_bb(const xfs_mount *mp);

// Per-AG records at mount and unmount.
int xfs_perag_init_range(xfs_mount *mp, uint32_t first, uint32_t end, uint64_t dblocks,
                         uint32_t *maxagi);
void xfs_perag_free_range(xfs_mount *mp, uint32_t first, uint32_t end);

// The blocks every AG's reservations keep out of the in-core free-block
// count (the superblock written adds them back).
uint64_t xfs_ag_resv_hidden_blocks(xfs_mount *mp);

// AG length less an internal log that lies in the AG.
uint32_t xfs_ag_usable_length(const xfs_mount *mp, uint32_t agno, uint32_t agblocks);

// The AGI: byte offsets of its fields (big-endian).
constexpr size_t xfs_agi_count_off = 16, xfs_agi_root_off = 20, xfs_agi_level_off = 24,
                 xfs_agi_freecount_off = 28, xfs_agi_uuid_off = 296, xfs_agi_lsn_off = 320,
                 xfs_agi_free_root_off = 328, xfs_agi_free_level_off = 332, xfs_agi_iblocks_off = 336,
                 xfs_agi_fblocks_off = 340;
constexpr uint32_t nullagino = 0xFFFFFFFFu;
