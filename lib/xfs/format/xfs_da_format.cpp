// Directory/attribute node headers between their two on-disk layouts, the
// arithmetic between a directory's data, leaf and free spaces (leaf
// addresses, directory block numbers and file blocks), entry sizes and
// file types, and the check of a short-form directory.
#include "xfs_da_format.h"

#include <cstdio>

#include "base/xfs_report.h"
#include "xfs_mount.h"
#include "xfs_numcheck.h"

// Converts directory and attribute structures between disk and memory and does the arithmetic that
// places directory entries. Node headers are decoded into an in-memory header whose entry pointer
// still points into the block, so the block must outlive it. Address helpers go from a leaf
// address to a data block and offset and on to the free-index entry. The short-form check relies
// on the entry size and inode number helpers below it.
void xfs_da_node_hdr_from_disk(const xfs_mount *mp, xfs_da_node_ichdr *to, void *block) {
    uint8_t *b = static_cast<uint8_t *>(block);
    to->forw = get_be32(b + xfs_da_forw_off);
    to->back = get_be32(b + xfs_da_back_off);
    to->magic = get_be16(b + xfs_da_magic_off);
    size_t h = xfs_has_crc(mp) ? xfs_da3_blkinfo_size : xfs_da_blkinfo_size;
    to->count = get_be16(b + h);
    to->level = get_be16(b + h + 2);
    // The entries start after the head plus count and level: 12 + 4 = 16, or 56 + 4 padded to 64
    // with CRCs.
    to->btree = reinterpret_cast<xfs_da_node_entry *>(b + (xfs_has_crc(mp) ? 64 : 16));
}

// Writes only the five header values; entries, and with CRCs the address, owner and UUID, keep
// what the block already holds.
void xfs_da_node_hdr_to_disk(const xfs_mount *mp, void *block, const xfs_da_node_ichdr *from) {
    uint8_t *b = static_cast<uint8_t *>(block);
    put_be32(b + xfs_da_forw_off, from->forw);
    put_be32(b + xfs_da_back_off, from->back);
    put_be16(b + xfs_da_magic_off, from->magic);
    size_t h = xfs_has_crc(mp) ? xfs_da3_blkinfo_size : xfs_da_blkinfo_size;
    put_be16(b + h, from->count);
    put_be16(b + h + 2, from->level);
}

// Dividing by 8 lets 32 bits cover the 32 GiB data space, so entries must start on 8-byte
// boundaries. With blkshift 12, block 2 and offset 64 give (8192 + 64) / 8 = 1032.
uint32_t xfs_dir2_db_off_to_dataptr(const xfs_da_geo *geo, uint32_t db, uint32_t off) {
    return uint32_t(((uint64_t(db) << geo->blkshift) + off) >> 3);
}

uint32_t xfs_dir2_dataptr_to_db(const xfs_da_geo *geo, uint32_t dataptr) {
    return uint32_t((uint64_t(dataptr) << 3) >> geo->blkshift);
}

// The mask needs blksize to be a power of two. With 4096-byte blocks, 1032 gives 8256 & 4095 = 64.
uint32_t xfs_dir2_dataptr_to_off(const xfs_da_geo *geo, uint32_t dataptr) {
    return uint32_t((uint64_t(dataptr) << 3) & (geo->blksize - 1));
}

// A directory block may span several filesystem blocks: with blkshift 13 and fsbshift 12,
// directory block 3 starts at file block 6.
uint32_t xfs_dir2_db_to_da(const xfs_da_geo *geo, uint32_t db) { return db << (geo->blkshift - geo->fsbshift); }

uint32_t xfs_dir2_da_to_db(const xfs_da_geo *geo, uint32_t da) { return da >> (geo->blkshift - geo->fsbshift); }

uint32_t xfs_dir2_byte_to_db(const xfs_da_geo *geo, uint64_t byte) { return uint32_t(byte >> geo->blkshift); }

uint32_t xfs_dir2_leaf_firstdb(const xfs_da_geo *geo) { return xfs_dir2_byte_to_db(geo, uint64_t(1) << 35); }

uint32_t xfs_dir2_free_firstdb(const xfs_da_geo *geo) { return xfs_dir2_byte_to_db(geo, uint64_t(1) << 36); }

// If a free-index block held 1000 entries, data block 2500 would use the third one, at index 500.
uint32_t xfs_dir2_db_to_fdb(const xfs_da_geo *geo, uint32_t db) {
    return xfs_dir2_free_firstdb(geo) + db / geo->freemaxbests;
}

int xfs_dir2_db_to_fdindex(const xfs_da_geo *geo, uint32_t db) { return int(db % geo->freemaxbests); }

// ---- entries ------------------------------------------------------------------------------

uint8_t xfs_mode_to_ftype(uint16_t mode) {
    switch (mode & 0xF000) {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0x2000: return 3;
    case 0x6000: return 4;
    case 0x1000: return 5;
    case 0xC000: return 6;
    case 0xA000: return 7;
    default: return 0;
    }
}
int xfslib_dir_ino_validate(xfs_mount *mp, uint64_t ino) {
    if (xfs_verify_dir_ino(mp, ino)) return 0;
    if (mp->m_opstate & xfs_opstate_debugger)
        printf("%s: XFS_WARN_CORRUPT at %s:%d", "(!ino_ok)", "xfslib_dir_ino_validate", 224);
    xfs_message(xfs_msg_warn, "Invalid inode number 0x%llx", (unsigned long long)ino);
    return -EFSCORRUPTED;
}

int xfs_dir2_sf_entsize(const xfs_mount *mp, int namelen, bool i8) {
    return namelen + 3 + (i8 ? 8 : 4) + (xfs_has(mp, xfs_feat_ftype) ? 1 : 0);
}

// The 11 fixed bytes are inode number (8), name length (1) and trailing offset (2). A 5-byte name
// with a file type needs 17, rounded up to 24.
int xfs_dir2_data_entsize(const xfs_mount *mp, int namelen) {
    int len = namelen + 11 + (xfs_has(mp, xfs_feat_ftype) ? 1 : 0);
    return (len + 7) & ~7;
}

static uint64_t sf_ino(const uint8_t *p, bool i8) {
    return i8 ? get_be64(p) & ((uint64_t(1) << 56) - 1) : get_be32(p);
}

xfs_failaddr_t xfs_dir2_shortform_verify(xfs_mount *mp, const void *data, int64_t size) {
    const uint8_t *sfp = static_cast<const uint8_t *>(data);
    xfs_failaddr_t too_small = xfs_this_address;
    if (size <= 2) return too_small;
    // A nonzero count of large inode numbers makes every inode number in the fork, the parent's
    // included, 8 bytes wide instead of 4.
    bool i8 = sfp[1] != 0;
    int hdr = i8 ? 10 : 6;
    if (size < hdr) return too_small;
    const uint8_t *end = sfp + size;
    uint64_t parent = sf_ino(sfp + 2, i8);
    if (xfslib_dir_ino_validate(mp, parent)) return xfs_this_address;
    // Lowest offset the next entry may claim in the data block it would convert to; each entry
    // raises it by its data-block size, so offsets must ascend without overlap.
    uint32_t offset = mp->m_dirgeo->datafirstoffset;
    int i8count = parent > 0xFFFFFFFFull ? 1 : 0;
    bool ftype = xfs_has(mp, xfs_feat_ftype);
    const uint8_t *sfep = sfp + hdr;
    for (int i = 0; i < sfp[0]; i++) {
        // The name length and offset must lie inside the fork before they are read.
        if (sfep + 3 >= end) return xfs_this_address;
        int namelen = sfep[0];
        if (namelen == 0) return xfs_this_address;
        const uint8_t *next = sfep + xfs_dir2_sf_entsize(mp, namelen, i8);
        if (next > end) return xfs_this_address;
        uint32_t entoff = get_be16(sfep + 1);
        if (entoff < offset) return xfs_this_address;
        uint64_t ino = sf_ino(sfep + 3 + namelen + (ftype ? 1 : 0), i8);
        if (xfslib_dir_ino_validate(mp, ino)) return xfs_this_address;
        if (ino > 0xFFFFFFFFull) i8count++;
        offset = entoff + uint32_t(xfs_dir2_data_entsize(mp, namelen));
        sfep = next;
    }
    if (i8count != sfp[1]) return xfs_this_address;
    if (sfep != end) return xfs_this_address;
    // The entries must also fit a single-block directory: 8 leaf bytes for each name, 16 for "."
    // and "..", and the 8-byte tail.
    if (uint64_t(offset) + 8u * sfp[0] + 24 > mp->m_dirgeo->blksize) return xfs_this_address;
    return nullptr;
}
