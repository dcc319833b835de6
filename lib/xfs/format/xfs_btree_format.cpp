// Btree block headers.
#include "xfs_btree_format.h"

#include <cstring>

#include "xfs_mount.h"

// Sets up the header of a new btree block with no siblings. The magic, level and count go in
// through the short form, as both forms keep them at the same offsets; the CRC itself is not
// computed here.
void xfs_btree_fill_block_header(const xfs_mount *mp, xfs_btree_block *block, uint32_t magic, bool long_form,
                                 uint64_t blkno, uint16_t level, uint16_t numrecs, uint64_t owner) {
    block->s.bb_magic.set(magic);
    block->s.bb_level.set(level);
    block->s.bb_numrecs.set(numrecs);
    bool crc = xfs_has_crc(mp);
    if (long_form) {
        block->l.bb_leftsib.set(nullfsblock);
        block->l.bb_rightsib.set(nullfsblock);
        // Without CRCs the header ends after the siblings, so these writes would land in the
        // records.
        if (crc) {
            block->l.bb_blkno.set(blkno);
            block->l.bb_owner.set(owner);
            memcpy(block->l.bb_uuid, mp->m_sb.sb_meta_uuid, 16);
            block->l.bb_lsn.set(0);
            block->l.bb_pad.set(0);
        }
    } else {
        block->s.bb_leftsib.set(nullagblock);
        block->s.bb_rightsib.set(nullagblock);
        if (crc) {
            block->s.bb_blkno.set(blkno);
            block->s.bb_owner.set(uint32_t(owner));
            memcpy(block->s.bb_uuid, mp->m_sb.sb_meta_uuid, 16);
            block->s.bb_lsn.set(0);
        }
    }
}
