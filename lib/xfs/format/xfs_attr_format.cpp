// Attribute formats: the namespace rule, the short-form fork check, leaf
// headers between their two layouts, entry sizes and the room of remote
// value blocks.
#include "xfs_attr_format.h"

#include "base/xfs_report.h"
#include "xfs_da_format.h"
#include "xfs_mount.h"

// Checks and converts attribute data between its on-disk bytes and in-core values, and computes
// the space entries and values take. Multi-byte fields go through the big-endian helpers. The
// short-form check uses the namespace rule here, under which no namespace bit is valid but two
// together are not. The two header converters mirror each other, including how they treat
// firstused.
bool xfs_attr_namespace_ok(unsigned flags) {
    return xfs_popcount32(flags & xfs_attr_namespace_mask) <= 1;
}

xfs_failaddr_t xfs_attr_shortform_verify(const void *data, int64_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (size < 4) return xfs_this_address;
    const uint8_t *end = p + size, *e = p + 4;
    for (int i = 0; i < p[2]; i++) {
        // Each entry is a name length, a value length and a flags byte, then name and value. At
        // least one name byte must fit before the end, so the reads below stay inside the fork.
        if (e + 3 >= end) return xfs_this_address;
        if (e[0] == 0) return xfs_this_address;
        const uint8_t *next = e + 3 + e[0] + e[1];
        if (next > end) return xfs_this_address;
        // Only the bits in 0x0e may be set in a short-form entry.
        if (e[2] & 0xf1) return xfs_this_address;
        if (!xfs_attr_namespace_ok(e[2])) return xfs_this_address;
        e = next;
    }
    // The entries must fill the fork exactly: one with a 5-byte name and 6-byte value needs size 4
    // + 3 + 11 = 18.
    if (e != end) return xfs_this_address;
    return nullptr;
}

void xfs_attr_leaf_hdr_from_disk(const xfs_da_geo *geo, xfs_attr_leaf_ichdr *to, const void *block) {
    const uint8_t *b = static_cast<const uint8_t *>(block);
    to->forw = get_be32(b);
    to->back = get_be32(b + 4);
    to->magic = get_be16(b + 8);
    // The magic sits at the same offset in both layouts, so it can be read first to find where the
    // remaining fields start.
    size_t h = to->magic == xfs_attr3_leaf_magic ? 56 : 12;
    to->count = get_be16(b + h);
    to->usedbytes = get_be16(b + h + 2);
    to->firstused = get_be16(b + h + 4);
    // A 65536-byte block's end does not fit in 16 bits and is stored as 0, so 0 is read back as
    // the block size.
    if (to->firstused == 0) to->firstused = geo->blksize;
    to->holes = b[h + 6];
    for (int i = 0; i < 3; i++) {
        to->freemap[i].base = get_be16(b + h + 8 + 4 * i);
        to->freemap[i].size = get_be16(b + h + 10 + 4 * i);
    }
}

void xfs_attr_leaf_hdr_to_disk(const xfs_da_geo *geo, void *block, const xfs_attr_leaf_ichdr *from) {
    uint8_t *b = static_cast<uint8_t *>(block);
    put_be32(b, from->forw);
    put_be32(b + 4, from->back);
    put_be16(b + 8, from->magic);
    bool v3 = from->magic == xfs_attr3_leaf_magic;
    size_t h = v3 ? 56 : 12;
    put_be16(b + h, from->count);
    put_be16(b + h + 2, from->usedbytes);
    put_be16(b + h + 4, uint16_t(from->firstused >= 65536 ? 0 : from->firstused));
    b[h + 6] = from->holes;
    b[h + 7] = 0;
    for (int i = 0; i < 3; i++) {
        put_be16(b + h + 8 + 4 * i, from->freemap[i].base);
        put_be16(b + h + 10 + 4 * i, from->freemap[i].size);
    }
}

int xfs_attr_leaf_new_entry_size(const xfs_da_geo *geo, int namelen, int valuelen, bool *local) {
    int size = xfs_attr_leaf_local_size(namelen, valuelen);
    // An entry stays local only below three quarters of a block: with 4096-byte blocks, a size of
    // 3072 already goes remote.
    bool is_local = size < int(geo->blksize / 2 + geo->blksize / 4);
    if (local) *local = is_local;
    return is_local ? size : xfs_attr_leaf_remote_size(namelen);
}

int xfs_attr_leaf_entry_size(const void *block, int index, bool crc) {
    const uint8_t *b = static_cast<const uint8_t *>(block);
    const uint8_t *entry = b + (crc ? xfs_attr_leaf_hdr_size_v3 : xfs_attr_leaf_hdr_size_v2) + 8 * size_t(index);
    const uint8_t *rec = b + get_be16(entry + 4);
    // The caller must pass a valid index and the matching crc layout, as nothing is bounds-checked
    // here. The name length is at byte 2 of a local record but byte 8 of a remote one.
    if (entry[6] & xfs_attr_local) return xfs_attr_leaf_local_size(rec[2], get_be16(rec));
    return xfs_attr_leaf_remote_size(rec[8]);
}

unsigned xfs_attr_rmt_block_space(const xfs_mount *mp) {
    return mp->m_sb.sb_blocksize - (xfs_has_crc(mp) ? unsigned(xfs_attr3_rmt_hdr_size) : 0);
}

unsigned xfs_attr_rmt_block_count(const xfs_mount *mp, unsigned valuelen) {
    unsigned space = xfs_attr_rmt_block_space(mp);
    // Rounds up: without CRCs, 10000 bytes in 4096-byte blocks take 3, and an empty value takes
    // none.
    return (valuelen + space - 1) / space;
}
