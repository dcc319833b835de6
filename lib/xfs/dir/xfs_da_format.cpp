// Directory/attribute node headers between their two on-disk layouts, and
// the arithmetic between a directory's data, leaf and free spaces: leaf
// addresses, directory block numbers and file blocks.
#include "format/xfs_da_format.h"

#include "xfs_dir.h"
#include "format/xfs_mount.h"

// Converts node headers between disk bytes and a host-order record, and directory positions
// between their numberings. Reading a header leaves `btree` pointing into the block itself, so
// entries are changed in place and only the header is written back. The address functions are
// plain arithmetic on the geometry and check no ranges.
void xfs_da_node_hdr_from_disk(const xfs_mount *mp, xfs_da_node_ichdr *to, void *block) {
    uint8_t *b = static_cast<uint8_t *>(block);
    to->forw = get_be32(b + xfs_da_forw_off);
    to->back = get_be32(b + xfs_da_back_off);
    to->magic = get_be16(b + xfs_da_magic_off);
    size_t h = xfs_has_crc(mp) ? xfs_da3_blkinfo_size : xfs_da_blkinfo_size;
    to->count = get_be16(b + h);
    to->level = get_be16(b + h + 2);
    to->btree = reinterpret_cast<xfs_da_node_entry *>(b + (xfs_has_crc(mp) ? 64 : 16));
}

void xfs_da_node_hdr_to_disk(const xfs_mount *mp, void *block, const xfs_da_node_ichdr *from) {
    uint8_t *b = static_cast<uint8_t *>(block);
    put_be32(b + xfs_da_forw_off, from->forw);
    put_be32(b + xfs_da_back_off, from->back);
    put_be16(b + xfs_da_magic_off, from->magic);
    size_t h = xfs_has_crc(mp) ? xfs_da3_blkinfo_size : xfs_da_blkinfo_size;
    put_be16(b + h, from->count);
    put_be16(b + h + 2, from->level);
}

// Counts in units of 8 bytes, so `off` must be a multiple of 8. With 4096-byte blocks, block 3
// offset 64 is byte 12352, giving 1544.
uint32_t xfs_dir2_db_off_to_dataptr(const xfs_da_geo *geo, uint32_t db, uint32_t off) {
    return uint32_t(((uint64_t(db) << geo->blkshift) + off) >> 3);
}

uint32_t xfs_dir2_dataptr_to_db(const xfs_da_geo *geo, uint32_t dataptr) {
    return uint32_t((uint64_t(dataptr) << 3) >> geo->blkshift);
}

// 1544 becomes byte 12352, whose low 12 bits give 64.
uint32_t xfs_dir2_dataptr_to_off(const xfs_da_geo *geo, uint32_t dataptr) {
    return uint32_t((uint64_t(dataptr) << 3) & (geo->blksize - 1));
}

uint32_t xfs_dir2_db_to_da(const xfs_da_geo *geo, uint32_t db) { return db << (geo->blkshift - geo->fsbshift); }

// Rounds down: at four filesystem blocks per directory block, 12 to 15 all give 3.
uint32_t xfs_dir2_da_to_db(const xfs_da_geo *geo, uint32_t da) { return da >> (geo->blkshift - geo->fsbshift); }

uint32_t xfs_dir2_byte_to_db(const xfs_da_geo *geo, uint64_t byte) { return uint32_t(byte >> geo->blkshift); }

uint32_t xfs_dir2_leaf_firstdb(const xfs_da_geo *geo) { return xfs_dir2_byte_to_db(geo, uint64_t(1) << 35); }

uint32_t xfs_dir2_free_firstdb(const xfs_da_geo *geo) { return xfs_dir2_byte_to_db(geo, uint64_t(1) << 36); }

// With a freemaxbests of 2016, data block 2020 belongs to the second free block, at index 4.
uint32_t xfs_dir2_db_to_fdb(const xfs_da_geo *geo, uint32_t db) {
    return xfs_dir2_free_firstdb(geo) + db / geo->freemaxbests;
}

int xfs_dir2_db_to_fdindex(const xfs_da_geo *geo, uint32_t db) { return int(db % geo->freemaxbests); }
