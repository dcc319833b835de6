// Block-mapping records, the limits of blocks and roots, and the key check
// of a node.
#include "xfs_bmbt_format.h"

#include "xfs_mount.h"

void xfs_bmbt_rec_unpack(const xfs_bmbt_rec *rec, xfs_bmbt_irec *irec) {
    uint64_t l0 = rec->l0.get(), l1 = rec->l1.get();
    irec->br_startoff = (l0 >> 9) & ((uint64_t(1) << 54) - 1);
    irec->br_startblock = ((l0 & 0x1FF) << 43) | (l1 >> 21);
    irec->br_blockcount = l1 & xfs_max_bmbt_extlen;
    irec->br_state = int(l0 >> 63);
}

void xfs_bmbt_rec_pack(xfs_bmbt_rec *rec, const xfs_bmbt_irec *irec) {
    uint64_t l0 = (uint64_t(irec->br_state ? 1 : 0) << 63) | (irec->br_startoff << 9) |
                  (irec->br_startblock >> 43);
    uint64_t l1 = (irec->br_startblock << 21) | irec->br_blockcount;
    rec->l0.set(l0);
    rec->l1.set(l1);
}

uint64_t xfs_bmbt_rec_count_get(const xfs_bmbt_rec *rec) { return rec->l1.get() & xfs_max_bmbt_extlen; }

uint64_t xfs_bmbt_rec_offset_get(const xfs_bmbt_rec *rec) {
    return (rec->l0.get() >> 9) & ((uint64_t(1) << 54) - 1);
}

size_t xfs_bmbt_block_hdr_len(const xfs_mount *mp) {
    return xfs_has_crc(mp) ? xfs_btree_lblock_crc_len : xfs_btree_lblock_len;
}

unsigned xfs_bmbt_maxrecs(const xfs_mount *mp, unsigned blocklen, bool leaf) {
    return (blocklen - unsigned(xfs_bmbt_block_hdr_len(mp))) / 16;
}

unsigned xfs_bmbt_root_maxrecs(unsigned blocklen, bool leaf) { return (blocklen - 4) / 16; }

uint32_t xfs_compute_attr_fork_offset(const xfs_mount *mp) {
    if (mp->m_sb.sb_inodesize != 256) return 4 + 12 * 16;
    return xfs_has(mp, xfs_feat_v3inodes) ? 44 : 120;
}

xfs_failaddr_t xfs_bmbt_check_keys(const uint8_t *keys, unsigned numrecs) {
    // A start offset fills 54 bits; the keys of a node go up strictly.
    // Anything else makes every lookup and insertion below the node land
    // in the wrong place.
    uint64_t prev = 0;
    for (unsigned i = 0; i < numrecs; i++) {
        uint64_t key = get_be64(keys + 8 * i);
        if (key >> 54 || (i && key <= prev)) return xfs_this_address;
        prev = key;
    }
    return nullptr;
}
