// On-disk layouts of directory blocks and of the directory/attribute btree
// nodes above them: the common block head, node blocks, directory data and
// single-block directories, leaf blocks (leaf1 and leafn) and free-index
// blocks, with the in-memory headers the code works on. All integers are
// big-endian; the CRC of version 5 blocks is stored little-endian.
// A directory's file holds three 32 GiB spaces: data blocks from byte 0,
// leaf blocks from 32 GiB, free-index blocks from 64 GiB.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;

// Block geometry of directories (m_dirgeo) and attributes (m_attrgeo).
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
    const struct xfs_da_leaf_ops *leaf_ops;  // the leaves of this kind's btrees
};

// ---- magics ---------------------------------------------------------------------------

constexpr uint16_t xfs_da_node_magic = 0xfebe, xfs_da3_node_magic = 0x3ebe;
constexpr uint16_t xfs_dir2_leaf1_magic = 0xd2f1, xfs_dir3_leaf1_magic = 0x3df1;
constexpr uint16_t xfs_dir2_leafn_magic = 0xd2ff, xfs_dir3_leafn_magic = 0x3dff;
constexpr uint32_t xfs_dir2_block_magic = 0x58443242;  // "XD2B"
constexpr uint32_t xfs_dir3_block_magic = 0x58444233;  // "XDB3"
constexpr uint32_t xfs_dir2_data_magic = 0x58443244;   // "XD2D"
constexpr uint32_t xfs_dir3_data_magic = 0x58444433;   // "XDD3"
constexpr uint32_t xfs_dir2_free_magic = 0x58443246;   // "XD2F"
constexpr uint32_t xfs_dir3_free_magic = 0x58444633;   // "XDF3"

// Deepest directory/attribute btree: a root and four levels below it.
constexpr int xfs_da_node_maxdepth = 5;

// ---- common head of node and leaf blocks ---------------------------------------------------

// Byte offsets in the head (the version 5 fields only with CRC).
constexpr size_t xfs_da_forw_off = 0, xfs_da_back_off = 4, xfs_da_magic_off = 8, xfs_da_crc_off = 12,
                 xfs_da_blkno_off = 16, xfs_da_lsn_off = 24, xfs_da_uuid_off = 32, xfs_da_owner_off = 48;
constexpr size_t xfs_da_blkinfo_size = 12, xfs_da3_blkinfo_size = 56;

inline uint16_t xfs_da_block_magic(const void *block) {
    return get_be16(static_cast<const uint8_t *>(block) + xfs_da_magic_off);
}

// ---- node blocks ---------------------------------------------------------------------------

struct xfs_da_node_entry {
    xfs_be32 hashval;  // largest hash in the child's subtree
    xfs_be32 before;   // child fork block
};
static_assert(sizeof(xfs_da_node_entry) == 8);

struct xfs_da_node_ichdr {
    uint32_t forw;
    uint32_t back;
    uint16_t magic;
    uint16_t count;
    uint16_t level;
    xfs_da_node_entry *btree;
};

void xfs_da_node_hdr_from_disk(const xfs_mount *mp, xfs_da_node_ichdr *to, void *block);
void xfs_da_node_hdr_to_disk(const xfs_mount *mp, void *block, const xfs_da_node_ichdr *from);

// ---- directory data blocks and single-block directories --------------------------------------

// Version 5 data/block/free head: magic 0, CRC 4, disk address 8, LSN 16,
// metadata UUID 24, owner 40.
constexpr size_t xfs_dir3_crc_off = 4, xfs_dir3_blkno_off = 8, xfs_dir3_lsn_off = 16, xfs_dir3_uuid_off = 24,
                 xfs_dir3_owner_off = 40;
constexpr uint16_t xfs_dir2_data_freetag = 0xFFFF;
constexpr int xfs_dir2_data_fd_count = 3;
constexpr uint16_t xfs_dir2_null_best = 0xFFFF;  // a best-free entry of a missing data block

struct xfs_dir2_data_free {
    xfs_be16 offset;
    xfs_be16 length;
};
static_assert(sizeof(xfs_dir2_data_free) == 4);

// An unused region: free tag, length, ..., its own offset in its last two bytes.
struct xfs_dir2_data_unused {
    xfs_be16 freetag;
    xfs_be16 length;
};

// A data entry: inode number, name length, name, file type (with the
// file-type feature), padding, its own offset in its last two bytes.
constexpr size_t xfs_dir2_data_ino_off = 0, xfs_dir2_data_namelen_off = 8, xfs_dir2_data_name_off = 9;

inline bool xfs_dir_block_magic_ok(uint32_t magic) {
    return magic == xfs_dir2_block_magic || magic == xfs_dir3_block_magic;
}
inline bool xfs_dir_data_magic_ok(uint32_t magic) {
    return magic == xfs_dir2_data_magic || magic == xfs_dir3_data_magic;
}

// The single-block tail: leaf count and stale count in the block's last 8 bytes.
constexpr size_t xfs_dir2_block_tail_size = 8;
inline uint32_t xfs_dir_block_tail_count(const void *block, uint32_t blksize) {
    return get_be32(static_cast<const uint8_t *>(block) + blksize - 8);
}
inline uint32_t xfs_dir_block_tail_stale(const void *block, uint32_t blksize) {
    return get_be32(static_cast<const uint8_t *>(block) + blksize - 4);
}

// ---- leaf blocks ---------------------------------------------------------------------------

struct xfs_dir2_leaf_entry {
    xfs_be32 hashval;
    xfs_be32 address;  // byte position in the data space / 8; 0 = stale
};
static_assert(sizeof(xfs_dir2_leaf_entry) == 8);
constexpr uint32_t xfs_dir2_null_dataptr = 0;

struct xfs_dir_leaf_ichdr {
    uint32_t forw;
    uint32_t back;
    uint16_t magic;
    uint16_t count;
    uint16_t stale;
    xfs_dir2_leaf_entry *ents;
};

// ---- free-index blocks ------------------------------------------------------------------------

struct xfs_dir_free_ichdr {
    uint32_t magic;
    uint32_t firstdb;
    uint32_t nvalid;
    uint32_t nused;
    xfs_be16 *bests;
};

// ---- addresses ------------------------------------------------------------------------------

// A leaf entry's address of (data block, offset) and back.
uint32_t xfs_dir2_db_off_to_dataptr(const xfs_da_geo *geo, uint32_t db, uint32_t off);
uint32_t xfs_dir2_dataptr_to_db(const xfs_da_geo *geo, uint32_t dataptr);
uint32_t xfs_dir2_dataptr_to_off(const xfs_da_geo *geo, uint32_t dataptr);
// Directory block numbers, file blocks and the three spaces.
uint32_t xfs_dir2_db_to_da(const xfs_da_geo *geo, uint32_t db);
uint32_t xfs_dir2_da_to_db(const xfs_da_geo *geo, uint32_t da);
uint32_t xfs_dir2_byte_to_db(const xfs_da_geo *geo, uint64_t byte);
uint32_t xfs_dir2_leaf_firstdb(const xfs_da_geo *geo);  // directory block of byte 32 GiB
uint32_t xfs_dir2_free_firstdb(const xfs_da_geo *geo);  // directory block of byte 64 GiB
// The free-index block (directory block number) and entry index of a data block.
uint32_t xfs_dir2_db_to_fdb(const xfs_da_geo *geo, uint32_t db);
int xfs_dir2_db_to_fdindex(const xfs_da_geo *geo, uint32_t db);

// ---- entries ------------------------------------------------------------------------------

// Directory entry file type of an inode mode (0 when the type is unknown).
uint8_t xfs_mode_to_ftype(uint16_t mode);
// 0 for an inode number a directory entry may hold, else -117 (reported).
int xfslib_dir_ino_validate(xfs_mount *mp, uint64_t ino);
// Bytes of a short-form entry and of the data-block entry it becomes.
int xfs_dir2_sf_entsize(const xfs_mount *mp, int namelen, bool i8);
int xfs_dir2_data_entsize(const xfs_mount *mp, int namelen);
// The check of a short-form directory (the directory kept inside its inode).
xfs_failaddr_t xfs_dir2_shortform_verify(xfs_mount *mp, const void *data, int64_t size);
